/*
 * Exposes the settings store over HTTP, along with clearing the mail caches and remembering the
 * window's geometry. PUT also resets the mail accounts and reloads the main window, whereas POST
 * only passes the change to the store. Both take their input through body_object(), which throws
 * before anything has been changed.
 */
#include "orvelle/server/views/settings_api.hpp"

#include <algorithm>

#include "orvelle/errors.hpp"
#include "orvelle/server/app.hpp"
#include "orvelle/server/mail/folder_cache.hpp"
#include "orvelle/server/mail/service.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/settings/passwords.hpp"
#include "orvelle/settings/store.hpp"
#include "orvelle/window.hpp"

namespace orvelle::views {

using server::Reply;
using server::Request;

namespace {

Json body_object(const Request& request) {
    const Json& body = request.json();
    if (!body.is_object()) throw TypeError("The settings must be a JSON object");
    return body;
}

Reply saved(bool value) {
    Json out = Json::object();
    out["saved"] = value;
    return server::json_reply(out);
}

}  // namespace

void register_settings_routes(server::App& app) {
    // api_get_settings
    app.route("GET", "/api/settings", [](const Request&) {
        Json out = Json::object();
        out["settings"] = *settings::get_settings();
        out["settings_file"] = constants::env().SETTINGS_FILE;
        return server::json_reply(out);
    });

    // api_set_settings
    app.route("PUT", "/api/settings", [](const Request& request) {
        const auto changed = settings::replace_settings(body_object(request));
        // The store reports changed settings by dotted name. The caches are dropped only when
        // sync_days is among them; other changes keep them.
        if (std::find(changed.begin(), changed.end(), "system.sync_days") != changed.end())
            mail::bust_all_caches();
        mail::reset_accounts();
        // Comes last, so the reloaded page makes its requests after the settings, caches and
        // accounts have been dealt with.
        window::reload_main_window();
        return saved(true);
    });

    // api_update_settings
    app.route("POST", "/api/settings", [](const Request& request) {
        settings::change_settings(body_object(request));
        return saved(true);
    });

    // api_delete_caches
    app.route("DELETE", "/api/settings/cache", [](const Request&) {
        mail::bust_all_caches();
        window::reload_main_window();
        Json out = Json::object();
        out["deleted"] = true;
        return server::json_reply(out);
    });

    // api_update_window_settings
    app.route("POST", "/api/settings/window", [](const Request&) {
        // Without the app there is no window to measure; the reply is {"saved":false} and nothing
        // is stored.
        if (!constants::env().IS_APP) return saved(false);
        const auto geometry = window::get_main_window_size_position();
        window::set_window_settings(geometry.width, geometry.height, geometry.left, geometry.top);
        return saved(true);
    });
}

}  // namespace orvelle::views
