#include "orvelle/platform/imap/envelope.hpp"

#include <array>
#include <cstdint>
#include <cctype>
#include <string>
#include <vector>

#include "orvelle/ascii.hpp"

namespace orvelle::imap {

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

int to_int(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// The first three bytes of a word in lower case, packed into one number: a name compares
// with a table of them in one step.
std::uint32_t lower3(std::string_view token) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(ascii_lower(token[0]))) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(ascii_lower(token[1]))) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(ascii_lower(token[2])));
}

constexpr std::uint32_t packed3(const char (&name)[4]) {
    return static_cast<std::uint32_t>(name[0]) << 16 | static_cast<std::uint32_t>(name[1]) << 8 |
           static_cast<std::uint32_t>(name[2]);
}

int month_number(std::string_view token) {
    static constexpr std::array<std::uint32_t, 12> MONTHS = {
        packed3("jan"), packed3("feb"), packed3("mar"), packed3("apr"), packed3("may"), packed3("jun"),
        packed3("jul"), packed3("aug"), packed3("sep"), packed3("oct"), packed3("nov"), packed3("dec")};
    if (token.size() < 3) return 0;
    const std::uint32_t word = lower3(token);
    for (int i = 0; i < 12; ++i)
        if (word == MONTHS[i]) return i + 1;
    return 0;
}

bool is_day_name(std::string_view token) {
    static constexpr std::array<std::uint32_t, 7> DAYS = {packed3("mon"), packed3("tue"), packed3("wed"),
                                                          packed3("thu"), packed3("fri"), packed3("sat"),
                                                          packed3("sun")};
    if (token.size() < 3) return false;
    const std::uint32_t word = lower3(token);
    for (std::uint32_t d : DAYS)
        if (word == d) return true;
    return false;
}

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// Up to sixteen words of a date; a date has six.
class DateTokens {
public:
    void push_back(std::string_view token) { tokens_[count_++] = token; }
    std::size_t size() const { return count_; }
    std::string_view operator[](std::size_t i) const { return tokens_[i]; }

private:
    std::array<std::string_view, 16> tokens_;
    std::size_t count_ = 0;
};

// The words of a date without comments: runs between blanks, commas and line breaks.
DateTokens split_date(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == ',' || c == '\t' || c == '\r' || c == '\n'; };
    DateTokens tokens;
    std::size_t i = 0;
    while (i < s.size() && tokens.size() < 16) {
        while (i < s.size() && blank(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && !blank(s[i])) ++i;
        if (i > start) tokens.push_back(s.substr(start, i - start));
    }
    return tokens;
}

// Words of the date with comments removed and commas treated as blanks, written into
// `buffer` (at least text.size() long).
DateTokens date_tokens(std::string_view text, char* buffer) {
    char* o = buffer;
    int depth = 0;
    for (char c : text) {
        if (c == '(') {
            ++depth;
            *o++ = ' ';
        } else if (c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            *o++ = (c == ',' || c == '\t' || c == '\r' || c == '\n') ? ' ' : c;
        }
    }
    return split_date(std::string_view(buffer, static_cast<std::size_t>(o - buffer)));
}

// Minutes east of UTC for a zone word; nullopt for "-0000" and names with no known offset.
// Sets `valid` false for a numeric zone out of range.
std::optional<int> zone_offset(std::string_view zone, bool& valid) {
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-') && all_digits(zone.substr(1))) {
        int hours = to_int(zone.substr(1, 2)), minutes = to_int(zone.substr(3, 2));
        if (hours > 23 || minutes > 59) {
            valid = false;
            return std::nullopt;
        }
        int offset = hours * 60 + minutes;
        if (zone[0] == '-') {
            if (offset == 0) return std::nullopt;  // -0000: the zone is unknown
            offset = -offset;
        }
        return offset;
    }
    static constexpr std::pair<std::string_view, int> NAMED[] = {
        {"ut", 0},       {"utc", 0},      {"gmt", 0},      {"z", 0},        {"est", -5 * 60},
        {"edt", -4 * 60}, {"cst", -6 * 60}, {"cdt", -5 * 60}, {"mst", -7 * 60}, {"mdt", -6 * 60},
        {"pst", -8 * 60}, {"pdt", -7 * 60}};
    for (auto& [name, offset] : NAMED)
        if (ascii_iequals(zone, name)) return offset;
    return std::nullopt;
}

