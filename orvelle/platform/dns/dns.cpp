/*
 * Answers two separate questions: which mail exchangers a domain publishes, and which part of a
 * host name could be registered. An MX query passes through a resolver state built for that one
 * call, optionally redirected to a given name server, and the raw reply is then unpacked record by
 * record. The domain question needs no network: it normalises the name, refuses address literals
 * and consults one process-wide suffix list. Failures leave as exceptions, while an empty MX list
 * is an ordinary result.
 */
#include "orvelle/platform/dns/dns.hpp"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fmt/format.h>
#include <libpsl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "orvelle/ascii.hpp"

namespace orvelle::dns {

namespace {

sockaddr_in parse_server(const std::string& text) {
    std::string host = text;
    int port = NS_DEFAULTPORT;
    if (auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        std::string digits = text.substr(colon + 1);
        // The five-digit limit keeps std::stoi within int: 99999 still converts and is then
        // refused by the range check.
        bool ok = !digits.empty() && digits.size() <= 5 &&
                  digits.find_first_not_of("0123456789") == std::string::npos;
        if (ok) port = std::stoi(digits);
        if (!ok || port < 1 || port > 65535) throw DnsError("Invalid name server port in " + text);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw DnsError("Invalid name server address (IPv4 expected): " + text);
    return addr;
}

// Closes the state's sockets however the look-up ends.
struct ResolverState {
    struct __res_state state;
    ResolverState() { std::memset(&state, 0, sizeof state); }
    ~ResolverState() { res_nclose(&state); }
};

std::string strip_dot(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

const psl_ctx_t* psl() {
    // The system's list (updated with the publicsuffix package) when it is newer than the
    // copy built into libpsl; kept for the life of the process.
    static const psl_ctx_t* ctx = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest ? latest : psl_builtin();
    }();
    return ctx;
}

// Brackets are removed first, so "[::1]" is tested as "::1". The buffer is sized for IPv6 and
// therefore holds either result.
bool is_ip_literal(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    std::string inner = host;
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']')
        inner = inner.substr(1, inner.size() - 2);
    return inet_pton(AF_INET, inner.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, inner.c_str(), buffer) == 1;
}

}  // namespace

std::vector<MxRecord> query_mx(const std::string& domain, const ResolverOptions& options) {
    ResolverState resolver;
    res_state statp = &resolver.state;
    if (res_ninit(statp) != 0) throw DnsError("The resolver could not be initialised");
    if (!options.server.empty()) {
        sockaddr_in server = parse_server(options.server);
        // IPv6 servers of the system's configuration live in the extension slots (allocated
        // by res_ninit) and would take precedence over nsaddr_list.
        for (int i = 0; i < MAXNS; ++i) {
            std::free(statp->_u._ext.nsaddrs[i]);
            // Cleared because res_nclose frees these slots too when the state is destroyed.
            statp->_u._ext.nsaddrs[i] = nullptr;
        }
        statp->nsaddr_list[0] = server;
        statp->nscount = 1;
    }
    statp->retrans = static_cast<int>(options.timeout.count());
    statp->retry = options.attempts;

    // Room for the largest possible DNS message, so a long reply over TCP still fits.
    std::vector<unsigned char> answer(NS_MAXMSG);
    // Asks for the name exactly as given; the resolver's search domains are not appended.
    int length = res_nquery(statp, domain.c_str(), ns_c_in, ns_t_mx, answer.data(),
                            static_cast<int>(answer.size()));
    if (length < 0) {
        switch (statp->res_h_errno) {
            case HOST_NOT_FOUND:  // the domain does not exist
            case NO_DATA:         // it exists without MX records
                return {};
            case TRY_AGAIN:
                throw DnsError(fmt::format(
                    "No answer to the MX query for {} (time-out or server failure)", domain));
            default:
                throw DnsError(fmt::format("The MX query for {} failed", domain));
        }
    }

    ns_msg message;
    if (ns_initparse(answer.data(), length, &message) != 0)
        throw DnsError(fmt::format("The answer to the MX query for {} does not parse", domain));
    std::vector<MxRecord> records;
    int count = ns_msg_count(message, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&message, ns_s_an, i, &rr) != 0)
            throw DnsError(fmt::format("The answer to the MX query for {} does not parse", domain));
        if (ns_rr_type(rr) != ns_t_mx || ns_rr_class(rr) != ns_c_in) continue;  // CNAMEs on the way
        // Two bytes of preference plus at least one byte of name; the reads below rely on it.
        if (ns_rr_rdlen(rr) < 3)
            throw DnsError(
                fmt::format("The answer to the MX query for {} holds a short record", domain));
        const unsigned char* rdata = ns_rr_rdata(rr);
        char name[NS_MAXDNAME];
        // Names may be compressed into pointers to earlier parts of the message, so the expansion
        // needs the whole message's bounds, not just this record.
        if (dn_expand(ns_msg_base(message), ns_msg_end(message), rdata + 2, name, sizeof name) < 0)
            throw DnsError(
                fmt::format("The answer to the MX query for {} holds a bad host name", domain));
        // A record whose exchange is the root name "." is kept, with an empty exchange.
        records.push_back({static_cast<int>(ns_get16(rdata)), strip_dot(name)});
    }
    return records;
}

std::string registrable_domain(const std::string& host) {
    const std::string name = ascii_lower(strip_dot(host));
    if (name.empty() || is_ip_literal(name))
        throw PublicSuffixError(
            fmt::format("{} has no registrable domain", host.empty() ? "An empty host" : host));
    // The result points into name, so it is copied into the returned string before name is
    // destroyed.
    const char* found = psl_registrable_domain(psl(), name.c_str());
    if (!found) throw PublicSuffixError(fmt::format("{} has no registrable domain", host));
    return found;
}

}  // namespace orvelle::dns
