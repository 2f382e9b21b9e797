// Loopback stand-ins for the outside services of autoconfiguration and contact icons: an
// HTTPS server with the test mail stack's certificate (trusted through SSL_CERT_FILE), and
// the small DNS server of tests/tools answering from a zone file.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mailstack/mailstack_env.hpp"
#include "orvelle/json.hpp"

// Handed to posix_spawn(), so the DNS script runs with this process's environment.
extern char** environ;

namespace orvelle::testing {

// Trust the stack's CA for every TLS connection of this process (OpenSSL reads the
// variable whenever a context loads its default paths).
inline void trust_mailstack_ca() {
    // The stack description is loaded on the first call and kept, while the variable is set again
    // on each call, which undoes a change made in between.
    static const Mailstack stack = Mailstack::load();
    ::setenv("SSL_CERT_FILE", stack.ca().c_str(), 1);
}

// Requests arrive on the server's threads while the test thread swaps the handler and reads the
// log. One mutex guards both the handler and the list.
class LoopbackHttps {
  public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Returns once the server is running, so a test can connect straight away.
    LoopbackHttps() {
        Mailstack stack = Mailstack::load();
        std::string dir = stack.dir();
        server_ = std::make_unique<httplib::SSLServer>((dir + "/tls/cert.pem").c_str(),
                                                       (dir + "/tls/key.pem").c_str());
        // The pattern matches every path, so a GET is recorded even when the handler has no answer
        // for it.
        server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            Handler handler;
            {
                // The handler is copied under the lock and called outside it. A slow one, such as
                // a stalling reply, thus does not block requests() or on_request().
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(req.target);
                handler = handler_;
            }
            if (handler) {
                handler(req, res);
            } else {
                res.status = 404;
            }
        });
        // Binding happens here, before the thread starts, so the port is known. Listening blocks
        // and therefore gets a thread of its own; the loop after it waits until the server reports
        // that it runs.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~LoopbackHttps() {
        // Stopping makes the listening call return, without which join() would wait forever. The
        // join is required too: destroying a running std::thread ends the process.
        server_->stop();
        thread_.join();
    }

    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    void on_request(Handler handler) {
        // Takes effect with the next request; one already being served keeps its own copy of the
        // handler.
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = std::move(handler);
    }
    // Request targets (path and query, as sent) in arrival order.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.clear();
    }

  private:
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    Handler handler_;
    std::vector<std::string> requests_;
};

// tests/tools/dnsserver.py on a free loopback port, answering from `zone`.
class LoopbackDns {
  public:
    explicit LoopbackDns(const Json& zone) {
        // A writable array, since mkdtemp() replaces the XXXXXX in place.
        char pattern[] = "/tmp/orvelle-dns-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        // Written before the script starts, so it finds its zone file.
        set_zone(zone);
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The script's standard output becomes the write end of the pipe, and its copy of the read
        // end is closed.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string script = std::string(ORVELLE_SOURCE_DIR) + "/tests/tools/dnsserver.py";
        std::string zone_path = dir_ + "/zone.json";
        std::string log_path = dir_ + "/queries.log";
        // argv takes pointers into these strings, so the vector must not change once they have
        // been collected and has to live until the spawn. The list ends with a null pointer, as
        // exec requires.
        std::vector<std::string> args = {"/usr/bin/python3", script, zone_path, "--log", log_path};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start dnsserver.py");
        // The child has its own copy of the write end by now. The parent's copy is closed next;
        // otherwise fgets() would wait forever for a script that died without printing.
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        FILE* stream = ::fdopen(out[0], "r");
        char line[64] = {0};
        // Blocks until the script prints its first line. "PORT 5300" sets port_ to 5300; the end
        // of the stream or other text is an error.
        if (!std::fgets(line, sizeof line, stream) || std::sscanf(line, "PORT %d", &port_) != 1)
            throw std::runtime_error("dnsserver.py did not report its port");
        // Closes the descriptor underneath as well, so out[0] needs no close() of its own.
        std::fclose(stream);
    }
    ~LoopbackDns() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        // Comes after waitpid(), when the script can no longer write to its log there.
        std::filesystem::remove_all(dir_);
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // The temporary stream is closed at the end of the statement, so the whole file is written
    // when this returns.
    void set_zone(const Json& zone) { std::ofstream(dir_ + "/zone.json") << zone.dump(); }
    // The names asked so far, in order; clear_queries() forgets them.
    std::vector<std::string> queries() const {
        std::vector<std::string> names;
        // A log that does not exist, as after clear_queries(), reads as an empty list.
        std::ifstream in(dir_ + "/queries.log");
        for (std::string line; std::getline(in, line);) names.push_back(line);
        return names;
    }
    void clear_queries() const { std::filesystem::remove(dir_ + "/queries.log"); }

  private:
    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// An ISPDB document naming one IMAP and one SMTP server.
inline std::string ispdb_document(const std::string& imap_host, int imap_port,
                                  const std::string& imap_socket, const std::string& smtp_host,
                                  int smtp_port, const std::string& smtp_socket,
                                  const std::string& incoming_type = "imap") {
    // The values go in as they are, without XML escaping. incoming_type changes the first server
    // only: with "pop3" the document names no IMAP server.
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\"?>\n<clientConfig version=\"1.1\">\n <emailProvider id=\"x\">\n"
        << "  <incomingServer type=\"" << incoming_type << "\">\n   <hostname>" << imap_host
        << "</hostname>\n"
        << "   <port>" << imap_port << "</port>\n   <socketType>" << imap_socket
        << "</socketType>\n"
        << "  </incomingServer>\n"
        << "  <outgoingServer type=\"smtp\">\n   <hostname>" << smtp_host << "</hostname>\n"
        << "   <port>" << smtp_port << "</port>\n   <socketType>" << smtp_socket
        << "</socketType>\n"
        << "  </outgoingServer>\n </emailProvider>\n</clientConfig>\n";
    return xml.str();
}

}  // namespace orvelle::testing
