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

void write_file_atomically(const std::filesystem::path& link_or_path, std::string_view bytes, unsigned mode) {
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

    // mkstemp creates 0600; set the wanted mode before any byte lands in the file.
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

}  // namespace orvelle::settings
