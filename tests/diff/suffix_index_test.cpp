/*
 * Checks the suffix index against brute-force searches over small random inputs. The longest match
 * for each needle must equal the longest prefix found by scanning every old position, and its
 * position must really hold those bytes. The compare limit caps the match length, and empty inputs
 * give no match. Every rank in the rank range, mapped through position_at, must give exactly the
 * places where a needle occurs. Alphabets of three letters make repeats common.
 */
#include "diff/suffix_index.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/test_data.h"

namespace {

using hl_test::Bytes;
using hldiff::SuffixIndex;

// Longest prefix of the needle found at any old position, stopping at the needle's end or at OLD's
// end; 0 when no byte matches.
size_t brute_longest(const Bytes& old, const uint8_t* needle, size_t n) {
  size_t best = 0;
  for (size_t p = 0; p < old.size(); ++p) {
    size_t l = 0;
    while (l < n && p + l < old.size() && old[p + l] == needle[l]) ++l;
    best = std::max(best, l);
  }
  return best;
}

TEST(SuffixIndex, FindsTheLongestMatchLikeABruteForceSearch) {
  std::mt19937 rng(7);
  // Few letters, for many repeats; and bytes on both sides of a byte-pair boundary (00 FF,
  // 01 00), where the one-byte last suffix sorts between two pairs' suffixes.
  const std::vector<Bytes> alphabets = {{'a', 'b', 'c'}, {0x00, 0x01, 0xFF}};
  for (int round = 0; round < 40; ++round) {
    const Bytes& letters = alphabets[round % 2];
    // OLD holds 1 to 300 bytes, never none.
    Bytes old(1 + rng() % 300);
    for (auto& b : old) b = letters[rng() % letters.size()];
    SuffixIndex index(old.data(), old.size());
    for (int q = 0; q < 50; ++q) {
      Bytes needle(1 + rng() % 20);
      // One letter more than OLD has now and then: needles that match nothing.
      for (auto& b : needle)
        b = round % 2 == 0 ? static_cast<uint8_t>('a' + rng() % 4)
                           : letters[rng() % letters.size()];
      // A limit of 1000 is above any needle length (at most 20), so it never cuts the match here.
      hldiff::Match m = index.longest_match(needle.data(), needle.size(), 1000);
      size_t expected = brute_longest(old, needle.data(), needle.size());
      ASSERT_EQ(m.length, expected);
      ASSERT_LE(m.oldPos + m.length, old.size());
      ASSERT_TRUE(std::equal(needle.begin(), needle.begin() + m.length, old.begin() + m.oldPos));
    }
  }
}

TEST(SuffixIndex, StopsComparingAtTheLimitAndHandlesEmptyInputs) {
  Bytes old(1000, 'z');
  SuffixIndex index(old.data(), old.size());
  Bytes needle(500, 'z');
  // Every position matches all 500 bytes, but the limit of 64 caps the length at 64.
  EXPECT_EQ(index.longest_match(needle.data(), needle.size(), 64).length, 64u);
  EXPECT_EQ(index.longest_match(needle.data(), 0, 64).length, 0u);
  SuffixIndex empty(nullptr, 0);
  EXPECT_EQ(empty.longest_match(needle.data(), needle.size(), 64).length, 0u);
}

}  // namespace

TEST(SuffixIndex, RankRangeGivesEveryCopyOfAByteString) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    Bytes old(1 + rng() % 400);
    for (auto& b : old) b = static_cast<uint8_t>('a' + rng() % 3);
    SuffixIndex index(old.data(), old.size());
    for (int q = 0; q < 30; ++q) {
      Bytes needle(1 + rng() % 6);
      for (auto& b : needle) b = static_cast<uint8_t>('a' + rng() % 3);
      std::vector<size_t> expected, found;
      // Each start where the whole needle fits in OLD and matches, in ascending order.
      for (size_t p = 0; p + needle.size() <= old.size(); ++p)
        if (std::equal(needle.begin(), needle.end(), old.begin() + static_cast<std::ptrdiff_t>(p)))
          expected.push_back(p);
      const auto [first, last] = index.rank_range(needle.data(), needle.size());
      for (size_t r = first; r < last; ++r) found.push_back(index.position_at(r));
      // Ranks come in suffix order, not position order, so they are sorted before comparing.
      std::sort(found.begin(), found.end());
      ASSERT_EQ(found, expected);
    }
  }
}
