#pragma once
// Reader-side state of one matched remote writer: what it announced and what we hold.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorlane/rtps/sequence_ranges.hpp"
#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::rtps {

struct WriterProxy {
  std::vector<Locator> unicast_locators;
  std::vector<Locator> multicast_locators;
  Guid remote_writer_guid;
  SequenceNumber first_available{0};
  SequenceNumber last_available{0};
  SequenceNumber highest_received{0};
  // Both sets hold only numbers above the delivered-up-to mark; GAP ranges stay ranges.
  SequenceRanges received;
  SequenceRanges irrelevant;
  // A best-effort writer sends no HEARTBEATs and repairs nothing: its samples are delivered as they
  // come (later numbers only) and it gets no ACKNACKs.
  bool reliable = true;
  // Everything at or below it was delivered or skipped.
  SequenceNumber delivered_up_to{0};

  // Numbers in [first available, last available] above the delivered mark that are in neither set.
  std::vector<SequenceNumber> missing_changes(std::size_t limit) const;
  // The lowest missing number, or last available + 1 when none is missing.
  SequenceNumber acknack_base() const;
  bool nothing_missing() const;

 private:
  SequenceNumber window_start() const;
};

}  // namespace vorlane::rtps
