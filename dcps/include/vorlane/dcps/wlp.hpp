#pragma once
// Participant-level writer liveliness: periodic pulses to every discovered participant, the pulses
// heard from others, and resends for peers' participant-message readers. No I/O, no clock: the
// caller passes the elapsed time and sends what comes back.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorlane/dcps/dds_error.hpp"
#include "vorlane/rtps/message_receiver.hpp"
#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::dcps {

namespace wlp_kind {
inline constexpr std::uint32_t kAutomatic = 1;
inline constexpr std::uint32_t kManualByParticipant = 2;
}  // namespace wlp_kind

struct WlpPulse {
  std::uint32_t kind = wlp_kind::kAutomatic;
  std::vector<std::uint8_t> data;
};

// What handling received submessages asks the caller to send: pulses a peer asked for again (to every
// participant), and acknowledgements of peers' heartbeats, each to the heartbeat's participant.
struct WlpReplies {
  std::vector<std::vector<std::uint8_t>> resends;
  std::vector<std::pair<rtps::GuidPrefix, std::vector<std::uint8_t>>> acks;
};

struct WlpReceived {
  std::chrono::nanoseconds at{0};
  std::uint32_t kind = 0;
};

class WlpEndpoint {
 public:
  using Bytes = std::vector<std::uint8_t>;
  static constexpr std::size_t kHistoryLimit = 32;
  static constexpr std::size_t kReceivedLimit = 1024;

  WlpEndpoint(const rtps::GuidPrefix& prefix, rtps::VendorId vendor, bool secure,
              std::chrono::nanoseconds assert_period);

  // A queued pulse first, else the periodic one when due. Each carries a HEARTBEAT after its DATA so
  // that reliable participant-message readers of peers learn what they may still ask for.
  std::optional<Bytes> tick(std::chrono::nanoseconds now);
  // The DATA message of one pulse; it is kept for resends.
  std::expected<Bytes, DdsError> encode_pulse(const WlpPulse& pulse);
  // One submessage the message receiver accepted: a pulse (DATA), a request for resends (ACKNACK) or
  // a peer's HEARTBEAT. The source is the state's, INFO_SRC included.
  void handle_submessage(const rtps::ReceiverState& state, const rtps::ParsedSubmessage& submessage,
                         std::chrono::nanoseconds now, WlpReplies& out);
  // The datagram-level forms below each take only their kind of submessage of a whole datagram.
  void handle_datagram(std::span<const std::uint8_t> bytes, std::chrono::nanoseconds now);
  std::vector<Bytes> wlp_acknack_resends(std::span<const std::uint8_t> bytes, std::chrono::nanoseconds now);
  // ACKNACKs for peers' participant-message writers whose HEARTBEAT asks for one (no final flag), each
  // with the writer's participant. Only the newest pulse matters, so all that was announced counts as
  // received and nothing is requested.
  std::vector<std::pair<rtps::GuidPrefix, Bytes>> heartbeat_replies(std::span<const std::uint8_t> bytes);
  // Manual assertions go out before the next periodic pulse.
  void queue_pulse(WlpPulse pulse) { pending_.push_back(std::move(pulse)); }

  rtps::EntityId writer_id() const;
  rtps::EntityId reader_id() const;
  rtps::SequenceNumber last_sequence_number() const { return last_sn_; }
  std::vector<rtps::SequenceNumber> history_sequence_numbers() const;
  const std::map<rtps::GuidPrefix, WlpReceived>& received() const { return received_; }
  // For tests of the overflow path.
  void set_last_sequence_number(rtps::SequenceNumber sn) { last_sn_ = sn; }

 private:
  std::optional<Bytes> with_heartbeat(Bytes data);
  void take_pulse(const rtps::ReceiverState& state, const rtps::DataSubmessage& data,
                  std::chrono::nanoseconds now);
  void take_acknack(const rtps::AckNackSubmessage& ack, std::vector<Bytes>& resends) const;
  void take_heartbeat(const rtps::ReceiverState& state, const rtps::HeartbeatSubmessage& hb,
                      std::vector<std::pair<rtps::GuidPrefix, Bytes>>& acks);
  template <typename Visit>
  void walk(std::span<const std::uint8_t> bytes, Visit&& visit) const;

  rtps::GuidPrefix prefix_;
  rtps::VendorId vendor_;
  bool secure_;
  std::chrono::nanoseconds period_;
  std::chrono::nanoseconds next_due_{0};
  std::deque<WlpPulse> pending_;
  rtps::SequenceNumber last_sn_{0};
  std::map<rtps::SequenceNumber, Bytes> history_;
  std::map<rtps::GuidPrefix, WlpReceived> received_;
  std::uint32_t heartbeat_count_ = 0;
  std::uint32_t acknack_count_ = 0;
};

}  // namespace vorlane::dcps
