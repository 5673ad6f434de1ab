#pragma once
// The ordered set of samples an RTPS writer may still have to send or repair, with keep-last /
// keep-all and a sample cap applied at insertion. Readers use a keep-all one as reorder buffer.

#include <algorithm>
#include <atomic>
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
#include <utility>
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

// Bytes a history holds for one change.
inline std::size_t history_bytes_of(const CacheChange& c) {
  return c.payload ? c.payload->size() : 0;
}

// The bytes that the histories of one process may hold together, so that many writers with deep
// histories of large samples cannot take all memory between them. Shared across threads.
class HistoryBudget {
 public:
  explicit HistoryBudget(std::uint64_t limit) : limit_(limit) {}
  // Takes n bytes when they fit, nothing otherwise.
  bool try_reserve(std::uint64_t n) {
    std::uint64_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || held > limit_ - n) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void release(std::uint64_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

// One history's part of a budget, given back when the history goes; moves, never copies.
class BudgetShare {
 public:
  BudgetShare() = default;
  explicit BudgetShare(std::shared_ptr<HistoryBudget> budget) : budget_(std::move(budget)) {}
  BudgetShare(BudgetShare&& o) noexcept : budget_(std::move(o.budget_)), held_(std::exchange(o.held_, 0)) {}
  BudgetShare& operator=(BudgetShare&& o) noexcept {
    if (this != &o) {
      give_back(held_);
      budget_ = std::move(o.budget_);
      held_ = std::exchange(o.held_, 0);
    }
    return *this;
  }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { give_back(held_); }

  bool take(std::uint64_t n) {
    if (!budget_) return true;
    if (!budget_->try_reserve(n)) return false;
    held_ += n;
    return true;
  }
  void give_back(std::uint64_t n) {
    if (!budget_) return;
    n = std::min(n, held_);
    budget_->release(n);
    held_ -= n;
  }

 private:
  std::shared_ptr<HistoryBudget> budget_;
  std::uint64_t held_ = 0;
};

struct HistoryError {
  // TooLarge: one change over the byte bound; OverBudget: the process budget is spent by others.
  enum class Kind { Duplicate, Full, ZeroDepth, TooLarge, OverBudget };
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

  // Bounds the bytes held: `max_bytes` for this history alone (0: none), `budget` across histories
  // (none: no such bound). Set before the first insertion.
  void limit_bytes(std::size_t max_bytes, std::shared_ptr<HistoryBudget> budget) {
    max_bytes_ = max_bytes;
    budget_ = BudgetShare(std::move(budget));
  }

  // Keep-last makes room by dropping the oldest changes, acknowledged or not, until the count and the
  // bytes fit; each one dropped goes to `on_evicted`. Keep-all refuses instead.
  template <typename OnEvicted>
  std::expected<void, HistoryError> insert(Change change, OnEvicted&& on_evicted) {
    const SequenceNumber sn = change.sequence_number;
    // Writers always append: one look at the newest instead of a walk down the tree, which on a deep
    // history costs a cache miss per level.
    const bool appends = changes_.empty() || changes_.rbegin()->first < sn;
    if (!appends && changes_.contains(sn))
      return std::unexpected(HistoryError{HistoryError::Kind::Duplicate});
    const std::size_t bytes = history_bytes_of(change);
    if (max_bytes_ != 0 && bytes > max_bytes_)
      return std::unexpected(HistoryError{HistoryError::Kind::TooLarge});
    if (kind_ == HistoryKind::KeepLast) {
      if (depth_ == 0) return std::unexpected(HistoryError{HistoryError::Kind::ZeroDepth});
      while (!changes_.empty() && (changes_.size() >= std::min(max_samples_, depth_) ||
                                   (max_bytes_ != 0 && bytes_ + bytes > max_bytes_)))
        evict_oldest(on_evicted);
      // Other histories may hold the budget; ours gives way first.
      while (!budget_.take(bytes)) {
        if (changes_.empty()) {
          refresh();
          return std::unexpected(HistoryError{HistoryError::Kind::OverBudget});
        }
        evict_oldest(on_evicted);
      }
    } else {
      if (changes_.size() >= max_samples_ || (max_bytes_ != 0 && bytes_ + bytes > max_bytes_))
        return std::unexpected(HistoryError{HistoryError::Kind::Full});
      if (!budget_.take(bytes)) return std::unexpected(HistoryError{HistoryError::Kind::OverBudget});
    }
    bytes_ += bytes;
    if (appends) {
      changes_.emplace_hint(changes_.end(), sn, std::move(change));
    } else {
      changes_.emplace(sn, std::move(change));
    }
    refresh();
    return {};
  }

  // Success carries the last change evicted to make room (keep-last only), if any.
  std::expected<std::optional<Change>, HistoryError> insert_returning_evicted(Change change) {
    std::optional<Change> evicted;
    auto inserted = insert(std::move(change), [&](Change&& c) { evicted = std::move(c); });
    if (!inserted) return std::unexpected(inserted.error());
    return evicted;
  }

  // Removes every change with a sequence number <= sn; returns how many.
  std::size_t remove_up_to(SequenceNumber sn) {
    const auto end = changes_.upper_bound(sn);
    std::size_t n = 0;
    for (auto it = changes_.begin(); it != end; ++it, ++n) forget_bytes(it->second);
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
    forget_bytes(c);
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
    // The newest is what a writer looks for right after adding it.
    if (!changes_.empty() && changes_.rbegin()->first == sn) return &changes_.rbegin()->second;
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
  // Payload bytes of the changes held.
  std::size_t bytes() const { return bytes_; }
  std::size_t max_bytes() const { return max_bytes_; }

  HistoryKind kind() const { return kind_; }
  std::size_t depth() const { return depth_; }
  std::size_t max_samples() const { return max_samples_; }
  std::uint64_t evictions() const { return evictions_; }
  const std::shared_ptr<HistoryStatistics>& statistics() const { return stats_; }

 private:
  template <typename OnEvicted>
  void evict_oldest(OnEvicted& on_evicted) {
    auto lowest = changes_.begin();
    Change c = std::move(lowest->second);
    changes_.erase(lowest);
    forget_bytes(c);
    if (evictions_ != std::numeric_limits<std::uint64_t>::max()) ++evictions_;
    on_evicted(std::move(c));
  }

  void forget_bytes(const Change& c) {
    const std::size_t n = history_bytes_of(c);
    bytes_ -= std::min(n, bytes_);
    budget_.give_back(n);
  }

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
  std::size_t bytes_ = 0;
  std::size_t max_bytes_ = 0;
  BudgetShare budget_;
  std::uint64_t evictions_ = 0;
  std::shared_ptr<HistoryStatistics> stats_;
};

using HistoryCache = BasicHistoryCache<CacheChange>;

}  // namespace vorlane::rtps
