/*
 * Describes the settings as a tree of Shape nodes, MODEL, and walks JSON values beside that tree.
 * validate_settings() starts a recursion in which objects go to validate_record and other values
 * mostly to test_single; the first mismatch throws. describe() and get_default_settings() turn the
 * same shapes into message text and into a default record. fix_any_old_setings() edits a loaded
 * record in place: it first turns the old forms of `style` and `accounts` into lists, then hands
 * the non-empty connection records to fix_connection, which also moves their passwords to the
 * secret store.
 */
#include "orvelle/settings/model.hpp"

#include <charconv>

#include "orvelle/errors.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/settings/passwords.hpp"

namespace orvelle::settings {

// The four factories set just the members that their kind uses and leave the others at the
// struct's defaults, so `kind` has to be looked at before `type`, `fields` or `items` means
// anything.
Shape Shape::record(std::vector<Field> fields) {
    Shape s;
    s.kind = Kind::RECORD;
    s.fields = std::move(fields);
    return s;
}

Shape Shape::list(std::vector<Shape> items) {
    Shape s;
    s.kind = Kind::LIST;
    s.items = std::move(items);
    return s;
}

Shape Shape::typed(ValueType type, Json default_value) {
    Shape s;
    s.kind = Kind::TYPED;
    s.type = type;
    s.default_value = std::move(default_value);
    return s;
}

Shape Shape::bare(ValueType type) {
    Shape s;
    s.kind = Kind::BARE;
    s.type = type;
    return s;
}

// The pointer leads into this shape's own `fields`, so it lasts only as long as the shape lives
// unchanged. Shapes of another kind have no fields and give null.
const Shape* Shape::find(std::string_view key) const {
    for (const auto& field : fields) {
        if (field.key == key) return &field.shape;
    }
    return nullptr;
}

namespace {

const char* type_name(ValueType type) {
    switch (type) {
        case ValueType::TEXT:
            return "text";
        case ValueType::INTEGER:
            return "integer";
        case ValueType::BOOLEAN:
            return "boolean";
    }
    return "?";
}

Shape text() {
    return Shape::bare(ValueType::TEXT);
}
Shape integer() {
    return Shape::bare(ValueType::INTEGER);
}
Shape boolean() {
    return Shape::bare(ValueType::BOOLEAN);
}
// A single item stands for every element of a list held under a key, while contact_pair() has one
// item per position. The contacts entry combines both and reads [[text, text]].
Shape list_of(Shape element) {
    return Shape::list({std::move(element)});
}
Shape contact_pair() {
    return Shape::list({text(), text()});
}

Shape build_connection() {
    return Shape::record({
        {"username", text()},
        {"password", text()},
        {"host", text()},
        {"port", integer()},
        {"ssl", boolean()},
        {"ssl_verify_hostname", boolean()},
    });
}

Shape build_model() {
    std::vector<Field> smtp = {{"tls", boolean()}};
    // Copies the fields out of CONNECTION_DEFAULTS, which must already be built at this point. A
    // key added in build_connection() therefore turns up in both the IMAP and the SMTP record.
    for (const auto& field : CONNECTION_DEFAULTS.fields) smtp.push_back(field);

    std::vector<Field> folders = {{"save_sent_copies", boolean()}, {"copy_on_move", boolean()}};
    // One text key per alias, from `inbox` to `spam`; a name added to the constant becomes a valid
    // settings key without a change here.
    for (const char* alias : constants::ALIAS_FOLDER_NAMES) folders.push_back({alias, text()});

    Shape account = Shape::record({
        {"name", text()},
        {"imap_connection", CONNECTION_DEFAULTS},
        {"smtp_connection", Shape::record(std::move(smtp))},
        {"folders", Shape::record(std::move(folders))},
        {"contacts", list_of(contact_pair())},
    });

    return Shape::record({
        {"columns", list_of(text())},
        {"contacts", list_of(contact_pair())},
        {"system", Shape::record({
                       {"batch_size", Shape::typed(ValueType::INTEGER, 50)},
                       {"initial_batches", Shape::typed(ValueType::INTEGER, 3)},
                       {"sync_days", Shape::typed(ValueType::INTEGER, 0)},
                       {"sync_interval", Shape::typed(ValueType::INTEGER, 60000)},
                       {"undo_ms", Shape::typed(ValueType::INTEGER, 5000)},
                       {"load_contact_icons", Shape::typed(ValueType::BOOLEAN, true)},
                       {"group_single_sender_threads", Shape::typed(ValueType::BOOLEAN, true)},
                       {"remote_icons", Shape::typed(ValueType::BOOLEAN, true)},
                   })},
        {"style", Shape::record({
                      {"header_background", text()},
                      {"sidebar_folders", list_of(text())},
                  })},
        {"accounts", list_of(std::move(account))},
    });
}

}  // namespace

const char* json_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return "text";
        // The JSON library keeps negative and non-negative whole numbers as two types; messages
        // treat them as one.
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "integer";
        case Json::value_t::number_float:
            return "float";
        case Json::value_t::boolean:
            return "boolean";
        case Json::value_t::array:
            return "list";
        case Json::value_t::object:
            return "record";
        case Json::value_t::null:
            return "null";
        default:
            return "other";
    }
}

