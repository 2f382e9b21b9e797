/*
 * Finds a MIME type by looking up the text after a file name's last dot in a map with lower-case
 * keys. Parsing and lookup both lower-case the extension, so the two sides meet whatever case the
 * input used. Loading lays parsed entries over a copy of the built-in ones. The one-argument
 * lookup does this on its first call and keeps the result for the life of the process, while the
 * two-argument form consults just the table it is given.
 */
#include "orvelle/platform/mime/mime_types.hpp"

#include <fstream>
#include <sstream>

#include "orvelle/ascii.hpp"

namespace orvelle::mime {

// A line naming several extensions yields one entry for each, and a type without extensions adds
// nothing. When an extension occurs again, the later line wins.
MimeTypeTable parse_mime_types(std::istream& in) {
    MimeTypeTable table;
    std::string line;
    while (std::getline(in, line)) {
        // Cut before splitting into words, or the words of a trailing comment would be stored as
        // extensions.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::string type, extension;
        // Blank and comment-only lines fail the extraction; a first word without a slash is no
        // type, so its line is dropped.
        if (!(words >> type) || type.find('/') == std::string::npos) continue;
        while (words >> extension) table[ascii_lower(extension)] = ascii_lower(type);
    }
    return table;
}

const MimeTypeTable& builtin_mime_types() {
    // Keys must be written in lower case here, since nothing folds them and lookups search for the
    // folded form.
    static const MimeTypeTable table = {
        {"7z", "application/x-7z-compressed"},
        {"aac", "audio/aac"},
        {"avi", "video/x-msvideo"},
        {"avif", "image/avif"},
        {"bmp", "image/bmp"},
        {"bz2", "application/x-bzip2"},
        {"css", "text/css"},
        {"csv", "text/csv"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"eml", "message/rfc822"},
        {"epub", "application/epub+zip"},
        {"flac", "audio/flac"},
        {"gif", "image/gif"},
        {"gz", "application/gzip"},
        {"heic", "image/heic"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"ics", "text/calendar"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"js", "text/javascript"},
        {"json", "application/json"},
        {"key", "application/vnd.apple.keynote"},
        {"log", "text/plain"},
        {"m4a", "audio/mp4"},
        {"md", "text/markdown"},
        {"mov", "video/quicktime"},
        {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},
        {"mpeg", "video/mpeg"},
        {"numbers", "application/vnd.apple.numbers"},
        {"odp", "application/vnd.oasis.opendocument.presentation"},
        {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"oga", "audio/ogg"},
        {"ogg", "audio/ogg"},
        {"ogv", "video/ogg"},
        {"otf", "font/otf"},
        {"pages", "application/vnd.apple.pages"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"rar", "application/vnd.rar"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"tar", "application/x-tar"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"ttf", "font/ttf"},
        {"txt", "text/plain"},
        {"vcf", "text/vcard"},
        {"wav", "audio/wav"},
        {"webm", "video/webm"},
        {"webp", "image/webp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"xml", "application/xml"},
        {"xz", "application/x-xz"},
        {"zip", "application/zip"},
    };
    return table;
}

MimeTypeTable load_mime_types(const std::string& path) {
    // A copy, because the built-in table is shared and const.
    MimeTypeTable table = builtin_mime_types();
    std::ifstream in(path);
    // A file that cannot be opened is no error: the built-in entries are returned alone.
    if (in) {
        for (auto& [extension, type] : parse_mime_types(in)) table[extension] = type;
    }
    return table;
}

std::optional<std::string> guess_type(std::string_view filename, const MimeTypeTable& table) {
    // Directories go first, so the dot in "conf.d/readme" is not taken for an extension.
    auto slash = filename.find_last_of("/\\");
    std::string_view base = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
    // The last dot decides: "a.tar.gz" is looked up as "gz", while "notes." has nothing after its
    // dot and gets no type.
    auto dot = base.rfind('.');
    // A leading dot names a hidden file, not an extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) return std::nullopt;
    auto found = table.find(ascii_lower(base.substr(dot + 1)));
    if (found == table.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> guess_type(std::string_view filename) {
    // Later edits to the file go unnoticed until the process restarts.
    static const MimeTypeTable table = load_mime_types("/etc/mime.types");
    return guess_type(filename, table);
}

}  // namespace orvelle::mime
