/*
 * Reports an available update on GET and applies it on POST, each through its own call to
 * check_device_update().
 */
#include "orvelle/server/views/update_api.hpp"

#include "orvelle/errors.hpp"
#include "orvelle/server/app.hpp"
#include "orvelle/update.hpp"
#include "orvelle/version.hpp"

namespace orvelle::views {

using server::Request;

void register_update_routes(server::App& app) {
    app.route("GET", "/api/update", [](const Request&) {
        auto update = check_device_update();
        Json body = Json::object();
        if (update) {
            body["update"] = update->version();
            body["current_version"] = get_version();
        } else {
            // An explicit null means that there is no update; current_version is sent only when
            // there is one.
            body["update"] = nullptr;
        }
        return server::json_reply(body);
    });

    app.route("POST", "/api/update", [](const Request&) {
        // A fresh check: nothing carries over from an earlier GET.
        auto update = check_device_update();
        if (!update) throw HttpError(404, "No update found!");
        // Has to return before update_ready is reported, so a failure must come as an exception.
        update_device(update);
        Json body = Json::object();
        body["update_ready"] = true;
        return server::json_reply(body);
    });
}

}  // namespace orvelle::views
