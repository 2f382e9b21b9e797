/*
 * Turns the byte stream of an IMAP server into Response objects in two stages. ResponseParser
 * collects bytes with feed(), and next() finds where a response stops by looking at line ends and
 * announced literal sizes alone. The finished frame goes to parse_response(), which picks a form
 * by its first character and drives a Reader, whose value() and list() call each other for nested
 * data. One feed() can complete several responses, so callers repeat next() until it gives
 * nullopt. The first protocol error is kept in error_, and both methods throw it from then on.
 */
#include "orvelle/platform/imap/parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#include "orvelle/ascii.hpp"

namespace orvelle::imap {

namespace {

// Takes an unsigned char because a byte from 0x80 up in a signed char is negative and would pass
// the `< 0x20` test. Such bytes are not controls here, so raw UTF-8 in an atom is accepted.
bool is_ctl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Recursive-descent reader over one framed response.
class Reader {
  public:
    Reader(std::string_view s, const ParserLimits& limits) : s_(s), limits_(limits) {}

    [[noreturn]] void fail(const std::string& what) const {
        // The excerpt covers 20 bytes on each side of the position: at byte 50 it shows bytes 30
        // to 69. Near the start it begins at 0, and substr() cuts it at the end of the input.
        std::size_t from = pos_ > 20 ? pos_ - 20 : 0;
        std::string near(s_.substr(from, 40));
        for (char& c : near)
            if (is_ctl(static_cast<unsigned char>(c))) c = '.';
        throw ImapProtocolError(fmt::format("{} at byte {} near '{}'", what, pos_, near));
    }

    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[pos_]; }

    // True at CRLF, LF or the end of the input.
    bool at_eol() const {
        if (at_end()) return true;
        char c = s_[pos_];
        // A CR counts as a line end only before LF or as the very last byte. A CR in the middle of
        // other text does not, so rest_of_line() and word() read on across it.
        return c == '\n' || (c == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') ||
               (c == '\r' && pos_ + 1 == s_.size());
    }

    // Consumes the line end; the whole frame must end there.
    void expect_final_eol() {
        if (at_end()) return;
        // CR and LF are each optional, which lets parse_values() use the same check on text that
        // has no line end at all.
        if (s_[pos_] == '\r') ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '\n') ++pos_;
        if (!at_end()) fail("unexpected data after the end of the response");
    }

    void skip_spaces() {
        while (!at_end() && s_[pos_] == ' ') ++pos_;
    }

    // Bytes up to the line end (not consumed).
    std::string_view rest_of_line() {
        std::size_t start = pos_;
        while (!at_eol()) ++pos_;
        return s_.substr(start, pos_ - start);
    }

    // A word up to a space or the line end; used for tags and status words.
    std::string_view word() {
        std::size_t start = pos_;
        while (!at_eol() && s_[pos_] != ' ') ++pos_;
        return s_.substr(start, pos_ - start);
    }

