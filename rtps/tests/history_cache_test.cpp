#include "vorlane/rtps/history_cache.hpp"

#include <gtest/gtest.h>

namespace vorlane::rtps {
namespace {

CacheChange change(std::int64_t sn, std::uint8_t tag = 0) {
  return CacheChange{SequenceNumber{sn}, std::make_shared<const std::vector<std::uint8_t>>(1, tag),
                     std::nullopt};
}

std::vector<std::int64_t> stored(const HistoryCache& h) {
  std::vector<std::int64_t> out;
  for (const auto& [sn, c] : h) out.push_back(sn.value);
  return out;
}

TEST(HistoryCache, KeepLastEvictsTheOldestAtTheSmallerOfDepthAndMaxSamples) {
  HistoryCache h(HistoryKind::KeepLast, 3, 2);
  EXPECT_FALSE(h.insert_returning_evicted(change(1)).value().has_value());
  EXPECT_FALSE(h.insert_returning_evicted(change(2)).value().has_value());
  auto evicted = h.insert_returning_evicted(change(3));
  ASSERT_TRUE(evicted.has_value());
  ASSERT_TRUE(evicted->has_value());
  EXPECT_EQ((*evicted)->sequence_number.value, 1);
  EXPECT_EQ(stored(h), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(h.evictions(), 1u);
  const auto stats = h.statistics()->snapshot();
  EXPECT_EQ(stats, (HistoryStatisticsSnapshot{2, 1, SequenceNumber{3}, SequenceNumber{2}}));
}

TEST(HistoryCache, RefusalsLeaveTheCacheUntouched) {
  HistoryCache all(HistoryKind::KeepAll, 0, 2);
  ASSERT_TRUE(all.insert_returning_evicted(change(1)));
  ASSERT_TRUE(all.insert_returning_evicted(change(2)));
  EXPECT_EQ(all.insert_returning_evicted(change(3)).error().kind, HistoryError::Kind::Full);
  EXPECT_EQ(stored(all), (std::vector<std::int64_t>{1, 2}));

  HistoryCache last(HistoryKind::KeepLast, 4, 10);
  ASSERT_TRUE(last.insert_returning_evicted(change(5, 0xAA)));
  EXPECT_EQ(last.insert_returning_evicted(change(5, 0xBB)).error().kind, HistoryError::Kind::Duplicate);
  EXPECT_EQ((*last.find(SequenceNumber{5})->payload)[0], 0xAA);

  HistoryCache zero(HistoryKind::KeepLast, 0, 10);
  EXPECT_EQ(zero.insert_returning_evicted(change(1)).error().kind, HistoryError::Kind::ZeroDepth);
  EXPECT_TRUE(zero.empty());
}

TEST(HistoryCache, RemoveUpToAndEmptyStatistics) {
  HistoryCache h(HistoryKind::KeepAll, 0, 10);
  EXPECT_EQ(h.max_sn(), std::nullopt);
  EXPECT_EQ(h.statistics()->snapshot(), HistoryStatisticsSnapshot{});
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(h.insert_returning_evicted(change(i)));
  EXPECT_EQ(h.remove_up_to(SequenceNumber{0}), 0u);
  EXPECT_EQ(h.remove_up_to(SequenceNumber{2}), 2u);
  EXPECT_EQ(stored(h), std::vector<std::int64_t>{3});
  EXPECT_EQ(h.max_sn(), SequenceNumber{3});
  EXPECT_EQ(h.remove_up_to(SequenceNumber{100}), 1u);
  const auto stats = h.statistics()->snapshot();
  EXPECT_EQ(stats.count, 0u);
  EXPECT_FALSE(stats.highest.has_value());
  EXPECT_FALSE(stats.lowest.has_value());
}

}  // namespace
}  // namespace vorlane::rtps
