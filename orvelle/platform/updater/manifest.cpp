/*
 * Turns the manifest's JSON text into a Manifest, or throws UpdateError at the first member that
 * is missing or malformed. parse_manifest() reads the strings through text_member() and adds
 * stricter checks for version, archive path, size and checksum, so later steps can use these
 * fields without checking their form again.
 */
#include "orvelle/platform/updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include "orvelle/platform/updater/errors.hpp"
#include "orvelle/platform/updater/version.hpp"

namespace orvelle::updater {

namespace {

// An empty string is refused just like a missing member or one of another type.
std::string text_member(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string() || it->get<std::string>().empty()) {
        throw UpdateError(std::string("Update manifest lacks the text member \"") + key + "\"");
    }
    return it->get<std::string>();
}

bool safe_archive_path(const std::string& path) {
    if (path.empty() || path.size() > 255 || path.front() == '/') return false;
    std::string segment;
    // Runs one step past the end with a made-up '/', so the last segment is checked like the
    // others. "a/b" passes; "a//b" and "a/" fail on an empty segment.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        char c = i < path.size() ? path[i] : '/';
        if (c == '/') {
            if (segment.empty() || segment == "." || segment == "..") return false;
            segment.clear();
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok) return false;
        segment += c;
    }
    return true;
}

}  // namespace

Manifest parse_manifest(const std::string& bytes) {
    // With exceptions turned off, bad syntax yields a discarded value, which the next test turns
    // into an UpdateError.
    nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        throw UpdateError("Update manifest is not a JSON object");

    Manifest m;
    m.app_name = text_member(doc, "app_name");
    m.channel = text_member(doc, "channel");
    m.platform = text_member(doc, "platform");
    m.version = text_member(doc, "version");
    // Called only so that a malformed version throws here; the result is not needed.
    parse_version(m.version);
    m.archive = text_member(doc, "archive");
    if (!safe_archive_path(m.archive)) {
        throw UpdateError("Update manifest names an unsafe archive path: '" + m.archive + "'");
    }
    auto size = doc.find("size");
    // The type is tested before the value is read: negative numbers, fractions and quoted numbers
    // are refused.
    if (size == doc.end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0 ||
        size->get<std::uint64_t>() > MAX_ARCHIVE_SIZE) {
        throw UpdateError("Update manifest has no valid archive size");
    }
    m.size = size->get<std::uint64_t>();
    m.sha256 = text_member(doc, "sha256");
    bool hex = m.sha256.size() == 64;
    // Once false, hex stays false. Upper case is refused because download() compares against
    // lower-case text.
    for (char c : m.sha256) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex) throw UpdateError("Update manifest's sha256 is not 64 lower-case hex digits");
    return m;
}

}  // namespace orvelle::updater
