// Account autoconfiguration: the connection records of a new account from its address
// alone, asking the mail-provider configuration database (ISPDB) about the address's
// domain and, when it knows nothing, about the registrable domains of the domain's MX
// hosts in order of preference.
//
// Every failure is raised (no connection, TLS, time-out, an over-long or hostile reply, a
// DNS failure other than "no such domain" or "no MX records", an MX host without a
// registrable domain) and ends the whole autoconfiguration.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvelle/json.hpp"

namespace orvelle::mail {

// The servers one ISPDB document names. Each part is an object, empty when the document
// names no server of its kind: imap {host, port, ssl}, smtp {host, port, ssl, tls}.
struct AutoconfParts {
    Json imap = Json::object();
    Json smtp = Json::object();
};

// One ISPDB look-up of `domain`; nothing for any status but 200.
std::optional<AutoconfParts> get_ispdb_confg(const std::string& domain);

// Reads a status-200 ISPDB document. ValueError when it is not well-formed XML, declares
// entities, has no emailProvider, or its chosen server lacks hostname, port or socketType
// or has a port that is not a decimal number.
AutoconfParts parse_ispdb_document(const std::string& body, const std::string& domain);

// The registrable domains of `domain`'s mail exchanges, lowest preference first; a later
// record of the same registrable domain replaces its preference.
std::vector<std::string> get_mx_record_domain(const std::string& domain);

// (found, {imap_connection, smtp_connection}): both records start as username, password,
// ssl true, ssl_verify_hostname true and take the found keys on top. The password is only
// copied into the records.
std::pair<bool, Json> get_autoconf_settings(const std::string& username,
                                            const std::string& password);

}  // namespace orvelle::mail