namespace {

// "accounts.imap_connection.password" gives "password"; a path without a dot, as for a top-level
// key, comes back whole.
std::string last_key(const std::string& path) {
    auto dot = path.rfind('.');
    return dot == std::string::npos ? path : path.substr(dot + 1);
}

// Validation errors reach the log through the HTTP frame, so a password of the wrong
// type is never spelt out in them.
[[noreturn]] void type_error(const std::string& path, const Json& value,
                             const std::string& wanted) {
    std::string got;
    if (last_key(path) == "password")
        got = "<hidden>";
    else if (value.is_string())
        got = value.get<std::string>();
    else
        got = dump_json(value);
    throw TypeError("Incorrect type for " + path + " (got=" + got +
                    ", gotType=" + json_type_name(value) + ", wantedType=" + wanted + ")");
}

bool has_type(const Json& value, ValueType type) {
    switch (type) {
        case ValueType::TEXT:
            return value.is_string();
        // JSON true and false count as the integers 1 and 0; 50.0 is not an integer.
        case ValueType::INTEGER:
            return value.is_number_integer() || value.is_boolean();
        case ValueType::BOOLEAN:
            return value.is_boolean();
    }
    return false;
}

void validate_value(const Json& value, const Shape& shape, const std::string& path);

// Checks a value that is not walked as a record. Null matches none of the value types, so a key
// that is present with null is refused, while an absent key is not.
void test_single(const Json& value, const Shape& entry, const std::string& path) {
    switch (entry.kind) {
        case Shape::Kind::LIST:
            if (!value.is_array()) type_error(path, value, describe(entry));
            // Goes by the positions of the shape: ["Ann"] against [text, text] passes at i = 0 and
            // fails at i = 1, where the value has run out. The error then quotes the whole pair.
            for (size_t i = 0; i < entry.items.size(); ++i) {
                if (i >= value.size()) type_error(path, value, describe(entry));
                test_single(value[i], entry.items[i], path);
            }
            return;
        case Shape::Kind::RECORD:
            // validate_value and validate_record send objects to the record check, so what they
            // pass here under a record shape is some other kind of value. type_error does not
            // return, so nothing falls through to the next case.
            type_error(path, value, describe(entry));
        case Shape::Kind::TYPED:
        case Shape::Kind::BARE:
            if (!has_type(value, entry.type)) type_error(path, value, type_name(entry.type));
            return;
    }
}

void validate_record(const Json& record, const Shape& shape, const std::string& path) {
    // Reached with another kind when an object sits in a list of plain values: {"columns": [{}]}
    // fails here, with "text" as the wanted type.
    if (shape.kind != Shape::Kind::RECORD) type_error(path, record, describe(shape));
    // Only the root record has `accounts`; duplicate names are reported before any key.
    if (auto it = record.find("accounts"); it != record.end() && it->is_array())
        validate_unique_accounts(*it);

    for (const auto& [key, value] : record.items()) {
        // Record shapes are closed: the "Missing key" error means that the model lacks a key found
        // in the record. Keys of the model that the record lacks are not reported, so a partial
        // record passes.
        const Shape* entry = shape.find(key);
        if (!entry) throw ValueError("Missing key: " + key);
        // The root's empty path adds no leading dot, giving "system" and then "system.batch_size".
        // List elements reuse the path of their list, so an account's name is reported as
        // "accounts.name", without an index.
        std::string key_path = path.empty() ? key : path + "." + key;
        if (value.is_object()) {
            if (entry->kind != Shape::Kind::RECORD) type_error(key_path, value, describe(*entry));
            validate_record(value, *entry, key_path);
        } else if (value.is_array()) {
            if (entry->kind != Shape::Kind::LIST) type_error(key_path, value, describe(*entry));
            // A list shape without items puts no condition on its elements, and front() below
            // needs at least one.
            if (entry->items.empty()) continue;
            for (const auto& element : value)
                validate_value(element, entry->items.front(), key_path);
        } else {
            test_single(value, *entry, key_path);
        }
    }
}

void validate_value(const Json& value, const Shape& shape, const std::string& path) {
    if (value.is_object())
        validate_record(value, shape, path);
    else
        test_single(value, shape, path);
}

// Text such as "993" written by older versions; whitespace and a sign are allowed as they
// were then.
long long parse_port(const std::string& text, const std::string& where) {
    // Trims both ends first: " +993 " becomes "+993", then "993", and returns 993. Text made of
    // whitespace alone leaves `digits` empty and is refused below.
    size_t begin = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    std::string_view digits;
    if (begin != std::string::npos) digits = std::string_view(text).substr(begin, end - begin + 1);
    // std::from_chars accepts a leading minus but not a plus, so the plus has to go first.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    long long number = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The parse must succeed and use up all the text: "993x" stops before the x, and a number too
    // large for long long sets `ec`. Both end in the same ValueError.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() ||
        (digits.front() == '-' && digits.size() == 1))
        throw ValueError("Invalid port for " + where + ": '" + text + "' is not a decimal number");
    return number;
}

