// Generated names, sentences and paragraphs for demonstration data. Not meant to look
// like any real person or text; meant to be varied, readable and cheap.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace orvelle::fake_data {

class Faker {
  public:
    // Same seed, same sequence: tests pin it, everything else seeds from the system.
    explicit Faker(std::uint64_t seed);
    Faker();

    std::string first_name();
    std::string last_name();
    // "First Last"
    std::string name();
    std::string word();
    // `words` words (at least one), the first capitalised, ending with a full stop.
    std::string sentence(int words);
    // 3 to 7 sentences of 4 to 12 words.
    std::string paragraph();
    std::vector<std::string> paragraphs(int count);
    // A uniformly drawn integer in [low, high].
    int integer(int low, int high);

  private:
    template <std::size_t N>
    const char* pick(const char* const (&list)[N]);

    std::mt19937_64 rng_;
};

// A generator for the calling thread, seeded once from the system's random source.
Faker& thread_faker();

}  // namespace orvelle::fake_data
