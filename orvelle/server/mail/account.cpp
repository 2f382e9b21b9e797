/*
 * Turns an account's JSON settings into IMAP and SMTP connection objects, then uses them for
 * folder access and sending mail. The constructor builds both from the stored settings; IMAP work
 * borrows handles from the pool, while sending goes through the single SMTP connection object.
 * Folder objects are created on first request and kept in two registries, one for plain folders
 * and one for searches, both guarded by the class-method lock. Capabilities are cached separately
 * under their own mutex. Sending ties these together: deliver by SMTP, optionally append to the
 * sent folder, and journal the steps when the outbox is enabled.
 */
#include "orvelle/server/mail/account.hpp"

#include <fmt/format.h>

#include "orvelle/log.hpp"
#include "orvelle/server/mail/folder.hpp"
#include "orvelle/server/mail/outbox.hpp"
#include "orvelle/server/mail/outgoing.hpp"
#include "orvelle/settings/constants.hpp"

namespace orvelle::mail {

namespace {

// A value of the wrong type counts as missing, here and in the two helpers below. A port written
// as the string "993" therefore yields the fallback port instead of a conversion or an exception.
std::string text_or(const Json& record, const char* key, const std::string& fallback = "") {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

int int_or(const Json& record, const char* key, int fallback) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_number_integer()) return fallback;
    return it->get<int>();
}

bool bool_or(const Json& record, const char* key, bool fallback) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

// Returns a reference either into the record or to a shared static empty object, so lookups can be
// chained without null checks. The record must outlive the result.
const Json& member_or_empty(const Json& record, const char* key) {
    static const Json empty = Json::object();
    if (!record.is_object()) return empty;
    auto it = record.find(key);
    if (it == record.end() || !it->is_object()) return empty;
    return *it;
}

}  // namespace

namespace {

// The keys IMAP and SMTP connection records share; defaults stay where a key is missing.
template <class Settings>
Settings connection_settings_from_json(const Json& record) {
    // Port and the SSL flags fall back to the values the settings struct starts with, whereas a
    // missing host, username or password becomes an empty string.
    Settings s;
    s.host = text_or(record, "host");
    s.port = int_or(record, "port", s.port);
    s.username = text_or(record, "username");
    s.password = text_or(record, "password");
    s.ssl = bool_or(record, "ssl", s.ssl);
    s.ssl_verify_hostname = bool_or(record, "ssl_verify_hostname", s.ssl_verify_hostname);
    return s;
}

}  // namespace

ImapConnectionSettings imap_settings_from_json(const Json& record) {
    return connection_settings_from_json<ImapConnectionSettings>(record);
}

SmtpConnectionSettings smtp_settings_from_json(const Json& record) {
    auto s = connection_settings_from_json<SmtpConnectionSettings>(record);
    s.tls = bool_or(record, "tls", s.tls);
    return s;
}

Account::Account(std::string name_, Json settings_)
    : FolderOwner(std::move(name_)), settings(std::move(settings_)) {
    reset();
    // Reads the settings member, since the constructor parameter has already been moved from.
    connection_pool = std::make_unique<ImapConnectionPool>(
        name, imap_settings_from_json(member_or_empty(settings, "imap_connection")));
    smtp_connection = std::make_unique<SmtpConnection>(
        name, smtp_settings_from_json(member_or_empty(settings, "smtp_connection")));
}

Account::~Account() = default;

std::string Account::cache_key() const {
    const Json& imap = member_or_empty(settings, "imap_connection");
    return text_or(imap, "username") + "@" + text_or(imap, "host");
}

