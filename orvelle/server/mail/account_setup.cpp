/*
 * Tries out an account's connection settings against its servers and turns what goes wrong there
 * into a result that names the side, imap or smtp. The steps run in a fixed order: both records
 * present and objects, required values filled, keys and types accepted, then a temporary Account
 * is built and IMAP is tried before SMTP. The first failure ends the test, so an SMTP problem
 * shows only once IMAP has passed. Folder discovery shares the IMAP connection of the test.
 */
#include "orvelle/server/mail/account_setup.hpp"

#include <fmt/format.h>

#include <map>

#include "orvelle/ascii.hpp"
#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/server/mail/account.hpp"
#include "orvelle/server/mail/connection.hpp"

namespace orvelle::mail {

namespace {

enum class Kind { TEXT, INTEGER, BOOLEAN };

// The keys each connection takes, as the settings model writes them.
const std::map<std::string, Kind>& connection_keys(bool smtp) {
    static const std::map<std::string, Kind> imap = {
        {"username", Kind::TEXT}, {"password", Kind::TEXT}, {"host", Kind::TEXT},
        {"port", Kind::INTEGER},  {"ssl", Kind::BOOLEAN},   {"ssl_verify_hostname", Kind::BOOLEAN},
    };
    // SMTP takes the IMAP keys plus `tls`, so a key added to the IMAP table is accepted for SMTP
    // as well.
    static const std::map<std::string, Kind> smtp_keys = [] {
        auto keys = imap;
        keys.emplace("tls", Kind::BOOLEAN);
        return keys;
    }();
    return smtp ? smtp_keys : imap;
}

bool has_kind(const Json& value, Kind kind) {
    if (value.is_null()) return true;  // an unset value; the presence check reports it
    switch (kind) {
        case Kind::TEXT:
            return value.is_string();
        case Kind::INTEGER:
            return value.is_number_integer();
        case Kind::BOOLEAN:
            return value.is_boolean();
    }
    return false;
}

void check_record(const Json& record, const char* name, bool smtp) {
    if (!record.is_object()) throw TypeError(fmt::format("{} must be an object", name));
    const auto& keys = connection_keys(smtp);
    for (const auto& [key, value] : record.items()) {
        auto it = keys.find(key);
        if (it == keys.end())
            throw TypeError(fmt::format("{} has a setting that it does not take: {}", name, key));
        // The message gives the key and the JSON type but not the value, so a password of the
        // wrong type stays out of the error text.
        if (!has_kind(value, it->second))
            throw TypeError(
                fmt::format("Incorrect type for {}.{}: {}", name, key, value.type_name()));
    }
}

// Besides an absent or null key, an empty string, false and 0 count as empty, so port 0 is
// reported as missing. Arrays and objects count as filled and are left for the type check to
// refuse.
bool is_empty(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return true;
    if (it->is_string()) return it->get_ref<const std::string&>().empty();
    if (it->is_boolean()) return !it->get<bool>();
    if (it->is_number()) return it->get<double>() == 0;
    return false;
}

std::string trace_text(const std::exception& error) {
    std::string trace = error_trace(error);
    size_t begin = trace.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return {};
    return trace.substr(begin, trace.find_last_not_of(" \t\r\n") - begin + 1);
}

AccountTestResult failure(const char* type, std::string message) {
    AccountTestResult result;
    result.error_type = type;
    result.error_message = std::move(message);
    return result;
}

// Special-use attribute per alias, in the order they are asked.
constexpr std::array<std::pair<const char*, const char*>, 5> SPECIAL_USE = {{
    {"sent", "\\Sent"},
    {"drafts", "\\Drafts"},
    {"archive", "\\Archive"},
    {"trash", "\\Trash"},
    {"spam", "\\Junk"},
}};

const Json& member(const Json& settings, const char* key) {
    if (!settings.is_object()) throw TypeError("The account settings must be an object");
    auto it = settings.find(key);
    if (it == settings.end()) throw KeyError(key);
    return *it;
}

}  // namespace

void check_connection_records(const Json& settings) {
    check_record(member(settings, "imap_connection"), "imap_connection", false);
    check_record(member(settings, "smtp_connection"), "smtp_connection", true);
}

Json discover_special_folders(ImapConnectionWrapper& connection) {
    Json folders = Json::object();
    for (const auto& [alias, attribute] : SPECIAL_USE) {
        if (auto name = connection.find_special_folder(attribute)) folders[alias] = *name;
    }
    // Runs after the loop, so a folder marked \All becomes the archive just when none is marked
    // \Archive.
    if (!folders.contains("archive")) {
        if (auto name = connection.find_special_folder("\\All")) folders["archive"] = *name;
    }
    for (const auto& entry : connection.list_folders()) {
        if (ascii_lower(entry.name) == "inbox") {
            folders["inbox"] = entry.name;
            break;
        }
    }
    return folders;
}

AccountTestResult test_account_settings(const Json& settings, bool discover_folders) {
    const Json& imap_record = member(settings, "imap_connection");
    const Json& smtp_record = member(settings, "smtp_connection");
    if (!imap_record.is_object()) throw TypeError("imap_connection must be an object");
    if (!smtp_record.is_object()) throw TypeError("smtp_connection must be an object");
    // The pairs hold pointers because an initializer list of values would copy both records. A
    // missing password passes this check: the connection looks an empty one up in the secret store
    // and throws when there is none.
    for (const auto& [type, record] : {std::pair<const char*, const Json*>{"imap", &imap_record},
                                       std::pair<const char*, const Json*>{"smtp", &smtp_record}}) {
        for (const char* key : CONNECTION_KEYS) {
            if (is_empty(*record, key))
                return failure(type, fmt::format("Missing {} setting: {}", type, key));
        }
    }

    // Keys the connections do not take fail while the account is built, before connecting.
    check_connection_records(settings);
    // Just the two connection records are copied, so other settings of the caller do not reach the
    // test account.
    Json record = Json::object();
    record["imap_connection"] = imap_record;
    record["smtp_connection"] = smtp_record;
    // Never added to ACCOUNTS; its connections close when it goes out of scope.
    Account account(TEST_ACCOUNT_NAME, record);

    AccountTestResult result;
    try {
        // The pool runs no IMAP command for a borrow without a folder, so the NOOP is the first
        // one and connect or login errors surface inside this try.
        auto connection = account.get_imap_connection();
        connection->noop();
        if (discover_folders) result.folders = discover_special_folders(*connection);
    } catch (const std::exception& error) {
        log::debug(fmt::format("IMAP connection exception traceback: {}", trace_text(error)));
        return failure("imap", error.what());
    }

    try {
        auto connection = account.get_smtp_connection();
        // QUIT is sent explicitly because the handle's destructor swallows a failed one; here the
        // failure is thrown and fails the test.
        connection.quit();
    } catch (const std::exception& error) {
        log::debug(fmt::format("SMTP connection exception traceback: {}", trace_text(error)));
        // This is a fresh result, so folders already found over IMAP are dropped when SMTP fails.
        return failure("smtp", error.what());
    }

    result.connected = true;
    return result;
}

}  // namespace orvelle::mail
