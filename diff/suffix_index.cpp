#include "diff/suffix_index.h"

#include <divsufsort.h>
#include <divsufsort64.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace hldiff {
namespace {

constexpr size_t kPairs = size_t(1) << 16;

size_t pair_key(const uint8_t* p) { return size_t(p[0]) << 8 | p[1]; }

}  // namespace

SuffixIndex::SuffixIndex(const uint8_t* old, size_t oldSize) : old_(old), oldSize_(oldSize) {
  if (oldSize == 0) return;
  // Suffixes are sorted by their first two bytes before anything else, so the counts of the
  // pairs give where each pair's suffixes start.
  pairStart_.assign(kPairs + 1, 0);
  for (size_t i = 0; i + 1 < oldSize; ++i) ++pairStart_[pair_key(old + i) + 1];
  for (size_t k = 1; k <= kPairs; ++k) pairStart_[k] += pairStart_[k - 1];
  for (size_t k = size_t(old[oldSize - 1]) << 8; k <= kPairs; ++k) ++pairStart_[k];
  if (oldSize < static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    sa32_.resize(oldSize);
    if (divsufsort(old, sa32_.data(), static_cast<saidx_t>(oldSize)) != 0)
      throw std::runtime_error("suffix sorting failed");
  } else {
    sa64_.resize(oldSize);
    if (divsufsort64(old, sa64_.data(), static_cast<saidx64_t>(oldSize)) != 0)
      throw std::runtime_error("suffix sorting failed");
  }
}

size_t SuffixIndex::suffix_at(size_t rank) const {
  return sa32_.empty() ? static_cast<size_t>(sa64_[rank]) : static_cast<size_t>(sa32_[rank]);
}

std::pair<size_t, size_t> SuffixIndex::pair_ranks(size_t key) const {
  return {pairStart_[key], pairStart_[key + 1]};
}

size_t SuffixIndex::common_prefix(size_t oldPos, const uint8_t* needle, size_t limit) const {
  size_t n = std::min(limit, oldSize_ - oldPos);
  const uint8_t* a = old_ + oldPos;
  size_t i = 0;
  while (i < n && a[i] == needle[i]) ++i;
  return i;
}

std::pair<size_t, size_t> SuffixIndex::rank_range(const uint8_t* needle, size_t needleSize) const {
  // Negative, zero or positive as the suffix at pos sorts before, with or after the needle.
  auto order = [&](size_t pos) {
    const size_t n = std::min(needleSize, oldSize_ - pos);
    const int c = std::memcmp(old_ + pos, needle, n);
    return c != 0 ? c : (n < needleSize ? -1 : 0);
  };
  size_t lo = 0, hi = oldSize_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (order(suffix_at(mid)) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  const size_t first = lo;
  hi = oldSize_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (order(suffix_at(mid)) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return {first, lo};
}

Match SuffixIndex::longest_match(const uint8_t* needle, size_t needleSize,
                                 size_t maxCompare) const {
  Match best;
  if (oldSize_ == 0 || needleSize == 0) return best;
  size_t limit = std::min(needleSize, maxCompare);
  // Binary search for the needle's place among the sorted suffixes; the longest match is one
  // of the two neighbours. Bytes known to agree with both bounds are not compared again.
  size_t lo = 0, hi = oldSize_ - 1;
  if (limit >= 2) {
    // The steps that land on suffixes outside the needle's pair are decided by the pair alone:
    // they are taken without reading the index or OLD, and the search goes on from where they
    // lead exactly as it would have, so the match found is the same.
    const auto [first, last] = pair_ranks(pair_key(needle));
    while (hi - lo > 1) {
      const size_t mid = lo + (hi - lo) / 2;
      if (mid < first)
        lo = mid;
      else if (mid >= last)
        hi = mid;
      else
        break;
    }
  }
  size_t loLcp = common_prefix(suffix_at(lo), needle, limit);
  size_t hiLcp = common_prefix(suffix_at(hi), needle, limit);
  while (hi - lo > 1) {
    size_t mid = lo + (hi - lo) / 2;
    size_t pos = suffix_at(mid);
    size_t skip = std::min(loLcp, hiLcp);
    size_t n = std::min(limit, oldSize_ - pos);
    size_t i = std::min(skip, n);
    const uint8_t* a = old_ + pos;
    while (i < n && a[i] == needle[i]) ++i;
    bool suffixSmaller = (i == limit) ? false : (i == n || a[i] < needle[i]);
    if (i == limit) {  // the whole compared part matches: nothing longer can be found
      best.oldPos = pos;
      best.length = i;
      return best;
    }
    if (suffixSmaller) {
      lo = mid;
      loLcp = i;
    } else {
      hi = mid;
      hiLcp = i;
    }
  }
  if (loLcp >= hiLcp) {
    best.oldPos = suffix_at(lo);
    best.length = loLcp;
  } else {
    best.oldPos = suffix_at(hi);
    best.length = hiLcp;
  }
  return best;
}

}  // namespace hldiff
