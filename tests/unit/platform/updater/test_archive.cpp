// Update archives: what packaging writes comes back whole, and no entry of a hostile
// archive lands outside the destination.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "orvelle/platform/updater/archive.hpp"
#include "orvelle/platform/updater/errors.hpp"

namespace fs = std::filesystem;

namespace orvelle::updater {
namespace {

class TempDir {
  public:
    TempDir() {
        // mkdtemp needs the six trailing X characters and overwrites them in place, so the pattern
        // has to be a modifiable string. It returns that same buffer, which path then copies.
        std::string pattern = (fs::temp_directory_path() / "orvelle-archive-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    // Runs on each way out of a test, including an early return from a failed ASSERT, and takes
    // archives and extracted trees with it.
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

void write_file(const fs::path& p, const std::string& content, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the content is written
    // before the mode is set.
    std::ofstream(p, std::ios::binary) << content;
    // Set explicitly because the umask affects the mode at creation, and set last because a later
    // write could clear a set-id bit.
    fs::permissions(p, perms);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    // For an empty file this sets the fail bit on s, but str() still returns an empty string,
    // which is the right answer.
    s << in.rdbuf();
    return s.str();
}

// Every path under root with its kind, mode and content or link target.
std::map<std::string, std::string> tree(const fs::path& root) {
    // Sorted by relative path, so two trees compare equal whatever order the directories are
    // listed in.
    std::map<std::string, std::string> out;
    // The iterator does not descend through links to directories by default, so static/current is
    // one entry and its target's files are not listed twice.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // lstat describes a link itself; stat would report the file it points to and hide the
        // difference.
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string rel = it->path().lexically_relative(root).string();
        std::ostringstream desc;
        // The mask drops the file type bits but keeps set-id and sticky bits, so mode 04755 shows
        // as 4755 and not as 755.
        desc << std::oct << (st.st_mode & 07777) << " ";
        if (S_ISLNK(st.st_mode)) {
            desc << "-> " << fs::read_symlink(it->path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            desc << "dir";
        } else {
            std::string content = read_file(it->path());
            // Octal output stays on until changed, so without std::dec a size of 8 would print as
            // 10. The hash keeps a failure message short for large files.
            desc << std::dec << content.size() << " bytes " << std::hash<std::string>{}(content);
        }
        out[rel] = desc.str();
    }
    return out;
}

struct RawEntry {
    std::string name;
    unsigned type = AE_IFREG;
    std::string content;
    std::string symlink;
    std::string hardlink;
};

RawEntry file(std::string name, std::string content = "x") {
    return RawEntry{std::move(name), AE_IFREG, std::move(content), "", ""};
}
RawEntry dir_entry(std::string name) {
    return RawEntry{std::move(name), AE_IFDIR, "", "", ""};
}
RawEntry symlink(std::string name, std::string target) {
    return RawEntry{std::move(name), AE_IFLNK, "", std::move(target), ""};
}
// The type stays that of a regular file, since a tar hard link is marked by its target and not by
// a file type.
RawEntry hardlink(std::string name, std::string target) {
    return RawEntry{std::move(name), AE_IFREG, "", "", std::move(target)};
}
RawEntry special(std::string name, unsigned type) {
    return RawEntry{std::move(name), type, "", "", ""};
}

// Builds archives directly with libarchive, because the hostile names and types cannot be had by
// packing a real directory.
void write_raw_archive(const fs::path& path, const std::vector<RawEntry>& entries,
                       bool xz = false) {
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    if (xz) {
        archive_write_add_filter_xz(a);
    } else {
        archive_write_add_filter_zstd(a);
    }
    archive_write_open_filename(a, path.c_str());
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
        // An empty target means that the entry is not a link of that kind, so neither field is set
        // for plain files.
        if (!e.symlink.empty()) archive_entry_set_symlink(entry, e.symlink.c_str());
        if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
        if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
        // The size goes into the entry's header, so it must be set before the header is written,
        // and the data that follows has to match it.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        archive_write_header(a, entry);
        if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the filter, also when there were no
    // entries, which is how the empty archive is made.
    archive_write_close(a);
    archive_write_free(a);
}

TEST(Archive, WhatIsPackedComesBackWithModesAndLinks) {
    TempDir dir;
    fs::path src = dir.path / "bundle";
    // The literal is split after \x7f because E is a hexadecimal digit and would otherwise become
    // part of the escape.
    write_file(src / "orvelle",
               "\x7f"
               "ELF binary",
               fs::perms(0755));
    write_file(src / "templates" / "index.html", "<html>");
    write_file(src / "static" / "dist" / "0.2.0" / "main.js", std::string(200000, 'j'));
    write_file(src / "CHANGELOG.md", "");
    fs::create_directories(src / "empty");
    // The target is relative to the directory that holds the link, so static/current leads to
    // static/dist/0.2.0, in the source and in the extracted copy alike.
    fs::create_directory_symlink("dist/0.2.0", src / "static" / "current");
    fs::path archive = dir.path / "bundle.tar.zst";
    create_archive(src.string(), archive.string());

    fs::path out = dir.path / "out";
    fs::create_directory(out);
    extract_archive(archive.string(), out.string());
    // Compares names, modes, contents and link targets in one step. Owners and times are not part
    // of the description and may differ.
    EXPECT_EQ(tree(out), tree(src));

    // A set-id bit never survives extraction.
    write_file(src / "suid", "x", fs::perms(04755));
    create_archive(src.string(), archive.string());
    fs::path again = dir.path / "again";
    fs::create_directory(again);
    extract_archive(archive.string(), again.string());
    // Packed with mode 04755 and extracted with 0755: the set-id bit goes, the ordinary permission
    // bits stay.
    EXPECT_EQ(fs::status(again / "suid").permissions(), fs::perms(0755));
}

TEST(Archive, ReadsXzAndLeadingDotSlashNames) {
    TempDir dir;
    fs::path archive = dir.path / "a.tar.xz";
    // "./" names the destination itself and must be accepted. There are no entries for the
    // directories a and c, so extraction has to create them, and the double slash in "c//d.txt"
    // counts as one.
    write_raw_archive(archive, {dir_entry("./"), file("./a/b.txt", "bee"), file("c//d.txt", "dee")},
                      true);
    fs::path out = dir.path / "out";
    fs::create_directory(out);
    extract_archive(archive.string(), out.string());
    EXPECT_EQ(read_file(out / "a" / "b.txt"), "bee");
    EXPECT_EQ(read_file(out / "c" / "d.txt"), "dee");
}

TEST(Archive, HostileEntriesAreRefusedAndNothingLeavesTheDestination) {
    TempDir dir;
    // An absolute path inside the temporary directory, so a wrongly written file can be detected
    // here and is removed with the rest.
    const std::string abs_target = (dir.path / "abs.txt").string();
    struct Case {
        const char* name;
        std::vector<RawEntry> entries;
    };
    // "a/../../escape.txt" goes into a, back to the destination and then one level above it. The
    // link sub/up is resolved from sub, so its two steps up also end outside. Writing through the
    // link l is refused even though real lies inside the destination.
    const std::vector<Case> cases = {
        {"dot-dot file", {file("../escape.txt")}},
        {"dot-dot inside the name", {file("a/../../escape.txt")}},
        {"absolute file", {file(abs_target)}},
        {"backslash name", {file("..\\escape.txt")}},
        {"symlink to an absolute path", {symlink("etc", "/etc")}},
        {"symlink climbing out", {dir_entry("sub"), symlink("sub/up", "../../escape")}},
        {"symlink to the parent", {symlink("parent", "..")}},
        {"file written through an inside symlink",
         {dir_entry("real"), symlink("l", "real"), file("l/x.txt")}},
        {"hard link out of the tree", {hardlink("h", "../escape.txt")}},
        {"hard link to an absolute path", {hardlink("h", "/etc/passwd")}},
        {"character device", {special("null", AE_IFCHR)}},
        {"fifo", {special("pipe", AE_IFIFO)}},
        {"empty name", {file("")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path work = dir.path / "work";
        // Starts each case from nothing, so a file left by an earlier case cannot be taken for an
        // escape or hide one.
        fs::remove_all(work);
        fs::path out = work / "out";
        fs::create_directories(out);
        fs::path archive = work / "hostile.tar.zst";
        write_raw_archive(archive, c.entries);
        EXPECT_THROW(extract_archive(archive.string(), out.string()), UpdateError);
        // Only the archive and the destination exist beside each other; nothing escaped.
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(work))
            beside.push_back(e.path().filename().string());
        // Directory order is unspecified, so the names are sorted before they are compared.
        std::sort(beside.begin(), beside.end());
        EXPECT_EQ(beside, (std::vector<std::string>{"hostile.tar.zst", "out"}));
        // One step up from the destination lands in work, which the listing above covers; this
        // looks one level higher.
        EXPECT_FALSE(fs::exists(dir.path / "escape.txt"));
        EXPECT_FALSE(fs::exists(abs_target));
        // The destination need not be empty, as entries before the refused one may already be
        // extracted. What must not be there is a link with an absolute target.
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            EXPECT_FALSE(fs::is_symlink(e.path()) && fs::read_symlink(e.path()).is_absolute())
                << e.path();
        }
    }
}

TEST(Archive, DamagedOrEmptyArchivesAreErrors) {
    TempDir dir;
    fs::path src = dir.path / "src";
    write_file(src / "big.bin", std::string(300000, 'z') + "end");
    fs::path good = dir.path / "good.tar.zst";
    create_archive(src.string(), good.string());
    std::string bytes = read_file(good);

    struct Case {
        const char* name;
        std::string bytes;
    };
    fs::path empty_archive = dir.path / "empty.tar.zst";
    // A well-formed archive without entries is an error too, so an update with nothing in it
    // cannot pass for a success.
    write_raw_archive(empty_archive, {});
    const std::vector<Case> cases = {
        {"cut in half", bytes.substr(0, bytes.size() / 2)},
        {"not an archive", "this is not a tar stream at all"},
        {"no entries", read_file(empty_archive)},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        fs::path archive = dir.path / "case.tar.zst";
        // Opening for output truncates, so a shorter case leaves no bytes of the one before it.
        std::ofstream(archive, std::ios::binary) << c.bytes;
        fs::path out = dir.path / "out";
        // Rebuilt for each case, because a damaged archive may leave part of its content behind
        // before the error is noticed.
        fs::remove_all(out);
        fs::create_directory(out);
        EXPECT_THROW(extract_archive(archive.string(), out.string()), UpdateError) << c.name;
    }
}

}  // namespace
}  // namespace orvelle::updater
