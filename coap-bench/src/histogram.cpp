/*
 * Counts values into log-linear buckets: below 2 << kSubBits every value has a bucket of its own,
 * and above that each power-of-two range is split into 1 << kSubBits buckets whose width doubles
 * from one range to the next. percentile walks the counts up to the wanted rank and answers with
 * the top of the bucket it reaches.
 */
#include "vorlane/bench/histogram.hpp"

#include <algorithm>
#include <cmath>

namespace vorlane::bench {

Histogram::Histogram() : counts_(kBuckets, 0) {}

void Histogram::merge(const Histogram& other) {
  for (std::size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
  count_ += other.count_;
  sum_ += other.sum_;
  // A histogram fresh from reset has min_ UINT64_MAX and max_ 0, so merging it changes neither
  // bound.
  min_ = std::min(min_, other.min_);
  max_ = std::max(max_, other.max_);
}

void Histogram::reset() {
  std::fill(counts_.begin(), counts_.end(), 0);
  count_ = 0;
  sum_ = 0;
  min_ = UINT64_MAX;
  max_ = 0;
}

std::uint64_t Histogram::bucket_low(std::size_t idx) {
  constexpr std::size_t kExact = std::size_t{2} << kSubBits;
  if (idx < kExact) return idx;
  // With a kSubBits of 2, say, index 12 gives shift 2 and sub 4, so the bucket covers 16 to 19;
  // index 8 gives shift 1 and sub 4, covering 8 and 9.
  const unsigned shift = static_cast<unsigned>(idx >> kSubBits) - 1;
  const std::uint64_t sub = idx - (static_cast<std::size_t>(shift) << kSubBits);
  return sub << shift;
}

std::uint64_t Histogram::bucket_high(std::size_t idx) {
  constexpr std::size_t kExact = std::size_t{2} << kSubBits;
  if (idx < kExact) return idx;
  const unsigned shift = static_cast<unsigned>(idx >> kSubBits) - 1;
  return bucket_low(idx) + ((std::uint64_t{1} << shift) - 1);
}

std::uint64_t Histogram::percentile(double q) const {
  if (count_ == 0) return 0;
  if (q <= 0) return min();
  // Rank is the q-th share of the count rounded up: q 90 over 10 values gives rank 9, and q above
  // 100 is treated as 100.
  const double want = std::ceil(std::min(q, 100.0) / 100.0 * static_cast<double>(count_));
  const std::uint64_t rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(want));
  std::uint64_t seen = 0;
  for (std::size_t i = bucket_index(min_); i < kBuckets; ++i) {
    seen += counts_[i];
    // Clamping keeps the answer inside the observed range, so a wide top bucket never reports more
    // than max_.
    if (seen >= rank) return std::clamp(bucket_high(i), min_, max_);
  }
  return max_;
}

}  // namespace vorlane::bench