// The "folders" object also holds non-string options such as the boolean save_sent_copies; the
// string check keeps those from being taken for folder names.
std::optional<std::string> Account::alias_folder(const std::string& alias) const {
    const Json& folder_settings = member_or_empty(settings, "folders");
    auto it = folder_settings.find(alias);
    if (it == folder_settings.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void Account::reset() {
    auto lock = lock_class_method(*this);
    folders.clear();
    query_folders.clear();
}

ImapConnectionHandle Account::get_imap_connection(
    const std::optional<std::string>& selected_folder) {
    return connection_pool->get_connection(selected_folder);
}

ImapConnectionHandle Account::get_reading_connection(const std::string& folder) {
    return connection_pool->get_connection_with_folder(folder);
}

std::size_t Account::free_reading_sessions(const std::string& folder) const {
    return connection_pool->free_count_with_folder(folder);
}

SmtpConnectionHandle Account::get_smtp_connection() {
    return smtp_connection->get_connection();
}

int Account::max_attempts() const {
    return connection_pool->max_attempts();
}

std::vector<std::string> Account::get_capabilities() {
    {
        // An engaged optional means already fetched, so even an empty list is cached. If the fetch
        // below throws, nothing is stored and the next call tries again.
        std::lock_guard<std::mutex> guard(capabilities_mutex_);
        if (capabilities_) return *capabilities_;
    }
    // Fetched without holding the mutex: a second first caller may fetch as well, and both
    // store the same value.
    std::vector<std::string> fetched;
    {
        auto connection = get_imap_connection();
        fetched = connection->capabilities();
    }
    std::lock_guard<std::mutex> guard(capabilities_mutex_);
    // Checked again because another caller may have stored its list while this one was fetching;
    // the first stored value stays.
    if (!capabilities_) {
        capabilities_ = std::move(fetched);
        if (log::enabled(log::Level::DEBUG)) {
            log::debug(fmt::format("Loaded capabilities for {}: [{}]", name,
                                   fmt::join(*capabilities_, ", ")));
        }
    }
    return *capabilities_;
}

// Lists the selectable server folders that no configured alias points to. With "sent" mapped to
// "Sent Items", "Sent Items" is left out, while an alias without a setting hides nothing.
std::vector<std::string> Account::get_folders() {
    std::vector<std::string> alias_names;
    for (const char* alias : constants::ALIAS_FOLDER_NAMES) {
        // Collects the server-side names the aliases resolve to, as these are what the listing
        // below is compared with.
        if (auto folder = alias_folder(alias)) alias_names.push_back(*folder);
    }
    std::vector<imap::ListEntry> entries;
    {
        auto connection = get_imap_connection();
        entries = connection->list_folders();
    }
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        bool noselect = false;
        for (const auto& flag : entry.flags)
            if (flag == NOSELECT_FLAG) noselect = true;
        if (noselect) continue;
        bool aliased = false;
        for (const auto& alias : alias_names)
            if (alias == entry.name) aliased = true;
        if (!aliased) out.push_back(entry.name);
    }
    return out;
}

std::shared_ptr<Folder> Account::get_folder(const std::string& folder_alias,
                                            const std::optional<std::string>& query) {
    // Held across lookup, creation and insertion, so two callers asking for the same folder get
    // one shared object.
    auto lock = lock_class_method(*this);
    const std::string server_name = alias_folder(folder_alias).value_or(folder_alias);
    // An empty query counts as no query and uses the plain registry.
    const bool search = query && !query->empty();
    auto& registry = search ? query_folders : folders;
    // Keyed by server name, so an alias and the real name it maps to share one Folder. The alias
    // given to that object is the one from the first request.
    const std::string key = search ? server_name + *query : server_name;
    auto it = registry.find(key);
    if (it != registry.end()) return it->second;
    auto folder = Folder::create(server_name, folder_alias, *this, search ? query : std::nullopt);
    registry.emplace(key, folder);
    return folder;
}

// Accepts an alias or a server name and returns the resolved server name. The folder object is
// told that it exists only after the create call returns, so an exception there leaves its state
// unchanged.
std::string Account::ensure_folder_exists(const std::string& folder_name) {
    auto folder = get_folder(folder_name);
    if (!folder->exists()) {
        log::debug(fmt::format("Creating folder {}/{}", name, folder->name));
        {
            auto connection = get_imap_connection();
            connection->create_folder(folder->name);
        }
        folder->mark_exists();
        folder->get_and_set_email_uids();
    }
    return folder->name;
}

void Account::send_email(const EmailFields& fields) {
    const EmailMessage message = make_email_message(fields);
    const bool save_sent_copies =
        bool_or(member_or_empty(settings, "folders"), "save_sent_copies", false);
    if (!outbox_enabled()) {
        send_email_message(*smtp_connection, message, fields.subject);
        // Appending comes after sending, so a failed send leaves no Sent copy. An exception from
        // the append reaches the caller although the message has already gone out.
        if (save_sent_copies) get_folder("sent")->append_email_message(message.as_string());
        return;
    }
    // Journalled, so that a process killed in the middle leaves no message delivered without
    // its Sent copy and loses none the user wrote (outbox.hpp). The journal holds the bytes
    // that are filed: the text form is made once.
    const std::string text = message.as_string();
    std::optional<std::string> sent_folder;
    // Falls back to the literal "sent" just as get_folder does, so the journal names the same
    // folder the append below uses. Without sent copies the entry carries no folder.
    if (save_sent_copies) sent_folder = alias_folder("sent").value_or("sent");
    // Created before the send and outside the try block: if constructing the entry throws, nothing
    // has been sent.
    OutboxSend entry(name, sent_folder, text);
    try {
        send_email_message(*smtp_connection, message, fields.subject,
                           [&entry] { entry.mark_delivered(); });
    } catch (...) {
        // Not sent, and the user is told so by the error: nothing left to finish.
        entry.remove();
        throw;
    }
    // A failing Sent copy reaches the caller and leaves the delivered entry, whose copy the
    // next recovery files.
    if (save_sent_copies) get_folder("sent")->append_email_message(text);
    // Reached only once sending and any requested append have succeeded.
    entry.remove();
}

}  // namespace orvelle::mail
