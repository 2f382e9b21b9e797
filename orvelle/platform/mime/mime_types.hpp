// File-name extension to MIME type. The table is the system's mime.types file where it
// exists, over a built-in table of common types that fills what the file lacks.
#pragma once

#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace orvelle::mime {

using MimeTypeTable = std::map<std::string, std::string>;  // lower-case extension -> type

// Entries of a mime.types file: "type ext1 ext2 ...", "#" starts a comment.
MimeTypeTable parse_mime_types(std::istream& in);

// The built-in table alone.
const MimeTypeTable& builtin_mime_types();

// The table from `path` (when readable) over the built-in one.
MimeTypeTable load_mime_types(const std::string& path);

// The type for a file name ("Report.PDF" -> "application/pdf"), by the extension after the
// last dot of the base name (case-insensitive); nullopt without one or for an unknown one.
// The process table is loaded from /etc/mime.types once.
std::optional<std::string> guess_type(std::string_view filename);
std::optional<std::string> guess_type(std::string_view filename, const MimeTypeTable& table);

}  // namespace orvelle::mime
