// MX look-ups through the system's stub resolver (libresolv), with resolver state of
// each call's own so that look-ups on many threads do not share anything, and the
// registrable domain of a host name from the Public Suffix List.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "orvelle/errors.hpp"

namespace orvelle::dns {

// No answer within the time limit, no reachable name server, a server failure or refusal,
// or an answer that does not parse.
ORVELLE_ERROR_KIND(DnsError, OSError);
// A host name that has no registrable domain (a public suffix itself, one label, an IP
// address literal).
ORVELLE_ERROR_KIND(PublicSuffixError, ValueError);

struct MxRecord {
    int preference = 0;
    std::string exchange;  // as in the answer, trailing dot removed
    bool operator==(const MxRecord&) const = default;
};

struct ResolverOptions {
    // "127.0.0.1:5353" or "127.0.0.1" (port 53): ask this IPv4 name server instead of
    // those of the system's resolver configuration. Empty: the system's.
    std::string server;
    // Per try; the resolver tries `attempts` times per server.
    std::chrono::seconds timeout{3};
    int attempts = 2;
};

// The MX records of `domain` in the answer's order. A domain that does not exist, or that
// has no MX records, gives an empty list; every other failure is DnsError.
std::vector<MxRecord> query_mx(const std::string& domain, const ResolverOptions& options = {});

// The public suffix of `host` with the one label in front of it ("mx.example.co.uk" gives
// "example.co.uk"). The host is lower-cased and a trailing dot dropped first.
// PublicSuffixError when there is none.
std::string registrable_domain(const std::string& host);

}  // namespace orvelle::dns