// Edits one connection record in place and reports whether it did so in a way that counts as a
// change. A failure in the port comes before the password is touched.
bool fix_connection(Json& connection, const std::string& where, const std::string& account) {
    bool changed = false;
    if (auto it = connection.find("port"); it != connection.end() && it->is_string()) {
        *it = parse_port(it->get<std::string>(), where);
        changed = true;
    }
    // Stored at once: passwords moved before a later record fails stay moved.
    TakenPassword taken = take_password(connection, where, account);
    if (taken.to_store) store_passwords({*taken.to_store});
    if (taken.to_store || taken.dropped) changed = true;
    // Added only when absent, so a stored false keeps its value.
    if (!connection.contains("ssl_verify_hostname")) {
        connection["ssl_verify_hostname"] = true;
        changed = true;
    }
    return changed;
}

}  // namespace

// Recurses through lists and records: the model's `contacts` entry comes out as "[[text, text]]".
std::string describe(const Shape& shape) {
    switch (shape.kind) {
        case Shape::Kind::BARE:
            return type_name(shape.type);
        case Shape::Kind::TYPED:
            return std::string(type_name(shape.type)) + " (default " +
                   dump_json(shape.default_value) + ")";
        case Shape::Kind::LIST: {
            std::string out = "[";
            for (size_t i = 0; i < shape.items.size(); ++i)
                out += (i ? ", " : "") + describe(shape.items[i]);
            return out + "]";
        }
        case Shape::Kind::RECORD: {
            std::string out = "{";
            for (size_t i = 0; i < shape.fields.size(); ++i)
                out +=
                    (i ? ", " : "") + shape.fields[i].key + ": " + describe(shape.fields[i].shape);
            return out + "}";
        }
    }
    return "?";
}

// These two lines must stay in this order. Constants in one source file are initialised from top
// to bottom, and build_model() reads the fields of CONNECTION_DEFAULTS; swapped, it would read an
// object not yet constructed.
const Shape CONNECTION_DEFAULTS = build_connection();
const Shape MODEL = build_model();

