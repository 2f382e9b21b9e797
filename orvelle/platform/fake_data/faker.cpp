/*
 * Draws names, words and text from fixed lists with one pseudo-random generator per Faker. The
 * larger pieces are built from the smaller ones: a paragraph asks for sentences, a sentence for
 * words, and a word comes from a list by a random index. The draws all advance the same generator
 * state, so the order of calls decides what a seeded Faker returns. Nothing here locks that state;
 * thread_faker() gives each thread an instance of its own instead.
 */
#include "orvelle/platform/fake_data/faker.hpp"

#include <cctype>

namespace orvelle::fake_data {

namespace {

// pick() draws by position, so adding, removing or reordering entries here, in LAST_NAMES or in
// WORDS changes the output of a fixed seed.
const char* const FIRST_NAMES[] = {
    "Ada",   "Bram",   "Cora",  "Dmitri", "Elin",  "Farid",  "Greta",  "Hugo",   "Ines",
    "Jonas", "Kaia",   "Leif",  "Mira",   "Nils",  "Odile",  "Pavel",  "Quinn",  "Rosa",
    "Sven",  "Tove",   "Umar",  "Vera",   "Wim",   "Xenia",  "Yusuf",  "Zofia",  "Amara",
    "Bodil", "Caspar", "Daria", "Emil",   "Freya", "Gideon", "Hana",   "Ivo",    "Juno",
    "Kenji", "Lotte",  "Marek", "Noor",   "Otto",  "Priya",  "Rafael", "Saskia", "Tariq",
    "Ulla",  "Viggo",  "Wanda", "Yara",   "Zeno",  "Alba",   "Bruno",  "Clio",   "Dagny",
};

const char* const LAST_NAMES[] = {
    "Abernathy", "Brandt",  "Castillo", "Dahlberg",  "Eklund",    "Fontaine",  "Gruber",
    "Halvorsen", "Ivanova", "Jansen",   "Kowalski",  "Lindqvist", "Moreau",    "Nakamura",
    "Okafor",    "Petrov",  "Quist",    "Rasmussen", "Sandoval",  "Takahashi", "Ulrich",
    "Vasquez",   "Wexler",  "Yilmaz",   "Zeller",    "Almeida",   "Bergstrom", "Chandra",
    "Delacroix", "Engel",   "Falk",     "Gallo",     "Haugen",    "Ibsen",     "Jovanovic",
    "Keller",    "Lund",    "Marsh",    "Novak",     "Olsen",     "Pike",      "Reyes",
    "Strand",    "Thorne",  "Unger",    "Voss",      "Winter",    "Young",
};

// Entries must not be empty, because sentence() capitalises the first character of its text.
const char* const WORDS[] = {
    "account",  "agenda",  "answer",   "april",   "archive", "autumn",    "balance",  "basket",
    "bridge",   "budget",  "calendar", "careful", "change",  "chapter",   "circle",   "clear",
    "cloud",    "copper",  "corner",   "council", "current", "daily",     "decide",   "deliver",
    "detail",   "direct",  "draft",    "early",   "effort",  "engine",    "evening",  "exact",
    "factory",  "feather", "figure",   "final",   "forest",  "forward",   "garden",   "gentle",
    "gather",   "harbour", "harvest",  "history", "honest",  "island",    "journey",  "kettle",
    "lantern",  "ledger",  "letter",   "library", "light",   "listen",    "local",    "market",
    "meadow",   "meeting", "minute",   "modest",  "morning", "narrow",    "network",  "notice",
    "number",   "ocean",   "office",   "orange",  "outline", "paper",     "pattern",  "pencil",
    "planet",   "pocket",  "prepare",  "project", "promise", "quarter",   "question", "quiet",
    "rapid",    "reason",  "record",   "remote",  "report",  "review",    "river",    "saddle",
    "schedule", "season",  "second",   "signal",  "silver",  "simple",    "single",   "status",
    "station",  "stone",   "summer",   "supply",  "table",   "thread",    "ticket",   "timber",
    "today",    "travel",  "update",   "useful",  "valley",  "velvet",    "visit",    "wander",
    "weather",  "window",  "winter",   "wonder",  "yellow",  "yesterday", "zephyr",   "and",
    "the",      "with",    "for",      "from",    "about",   "before",    "after",    "under",
    "over",     "again",   "soon",     "later",   "maybe",   "never",     "always",   "often",
};

}  // namespace

Faker::Faker(std::uint64_t seed) : rng_(seed) {}

// The seed sequence spreads four draws from the system over the generator's large state, which a
// single draw would vary less.
Faker::Faker() {
    std::random_device device;
    std::seed_seq seq{device(), device(), device(), device()};
    rng_.seed(seq);
}

int Faker::integer(int low, int high) {
    // The distribution requires low <= high, so a reversed range returns low without a draw:
    // integer(5, 3) is 5 and the generator does not advance.
    if (high < low) return low;
    return std::uniform_int_distribution<int>(low, high)(rng_);
}

// N is deduced from the array, so a list can grow without a separate count. Both bounds are
// inclusive, hence N - 1.
template <std::size_t N>
const char* Faker::pick(const char* const (&list)[N]) {
    return list[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng_)];
}

std::string Faker::first_name() {
    return pick(FIRST_NAMES);
}
std::string Faker::last_name() {
    return pick(LAST_NAMES);
}
std::string Faker::name() {
    return first_name() + " " + last_name();
}
std::string Faker::word() {
    return pick(WORDS);
}

std::string Faker::sentence(int words) {
    if (words < 1) words = 1;
    std::string out;
    for (int i = 0; i < words; ++i) {
        if (i) out += ' ';
        out += word();
    }
    // The text has at least one word here, so out[0] exists. The cast to unsigned char matters
    // because toupper is undefined for negative values other than EOF.
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    out += '.';
    return out;
}

std::string Faker::paragraph() {
    const int sentences = integer(3, 7);
    std::string out;
    for (int i = 0; i < sentences; ++i) {
        if (i) out += ' ';
        // Each sentence's length is drawn just before its words; moving these draws would change
        // seeded text.
        out += sentence(integer(4, 12));
    }
    return out;
}

// A zero or negative count gives an empty vector.
std::vector<std::string> Faker::paragraphs(int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(paragraph());
    return out;
}

// Built on a thread's first call and destroyed when that thread ends, so the reference must not be
// kept longer or passed to another thread.
Faker& thread_faker() {
    thread_local Faker faker;
    return faker;
}

}  // namespace orvelle::fake_data
