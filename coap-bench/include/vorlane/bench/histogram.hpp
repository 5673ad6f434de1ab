#pragma once
// Latency histogram in the HDR style: exact below 2048, then 1024 linear sub-buckets per power of two,
// so every recorded value is kept to within 1/1024 (three significant digits) over the whole u64
// range. The buckets are allocated once; record() is a shift and an increment.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlane::bench {

class Histogram {
 public:
  static constexpr unsigned kSubBits = 10;  // 1024 sub-buckets per power of two
  static constexpr std::size_t kBuckets = (64 - kSubBits + 1) << kSubBits;

  Histogram();

  void record(std::uint64_t value) {
    ++counts_[bucket_index(value)];
    ++count_;
    sum_ += value;
    if (value < min_) min_ = value;
    if (value > max_) max_ = value;
  }
  void merge(const Histogram& other);
  void reset();

  std::uint64_t count() const { return count_; }
  std::uint64_t min() const { return count_ == 0 ? 0 : min_; }
  std::uint64_t max() const { return max_; }
  double mean() const { return count_ == 0 ? 0.0 : static_cast<double>(sum_) / static_cast<double>(count_); }
  // Smallest recorded-equivalent value v such that at least q percent of the records are <= v
  // (q in [0, 100]); reported as the top of its bucket, never above max(). 0 when empty.
  std::uint64_t percentile(double q) const;

  static std::size_t bucket_index(std::uint64_t v) {
    const unsigned msb = v == 0 ? 0 : 63u - static_cast<unsigned>(__builtin_clzll(v));
    const unsigned shift = msb > kSubBits ? msb - kSubBits : 0;
    return (static_cast<std::size_t>(shift) << kSubBits) + static_cast<std::size_t>(v >> shift);
  }
  static std::uint64_t bucket_low(std::size_t idx);
  static std::uint64_t bucket_high(std::size_t idx);

 private:
  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  unsigned __int128 sum_ = 0;
  std::uint64_t min_ = UINT64_MAX;
  std::uint64_t max_ = 0;
};

}  // namespace vorlane::bench
