#pragma once
// Sets of sequence numbers kept as disjoint inclusive runs, so that a GAP or HEARTBEAT covering
// 2^40 numbers costs what one covering 2 costs: nothing here walks a range number by number.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::rtps {

class SequenceRanges {
 public:
  // Inclusive bounds; lo > hi inserts nothing.
  void insert(SequenceNumber lo, SequenceNumber hi);
  void insert(SequenceNumber sn) { insert(sn, sn); }
  void erase(SequenceNumber lo, SequenceNumber hi);
  void erase(SequenceNumber sn) { erase(sn, sn); }
  // Drops everything <= bound.
  void erase_up_to(SequenceNumber bound);
  // Drops everything >= bound.
  void erase_from(SequenceNumber bound);

  bool contains(SequenceNumber sn) const;
  // The run holding sn, if any.
  std::optional<std::pair<SequenceNumber, SequenceNumber>> run_containing(SequenceNumber sn) const;
  // The start of the first run at or above sn.
  std::optional<SequenceNumber> next_at_or_above(SequenceNumber sn) const;
  std::optional<SequenceNumber> lowest() const;
  std::optional<SequenceNumber> highest() const;
  bool empty() const { return runs_.empty(); }
  std::size_t run_count() const { return runs_.size(); }
  void clear() { runs_.clear(); }

  const std::map<std::int64_t, std::int64_t>& runs() const { return runs_; }

 private:
  std::map<std::int64_t, std::int64_t> runs_;  // start -> end, disjoint and never adjacent
};

// The lowest number in [lo, hi] that is in neither set, if any; cost grows with runs, not numbers.
std::optional<SequenceNumber> first_not_in(const SequenceRanges& a, const SequenceRanges& b,
                                           SequenceNumber lo, SequenceNumber hi);
// Up to `limit` numbers of [lo, hi] that are in neither set, ascending.
std::vector<SequenceNumber> missing_in(const SequenceRanges& a, const SequenceRanges& b, SequenceNumber lo,
                                       SequenceNumber hi, std::size_t limit);

}  // namespace vorlane::rtps
