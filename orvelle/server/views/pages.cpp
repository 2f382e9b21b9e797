#include "orvelle/server/views/pages.hpp"

#include "orvelle/server/app.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/version.hpp"

namespace orvelle::views {

using server::Reply;
using server::Request;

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

namespace {

Reply page(const server::App& app, const std::string& template_name, const Json& extra = Json::object()) {
    Json variables = render_data();
    for (auto it = extra.begin(); it != extra.end(); ++it) variables[it.key()] = it.value();
    Reply reply;
    reply.body = app.render(template_name, variables);
    reply.content_type = "text/html; charset=utf-8";
    return reply;
}

}  // namespace

void register_page_routes(server::App& app) {
    app.route("GET", "/", [&app](const Request&) { return page(app, "index.html"); });
    app.route("GET", "/meta", [&app](const Request&) { return page(app, "meta.html"); });
    app.route("GET", "/settings", [&app](const Request&) { return page(app, "settings.html"); });
}

}  // namespace orvelle::views
