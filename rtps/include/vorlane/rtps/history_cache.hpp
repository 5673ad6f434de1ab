#pragma once
// The ordered set of samples an RTPS writer may still have to send or repair, with keep-last /
// keep-all and a sample cap applied at insertion. Readers use a keep-all one as reorder buffer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::rtps {

enum class HistoryKind : std::uint8_t { KeepAll = 0, KeepLast = 1 };

// Bytes as handed over by the runtime (encapsulation header and data), never changed once shared.
using PayloadBuffer = std::shared_ptr<const std::vector<std::uint8_t>>;

// How a sample was cut up the first time it went out in fragments. A reader reassembles by fragment
// number and size, so a repair cut any other way would not fit the fragments it already holds.
struct Fragmentation {
  std::size_t fragment_size = 0;
  std::size_t mtu = 0;
  bool operator==(const Fragmentation&) const = default;
};

struct CacheChange {
  SequenceNumber sequence_number;
  PayloadBuffer payload;
  std::optional<Time> timestamp;                 // travels as INFO_TS before the sample's DATA
  std::optional<Fragmentation> fragmentation{};  // none until first sent in fragments
};

struct HistoryError {
  enum class Kind { Duplicate, Full, ZeroDepth };
  Kind kind = Kind::Duplicate;

  std::string message() const;
  bool operator==(const HistoryError&) const = default;
};

struct HistoryStatisticsSnapshot {
  std::size_t count = 0;
  std::uint64_t evictions = 0;
  std::optional<SequenceNumber> highest;
  std::optional<SequenceNumber> lowest;
  bool operator==(const HistoryStatisticsSnapshot&) const = default;
};

// Shared with observers on other threads; refreshed after every insertion and removal.
class HistoryStatistics {
 public:
  HistoryStatisticsSnapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(const HistoryStatisticsSnapshot& s) {
    std::lock_guard lock(mutex_);
    value_ = s;
  }

 private:
  mutable std::mutex mutex_;
  HistoryStatisticsSnapshot value_;
};

// Change must carry a `sequence_number`. Not synchronised: one owner uses it under its own lock.
template <typename Change>
class BasicHistoryCache {
 public:
  using Map = std::map<SequenceNumber, Change>;
  using const_iterator = typename Map::const_iterator;

  BasicHistoryCache(HistoryKind kind, std::size_t depth, std::size_t max_samples)
      : kind_(kind),
        depth_(depth),
        max_samples_(max_samples),
        stats_(std::make_shared<HistoryStatistics>()) {}

  // Success carries the change evicted to make room (keep-last only), if any.
  std::expected<std::optional<Change>, HistoryError> insert_returning_evicted(Change change) {
    const SequenceNumber sn = change.sequence_number;
    if (changes_.contains(sn)) return std::unexpected(HistoryError{HistoryError::Kind::Duplicate});
    std::optional<Change> evicted;
    if (kind_ == HistoryKind::KeepLast) {
      if (depth_ == 0) return std::unexpected(HistoryError{HistoryError::Kind::ZeroDepth});
      if (!changes_.empty() && changes_.size() >= std::min(max_samples_, depth_)) {
        auto lowest = changes_.begin();
        evicted = std::move(lowest->second);
        changes_.erase(lowest);
        if (evictions_ != std::numeric_limits<std::uint64_t>::max()) ++evictions_;
      }
    } else if (changes_.size() >= max_samples_) {
      return std::unexpected(HistoryError{HistoryError::Kind::Full});
    }
    changes_.emplace(sn, std::move(change));
    refresh();
    return evicted;
  }

  // Removes every change with a sequence number <= sn; returns how many.
  std::size_t remove_up_to(SequenceNumber sn) {
    const auto end = changes_.upper_bound(sn);
    const auto n = static_cast<std::size_t>(std::distance(changes_.begin(), end));
    if (n == 0) return 0;
    changes_.erase(changes_.begin(), end);
    refresh();
    return n;
  }

  // Removes and returns one change.
  std::optional<Change> take(SequenceNumber sn) {
    auto it = changes_.find(sn);
    if (it == changes_.end()) return std::nullopt;
    Change c = std::move(it->second);
    changes_.erase(it);
    refresh();
    return c;
  }

  std::optional<SequenceNumber> max_sn() const {
    if (changes_.empty()) return std::nullopt;
    return std::prev(changes_.end())->first;
  }
  std::optional<SequenceNumber> min_sn() const {
    if (changes_.empty()) return std::nullopt;
    return changes_.begin()->first;
  }
  const Change* find(SequenceNumber sn) const {
    auto it = changes_.find(sn);
    return it == changes_.end() ? nullptr : &it->second;
  }
  Change* find(SequenceNumber sn) {
    auto it = changes_.find(sn);
    return it == changes_.end() ? nullptr : &it->second;
  }
  bool contains(SequenceNumber sn) const { return changes_.contains(sn); }
  // The first stored change at or above sn.
  const_iterator lower_bound(SequenceNumber sn) const { return changes_.lower_bound(sn); }
  const_iterator begin() const { return changes_.begin(); }
  const_iterator end() const { return changes_.end(); }
  std::size_t size() const { return changes_.size(); }
  bool empty() const { return changes_.empty(); }

  HistoryKind kind() const { return kind_; }
  std::size_t depth() const { return depth_; }
  std::size_t max_samples() const { return max_samples_; }
  std::uint64_t evictions() const { return evictions_; }
  const std::shared_ptr<HistoryStatistics>& statistics() const { return stats_; }

 private:
  void refresh() {
    HistoryStatisticsSnapshot s;
    s.count = changes_.size();
    s.evictions = evictions_;
    s.highest = max_sn();
    s.lowest = min_sn();
    stats_->store(s);
  }

  HistoryKind kind_;
  std::size_t depth_;
  std::size_t max_samples_;
  Map changes_;
  std::uint64_t evictions_ = 0;
  std::shared_ptr<HistoryStatistics> stats_;
};

using HistoryCache = BasicHistoryCache<CacheChange>;

}  // namespace vorlane::rtps
