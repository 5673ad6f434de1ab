#pragma once
// Reassembly of fragmented samples from one writer, bounded by three caps so that a hostile
// writer cannot make the reader hold more than max_pending_sns x max_sample_size bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "vorlane/rtps/payload_pool.hpp"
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
  // Sample-size long, from the assembler's pool; only read once every fragment has been written.
  std::shared_ptr<std::vector<std::uint8_t>> bytes;
  std::vector<bool> received;  // one flag per fragment, index = fragment number - 1
  std::uint32_t received_count = 0;
  std::uint32_t total_fragments = 0;
  std::uint32_t sample_size = 0;
  std::uint16_t fragment_size = 0;

  bool complete() const { return total_fragments != 0 && received_count == total_fragments; }
};

class FragmentAssembler {
 public:
  // Reassembly buffers kept for reuse: enough for the pending samples and one still being read.
  static constexpr std::size_t kPoolCapacity = 8;

  explicit FragmentAssembler(AssemblerCaps caps)
      : caps_(caps), pool_(std::min(kPoolCapacity, caps.max_pending_sns + 1)) {}

  // The whole sample once its last missing fragment arrived; nothing otherwise (also on refusal).
  // Its buffer returns to the pool once every holder has let go of it.
  std::optional<SharedBytes> insert_shared(const DataFragSubmessage& frag);
  // The same, as a copy of the bytes.
  std::optional<std::vector<std::uint8_t>> insert(const DataFragSubmessage& frag);

  // Fragments still missing for one pending sample, within one 256-bit window from the lowest.
  FragmentNumberSet missing_fragments(SequenceNumber sn) const;

  void drop(SequenceNumber sn) { pending_.erase(sn); }
  void drop_range(SequenceNumber lo, SequenceNumber hi);
  void drop_up_to(SequenceNumber sn) { pending_.erase(pending_.begin(), pending_.upper_bound(sn)); }

  const std::map<SequenceNumber, FragmentBuffer>& pending() const { return pending_; }
  std::size_t pending_bytes() const;
  const AssemblerCaps& caps() const { return caps_; }
  const PayloadPool& pool() const { return pool_; }
  std::uint64_t rejections() const { return rejections_; }
  FragmentRejection last_rejection() const { return last_rejection_; }

 private:
  void reject(FragmentRejection reason);

  AssemblerCaps caps_;
  std::map<SequenceNumber, FragmentBuffer> pending_;
  PayloadPool pool_;
  std::uint64_t rejections_ = 0;
  FragmentRejection last_rejection_ = FragmentRejection::None;
};

}  // namespace vorlane::rtps
