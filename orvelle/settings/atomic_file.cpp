#include "orvelle/settings/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "orvelle/errors.hpp"

namespace orvelle::settings {

namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, int error) {
    throw OSError("Cannot " + what + " " + path.string() + ": " + std::strerror(error));
}

// Closes and removes the temporary file unless the rename has claimed it.
struct TempFile {
    std::string path;
    int fd = -1;
    bool renamed = false;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!renamed && !path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

void write_file_atomically(const std::filesystem::path& link_or_path, std::string_view bytes,
                           unsigned mode) {
    // A symbolic link (a settings file kept with the user's dotfiles) stays a link: the
    // file that it points to is the one replaced.
    std::filesystem::path path = link_or_path;
    std::error_code ec;
    if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::symlink) {
        path = std::filesystem::weakly_canonical(path, ec);
        if (ec) fail("resolve", link_or_path, ec.value());
    }
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    TempFile temp;
    std::string pattern = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    temp.fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (temp.fd < 0) fail("create a temporary file for", path, errno);
    temp.path = name.data();

    // The replacement keeps what the user chose for the file it replaces (a settings file
    // kept 0600 must not become world-readable), owner and group included where we may set
    // them; a new file gets `mode`. Set before any byte lands in the file.
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        if ((existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) &&
            ::fchown(temp.fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM)
            fail("set the owner of", temp.path, errno);
        mode = existing.st_mode & 07777;
    }
    if (::fchmod(temp.fd, mode) != 0) fail("set the mode of", temp.path, errno);

    const char* data = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(temp.fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("write", path, errno);
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(temp.fd) != 0) fail("flush", path, errno);
    int fd = temp.fd;
    temp.fd = -1;
    if (::close(fd) != 0) fail("close", path, errno);

    if (::rename(temp.path.c_str(), path.c_str()) != 0) fail("replace", path, errno);
    temp.renamed = true;

    // The rename itself is only durable once the directory entry is on disk.
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

void remove_stale_temporary_files(const std::filesystem::path& dir, std::chrono::seconds min_age) {
    std::error_code ec;
    auto now = std::filesystem::file_time_type::clock::now();
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        // ".{name}.tmp-XXXXXX", as write_file_atomically names them.
        auto tmp = name.rfind(".tmp-");
        if (name.size() < 2 || name[0] != '.' || tmp == std::string::npos || tmp == 0 ||
            name.size() != tmp + 5 + 6)
            continue;
        std::error_code entry_ec;
        if (!entry.is_regular_file(entry_ec) || entry_ec) continue;
        auto modified = entry.last_write_time(entry_ec);
        // A younger one may belong to a write in progress in another process.
        if (entry_ec || now - modified < min_age) continue;
        std::filesystem::remove(entry.path(), entry_ec);
    }
}

}  // namespace orvelle::settings
