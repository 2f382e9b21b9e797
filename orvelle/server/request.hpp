// One request as a route handler sees it: path parameters, query arguments, headers and the
// body, read as JSON on demand.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "orvelle/json.hpp"
#include "orvelle/server/request_data.hpp"

namespace httplib {
struct Request;
}  // namespace httplib

namespace orvelle::server {

class Request {
  public:
    Request(const httplib::Request& raw, std::map<std::string, std::string> params, QueryArgs args);

    const std::string& method() const;
    const std::string& path() const;
    std::optional<std::string> header(const std::string& name) const;
    const std::string& body() const;

    // A path parameter as matched (decoded text); `<int:name>` parameters via int_param.
    const std::string& param(const std::string& name) const;
    long long int_param(const std::string& name) const;
    const QueryArgs& args() const { return args_; }
    std::optional<std::string> arg(const std::string& name) const;

    // The body as JSON when sent with a JSON content type, otherwise null (absent).
    // A JSON body that does not parse is a 400.
    const Json& json() const;

  private:
    const httplib::Request& raw_;
    std::map<std::string, std::string> params_;
    QueryArgs args_;
    mutable std::optional<Json> json_;
};

// Deepest nesting of arrays and objects in a JSON body (400 beyond it): copying and walking a
// value recurse once per level, and a thread's stack is finite.
constexpr int MAX_JSON_DEPTH = 256;

// Whether a Content-Type names JSON: application/json or application/...+json, any case,
// parameters ignored.
bool is_json_type(const std::string& content_type);

// Parses a JSON body; HttpError 400 when it does not parse or nests deeper than MAX_JSON_DEPTH.
Json parse_json_body(const std::string& text);

}  // namespace orvelle::server
