/*
 * Wraps a raw HTTP request for route handlers and turns its body into JSON. Method, path, headers
 * and body are read straight from the httplib request, which is held by reference and so must
 * outlive the wrapper; path parameters and query arguments are stored in the wrapper itself. JSON
 * access checks the content type, parses under a depth limit and keeps the result.
 */
#include "orvelle/server/request.hpp"

#include <httplib.h>

#include "orvelle/ascii.hpp"
#include "orvelle/errors.hpp"

namespace orvelle::server {

bool is_json_type(const std::string& content_type) {
    auto semi = content_type.find(';');
    std::string mime =
        ascii_lower(trim(semi == std::string::npos ? content_type : content_type.substr(0, semi)));
    // For example, "Application/Problem+JSON; charset=utf-8" is reduced to
    // "application/problem+json" and matches by its suffix.
    return mime == "application/json" || (mime.rfind("application/", 0) == 0 && mime.size() > 5 &&
                                          mime.compare(mime.size() - 5, 5, "+json") == 0);
}

Json parse_json_body(const std::string& text) {
    Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t event, Json&) {
        // `depth` counts the containers already open around this one.
        if ((event == Json::parse_event_t::object_start ||
             event == Json::parse_event_t::array_start) &&
            depth >= MAX_JSON_DEPTH) {
            // The outermost container arrives with depth 0, so 256 nested levels pass and the
            // 257th, seen at depth 256, stops the parse.
            throw HttpError(400, "The JSON body nests deeper than " +
                                     std::to_string(MAX_JSON_DEPTH) + " levels.");
        }
        return true;
    };
    try {
        return Json::parse(text, limit_depth);
    } catch (const Json::exception&) {
        // Syntax errors, and numbers past the double range (1e400), which the parser
        // refuses as out of range rather than as syntax.
        throw HttpError(400, "Failed to decode JSON object.");
    }
}

Request::Request(const httplib::Request& raw, std::map<std::string, std::string> params,
                 QueryArgs args)
    : raw_(raw), params_(std::move(params)), args_(std::move(args)) {}

const std::string& Request::method() const {
    return raw_.method;
}
const std::string& Request::path() const {
    return raw_.path;
}
const std::string& Request::body() const {
    return raw_.body;
}

std::optional<std::string> Request::header(const std::string& name) const {
    if (!raw_.has_header(name.c_str())) return std::nullopt;
    return raw_.get_header_value(name.c_str());
}

const std::string& Request::param(const std::string& name) const {
    auto it = params_.find(name);
    if (it == params_.end()) throw KeyError(name);
    return it->second;
}

long long Request::int_param(const std::string& name) const {
    // Looked up outside the try, so the KeyError for an unknown name is not turned into the 404
    // that non-numeric or out-of-range text gets.
    const std::string& text = param(name);
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        throw HttpError(404, "No route for this path.");
    }
}

std::optional<std::string> Request::arg(const std::string& name) const {
    auto it = args_.find(name);
    if (it == args_.end()) return std::nullopt;
    return it->second;
}

const Json& Request::json() const {
    // A result is kept after the first call, including the null for other content types. A parse
    // that throws leaves json_ empty, so the next call parses and throws again.
    if (!json_) {
        json_ = is_json_type(raw_.get_header_value("Content-Type")) ? parse_json_body(raw_.body)
                                                                    : Json();
    }
    return *json_;
}

}  // namespace orvelle::server