std::optional<std::string> text_of(const Value& v) {
    if (v.has_text()) return v.text;
    if (v.is_number()) return std::to_string(v.number);
    return std::nullopt;
}

std::vector<Address> addresses_of(const Value& v) {
    std::vector<Address> out;
    for_each_address(v, [&](const std::vector<Value>& entry) {
        out.push_back(Address{text_of(entry[0]), text_of(entry[1]), text_of(entry[2]), text_of(entry[3])});
    });
    return out;
}

}  // namespace

std::optional<DateTime> parse_rfc5322_date(std::string_view text) {
    char local[128];
    std::string storage;
    DateTokens tokens;
    if (text.find('(') == std::string_view::npos) {
        tokens = split_date(text);  // nothing to remove: the words are read in place
    } else {
        if (text.size() > sizeof local) storage.resize(text.size());
        tokens = date_tokens(text, text.size() > sizeof local ? storage.data() : local);
    }
    std::size_t i = 0;
    if (i < tokens.size() && is_day_name(tokens[i]) && !all_digits(tokens[i])) ++i;
    if (i + 3 > tokens.size()) return std::nullopt;

    DateTime dt;
    // "14 Dec 2020" as RFC 5322 writes it, or "Dec 14 2020" as some mailers do.
    if (all_digits(tokens[i]) && month_number(tokens[i + 1])) {
        if (tokens[i].size() > 2) return std::nullopt;
        dt.day = to_int(tokens[i]);
        dt.month = month_number(tokens[i + 1]);
    } else if (month_number(tokens[i]) && all_digits(tokens[i + 1]) && tokens[i + 1].size() <= 2) {
        dt.month = month_number(tokens[i]);
        dt.day = to_int(tokens[i + 1]);
    } else {
        return std::nullopt;
    }
    i += 2;
    std::string_view year = tokens[i++];
    if (!all_digits(year) || year.size() < 2 || year.size() > 4) return std::nullopt;
    dt.year = to_int(year);
    if (year.size() == 2) dt.year += dt.year < 50 ? 2000 : 1900;
    else if (year.size() == 3) dt.year += 1900;

    if (i >= tokens.size()) return std::nullopt;
    std::string_view time = tokens[i++];
    std::array<int, 3> hms = {0, 0, 0};
    int parts = 0;
    while (!time.empty()) {
        std::size_t colon = time.find(':');
        std::string_view field = time.substr(0, colon);
        if (parts == 3 || !all_digits(field) || field.size() > 2) return std::nullopt;
        hms[parts++] = to_int(field);
        time = colon == std::string_view::npos ? std::string_view{} : time.substr(colon + 1);
        if (colon != std::string_view::npos && time.empty()) return std::nullopt;
    }
    if (parts < 2) return std::nullopt;
    dt.hour = hms[0], dt.minute = hms[1], dt.second = hms[2];
    if (dt.second == 60) dt.second = 59;  // a leap second; no clock type holds it
    if (dt.year < 1 || dt.month < 1 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month) ||
        dt.hour > 23 || dt.minute > 59 || dt.second > 59)
        return std::nullopt;

    if (i < tokens.size()) {
        bool valid = true;
        dt.utc_offset_minutes = zone_offset(tokens[i], valid);
        if (!valid) return std::nullopt;
    }
    return dt;
}

const std::vector<Value>& envelope_fields(const Value& value) {
    if (!value.is_list() || value.list.size() < 10)
        throw ImapProtocolError("ENVELOPE is not a list of ten fields");
    return value.list;
}

Envelope decode_envelope(const Value& value) {
    const auto& f = envelope_fields(value);
    Envelope env;
    env.date_text = text_of(f[ENVELOPE_DATE]);
    if (env.date_text) env.date = parse_rfc5322_date(*env.date_text);
    env.subject = text_of(f[ENVELOPE_SUBJECT]);
    env.from = addresses_of(f[ENVELOPE_FROM]);
    env.sender = addresses_of(f[ENVELOPE_SENDER]);
    env.reply_to = addresses_of(f[ENVELOPE_REPLY_TO]);
    env.to = addresses_of(f[ENVELOPE_TO]);
    env.cc = addresses_of(f[ENVELOPE_CC]);
    env.bcc = addresses_of(f[ENVELOPE_BCC]);
    env.in_reply_to = text_of(f[ENVELOPE_IN_REPLY_TO]);
    env.message_id = text_of(f[ENVELOPE_MESSAGE_ID]);
    return env;
}

}  // namespace orvelle::imap
