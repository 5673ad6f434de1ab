/*
 * Implements label and key ordering, hashing, histogram recording and registry lookups. Each
 * metric table is a map guarded by its own mutex. find_or_insert creates a handle under that lock
 * on first request and returns the shared handle afterwards, so updates through the handle need no
 * lock. LabeledHistogram keeps every field as a separate atomic updated with relaxed
 * compare-exchange loops, and its snapshot folds them into a plain Histogram for rendering.
 */
#include "vorlane/monitor/registry.hpp"

#include <algorithm>
#include <functional>
#include <limits>

namespace vorlane::monitor {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t r = a + b;
  return r < a ? std::numeric_limits<std::uint64_t>::max() : r;
}

// The key is taken by value so it can be moved into the map. make(key) runs before that move, so
// the metric's copy comes from intact data.
template <typename Map, typename Make>
auto find_or_insert(std::mutex& mutex, Map& map, MetricKey key, Make make) {
  std::lock_guard lock(mutex);
  auto it = map.find(key);
  if (it != map.end()) return it->second;
  auto metric = make(key);
  map.emplace(std::move(key), metric);
  return metric;
}

}  // namespace

Labels Labels::with(std::string_view key, std::string_view value) && {
  // Sets are tiny (a handful of pairs), so a linear scan beats anything clever.
  auto it = std::find_if(pairs_.begin(), pairs_.end(),
                         [&](const Pair& p) { return std::string_view(p.first) >= key; });
  if (it != pairs_.end() && it->first == key) {
    it->second.assign(value);
  } else {
    pairs_.emplace(it, std::string(key), std::string(value));
  }
  // Moving out leaves this rvalue's pairs empty.
  return std::move(*this);
}

// The const overload copies first, then edits the copy through the rvalue overload.
Labels Labels::with(std::string_view key, std::string_view value) const& {
  Labels copy = *this;
  return std::move(copy).with(key, value);
}

std::strong_ordering Labels::operator<=>(const Labels& other) const {
  // std::string compares as unsigned bytes, which is the order the exposition needs.
  return std::lexicographical_compare_three_way(pairs_.begin(), pairs_.end(), other.pairs_.begin(),
                                                other.pairs_.end());
}

std::strong_ordering MetricKey::operator<=>(const MetricKey& other) const {
  // Labels are compared before names, so a map of keys iterates by label set first;
  // render_prometheus regroups by name.
  if (auto c = labels <=> other.labels; c != 0) return c;
  return name <=> other.name;
}

std::size_t hash_value(const MetricKey& key) {
  std::size_t h = std::hash<std::string>{}(key.name);
  for (const auto& [k, v] : key.labels.pairs()) {
    // Each key and value is folded in by multiplying by the 64-bit FNV prime and xoring the
    // string's hash, so pair order affects the result.
    h = h * 1099511628211ULL ^ std::hash<std::string>{}(k);
    h = h * 1099511628211ULL ^ std::hash<std::string>{}(v);
  }
  return h;
}

void Histogram::record(std::uint64_t ns) {
  // On the first record, min and max take ns whatever those fields held before.
  min = count == 0 ? ns : std::min(min, ns);
  max = count == 0 ? ns : std::max(max, ns);
  count = saturating_add(count, 1);
  sum = saturating_add(sum, ns);
  // ns=250 lands in bucket 3 (bound 1000); a value above 10^10 ns fits no bound, but count and sum
  // still include it.
  for (std::size_t i = 0; i < kBuckets; ++i) {
    if (ns <= bucket_bound(i)) {
      buckets[i] = saturating_add(buckets[i], 1);
      break;
    }
  }
}

namespace {
// Adds one, staying at the maximum instead of wrapping; the plain path is a single fetch_add.
void saturating_increment(std::atomic<std::uint64_t>& a, std::uint64_t n) {
  std::uint64_t cur = a.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, and the sum is recomputed from the fresh value until no other
  // thread intervenes.
  while (!a.compare_exchange_weak(cur, saturating_add(cur, n), std::memory_order_relaxed)) {
  }
}
}  // namespace

