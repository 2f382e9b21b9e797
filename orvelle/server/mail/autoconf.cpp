/*
 * Works out IMAP and SMTP connection records from a user name by asking a provider database over
 * HTTPS. The domain after the @ is asked first; if the database has no document for it, the
 * domains of its mail exchangers are asked in turn until one answers. A document found is parsed
 * strictly, and the first matching server of each kind is laid over default records that already
 * hold the user name and password. No state is kept between calls, and errors pass straight
 * through to the caller.
 */
#include "orvelle/server/mail/autoconf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <pugixml.hpp>

#include "orvelle/errors.hpp"
#include "orvelle/log.hpp"
#include "orvelle/platform/dns/dns.hpp"
#include "orvelle/platform/https/https.hpp"
#include "orvelle/settings/constants.hpp"

namespace orvelle::mail {

namespace {

// The account setup request waits for these, so they stay well below what a person
// would wait for a form.
https::Options ispdb_request_options() {
    // These limits hold for one request. A domain the database does not know leads to one more
    // request per MX domain tried, so the waits can add up.
    https::Options options;
    options.connect_timeout = std::chrono::seconds(5);
    options.timeout = std::chrono::seconds(10);
    // Provider documents are a few kilobytes.
    options.max_body_bytes = 256 * 1024;
    return options;
}

dns::ResolverOptions resolver_options() {
    dns::ResolverOptions options;
    options.server = constants::env().DNS_SERVER;
    options.timeout = std::chrono::seconds(3);
    options.attempts = 2;
    return options;
}

bool only_space(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// Decimal digits, optionally surrounded by white space (documents are often indented).
int read_port(const std::string& text, const std::string& domain) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    std::string digits = begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
    // The order of the tests matters: stoi sees at most five characters, all of them digits, so it
    // can neither overflow nor throw. A port written as 993 between line breaks and spaces gives
    // 993, while 99999 and 993a are refused.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos || std::stoi(digits) > 65535)
        throw ValueError(
            fmt::format("Invalid port in the ISPDB document for {}: '{}'", domain, text));
    return std::stoi(digits);
}

std::string required_text(const pugi::xml_node& server, const char* name,
                          const std::string& domain) {
    pugi::xml_node child = server.child(name);
    if (!child)
        throw ValueError(fmt::format("The ISPDB document for {} has a {} server without {}", domain,
                                     server.attribute("type").value(), name));
    // An element that is present but empty gives an empty string, which read_port then refuses in
    // the case of a port.
    return child.child_value();
}

// host, port, ssl of the first `element` child whose type is exactly `type`.
Json read_server(const pugi::xml_node& provider, const char* element, const char* type,
                 const std::string& domain) {
    // Stays empty when no server matches, and the starting values of that record then stand.
    Json part = Json::object();
    for (pugi::xml_node server : provider.children(element)) {
        if (std::string(server.attribute("type").value()) != type) continue;
        std::string host = required_text(server, "hostname", domain);
        int port = read_port(required_text(server, "port", domain), domain);
        std::string socket_type = required_text(server, "socketType", domain);
        part["host"] = host;
        part["port"] = port;
        part["ssl"] = socket_type == "SSL";
        // For SMTP, a socketType of SSL gives ssl true and tls false, and STARTTLS gives ssl false
        // and tls true. The key is left out for IMAP because check_connection_records refuses
        // `tls` in an IMAP record.
        if (std::string(type) == "smtp") part["tls"] = socket_type == "STARTTLS";
        // Later servers of the same type are not read, so a malformed port in one of them does not
        // fail the document.
        break;
    }
    return part;
}

}  // namespace

AutoconfParts parse_ispdb_document(const std::string& body, const std::string& domain) {
    pugi::xml_document document;
    // With parse_doctype the declaration becomes a node we can refuse; pugixml never expands
    // entities other than the five predefined ones.
    unsigned flags = pugi::parse_default | pugi::parse_doctype;
    pugi::xml_parse_result result = document.load_buffer(body.data(), body.size(), flags);
    if (!result)
        throw ValueError(
            fmt::format("The ISPDB reply for {} is not well-formed XML: {} at offset {}", domain,
                        result.description(), result.offset));
    pugi::xml_node root;
    for (pugi::xml_node node : document.children()) {
        if (node.type() == pugi::node_doctype)
            throw ValueError(
                fmt::format("The ISPDB reply for {} declares a document type; refused", domain));
        if (node.type() == pugi::node_pcdata && !only_space(node.value()))
            throw ValueError(fmt::format(
                "The ISPDB reply for {} is not well-formed XML: text outside the root", domain));
        if (node.type() != pugi::node_element) continue;
        if (root)
            throw ValueError(
                fmt::format("The ISPDB reply for {} has more than one root element", domain));
        root = node;
    }
    if (!root)
        throw ValueError(fmt::format("The ISPDB reply for {} holds no XML document", domain));
    pugi::xml_node provider = root.child("emailProvider");
    if (!provider)
        throw ValueError(fmt::format("The ISPDB reply for {} has no emailProvider", domain));

    AutoconfParts parts;
    parts.imap = read_server(provider, "incomingServer", "imap", domain);
    parts.smtp = read_server(provider, "outgoingServer", "smtp", domain);
    return parts;
}

std::optional<AutoconfParts> get_ispdb_confg(const std::string& domain) {
    log::debug(fmt::format("Looking up thunderbird autoconfig for {}", domain));
    // The domain comes from what the user typed, so it is encoded to stay a single path segment
    // even if it holds a slash or a question mark.
    std::string url = constants::env().ISPDB_URL + "/v1.1/" + https::encode_path_segment(domain);
    https::Response response = https::get(url, ispdb_request_options());
    // A 404 and a 500 are treated alike: the caller moves on to the next domain. A request that
    // throws ends the search instead.
    if (response.status != 200) return std::nullopt;
    AutoconfParts parts = parse_ispdb_document(response.body, domain);
    log::debug(fmt::format("Autoconf settings for {}: imap={}, smtp={}", domain,
                           dump_json(parts.imap), dump_json(parts.smtp)));
    return parts;
}

std::vector<std::string> get_mx_record_domain(const std::string& domain) {
    log::debug(fmt::format("Fetching MX records for {}", domain));
    std::vector<std::string> domains;  // first-seen order
    std::map<std::string, int> preference;
    for (const auto& record : dns::query_mx(domain, resolver_options())) {
        // A null MX (RFC 7505, exchange ".") says the domain takes no mail at all.
        if (record.exchange.empty()) continue;
        std::string registrable = dns::registrable_domain(record.exchange);
        // Must come before the preference is stored; the other way round the key would already
        // exist and no domain would be added.
        if (!preference.count(registrable)) domains.push_back(registrable);
        // With example.com at 10, example.net at 20 and example.com again at 30, example.com ends
        // at 30 and example.net is asked first.
        preference[registrable] = record.preference;
    }
    // Being stable, the sort keeps domains of equal preference in the order the DNS reply gave
    // them.
    std::stable_sort(
        domains.begin(), domains.end(),
        [&](const std::string& a, const std::string& b) { return preference[a] < preference[b]; });
    return domains;
}

std::pair<bool, Json> get_autoconf_settings(const std::string& username,
                                            const std::string& password) {
    auto start_record = [&] {
        Json record = Json::object();
        record["username"] = username;
        record["password"] = password;
        record["ssl"] = true;
        record["ssl_verify_hostname"] = true;
        return record;
    };
    Json settings = Json::object();
    settings["imap_connection"] = start_record();
    settings["smtp_connection"] = start_record();

    // The last @ counts, since a quoted local part may hold one itself. A user name without @ is
    // taken as the domain as a whole.
    auto at = username.rfind('@');
    std::string domain = at == std::string::npos ? username : username.substr(at + 1);

    std::optional<AutoconfParts> found = get_ispdb_confg(domain);
    if (!found) {
        // MX records are queried only after the address's own domain gave nothing, and the first
        // domain with a document ends the loop.
        for (const auto& mx_domain : get_mx_record_domain(domain)) {
            found = get_ispdb_confg(mx_domain);
            if (found) break;
        }
    }
    if (!found) return {false, settings};
    // Found keys replace the starting ones, so ssl can turn from true to false here. The parts
    // never hold username or password, which therefore stay as given.
    for (const auto& [key, value] : found->imap.items()) settings["imap_connection"][key] = value;
    for (const auto& [key, value] : found->smtp.items()) settings["smtp_connection"][key] = value;
    return {true, settings};
}

}  // namespace orvelle::mail