    // Chooses the reader by the first byte, which must not be a space. `depth` is the number of
    // lists already open; only the '(' branch raises it, so the recursion between value() and
    // list() is bounded by the check in list().
    Value value(std::size_t depth) {
        if (at_eol()) fail("value expected");
        char c = s_[pos_];
        if (c == '(') return list(depth + 1);
        if (c == '"') return quoted();
        if (c == '{') return literal();
        // Skips the '~' of a binary literal (`~{5}`), leaving pos_ on the '{' that literal()
        // expects. A '~' before anything else is an ordinary atom character.
        if (c == '~' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{') {
            ++pos_;
            return literal();
        }
        if (c == ')') fail("unexpected ')'");
        return atom();
    }

    // Values separated by spaces up to the line end.
    std::vector<Value> sequence(std::size_t depth) {
        // The plain words that open a response are counted first: a SEARCH answer holds one
        // per message (100,000 for a large folder), and regrowing the vector for them cost
        // more than reading them. The count stops at anything else.
        std::size_t words = 1;
        for (std::size_t i = pos_; i < s_.size(); ++i) {
            const char c = s_[i];
            if (c == ' ')
                ++words;
            else if (c == '\r' || c == '\n' || c == '(' || c == '"' || c == '{')
                break;
        }
        std::vector<Value> items;
        items.reserve(words);
        for (;;) {
            skip_spaces();
            if (at_eol()) return items;
            items.push_back(value(depth));
            after_value(false);
        }
    }

  private:
    void after_value(bool in_list) {
        // A '(' may follow a value without a space, so `(a)(b)` reads as two lists. A ')' is also
        // let through: list() closes on it, while in sequence() the next value() call rejects it.
        if (!at_eol() && s_[pos_] != ' ' && s_[pos_] != ')' && !(in_list && s_[pos_] == '(')) {
            // Values run together ("a"b): not a response we can trust.
            if (s_[pos_] != '(') fail("space expected between values");
        }
    }

    // A list's items wait on one stack shared by all lists of the thread and move into an
    // array of their exact size at the `)`: grown item by item, the arrays of a FETCH
    // answer took several allocations each and kept a third of their room unused.
    static std::vector<Value>& pending() {
        thread_local std::vector<Value> stack;
        return stack;
    }

    Value list(std::size_t depth) {
        // A top-level list arrives with depth 1, so a max_depth of 100 accepts 100 nested
        // parentheses and refuses the 101st. The test comes before any item is read, which keeps
        // hostile nesting from exhausting the call stack.
        if (depth > limits_.max_depth)
            fail(fmt::format("nesting deeper than {}", limits_.max_depth));
        ++pos_;  // (
        std::vector<Value>& stack = pending();
        // Items of this list left on the stack by an error go with it.
        struct Release {
            std::vector<Value>& stack;
            // The stack size when this list began; its items are those from here to the end. It is
            // an index and not an iterator because nested lists push to the same vector and may
            // reallocate it. In `(a (b c))` the outer mark is 0 and the inner one 1, so the inner
            // list takes b and c and leaves a alone.
            std::size_t mark;
            ~Release() {
                stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
                // What a list of a huge response grew the stack to is given back.
                if (mark == 0 && stack.capacity() > 4096) stack = std::vector<Value>();
            }
        } release{stack, stack.size()};
        for (;;) {
            skip_spaces();
            if (at_eol()) fail("unterminated list");
            if (s_[pos_] == ')') {
                ++pos_;
                const auto first = stack.begin() + static_cast<std::ptrdiff_t>(release.mark);
                // The result is built before `release` is destroyed, so the items are moved out
                // first and only their emptied shells are erased. The parent then pushes the
                // finished list in the place where they stood.
                return Value::make_list(std::vector<Value>(std::make_move_iterator(first),
                                                           std::make_move_iterator(stack.end())));
            }
            // By the time value() returns, a nested list has removed its own items again, so this
            // push lands directly behind the earlier items of this list.
            Value item = value(depth);
            stack.push_back(std::move(item));
            after_value(true);
        }
    }

    Value quoted() {
        ++pos_;  // opening quote
        // Most strings have no escapes: take them in one piece.
        for (std::size_t i = pos_; i < s_.size(); ++i) {
            char c = s_[i];
            if (c == '\\' || c == '\r' || c == '\n' || c == '\0') break;
            if (c == '"') {
                Value v = Value::str(std::string(s_.substr(pos_, i - pos_)));
                pos_ = i + 1;
                return v;
            }
        }
        std::string out;
        for (;;) {
            if (at_end()) fail("unterminated quoted string");
            char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return Value::str(std::move(out));
            }
            if (c == '\r' || c == '\n' || c == '\0') fail("line end inside a quoted string");
            if (c == '\\') {
                ++pos_;
                if (at_end()) fail("unterminated quoted string");
                // The character after a backslash is taken as it is, whatever it is, so `a\"b`
                // gives `a"b` and `\n` gives the letter n. Line ends and NUL stay forbidden even
                // when escaped.
                c = s_[pos_];
                if (c == '\r' || c == '\n' || c == '\0') fail("line end inside a quoted string");
            }
            out.push_back(c);
            ++pos_;
        }
    }

