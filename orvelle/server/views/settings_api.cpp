#include "orvelle/server/views/settings_api.hpp"

#include <algorithm>

#include "orvelle/errors.hpp"
#include "orvelle/secrets.hpp"
#include "orvelle/server/app.hpp"
#include "orvelle/server/mail/folder_cache.hpp"
#include "orvelle/server/mail/service.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/settings/model.hpp"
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

// Every account entry must be a record before any password leaves the body.
void check_accounts_shape(const Json& settings) {
    auto accounts = settings.find("accounts");
    if (accounts == settings.end()) return;
    if (!accounts->is_array()) throw TypeError("Incorrect type for accounts (must be a list of accounts)");
    for (const auto& account : *accounts)
        if (!account.is_object()) throw TypeError("Incorrect type for accounts (must be a list of accounts)");
}

Reply saved(bool value) {
    Json out = Json::object();
    out["saved"] = value;
    return server::json_reply(out);
}

}  // namespace

std::vector<PendingPassword> take_passwords(Json& settings) {
    check_accounts_shape(settings);
    std::vector<PendingPassword> out;
    auto accounts = settings.find("accounts");
    if (accounts == settings.end()) return out;
    for (auto& account : *accounts) {
        for (const char* key : {"imap_connection", "smtp_connection"}) {
            auto connection = account.find(key);
            if (connection == account.end() || !connection->is_object() || connection->empty()) continue;
            auto password = connection->find("password");
            if (password == connection->end()) continue;
            Json value = *password;
            connection->erase(password);
            if (!value.is_string() || value.get<std::string>().empty()) continue;
            auto host = connection->find("host");
            auto username = connection->find("username");
            if (host == connection->end() || username == connection->end() || !host->is_string() ||
                !username->is_string())
                continue;
            out.push_back({host->get<std::string>(), username->get<std::string>(), value.get<std::string>()});
        }
    }
    return out;
}

void store_passwords(const std::vector<PendingPassword>& passwords) {
    for (const auto& p : passwords) secrets::set_password("account", p.host, p.username, p.password);
}

void move_passwords_to_secret_store(Json& settings) { store_passwords(take_passwords(settings)); }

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
        Json body = body_object(request);
        check_accounts_shape(body);
        auto accounts = body.find("accounts");
        settings::validate_unique_accounts(accounts != body.end() ? *accounts : Json::array());
        // A refused record must leave no trace, in the secret store neither.
        const auto passwords = take_passwords(body);
        const auto changed = settings::overwrite_settings(body);
        store_passwords(passwords);
        if (std::find(changed.begin(), changed.end(), "system.sync_days") != changed.end()) mail::bust_all_caches();
        mail::reset_accounts();
        window::reload_main_window();
        return saved(true);
    });

    // api_update_settings
    app.route("POST", "/api/settings", [](const Request& request) {
        Json body = body_object(request);
        const auto passwords = take_passwords(body);
        settings::update_settings(body);
        store_passwords(passwords);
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
        if (!constants::env().IS_APP) return saved(false);
        const auto geometry = window::get_main_window_size_position();
        window::set_window_settings(geometry.width, geometry.height, geometry.left, geometry.top);
        return saved(true);
    });
}

}  // namespace orvelle::views
