/*
 * Keeps a set of 64-bit sequence numbers as disjoint inclusive runs in runs_, an ordered map from
 * each run's start to its end. insert merges runs that overlap or touch, and erase splits them, so
 * no two stored runs ever overlap or abut. Lookups rely on this: the only run that can hold a
 * number is the predecessor of upper_bound. first_not_in and missing_in walk two such sets
 * together to find numbers that neither set covers.
 */
#include "vorlane/rtps/sequence_ranges.hpp"

#include <iterator>
#include <limits>

namespace vorlane::rtps {

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
}  // namespace

void SequenceRanges::insert(SequenceNumber lo_sn, SequenceNumber hi_sn) {
  std::int64_t lo = lo_sn.value, hi = hi_sn.value;
  // An empty or reversed range changes nothing.
  if (lo > hi) return;
  // Merge with a run that overlaps or touches on the left.
  auto it = runs_.upper_bound(lo);
  if (it != runs_.begin()) {
    auto prev = std::prev(it);
    // The kMax check keeps prev->second + 1 from overflowing. Example: with runs [1,3] and [7,9],
    // insert(4,6) merges [1,3] because it touches 4, then swallows [7,9] because it starts at hi +
    // 1, leaving the single run [1,9].
    if (prev->second >= lo || (prev->second != kMax && prev->second + 1 == lo)) {
      lo = prev->first;
      if (prev->second > hi) hi = prev->second;
      it = runs_.erase(prev);
    }
  }
  // Swallow runs that start inside or right after [lo, hi].
  while (it != runs_.end() && (it->first <= hi || (hi != kMax && it->first == hi + 1))) {
    if (it->second > hi) hi = it->second;
    it = runs_.erase(it);
  }
  runs_.emplace(lo, hi);
}

void SequenceRanges::erase(SequenceNumber lo_sn, SequenceNumber hi_sn) {
  const std::int64_t lo = lo_sn.value, hi = hi_sn.value;
  if (lo > hi) return;
  auto it = runs_.upper_bound(lo);
  if (it != runs_.begin()) {
    auto prev = std::prev(it);
    // Only the run starting at or before lo can straddle it, so split it into the parts outside
    // [lo,hi]; for example, run [1,10] with erase(4,6) leaves [1,3] and [7,10]. start < lo rules
    // out lo == kMin and end > hi rules out hi == kMax, so neither emplace overflows.
    if (prev->second >= lo) {
      const std::int64_t start = prev->first, end = prev->second;
      runs_.erase(prev);
      if (start < lo) runs_.emplace(start, lo - 1);
      if (end > hi) runs_.emplace(hi + 1, end);
      // The erase and emplaces invalidated the old iterator, so look it up again.
      it = runs_.upper_bound(lo);
    }
  }
  while (it != runs_.end() && it->first <= hi) {
    const std::int64_t end = it->second;
    it = runs_.erase(it);
    // Runs are disjoint, so a run that reaches past hi is the last one that can start inside the
    // range; keep its tail and stop.
    if (end > hi) {
      runs_.emplace(hi + 1, end);
      break;
    }
  }
}

void SequenceRanges::erase_up_to(SequenceNumber bound) {
  if (runs_.empty() || runs_.begin()->first > bound.value) return;
  erase(SequenceNumber{kMin}, bound);
}

void SequenceRanges::erase_from(SequenceNumber bound) {
  if (runs_.empty() || std::prev(runs_.end())->second < bound.value) return;
  erase(bound, SequenceNumber{kMax});
}

bool SequenceRanges::contains(SequenceNumber sn) const {
  return run_containing(sn).has_value();
}

std::optional<std::pair<SequenceNumber, SequenceNumber>> SequenceRanges::run_containing(
    SequenceNumber sn) const {
  auto it = runs_.upper_bound(sn.value);
  if (it == runs_.begin()) return std::nullopt;
  --it;
  if (it->second < sn.value) return std::nullopt;
  return std::pair{SequenceNumber{it->first}, SequenceNumber{it->second}};
}

std::optional<SequenceNumber> SequenceRanges::next_at_or_above(SequenceNumber sn) const {
  // A covered sn is its own answer; otherwise lower_bound gives the first run that starts above
  // sn.
  if (auto run = run_containing(sn)) return sn;
  auto it = runs_.lower_bound(sn.value);
  if (it == runs_.end()) return std::nullopt;
  return SequenceNumber{it->first};
}

std::optional<SequenceNumber> SequenceRanges::lowest() const {
  if (runs_.empty()) return std::nullopt;
  return SequenceNumber{runs_.begin()->first};
}

std::optional<SequenceNumber> SequenceRanges::highest() const {
  if (runs_.empty()) return std::nullopt;
  return SequenceNumber{std::prev(runs_.end())->second};
}

std::optional<SequenceNumber> first_not_in(const SequenceRanges& a, const SequenceRanges& b,
                                           SequenceNumber lo, SequenceNumber hi) {
  SequenceNumber x = lo;
  // Every step leaves one run behind, so this ends after at most a.runs + b.runs + 1 steps.
  while (x <= hi) {
    auto run = a.run_containing(x);
    if (!run) run = b.run_containing(x);
    if (!run) return x;
    // Stopping once the run reaches hi also keeps run->second + 1 from overflowing at kMax.
    // Example: with a = [1,3], b = [4,5], lo 1 and hi 10, x goes 1, 4, 6, and 6 is returned.
    if (run->second.value >= hi.value) return std::nullopt;
    x = run->second + 1;
  }
  return std::nullopt;
}

std::vector<SequenceNumber> missing_in(const SequenceRanges& a, const SequenceRanges& b, SequenceNumber lo,
                                       SequenceNumber hi, std::size_t limit) {
  std::vector<SequenceNumber> out;
  SequenceNumber x = lo;
  while (out.size() < limit && x <= hi) {
    auto m = first_not_in(a, b, x, hi);
    if (!m) break;
    // The missing stretch runs up to the next covered number.
    std::int64_t stop = hi.value;
    for (const SequenceRanges* s : {&a, &b}) {
      // m is covered by neither set, so any n found is a later run start and n - 1 cannot
      // underflow. Example: with a = [1,3], b = [6,8], lo 1 and hi 10, m = 4 and stop = 5 give 4
      // and 5; the next pass gives 9 and 10.
      if (auto n = s->next_at_or_above(*m); n && n->value - 1 < stop) stop = n->value - 1;
    }
    for (std::int64_t v = m->value; v <= stop && out.size() < limit; ++v) out.push_back(SequenceNumber{v});
    // Here stop + 1 would overflow.
    if (stop == kMax) break;
    x = SequenceNumber{stop + 1};
  }
  return out;
}

}  // namespace vorlane::rtps
