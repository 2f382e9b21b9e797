/*
 * Unpacks an update archive into a directory and packs a directory into one. extract_archive()
 * takes the entries one by one, checks name, link target and type, rewrites the path to an
 * absolute one below the destination and lets libarchive write it to disk. create_archive() lists
 * a tree, sorts it and writes a zstd-compressed tar. A throw during extraction leaves the entries
 * written so far in place, so the caller has to deal with a partial tree.
 */
#include "orvelle/platform/updater/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "orvelle/platform/updater/errors.hpp"

namespace fs = std::filesystem;

namespace orvelle::updater {

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// Splits a relative name into its segments, dropping "." and empty ones; false when the
// name is absolute, empty, or holds a ".." segment or a backslash.
bool split_relative(const std::string& name, std::vector<std::string>& segments) {
    segments.clear();
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos) return false;
    std::string segment;
    // Runs one step past the end and sees a "/" there, so the last segment is closed like the
    // others. "./a//b/" gives {"a", "b"}, while "a/../b" is refused although it would end up
    // inside. "." succeeds with no segments, which callers must test for.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        char c = i < name.size() ? name[i] : '/';
        if (c == '/') {
            if (segment == "..") return false;
            if (!segment.empty() && segment != ".") segments.push_back(segment);
            segment.clear();
        } else {
            segment += c;
        }
    }
    return true;
}

std::string join(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) {
        if (!out.empty()) out += '/';
        out += s;
    }
    return out;
}

// A symbolic link's target, read from the link's own directory, must stay in the tree.
bool link_stays_inside(const std::vector<std::string>& link, const std::string& target) {
    if (target.empty() || target.front() == '/') return false;
    // Starts at the link's own directory and follows the target, each ".." taking one level off.
    // For link a/b the target "../c" goes {a}, {}, {c} and passes; "../../c" would climb above the
    // root and is refused. `link` needs at least one segment, or end() - 1 is invalid.
    std::vector<std::string> where(link.begin(), link.end() - 1);
    std::string segment;
    for (std::size_t i = 0; i <= target.size(); ++i) {
        char c = i < target.size() ? target[i] : '/';
        if (c != '/') {
            segment += c;
            continue;
        }
        if (segment == "..") {
            if (where.empty()) return false;
            where.pop_back();
        } else if (!segment.empty() && segment != ".") {
            where.push_back(segment);
        }
        segment.clear();
    }
    return true;
}

[[noreturn]] void refuse(const std::string& name, const std::string& why) {
    throw UpdateError("Refusing update archive entry '" + name + "': " + why);
}

}  // namespace

void extract_archive(const std::string& archive_path, const std::string& dest_dir) {
    // Canonical, so that libarchive's symlink guard has no link to trip over in our prefix.
    std::error_code ec;
    // canonical() fails for a path that does not exist, so the caller has to create dest_dir
    // first.
    fs::path dest = fs::canonical(dest_dir, ec);
    if (ec) throw UpdateError("Cannot extract the update into " + dest_dir + ": " + ec.message());

    ReadArchive in(archive_read_new(), archive_read_free);
    // Of the archive formats only tar is enabled, compressed with zstd, as create_archive() writes
    // it, or with xz.
    archive_read_support_format_tar(in.get());
    archive_read_support_filter_zstd(in.get());
    archive_read_support_filter_xz(in.get());
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
        throw UpdateError("Cannot open the update archive: " +
                          std::string(archive_error_string(in.get())));
    }
    WriteArchive out(archive_write_disk_new(), archive_write_free);
    // Files already present are not replaced. The paths passed on are absolute, so
    // ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS would refuse them all; without ARCHIVE_EXTRACT_PERM
    // the umask applies to the modes.
    archive_write_disk_set_options(
        out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                       ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);

    archive_entry* entry = nullptr;
    std::vector<std::string> segments;
    int entries = 0;
    while (true) {
        // The entry belongs to `in` and is reused for the next header, so pointers taken from it
        // last only for this round.
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // Mere warnings from libarchive are treated as damage too.
        if (r != ARCHIVE_OK) {
            throw UpdateError("Damaged update archive: " +
                              std::string(archive_error_string(in.get())));
        }
        const char* raw = archive_entry_pathname(entry);
        std::string name = raw ? raw : "";
        if (!split_relative(name, segments)) refuse(name, "not a plain relative name");
        // Must come before the link check, which relies on at least one segment.
        if (segments.empty()) {
            if (archive_entry_filetype(entry) == AE_IFDIR) continue;  // "./" itself
            refuse(name, "no name");
        }
        auto type = archive_entry_filetype(entry);
        const char* hardlink = archive_entry_hardlink(entry);
        // Looked at before the type, because a hard link entry can carry the type of a regular
        // file. Its target names another entry of the archive and is made absolute like the path
        // itself; libarchive would otherwise look for it from the current directory.
        if (hardlink) {
            std::vector<std::string> target;
            if (!split_relative(hardlink, target) || target.empty())
                refuse(name, "hard link leaves the tree");
            archive_entry_copy_hardlink(entry, (dest / join(target)).c_str());
        } else if (type == AE_IFLNK) {
            // The target is only checked, not rewritten, so the link stays relative.
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(segments, target))
                refuse(name, "symbolic link leaves the tree");
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            refuse(name, "not a file, directory or link");
        }
        // Keeps the read, write and execute bits and drops set-user-ID, set-group-ID and sticky:
        // 04755 becomes 0755.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        archive_entry_copy_pathname(entry, (dest / join(segments)).c_str());

        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            throw UpdateError("Cannot extract '" + name + "': " + archive_error_string(out.get()));
        }
        // Hard links share the data of their target, and directories and symbolic links have none.
        if (!hardlink && type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            // Blocks carry their offset because a sparse file can have gaps between them. Any
            // status but OK ends the loop, and only ARCHIVE_EOF means that the whole body was
            // read.
            while ((r = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                    throw UpdateError("Cannot extract '" + name +
                                      "': " + archive_error_string(out.get()));
                }
            }
            if (r != ARCHIVE_EOF) {
                throw UpdateError("Damaged update archive at '" + name +
                                  "': " + archive_error_string(in.get()));
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            throw UpdateError("Cannot extract '" + name + "': " + archive_error_string(out.get()));
        }
        ++entries;
    }
    // libarchive leaves some directory attributes, such as times, until the close, after the files
    // inside are written. Closing explicitly lets a failure be reported, which the deleter would
    // drop.
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        throw UpdateError("Cannot finish extracting the update: " +
                          std::string(archive_error_string(out.get())));
    }
    // A "./" entry is skipped before the count, so an archive holding nothing else is empty too.
    if (entries == 0) throw UpdateError("The update archive is empty");
}

