// The shape of the user's settings: keys, value types and defaults, with the operations
// that build the defaults, validate a record before it is written and migrate a record
// read from an older settings file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "orvelle/json.hpp"

namespace orvelle::settings {

enum class ValueType { TEXT, INTEGER, BOOLEAN };

struct Field;

// One entry of the model: a closed record shape, a list shape, a type with a default,
// or a bare type without one.
struct Shape {
    enum class Kind { RECORD, LIST, TYPED, BARE };

    Kind kind = Kind::BARE;
    ValueType type = ValueType::TEXT;  // TYPED and BARE
    Json default_value;                // TYPED
    std::vector<Field> fields;         // RECORD, in model order
    // LIST: for a key, the single shape of every element; as a list element, the
    // positions of a fixed pair.
    std::vector<Shape> items;

    static Shape record(std::vector<Field> fields);
    static Shape list(std::vector<Shape> items);
    static Shape typed(ValueType type, Json default_value);
    static Shape bare(ValueType type);

    // The entry for `key` in a record shape, or null.
    const Shape* find(std::string_view key) const;
};

struct Field {
    std::string key;
    Shape shape;
};

// The name of a value's type in messages: "text", "integer", "float", "boolean", "list",
// "record", "null".
const char* json_type_name(const Json& value);

// The text form used in type errors: "integer", "[text]", "{batch_size: integer (default 50),
// ...}".
std::string describe(const Shape& shape);

// Connection record keys, in order (the SMTP record puts `tls` before them).
extern const Shape CONNECTION_DEFAULTS;

// The whole settings record, built once at start-up.
extern const Shape MODEL;

// A fresh record of the shape's defaults, sharing nothing with the model or earlier calls.
Json get_default_settings(const Shape& shape = MODEL);

// Throws the first failure: ValueError "Missing key: {key}" or "Cannot have duplicate
// account names!", TypeError "Incorrect type for {path} (...)", KeyError for an account
// without `name`.
void validate_settings(const Json& settings, const Shape& shape = MODEL,
                       const std::string& path = "");

// Throws ValueError on a repeated account name and KeyError for a record without `name`.
void validate_unique_accounts(const Json& accounts);

// Brings a record read from an older settings file into the current shape, moving any
// password into the secret store. Returns true when anything changed. Throws on a port
// that is not a decimal number and on a password without host or user name; passwords
// stored before such a failure stay stored.
bool fix_any_old_setings(Json& settings);

}  // namespace orvelle::settings
