/*
 * Tests how downloads are named and written, how a variable is looked up in an environment list
 * and how a URL is handed to an opener program. The download tests work on real files in a
 * TempDir, which removes them afterwards. The open_url tests put the FakeOpener script alone on
 * the PATH they pass in, and then read the files in which the script recorded what it received.
 * They read those files as soon as open_url returns, so they depend on it waiting for the opener
 * to exit.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvelle/errors.hpp"
#include "orvelle/platform/desktop/desktop.hpp"

namespace fs = std::filesystem;
using namespace orvelle;
using desktop::download_file_name;
using desktop::write_download;

namespace {

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A folder of its own, removed at the end of the test.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp fills in the X's in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/orvelle-desktop-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(DownloadName, SafeForTheFilesystemWithTheExtensionKept) {
    const std::string long_stem(300, 'a');
    const std::string euro = "\xe2\x82\xac";  // three bytes
    std::string euros;
    for (int i = 0; i < 100; ++i) euros += euro;
    // The counter n adds nothing when it is 0 and otherwise "-n" before the extension. The limit
    // of 255 bytes covers the whole name: 251 + 4 for ".pdf", or 248 + 3 + 4 once "-12" is added.
    // When the extension alone is too long, the name is simply cut at 255 bytes.
    struct Row {
        const char* name;
        std::string in;
        int n;
        std::string out;
    } rows[] = {
        {"plain", "report.pdf", 0, "report.pdf"},
        {"second copy", "report.pdf", 1, "report-1.pdf"},
        {"no extension", "README", 2, "README-2"},
        {"CR/LF dropped", "inv\r\noice.pdf", 0, "invoice.pdf"},
        {"escape and tab dropped", "\x1b[31mred\t.txt", 0, "[31mred.txt"},
        {"directories dropped", "../../.bashrc", 0, ".bashrc"},
        {"300 bytes cut to 255", long_stem + ".pdf", 0, std::string(251, 'a') + ".pdf"},
        {"cut leaves room for the counter", long_stem + ".pdf", 12,
         std::string(248, 'a') + "-12.pdf"},
        {"cut never splits a character", euros + ".txt", 0,
         [&] {
             std::string s;
             for (int i = 0; i < 83; ++i) s += euro;  // 249 bytes; a 84th would pass 251
             return s + ".txt";
         }()},
        {"an overlong extension is not kept whole", "x." + long_stem, 0,
         ("x." + long_stem).substr(0, 255)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string got = download_file_name(row.in, row.n);
        EXPECT_EQ(got, row.out);
        // The limit is on bytes, not characters, which is why the euro row ends at 253: another
        // three-byte character would make 256.
        EXPECT_LE(got.size(), 255u);
    }
}

TEST(DownloadName, HostileNamesAreSavedInsideDownloads) {
    TempDir temp;
    const fs::path dir = temp.path;
    // The long name comes twice on purpose: the second save finds the first file in place and has
    // to take the counter.
    for (const std::string& name : {std::string("a\r\nb.txt"), std::string(300, 'n') + ".txt",
                                    std::string(300, 'n') + ".txt"}) {
        std::string path = write_download(dir.string(), name, "data");
        EXPECT_EQ(std::filesystem::path(path).parent_path(), dir);
        std::ifstream in(path);
        std::string content;
        in >> content;
        EXPECT_EQ(content, "data");
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "ab.txt"));
    // The name is cut again to make room for the counter: 249 + 2 for "-1" + 4 for ".txt" is 255.
    EXPECT_TRUE(std::filesystem::exists(dir / (std::string(249, 'n') + "-1.txt")));
}

TEST(DownloadName, ExistingFilesAndPlantedLinksAreNeverWrittenThrough) {
    TempDir temp;
    const fs::path victim = temp.path / "victim";
    std::ofstream(victim) << "keep";
    std::ofstream(temp.path / "a.txt") << "old";
    // Both a.txt and a-1.txt are now taken. Opening the link for writing would follow it and
    // overwrite victim, so the download has to go on to a-2.txt.
    fs::create_symlink(victim, temp.path / "a-1.txt");
    EXPECT_EQ(write_download(temp.path.string(), "a.txt", "new"), (temp.path / "a-2.txt").string());
    EXPECT_EQ(read_file(temp.path / "a.txt"), "old");
    EXPECT_EQ(read_file(victim), "keep");
    EXPECT_EQ(read_file(temp.path / "a-2.txt"), "new");
    // A Downloads folder that is not there is not made.
    EXPECT_THROW(write_download((temp.path / "missing").string(), "a.txt", "x"), OSError);
}

TEST(Environment, VariablesAreFoundByTheirWholeName) {
    // HOMEPAGE stands before HOME, so a search by prefix would return "/wrong". "X=a=b" has to be
    // split at its first equals sign, and EMPTY tells a variable set to nothing from one that is
    // not set.
    const desktop::Environment env = {"HOMEPAGE=/wrong", "HOME=/home/ann", "EMPTY=", "X=a=b"};
    EXPECT_EQ(desktop::variable(env, "HOME"), "/home/ann");
    EXPECT_EQ(desktop::variable(env, "EMPTY"), "");
    EXPECT_EQ(desktop::variable(env, "X"), "a=b");
    EXPECT_EQ(desktop::variable(env, "HOM"), std::nullopt);
    EXPECT_EQ(desktop::variable(env, "PATH"), std::nullopt);
}

// A stand-in for GLib's opener, alone on the PATH of the environment it is given: it writes
// down its arguments, its environment, where its standard input comes from and which
// descriptors it holds, and exits with `status`.
struct FakeOpener {
    TempDir temp;
    desktop::Environment env;

    explicit FakeOpener(int status = 0) {
        const fs::path bin = temp.path / "bin";
        fs::create_directory(bin);
        // The script sets its own PATH because the one it is given holds only this directory,
        // where env, readlink and ls would not be found; the recorded environment therefore shows
        // the script's PATH. $$ is the shell's own process id, so the descriptors listed are those
        // the opener was started with.
        std::ofstream(bin / "gio") << "#!/bin/sh\n"
                                   << "out=" << temp.path.string() << "\n"
                                   << "PATH=/usr/bin:/bin\n"
                                   << "printf '%s\\n' \"$@\" > \"$out/args\"\n"
                                   << "env > \"$out/env\"\n"
                                   << "readlink /proc/$$/fd/0 > \"$out/stdin\"\n"
                                   << "ls /proc/$$/fd > \"$out/fds\"\n"
                                   << "exit " << status << "\n";
        // Without the execute permission the script could not be run as a program.
        fs::permissions(bin / "gio", fs::perms::owner_all);
        // PATH has to stay the first entry, since FailuresAreReported replaces env[0].
        env = {"PATH=" + bin.string(), "HOME=/home/ann", "XDG_DATA_DIRS=/opt/toolkit/share",
               "LANG=C.UTF-8"};
    }
    // Writing args is the first thing the script does after setting its variables, so a missing
    // file means that it was not run.
    bool ran() const { return fs::exists(temp.path / "args"); }
    std::string recorded(const char* name) const { return read_file(temp.path / name); }
};

TEST(OpenUrl, TheOpenerGetsItsOwnEnvironmentWithoutTheToolkitsDataDirectories) {
    FakeOpener opener;
    // A descriptor without close-on-exec, as a socket of the HTTP server would be.
    int leaked[2];
    ASSERT_EQ(::pipe(leaked), 0);
    ::setenv("XDG_DATA_DIRS", "/process/share", 1);

    // The space, quotes, ampersand and $HOME would all be changed if a shell read this address; it
    // must arrive as one unchanged argument.
    const std::string url = "https://example.org/a b?c=\"d\"&e=$HOME";
    EXPECT_TRUE(desktop::open_url(url, opener.env));

    EXPECT_EQ(opener.recorded("args"), "open\n" + url + "\n");
    const std::string child_env = opener.recorded("env");
    // Neither the value in the given environment nor the one set in this process may reach the
    // child. A missing record would pass this check too, but not the two after it.
    EXPECT_EQ(child_env.find("XDG_DATA_DIRS"), std::string::npos) << child_env;
    EXPECT_NE(child_env.find("HOME=/home/ann\n"), std::string::npos) << child_env;
    EXPECT_NE(child_env.find("LANG=C.UTF-8\n"), std::string::npos) << child_env;
    EXPECT_EQ(opener.recorded("stdin"), "/dev/null\n");
    std::istringstream fds(opener.recorded("fds"));
    for (std::string fd; fds >> fd;) {
        EXPECT_NE(fd, std::to_string(leaked[0]));
        EXPECT_NE(fd, std::to_string(leaked[1]));
    }
    // The process's own environment is as it was.
    EXPECT_STREQ(std::getenv("XDG_DATA_DIRS"), "/process/share");
    ::unsetenv("XDG_DATA_DIRS");
    ::close(leaked[0]);
    ::close(leaked[1]);
}

TEST(OpenUrl, FailuresAreReported) {
    {
        // The script runs and exits with 4, so the failure can only be known from its exit status.
        SCOPED_TRACE("the opener fails");
        FakeOpener opener(4);
        EXPECT_FALSE(desktop::open_url("https://example.org/", opener.env));
        EXPECT_TRUE(opener.ran());
    }
    {
        SCOPED_TRACE("an address that reads as an option");
        FakeOpener opener;
        // The opener could take this for an option of its own, so it has to be refused before
        // anything is started.
        EXPECT_FALSE(desktop::open_url("--help", opener.env));
        EXPECT_FALSE(opener.ran());
    }
    {
        SCOPED_TRACE("no opener on the PATH");
        FakeOpener opener;
        desktop::Environment env = opener.env;
        // The directory does not exist, so the search for the opener finds nothing.
        env[0] = "PATH=" + (opener.temp.path / "nothing-here").string();
        EXPECT_FALSE(desktop::open_url("https://example.org/", env));
    }
}