    Value literal() {
        ++pos_;  // {
        std::size_t start = pos_;
        std::uint64_t n = 0;
        while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') {
            // Stops before a 20th digit. Nineteen digits are at most 9999999999999999999, which
            // fits 64 bits, so the multiplication below cannot wrap round to a small size that
            // would pass the limits.
            if (pos_ - start >= 19) fail("literal size too large");
            n = n * 10 + static_cast<std::uint64_t>(s_[pos_] - '0');
            ++pos_;
        }
        if (pos_ == start) fail("literal size expected");
        if (!at_end() && s_[pos_] == '+') ++pos_;
        if (at_end() || s_[pos_] != '}') fail("'}' expected after the literal size");
        ++pos_;
        if (!at_end() && s_[pos_] == '\r') ++pos_;
        if (at_end() || s_[pos_] != '\n') fail("line end expected after a literal size");
        ++pos_;
        if (n > limits_.max_literal_size) fail("literal larger than the limit");
        // pos_ never exceeds the input size, so the subtraction cannot wrap, whereas `pos_ + n`
        // could. Both size checks come before the copy, so a false announcement allocates nothing.
        if (n > s_.size() - pos_) fail("literal shorter than announced");
        // The data is taken by count and not examined, so it may hold quotes, line ends or NUL.
        // The `true` marks the value as a literal, which format_value() uses to print its size
        // instead of its content.
        Value v = Value::str(std::string(s_.substr(pos_, n)), true);
        pos_ += n;
        return v;
    }

    Value atom() {
        std::size_t start = pos_;
        int brackets = 0;
        while (!at_end()) {
            char c = s_[pos_];
            unsigned char u = static_cast<unsigned char>(c);
            if (c == '\r' || c == '\n') break;
            if (is_ctl(u)) fail("control character in an atom");
            // With a bracket open, only a line end or a control character stops the atom. Once the
            // count is back to 0 the usual delimiters apply, so `BODY[]<0>` is one atom and the
            // space after it ends it.
            if (brackets == 0 && (c == ' ' || c == '(' || c == ')' || c == '"')) break;
            // Inside a section ("BODY[HEADER.FIELDS (A B)]") spaces and parentheses belong
            // to the atom.
            if (c == '[')
                ++brackets;
            else if (c == ']' && brackets > 0)
                --brackets;
            ++pos_;
        }
        if (brackets > 0) fail("unterminated '[' in an atom");
        if (pos_ == start) fail("atom expected");
        std::string_view text = s_.substr(start, pos_ - start);
        // Digits that fit 64 bits are a number; more (or a larger value) stay an atom.
        if (text.size() <= 20 &&
            std::all_of(text.begin(), text.end(), [](char d) { return d >= '0' && d <= '9'; })) {
            std::uint64_t n = 0;
            // Twenty digits can still be too large: 18446744073709551615 becomes a number, while
            // 18446744073709551616 gives an error and falls through to the atom below. Leading
            // zeros are lost in a number, so `007` becomes 7.
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (error == std::errc() && end == text.data() + text.size()) return Value::num(n);
        }
        // Only the bare word is Nil, in any letter case; `"NIL"` in quotes went through quoted()
        // and stays a string.
        if (ascii_iequals(text, "NIL")) return Value::nil();
        return Value::atom(std::string(text));
    }

  public:
    // The reader borrows both the input and the limits, so they must outlive it, while the values
    // it builds own copies of their text. These members are public because the functions outside
    // the class move pos_ themselves to look ahead and go back.
    std::string_view s_;
    std::size_t pos_ = 0;
    const ParserLimits& limits_;
};

bool is_status_word(std::string_view w) {
    return ascii_iequals(w, "OK") || ascii_iequals(w, "NO") || ascii_iequals(w, "BAD") ||
           ascii_iequals(w, "BYE") || ascii_iequals(w, "PREAUTH");
}

