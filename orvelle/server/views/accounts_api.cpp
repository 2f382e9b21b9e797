/*
 * Serves two account checks: one tests connection settings sent by the client, the other looks
 * settings up from a username and password and then tests them. Both read the body through the
 * same helpers, which throw on a wrong shape, and both answer a failed connection with a 400 and
 * error details. The second also returns the settings, with the reported folders added on success.
 */
#include "orvelle/server/views/accounts_api.hpp"

#include "orvelle/errors.hpp"
#include "orvelle/server/app.hpp"
#include "orvelle/server/mail/account_setup.hpp"
#include "orvelle/server/mail/autoconf.hpp"

namespace orvelle::views {

using server::Reply;
using server::Request;

namespace {

// The reference points into the JSON cached by the request, so it must not outlive that request. A
// body without a JSON content type reads as null and is refused here too.
const Json& body_object(const Request& request) {
    const Json& body = request.json();
    if (!body.is_object()) throw TypeError("The request body must be a JSON object");
    return body;
}

const Json& member(const Json& body, const char* key) {
    // On a const Json, operator[] requires the key to exist, so find is what lets a missing member
    // become a KeyError.
    auto it = body.find(key);
    if (it == body.end()) throw KeyError(key);
    return *it;
}

std::string text_member(const Json& body, const char* key) {
    const Json& value = member(body, key);
    if (!value.is_string()) throw TypeError(std::string(key) + " must be text");
    return value.get<std::string>();
}

Json type_or_null(const mail::AccountTestResult& result) {
    return result.error_type ? Json(*result.error_type) : Json(nullptr);
}

}  // namespace

void register_accounts_routes(server::App& app) {
    // api_test_account_settings
    app.route("POST", "/api/settings/account/test", [](const Request& request) {
        const Json& body = body_object(request);
        Json settings = Json::object();
        settings["imap_connection"] = member(body, "imap_connection");
        settings["smtp_connection"] = member(body, "smtp_connection");
        mail::AccountTestResult result = mail::test_account_settings(settings, false);
        Json out = Json::object();
        out["connected"] = result.connected;
        if (result.connected) return server::json_reply(out);
        out["error_type"] = type_or_null(result);
        out["error_message"] = result.error_message;
        return server::json_reply(out, 400);
    });

    // api_test_new_account_settings
    app.route("POST", "/api/settings/account/new", [](const Request& request) {
        const Json& body = body_object(request);
        std::string username = text_member(body, "username");
        std::string password = text_member(body, "password");

        mail::AccountTestResult result;
        // Remains the reply's message when no settings are found, because the test that would
        // replace result is then skipped.
        result.error_message = "Could not autoconfigure";
        auto [found, settings] = mail::get_autoconf_settings(username, password);
        if (found) result = mail::test_account_settings(settings, true);

        Json out = Json::object();
        if (result.connected) {
            Json folders = result.folders.value_or(Json::object());
            // The type is checked before the comparison because get throws for a host that is not
            // a string.
            const Json& host = settings["imap_connection"]["host"];
            if (host.is_string() && host.get<std::string>() == mail::GMAIL_IMAP_HOST)
                folders["copy_on_move"] = true;
            settings["folders"] = folders;
            out["connected"] = true;
            out["settings"] = settings;
            return server::json_reply(out);
        }
        out["connected"] = false;
        out["settings"] = settings;
        // The same value goes under error_type in the other route, so the two failure replies need
        // separate handling.
        out["error_name"] = type_or_null(result);
        out["error_message"] = result.error_message;
        return server::json_reply(out, 400);
    });
}

}  // namespace orvelle::views
