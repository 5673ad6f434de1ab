/*
 * Tests SequenceRanges, a set of 64-bit sequence numbers held as sorted, inclusive (low, high)
 * runs. The first cases check that insert merges runs and that erase, erase_up_to and erase_from
 * split and trim them. A randomised case then compares every operation against std::set, including
 * the free functions missing_in and first_not_in, which list the numbers in a window that neither
 * of two sets holds. The last case uses runs of 2^40 numbers and int64 max to show the answers
 * come from the runs and not from walking each number.
 */
#include "vorlane/rtps/sequence_ranges.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace vorlane::rtps {
namespace {

SequenceNumber sn(std::int64_t v) {
  return SequenceNumber{v};
}

// Copies the runs into plain (low, high) pairs so that EXPECT_EQ can compare them with a literal
// list and print it when it fails.
std::vector<std::pair<std::int64_t, std::int64_t>> runs(const SequenceRanges& r) {
  return {r.runs().begin(), r.runs().end()};
}

TEST(SequenceRanges, InsertMergesOverlappingAndTouchingRuns) {
  SequenceRanges r;
  r.insert(sn(5), sn(7));
  r.insert(sn(10));
  r.insert(sn(8));  // touches both neighbours
  // 8 is next to 7, so it extends 5..7 to 5..8, but 9 is still absent, so 10 stays a separate run.
  EXPECT_EQ(runs(r), (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 8}, {10, 10}}));
  // 9 fills the only hole, so 5..8, 9 and 10..10 collapse into the single run 5..10.
  r.insert(sn(9));
  EXPECT_EQ(runs(r), (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 10}}));
  r.insert(sn(1), sn(100));
  EXPECT_EQ(runs(r), (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 100}}));
  r.insert(sn(20), sn(10));  // empty
  // Because low is above high the insert adds nothing, and the one run 1..100 is left as it was.
  EXPECT_EQ(r.run_count(), 1u);
}

TEST(SequenceRanges, EraseSplitsAndTrims) {
  SequenceRanges r;
  r.insert(sn(1), sn(std::int64_t{1} << 40));
  // Erasing 10..20 from the middle of one run splits it in two: 1..9 and 21..2^40.
  r.erase(sn(10), sn(20));
  EXPECT_EQ(runs(r),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 9}, {21, std::int64_t{1} << 40}}));
  // Everything up to and including 30 goes, so the first run vanishes and the second now starts at
  // 31.
  r.erase_up_to(sn(30));
  EXPECT_EQ(r.lowest(), sn(31));
  // Drops 100 and everything above it, which cuts the remaining run down to 31..99.
  r.erase_from(sn(100));
  EXPECT_EQ(runs(r), (std::vector<std::pair<std::int64_t, std::int64_t>>{{31, 99}}));
  EXPECT_TRUE(r.contains(sn(50)));
  EXPECT_FALSE(r.contains(sn(100)));
  // Returns the smallest member at or above the argument: 5 lies below every run and gives 31, 40
  // lies inside a run and gives itself, and 100 lies past the end and gives nullopt.
  EXPECT_EQ(r.next_at_or_above(sn(5)), sn(31));
  EXPECT_EQ(r.next_at_or_above(sn(40)), sn(40));
  EXPECT_EQ(r.next_at_or_above(sn(100)), std::nullopt);
}

// The run representation must agree with a plain set on random operations.
TEST(SequenceRanges, AgreesWithAPlainSet) {
  // A fixed-seed xorshift generator makes every run perform the same operations, so a failure can
  // be replayed.
  std::uint64_t x = 88172645463325252ull;
  auto next = [&x](std::int64_t mod) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return static_cast<std::int64_t>(x % static_cast<std::uint64_t>(mod));
  };
  for (int round = 0; round < 200; ++round) {
    SequenceRanges a, b;
    std::set<std::int64_t> sa, sb;
    for (int op = 0; op < 40; ++op) {
      // lo falls in 1..60 and hi in lo..lo+5, so each change stays within 1..65, and the checks
      // below look at 0..70 to cover the edges as well.
      const std::int64_t lo = next(60) + 1, hi = lo + next(6);
      auto& r = next(2) ? a : b;
      // The std::set mirror belongs to whichever of a and b was picked, and it gets the same
      // operation.
      auto& s = (&r == &a) ? sa : sb;
      switch (next(3)) {
        case 0:
          r.insert(sn(lo), sn(hi));
          for (auto v = lo; v <= hi; ++v) s.insert(v);
          break;
        case 1:
          r.erase(sn(lo), sn(hi));
          for (auto v = lo; v <= hi; ++v) s.erase(v);
          break;
        default:
          r.erase_up_to(sn(lo / 4));
          // upper_bound makes the erase inclusive of lo/4, matching erase_up_to, which also
          // removes its bound.
          s.erase(s.begin(), s.upper_bound(lo / 4));
      }
      for (std::int64_t v = 0; v <= 70; ++v) ASSERT_EQ(a.contains(sn(v)), sa.contains(v)) << v;
      std::vector<SequenceNumber> expect;
      // The expected answer lists, in ascending order, every number in 3..66 that is absent from
      // both sets.
      for (std::int64_t v = 3; v <= 66; ++v)
        if (!sa.contains(v) && !sb.contains(v)) expect.push_back(sn(v));
      const auto got = missing_in(a, b, sn(3), sn(66), 1000);
      ASSERT_EQ(got, expect);
      ASSERT_EQ(first_not_in(a, b, sn(3), sn(66)),
                expect.empty() ? std::nullopt : std::optional(expect.front()));
      const auto limited = missing_in(a, b, sn(3), sn(66), 5);
      // With a limit of 5 only the size is checked: at most five, or fewer when fewer are missing.
      ASSERT_EQ(limited.size(), std::min<std::size_t>(5, expect.size()));
    }
  }
}

TEST(SequenceRanges, HugeRangesCostNothing) {
  SequenceRanges a, b;
  const std::int64_t big = std::int64_t{1} << 40;
  // One run of 2^40 numbers: answering number by number would take 2^40 steps.
  a.insert(sn(1), sn(big));
  EXPECT_EQ(first_not_in(a, b, sn(1), sn(big)), std::nullopt);
  // The window reaches 5 past the run, and big + 1 is the first number that a does not hold.
  EXPECT_EQ(first_not_in(a, b, sn(1), sn(big + 5)), sn(big + 1));
  EXPECT_EQ(missing_in(a, b, sn(1), sn(big + 3), 10),
            (std::vector<SequenceNumber>{sn(big + 1), sn(big + 2), sn(big + 3)}));
  const auto max = std::numeric_limits<std::int64_t>::max();
  // b's run ends at int64 max, so missing_in must stop at max instead of stepping past it; only
  // max-3 and max-2 are missing.
  b.insert(sn(max - 1), sn(max));
  EXPECT_EQ(b.highest(), sn(max));
  EXPECT_EQ(missing_in(a, b, sn(max - 3), sn(max), 10),
            (std::vector<SequenceNumber>{sn(max - 3), sn(max - 2)}));
}

}  // namespace
}  // namespace vorlane::rtps