void LabeledHistogram::record(std::uint64_t ns) {
  saturating_increment(count_, 1);
  saturating_increment(sum_, ns);
  std::uint64_t cur = min_.load(std::memory_order_relaxed);
  // The loop ends once ns is no longer below cur; a failed exchange reloads cur, so a smaller
  // value from another thread stops the attempt.
  while (ns < cur && !min_.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) {
  }
  cur = max_.load(std::memory_order_relaxed);
  while (ns > cur && !max_.compare_exchange_weak(cur, ns, std::memory_order_relaxed)) {
  }
  for (std::size_t i = 0; i < Histogram::kBuckets; ++i) {
    if (ns <= Histogram::bucket_bound(i)) {
      saturating_increment(buckets_[i], 1);
      break;
    }
  }
}

Histogram LabeledHistogram::snapshot() const {
  Histogram h(key_.name);
  h.count = count_.load(std::memory_order_relaxed);
  h.sum = sum_.load(std::memory_order_relaxed);
  const std::uint64_t low = min_.load(std::memory_order_relaxed);
  // min_ starts at UINT64_MAX as an empty marker. It reads as 0 when count is 0, or when count was
  // already bumped but no minimum was stored yet.
  h.min = h.count == 0 || low == UINT64_MAX ? 0 : low;
  // max_ starts at 0, so an empty histogram reports a max of 0.
  h.max = max_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < Histogram::kBuckets; ++i)
    h.buckets[i] = buckets_[i].load(std::memory_order_relaxed);
  return h;
}

std::shared_ptr<Counter> Registry::counter(std::string_view name, const Labels& labels) {
  return find_or_insert(counters_mutex_, counters_, MetricKey{std::string(name), labels},
                        [](const MetricKey& k) { return std::make_shared<Counter>(k); });
}

std::shared_ptr<Gauge> Registry::gauge(std::string_view name, const Labels& labels) {
  return find_or_insert(gauges_mutex_, gauges_, MetricKey{std::string(name), labels},
                        [](const MetricKey& k) { return std::make_shared<Gauge>(k); });
}

std::shared_ptr<LabeledHistogram> Registry::histogram(std::string_view name, const Labels& labels) {
  return find_or_insert(histograms_mutex_, histograms_, MetricKey{std::string(name), labels},
                        [](const MetricKey& k) { return std::make_shared<LabeledHistogram>(k); });
}

// help_ uses std::less<>, so find accepts the string_view without building a std::string; one is
// built only on insertion.
void Registry::set_help(std::string_view name, std::string_view text) {
  std::lock_guard lock(help_mutex_);
  auto it = help_.find(name);
  if (it != help_.end()) {
    it->second.assign(text);
  } else {
    help_.emplace(std::string(name), std::string(text));
  }
}

RegistrySnapshot Registry::snapshot() const {
  RegistrySnapshot snap;
  {
    std::lock_guard lock(counters_mutex_);
    snap.counters.reserve(counters_.size());
    for (const auto& [key, c] : counters_) snap.counters.emplace_back(key, c->value());
  }
  {
    std::lock_guard lock(gauges_mutex_);
    snap.gauges.reserve(gauges_.size());
    for (const auto& [key, g] : gauges_) snap.gauges.emplace_back(key, g->value());
  }
  {
    // Copy the handles first so that no histogram lock is taken under the table lock.
    std::vector<std::shared_ptr<LabeledHistogram>> handles;
    {
      std::lock_guard lock(histograms_mutex_);
      handles.reserve(histograms_.size());
      for (const auto& [key, h] : histograms_) handles.push_back(h);
    }
    snap.histograms.reserve(handles.size());
    // Each histogram's atomics are read after the table lock is released, so recording threads and
    // new registrations are not held up meanwhile.
    for (const auto& h : handles) snap.histograms.emplace_back(h->key(), h->snapshot());
  }
  {
    std::lock_guard lock(help_mutex_);
    snap.help.reserve(help_.size());
    for (const auto& [name, text] : help_) snap.help.emplace_back(name, text);
  }
  return snap;
}

const std::shared_ptr<Registry>& DefaultRegistryHandle::shared() const {
  // Leaked on purpose: metric sets and background threads may use it during process exit.
  static const auto* instance = new std::shared_ptr<Registry>(std::make_shared<Registry>());
  return *instance;
}

}  // namespace vorlane::monitor
