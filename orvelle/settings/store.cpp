/*
 * Serves the settings as defaults overlaid with the user's file, and turns changes back into a
 * validated file. A read goes through get_settings_locked, which calls load_locked when SETTINGS
 * is empty; a write goes through set_settings_locked, which empties SETTINGS so that the next read
 * loads the file again. The public functions take SETTINGS_LOCK once and then call the _locked
 * helpers; std::mutex is not recursive, so a helper that called get_settings or set_settings would
 * deadlock. merge_settings works in both directions: it lays the file over the defaults and works
 * out what an update changes.
 */
#include "orvelle/settings/store.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/settings/atomic_file.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/settings/model.hpp"

namespace orvelle::settings {

namespace {

std::mutex SETTINGS_LOCK;
std::shared_ptr<const Json> SETTINGS;  // guarded by SETTINGS_LOCK

// Passwords are moved out before records reach the log; this keeps a stray one (a caller
// that skipped that step) from being spelt out all the same.
Json for_log(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        // A null password is shown as null, while an empty text is hidden like a filled one. The
        // recursion goes through lists too, so it reaches the records under `accounts`.
        for (const auto& [key, item] : value.items())
            out[key] = (key == "password" && !item.is_null()) ? Json("<hidden>") : for_log(item);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(for_log(item));
        return out;
    }
    return value;
}

std::string read_settings_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw OSError("Cannot open " + path + ": " + std::strerror(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw OSError("Cannot read " + path);
    return text;
}

// Caller holds SETTINGS_LOCK. Validation comes first and SETTINGS is dropped last, so an exception
// on the way leaves the held record in use. Readers that already have a shared_ptr keep their old
// record alive after the drop.
void set_settings_locked(const Json& new_settings) {
    validate_settings(new_settings);
    if (log::enabled(log::Level::DEBUG))
        log::debug("Writing new settings: " + dump_json(for_log(new_settings)));
    // The text is formatted before the writer is called, so the exception for invalid UTF-8 comes
    // before the file is touched.
    write_file_atomically(constants::env().SETTINGS_FILE, format_settings_file(new_settings));
    SETTINGS.reset();
}

// Caller holds SETTINGS_LOCK. A missing file yields the plain defaults. An exception leaves
// SETTINGS empty, so the next read tries the load again.
std::shared_ptr<const Json> load_locked() {
    Json settings = get_default_settings();
    Json user = Json::object();
    const std::string& path = constants::env().SETTINGS_FILE;
    if (std::filesystem::exists(path)) {
        std::string text = read_settings_file(path);
        try {
            user = Json::parse(text);
        } catch (const Json::parse_error& e) {
            throw ValueError(e.what());
        }
        if (!user.is_object())
            throw TypeError("The settings file " + path + " does not hold a JSON object");
        // A record that needs migrating is written back at once, validated like any write.
        if (fix_any_old_setings(user)) set_settings_locked(user);
    }
    if (log::enabled(log::Level::DEBUG)) log::debug("Loaded settings: " + dump_json(for_log(user)));
    // The file wins over the defaults: a key it lacks keeps its default, but a null in the file
    // replaces a default that is not null.
    merge_settings(settings, user);
    return std::make_shared<const Json>(std::move(settings));
}

std::shared_ptr<const Json> get_settings_locked() {
    if (!SETTINGS) SETTINGS = load_locked();
    return SETTINGS;
}

bool is_bool_or_integer(const Json& v) {
    return v.is_boolean() || v.is_number_integer();
}

// Exact comparison of integers of either signedness (and booleans as 0 and 1).
__int128 as_int128(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // Widening keeps the signs apart: 18446744073709551615 and -1 stay different here, though
    // their 64-bit patterns are the same.
    if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
    return static_cast<__int128>(v.get<std::int64_t>());
}

double as_double(const Json& v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return v.get<double>();
}

}  // namespace

bool json_values_equal(const Json& a, const Json& b) {
    bool a_num = a.is_number() || a.is_boolean();
    bool b_num = b.is_number() || b.is_boolean();
    // Numbers and booleans are settled before the type test below, which would call 1 and 1.0
    // different. Two integers are compared exactly, since a double cannot hold every integer
    // beyond 2^53; a pair with a float in it is compared as doubles.
    if (a_num || b_num) {
        if (!(a_num && b_num)) return false;
        if (a.is_boolean() && b.is_boolean()) return a.get<bool>() == b.get<bool>();
        if (is_bool_or_integer(a) && is_bool_or_integer(b)) return as_int128(a) == as_int128(b);
        return as_double(a) == as_double(b);
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!json_values_equal(a[i], b[i])) return false;
        }
        return true;
    }
    if (a.is_object()) {
        // With equal sizes, finding each key of one record in the other is enough: neither can
        // then hold an extra key.
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            auto other = b.find(key);
            if (other == b.end() || !json_values_equal(value, *other)) return false;
        }
        return true;
    }
    return a == b;
}

