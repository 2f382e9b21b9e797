/*
 * Lets the pages drive the desktop: handlers read the query string and call window:: or desktop::.
 * Actions answer an empty 204 through no_content(), while /select-files returns JSON. Missing
 * parameters end in required() before any window is touched.
 */
#include "orvelle/server/views/window_api.hpp"

#include "orvelle/ascii.hpp"
#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/platform/desktop/desktop.hpp"
#include "orvelle/server/app.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/window.hpp"

namespace orvelle::views {

using server::Reply;
using server::Request;

namespace {

Reply no_content() {
    Reply reply;
    reply.status = 204;
    reply.content_type = "text/plain";
    return reply;
}

std::string required(const Request& request, const std::string& key) {
    auto value = request.arg(key);
    if (!value) server::abort_400();
    return *value;
}

// Only web and mail addresses reach the desktop's opener: a page must not be able to make
// it run a local file or some other scheme's handler.
bool is_web_link(const std::string& url) {
    const std::string lower = ascii_lower(std::string_view(url).substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 ||
           lower.rfind("mailto:", 0) == 0;
}

}  // namespace

void register_window_routes(server::App& app) {
    app.route("GET", "/open-link", [](const Request& request) {
        std::string url = required(request, "url");
        // The && keeps a refused address away from open_url(); a refusal and a failed opening then
        // give the same 500.
        const bool opened = is_web_link(url) && desktop::open_url(url);
        if (!opened) {
            log::critical("Failed to open browser link: " + url + "!");
            throw HttpError(500, "Could not open link!");
        }
        return no_content();
    });

    app.route("GET", "/open-window", [](const Request& request) {
        std::string url = required(request, "url");
        std::string width = required(request, "width");
        std::string height = required(request, "height");
        auto key = request.arg("unique_key");
        // Both sizes are converted before the call, so a width that is not a number raises with no
        // window created. unique_key is optional and is passed on as it came.
        auto id = window::create_window(url, key, static_cast<int>(server::int_or_raise(width)),
                                        static_cast<int>(server::int_or_raise(height)));
        if (!id) throw HttpError(500, "Could not open " + url + " window");
        return no_content();
    });

    app.route("GET", "/close-window", [](const Request& request) {
        window::destroy_window(required(request, "window_id"));
        return no_content();
    });
    app.route("GET", "/minimize-window", [](const Request& request) {
        window::minimize_window(required(request, "window_id"));
        return no_content();
    });
    app.route("GET", "/maximize-window", [](const Request& request) {
        window::maximize_window(required(request, "window_id"));
        return no_content();
    });

    app.route("GET", "/select-files", [](const Request&) {
        // The dialog starts in the home directory, or in "/" when none is known.
        auto files = window::create_open_dialog(desktop::home_directory().value_or("/"), true);
        Json body = Json::object();
        // When the dialog gives no result the client receives [] and not null, so it can loop over
        // filenames without a test.
        body["filenames"] = files ? Json(*files) : Json::array();
        return server::json_reply(body);
    });
}

}  // namespace orvelle::views
