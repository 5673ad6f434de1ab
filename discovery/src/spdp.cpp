/*
 * Builds and reads SPDP participant announcements and keeps a lease-based cache of the
 * participants heard. SpdpBeacon turns one participant's built-in topic data into a DATA datagram,
 * or into a dispose datagram that uses only inline QoS. Both kinds draw from one sequence counter,
 * so a dispose is numbered after every earlier announcement. SpdpReader decodes incoming datagrams
 * into a DiscoveredParticipant or a ParticipantGone, following INFO_SRC to credit each submessage
 * to its sender. DiscoveredParticipantsCache holds one entry per GUID prefix up to a fixed
 * capacity, renews leases from raw datagrams of known senders, drops entries whose lease has run
 * out and publishes its size to the discovery metrics whenever an entry is added or removed.
 */
#include "vorlane/discovery/spdp.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "vorlane/monitor/dds_metrics.hpp"
#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/parameter_list.hpp"

namespace vorlane::discovery {

namespace {

// Inline QoS for a dispose: the GUID's bytes as key hash and a four-byte status info whose last
// byte carries both the disposed and the unregistered flag; parse_submessage treats either flag as
// a departure.
rtps::ParameterList dispose_qos(const rtps::Guid& guid) {
  rtps::ParameterList qos;
  const auto key = guid.to_bytes();
  qos.push(rtps::pid::kKeyHash, std::vector<std::uint8_t>(key.begin(), key.end()));
  qos.push(rtps::pid::kStatusInfo,
           {0, 0, 0, static_cast<std::uint8_t>(rtps::kStatusInfoDisposed | rtps::kStatusInfoUnregistered)});
  return qos;
}

// The plain and the secure SPDP writer ids both count as announcements; the readers below skip
// DATA from any other writer.
bool is_spdp_writer(const rtps::EntityId& id) {
  return id == rtps::entity_ids::kSpdpWriter || id == rtps::entity_ids::kSecureSpdpWriter;
}

}  // namespace

SpdpBeacon::SpdpBeacon(rtps::ParticipantBuiltinTopicData participant_data, rtps::VendorId vendor)
    : data_(std::move(participant_data)), vendor_(vendor) {}

// Hands out the current number and advances the counter. At INT64_MAX it returns an error without
// advancing, so that value is never issued and every later serialize call fails instead of
// wrapping.
rtps::WireResult<rtps::SequenceNumber> SpdpBeacon::take_sequence() {
  if (next_.value == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(rtps::WireError::out_of_range("spdp beacon sequence overflow"));
  const rtps::SequenceNumber sn = next_;
  ++next_;
  return sn;
}

// The payload is encoded before a sequence number is taken, so an encoding failure uses up no
// number. The announcement metric counts only once both steps have succeeded, under domain 0 when
// the data names no domain.
rtps::WireResult<Bytes> SpdpBeacon::serialize() {
  auto payload = data_.to_pl_cdr_le();
  if (!payload) return std::unexpected(payload.error());
  auto sn = take_sequence();
  if (!sn) return std::unexpected(sn.error());
  monitor::discovery_metrics(data_.domain_id.value_or(0)).spdp_announcements_sent->inc();
  rtps::DataDatagramEntry entry;
  entry.data.reader_id = rtps::entity_ids::kSpdpReader;
  entry.data.writer_id = rtps::entity_ids::kSpdpWriter;
  entry.data.writer_sn = *sn;
  entry.data.serialized_payload = rtps::SharedBytes(std::move(*payload));
  // Our vendor and the participant's own prefix go in the header; a receiver credits the DATA to
  // this prefix unless an INFO_SRC comes first.
  const rtps::RtpsHeader header{rtps::kOwnProtocolVersion, vendor_, data_.participant_guid.prefix};
  return rtps::encode_data_datagram(header, std::span(&entry, 1));
}

// Carries no serialized payload: the departure travels only in the inline QoS. parse_submessage
// checks status info before it looks for a payload.
rtps::WireResult<Bytes> SpdpBeacon::serialize_dispose() {
  auto sn = take_sequence();
  if (!sn) return std::unexpected(sn.error());
  rtps::DataDatagramEntry entry;
  entry.data.reader_id = rtps::entity_ids::kSpdpReader;
  entry.data.writer_id = rtps::entity_ids::kSpdpWriter;
  entry.data.writer_sn = *sn;
  entry.data.inline_qos = dispose_qos(data_.participant_guid);
  const rtps::RtpsHeader header{rtps::kOwnProtocolVersion, vendor_, data_.participant_guid.prefix};
  return rtps::encode_data_datagram(header, std::span(&entry, 1));
}

// Returns NoParticipantData for anything that is not an SPDP announcement, so parse goes on to the
// next submessage; any other error ends the walk.
rtps::WireResult<SpdpMessage> SpdpReader::parse_submessage(const rtps::ReceiverState& state,
                                                           const rtps::DataSubmessage& data) {
  if (!is_spdp_writer(data.writer_id)) return std::unexpected(rtps::WireError::no_participant_data());
  const auto status = data.status_info();
  if (status && (*status & (rtps::kStatusInfoDisposed | rtps::kStatusInfoUnregistered)) != 0) {
    // The key hash names the participant; without one the sender can only mean itself.
    rtps::GuidPrefix gone = state.source_prefix;
    // The key hash's first 12 bytes become the departed prefix. A dispose relayed by prefix A
    // about prefix B yields ParticipantGone{B, A}; without a key hash both fields are A.
    if (const auto key = data.key_hash()) std::copy(key->begin(), key->begin() + 12, gone.bytes.begin());
    return ParticipantGone{gone, state.source_prefix};
  }
  if (data.serialized_payload.empty()) return std::unexpected(rtps::WireError::no_participant_data());
  auto pd = rtps::ParticipantBuiltinTopicData::from_pl_cdr_le(data.serialized_payload.span());
  // An encapsulation this decoder cannot read counts as no participant data, so parse keeps
  // looking. Any other decode error is returned.
  if (!pd) {
    if (pd.error().kind == rtps::WireError::Kind::UnsupportedEncapsulation)
      return std::unexpected(rtps::WireError::no_participant_data());
    return std::unexpected(pd.error());
  }
  return DiscoveredParticipant{std::move(*pd), state.source_prefix, state.source_vendor};
}

rtps::WireResult<SpdpMessage> SpdpReader::parse(std::span<const std::uint8_t> bytes) {
  // Without our own prefix INFO_DST cannot be judged, so this walks the decoded datagram itself and
  // keeps only the source.
  auto decoded = rtps::decode_datagram(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  // The header's prefix and vendor are the source until an INFO_SRC replaces them.
  rtps::ReceiverState state;
  state.source_prefix = decoded->header.guid_prefix;
  state.source_vendor = decoded->header.vendor_id;
  for (const auto& sub : decoded->submessages) {
    // INFO_SRC credits every later submessage in this datagram to the prefix and vendor it names.
    if (const auto* src = std::get_if<rtps::InfoSource>(&sub)) {
      state.source_prefix = src->guid_prefix;
      state.source_vendor = src->vendor_id;
      continue;
    }
    const auto* data = std::get_if<rtps::DataSubmessage>(&sub);
    if (data == nullptr) continue;
    auto msg = parse_submessage(state, *data);
    // Returns the first announcement or dispose found, or the first real error; only
    // NoParticipantData lets the loop continue.
    if (msg || msg.error().kind != rtps::WireError::Kind::NoParticipantData) return msg;
  }
  return std::unexpected(rtps::WireError::no_participant_data());
}

// A simpler variant that ignores INFO_SRC and dispose status. It credits the first decodable SPDP
// payload to the datagram header's prefix and vendor.
rtps::WireResult<DiscoveredParticipant> SpdpReader::parse_datagram(std::span<const std::uint8_t> bytes) {
  auto decoded = rtps::decode_datagram(bytes);
  if (!decoded) return std::unexpected(decoded.error());
  for (const auto& sub : decoded->submessages) {
    const auto* data = std::get_if<rtps::DataSubmessage>(&sub);
    if (data == nullptr || !is_spdp_writer(data->writer_id) || data->serialized_payload.empty()) continue;
    auto pd = rtps::ParticipantBuiltinTopicData::from_pl_cdr_le(data->serialized_payload.span());
    if (!pd) {
      if (pd.error().kind == rtps::WireError::Kind::UnsupportedEncapsulation) continue;
      return std::unexpected(pd.error());
    }
    return DiscoveredParticipant{std::move(*pd), decoded->header.guid_prefix, decoded->header.vendor_id};
  }
  return std::unexpected(rtps::WireError::no_participant_data());
}

// unicast_target accepts only the kinds listed here; every other value, including unnamed ones,
// gives false.
bool addressable_kind(rtps::LocatorKind kind) {
  using K = rtps::LocatorKind;
  switch (kind) {
    case K::UdpV4:
    case K::UdpV6:
    case K::Tcpv4:
    case K::Tcpv6:
    case K::Shm:
    case K::Uds:
    case K::Tsn:
      return true;
    default:
      return false;
  }
}

// Prefers the metatraffic unicast locator and falls back to the default one only when the first is
// absent. A metatraffic locator of an unusable kind gives nullopt without trying the default.
std::optional<rtps::Locator> unicast_target(const rtps::ParticipantBuiltinTopicData& p) {
  const auto& chosen =
      p.metatraffic_unicast_locator ? p.metatraffic_unicast_locator : p.default_unicast_locator;
  if (!chosen || !addressable_kind(chosen->kind)) return std::nullopt;
  return chosen;
}

DiscoveredParticipantsCache::DiscoveredParticipantsCache(std::size_t capacity) : capacity_(capacity) {}

void DiscoveredParticipantsCache::set_domain(std::uint32_t domain_id) {
  domain_id_ = domain_id;
}

void DiscoveredParticipantsCache::publish_count() const {
  monitor::discovery_metrics(domain_id_).participants_known->set(static_cast<std::int64_t>(entries_.size()));
}

// Refreshing a known prefix replaces its data and restarts its lease even when the cache is full.
// Only new prefixes are refused at capacity, and refused_ stops at its maximum instead of
// wrapping. A capacity of zero refuses every new prefix.
DiscoveredParticipantsCache::Insert DiscoveredParticipantsCache::insert(DiscoveredParticipant participant,
                                                                        Nanos now) {
  const rtps::GuidPrefix key = participant.participant_data.participant_guid.prefix;
  // The lease is kept in nanoseconds and compared with differences of now in expire.
  const Nanos lease{static_cast<std::int64_t>(participant.participant_data.lease_duration.to_nanoseconds())};
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second = CachedParticipant{std::move(participant), now, lease};
    return Insert::Refreshed;
  }
  if (entries_.size() >= capacity_) {
    if (refused_ != std::numeric_limits<std::uint64_t>::max()) ++refused_;
    return Insert::Full;
  }
  entries_.emplace(key, CachedParticipant{std::move(participant), now, lease});
  publish_count();
  return Insert::New;
}

bool DiscoveredParticipantsCache::renew(const rtps::GuidPrefix& prefix, Nanos now) {
  auto it = entries_.find(prefix);
  if (it == entries_.end()) return false;
  // Datagrams handled out of order by different receive threads must not move the lease back.
  it->second.last_heard = std::max(it->second.last_heard, now);
  return true;
}

// Renews leases from raw bytes without a full decode: the header's prefix plus the prefix of each
// INFO_SRC found. Returns how many renewals matched known entries. An empty cache or bytes without
// the RTPS magic give 0 at once.
std::size_t DiscoveredParticipantsCache::renew_from_datagram(std::span<const std::uint8_t> bytes, Nanos now) {
  if (entries_.empty() || bytes.size() < rtps::kRtpsHeaderSize || std::memcmp(bytes.data(), "RTPS", 4) != 0)
    return 0;
  // The header's GUID prefix starts at offset 8, after the four-byte magic, the protocol version
  // and the vendor id.
  std::size_t renewed = renew(rtps::wire::get_prefix(bytes, 8), now) ? 1 : 0;
  // Walks submessage headers by the decoder's rules; a truncated tail ends the walk, since what
  // came before it still came from the sender.
  std::size_t at = rtps::kRtpsHeaderSize;
  while (bytes.size() - at >= 4) {
    const std::uint8_t id = bytes[at];
    const bool le = (bytes[at + 1] & rtps::kFlagEndianness) != 0;
    const std::uint16_t len = rtps::wire::get_u16(bytes, at + 2, le);
    const std::size_t body_at = at + 4;
    const bool may_be_empty = id == rtps::submessage_id::kPad || id == rtps::submessage_id::kInfoTs;
    // A zero length means the submessage runs to the end of the datagram, except for PAD and
    // INFO_TS, which may be empty. For example, a DATA with length 0 at offset 20 of a 100-byte
    // datagram ends at 100, and the walk stops there.
    const std::size_t end = len == 0 && !may_be_empty ? bytes.size() : body_at + len;
    if (end > bytes.size()) break;
    // An INFO_SRC body holds 4 unused bytes, then version and vendor, then the 12-byte prefix at
    // body offset 8. The 20-byte minimum makes sure the whole prefix is present.
    if (id == rtps::submessage_id::kInfoSrc && end - body_at >= 20 &&
        renew(rtps::wire::get_prefix(bytes, body_at + 8), now))
      ++renewed;
    at = end;
  }
  return renewed;
}

bool DiscoveredParticipantsCache::remove(const rtps::GuidPrefix& prefix) {
  if (entries_.erase(prefix) == 0) return false;
  publish_count();
  return true;
}

// A lease of zero or less never expires. Entries whose last_heard is not before now are kept, so a
// clock that went back expires nothing. With last_heard at 10 s and a lease of 5 s, the entry goes
// at now = 15 s exactly.
std::vector<rtps::GuidPrefix> DiscoveredParticipantsCache::expire(Nanos now) {
  std::vector<rtps::GuidPrefix> gone;
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto& e = it->second;
    if (e.lease.count() > 0 && now > e.last_heard && now - e.last_heard >= e.lease) {
      gone.push_back(it->first);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (!gone.empty()) publish_count();
  return gone;
}

// The pointer refers into the cache. A refreshing insert overwrites what it points to, and remove
// or expire of that prefix ends it.
const CachedParticipant* DiscoveredParticipantsCache::find(const rtps::GuidPrefix& prefix) const {
  auto it = entries_.find(prefix);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace vorlane::discovery
