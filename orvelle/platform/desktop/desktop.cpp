#include "orvelle/platform/desktop/desktop.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "orvelle/errors.hpp"

extern char** environ;

namespace orvelle::desktop {

namespace fs = std::filesystem;

namespace {

// Longest file name most filesystems take, in bytes.
constexpr std::size_t MAX_FILE_NAME = 255;

// `text` cut to at most `limit` bytes without splitting a UTF-8 sequence.
std::string utf8_prefix(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string errno_text(int error, const std::string& path) {
    return fmt::format("[Errno {}] {}: '{}'", error, std::strerror(error), path);
}

// The first executable `name` in the directories of PATH (the shell's default without one).
std::optional<std::string> find_program(const Environment& environment, const std::string& name) {
    const std::string path = variable(environment, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string dir = end > start ? path.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate))
            return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Runs `argv` with `environment`, standard input from /dev/null, no other descriptor of
// this process, default signal handling and no blocked signals; its exit status, or
// nothing when it could not be started or did not exit normally.
std::optional<int> run_program(const std::vector<std::string>& argv,
                               const Environment& environment) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Sockets and files without close-on-exec would otherwise live on in the browser: a
    // listening socket kept by it would hold the port after Orvelle quit.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::nullopt;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace

const Environment& startup_environment() {
    static const Environment copy = [] {
        Environment out;
        for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
        return out;
    }();
    return copy;
}

std::optional<std::string> variable(const Environment& environment, const std::string& name) {
    const std::string prefix = name + "=";
    for (const auto& entry : environment)
        if (entry.compare(0, prefix.size(), prefix) == 0) return entry.substr(prefix.size());
    return std::nullopt;
}

std::optional<std::string> home_directory() {
    if (auto home = variable(startup_environment(), "HOME"); home && !home->empty()) return home;
    // getpwuid_r: other threads may look up users too.
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return std::string(found->pw_dir);
    return std::nullopt;
}

std::string downloads_directory() {
    auto home = home_directory();
    if (!home) throw OSError("Cannot find the home directory");
    return (fs::path(*home) / "Downloads").string();
}

std::string download_file_name(const std::string& filename, int n) {
    // The name comes from the message: control characters (a CR/LF, a terminal escape)
    // are dropped, and it is cut to what the filesystem takes, keeping the extension.
    std::string clean;
    for (char c : fs::path(filename).filename().string()) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u != 0x7f) clean += c;
    }
    std::string stem = clean;
    std::string extension;
    const auto dot = clean.rfind('.');
    if (dot != std::string::npos && dot > 0 && clean.size() - dot <= 32) {
        stem = clean.substr(0, dot);
        extension = clean.substr(dot);
    }
    const std::string tail = (n == 0 ? std::string() : "-" + std::to_string(n)) + extension;
    return utf8_prefix(stem, MAX_FILE_NAME - tail.size()) + tail;
}

std::string write_download(const std::string& directory, const std::string& filename,
                           const std::string& data) {
    for (int n = 0;; ++n) {
        const std::string path = (fs::path(directory) / download_file_name(filename, n)).string();
        // Exclusive create: an existing file (or a link planted at the name) is never written
        // through.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST || errno == EISDIR) continue;
            throw OSError(errno_text(errno, path));
        }
        std::size_t written = 0;
        while (written < data.size()) {
            ssize_t n_written = ::write(fd, data.data() + written, data.size() - written);
            if (n_written < 0) {
                if (errno == EINTR) continue;
                const int error = errno;
                ::close(fd);
                throw OSError(errno_text(error, path));
            }
            written += static_cast<std::size_t>(n_written);
        }
        if (::close(fd) != 0) throw OSError(errno_text(errno, path));
        return path;
    }
}

std::string save_download(const std::string& filename, const std::string& data) {
    return write_download(downloads_directory(), filename, data);
}

bool open_url(const std::string& url, const Environment& environment) {
    // An address that reads as an option would be taken as one.
    if (url.empty() || url[0] == '-') return false;
    Environment child;
    for (const auto& entry : environment)
        if (entry.rfind("XDG_DATA_DIRS=", 0) != 0) child.push_back(entry);
    auto gio = find_program(child, "gio");
    if (!gio) return false;
    return run_program({*gio, "open", url}, child) == 0;
}

bool open_url(const std::string& url) {
    return open_url(url, startup_environment());
}

}  // namespace orvelle::desktop
