/*
 * Gives exceptions their text for logs and error replies. Both error_kind_name and error_trace use
 * dynamic_cast to see whether an exception is an Error, which knows its own kind and origin; for
 * others they work from the demangled type name. error_trace takes its last line from
 * error_kind_name, so both report the same kind.
 */
#include "orvelle/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace orvelle {

Error::Error(const std::string& message, std::source_location where)
    : std::runtime_error(message), where_(where) {}

// what() carries the full text, such as "404 Not Found: no such folder", while description_ keeps
// only "no such folder".
HttpError::HttpError(int status, const std::string& description, std::source_location where)
    : Error(std::to_string(status) + " " + reason_phrase(status) + ": " + description, where),
      status_(status),
      description_(description) {}

const char* reason_phrase(int status) noexcept {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Request Entity Too Large";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        // Never null, so HttpError can append the phrase for whatever status it is given.
        default:
            return "Unknown";
    }
}

static std::string demangle(const char* name) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. On failure
    // the raw name is returned.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                               std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string error_kind_name(const std::exception& e) {
    if (auto* own = dynamic_cast<const Error*>(&e)) return own->kind();
    if (dynamic_cast<const std::out_of_range*>(&e)) return "KeyError";
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    std::string name = demangle(typeid(e).name());
    // Only the part after the last "::" is kept: "std::bad_cast" becomes "bad_cast".
    auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string error_trace(const std::exception& e) {
    std::string out = "Traceback (most recent call last):\n";
    if (auto* own = dynamic_cast<const Error*>(&e)) {
        const auto& w = own->where();
        out += "  File \"";
        out += w.file_name();
        out += "\", line " + std::to_string(w.line()) + ", in " + w.function_name() + "\n";
    } else {
        out += "  (raised outside Orvelle's code: " + demangle(typeid(e).name()) + ")\n";
    }
    // The message must stay last: log::exception looks for it at the end of the trace to escape
    // it.
    out += error_kind_name(e) + ": " + e.what();
    return out;
}

}  // namespace orvelle
