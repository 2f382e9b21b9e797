/*
 * Runs the local HTTP server and turns requests into replies. The constructor wires up the
 * library: a pre-routing step applies check_gate and, outside /static/, match, before a body is
 * read; a dispatcher then reads any body within the limit and calls dispatch, which matches again
 * and runs the route's handler. Failures become JSON through error_reply. The route table is
 * filled by route and read without a lock while serving, so registration has to finish before
 * serve. The method handle takes the same path without a socket.
 */
#include "orvelle/server/app.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <sstream>

#include "orvelle/ascii.hpp"
#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/server/request_threads.hpp"
#include "orvelle/settings/constants.hpp"

namespace fs = std::filesystem;
namespace mustache = kainjow::mustache;

namespace orvelle::server {

namespace {

constexpr const char* TOKEN_HEADER = "Orvelle-Session-Token";

// Drops one leading slash and splits at the others, keeping empty pieces: "/a/b" gives "a" and
// "b", "/a/" gives "a" and "", and "/" gives a single "". A trailing slash therefore adds a
// segment and makes a different path.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    size_t i = 0;
    if (!path.empty() && path[0] == '/') i = 1;
    while (true) {
        size_t slash = path.find('/', i);
        out.push_back(path.substr(i, slash == std::string::npos ? std::string::npos : slash - i));
        if (slash == std::string::npos) break;
        i = slash + 1;
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" without two hex digits after it is copied as it stands, and "+" does not become a space.
// "%2F" gives 2 * 16 + 15 = 47, which is "/".
std::string percent_decode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

Json error_body(int status, const std::string& name, const std::string& message) {
    Json body = Json::object();
    body["status_code"] = status;
    body["error_name"] = name;
    body["error_message"] = message;
    return body;
}

void apply(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.content_type);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError("No such template: " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Converts recursively, so templates can walk nested values. Null becomes false, which hides a
// section on it and shows an inverted one. Numbers go in as their JSON text.
mustache::data to_data(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: {
            mustache::data d{mustache::data::type::object};
            for (auto it = value.begin(); it != value.end(); ++it)
                d.set(it.key(), to_data(it.value()));
            return d;
        }
        case Json::value_t::array: {
            mustache::data d{mustache::data::type::list};
            for (const auto& item : value) d.push_back(to_data(item));
            return d;
        }
        case Json::value_t::string:
            return mustache::data{value.get<std::string>()};
        case Json::value_t::boolean:
            return mustache::data{value.get<bool>()};
        case Json::value_t::null:
            return mustache::data{false};
        default:
            return mustache::data{dump_json(value)};
    }
}

// Tries a real connection: success means that something is listening. A socket that cannot be made
// counts as not in use, so the caller goes on to bind. `host` must be a numeric IPv4 address,
// since inet_pton looks up no names.
bool port_in_use(const char* host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
}

// Whether arrays and objects in `text` nest deeper than `limit`, counted without parsing
// (brackets inside strings do not count).
bool nests_deeper_than(const std::string& text, int limit) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            // Skips the escaped character, so that an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Counting before the test lets exactly `limit` levels through: with a limit of 2,
            // "[[1]]" passes and "[[[" returns true at the third bracket.
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

Reply refusal(int status, const std::string& message) {
    Reply reply = json_reply(error_body(status, reason_phrase(status), message), status);
    return reply;
}

// Reads the body of a request that may carry one, up to MAX_REQUEST_BODY. A request with
// neither Content-Length nor chunked encoding has no body (RFC 9112 6.3); reading until the
// peer closes would stall it until the read time-out and then refuse it.
std::optional<Reply> read_body(const httplib::Request& req, const httplib::ContentReader& reader,
                               std::string& body) {
    bool chunked =
        ascii_lower(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
    bool has_length = req.has_header("Content-Length");
    if (!chunked && !has_length) return std::nullopt;
    auto too_large = [] {
        Reply reply = refusal(413, "The request body is larger than " +
                                       std::to_string(MAX_REQUEST_BODY / (1024 * 1024)) + " MB.");
        // The rest of the body is never read, so the connection cannot carry another request.
        reply.headers.emplace_back("Connection", "close");
        return reply;
    };
    // With chunked encoding a Content-Length is not looked at, and only the running count below
    // bounds the body.
    if (!chunked) {
        const std::string length = req.get_header_value("Content-Length");
        // Only plain digits may pass, because stoull would also take a sign or leading spaces.
        if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) {
            Reply reply = refusal(400, "Invalid Content-Length.");
            reply.headers.emplace_back("Connection", "close");
            return reply;
        }
        // Fifteen digits always fit in 64 bits, so the length test has to come first: stoull
        // throws on a longer run that overflows. A declared size above the limit is refused before
        // any of the body is read.
        if (length.size() > 15 || std::stoull(length) > MAX_REQUEST_BODY) return too_large();
    }
    size_t received = 0;
    // Tells a stop for size from a failed read: both make the reader return false, so this flag is
    // tested before `ok` and gives 413 instead of 400.
    bool over = false;
    auto count = [&](const char* data, size_t n) {
        received += n;
        if (received > MAX_REQUEST_BODY) {
            over = true;
            return false;
        }
        if (data) body.append(data, n);
        return true;
    };
    bool ok;
    if (req.is_multipart_form_data()) {
        // No route takes form data: it is read (within the limit) and dropped.
        ok = reader([](const httplib::MultipartFormData&) { return true; },
                    [&](const char*, size_t n) { return count(nullptr, n); });
    } else {
        ok = reader([&](const char* data, size_t n) { return count(data, n); });
    }
    if (over) return too_large();
    if (!ok) {
        Reply reply = refusal(400, "The request body could not be read.");
        reply.headers.emplace_back("Connection", "close");
        return reply;
    }
    return std::nullopt;
}

}  // namespace

// Compares exactly, port included: for port 8080 "localhost:8080" passes, while "localhost" and
// "LOCALHOST:8080" do not. A missing Host header reads as an empty string and fails.
bool host_allowed(const std::string& host, int port) {
    std::string p = ":" + std::to_string(port);
    return host == std::string(constants::SERVER_HOST) + p || host == "localhost" + p;
}

// Either header alone can mark a request as foreign. One that carries neither, as from a
// command-line client, counts as our own, and so does a Sec-Fetch-Site of "same-origin" or "none"
// unless Origin disagrees.
bool from_another_site(const httplib::Request& req, int port) {
    // More than one of either header is no browser's doing; judge it as foreign.
    if (req.get_header_value_count("Sec-Fetch-Site") > 1 ||
        req.get_header_value_count("Origin") > 1)
        return true;
    if (req.has_header("Sec-Fetch-Site")) {
        std::string site = ascii_lower(trim(req.get_header_value("Sec-Fetch-Site")));
        // A site leaves out the port, so a page served from another port of this host is
        // "same-site" and still not ours.
        if (site == "cross-site" || site == "same-site") return true;
    }
    if (req.has_header("Origin")) {
        std::string origin = req.get_header_value("Origin");
        std::string p = ":" + std::to_string(port);
        if (origin != "http://" + std::string(constants::SERVER_HOST) + p &&
            origin != "http://localhost" + p)
            return true;
    }
    return false;
}

// Used by both the post-routing handler and App::handle. The type is matched by its prefix, so
// "text/html; charset=utf-8" also gets the frame headers.
std::vector<std::pair<std::string, std::string>> security_headers(const std::string& content_type) {
    std::vector<std::pair<std::string, std::string>> headers{{"X-Content-Type-Options", "nosniff"}};
    if (ascii_lower(content_type).rfind("text/html", 0) == 0) {
        headers.emplace_back("X-Frame-Options", "DENY");
        headers.emplace_back("Content-Security-Policy", "frame-ancestors 'none'");
    }
    return headers;
}

// ---------------------------------------------------------------- replies

Reply json_reply(const Json& value, int status) {
    Reply reply;
    reply.status = status;
    reply.body = JsonEncoder::encode(value);
    return reply;
}

// An HttpError with a listed status keeps its status and description. The two connection errors
// become 400 or 503 with the account appended to the message, and the rest become 500 with a
// traceback. An HttpError with another status, say 418, is not passed through but handled further
// down.
Reply error_reply(const std::exception& error) {
    if (auto* http = dynamic_cast<const HttpError*>(&error)) {
        int s = http->status();
        if (s == 400 || s == 401 || s == 403 || s == 404 || s == 405 || s == 413) {
            return json_reply(error_body(s, reason_phrase(s), http->description()), s);
        }
    }
    std::string kind = error_kind_name(error);
    if (kind == "ConnectionSettingsError" || kind == "ImapConnectionError") {
        std::string account = "None";
        if (auto* carrier = dynamic_cast<const AccountCarrier*>(&error))
            account = carrier->account_text();
        std::string message = std::string(error.what()) + " (account=" + account + ")";
        log::exception("Network exception in view: " + message, error);
        int status = kind == "ConnectionSettingsError" ? 400 : 503;
        return json_reply(error_body(status, kind, message), status);
    }
    std::string message = error.what();
    log::exception("Unexpected exception in view: " + message, error);
    Json body = error_body(500, kind, message);
    body["traceback"] = trim(error_trace(error));
    return json_reply(body, 500);
}

// ---------------------------------------------------------------- App

App::App(std::shared_ptr<httplib::Server> server)
    : server_(std::move(server)), prebound_(server_ != nullptr) {
    // The initialiser sets prebound_ before this line fills server_, so it stays false for a
    // server made here and serve binds the port itself. A server passed in must be bound already.
    if (!server_) server_ = std::make_shared<httplib::Server>();
    const auto& env = constants::env();
    template_dir_ = (fs::path(env.CLIENT_ROOT) / "templates").string();
    static_dir_ = (fs::path(env.CLIENT_ROOT) / "static").string();

    server_->new_task_queue = [] { return new_request_task_queue(); };

    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Every reply travels over loopback, where compressing costs far more than it saves:
        // the library's brotli runs at its slowest setting and held the main page's script
        // back by most of a second. The request object is the server's own, not a constant.
        const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
        if (auto refused = check_gate(req)) {
            apply(*refused, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Unknown paths and wrong methods are answered before any body is read.
        if (req.path.rfind("/static/", 0) != 0) {
            try {
                // This match is only a check and its result is dropped; dispatch matches again
                // once the body has been read.
                std::map<std::string, std::string> params;
                match(req, params);
            } catch (const std::exception& e) {
                apply(error_reply(e), res);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    auto dispatcher = [this](const httplib::Request& req, httplib::Response& res) {
        apply(dispatch(req), res);
    };
    // Bodies are read here, not by the HTTP server, so that their size is bounded.
    auto reading_dispatcher = [this](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
        httplib::Request with_body = req;
        if (auto refused = read_body(req, reader, with_body.body)) {
            apply(*refused, res);
        } else {
            apply(dispatch(with_body), res);
        }
    };
    // Catch-all patterns leave the real routing to match. Get and Options take the variant without
    // a content reader, the others the one that bounds the body.
    server_->Get(".*", dispatcher);
    server_->Post(".*", reading_dispatcher);
    server_->Put(".*", reading_dispatcher);
    server_->Delete(".*", reading_dispatcher);
    server_->Patch(".*", reading_dispatcher);
    server_->Options(".*", dispatcher);
    server_->set_payload_max_length(MAX_REQUEST_BODY);
    server_->set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        for (const auto& [k, v] : security_headers(res.get_header_value("Content-Type")))
            if (!res.has_header(k.c_str())) res.set_header(k, v);
    });

    // Errors the HTTP server raises itself (malformed requests) get the JSON body too;
    // a body we already wrote is kept.
    server_->set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            int s = res.status;
            std::string message = s == 400   ? "The request could not be understood."
                                  : s == 413 ? "The request is too large."
                                             : "HTTP error";
            res.set_content(JsonEncoder::encode(error_body(s, reason_phrase(s), message)),
                            "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }));
    // Covers what gets past dispatch, which already turns a std::exception into a reply: throws
    // from outside it and types not derived from std::exception.
    server_->set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                apply(error_reply(e), res);
            } catch (...) {
                apply(error_reply(RuntimeError("unknown failure")), res);
            }
        });

    if (fs::is_directory(static_dir_)) server_->set_mount_point("/static", static_dir_);
}

App::~App() = default;

// Patterns with equal segments share one Route, which lets match tell a wrong method (405) from an
// unknown path (404). Registering a method again replaces its handler and kind. In match the
// earlier pattern wins, so "/a/new" has to be registered before "/a/<name>".
void App::route(const std::string& method, const std::string& pattern, Handler handler,
                RouteKind kind) {
    auto segments = split_path(pattern);
    Route* target = nullptr;
    for (auto& r : routes_) {
        if (r.segments == segments) target = &r;
    }
    if (!target) {
        routes_.emplace_back();
        target = &routes_.back();
        target->pattern = pattern;
        target->segments = std::move(segments);
    }
    // Has to come before the assignment below, which would make the method look known and keep it
    // out of method_order.
    if (!target->methods.count(method)) target->method_order.push_back(method);
    target->methods[method] = std::move(handler);
    // Only a page read by GET may be visited from elsewhere.
    target->kinds[method] = method == "GET" ? kind : RouteKind::action;
}

std::vector<RouteInfo> App::routes() const {
    std::vector<RouteInfo> out;
    for (const auto& r : routes_)
        for (const auto& method : r.method_order)
            out.push_back({method, r.pattern, r.kinds.at(method)});
    return out;
}

// Tells whether a request is a plain visit that another site may cause, such as a followed link.
// An unknown path makes match throw and counts as not navigable, so check_gate answers a foreign
// request for it with 403, not 404. HEAD qualifies only below /static/, because route records
// `page` for GET alone.
bool App::navigable(const httplib::Request& req) const {
    if (req.method != "GET" && req.method != "HEAD") return false;
    if (req.path.rfind("/static/", 0) == 0) return true;
    try {
        std::map<std::string, std::string> params;
        const Route* r = match(req, params);
        auto kind = r->kinds.find(req.method);
        return kind != r->kinds.end() && kind->second == RouteKind::page;
    } catch (const std::exception&) {
        return false;
    }
}

// Returns the refusal to send, or nothing when the request may go on. The checks run from host to
// site to session token, and the first one that fails decides the status.
std::optional<Reply> App::check_gate(const httplib::Request& req) const {
    const auto& env = constants::env();
    // Two Host headers could be judged by one check and served by another reading.
    if (req.get_header_value_count("Host") > 1) return refusal(400, "More than one Host header.");
    // A page on 127.0.0.1 hands out the session token; a foreign site that rebinds its
    // name to our address must not be able to read it.
    if (!host_allowed(req.get_header_value("Host"), env.SERVER_PORT)) {
        return json_reply(error_body(403, reason_phrase(403), "Unknown host."), 403);
    }
    // Any web page the user visits can send GETs and simple form posts to a loopback port:
    // only plain visits of pages may come from another site.
    if (from_another_site(req, env.SERVER_PORT) && !navigable(req)) {
        return refusal(403, "Requests from other sites are refused.");
    }
    if (req.path.rfind("/api", 0) == 0) {
        std::optional<std::string> token;
        // The header wins when both are given, so a wrong header is not rescued by a right
        // parameter. The parameter serves requests that cannot set headers, such as an image
        // tag's.
        if (req.has_header(TOKEN_HEADER)) {
            token = req.get_header_value(TOKEN_HEADER);
        } else if (req.has_param(TOKEN_HEADER)) {
            token = req.get_param_value(TOKEN_HEADER);
        }
        if (!token || *token != env.SESSION_TOKEN) {
            return json_reply(
                error_body(401, reason_phrase(401), "Invalid session token provided!"), 401);
        }
    }
    return std::nullopt;
}

// The first route whose segments all fit decides, even if a later one has the wanted method;
// params is written only then. "/mail/<int:id>" against "/mail/42" gives id = "42", still as text.
// The pointer returned leads into routes_, so no route may be added while it is in use.
const App::Route* App::match(const httplib::Request& req,
                             std::map<std::string, std::string>& params) const {
    // Splits the raw target, because req.path is already decoded and a "%2F" inside a segment
    // would pass for a separator. Here "/a/x%2Fy" has two segments, and the second decodes to
    // "x/y".
    std::string target = req.target.substr(0, req.target.find('?'));
    auto raw_segments = split_path(target);
    const Route* matched = nullptr;
    for (const auto& r : routes_) {
        if (r.segments.size() != raw_segments.size()) continue;
        std::map<std::string, std::string> p;
        bool ok = true;
        for (size_t i = 0; ok && i < r.segments.size(); ++i) {
            const std::string& want = r.segments[i];
            std::string got = percent_decode(raw_segments[i]);
            if (want.size() > 2 && want.front() == '<' && want.back() == '>') {
                std::string name = want.substr(1, want.size() - 2);
                if (name.rfind("int:", 0) == 0) {
                    if (!all_digits(got)) ok = false;
                    name = name.substr(4);
                } else if (got.empty()) {
                    // A plain placeholder needs at least one character, so "/mail/" does not fit
                    // "/mail/<name>".
                    ok = false;
                }
                p[name] = got;
            } else if (want != got) {
                ok = false;
            }
        }
        if (ok) {
            matched = &r;
            params = std::move(p);
            break;
        }
    }
    if (!matched) throw HttpError(404, "No route for this path.");
    if (!matched->methods.count(req.method))
        throw HttpError(405, "This method is not allowed for this path.");
    return matched;
}

// match, the depth check and the handler all report failure by throwing, and the catch turns that
// into a reply. The gate and the body limit are the caller's part: neither is checked here.
Reply App::dispatch(const httplib::Request& req) {
    try {
        std::map<std::string, std::string> params;
        const Route* matched = match(req, params);
        // match has made sure that the method is present, so this cannot be end().
        auto handler = matched->methods.find(req.method);
        QueryArgs args(req.params.begin(), req.params.end());
        Request request(req, std::move(params), std::move(args));
        // Too deep a JSON body is refused whether or not the route reads it; whether it
        // parses at all is the reading route's question (it may answer 404 first).
        if (is_json_type(req.get_header_value("Content-Type")) &&
            nests_deeper_than(req.body, MAX_JSON_DEPTH))
            throw HttpError(400, "The JSON body nests deeper than " +
                                     std::to_string(MAX_JSON_DEPTH) + " levels.");
        return handler->second(request);
    } catch (const std::exception& e) {
        return error_reply(e);
    }
}

// Answers a request without a socket, repeating the order the constructor wires up: gate, body
// limit, dispatch, security headers. The body is in memory already, so its size is simply
// compared.
Reply App::handle(const httplib::Request& request) {
    Reply reply;
    if (auto refused = check_gate(request)) {
        reply = *refused;
    } else if (request.body.size() > MAX_REQUEST_BODY) {
        reply = refusal(413, "The request body is larger than " +
                                 std::to_string(MAX_REQUEST_BODY / (1024 * 1024)) + " MB.");
    } else {
        reply = dispatch(request);
    }
    for (auto& header : security_headers(reply.content_type))
        reply.headers.push_back(std::move(header));
    return reply;
}

// Runs the start-up steps in a fixed order: fake IMAP if asked for, credential store, routes,
// tables. The two single steps may be empty, but functions in the lists are called untested and
// must be set. Pages are registered before the API, so a page wins where patterns overlap.
void App::boot(const BootSteps& steps) {
    const auto& env = constants::env();
    log::debug("App client root is: " + env.CLIENT_ROOT);
    log::debug("App server port: http://" + std::string(constants::SERVER_HOST) + ":" +
               std::to_string(env.SERVER_PORT));
    if (constants::process_getenv("ORVELLE_FAKE_IMAP").value_or("") == "on") {
        log::debug("Using fixtures, faking the IMAP client & responses!");
        if (steps.enable_fake_imap) steps.enable_fake_imap();
    }
    if (steps.prepare_secrets) steps.prepare_secrets();

    route("GET", "/ping", [](const Request&) {
        Json body = Json::object();
        body["ping"] = "pong";
        return json_reply(body);
    });
    for (const auto& r : steps.register_pages) r(*this);
    for (const auto& r : steps.register_api) r(*this);
    for (const auto& create : steps.create_tables) create();
}

// Blocks for as long as the server runs, and throws when the port is taken, cannot be bound or the
// listen loop ends in failure. A prebound server skips both the check and the bind.
void App::serve() {
    const auto& env = constants::env();
    if (!prebound_) {
        // The HTTP server binds with SO_REUSEPORT, which would let a second Orvelle share a
        // port another one already serves; refuse a port where something is listening.
        if (port_in_use(constants::SERVER_HOST, env.SERVER_PORT)) {
            throw OSError(
                "[Errno 98] Address already in use: " + std::string(constants::SERVER_HOST) + ":" +
                std::to_string(env.SERVER_PORT));
        }
        if (constants::bind_with_system_backlog(*server_, constants::SERVER_HOST,
                                                env.SERVER_PORT) <= 0) {
            throw OSError("Could not bind " + std::string(constants::SERVER_HOST) + ":" +
                          std::to_string(env.SERVER_PORT) + ": " + std::strerror(errno));
        }
    }
    if (!server_->listen_after_bind()) throw OSError("The HTTP server stopped serving");
}

// Does nothing unless the server is running, so a call made before serve does not keep a later
// serve from starting.
void App::stop() {
    if (server_->is_running()) server_->stop();
}

// The variables reach the template twice: as Mustache data for its tags, and whole as the JSON
// text page_data. A variable named page_data, base_top or base_bottom is overwritten.
std::string App::render(const std::string& template_name, const Json& variables) const {
    fs::path dir(template_dir_);
    mustache::mustache tmpl{read_file(dir / template_name)};
    if (!tmpl.is_valid())
        throw ValueError("Invalid template " + template_name + ": " + tmpl.error_message());
    mustache::data data = to_data(variables);
    // The values below need an object to be set on, so a list or null is replaced by an empty one;
    // page_data still carries the original.
    if (!data.is_object()) data = mustache::data{mustache::data::type::object};
    data.set("page_data", json_for_script(variables));
    for (const char* partial : {"base_top", "base_bottom"}) {
        std::string name = partial;
        // The lambda keeps its own copies and reads the file when the template asks for the
        // partial, so a template that uses neither needs no such files.
        data.set(name,
                 mustache::partial([dir, name] { return read_file(dir / (name + ".html")); }));
    }
    return tmpl.render(data);
}

}  // namespace orvelle::server
