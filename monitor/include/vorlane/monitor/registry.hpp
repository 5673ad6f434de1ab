#pragma once
// The process's store of named, labelled metrics. Handles are looked up once and then updated
// lock-free; readers take a snapshot and render it.

#include <array>
#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlane::monitor {

// Label pairs kept sorted by key (byte order); keys are unique.
class Labels {
 public:
  using Pair = std::pair<std::string, std::string>;

  Labels() = default;

  // Sets key to value, replacing an existing value or inserting at the sorted position.
  Labels with(std::string_view key, std::string_view value) &&;
  Labels with(std::string_view key, std::string_view value) const&;

  const std::vector<Pair>& pairs() const { return pairs_; }
  bool empty() const { return pairs_.empty(); }
  std::size_t size() const { return pairs_.size(); }

  bool operator==(const Labels&) const = default;
  // Pair by pair (key bytes, then value bytes); a set that is a prefix of another sorts first.
  std::strong_ordering operator<=>(const Labels& other) const;

 private:
  std::vector<Pair> pairs_;
};

struct MetricKey {
  std::string name;
  Labels labels;

  bool operator==(const MetricKey&) const = default;
  // Labels first, then name.
  std::strong_ordering operator<=>(const MetricKey& other) const;
};

std::size_t hash_value(const MetricKey& key);

class Counter {
 public:
  explicit Counter(MetricKey key) : key_(std::move(key)) {}
  void inc() { value_.fetch_add(1, std::memory_order_relaxed); }
  // Wraps on overflow, like the atomic it is.
  void add(std::uint64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }
  const MetricKey& key() const { return key_; }

 private:
  MetricKey key_;
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  explicit Gauge(MetricKey key) : key_(std::move(key)) {}
  void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  // For gauges that track a population (registrations minus removals).
  void add(std::int64_t delta) { value_.fetch_add(delta, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }
  const MetricKey& key() const { return key_; }

 private:
  MetricKey key_;
  std::atomic<std::int64_t> value_{0};
};

// Latency histogram in nanoseconds: one bucket per decade from 1 ns to 10 s, not cumulative.
struct Histogram {
  static constexpr std::size_t kBuckets = 11;
  // Upper bound of bucket i in ns: 10^i.
  static constexpr std::uint64_t bucket_bound(std::size_t i) {
    std::uint64_t b = 1;
    for (std::size_t k = 0; k < i; ++k) b *= 10;
    return b;
  }

  std::string name;
  std::uint64_t count = 0;
  std::uint64_t sum = 0;
  std::uint64_t min = 0;  // meaningful only when count > 0
  std::uint64_t max = 0;
  std::array<std::uint64_t, kBuckets> buckets{};

  Histogram() = default;
  explicit Histogram(std::string n) : name(std::move(n)) {}

  // Adds one value: into the first bucket whose bound is >= ns; above 10 s into none.
  // Count and sum saturate instead of wrapping.
  void record(std::uint64_t ns);

  bool operator==(const Histogram&) const = default;
};

// Recorded on request paths by several threads at once, so it takes no lock: each field is its own
// atomic. A snapshot taken while values are being recorded may miss some of them in one field and not
// in another (count one ahead of the buckets, say); it is never off by more than the records in flight.
class LabeledHistogram {
 public:
  explicit LabeledHistogram(MetricKey key) : key_(std::move(key)) {}
  void record(std::uint64_t ns);
  Histogram snapshot() const;
  const MetricKey& key() const { return key_; }

 private:
  MetricKey key_;
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> sum_{0};
  std::atomic<std::uint64_t> min_{UINT64_MAX};
  std::atomic<std::uint64_t> max_{0};
  std::array<std::atomic<std::uint64_t>, Histogram::kBuckets> buckets_{};
};

struct RegistrySnapshot {
  std::vector<std::pair<MetricKey, std::uint64_t>> counters;
  std::vector<std::pair<MetricKey, std::int64_t>> gauges;
  std::vector<std::pair<MetricKey, Histogram>> histograms;
  std::vector<std::pair<std::string, std::string>> help;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The registered metric for exactly this name and label set, created at 0 on first use.
  std::shared_ptr<Counter> counter(std::string_view name, const Labels& labels = {});
  std::shared_ptr<Gauge> gauge(std::string_view name, const Labels& labels = {});
  std::shared_ptr<LabeledHistogram> histogram(std::string_view name, const Labels& labels = {});

  // Records or replaces the help text of a metric name, whether or not the metric exists.
  void set_help(std::string_view name, std::string_view text);

  // Each table is copied under its own lock, one after the other.
  RegistrySnapshot snapshot() const;

 private:
  mutable std::mutex counters_mutex_;
  std::map<MetricKey, std::shared_ptr<Counter>> counters_;
  mutable std::mutex gauges_mutex_;
  std::map<MetricKey, std::shared_ptr<Gauge>> gauges_;
  mutable std::mutex histograms_mutex_;
  std::map<MetricKey, std::shared_ptr<LabeledHistogram>> histograms_;
  mutable std::mutex help_mutex_;
  std::map<std::string, std::string, std::less<>> help_;
};

// The process-wide registry: created on first use, never destroyed (threads may outlive main).
struct DefaultRegistryHandle {
  Registry& operator*() const { return *shared(); }
  Registry* operator->() const { return shared().get(); }
  const std::shared_ptr<Registry>& shared() const;
};
inline constexpr DefaultRegistryHandle DEFAULT_REGISTRY{};

}  // namespace vorlane::monitor

template <>
struct std::hash<vorlane::monitor::MetricKey> {
  std::size_t operator()(const vorlane::monitor::MetricKey& key) const noexcept {
    return vorlane::monitor::hash_value(key);
  }
};
