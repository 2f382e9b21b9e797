/*
 * Serves the HTML pages and passes compose data from one request to the window that opens next.
 * page() merges the common variables of render_data() with those of the single page and renders
 * the template. POST /create-send stores a message under a new id and answers with its /send/<uid>
 * address; a GET on that address collects it. The store is shared between requests and is touched
 * only while send_window_lock is held.
 */
#include "orvelle/server/views/pages.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "orvelle/ascii.hpp"
#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/server/app.hpp"
#include "orvelle/server/mail/contacts.hpp"
#include "orvelle/server/mail/message.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/version.hpp"

namespace fs = std::filesystem;

namespace orvelle::views {

using server::Reply;
using server::Request;

namespace {

// Compose hand-offs: id -> data, taken out by the first read outside debug mode. A compose
// window reads its hand-off at once, so an unread one is a window that never opened; the
// store keeps only the newest few, none older than an hour, however many are posted.
constexpr std::size_t MAX_SEND_WINDOW_DATA = 16;
constexpr auto SEND_WINDOW_DATA_LIFETIME = std::chrono::hours(1);

// One stored message. The clock reading decides when it expires; the sequence number decides which
// is oldest, since two readings of the clock can be equal.
struct HandOff {
    Json data;
    std::chrono::steady_clock::time_point created;
    std::uint64_t sequence;
};

// Guards both the map and the counter below. A function ending in _locked expects its caller to
// hold it already.
std::mutex send_window_lock;
std::map<std::string, HandOff> SEND_WINDOW_DATA;
std::uint64_t send_window_sequence = 0;

// Drops expired hand-offs, then the oldest until there is room for one more.
void trim_send_window_data_locked(std::chrono::steady_clock::time_point now) {
    // Expired entries go first so that they do not push out live ones. An entry aged exactly one
    // hour stays, because the test is strictly greater.
    std::erase_if(SEND_WINDOW_DATA, [&](const auto& entry) {
        return now - entry.second.created > SEND_WINDOW_DATA_LIFETIME;
    });
    // With 16 stored, the lowest sequence goes and 15 remain, so the insert in /create-send brings
    // the count back to 16. The map cannot be empty inside the loop, so min_element() always finds
    // an entry to erase.
    while (SEND_WINDOW_DATA.size() >= MAX_SEND_WINDOW_DATA) {
        auto oldest = std::min_element(
            SEND_WINDOW_DATA.begin(), SEND_WINDOW_DATA.end(),
            [](const auto& a, const auto& b) { return a.second.sequence < b.second.sequence; });
        SEND_WINDOW_DATA.erase(oldest);
    }
}

// Compares plain ranges because std::isalpha() depends on the current locale.
bool is_ascii_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

Reply page(const server::App& app, const std::string& template_name,
           const Json& extra = Json::object()) {
    Json variables = render_data();
    // Page variables go in second, so a key that render_data() also sets takes the page's value.
    for (auto it = extra.begin(); it != extra.end(); ++it) variables[it.key()] = it.value();
    Reply reply;
    reply.body = app.render(template_name, variables);
    reply.content_type = "text/html; charset=utf-8";
    return reply;
}

Json contact_tuples() {
    Json out = Json::array();
    for (const auto& [name, email] : *mail::get_contacts()) {
        // A missing name or address becomes null, so each entry keeps two places and the template
        // can read them by position.
        out.push_back(Json::array({name ? Json(*name) : Json(), email ? Json(*email) : Json()}));
    }
    return out;
}

Json contacts_with_ids() {
    auto rows = mail::get_contacts(mail::with_id);
    // The sort works on a copy and leaves the list behind rows in its own order.
    std::vector<mail::ContactRow> sorted(rows->begin(), rows->end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        // Element 1 is the name. A contact without one compares as "" and comes first; the
        // comparison is by bytes, so "Zoe" precedes "adam". Equal names keep their earlier order
        // through the stable sort.
        return std::get<1>(a).value_or("") < std::get<1>(b).value_or("");
    });
    Json out = Json::array();
    for (const auto& [id, name, email] : sorted) {
        out.push_back(
            Json::array({id, name ? Json(*name) : Json(), email ? Json(*email) : Json()}));
    }
    return out;
}

// Binary mode keeps line endings as they are on disk. A file that cannot be opened gives an empty
// string and no error, so the caller checks that it exists.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// Builds a new object on each call, so page() can add its own keys without affecting the next
// page.
Json render_data() {
    const auto& env = constants::env();
    Json data = Json::object();
    data["version"] = get_version();
    data["debug"] = env.DEBUG;
    data["frameless"] = env.FRAMELESS;
    data["frozen"] = env.FROZEN;
    data["is_app"] = env.IS_APP;
    data["platform"] = env.PLATFORM;
    data["session_token"] = env.SESSION_TOKEN;
    data["website_url"] = env.WEBSITE_URL;
    return data;
}

std::string meta_file_title(const std::string& filename) {
    std::string name = filename;
    // Removes ".md" wherever it occurs, not only at the end. The search resumes at the same index
    // because the erase pulls the rest forward: "a.md.md" becomes "a.md", then "a".
    for (size_t at = name.find(".md"); at != std::string::npos; at = name.find(".md", at))
        name.erase(at, 3);
    bool previous_letter = false;
    for (char& c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        // Bytes of non-ASCII characters count as letters so words stay whole.
        bool letter = is_ascii_letter(u) || u >= 0x80;
        // A letter is raised only when the byte before it was not a letter. Digits and punctuation
        // start a new word, so "v2beta" becomes "V2Beta".
        if (is_ascii_letter(u)) c = previous_letter ? ascii_lower(c) : ascii_upper(c);
        previous_letter = letter;
    }
    return name;
}

// Only the whole names "." and ".." are refused, so "..notes" passes. A NUL is refused because
// system calls would end the name there and open a different file from the one tested.
bool is_plain_file_name(const std::string& filename) {
    return !filename.empty() && filename != "." && filename != ".." &&
           filename.find('/') == std::string::npos && filename.find('\\') == std::string::npos &&
           filename.find('\0') == std::string::npos;
}

// The handlers hold app by reference, so it has to stay at the same address for as long as they
// can be called.
void register_page_routes(server::App& app) {
    app.route(
        "GET", "/", [&app](const Request&) { return page(app, "index.html"); },
        server::RouteKind::page);
    app.route(
        "GET", "/meta", [&app](const Request&) { return page(app, "meta.html"); },
        server::RouteKind::page);
    app.route(
        "GET", "/settings", [&app](const Request&) { return page(app, "settings.html"); },
        server::RouteKind::page);

    app.route(
        "GET", "/meta-file/<filename>",
        [&app](const Request& request) {
            const std::string& filename = request.param("filename");
            fs::path path = fs::path(constants::env().META_FILE_ROOT) / filename;
            // A name the filesystem refuses (too long, say) is as missing as an absent file.
            std::error_code ec;
            // The name test comes first and short-circuits, so the disk is not consulted for a
            // name with a separator. Joining an absolute name onto the root would discard the
            // root.
            if (!is_plain_file_name(filename) || !fs::is_regular_file(path, ec))
                throw HttpError(404, "This file does not exist!");
            Json extra = Json::object();
            extra["filename"] = filename;
            extra["file_data"] = mail::markdownify(read_text(path), false);
            extra["file_title"] = meta_file_title(filename);
            return page(app, "meta_file.html", extra);
        },
        server::RouteKind::page);

    app.route(
        "GET", "/contacts",
        [&app](const Request&) {
            return page(app, "contacts.html", Json{{"contacts", contacts_with_ids()}});
        },
        server::RouteKind::page);

    app.route(
        "GET", "/send",
        [&app](const Request&) {
            // Without an id there is no hand-off, so the template gets no reply variable.
            return page(app, "send.html", Json{{"contacts", contact_tuples()}});
        },
        server::RouteKind::page);

    app.route("POST", "/create-send", [](const Request& request) {
        const Json& body = request.json();
        Json message = server::get_or_400(body, "message");
        if (!message.is_object()) throw ValueError("message must be an object");
        for (const char* key : {"reply_all", "forward", "edit"}) {
            // The flags sit beside message in the body but are stored inside it, replacing members
            // of the same name. {"message":{},"forward":true} is stored with forward true and
            // reply_all and edit false.
            message[key] = body.is_object() && body.contains(key) ? body[key] : Json(false);
        }
        std::string uid = constants::uuid4();
        {
            std::lock_guard<std::mutex> guard(send_window_lock);
            auto now = std::chrono::steady_clock::now();
            // Trimming and inserting share one lock, so no other request can fill the freed place
            // in between.
            trim_send_window_data_locked(now);
            SEND_WINDOW_DATA[uid] = HandOff{std::move(message), now, ++send_window_sequence};
        }
        log::debug("Created send data with UID=" + uid);
        return server::json_reply(Json{{"endpoint", "/send/" + uid}});
    });

    app.route(
        "GET", "/send/<uid>",
        [&app](const Request& request) {
            const std::string& uid = request.param("uid");
            Json reply;
            {
                // The block ends the lock before contacts are loaded and the page is rendered, so
                // a slow render does not hold up other compose requests.
                std::lock_guard<std::mutex> guard(send_window_lock);
                trim_send_window_data_locked(std::chrono::steady_clock::now());
                auto it = SEND_WINDOW_DATA.find(uid);
                if (it == SEND_WINDOW_DATA.end()) throw HttpError(404, "Reply message not found!");
                // In debug mode the entry stays, so the page can be reloaded until the entry is
                // trimmed. Otherwise a second read gets the same 404 as an unknown id.
                if (constants::env().DEBUG) {
                    reply = it->second.data;
                } else {
                    reply = std::move(it->second.data);
                    SEND_WINDOW_DATA.erase(it);
                }
            }
            Json extra = Json::object();
            extra["reply"] = reply;
            extra["contacts"] = contact_tuples();
            return page(app, "send.html", extra);
        },
        server::RouteKind::page);
}

}  // namespace orvelle::views