// Fills status, code, code_args and text from the resp-text after the status word.
void read_status(Reader& r, Response& resp, std::string_view status) {
    resp.status = ascii_upper(status);
    r.skip_spaces();
    std::string_view text = r.rest_of_line();
    resp.text = std::string(text);
    if (!text.empty() && text.front() == '[') {
        // Find the closing bracket; nested brackets and quoted strings are skipped.
        int depth = 0;
        bool quoted = false;
        std::size_t close = std::string_view::npos;
        // For `[PERMANENTFLAGS (\Seen)] ok` the scan stops at the first ']' that brings the depth
        // to 0, giving code PERMANENTFLAGS and the argument text `(\Seen)`. Quotes matter because
        // a ']' inside them must not close the code. If no bracket closes it, code stays empty and
        // the line is still accepted as plain text.
        for (std::size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (quoted) {
                if (c == '\\')
                    ++i;
                else if (c == '"')
                    quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == '[') {
                ++depth;
            } else if (c == ']' && --depth == 0) {
                close = i;
                break;
            }
        }
        if (close != std::string_view::npos) {
            std::string_view inner = text.substr(1, close - 1);
            std::size_t sp = inner.find(' ');
            // Without a space `sp` is npos, and substr() then takes the whole inner text as the
            // code.
            resp.code = ascii_upper(inner.substr(0, sp));
            if (sp != std::string_view::npos) {
                try {
                    resp.code_args = parse_values(inner.substr(sp + 1), r.limits_);
                } catch (const ImapProtocolError&) {
                    // Codes of other servers may carry free text; the raw text stays in `text`.
                    resp.code_args.clear();
                }
            }
        }
    }
    r.expect_final_eol();
}

}  // namespace

std::string Response::name() const {
    if (data.empty()) return {};
    if (data[0].is_atom()) return ascii_upper(data[0].text);
    // Covers `* 4 FETCH (...)`, where the name is the second value. A response that opens with
    // Nil, a string or a list has no name.
    if (data[0].is_number() && data.size() > 1 && data[1].is_atom())
        return ascii_upper(data[1].text);
    return {};
}

std::optional<std::uint64_t> Response::number() const {
    if (!data.empty() && data[0].is_number()) return data[0].number;
    return std::nullopt;
}

namespace {

// "* SEARCH n n ...": see Response::numbers. Reads from just after the SEARCH atom; false,
// with the reader and the response as they were, for any other shape.
bool read_search_numbers(Reader& r, Response& resp, std::string_view word) {
    const std::size_t start = r.pos_;
    std::vector<std::uint64_t> numbers;
    // One number per space at most: counting first spares the vector's doublings, each of
    // which copies the numbers so far into fresh pages.
    numbers.reserve(static_cast<std::size_t>(std::count(r.s_.begin() + start, r.s_.end(), ' ')));
    while (!r.at_eol()) {
        if (r.peek() != ' ') break;
        r.skip_spaces();
        if (r.at_eol()) break;
        const std::size_t digits = r.pos_;
        while (!r.at_end() && r.s_[r.pos_] >= '0' && r.s_[r.pos_] <= '9') ++r.pos_;
        std::uint64_t n = 0;
        auto [end, error] = std::from_chars(r.s_.data() + digits, r.s_.data() + r.pos_, n);
        // Refuses an item without digits, a value above 64 bits, and digits with something
        // attached such as `12a`. Going back to `start` discards only the local vector, since resp
        // is not touched until the whole line has been accepted.
        if (r.pos_ == digits || error != std::errc() || end != r.s_.data() + r.pos_ ||
            !(r.at_eol() || r.peek() == ' ')) {
            r.pos_ = start;
            return false;
        }
        numbers.push_back(n);
    }
    if (!r.at_eol()) {
        r.pos_ = start;
        return false;
    }
    r.expect_final_eol();
    // A bare `* SEARCH` also gets here, so "no matches" is the SEARCH atom with an empty
    // `numbers`. The atom must be added so that name() still finds SEARCH, in the letter case the
    // server sent.
    resp.data.push_back(Value::atom(std::string(word)));
    resp.numbers = std::move(numbers);
    return true;
}

}  // namespace

