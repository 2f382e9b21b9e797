#include "orvelle/platform/mime/encoded_words.hpp"

#include <algorithm>

#include "orvelle/platform/mime/charset.hpp"
#include "orvelle/platform/mime/transfer.hpp"

namespace orvelle::mime {

namespace {

struct Word {
    std::size_t begin, end;  // the whole "=?...?=" in the text
    std::string_view charset;
    char encoding;  // 'q' or 'b'
    std::string_view encoded;
};

// The leftmost encoded word at or after `from`: "=?" charset "?" (q|b) "?" text "?=", with
// the charset running to the first "?" and the text to the first "?=" after it.
std::optional<Word> find_word(std::string_view s, std::size_t from) {
    while (true) {
        std::size_t start = s.find("=?", from);
        if (start == std::string_view::npos) return std::nullopt;
        std::size_t q1 = s.find('?', start + 2);
        if (q1 == std::string_view::npos) return std::nullopt;
        if (q1 + 2 < s.size() && s[q1 + 2] == '?') {
            char e = s[q1 + 1];
            if (e == 'q' || e == 'Q' || e == 'b' || e == 'B') {
                std::size_t close = s.find("?=", q1 + 3);
                if (close == std::string_view::npos) return std::nullopt;
                return Word{start, close + 2, s.substr(start + 2, q1 - start - 2),
                            static_cast<char>(e | 0x20), s.substr(q1 + 3, close - q1 - 3)};
            }
        }
        from = start + 1;
    }
}

bool is_blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t') return false;
    return !s.empty();
}

// Joins the lines of a folded value: each line break and the blanks that open the next line
// become one space.
std::string unfold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0, n = text.size();
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    while (i < n) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            i += (c == '\r' && i + 1 < n && text[i + 1] == '\n') ? 2 : 1;
            while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
            out += ' ';
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

std::string lower_charset(std::string_view charset) {
    std::string out(charset.substr(0, charset.find('*')));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Appends the transfer-decoded bytes of the word to `out`; false for a B word that is not
// base64.
bool decode_word(const Word& w, std::string& out) {
    if (w.encoding == 'q') {
        append_q(w.encoded, out);
        return true;
    }
    thread_local std::string padded;  // scratch, kept between words
    std::string_view data = w.encoded;
    // Encoders that drop the padding are common; restore it before decoding.
    if (std::size_t rest = data.size() % 4) {
        padded.assign(data);
        padded.append(4 - rest, '=');
        data = padded;
    }
    // Straight into `out`: what a failed word appended is cut off again.
    const std::size_t before = out.size();
    if (try_append_base64(data, out)) return true;
    out.resize(before);
    return false;
}

const DecodeFailure& base64_failure() {
    static const DecodeFailure failure{DecodeFailure::Kind::Base64, "Base64 decoding error"};
    return failure;
}

}  // namespace

bool has_encoded_word(std::string_view text) {
    return find_word(text, 0).has_value();
}

std::vector<HeaderPiece> split_encoded_words(std::string_view text) {
    if (!has_encoded_word(text)) return {HeaderPiece{std::string(text), std::nullopt}};
    std::string line = unfold(text);
    std::string_view s = line;
    std::vector<HeaderPiece> pieces;
    std::size_t pos = 0;
    bool last_was_word = false;
    while (pos < s.size()) {
        auto word = find_word(s, pos);
        std::string_view plain = s.substr(pos, (word ? word->begin : s.size()) - pos);
        if (!plain.empty() && !(last_was_word && word && is_blank(plain))) {
            pieces.push_back({std::string(plain), std::nullopt});
            last_was_word = false;
        }
        if (!word) break;
        std::string charset = lower_charset(word->charset);
        std::string data;
        if (!decode_word(*word, data)) raise(base64_failure());
        if (last_was_word && pieces.back().charset == charset) {
            pieces.back().data += data;
        } else {
            pieces.push_back({std::move(data), std::move(charset)});
        }
        last_was_word = true;
        pos = word->end;
    }
    return pieces;
}

std::optional<DecodeFailure> decode_encoded_words_into(std::string_view text, std::string& out) {
    std::optional<Word> first = find_word(text, 0);
    if (!first) {
        out.append(text);
        return std::nullopt;
    }
    // The pieces of split_encoded_words, each decoded as soon as it is complete.
    std::string line;
    std::string_view s = text;
    if (std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; })) {
        // All that unfolding does here. No word starts among the blanks, so the first word
        // found in the text is the first in what is left of it.
        const std::size_t blanks = std::min(s.find_first_not_of(" \t"), s.size());
        s.remove_prefix(blanks);
        first->begin -= blanks;
        first->end -= blanks;
    } else {
        line = unfold(text);
        s = line;
        first.reset();
    }
    // The bytes of the run of words in one charset, decoded when the run ends: kept between
    // calls on this thread, as a header has many such runs.
    thread_local std::string pending, pending_charset;
    if (pending.capacity() > 4096) pending = std::string();
    pending.clear();
    pending_charset.clear();
    bool last_was_word = false;
    std::optional<DecodeFailure> charset_failure;
    auto flush = [&] {
        if (last_was_word && !charset_failure)
            charset_failure = decode_charset_strict_into(pending, pending_charset, out);
    };
    std::size_t pos = 0;
    while (pos < s.size()) {
        auto word = pos == 0 && first ? first : find_word(s, pos);
        std::string_view plain = s.substr(pos, (word ? word->begin : s.size()) - pos);
        if (!plain.empty() && !(last_was_word && word && is_blank(plain))) {
            flush();
            out.append(plain);
            last_was_word = false;
        }
        if (!word) break;
        std::string charset = lower_charset(word->charset);
        if (!last_was_word || charset != pending_charset) {
            flush();
            pending.clear();
            pending_charset = std::move(charset);
        }
        if (!decode_word(*word, pending)) return base64_failure();
        last_was_word = true;
        pos = word->end;
    }
    flush();
    return charset_failure;
}

std::string decode_encoded_words(std::string_view text) {
    std::string out;
    if (auto failure = decode_encoded_words_into(text, out)) raise(*failure);
    return out;
}

void raise(const DecodeFailure& failure) {
    switch (failure.kind) {
        case DecodeFailure::Kind::UnknownCharset:
            throw UnknownCharsetError(failure.message);
        case DecodeFailure::Kind::InvalidBytes:
            throw CharsetDecodeError(failure.message);
        case DecodeFailure::Kind::Base64:
            break;
    }
    throw Base64Error(failure.message);
}

}  // namespace orvelle::mime
