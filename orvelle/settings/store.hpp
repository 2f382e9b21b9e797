// The process-wide settings record: the model's defaults with the settings file merged in,
// built once and served from memory until the next write. One lock guards building,
// clearing and every write, so readers never see a record older than the file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "orvelle/json.hpp"

namespace orvelle::settings {

// The settings record. It is never changed once built; callers must not change it either.
std::shared_ptr<const Json> get_settings();

// The value of `key` in the record's `system`, or `default_value` when absent.
Json get_system_setting(const std::string& key, const Json& default_value = nullptr);

// A deep copy of the settings record, free for the caller to change.
Json get_settings_copy();

// Replaces the settings file with `settings` (keys it leaves out take their defaults on the
// next load); returns the keys that differ from the current record.
std::vector<std::string> overwrite_settings(const Json& settings);

// Merges `settings_updates` into a copy of the record and writes the whole result; returns
// the keys that changed.
std::vector<std::string> update_settings(const Json& settings_updates);

// Validates and writes `new_settings`, then drops the held record. On a validation or
// write failure nothing changes.
void set_settings(const Json& new_settings);

// Merges `update` into `base` in place and returns the changed keys: "{key}" at the top,
// "{parent}.{key}" below it (the immediate parent only). Records are merged key by key,
// every other value (lists included) replaces the old one when it differs.
std::vector<std::string> merge_settings(Json& base, const Json& update,
                                        const std::string& prefix = "");

// Equality of JSON values as settings compare them: numbers by value (1 equals 1.0),
// true equals 1 and false equals 0, records regardless of key order.
bool json_values_equal(const Json& a, const Json& b);

// The exact bytes of the settings file for `settings`: 4-space indent, ASCII only.
std::string format_settings_file(const Json& settings);

// Drops the held record without writing (tests that switch settings files).
void reset_settings_for_tests();

}  // namespace orvelle::settings
