/*
 * Runs IMAP commands over one connection and matches the server's replies to them. The constructor
 * connects, checks the greeting and learns the capabilities; after that commands go through
 * execute(), which has send() write the command and then reads responses until the tagged one
 * arrives. Bytes from the transport pass through the parser, which may hold several responses at
 * once. An exception during an exchange marks the client as broken, and later commands are
 * refused. There is no locking, so callers must not overlap commands.
 */
#include "orvelle/platform/imap/client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "orvelle/ascii.hpp"
#include "orvelle/platform/imap/decode.hpp"

namespace orvelle::imap {

ImapClient::ImapClient(const ImapClientOptions& options)
    : options_(options), parser_(options.limits) {
    transport_ = tls::Transport::connect(options.host, options.port, options.timeout);
    // The destructor does not run for an object whose constructor throws, so the connection is
    // closed here before the error goes on.
    try {
        if (options.ssl) transport_->start_tls(tls::TlsOptions{options.verify_hostname});
        Response greeting = read_response();
        if (greeting.kind != Response::Kind::Untagged || !greeting.is_status())
            throw ImapProtocolError("unexpected greeting: " + greeting.text);
        if (greeting.status == "BYE") throw ImapAbortError(greeting.text);
        if (greeting.status != "OK" && greeting.status != "PREAUTH")
            throw ImapProtocolError("unexpected greeting: " + greeting.status + " " +
                                    greeting.text);
        // The greeting takes the tagged slot, because learn_capabilities() looks there first. If
        // it lists no capabilities, a CAPABILITY command is sent.
        Result r;
        r.tagged = greeting;
        learn_capabilities(r, true);
    } catch (...) {
        close();
        throw;
    }
}

ImapClient::~ImapClient() {
    close();
}

void ImapClient::close() noexcept {
    if (transport_) transport_->close();
    broken_ = true;
    // An earlier reason is kept, so later calls report the original failure and not just the
    // closing.
    if (broken_reason_.empty()) broken_reason_ = "connection closed";
}

bool ImapClient::has_capability(std::string_view name) const {
    return std::any_of(capabilities_.begin(), capabilities_.end(),
                       [&](const std::string& c) { return ascii_iequals(c, name); });
}

Response ImapClient::read_response() {
    char buffer[65536];
    for (;;) {
        // Responses already buffered are handed out before the socket is read. If one read brings
        // two, the second must come from here, or the client could wait for data that has already
        // arrived.
        if (auto r = parser_.next()) return std::move(*r);
        std::size_t n = transport_->read_some(buffer, sizeof buffer);
        if (n == 0) throw ImapAbortError("connection closed by the server (EOF)");
        parser_.feed(std::string_view(buffer, n));
    }
}

namespace {

// An empty keep list drops everything. The comparison is case-sensitive, so callers pass names in
// capitals, such as "FETCH".
bool wanted(const Response& r, const std::vector<std::string>& keep) {
    if (r.is_status() || keep.empty()) return false;
    std::string name = r.name();
    return std::find(keep.begin(), keep.end(), name) != keep.end();
}

}  // namespace

void ImapClient::send(const std::string& tag, const Command& command, Result& early,
                      const std::vector<std::string>& keep) {
    // Non-synchronising literals go out with the line; otherwise each literal waits for
    // the server's "+" (and a tagged reply instead of "+" ends the command).
    bool literal_plus = has_capability("LITERAL+");
    bool literal_minus = has_capability("LITERAL-");
    std::string out = tag + " ";
    for (const auto& piece : command.pieces()) {
        out += piece.text;
        if (!piece.has_literal) continue;
        // With only LITERAL-, a 12-byte literal is announced as {12+} and sent at once, while one
        // of 5000 bytes is announced as {5000} and waits for the server.
        bool sync = !(literal_plus || (literal_minus && piece.literal.size() <= 4096));
        out += fmt::format("{{{}{}}}\r\n", piece.literal.size(), sync ? "" : "+");
        if (sync) {
            transport_->write_all(out);
            out.clear();
            for (;;) {
                Response r = read_response();
                if (r.kind == Response::Kind::Continuation) break;
                if (r.kind == Response::Kind::Tagged) {
                    if (r.tag != tag)
                        throw ImapProtocolError("tagged response for an unknown command: " + r.tag);
                    // The filled tag tells execute() that the command is already finished; the
                    // literal and the rest of the command are not sent.
                    early.tagged = std::move(r);
                    return;
                }
                if (r.status == "BYE") throw ImapAbortError(r.text);
                if (wanted(r, keep)) early.untagged.push_back(std::move(r));
            }
            transport_->write_all(piece.literal);
        } else {
            out += piece.literal;
        }
    }
    out += "\r\n";
    transport_->write_all(out);
}

ImapClient::Result ImapClient::execute(const Command& command, std::vector<std::string> keep) {
    if (broken_) throw ImapAbortError("connection is not usable: " + broken_reason_);
    // Three digits are a minimum width: A001, then A999 is followed by A1000.
    std::string tag = fmt::format("A{:03}", next_tag_++);
    Result result;
    try {
        send(tag, command, result, keep);
        if (!result.tagged.tag.empty()) return result;  // refused before a literal
        for (;;) {
            Response r = read_response();
            switch (r.kind) {
                case Response::Kind::Tagged:
                    if (r.tag != tag)
                        throw ImapProtocolError("tagged response for an unknown command: " + r.tag);
                    result.tagged = std::move(r);
                    return result;
                case Response::Kind::Continuation:
                    throw ImapProtocolError("unexpected continuation request");
                case Response::Kind::Untagged:
                    // BYE ends the exchange even if a tagged reply might still follow.
                    if (r.status == "BYE") throw ImapAbortError(r.text.empty() ? "BYE" : r.text);
                    if (wanted(r, keep)) result.untagged.push_back(std::move(r));
                    break;
            }
        }
    } catch (const std::exception& e) {
        // Whatever broke mid-exchange (time-out, EOF, garbage), the stream can no longer
        // be trusted to be in step with our tags.
        broken_reason_ = e.what();
        if (transport_) transport_->close();
        broken_ = true;
        throw;
    }
}

// The ImapError is thrown after execute() has returned, outside its catch block, so a NO or BAD
// reply leaves the connection usable.
ImapClient::Result ImapClient::run(const Command& command, std::vector<std::string> keep) {
    Result r = execute(command, std::move(keep));
    if (r.tagged.status != "OK")
        throw ImapError(r.tagged.text.empty() ? r.tagged.status : r.tagged.text);
    return r;
}

// Untagged responses override the tagged reply, and the last list found wins. If none is found,
// the previous list stays. The query goes through run() directly, so a server that reports nothing
// is asked once and not in a loop.
void ImapClient::learn_capabilities(const Result& result, bool ask_when_missing) {
    std::optional<std::vector<std::string>> caps = decode_capabilities(result.tagged);
    for (const auto& r : result.untagged)
        if (auto c = decode_capabilities(r)) caps = std::move(c);
    if (!caps && ask_when_missing) {
        Result r = run(Command().raw("CAPABILITY"), {"CAPABILITY"});
        for (const auto& u : r.untagged)
            if (auto c = decode_capabilities(u)) caps = std::move(c);
    }
    if (caps) capabilities_ = std::move(*caps);
}

void ImapClient::login(const std::string& username, const std::string& password) {
    // execute() is used instead of run() so that a refusal becomes ImapLoginError. The client is
    // not marked broken by it.
    Result r = execute(Command().raw("LOGIN").string(username).string(password), {"CAPABILITY"});
    if (r.tagged.status != "OK")
        throw ImapLoginError(r.tagged.text.empty() ? r.tagged.status : r.tagged.text);
    // Servers announce more after authentication (UNSELECT, UIDPLUS, SPECIAL-USE...).
    learn_capabilities(r, true);
}

std::vector<std::string> ImapClient::capabilities() {
    Result r = run(Command().raw("CAPABILITY"), {"CAPABILITY"});
    // The command just sent was CAPABILITY itself, so asking again would gain nothing.
    learn_capabilities(r, false);
    return capabilities_;
}

void ImapClient::noop() {
    run(Command().raw("NOOP"));
}

}  // namespace orvelle::imap
