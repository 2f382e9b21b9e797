// Contact icons: the avatar of an address, else the site icon of its domain or a parent
// domain, else a transparent 1x1 GIF. A found icon is kept for ever in one file per
// address under the icon cache directory; the placeholder is never written.
//
// Failures (a network failure of any request, a reply over the size cap or the time
// limit, an address without "@", an unreadable cache file) are raised and nothing is
// written. Concurrent look-ups of one address share a single set of requests.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvelle::mail {

// The 43-byte transparent GIF89a shown when no service has an icon.
extern const char* const DEFAULT_ICON_BASE64;
inline constexpr const char* DEFAULT_ICON_MIME_TYPE = "image/gif";

struct Icon {
    std::string data;                      // the image's bytes
    std::optional<std::string> mime_type;  // as the service sent it, or none
    bool operator==(const Icon&) const = default;
};

Icon default_icon();

// The address lower-cased, then trimmed of white space at both ends.
std::string normalise_email(const std::string& email);
// Lower-case hex MD5 of the normalised address: the avatar service's key and the cache
// file's name.
std::string email_digest(const std::string& email);

// The URLs asked, in order: the avatar, then the site icon of each candidate domain from
// the whole domain down to its last two labels. ValueError for an address without "@".
std::vector<std::string> icon_request_urls(const std::string& email);

// With the setting `system.remote_icons` off, only the cache is read: an address without a
// cached icon gets the placeholder at once, and nothing is asked of any service.
Icon get_icon_for_email(const std::string& email);

// The setting `system.remote_icons` (true when absent).
bool remote_icons_allowed();

}  // namespace orvelle::mail