// Recurses into records, gives every list as empty and returns a copy of each typed default. For
// MODEL, `system` comes out filled, while `columns`, `contacts` and `accounts` are [].
Json get_default_settings(const Shape& shape) {
    switch (shape.kind) {
        case Shape::Kind::RECORD: {
            Json out = Json::object();
            for (const auto& field : shape.fields) {
                // A bare type has no default, so its key is left out rather than set to null,
                // which validation would refuse. `style` thus starts with `sidebar_folders` alone.
                if (field.shape.kind == Shape::Kind::BARE) continue;
                out[field.key] = get_default_settings(field.shape);
            }
            return out;
        }
        case Shape::Kind::LIST:
            return Json::array();
        case Shape::Kind::TYPED:
            return shape.default_value;
        case Shape::Kind::BARE:
            return nullptr;
    }
    return nullptr;
}

void validate_settings(const Json& settings, const Shape& shape, const std::string& path) {
    validate_value(settings, shape, path);
}

void validate_unique_accounts(const Json& accounts) {
    if (!accounts.is_array()) type_error("accounts", accounts, describe(*MODEL.find("accounts")));
    // Points at the names inside `accounts`, which is const here, so nothing is copied and the
    // pointers stay valid for the loop.
    std::vector<const Json*> seen;
    for (const auto& account : accounts) {
        if (!account.is_object())
            type_error("accounts", account, describe(MODEL.find("accounts")->items.front()));
        auto name = account.find("name");
        if (name == account.end()) throw KeyError("name");
        // Compares JSON values exactly, before the type of a name has been checked: "Work" and
        // "work" are different names, while two accounts named 7 are duplicates.
        for (const Json* earlier : seen) {
            if (*earlier == *name) throw ValueError("Cannot have duplicate account names!");
        }
        seen.push_back(&*name);
    }
}

// The steps build on one another, and the edits made before a throw remain in `settings`. A value
// that is not an object is left untouched and counts as unchanged.
bool fix_any_old_setings(Json& settings) {
    if (!settings.is_object()) return false;
    bool changed = false;

    if (auto style = settings.find("style");
        style != settings.end() && style->is_object() && !style->empty()) {
        if (auto folders = style->find("sidebar_folders");
            folders != style->end() && folders->is_string()) {
            std::string text = folders->get<std::string>();
            Json pieces = Json::array();
            size_t start = 0;
            // Splits at each comma and keeps spaces and empty pieces. "inbox,sent" finds the comma
            // at 5, takes "inbox", goes on from 6, finds no further comma and takes "sent" as the
            // last piece.
            while (true) {
                size_t comma = text.find(',', start);
                pieces.push_back(text.substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start));
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            *folders = std::move(pieces);
            changed = true;
        }
    }

    if (auto accounts = settings.find("accounts");
        accounts != settings.end() && accounts->is_object()) {
        // The older form maps account names to records; {"Work": {...}} becomes [{"name": "Work",
        // ...}]. The list is built apart because the loop is still reading the old object.
        Json list = Json::array();
        for (auto& [key, record] : accounts->items()) {
            if (!record.is_object())
                type_error("accounts." + key, record,
                           describe(MODEL.find("accounts")->items.front()));
            Json account = Json::object();
            account["name"] = key;
            // Copied after `name` is set from the key, so a `name` field inside the record
            // replaces it.
            for (auto& [field, value] : record.items()) account[field] = value;
            list.push_back(std::move(account));
        }
        *accounts = std::move(list);
        changed = true;
    }

    // Looked up again after the conversion, so accounts that have just become a list get the same
    // connection fixes as those that already were one.
    if (auto accounts = settings.find("accounts");
        accounts != settings.end() && accounts->is_array()) {
        for (auto& account : *accounts) {
            // An entry that is not a record is passed over unchanged here;
            // validate_unique_accounts refuses it.
            if (!account.is_object()) continue;
            for (const char* key : {"imap_connection", "smtp_connection"}) {
                auto connection = account.find(key);
                if (connection == account.end() || !connection->is_object() || connection->empty())
                    continue;
                if (fix_connection(*connection, std::string("accounts.") + key,
                                   account_label(account)))
                    changed = true;
            }
        }
    }
    return changed;
}

}  // namespace orvelle::settings
