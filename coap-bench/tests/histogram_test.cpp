/*
 * Tests the latency histogram's bucket layout and statistics. Values below 2048 get a bucket of
 * their own, larger values share buckets at most 1/1024 of their low end wide, and the buckets
 * tile the range up to UINT64_MAX without gaps. Percentiles, min, max, mean, merge and reset are
 * checked on a uniform run and on a few hand-picked values.
 */
#include <gtest/gtest.h>

#include <random>

#include "vorlane/bench/histogram.hpp"

namespace vorlane::bench {
namespace {

TEST(BenchHistogram, BucketsCoverEveryValueWithinThreeDigits) {
  // The fixed seed keeps the random values the same from run to run.
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> values = {0,    1,    2047,      2048,       2049,
                                       4095, 4096, 1'000'000, UINT64_MAX, UINT64_MAX - 1};
  // Shifting by a random amount spreads the values over all magnitudes instead of clustering them
  // near 2^64.
  for (int i = 0; i < 100000; ++i) values.push_back(rng() >> (rng() % 64));
  for (std::uint64_t v : values) {
    const std::size_t idx = Histogram::bucket_index(v);
    ASSERT_LT(idx, Histogram::kBuckets) << v;
    const std::uint64_t lo = Histogram::bucket_low(idx);
    const std::uint64_t hi = Histogram::bucket_high(idx);
    ASSERT_LE(lo, v);
    ASSERT_GE(hi, v);
    // Exact below 2048, and a bucket is never wider than 1/1024 of its low end.
    if (v < 2048) {
      ASSERT_EQ(lo, v);
      ASSERT_EQ(hi, v);
    } else {
      // For example, a bucket starting at 4096 may span at most 4 values.
      ASSERT_LE(static_cast<double>(hi - lo), static_cast<double>(lo) / 1024.0) << v;
    }
  }
  // Adjacent buckets tile the range without gaps.
  for (std::size_t i = 1; i < Histogram::kBuckets; ++i) {
    ASSERT_EQ(Histogram::bucket_low(i), Histogram::bucket_high(i - 1) + 1) << i;
  }
}

TEST(BenchHistogram, PercentilesOfAUniformRun) {
  Histogram h;
  for (std::uint64_t v = 1; v <= 1'000'000; ++v) h.record(v);
  EXPECT_EQ(h.count(), 1'000'000u);
  EXPECT_EQ(h.min(), 1u);
  EXPECT_EQ(h.max(), 1'000'000u);
  EXPECT_NEAR(h.mean(), 500000.5, 1e-6);
  // Each reported percentile may lie at the high end of the bucket holding the true value, so it
  // may exceed the true value by up to 1/1024 of it.
  const std::pair<double, double> cases[] = {{50, 500000}, {90, 900000}, {99, 990000}, {99.9, 999000}};
  for (const auto& [q, want] : cases) {
    const double got = static_cast<double>(h.percentile(q));
    EXPECT_GE(got, want) << q;
    EXPECT_LE(got, want * (1 + 1.0 / 1024)) << q;
  }
  // Percentile 100 gives the exact maximum and percentile 0 the exact minimum, not bucket edges.
  EXPECT_EQ(h.percentile(100), 1'000'000u);
  EXPECT_EQ(h.percentile(0), 1u);
}

TEST(BenchHistogram, SmallCountsAndMerge) {
  Histogram a;
  Histogram b;
  // An empty histogram reports 0 rather than failing.
  EXPECT_EQ(a.percentile(50), 0u);
  EXPECT_EQ(a.min(), 0u);
  EXPECT_EQ(a.mean(), 0.0);
  for (std::uint64_t v : {10, 20, 30}) a.record(v);
  for (std::uint64_t v : {5, 1'000'000'000}) b.record(v);
  // The three results fit a rank of ceil(q/100 × count): 0.34 × 3 = 1.02 gives rank 2, that is 20,
  // and 0.33 × 3 = 0.99 gives rank 1, that is 10.
  EXPECT_EQ(a.percentile(50), 20u);
  EXPECT_EQ(a.percentile(34), 20u);
  EXPECT_EQ(a.percentile(33), 10u);
  a.merge(b);
  EXPECT_EQ(a.count(), 5u);
  EXPECT_EQ(a.min(), 5u);
  EXPECT_EQ(a.max(), 1'000'000'000u);
  EXPECT_EQ(a.percentile(50), 20u);
  // The top bucket is reported, capped at the largest recorded value.
  EXPECT_EQ(a.percentile(99.9), 1'000'000'000u);
  // After reset the histogram reports 0 again for count, max and percentiles.
  a.reset();
  EXPECT_EQ(a.count(), 0u);
  EXPECT_EQ(a.max(), 0u);
  EXPECT_EQ(a.percentile(99), 0u);
}

}  // namespace
}  // namespace vorlane::bench
