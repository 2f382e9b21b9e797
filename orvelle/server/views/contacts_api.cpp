#include "orvelle/server/views/contacts_api.hpp"

#include "orvelle/errors.hpp"
#include "orvelle/server/app.hpp"
#include "orvelle/server/mail/contacts.hpp"
#include "orvelle/server/mail/database.hpp"
#include "orvelle/server/mail/icon.hpp"

namespace orvelle::views {

using server::Reply;
using server::Request;

namespace {

std::string required_text(const Json& body, const char* key) {
    Json value = server::get_or_400(body, key);
    if (!value.is_string()) throw HttpError(400, std::string(key) + " must be text");
    return value.get<std::string>();
}

// name first, as the required-field rule reports it.
std::pair<std::string, std::string> name_and_email(const Request& request) {
    const Json& body = request.json();
    std::string name = required_text(body, "name");
    std::string email = required_text(body, "email");
    return {name, email};
}

mail::Contact find_contact_or_404(long long id) {
    for (const auto& [row_id, name, email] : *mail::get_contacts(mail::with_id)) {
        if (row_id == id) return mail::Contact{row_id, name, email};
    }
    throw HttpError(404, "This contact does not exist!");
}

void save_or_400(mail::Contact& contact) {
    try {
        mail::save_contact(contact);
    } catch (const mail::IntegrityError&) {
        throw HttpError(400, "This contact already exists");
    }
}

Json flag(const char* key) {
    Json out = Json::object();
    out[key] = true;
    return out;
}

}  // namespace

void register_contacts_routes(server::App& app) {
    // api_add_contact
    app.route("POST", "/api/contacts", [](const Request& request) {
        auto [name, email] = name_and_email(request);
        mail::Contact contact{std::nullopt, name, email};
        save_or_400(contact);
        Json out = flag("added");
        out["id"] = *contact.id;
        return server::json_reply(out);
    });

    // api_update_contact
    app.route("PUT", "/api/contacts/<int:contact_id>", [](const Request& request) {
        mail::Contact contact = find_contact_or_404(request.int_param("contact_id"));
        auto [name, email] = name_and_email(request);
        contact.name = name;
        contact.email = email;
        save_or_400(contact);
        return server::json_reply(flag("updated"));
    });

    // api_delete_contact
    app.route("DELETE", "/api/contacts/<int:contact_id>", [](const Request& request) {
        mail::Contact contact = find_contact_or_404(request.int_param("contact_id"));
        mail::delete_contact(contact);
        return server::json_reply(flag("deleted"));
    });

    // get_contact_icon: outside /api so that an <img> can load it without the token.
    app.route("GET", "/contact-icon/<email>", [](const Request& request) {
        mail::Icon icon = mail::get_icon_for_email(request.param("email"));
        Reply reply;
        reply.body = std::move(icon.data);
        // Without a type from the service, nothing may guess one (an HTML guess would run
        // the bytes as a page of ours).
        reply.content_type = icon.mime_type.value_or("application/octet-stream");
        // The type comes from an outside service: never sniff it into something else, and
        // never let the reply act as a page on this origin, whatever type it claims.
        reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
        reply.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
        // Found icons never change; the placeholder must be asked for again next time.
        bool found = reply.body != mail::default_icon().data ||
                     reply.content_type != mail::DEFAULT_ICON_MIME_TYPE;
        reply.headers.emplace_back("Cache-Control", found ? "private, max-age=86400" : "no-cache");
        return reply;
    });
}

}  // namespace orvelle::views
