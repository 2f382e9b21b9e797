// The value tree that IMAP responses parse into, and the typed records decoded from it.
// Byte strings stay bytes: nothing here re-encodes server data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace orvelle::imap {

struct Value {
    enum class Kind : std::uint8_t { Nil, Number, Atom, String, List };

    // The two small members first: a FETCH answer is thousands of these, and a smaller node
    // means fewer cache lines to read it.
    Kind kind = Kind::Nil;
    bool literal = false;       // Kind::String that arrived as a {n} literal
    std::uint64_t number = 0;   // Kind::Number
    std::string text;           // Kind::Atom (as sent) and Kind::String (quoted or literal bytes)
    std::vector<Value> list;    // Kind::List

    static Value nil() { return Value{}; }
    static Value num(std::uint64_t n) {
        Value v;
        v.kind = Kind::Number;
        v.number = n;
        return v;
    }
    static Value atom(std::string a) {
        Value v;
        v.kind = Kind::Atom;
        v.text = std::move(a);
        return v;
    }
    static Value str(std::string s, bool is_literal = false) {
        Value v;
        v.kind = Kind::String;
        v.text = std::move(s);
        v.literal = is_literal;
        return v;
    }
    static Value make_list(std::vector<Value> items = {}) {
        Value v;
        v.kind = Kind::List;
        v.list = std::move(items);
        return v;
    }

    bool is_nil() const { return kind == Kind::Nil; }
    bool is_number() const { return kind == Kind::Number; }
    bool is_atom() const { return kind == Kind::Atom; }
    bool is_string() const { return kind == Kind::String; }
    bool is_list() const { return kind == Kind::List; }
    // Atom or string: anything with text.
    bool has_text() const { return kind == Kind::Atom || kind == Kind::String; }

    bool operator==(const Value&) const = default;
};

// A date from an RFC 5322 Date header. utc_offset_minutes is empty for "-0000" (no zone
// information), which the header record writes without an offset.
struct DateTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::optional<int> utc_offset_minutes;
    bool operator==(const DateTime&) const = default;
};

// One ENVELOPE address. A group starts with mailbox = group name and host = NIL and ends
// with mailbox = NIL and host = NIL (RFC 3501).
struct Address {
    std::optional<std::string> name, route, mailbox, host;
    bool operator==(const Address&) const = default;
};

struct Envelope {
    std::optional<std::string> date_text;  // the Date header as sent
    std::optional<DateTime> date;          // null when unreadable
    std::optional<std::string> subject;    // raw bytes, encoded words undecoded
    std::vector<Address> from, sender, reply_to, to, cc, bcc;
    std::optional<std::string> in_reply_to, message_id;
    bool operator==(const Envelope&) const = default;
};

// Items of one FETCH response keyed by the names the server answered with
// ("FLAGS", "ENVELOPE", "RFC822.SIZE", "BODYSTRUCTURE", "BODY[1]<0>", "UID", "SEQ", ...).
// The map interface the engine uses over one array sorted by key: a response has about
// eight items, and a page reads every one of them, so a search through one block of memory
// beats a tree whose nodes and key strings lie apart. Iteration is in key order, as for a
// std::map. Unlike a std::map, adding an item may move the others: references into it last
// only until the next insertion or erasure. Looked up by any string type, so a constant key
// is not copied into a string first.
class FetchItems {
public:
    using key_type = std::string;
    using mapped_type = Value;
    using value_type = std::pair<std::string, Value>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;
    using size_type = std::size_t;

    FetchItems() = default;
    FetchItems(std::initializer_list<value_type> items) {
        for (const auto& [key, value] : items) try_emplace(key, value);
    }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    const_iterator cbegin() const { return items_.cbegin(); }
    const_iterator cend() const { return items_.cend(); }
    bool empty() const { return items_.empty(); }
    size_type size() const { return items_.size(); }
    void clear() { items_.clear(); }
    void reserve(size_type n) { items_.reserve(n); }

    iterator find(std::string_view key) { return items_.begin() + static_cast<std::ptrdiff_t>(index_of(key)); }
    const_iterator find(std::string_view key) const {
        return items_.begin() + static_cast<std::ptrdiff_t>(index_of(key));
    }
    size_type count(std::string_view key) const { return index_of(key) != items_.size() ? 1 : 0; }
    bool contains(std::string_view key) const { return index_of(key) != items_.size(); }

    // As std::map::at: std::out_of_range for a missing key.
    Value& at(std::string_view key) { return const_cast<Value&>(std::as_const(*this).at(key)); }
    const Value& at(std::string_view key) const {
        std::size_t i = index_of(key);
        if (i == items_.size()) throw std::out_of_range("FetchItems::at");
        return items_[i].second;
    }
    Value& operator[](std::string key) { return try_emplace(std::move(key)).first->second; }

