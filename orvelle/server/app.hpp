// The HTTP application: token gate, host check, our own router (path -> methods, so a
// wrong method is a JSON 405), JSON error bodies, static files and page rendering.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvelle/json.hpp"
#include "orvelle/server/request.hpp"
#include "orvelle/server/request_data.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace orvelle::server {

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
};

Reply json_reply(const Json& value, int status = 200);

// The error body for any failure, by the frame's order of precedence; logs as it must.
Reply error_reply(const std::exception& error);

using Handler = std::function<Reply(const Request&)>;

// Largest request body read (413 beyond it): a composed message carries attachment paths,
// not their data, so a few MB is ample.
constexpr std::size_t MAX_REQUEST_BODY = 8 * 1024 * 1024;

// Pages may be reached by a plain navigation from anywhere (a bookmark, another site's link):
// they change nothing and cannot be framed. Every other route acts, so a request to it from
// another site is refused.
enum class RouteKind { action, page };

struct RouteInfo {
    std::string method;
    std::string pattern;
    RouteKind kind;
};

// Steps of the boot that other layers supply; empty steps are skipped.
struct BootSteps {
    std::function<void()> enable_fake_imap;
    std::function<void()> prepare_secrets;
    std::vector<std::function<void(class App&)>> register_pages;
    std::vector<std::function<void(class App&)>> register_api;
    std::vector<std::function<void()>> create_tables;
};

class App {
  public:
    // `server` is the one already listening (app mode without debug), or null.
    explicit App(std::shared_ptr<httplib::Server> server = nullptr);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Patterns: "/api/emails/<account>/<folder>", "/api/x/<int:uid>".
    void route(const std::string& method, const std::string& pattern, Handler handler,
               RouteKind kind = RouteKind::action);
    // Every registered method and pattern, in registration order.
    std::vector<RouteInfo> routes() const;

    void boot(const BootSteps& steps);
    // Serves until the process ends; binds SERVER_HOST:SERVER_PORT itself when no socket was
    // handed over. Throws OSError when that bind fails.
    void serve();
    void stop();
    bool booted() const { return booted_; }

    // Renders a template of the client's template directory with the given variables.
    std::string render(const std::string& template_name, const Json& variables) const;

    const std::string& template_dir() const { return template_dir_; }
    const std::string& static_dir() const { return static_dir_; }

    // Runs the full request pipeline without a socket (tests and the dispatcher).
    Reply handle(const httplib::Request& request);

  private:
    struct Route {
        std::string pattern;
        std::vector<std::string> segments;
        std::map<std::string, Handler> methods;
        std::map<std::string, RouteKind> kinds;
        std::vector<std::string> method_order;
    };
    std::optional<Reply> check_gate(const httplib::Request& request) const;
    // Whether a request may come from another site: only a plain visit of a page or a
    // static file.
    bool navigable(const httplib::Request& request) const;
    Reply dispatch(const httplib::Request& request);
    // The route for a request's path and method; HttpError 404/405 otherwise.
    const Route* match(const httplib::Request& request,
                       std::map<std::string, std::string>& params) const;

    std::shared_ptr<httplib::Server> server_;
    bool prebound_;
    std::vector<Route> routes_;
    std::string template_dir_;
    std::string static_dir_;
    bool booted_ = false;
};

// Whether a Host header names this server ("127.0.0.1:{port}" or "localhost:{port}").
bool host_allowed(const std::string& host, int port);

// Whether a browser marked the request as sent by another site: Sec-Fetch-Site cross-site or
// same-site, or an Origin other than this server's own. Requests without either header (the
// desktop window's own navigation, programs) are not.
bool from_another_site(const httplib::Request& request, int port);

// Headers of every reply: no content sniffing; pages are never framed.
std::vector<std::pair<std::string, std::string>> security_headers(const std::string& content_type);

}  // namespace orvelle::server
