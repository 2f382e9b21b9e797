// A one-connection TCP server on 127.0.0.1 that plays a script, for driving the IMAP and
// SMTP clients into situations a real server will not produce on demand (unsolicited
// responses mid-command, refused literals, garbage, silence).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvelle::testing {

// The constructor listens and starts one thread, which accepts a single client and runs the script
// on it; the test thread meanwhile drives the client and reads received(). Declare the client
// after the server, so that it is destroyed first: a script waiting in read_line() returns when
// its client hangs up, while shutting down the listener only wakes accept().
class ScriptedServer {
  public:
    class Conn {
      public:
        explicit Conn(int fd, ScriptedServer& owner) : fd_(fd), owner_(owner) {}
        void send(const std::string& bytes) {
            ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
        // One line including CRLF; empty at EOF.
        std::string read_line() {
            std::string line;
            char c;
            // Reading byte by byte takes nothing beyond the line feed, so a literal that follows
            // is still there for read_exact().
            while (::recv(fd_, &c, 1, 0) == 1) {
                line.push_back(c);
                if (c == '\n') break;
            }
            owner_.record(line);
            return line;
        }
        std::string read_exact(std::size_t n) {
            std::string out;
            char buf[4096];
            while (out.size() < n) {
                // The request is capped at what is still wanted, so later bytes stay in the
                // socket: for n = 5000, at most 4096 and then the rest.
                ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
                // End of stream or an error gives a result shorter than n, not an exception.
                if (got <= 0) break;
                out.append(buf, static_cast<std::size_t>(got));
            }
            owner_.record(out);
            return out;
        }
        // The tag of a command line ("A001 LOGIN ..." gives "A001").
        static std::string tag_of(const std::string& line) {
            // Without a space, find() gives npos and the whole line comes back, CRLF included.
            return line.substr(0, line.find(' '));
        }
        void close() {
            if (fd_ >= 0) ::close(fd_);
            // Marks the descriptor as gone, so the destructor does nothing after a script has
            // closed the connection itself.
            fd_ = -1;
        }
        ~Conn() { close(); }

      private:
        int fd_;
        ScriptedServer& owner_;
    };

    explicit ScriptedServer(std::function<void(Conn&)> script) {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 4) != 0)
            throw std::runtime_error("scripted server: cannot listen");
        // The port was left at 0, so the kernel picked a free one at bind(); this reads it back
        // for port().
        socklen_t len = sizeof addr;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, once the listener and port are set. A client that connects before accept()
        // runs waits in the backlog.
        thread_ = std::thread([this, script = std::move(script)] {
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            Conn conn(fd, *this);
            script(conn);
        });
    }
    ~ScriptedServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    // Everything the client sent, in order.
    std::string received() {
        // The script thread may be appending at this moment. Reads are recorded before the script
        // can answer them, so once a client has its reply, the command is in here.
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    void record(const std::string& s) {
        std::lock_guard<std::mutex> lock(mutex_);
        received_ += s;
    }

  private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string received_;
};

}  // namespace orvelle::testing