    template <class... Args>
    std::pair<iterator, bool> try_emplace(std::string key, Args&&... args) {
        auto it = lower_bound(key);
        if (it != items_.end() && it->first == key) return {it, false};
        return {items_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                               std::forward_as_tuple(std::forward<Args>(args)...)),
                true};
    }
    std::pair<iterator, bool> emplace(std::string key, Value value) {
        return try_emplace(std::move(key), std::move(value));
    }
    std::pair<iterator, bool> insert(value_type item) { return try_emplace(std::move(item.first), std::move(item.second)); }
    std::pair<iterator, bool> insert_or_assign(std::string key, Value value) {
        auto [it, inserted] = try_emplace(std::move(key));
        it->second = std::move(value);
        return {it, inserted};
    }

    iterator erase(const_iterator position) { return items_.erase(position); }
    size_type erase(std::string_view key) {
        std::size_t i = index_of(key);
        if (i == items_.size()) return 0;
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
        return 1;
    }

    bool operator==(const FetchItems&) const = default;

private:
    // The position of `key`, or size() when it is not there. A linear search: with a handful
    // of items, comparing lengths first rejects most of them without reading their text.
    std::size_t index_of(std::string_view key) const {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const std::string& k = items_[i].first;
            if (k.size() == key.size() && std::string_view(k) == key) return i;
        }
        return items_.size();
    }
    iterator lower_bound(std::string_view key) {
        return std::lower_bound(items_.begin(), items_.end(), key,
                                [](const value_type& item, std::string_view k) { return item.first < k; });
    }

    std::vector<value_type> items_;
};
// FETCH results keyed by the UID the server reported, in UID order: the map interface the
// engine uses over one array sorted by UID, which a page walks from end to end. Servers
// answer in UID order, so adding a result is mostly appending it. As with FetchItems, adding
// or erasing may move the other results.
class FetchResult {
public:
    using key_type = std::uint64_t;
    using mapped_type = FetchItems;
    using value_type = std::pair<std::uint64_t, FetchItems>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;
    using size_type = std::size_t;

    iterator begin() { return results_.begin(); }
    iterator end() { return results_.end(); }
    const_iterator begin() const { return results_.begin(); }
    const_iterator end() const { return results_.end(); }
    bool empty() const { return results_.empty(); }
    size_type size() const { return results_.size(); }
    void clear() { results_.clear(); }
    void reserve(size_type n) { results_.reserve(n); }

    iterator find(std::uint64_t uid) {
        auto it = lower_bound(uid);
        return it != results_.end() && it->first == uid ? it : results_.end();
    }
    const_iterator find(std::uint64_t uid) const { return const_cast<FetchResult&>(*this).find(uid); }
    size_type count(std::uint64_t uid) const { return find(uid) != end() ? 1 : 0; }
    bool contains(std::uint64_t uid) const { return find(uid) != end(); }

    // As std::map::at: std::out_of_range for a missing UID.
    FetchItems& at(std::uint64_t uid) { return const_cast<FetchItems&>(std::as_const(*this).at(uid)); }
    const FetchItems& at(std::uint64_t uid) const {
        auto it = find(uid);
        if (it == end()) throw std::out_of_range("FetchResult::at");
        return it->second;
    }
    FetchItems& operator[](std::uint64_t uid) { return try_emplace(uid).first->second; }

    template <class... Args>
    std::pair<iterator, bool> try_emplace(std::uint64_t uid, Args&&... args) {
        auto it = lower_bound(uid);
        if (it != results_.end() && it->first == uid) return {it, false};
        return {results_.emplace(it, std::piecewise_construct, std::forward_as_tuple(uid),
                                 std::forward_as_tuple(std::forward<Args>(args)...)),
                true};
    }
    std::pair<iterator, bool> emplace(std::uint64_t uid, FetchItems items) { return try_emplace(uid, std::move(items)); }
    std::pair<iterator, bool> insert(value_type result) { return try_emplace(result.first, std::move(result.second)); }

    iterator erase(const_iterator position) { return results_.erase(position); }
    size_type erase(std::uint64_t uid) {
        auto it = find(uid);
        if (it == end()) return 0;
        results_.erase(it);
        return 1;
    }

    bool operator==(const FetchResult&) const = default;

private:
    iterator lower_bound(std::uint64_t uid) {
        if (results_.empty() || results_.back().first < uid) return results_.end();  // the usual case
        return std::lower_bound(results_.begin(), results_.end(), uid,
                                [](const value_type& result, std::uint64_t u) { return result.first < u; });
    }

    std::vector<value_type> results_;
};

}  // namespace orvelle::imap