Response parse_response(std::string_view frame, const ParserLimits& limits) {
    Reader r(frame, limits);
    Response resp;
    if (r.at_eol()) r.fail("empty response line");
    char first = r.peek();
    if (first == '+') {
        resp.kind = Response::Kind::Continuation;
        ++r.pos_;
        // Drops one space at most; any further spaces belong to the text. A bare `+` is valid and
        // gives an empty text.
        if (r.peek() == ' ') ++r.pos_;
        resp.text = std::string(r.rest_of_line());
        r.expect_final_eol();
        return resp;
    }
    if (first == '*') {
        resp.kind = Response::Kind::Untagged;
        ++r.pos_;
        if (r.peek() != ' ') r.fail("space expected after '*'");
        r.skip_spaces();
        std::size_t save = r.pos_;
        std::string_view w = r.word();
        if (is_status_word(w)) {
            read_status(r, resp, w);
            return resp;
        }
        if (ascii_iequals(w, "SEARCH") && read_search_numbers(r, resp, w)) return resp;
        // word() has already passed the first word, so the reader returns to it; otherwise `* 4
        // FETCH (...)` would lose its 4 from `data`.
        r.pos_ = save;
        resp.data = r.sequence(0);
        if (resp.data.empty()) r.fail("empty untagged response");
        r.expect_final_eol();
        return resp;
    }
    resp.kind = Response::Kind::Tagged;
    std::string_view tag = r.word();
    for (char c : tag) {
        unsigned char u = static_cast<unsigned char>(c);
        if (is_ctl(u) || c == '(' || c == ')' || c == '{' || c == '"' || c == '\\' || c == '%' ||
            c == '*')
            r.fail("invalid tag");
    }
    resp.tag = std::string(tag);
    if (r.peek() != ' ') r.fail("space expected after the tag");
    r.skip_spaces();
    std::string_view w = r.word();
    // Narrower than is_status_word(): BYE and PREAUTH are accepted only in untagged responses.
    if (!(ascii_iequals(w, "OK") || ascii_iequals(w, "NO") || ascii_iequals(w, "BAD")))
        r.fail("tagged response without OK, NO or BAD");
    read_status(r, resp, w);
    return resp;
}

std::vector<Value> parse_values(std::string_view text, const ParserLimits& limits) {
    Reader r(text, limits);
    auto values = r.sequence(0);
    r.expect_final_eol();
    return values;
}

ResponseParser::ResponseParser(ParserLimits limits) : limits_(limits) {}

void ResponseParser::fail(const std::string& message) {
    error_ = message;
    throw ImapProtocolError(message);
}

void ResponseParser::feed(std::string_view bytes) {
    if (!error_.empty()) throw ImapProtocolError(error_);
    // Old bytes are dropped here and not in next(), so the view that next() passes to
    // parse_response() is never moved while in use.
    compact();
    buffer_.append(bytes);
}

void ResponseParser::compact() {
    // Erasing shifts all the bytes that remain, so it waits until everything is consumed, which
    // costs no shift, or until more than 64 KiB of used bytes have gathered. scan_ and line_start_
    // are never below start_, so lowering them by start_ cannot wrap.
    if (start_ > 0 && (start_ >= buffer_.size() || start_ > 65536)) {
        buffer_.erase(0, start_);
        scan_ -= start_;
        line_start_ -= start_;
        start_ = 0;
    }
}

