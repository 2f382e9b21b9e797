/*
 * Turns parsed IMAP values and responses into short strings, so a test can compare a whole
 * structure with one expected text, and loads recorded server bytes from disk. The response form
 * is built from the value form, which calls itself for nested lists.
 */
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "orvelle/platform/imap/parser.hpp"

namespace orvelle::imap::testing {

// A value in a form that shows literal content: strings quoted, literals as L"...".
inline std::string show(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Nil:
            return "NIL";
        case Value::Kind::Number:
            return std::to_string(v.number);
        case Value::Kind::Atom:
            return v.text;
        case Value::Kind::String: {
            // Only the prefix tells the two apart: abc sent as a literal gives L"abc", sent quoted
            // it gives "abc".
            std::string out = v.literal ? "L\"" : "\"";
            for (char c : v.text) {
                // The backslash goes in first and the character itself follows in the last branch,
                // so a"b shows as a\"b.
                if (c == '"' || c == '\\') out.push_back('\\');
                if (c == '\r')
                    out += "\\r";
                else if (c == '\n')
                    out += "\\n";
                else
                    out.push_back(c);
            }
            return out + "\"";
        }
        case Value::Kind::List: {
            std::string out = "(";
            for (std::size_t i = 0; i < v.list.size(); ++i) out += (i ? " " : "") + show(v.list[i]);
            return out + ")";
        }
    }
    return "?";
}

// One line per response: "* data...", "* OK [CODE args] text", "TAG NO text", "+ text".
inline std::string show(const Response& r) {
    std::string out;
    switch (r.kind) {
        case Response::Kind::Continuation:
            return "+ " + r.text;
        case Response::Kind::Untagged:
            out = "*";
            break;
        case Response::Kind::Tagged:
            out = r.tag;
            break;
    }
    // The text stands between bars so that an empty text or stray spaces show up, as in * OK
    // [ALERT] |noon|.
    if (r.is_status()) {
        out += " " + r.status;
        if (!r.code.empty()) {
            out += " [" + r.code;
            for (const auto& a : r.code_args) out += " " + show(a);
            out += "]";
        }
        return out + " |" + r.text + "|";
    }
    for (const auto& v : r.data) out += " " + show(v);
    // A plain SEARCH answer holds its UIDs here and not in data, so both are printed.
    for (auto n : r.numbers) out += " " + std::to_string(n);
    return out;
}

inline std::string read_data_file(const std::string& name) {
    const char* dir = std::getenv("ORVELLE_IMAP_TEST_DATA");
    std::string path = std::string(dir ? dir : "tests/unit/platform/imap/data") + "/" + name;
    // Binary mode keeps CRLF as it was recorded; literal byte counts depend on it.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing test data " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace orvelle::imap::testing
