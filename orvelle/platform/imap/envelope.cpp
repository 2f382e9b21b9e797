#include "orvelle/platform/imap/envelope.hpp"

#include <array>
#include <cctype>
#include <cstdint>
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
        packed3("jan"), packed3("feb"), packed3("mar"), packed3("apr"),
        packed3("may"), packed3("jun"), packed3("jul"), packed3("aug"),
        packed3("sep"), packed3("oct"), packed3("nov"), packed3("dec")};
    if (token.size() < 3) return 0;
    const std::uint32_t word = lower3(token);
    for (int i = 0; i < 12; ++i)
        if (word == MONTHS[i]) return i + 1;
    return 0;
}

bool is_day_name(std::string_view token) {
    static constexpr std::array<std::uint32_t, 7> DAYS = {
        packed3("mon"), packed3("tue"), packed3("wed"), packed3("thu"),
        packed3("fri"), packed3("sat"), packed3("sun")};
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
        {"ut", 0},        {"utc", 0},       {"gmt", 0},       {"z", 0},
        {"est", -5 * 60}, {"edt", -4 * 60}, {"cst", -6 * 60}, {"cdt", -5 * 60},
        {"mst", -7 * 60}, {"mdt", -6 * 60}, {"pst", -8 * 60}, {"pdt", -7 * 60}};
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
        out.push_back(
            Address{text_of(entry[0]), text_of(entry[1]), text_of(entry[2]), text_of(entry[3])});
    });
    return out;
}

// The fields of a date in the form nearly every mailer writes, "Sat, 01 Jan 2022 01:00:08
// +0100" (or with a one-digit day), read at their places: the general reading below gives
// the same fields for such a text, word by word. False for any other text, with `dt` to
// be filled afresh.
bool read_usual_date(std::string_view t, DateTime& dt, std::string_view& zone) {
    const std::size_t d = t.size() == 31 ? 2 : t.size() == 30 ? 1 : 0;  // digits of the day
    if (d == 0 || t[3] != ',' || t[4] != ' ' || !is_day_name(t.substr(0, 3))) return false;
    auto digits = [&](std::size_t from, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k)
            if (t[from + k] < '0' || t[from + k] > '9') return false;
        return true;
    };
    const std::size_t month = 6 + d, year = month + 4, time = year + 5, offset = time + 9;
    if (!digits(5, d) || t[5 + d] != ' ' || t[month + 3] != ' ' || !digits(year, 4) ||
        t[year + 4] != ' ' || !digits(time, 2) || t[time + 2] != ':' || !digits(time + 3, 2) ||
        t[time + 5] != ':' || !digits(time + 6, 2) || t[time + 8] != ' ' ||
        (t[offset] != '+' && t[offset] != '-') || !digits(offset + 1, 4))
        return false;
    dt.month = month_number(t.substr(month, 3));
    if (!dt.month) return false;
    dt.day = to_int(t.substr(5, d));
    dt.year = to_int(t.substr(year, 4));
    dt.hour = to_int(t.substr(time, 2));
    dt.minute = to_int(t.substr(time + 3, 2));
    dt.second = to_int(t.substr(time + 6, 2));
    zone = t.substr(offset, 5);
    return true;
}

}  // namespace

std::optional<DateTime> parse_rfc5322_date(std::string_view text) {
    char local[128];
    std::string storage;
    DateTime dt;
    std::string_view zone;  // empty when the date names none
    if (!read_usual_date(text, dt, zone)) {
        dt = DateTime{};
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

        // "14 Dec 2020" as RFC 5322 writes it, or "Dec 14 2020" as some mailers do.
        if (all_digits(tokens[i]) && month_number(tokens[i + 1])) {
            if (tokens[i].size() > 2) return std::nullopt;
            dt.day = to_int(tokens[i]);
            dt.month = month_number(tokens[i + 1]);
        } else if (month_number(tokens[i]) && all_digits(tokens[i + 1]) &&
                   tokens[i + 1].size() <= 2) {
            dt.month = month_number(tokens[i]);
            dt.day = to_int(tokens[i + 1]);
        } else {
            return std::nullopt;
        }
        i += 2;
        std::string_view year = tokens[i++];
        if (!all_digits(year) || year.size() < 2 || year.size() > 4) return std::nullopt;
        dt.year = to_int(year);
        if (year.size() == 2)
            dt.year += dt.year < 50 ? 2000 : 1900;
        else if (year.size() == 3)
            dt.year += 1900;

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
        if (i < tokens.size()) zone = tokens[i];  // words are never empty
    }
    if (dt.second == 60) dt.second = 59;  // a leap second; no clock type holds it
    if (dt.year < 1 || dt.month < 1 || dt.day < 1 || dt.day > days_in_month(dt.year, dt.month) ||
        dt.hour > 23 || dt.minute > 59 || dt.second > 59)
        return std::nullopt;

    if (!zone.empty()) {
        bool valid = true;
        dt.utc_offset_minutes = zone_offset(zone, valid);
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
