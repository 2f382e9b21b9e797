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
#include <type_traits>
#include <utility>
#include <vector>

namespace orvelle::imap {

struct Value {
    enum class Kind : std::uint8_t { Nil, Number, Atom, String, List };

    // The two small members first: a FETCH answer is thousands of these, and a smaller node
    // means fewer cache lines to read it.
    Kind kind = Kind::Nil;
    bool literal = false;      // Kind::String that arrived as a {n} literal
    std::uint64_t number = 0;  // Kind::Number
    std::string text;          // Kind::Atom (as sent) and Kind::String (quoted or literal bytes)
    std::vector<Value> list;   // Kind::List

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

// The map interface the engine uses (find, at, count, try_emplace, erase, iteration in key
// order) over one array sorted by key. A FETCH answer is walked from end to end and its
// entries looked up many times, so one block of memory beats a tree whose nodes lie apart.
// Unlike a std::map, adding or erasing an entry may move the others: references into it
// last only until the next change. Keys are looked up as `Lookup`, so that a constant key
// is not copied into a string first.
template <class Key, class Mapped, class Lookup>
class SortedArrayMap {
  public:
    using key_type = Key;
    using mapped_type = Mapped;
    using value_type = std::pair<Key, Mapped>;
    using iterator = typename std::vector<value_type>::iterator;
    using const_iterator = typename std::vector<value_type>::const_iterator;
    using size_type = std::size_t;

    SortedArrayMap() = default;
    SortedArrayMap(std::initializer_list<value_type> entries) {
        for (const auto& [key, mapped] : entries) try_emplace(key, mapped);
    }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    const_iterator cbegin() const { return entries_.cbegin(); }
    const_iterator cend() const { return entries_.cend(); }
    bool empty() const { return entries_.empty(); }
    size_type size() const { return entries_.size(); }
    void clear() { entries_.clear(); }
    void reserve(size_type n) { entries_.reserve(n); }

    iterator find(Lookup key) { return begin() + static_cast<std::ptrdiff_t>(index_of(key)); }
    const_iterator find(Lookup key) const {
        return begin() + static_cast<std::ptrdiff_t>(index_of(key));
    }
    size_type count(Lookup key) const { return contains(key) ? 1 : 0; }
    bool contains(Lookup key) const { return index_of(key) != entries_.size(); }

    // As std::map::at: std::out_of_range for a missing key.
    Mapped& at(Lookup key) { return const_cast<Mapped&>(std::as_const(*this).at(key)); }
    const Mapped& at(Lookup key) const {
        const std::size_t i = index_of(key);
        if (i == entries_.size()) throw std::out_of_range("map::at");
        return entries_[i].second;
    }
    Mapped& operator[](Key key) { return try_emplace(std::move(key)).first->second; }

    template <class... Args>
    std::pair<iterator, bool> try_emplace(Key key, Args&&... args) {
        auto it = lower_bound(key);
        if (it != entries_.end() && it->first == key) return {it, false};
        return {
            entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                             std::forward_as_tuple(std::forward<Args>(args)...)),
            true};
    }
    std::pair<iterator, bool> emplace(Key key, Mapped mapped) {
        return try_emplace(std::move(key), std::move(mapped));
    }
    std::pair<iterator, bool> insert(value_type entry) {
        return try_emplace(std::move(entry.first), std::move(entry.second));
    }
    std::pair<iterator, bool> insert_or_assign(Key key, Mapped mapped) {
        auto [it, inserted] = try_emplace(std::move(key));
        it->second = std::move(mapped);
        return {it, inserted};
    }

    iterator erase(const_iterator position) { return entries_.erase(position); }
    size_type erase(Lookup key) {
        const std::size_t i = index_of(key);
        if (i == entries_.size()) return 0;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        return 1;
    }

    bool operator==(const SortedArrayMap&) const = default;

  private:
    // The position of `key`, or size() when it is not there.
    std::size_t index_of(Lookup key) const {
        if constexpr (std::is_integral_v<Key>) {
            auto it =
                std::lower_bound(entries_.begin(), entries_.end(), key,
                                 [](const value_type& entry, Lookup k) { return entry.first < k; });
            return it != entries_.end() && it->first == key
                       ? static_cast<std::size_t>(it - entries_.begin())
                       : entries_.size();
        } else {
            // A handful of text keys: comparing lengths first rejects most of them without
            // reading their text.
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                const Key& k = entries_[i].first;
                if (k.size() == key.size() && Lookup(k) == key) return i;
            }
            return entries_.size();
        }
    }
    iterator lower_bound(Lookup key) {
        if (entries_.empty() || entries_.back().first < key)
            return entries_.end();  // appending, the usual case
        return std::lower_bound(entries_.begin(), entries_.end(), key,
                                [](const value_type& entry, Lookup k) { return entry.first < k; });
    }

    std::vector<value_type> entries_;
};

// Items of one FETCH response keyed by the names the server answered with
// ("FLAGS", "ENVELOPE", "RFC822.SIZE", "BODYSTRUCTURE", "BODY[1]<0>", "UID", "SEQ", ...);
// about eight per response.
using FetchItems = SortedArrayMap<std::string, Value, std::string_view>;
// FETCH results keyed by the UID the server reported, in UID order. Servers answer in UID
// order, so adding a result is mostly appending it.
using FetchResult = SortedArrayMap<std::uint64_t, FetchItems, std::uint64_t>;

}  // namespace orvelle::imap
