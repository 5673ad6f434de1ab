#pragma once
// Writer-side state of one matched remote reader.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "vorlane/rtps/sequence_ranges.hpp"
#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::rtps {

struct ReaderProxy {
  std::vector<Locator> unicast_locators;
  std::vector<Locator> multicast_locators;
  // Set by the creator for the runtime's own use; the writer does not read them.
  std::int16_t data_representation = 0;
  bool reliable = true;
  Guid remote_reader_guid;
  SequenceNumber highest_acked{0};
  // Raised by one per write; a proxy is in sync (gets new samples at once) when it reaches the new
  // sequence number. One that is further behind is served through HEARTBEAT/ACKNACK repair.
  SequenceNumber highest_sent{0};
  // Kept as runs so that "resend everything not yet acknowledged" costs one entry.
  SequenceRanges requested_changes;
  std::map<SequenceNumber, std::set<FragmentNumber>> requested_fragments;
  // Set by the first ACKNACK: the reader took the match. A reliable reader that never says so may have
  // refused it by its own rules; the runtime then mutes it: heartbeats go on, new samples do not, until
  // an ACKNACK arrives after all and reliability repairs what it missed.
  bool acknowledged = false;
  bool muted = false;
  // Repairs went out that no HEARTBEAT has followed yet (and their payload bytes), and an ACKNACK
  // waits for the writer's answer: together they may have the answer end with a HEARTBEAT. Only an
  // ACKNACK earns one, so that a reader answering with NACK_FRAGs and an ACKNACK gets one HEARTBEAT
  // per answer, not one per submessage.
  bool repaired_since_heartbeat = false;
  std::size_t repaired_bytes = 0;
  bool acknack_unanswered = false;

  // Multicast when the reader listens on any, else unicast.
  const std::vector<Locator>& targets() const {
    return multicast_locators.empty() ? unicast_locators : multicast_locators;
  }
  // targets() as the immutable list outbound datagrams share; rebuilt only when the locators change,
  // so that a write costs no copy of them.
  const std::shared_ptr<const std::vector<Locator>>& shared_targets() const {
    if (!shared_targets_ || *shared_targets_ != targets())
      shared_targets_ = std::make_shared<const std::vector<Locator>>(targets());
    return shared_targets_;
  }

 private:
  mutable std::shared_ptr<const std::vector<Locator>> shared_targets_;
};

}  // namespace vorlane::rtps