std::optional<Response> ResponseParser::next() {
    if (!error_.empty()) throw ImapProtocolError(error_);
    for (;;) {
        // Literal bytes are skipped unseen, because a LF among them does not end the line. If the
        // buffer runs out, the rest of the count waits in literal_left_ for the next call.
        if (literal_left_ > 0) {
            std::size_t take = std::min(literal_left_, buffer_.size() - scan_);
            scan_ += take;
            literal_left_ -= take;
            if (literal_left_ > 0) return std::nullopt;
            line_start_ = scan_;
        }
        const char* base = buffer_.data();
        const void* nl = scan_ < buffer_.size()
                             ? std::memchr(base + scan_, '\n', buffer_.size() - scan_)
                             : nullptr;
        if (!nl) {
            // Remembers that these bytes hold no LF, so a line arriving in small pieces is not
            // searched from its start each time. The limits are checked on the unfinished line
            // too; otherwise a server that never sends LF could grow the buffer without end.
            scan_ = buffer_.size();
            if (scan_ - line_start_ > limits_.max_line_length)
                fail("response line longer than the limit");
            if (scan_ - start_ > limits_.max_response_size) fail("response larger than the limit");
            return std::nullopt;
        }
        std::size_t eol = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
        if (eol - line_start_ > limits_.max_line_length)
            fail("response line longer than the limit");
        scan_ = eol + 1;
        if (scan_ - start_ > limits_.max_response_size) fail("response larger than the limit");

        // A line that ends in {n} or {n+} announces n bytes of literal data.
        std::size_t e = eol;
        if (e > line_start_ && buffer_[e - 1] == '\r') --e;
        if (e > line_start_ && buffer_[e - 1] == '}') {
            // Reads the announcement backwards from the '}', never past line_start_, so literal
            // data before it is not mistaken for digits. For `a {12}` plus CR LF, e is 6, i starts
            // at 5 and stops at 3, and the byte at 2 is the '{'. A '}' without digits and '{'
            // before it is ordinary text.
            std::size_t i = e - 1;
            if (i > line_start_ && buffer_[i - 1] == '+') --i;
            std::size_t digits_end = i;
            while (i > line_start_ && buffer_[i - 1] >= '0' && buffer_[i - 1] <= '9') --i;
            if (i < digits_end && i > line_start_ && buffer_[i - 1] == '{') {
                if (digits_end - i > 19) fail("literal size too large");
                std::uint64_t n = std::stoull(buffer_.substr(i, digits_end - i));
                if (n > limits_.max_literal_size) fail("literal larger than the limit");
                // The check after scan_ was advanced has shown that the frame is within the limit,
                // so this subtraction cannot wrap. The literal is refused before any of its data
                // is waited for.
                if (n > limits_.max_response_size - (scan_ - start_))
                    fail("response larger than the limit");
                literal_left_ = static_cast<std::size_t>(n);
                // The response goes on after the literal, so start_ stays and the loop continues.
                // For `{0}` nothing is skipped, and the text after it is scanned as a new line at
                // once.
                line_start_ = scan_;
                continue;
            }
        }

        std::string_view frame(buffer_.data() + start_, scan_ - start_);
        // The frame counts as consumed before it is parsed, so a blank line is simply passed over
        // and buffered() covers only what follows.
        start_ = scan_;
        line_start_ = scan_;
        if (frame == "\r\n" || frame == "\n") continue;  // stray blank line
        try {
            return parse_response(frame, limits_);
        } catch (const ImapProtocolError& e) {
            // Reader throws without going through fail(), so the message has to be stored here to
            // keep the parser in its failed state.
            error_ = e.what();
            throw;
        }
    }
}

std::string format_value(const Value& v) {
    switch (v.kind) {
        case Value::Kind::Nil:
            return "NIL";
        case Value::Kind::Number:
            return std::to_string(v.number);
        case Value::Kind::Atom:
            return v.text;
        case Value::Kind::String: {
            // Prints only the size, such as {5}, so large message bodies stay out of the output.
            // The result can therefore not be parsed back into the same value.
            if (v.literal) return fmt::format("{{{}}}", v.text.size());
            std::string out = "\"";
            for (char c : v.text) {
                if (c == '"' || c == '\\') out.push_back('\\');
                out.push_back(c);
            }
            return out + "\"";
        }
        case Value::Kind::List: {
            std::string out = "(";
            for (std::size_t i = 0; i < v.list.size(); ++i) {
                if (i) out.push_back(' ');
                out += format_value(v.list[i]);
            }
            return out + ")";
        }
    }
    return {};
}

}  // namespace orvelle::imap
