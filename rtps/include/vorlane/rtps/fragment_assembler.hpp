#pragma once
// Reassembly of fragmented samples from one writer, bounded by three caps so that a hostile
// writer cannot make the reader hold more than max_pending_sns x max_sample_size bytes.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "vorlane/rtps/submessages.hpp"
#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::rtps {

struct AssemblerCaps {
  std::size_t max_pending_sns = 64;
  std::size_t max_sample_size = 1 << 20;
  std::size_t max_fragment_size = 65535;
};

// Why a fragment was kept out (one byte on purpose: it is shown as a diagnostic value).
enum class FragmentRejection : std::uint8_t {
  SampleTooLarge = 0,
  FragmentSize = 1,
  StartZero = 2,
  BeyondSample = 3,
  Length = 4,
  Inconsistent = 5,
  CountZero = 6,
  Evicted = 7,
  None = 9,
};

struct FragmentBuffer {
  std::vector<std::uint8_t> bytes;  // zero-filled, sample-size long
  std::vector<bool> received;       // one flag per fragment, index = fragment number - 1
  std::uint32_t received_count = 0;
  std::uint32_t total_fragments = 0;
  std::uint32_t sample_size = 0;
  std::uint16_t fragment_size = 0;

  bool complete() const { return total_fragments != 0 && received_count == total_fragments; }
};

class FragmentAssembler {
 public:
  explicit FragmentAssembler(AssemblerCaps caps) : caps_(caps) {}

  // The whole sample once its last missing fragment arrived; nothing otherwise (also on refusal).
  std::optional<std::vector<std::uint8_t>> insert(const DataFragSubmessage& frag);

  // Fragments still missing for one pending sample, within one 256-bit window from the lowest.
  FragmentNumberSet missing_fragments(SequenceNumber sn) const;

  void drop(SequenceNumber sn) { pending_.erase(sn); }
  void drop_range(SequenceNumber lo, SequenceNumber hi);
  void drop_up_to(SequenceNumber sn) { pending_.erase(pending_.begin(), pending_.upper_bound(sn)); }

  const std::map<SequenceNumber, FragmentBuffer>& pending() const { return pending_; }
  std::size_t pending_bytes() const;
  const AssemblerCaps& caps() const { return caps_; }
  std::uint64_t rejections() const { return rejections_; }
  FragmentRejection last_rejection() const { return last_rejection_; }

 private:
  void reject(FragmentRejection reason);

  AssemblerCaps caps_;
  std::map<SequenceNumber, FragmentBuffer> pending_;
  std::uint64_t rejections_ = 0;
  FragmentRejection last_rejection_ = FragmentRejection::None;
};

}  // namespace vorlane::rtps
