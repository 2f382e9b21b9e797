// Modified UTF-7 for mailbox names (RFC 3501, section 5.1.3).
#pragma once

#include <string>
#include <string_view>

namespace orvelle::imap {

// UTF-8 to modified UTF-7. Throws ValueError for input that is not valid UTF-8.
std::string encode_modified_utf7(std::string_view utf8);
// Modified UTF-7 to UTF-8. Throws ValueError for input that is not valid modified UTF-7.
std::string decode_modified_utf7(std::string_view text);

}  // namespace orvelle::imap