std::vector<std::string> merge_settings(Json& base, const Json& update, const std::string& prefix) {
    std::vector<std::string> changed;
    // Anything but two records is left to validation, which refuses it.
    if (!base.is_object() || !update.is_object()) return changed;
    for (const auto& [key, value] : update.items()) {
        auto current = base.find(key);
        if (current != base.end() && value.is_object() && current->is_object()) {
            // The key alone is passed as prefix, so outer levels drop out: when a, b and c are
            // nested records and a value in c named d changes, the result is "c.d", not "a.b.c.d".
            auto inner = merge_settings(*current, value, key);
            changed.insert(changed.end(), inner.begin(), inner.end());
            continue;
        }
        // A key the base lacks counts as null, so a null for it is no change.
        static const Json null_value;
        const Json& old_value = current != base.end() ? *current : null_value;
        if (!json_values_equal(old_value, value)) {
            base[key] = value;
            changed.push_back(prefix.empty() ? key : prefix + "." + key);
        }
    }
    return changed;
}

std::string format_settings_file(const Json& settings) {
    // ensure_ascii writes \u escapes (surrogate pairs beyond U+FFFF); strict refuses
    // invalid UTF-8 instead of silently dropping bytes from the user's settings.
    return settings.dump(4, ' ', true, Json::error_handler_t::strict);
}

std::shared_ptr<const Json> get_settings() {
    std::lock_guard lock(SETTINGS_LOCK);
    return get_settings_locked();
}

Json get_system_setting(const std::string& key, const Json& default_value) {
    // This shared_ptr keeps the record alive while the iterators below point into it, even if a
    // write drops SETTINGS meanwhile.
    auto settings = get_settings();
    auto system = settings->find("system");
    if (system == settings->end() || !system->is_object()) return default_value;
    auto value = system->find(key);
    // A key that is present with a null value returns that null, not the default.
    return value == system->end() ? default_value : *value;
}

Json get_settings_copy() {
    return *get_settings();
}

std::vector<std::string> overwrite_settings(const Json& settings) {
    std::lock_guard lock(SETTINGS_LOCK);
    Json merged = *get_settings_locked();
    // The merge into a copy serves only to list the changes; what gets written is `settings`
    // itself.
    auto changed = merge_settings(merged, settings);
    set_settings_locked(settings);
    return changed;
}

std::vector<std::string> update_settings(const Json& settings_updates) {
    std::lock_guard lock(SETTINGS_LOCK);
    Json merged = *get_settings_locked();
    auto changed = merge_settings(merged, settings_updates);
    // The whole merged record is written, so defaults that the file had left out become explicit
    // values in it.
    set_settings_locked(merged);
    return changed;
}

void set_settings(const Json& new_settings) {
    std::lock_guard lock(SETTINGS_LOCK);
    set_settings_locked(new_settings);
}

void reset_settings_for_tests() {
    std::lock_guard lock(SETTINGS_LOCK);
    SETTINGS.reset();
}

}  // namespace orvelle::settings
