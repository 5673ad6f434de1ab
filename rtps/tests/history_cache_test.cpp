/*
 * Exercises HistoryCache's bounds: keep-last eviction at the smaller of depth and max samples,
 * refusals that leave the stored changes as they were, inclusive removal by sequence number, and
 * byte limits drawn from a shared HistoryBudget. Each test builds a cache, inserts CacheChange
 * values made by the small helpers, and checks the contents through iteration, statistics
 * snapshots and the budget's held bytes.
 */
#include "vorlane/rtps/history_cache.hpp"

#include <gtest/gtest.h>

namespace vorlane::rtps {
namespace {

// Builds a one-byte payload holding tag, so two changes with the same sequence number can be told
// apart by their first byte; the third field stays empty.
CacheChange change(std::int64_t sn, std::uint8_t tag = 0) {
  return CacheChange{SequenceNumber{sn}, std::make_shared<const std::vector<std::uint8_t>>(1, tag),
                     std::nullopt};
}

// Collects sequence numbers in iteration order; the expectations below compare against ascending
// lists such as {2, 3}, so they rely on the cache iterating in that order.
std::vector<std::int64_t> stored(const HistoryCache& h) {
  std::vector<std::int64_t> out;
  for (const auto& [sn, c] : h) out.push_back(sn.value);
  return out;
}

TEST(HistoryCache, KeepLastEvictsTheOldestAtTheSmallerOfDepthAndMaxSamples) {
  // Depth 3 but max samples 2: the third insert already evicts, so the smaller of the two bounds
  // wins.
  HistoryCache h(HistoryKind::KeepLast, 3, 2);
  // The result carries an optional evicted change as its value; an empty optional means nothing
  // was pushed out.
  EXPECT_FALSE(h.insert_returning_evicted(change(1)).value().has_value());
  EXPECT_FALSE(h.insert_returning_evicted(change(2)).value().has_value());
  auto evicted = h.insert_returning_evicted(change(3));
  ASSERT_TRUE(evicted.has_value());
  ASSERT_TRUE(evicted->has_value());
  EXPECT_EQ((*evicted)->sequence_number.value, 1);
  EXPECT_EQ(stored(h), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(h.evictions(), 1u);
  const auto stats = h.statistics()->snapshot();
  // After change 1 left, the snapshot holds two changes with highest 3 and lowest 2.
  EXPECT_EQ(stats, (HistoryStatisticsSnapshot{2, 1, SequenceNumber{3}, SequenceNumber{2}}));
}

TEST(HistoryCache, RefusalsLeaveTheCacheUntouched) {
  // KeepAll with max 2: the third insert is refused as Full rather than evicting, and changes 1
  // and 2 stay.
  HistoryCache all(HistoryKind::KeepAll, 0, 2);
  ASSERT_TRUE(all.insert_returning_evicted(change(1)));
  ASSERT_TRUE(all.insert_returning_evicted(change(2)));
  EXPECT_EQ(all.insert_returning_evicted(change(3)).error().kind, HistoryError::Kind::Full);
  EXPECT_EQ(stored(all), (std::vector<std::int64_t>{1, 2}));

  HistoryCache last(HistoryKind::KeepLast, 4, 10);
  ASSERT_TRUE(last.insert_returning_evicted(change(5, 0xAA)));
  // The payload check below shows the first change with tag 0xAA was not overwritten by the
  // refused one.
  EXPECT_EQ(last.insert_returning_evicted(change(5, 0xBB)).error().kind, HistoryError::Kind::Duplicate);
  EXPECT_EQ((*last.find(SequenceNumber{5})->payload)[0], 0xAA);

  // KeepLast with depth 0 can hold nothing, so the insert is refused as ZeroDepth and nothing is
  // stored.
  HistoryCache zero(HistoryKind::KeepLast, 0, 10);
  EXPECT_EQ(zero.insert_returning_evicted(change(1)).error().kind, HistoryError::Kind::ZeroDepth);
  EXPECT_TRUE(zero.empty());
}

TEST(HistoryCache, RemoveUpToAndEmptyStatistics) {
  HistoryCache h(HistoryKind::KeepAll, 0, 10);
  EXPECT_EQ(h.max_sn(), std::nullopt);
  EXPECT_EQ(h.statistics()->snapshot(), HistoryStatisticsSnapshot{});
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(h.insert_returning_evicted(change(i)));
  // remove_up_to is inclusive and returns how many it dropped: bound 0 removes nothing, bound 2
  // removes 1 and 2, bound 100 removes the remaining 3.
  EXPECT_EQ(h.remove_up_to(SequenceNumber{0}), 0u);
  EXPECT_EQ(h.remove_up_to(SequenceNumber{2}), 2u);
  EXPECT_EQ(stored(h), std::vector<std::int64_t>{3});
  EXPECT_EQ(h.max_sn(), SequenceNumber{3});
  EXPECT_EQ(h.remove_up_to(SequenceNumber{100}), 1u);
  const auto stats = h.statistics()->snapshot();
  EXPECT_EQ(stats.count, 0u);
  // Once empty, highest and lowest go back to nullopt rather than keeping old bounds.
  EXPECT_FALSE(stats.highest.has_value());
  EXPECT_FALSE(stats.lowest.has_value());
}

// Payload of exactly the given number of zero bytes, so byte accounting works in round numbers.
CacheChange sized(std::int64_t sn, std::size_t bytes) {
  return CacheChange{SequenceNumber{sn}, std::make_shared<const std::vector<std::uint8_t>>(bytes, 0),
                     std::nullopt};
}

// Every way a change leaves the history gives its bytes back to the process budget: a share that
// leaked on removal would starve every other writer for good.
TEST(HistoryCache, BytesGoBackToTheBudgetOnEveryWayOut) {
  // One 100-byte pool shared by every history that passes it to limit_bytes.
  auto budget = std::make_shared<HistoryBudget>(100);
  {
    HistoryCache h(HistoryKind::KeepLast, 10, 10);
    h.limit_bytes(60, budget);
    // Five 20-byte changes: inserts 4 and 5 would exceed the 60-byte bound and push out the oldest
    // instead, so none fails.
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(h.insert_returning_evicted(sized(i, 20)));
    // The byte bound keeps three of 20 bytes; the oldest went first.
    EXPECT_EQ(stored(h), (std::vector<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(h.bytes(), 60u);
    EXPECT_EQ(budget->held(), 60u);
    // Inclusive bound 3 drops only change 3, since 1 and 2 are gone, returning its 20 bytes: 60 to
    // 40.
    EXPECT_EQ(h.remove_up_to(SequenceNumber{3}), 1u);
    EXPECT_EQ(budget->held(), 40u);
    // take removes change 4 by number and, like removal, releases its 20 bytes.
    ASSERT_TRUE(h.take(SequenceNumber{4}));
    EXPECT_EQ(budget->held(), 20u);
    // 61 bytes exceed the whole 60-byte own bound, so it is refused as TooLarge without evicting
    // change 5 or charging the budget.
    EXPECT_EQ(h.insert_returning_evicted(sized(6, 61)).error().kind, HistoryError::Kind::TooLarge);
    EXPECT_EQ(budget->held(), 20u);
  }
  // Destroying the cache releases its last 20 bytes.
  EXPECT_EQ(budget->held(), 0u);

  // Another history holding the budget: keep-last gives up its own oldest, keep-all refuses.
  HistoryCache other(HistoryKind::KeepAll, 0, 10);
  // With an own bound of 0 this cache still accepts 70 bytes, so only the shared budget limits it
  // here.
  other.limit_bytes(0, budget);
  // other now holds 70 of the 100 bytes, leaving 30 for last.
  ASSERT_TRUE(other.insert_returning_evicted(sized(1, 70)));
  HistoryCache last(HistoryKind::KeepLast, 10, 10);
  last.limit_bytes(0, budget);
  ASSERT_TRUE(last.insert_returning_evicted(sized(1, 20)));
  // 20 + 25 needs 45 of the 30 left; keep-last gives up its own change 1 so that 25 fits.
  auto evicted = last.insert_returning_evicted(sized(2, 25));
  ASSERT_TRUE(evicted);
  ASSERT_TRUE(evicted->has_value());
  EXPECT_EQ((*evicted)->sequence_number, SequenceNumber{1});
  // 31 bytes exceed the 30 the budget can give even with change 2 gone; the insert fails as
  // OverBudget and the cache ends up empty, change 2 having been given up.
  EXPECT_EQ(last.insert_returning_evicted(sized(3, 31)).error().kind, HistoryError::Kind::OverBudget);
  EXPECT_TRUE(last.empty());
  // Keep-all does not give up its own change, so 70 + 31 over 100 is refused and the budget stays
  // at 70.
  EXPECT_EQ(other.insert_returning_evicted(sized(2, 31)).error().kind, HistoryError::Kind::OverBudget);
  EXPECT_EQ(budget->held(), 70u);
}

}  // namespace
}  // namespace vorlane::rtps
