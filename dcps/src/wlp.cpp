/*
 * Runs the writer-liveliness side of one participant over the participant-message endpoints, using
 * the secure or plain entity ids according to `secure_`. Outgoing, `tick` turns a queued pulse or
 * a due automatic one into a DATA datagram with a HEARTBEAT appended. Each successful encode takes
 * the next sequence number into `last_sn_` and stores the datagram in `history_`, trimmed to
 * `kHistoryLimit`. Those stored bytes are what ACKNACK requests get back. Incoming, DATA records
 * per remote prefix when a pulse arrived and its kind, and each non-final HEARTBEAT from another
 * participant gets a final ACKNACK.
 */
#include "vorlane/dcps/wlp.hpp"

#include <limits>

#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/message_builder.hpp"
#include "vorlane/rtps/participant_data.hpp"
#include "vorlane/rtps/reliable_writer.hpp"
#include "vorlane/transport/udp_transport.hpp"

namespace vorlane::dcps {
namespace {

// Accepts both the plain and the secure writer id whatever this endpoint's own `secure_` is, so
// incoming traffic of either kind is handled.
bool is_pmd_writer(const rtps::EntityId& id) {
  return id == rtps::entity_ids::kParticipantMessageWriter ||
         id == rtps::entity_ids::kSecureParticipantMessageWriter;
}

// Each outgoing message is bounded by the largest UDP payload the transport allows.
rtps::MessageBuilder builder(const rtps::GuidPrefix& prefix, rtps::VendorId vendor) {
  return rtps::MessageBuilder(transport::kMaxUdpPayload, nullptr, prefix, vendor);
}

}  // namespace

WlpEndpoint::WlpEndpoint(const rtps::GuidPrefix& prefix, rtps::VendorId vendor, bool secure,
                         std::chrono::nanoseconds assert_period)
    : prefix_(prefix), vendor_(vendor), secure_(secure), period_(assert_period) {}

rtps::EntityId WlpEndpoint::writer_id() const {
  return secure_ ? rtps::entity_ids::kSecureParticipantMessageWriter
                 : rtps::entity_ids::kParticipantMessageWriter;
}

rtps::EntityId WlpEndpoint::reader_id() const {
  return secure_ ? rtps::entity_ids::kSecureParticipantMessageReader
                 : rtps::entity_ids::kParticipantMessageReader;
}

// Returns at most one datagram per call, and a queued pulse always goes before the periodic
// automatic one. A zero `period_` turns automatic pulses off, leaving only queued ones.
std::optional<WlpEndpoint::Bytes> WlpEndpoint::tick(std::chrono::nanoseconds now) {
  if (!pending_.empty()) {
    WlpPulse p = std::move(pending_.front());
    pending_.pop_front();
    auto d = encode_pulse(p);
    if (!d) return std::nullopt;
    return with_heartbeat(std::move(*d));
  }
  // `next_due_` moves only after a successful encode, so a failed automatic pulse is tried again
  // on the next tick.
  if (period_.count() != 0 && now >= next_due_) {
    auto d = encode_pulse(WlpPulse{wlp_kind::kAutomatic, {}});
    if (!d) return std::nullopt;
    next_due_ = now + period_;
    return with_heartbeat(std::move(*d));
  }
  return std::nullopt;
}

// Nothing in `last_sn_` or `history_` changes until the message is fully built. A failed encode
// therefore uses up no sequence number, and the next pulse still takes `last_sn_ + 1`.
std::expected<WlpEndpoint::Bytes, DdsError> WlpEndpoint::encode_pulse(const WlpPulse& pulse) {
  rtps::ParticipantMessageData pmd;
  // The pulse names the participant itself, so receivers key it by this prefix and not by a writer
  // GUID.
  pmd.participant_guid = rtps::Guid{prefix_, rtps::entity_ids::kParticipant};
  pmd.kind = pulse.kind;
  pmd.data = pulse.data;
  auto cdr = pmd.to_cdr(true);
  if (!cdr) return std::unexpected(DdsError::wire_error("wlp encode"));
  // Checked before adding one, so the largest `int64_t` sequence number can be sent but never
  // exceeded.
  if (last_sn_.value == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(DdsError::other("wlp sequence overflow"));
  const rtps::SequenceNumber sn{last_sn_.value + 1};

  rtps::DataSubmessage data;
  data.reader_id = reader_id();
  data.writer_id = writer_id();
  data.writer_sn = sn;
  data.serialized_payload = rtps::SharedBytes(std::move(*cdr));
  auto b = builder(prefix_, vendor_);
  if (!std::holds_alternative<rtps::MessageBuilder::Added>(
          b.try_add(rtps::submessage_id::kData, data.write_body(true))))
    return std::unexpected(DdsError::wire_error("wlp encode"));
  auto out = std::move(b).finish();
  if (!out) return std::unexpected(DdsError::wire_error("wlp encode"));
  last_sn_ = sn;
  // The history keeps the DATA-only datagram, so later resends carry no heartbeat.
  history_[sn] = out->bytes;
  while (history_.size() > kHistoryLimit) history_.erase(history_.begin());
  return std::move(out->bytes);
}

// Appends the HEARTBEAT submessage by hand after the DATA. The 16-bit body length is written low
// byte first: a 28-byte body becomes 0x1C, 0x00.
std::optional<WlpEndpoint::Bytes> WlpEndpoint::with_heartbeat(Bytes data) {
  rtps::HeartbeatSubmessage hb;
  hb.reader_id = reader_id();
  hb.writer_id = writer_id();
  // Only called right after a successful encode, so `history_` is not empty there. The empty
  // branch would give first = last + 1, announcing no samples.
  hb.first_sn = history_.empty() ? rtps::SequenceNumber{last_sn_.value + 1} : history_.begin()->first;
  hb.last_sn = last_sn_;
  hb.count = ++heartbeat_count_;
  const rtps::EncodedBody body = hb.write_body(true);
  data.push_back(rtps::submessage_id::kHeartbeat);
  data.push_back(body.flags);
  data.push_back(static_cast<std::uint8_t>(body.body.size()));
  data.push_back(static_cast<std::uint8_t>(body.body.size() >> 8));
  data.insert(data.end(), body.body.begin(), body.body.end());
  return data;
}

// Drops DATA from any writer other than a participant-message writer, and payloads that fail to
// decode. The payload is decoded using the sender's vendor id.
void WlpEndpoint::take_pulse(const rtps::ReceiverState& state, const rtps::DataSubmessage& data,
                             std::chrono::nanoseconds now) {
  if (!is_pmd_writer(data.writer_id)) return;
  auto pmd = rtps::ParticipantMessageData::from_cdr(data.serialized_payload.span(), state.source_vendor);
  if (!pmd) return;
  rtps::GuidPrefix who = pmd->participant_guid.prefix;
  // A default-valued prefix in the payload is replaced by the prefix of the datagram's sender.
  if (who == rtps::GuidPrefix{}) who = state.source_prefix;
  // A participant already known is always refreshed. A new one is only added while fewer than
  // `kReceivedLimit` are recorded, so beyond that limit new senders are ignored.
  if (auto it = received_.find(who); it != received_.end()) {
    it->second = WlpReceived{now, pmd->kind};
  } else if (received_.size() < kReceivedLimit) {
    received_.emplace(who, WlpReceived{now, pmd->kind});
  }
}

// Only sequence numbers still in `history_` are resent. Requested ones that were already trimmed
// are skipped without notice.
void WlpEndpoint::take_acknack(const rtps::AckNackSubmessage& ack, std::vector<Bytes>& resends) const {
  if (!is_pmd_writer(ack.writer_id)) return;
  for (const auto sn : rtps::acknack_requested(ack.reader_sn_state))
    if (auto it = history_.find(sn); it != history_.end()) resends.push_back(it->second);
}

void WlpEndpoint::take_heartbeat(const rtps::ReceiverState& state, const rtps::HeartbeatSubmessage& hb,
                                 std::vector<std::pair<rtps::GuidPrefix, Bytes>>& acks) {
  const rtps::GuidPrefix& from = state.source_prefix;
  // Skips our own heartbeats, final heartbeats (which ask for no reply) and heartbeats from other
  // writers.
  if (from == prefix_ || hb.final_flag || !is_pmd_writer(hb.writer_id)) return;
  rtps::AckNackSubmessage ack;
  // The reader id mirrors the writer's kind, secure or plain, and not this endpoint's `secure_`
  // setting.
  ack.reader_id = hb.writer_id == rtps::entity_ids::kSecureParticipantMessageWriter
                      ? rtps::entity_ids::kSecureParticipantMessageReader
                      : rtps::entity_ids::kParticipantMessageReader;
  ack.writer_id = hb.writer_id;
  // An empty set based at `last_sn + 1` acknowledges everything the writer has. For example, a
  // last_sn of 5 gives base 6 with no bits set, so nothing is missing.
  ack.reader_sn_state = rtps::SequenceNumberSet::empty_at(rtps::SequenceNumber{hb.last_sn.value + 1});
  ack.count = ++acknack_count_;
  ack.final_flag = true;
  auto msg =
      rtps::wrap_to_writer(prefix_, from, rtps::submessage_id::kAckNack, ack.write_body(true), vendor_);
  // If the message cannot be wrapped, no reply is queued for that heartbeat.
  if (msg) acks.emplace_back(from, std::move(*msg));
}

// Sends each parsed submessage to the matching handler. Kinds other than DATA, ACKNACK and
// HEARTBEAT are ignored.
void WlpEndpoint::handle_submessage(const rtps::ReceiverState& state, const rtps::ParsedSubmessage& sub,
                                    std::chrono::nanoseconds now, WlpReplies& out) {
  if (const auto* data = std::get_if<rtps::DataSubmessage>(&sub))
    take_pulse(state, *data, now);
  else if (const auto* ack = std::get_if<rtps::AckNackSubmessage>(&sub))
    take_acknack(*ack, out.resends);
  else if (const auto* hb = std::get_if<rtps::HeartbeatSubmessage>(&sub))
    take_heartbeat(state, *hb, out.acks);
}

// Parses a datagram with a receiver keyed to our own prefix and visits each submessage. Whatever
// `receive` returns is discarded, so only the visited submessages have any effect.
template <typename Visit>
void WlpEndpoint::walk(std::span<const std::uint8_t> bytes, Visit&& visit) const {
  const rtps::MessageReceiver receiver(prefix_);
  (void)receiver.receive(bytes, std::forward<Visit>(visit));
}

// Reads only the liveliness pulses out of the datagram. ACKNACKs and HEARTBEATs in it are left
// unanswered here.
void WlpEndpoint::handle_datagram(std::span<const std::uint8_t> bytes, std::chrono::nanoseconds now) {
  walk(bytes, [&](const rtps::ReceiverState& state, const rtps::ParsedSubmessage& sub) {
    if (const auto* data = std::get_if<rtps::DataSubmessage>(&sub)) take_pulse(state, *data, now);
  });
}

// The time argument is unused. Resends depend only on the ACKNACKs' requested sets and what
// `history_` still holds.
std::vector<WlpEndpoint::Bytes> WlpEndpoint::wlp_acknack_resends(std::span<const std::uint8_t> bytes,
                                                                 std::chrono::nanoseconds) {
  std::vector<Bytes> out;
  walk(bytes, [&](const rtps::ReceiverState&, const rtps::ParsedSubmessage& sub) {
    if (const auto* ack = std::get_if<rtps::AckNackSubmessage>(&sub)) take_acknack(*ack, out);
  });
  return out;
}

// Returns one ACKNACK per qualifying heartbeat, each paired with the prefix of the participant it
// goes back to.
std::vector<std::pair<rtps::GuidPrefix, WlpEndpoint::Bytes>> WlpEndpoint::heartbeat_replies(
    std::span<const std::uint8_t> bytes) {
  std::vector<std::pair<rtps::GuidPrefix, Bytes>> out;
  walk(bytes, [&](const rtps::ReceiverState& state, const rtps::ParsedSubmessage& sub) {
    if (const auto* hb = std::get_if<rtps::HeartbeatSubmessage>(&sub)) take_heartbeat(state, *hb, out);
  });
  return out;
}

// Lists the kept sequence numbers in `history_`'s iteration order.
std::vector<rtps::SequenceNumber> WlpEndpoint::history_sequence_numbers() const {
  std::vector<rtps::SequenceNumber> out;
  for (const auto& [sn, bytes] : history_) out.push_back(sn);
  return out;
}

}  // namespace vorlane::dcps
