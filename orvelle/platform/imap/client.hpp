// The network IMAP client: one connection, plain TCP or implicit TLS, in UID mode.
// Commands run one at a time; untagged responses that arrive in between (EXISTS,
// EXPUNGE, flag updates, alerts) are tolerated and ignored unless the command asked
// for them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvelle/platform/imap/command.hpp"
#include "orvelle/platform/imap/parser.hpp"
#include "orvelle/platform/imap/protocol_client.hpp"
#include "orvelle/platform/tls/transport.hpp"

namespace orvelle::imap {

struct ImapClientOptions {
    std::string host;
    int port = 993;
    bool ssl = true;  // implicit TLS
    bool verify_hostname = true;
    // Bounds the connect and every read; nullopt waits for ever.
    std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(10);
    ParserLimits limits;
};

class ImapClient final : public ImapProtocolClient {
  public:
    // Connects, runs the TLS handshake when `ssl`, reads the greeting and learns the
    // capabilities. Failures: OSError (and tls::TimeoutError / tls::TlsError),
    // ImapAbortError for a BYE greeting or garbage.
    explicit ImapClient(const ImapClientOptions& options);
    ~ImapClient() override;

    void login(const std::string& username, const std::string& password) override;
    void select_folder(const std::string& folder) override;
    void unselect_folder() override;
    std::vector<std::string> capabilities() override;
    std::vector<ListEntry> list_folders() override;
    bool folder_exists(const std::string& folder) override;
    void create_folder(const std::string& folder) override;
    std::map<std::string, std::int64_t> folder_status(
        const std::string& folder, const std::vector<std::string>& items) override;
    std::vector<std::uint64_t> search(const std::vector<Value>& criteria) override;
    FetchResult fetch(const std::vector<std::uint64_t>& uids,
                      const std::vector<std::string>& items) override;
    void append(const std::string& folder, const std::string& message,
                const std::vector<std::string>& flags) override;
    void copy(const std::vector<std::uint64_t>& uids, const std::string& folder) override;
    void move(const std::vector<std::uint64_t>& uids, const std::string& folder) override;
    void delete_messages(const std::vector<std::uint64_t>& uids) override;
    void expunge(const std::vector<std::uint64_t>& uids) override;
    void add_flags(const std::vector<std::uint64_t>& uids,
                   const std::vector<std::string>& flags) override;
    void remove_flags(const std::vector<std::uint64_t>& uids,
                      const std::vector<std::string>& flags) override;
    void noop() override;
    std::optional<std::string> find_special_folder(const std::string& attribute) override;

    // Whether the capabilities as last learnt (greeting, LOGIN reply or CAPABILITY) name
    // `name`, in any case.
    bool has_capability(std::string_view name) const;
    // Drops the connection without LOGOUT.
    void close() noexcept;

    struct Result {
        Response tagged;
        std::vector<Response> untagged;
    };
    // Runs one command and returns its tagged reply and the untagged data responses
    // named in `keep` ("FETCH", "LIST", ...); all others are dropped as they arrive, so a
    // server that floods a command with unsolicited responses cannot pile up memory.
    // Transport failures and protocol errors leave the client unusable (ImapAbortError
    // on every later call).
    Result execute(const Command& command, std::vector<std::string> keep = {});
    // execute(), then ImapError with the server's text unless the reply is OK.
    Result run(const Command& command, std::vector<std::string> keep = {});

  private:
    Response read_response();
    void send(const std::string& tag, const Command& command, Result& early,
              const std::vector<std::string>& keep);
    void learn_capabilities(const Result& result, bool ask_when_missing);

    ImapClientOptions options_;
    std::unique_ptr<tls::Transport> transport_;
    ResponseParser parser_;
    std::vector<std::string> capabilities_;
    unsigned long next_tag_ = 1;
    bool broken_ = false;
    std::string broken_reason_;
};

// The well-known names tried, in order, when a server marks no folder with special-use
// attributes.
const std::vector<std::string>& special_folder_fallback_names(std::string_view attribute);

}  // namespace orvelle::imap
