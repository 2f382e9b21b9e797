/*
 * Connects the mail endpoints to the mail engine: a handler reads its path, query or JSON input,
 * calls into mail:: and wraps the result in a Reply. The message actions share body_object() and
 * message_uids(), and drafts and sends share read_composition(), so input rules stay the same
 * across routes. Bad input leaves a handler as an exception; the one error reply built here is the
 * 404 for a missing message part. The handlers keep no state between requests and become reachable
 * through register_email_routes().
 */
#include "orvelle/server/views/email_api.hpp"

#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/platform/desktop/desktop.hpp"
#include "orvelle/server/app.hpp"
#include "orvelle/server/mail/folder.hpp"
#include "orvelle/server/mail/outgoing.hpp"
#include "orvelle/server/mail/service.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/window.hpp"

namespace orvelle::views {

using server::Reply;
using server::Request;

namespace {

// Builds a one-member object for the actions that have no data to return: flag("moved", true)
// gives {"moved":true}.
Json flag(const char* key, bool value) {
    Json out = Json::object();
    out[key] = value;
    return out;
}

// Parser for a UID in the query string: "7" gives 7, while "-1" and text that to_int() cannot read
// give nullopt. The sign is tested before the cast because -1 would otherwise become
// 18446744073709551615.
std::optional<std::uint64_t> to_uid(const std::string& text) {
    auto value = server::to_int(text);
    if (!value || *value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*value);
}

// A JSON body; one sent without the JSON content type counts as absent.
const Json& body_object(const Request& request) {
    const Json& body = request.json();
    // An array, a string or null stops here, so callers can look up members without testing the
    // type again.
    if (!body.is_object()) throw TypeError("The request body must be a JSON object");
    return body;
}

// Reads the whole list before a handler calls the mail engine, so one bad entry rejects the
// request with no message touched. Order and duplicates are kept, and an empty list passes as an
// empty vector.
std::vector<std::uint64_t> message_uids(const Json& body) {
    const Json value = server::get_or_400(body, "message_uids");
    if (!value.is_array()) throw TypeError("message_uids must be a list of UIDs");
    std::vector<std::uint64_t> uids;
    for (const auto& uid : value) {
        // 1.5 and "7" fail as non-integers and -3 fails as negative. The type test has to come
        // first, and the sign is read through a signed type because a std::uint64_t is never below
        // zero.
        if (!uid.is_number_integer() || uid.get<long long>() < 0)
            throw TypeError("message_uids must be a list of UIDs");
        uids.push_back(uid.get<std::uint64_t>());
    }
    return uids;
}

// The type test keeps a number or null away from get<std::string>(). An empty string passes.
std::string new_folder(const Json& body) {
    const Json value = server::get_or_400(body, "new_folder");
    if (!value.is_string()) throw TypeError("new_folder must be a folder name");
    return value.get<std::string>();
}

std::optional<std::string> arg_or_null(const Request& request, const std::string& name) {
    return request.arg(name);
}

// Shared by the view and download routes, so a missing part gives the same body on both:
// {"error":"Could not find part: 1.2"}.
Reply part_not_found(const std::string& part) {
    Json out = Json::object();
    out["error"] = "Could not find part: " + part;
    return server::json_reply(out, 404);
}

// The main window shows the Sent folder; a send it did not see would leave it stale.
void refresh_sent_folder() {
    // Outside the app there is no main window to refresh, and the send is already complete.
    if (!constants::env().IS_APP) return;
    try {
        // This is JavaScript run in the main window's page, so the global and its method have to
        // keep these names there.
        window::evaluate_js_in_main_window("window.mainEmailStore.syncFolderEmails(\"sent\")");
    } catch (const std::exception& e) {
        // The message went out; a missing window must not turn that into a failure.
        log::warning(std::string("Could not refresh the Sent folder in the main window: ") +
                     e.what());
    }
}

Reply api_get_folders(const Request&) {
    // One result feeds both members, so folder_meta describes exactly the folders listed beside
    // it.
    const auto all = mail::get_all_folders();
    Json out = Json::object();
    out["folders"] = all.folders;
    out["folder_meta"] = mail::folder_meta_json(all);
    return server::json_reply(out);
}

Reply api_get_folder_emails(const Request& request) {
    std::optional<std::int64_t> batch_size;
    // A batch_size that to_int() cannot read is dropped and counts as absent. The sync route is
    // stricter with uid_count, which goes through int_or_raise().
    if (auto text = request.arg("batch_size"))
        if (auto value = server::to_int(*text)) batch_size = *value;
    // Only the exact text "true" resets; "1", "True" and a missing parameter all give false.
    const bool reset = request.arg("reset") == std::optional<std::string>("true");
    const auto page =
        mail::get_folder_emails_json(request.param("account"), request.param("folder"),
                                     arg_or_null(request, "query"), reset, batch_size);
    // {"emails":[...],"meta":{...}} as json_reply writes it, with the records spliced in.
    std::size_t size = 64;
    // The extra byte per record pays for its comma. Records of 100 and 50 bytes reserve 64 + 101 +
    // 51 = 216; a long meta may exceed that, which costs a reallocation and nothing else.
    for (const auto& text : page.emails) size += text.size() + 1;
    Reply reply;
    reply.body.reserve(size);
    reply.body += "{\"emails\":[";
    for (std::size_t i = 0; i < page.emails.size(); ++i) {
        // The comma goes before every record but the first, so no records give [] and two give
        // [a,b].
        if (i) reply.body += ',';
        // A record is already serialised JSON and goes in unescaped; encoding it again would turn
        // the object into a quoted string.
        reply.body += page.emails[i];
    }
    reply.body += "],\"meta\":";
    reply.body += server::JsonEncoder::encode(mail::to_json(page.meta));
    reply.body += '}';
    // Neither status nor content type is set, so this route depends on Reply's defaults to
    // describe a JSON answer.
    return reply;
}

Reply api_sync_folder_emails(const Request& request) {
    std::vector<std::uint64_t> unread_uids;
    // The parameter may repeat: ?unread_uids=4&unread_uids=9 gives {4, 9}. Without it the range is
    // empty and so is the vector.
    auto [begin, end] = request.args().equal_range("unread_uids");
    for (auto it = begin; it != end; ++it) {
        const long long uid = server::int_or_raise(it->second);
        // Tested before the cast, which would turn -1 into a huge UID. One bad value ends the
        // whole sync; it is not skipped.
        if (uid < 0) throw ValueError("A UID cannot be negative: " + it->second);
        unread_uids.push_back(static_cast<std::uint64_t>(uid));
    }
    std::optional<std::int64_t> uid_count;
    // An empty ?uid_count= counts as absent, where int_or_raise() would otherwise be handed an
    // empty string.
    if (auto text = request.arg("uid_count"); text && !text->empty())
        uid_count = server::int_or_raise(*text);

    const auto result =
        mail::sync_folder_emails(request.param("account"), request.param("folder"),
                                 arg_or_null(request, "query"), uid_count, unread_uids);
    Json out = Json::object();
    out["new_emails"] = mail::new_emails_json(result.sync);
    out["deleted_uids"] = result.sync.deleted_uids;
    out["read_uids"] = result.sync.read_uids;
    out["meta"] = mail::to_json(result.meta);
    return server::json_reply(out);
}

Reply api_get_folder_email_texts(const Request& request) {
    const auto uids = server::get_list_or_400<std::uint64_t>(request.args(), "uid", to_uid);
    const auto texts =
        mail::get_folder_email_texts(request.param("account"), request.param("folder"), uids);
    Json emails = Json::object();
    // JSON keys are strings, so UID 42 appears under "42". A requested UID for which the engine
    // returned no text has no key.
    for (const auto& [uid, text] : texts) emails[std::to_string(uid)] = mail::to_json(text);
    Json out = Json::object();
    out["emails"] = std::move(emails);
    return server::json_reply(out);
}

Reply api_get_folder_email_part(const Request& request) {
    const std::string& part = request.param("part_number");
    const auto found =
        mail::get_folder_email_part(request.param("account"), request.param("folder"),
                                    static_cast<std::uint64_t>(request.int_param("uid")), part);
    // This test has to come first: mime_type is dereferenced below without a check of its own.
    if (!found.found()) return part_not_found(part);
    Reply reply;
    reply.content_type = *found.mime_type;
    // A part can be found and still carry no data; the reply then has its type and an empty body.
    if (found.data) reply.body = found.data->data;
    return reply;
}

Reply api_download_folder_email_part(const Request& request) {
    auto filename = request.arg("filename");
    // Tested before the part is fetched, so a request without a name costs no mail lookup.
    // abort_400() must not return, since filename is dereferenced below.
    if (!filename) server::abort_400();
    const std::string& part = request.param("part_number");
    const auto found =
        mail::get_folder_email_part(request.param("account"), request.param("folder"),
                                    static_cast<std::uint64_t>(request.int_param("uid")), part);
    if (!found.found()) return part_not_found(part);
    // The server saves the file itself and the client gets no bytes. The reply's filename is what
    // save_download() returned, which need not equal the name requested. A part without data is
    // passed on as an empty string.
    const std::string path =
        desktop::save_download(*filename, found.data ? found.data->data : std::string());
    Json out = Json::object();
    out["saved"] = true;
    out["filename"] = path;
    return server::json_reply(out);
}

Reply api_move_folder_emails(const Request& request) {
    const Json& body = body_object(request);
    // Read in its own statement so that a body with both fields wrong is always reported for
    // message_uids; C++ leaves the order open when both are read inside one argument list.
    const auto uids = message_uids(body);
    mail::move_folder_emails(request.param("account"), request.param("folder"), uids,
                             new_folder(body));
    return server::json_reply(flag("moved", true));
}

// Takes the same body as a move, for example {"message_uids":[4,9],"new_folder":"Archive"}.
Reply api_copy_folder_emails(const Request& request) {
    const Json& body = body_object(request);
    const auto uids = message_uids(body);
    mail::copy_folder_emails(request.param("account"), request.param("folder"), uids,
                             new_folder(body));
    return server::json_reply(flag("copied", true));
}

Reply api_star_folder_emails(const Request& request) {
    mail::star_folder_emails(request.param("account"), request.param("folder"),
                             message_uids(body_object(request)));
    // The flag is a constant: it says that the call returned, so a failure can reach the client
    // only as an exception.
    return server::json_reply(flag("starred", true));
}

Reply api_unstar_folder_emails(const Request& request) {
    mail::unstar_folder_emails(request.param("account"), request.param("folder"),
                               message_uids(body_object(request)));
    return server::json_reply(flag("unstarred", true));
}

// The compose window's names for the reply fields of a send, and the engine's.
const std::pair<const char*, const char*> REPLY_FIELD_NAMES[] = {
    {"replyToQuoteHtml", "reply_to_html"},
    {"replyToMessageId", "reply_to_message_id"},
    {"replyToMessageReferences", "reply_to_message_references"},
};

// Decides two things in read_composition(): whether missing recipients are an error, and under
// which names the reply fields are accepted.
enum class Composition { DRAFT, SEND };

// The composition fields of a draft or send body: `from` as the sender, every other member
// under its own name. A send takes the reply fields under the compose window's names only,
// and needs recipients; a draft takes every field under the engine's names.
mail::EmailFields read_composition(const Json& body, Composition kind) {
    mail::EmailFields fields;
    // Only records the rule; nothing in this function counts recipients, so a send without any
    // still gets through the loop below.
    fields.raise_for_no_recipients = kind == Composition::SEND;
    for (const auto& [key, value] : body.items()) {
        if (key == "from") {
            // A null sender leaves fields.from at its default. The continue applies to null too,
            // so "from" never reaches set_email_field().
            if (!value.is_null()) fields.from = mail::address_form_from_json(value, "from");
            continue;
        }
        if (kind == Composition::SEND) {
            const char* engine_name = nullptr;
            // For a send, "replyToMessageId" becomes "reply_to_message_id"; a key outside the
            // table leaves engine_name null and goes on to the checks below.
            for (const auto& [window_name, name] : REPLY_FIELD_NAMES)
                if (key == window_name) engine_name = name;
            if (engine_name) {
                mail::set_email_field(fields, engine_name, value);
                continue;
            }
            // The send route names these fields itself; a second value is a caller's mistake.
            if (key.rfind("reply_to_", 0) == 0)
                throw TypeError("send_email() got multiple values for keyword argument '" + key +
                                "'");
        }
        // A draft gets here with every member except from, so its reply_to_html is set under that
        // name. A send gets here only with members that are not reply fields.
        mail::set_email_field(fields, key, value);
    }
    return fields;
}

Reply api_save_folder_email(const Request& request) {
    // The draft route builds the message text itself and stores it, while a send hands the fields
    // to the account. DRAFT lets a message without recipients be saved.
    const auto message =
        mail::make_email_message(read_composition(body_object(request), Composition::DRAFT));
    mail::append_folder_email(request.param("account"), request.param("folder"),
                              message.as_string());
    return server::json_reply(flag("saved", true));
}

Reply api_send_email(const Request& request) {
    const auto fields = read_composition(body_object(request), Composition::SEND);
    mail::get_account(request.param("account_key"))->send_email(fields);
    // Runs only after send_email() has returned; if that throws, both the refresh and the success
    // reply are skipped.
    refresh_sent_folder();
    // A sent message answers `sent` false: success is the status 200 (a failed send answers
    // the error body), and the API has always said false here, so clients that compare the
    // flag keep working.
    return server::json_reply(flag("sent", false));
}

}  // namespace

// The names in angle brackets are the keys that handlers pass to request.param() and int_param(),
// so a rename has to be made in both places. Some paths serve two methods: GET on an account and
// folder lists messages, POST saves a draft there.
void register_email_routes(server::App& app) {
    app.route("GET", "/api/folders", api_get_folders);
    app.route("GET", "/api/emails/<account>/<folder>", api_get_folder_emails);
    app.route("GET", "/api/emails/<account>/<folder>/sync", api_sync_folder_emails);
    app.route("GET", "/api/emails/<account>/<folder>/text", api_get_folder_email_texts);
    app.route("GET", "/api/emails/<account>/<folder>/<int:uid>/<part_number>",
              api_get_folder_email_part);
    app.route("GET", "/api/emails/<account>/<folder>/<int:uid>/<part_number>/download",
              api_download_folder_email_part);
    app.route("POST", "/api/emails/<account>/<folder>/move", api_move_folder_emails);
    app.route("POST", "/api/emails/<account>/<folder>/copy", api_copy_folder_emails);
    app.route("POST", "/api/emails/<account>/<folder>/star", api_star_folder_emails);
    app.route("POST", "/api/emails/<account>/<folder>/unstar", api_unstar_folder_emails);
    // Drafts.
    app.route("POST", "/api/emails/<account>/<folder>", api_save_folder_email);
    // One segment after /api/emails means a send; the draft route above has two, the account and
    // the folder.
    app.route("POST", "/api/emails/<account_key>", api_send_email);
}

}  // namespace orvelle::views
