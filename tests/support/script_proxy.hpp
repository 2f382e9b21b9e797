// Runs our loopback TCP fault proxy (tests/tools/faultproxy.py) between the client and the
// test stack for the life of the object, and tells where it listens.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvelle::testkit {

class ScriptProxy {
  public:
    // `script` is run by the system interpreter with `arguments`; it prints
    // "LISTEN host port" once ready and one line per connection event after it.
    ScriptProxy(const std::string& script, const std::vector<std::string>& arguments) {
        char name[] = "/tmp/orvelle-proxy-XXXXXX";
        int fd = ::mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        output_ = name;
        // Everything the child needs is built before fork: it may only exec.
        std::vector<std::string> args = {"/usr/bin/python3", script};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::dup2(fd, STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fd);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(output_);
            std::string word;
            if (in >> word && word == "LISTEN" && in >> host_ >> port_) return;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("proxy exited before listening");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
        throw std::runtime_error("proxy did not start");
    }

    ~ScriptProxy() {
        stop();
        ::unlink(output_.c_str());
    }
    ScriptProxy(const ScriptProxy&) = delete;
    ScriptProxy& operator=(const ScriptProxy&) = delete;

    const std::string& host() const { return host_; }
    int port() const { return port_; }

    // How many event lines mention `event` ("accept", "drop", "stall", ...).
    int count_events(const std::string& event) const {
        std::ifstream in(output_);
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            if (line.find("\"event\": \"" + event + "\"") != std::string::npos) ++n;
        return n;
    }

    // Every event line so far, in order.
    std::vector<std::string> event_lines() const {
        std::ifstream in(output_);
        std::vector<std::string> out;
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("{", 0) == 0) out.push_back(line);
        return out;
    }

    void signal(int sig) const { ::kill(pid_, sig); }

    // Waits until at least `n` lines mention `event`; false after 10 seconds.
    bool wait_for_events(const std::string& event, int n) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (count_events(event) >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::string output_;
    std::string host_;
    int port_ = 0;
};

inline std::string fault_proxy_script() {
    return std::string(ORVELLE_SOURCE_DIR) + "/tests/tools/faultproxy.py";
}

}  // namespace orvelle::testkit