void create_archive(const std::string& source_dir, const std::string& archive_path) {
    fs::path root(source_dir);
    std::vector<fs::path> paths;
    // The iterator does not descend through symbolic links to directories, so these are packed as
    // links. The list is complete before the output is opened, which keeps an archive newly
    // created inside source_dir out of itself.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        paths.push_back(it->path());
    }
    // Directory order varies between file systems; sorting makes it repeatable. Paths compare by
    // component, so a directory comes right before its contents: "a", "a/b", "a.txt".
    std::sort(paths.begin(), paths.end());

    WriteArchive out(archive_write_new(), archive_write_free);
    archive_write_set_format_pax_restricted(out.get());
    if (archive_write_add_filter_zstd(out.get()) != ARCHIVE_OK ||
        archive_write_open_filename(out.get(), archive_path.c_str()) != ARCHIVE_OK) {
        throw UpdateError("Cannot write " + archive_path + ": " + archive_error_string(out.get()));
    }
    // One entry serves all paths; clearing it each time keeps a link target from carrying over to
    // the next file.
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    for (const auto& path : paths) {
        // lstat() describes a symbolic link itself, where stat() would describe its target.
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) throw UpdateError("Cannot read " + path.string());
        archive_entry_clear(entry.get());
        archive_entry_copy_stat(entry.get(), &st);
        archive_entry_copy_pathname(entry.get(),
                                    path.lexically_relative(root).generic_string().c_str());
        // The account that packs leaves no trace in the owner fields. The modification times from
        // lstat() are kept.
        archive_entry_set_uid(entry.get(), 0);
        archive_entry_set_gid(entry.get(), 0);
        archive_entry_copy_uname(entry.get(), "root");
        archive_entry_copy_gname(entry.get(), "root");
        archive_entry_set_nlink(entry.get(), 1);
        if (S_ISLNK(st.st_mode)) {
            archive_entry_copy_symlink(entry.get(), fs::read_symlink(path).c_str());
        } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            throw UpdateError("Cannot pack " + path.string() + ": not a file, directory or link");
        }
        if (archive_write_header(out.get(), entry.get()) != ARCHIVE_OK) {
            throw UpdateError("Cannot pack " + path.string() + ": " +
                              archive_error_string(out.get()));
        }
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            char buffer[1 << 16];
            // The last, short read sets the fail state but still has bytes, hence the gcount()
            // test. A file of 100000 bytes is written as 65536 and 34464, and the next read ends
            // the loop with 0.
            while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
                if (archive_write_data(out.get(), buffer, static_cast<size_t>(in.gcount())) < 0) {
                    throw UpdateError("Cannot pack " + path.string() + ": " +
                                      archive_error_string(out.get()));
                }
            }
        }
    }
    // The end of the tar and the compressor's remaining output are written here, so a full disk
    // may show up only now.
    if (archive_write_close(out.get()) != ARCHIVE_OK) {
        throw UpdateError("Cannot finish " + archive_path + ": " + archive_error_string(out.get()));
    }
}

}  // namespace orvelle::updater
