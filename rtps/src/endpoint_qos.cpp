/*
 * Serializes and parses endpoint discovery data as PL_CDR parameter lists, along with the
 * string-sequence values used for partitions, topic aliases and content filter properties.
 * encode_endpoint turns EndpointBuiltinTopicData and the per-kind EndpointExtras into a
 * ParameterList, always little-endian, and prefixes the PL_CDR_LE encapsulation. decode_endpoint
 * is strict about the endpoint GUID, topic name and type name. It is lenient about every other
 * field: absent, short or malformed values fall back to defaults or leave the field untouched.
 * Parameters only this vendor writes are honoured just when the sender's vendor id matches. The
 * file also holds the splicing of a shared-memory locator into an already encoded list, and
 * data-representation negotiation.
 */
#include "vorlane/rtps/endpoint_qos.hpp"

#include <algorithm>
#include <limits>

#include "endpoint_codec.hpp"
#include "vorlane/cdr/buffer.hpp"
#include "vorlane/rtps/submessages.hpp"

namespace vorlane::rtps {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;

// Appends the little-endian CDR string encoding to `out` and propagates any encoder error
// unchanged.
WireResult<void> append_string(Bytes& out, std::string_view s) {
  auto e = encode_cdr_string_le(s);
  if (!e) return std::unexpected(e.error());
  out.insert(out.end(), e->begin(), e->end());
  return {};
}

// Reads one padded string at `at`; nothing when short or malformed.
std::optional<std::string> read_padded_string(Span b, std::size_t& at, bool le) {
  // The `at > b.size()` test comes first so that `b.size() - at` cannot wrap below zero. At least
  // the 4-byte length must remain.
  if (at > b.size() || b.size() - at < 4) return std::nullopt;
  const std::uint32_t n = wire::get_u32(b, at, le);
  // The length counts the terminating NUL, so zero is invalid. It must also fit in what follows
  // the length field.
  if (n == 0 || n > b.size() - at - 4) return std::nullopt;
  auto text = b.subspan(at + 4, n);
  // The last counted byte must be the NUL, which is then dropped from the returned text.
  if (text.back() != 0) return std::nullopt;
  text = text.first(n - 1);
  if (!cdr::is_valid_utf8(text)) return std::nullopt;
  // Advances to the next 4-byte boundary measured from the start of `b`, clamped so that a final
  // string without padding still ends cleanly. Example: at=0, n=5 gives (0+4+5+3)&~3 = 12.
  at = std::min(b.size(), (at + 4 + n + 3) & ~std::size_t{3});
  return std::string(text.begin(), text.end());
}

// Reads a u32 count followed by that many padded strings. One bad string fails the whole sequence,
// and a count of zero yields an empty vector.
std::optional<std::vector<std::string>> read_string_seq(Span b, std::size_t& at, bool le) {
  if (at > b.size() || b.size() - at < 4) return std::nullopt;
  const std::uint32_t n = wire::get_u32(b, at, le);
  at += 4;
  std::vector<std::string> out;
  // Each entry takes at least 5 bytes, which bounds what a claimed count may reserve.
  out.reserve(std::min<std::size_t>(n, (b.size() - at) / 5));
  for (std::uint32_t i = 0; i < n; ++i) {
    auto s = read_padded_string(b, at, le);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

// Writes a little-endian u32 count followed by each string. The same layout serves partitions,
// topic aliases and filter expression parameters.
WireResult<Bytes> encode_partition_le(std::span<const std::string> names) {
  if (names.size() > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(WireError::out_of_range("partition count exceeds u32::MAX"));
  Bytes out;
  wire::put_u32(out, static_cast<std::uint32_t>(names.size()), true);
  for (const auto& n : names)
    if (auto r = append_string(out, n); !r) return std::unexpected(r.error());
  return out;
}

// Parses from offset 0. Bytes left after the last string are ignored.
std::optional<std::vector<std::string>> decode_partition(Span bytes, bool le) {
  std::size_t at = 0;
  return read_string_seq(bytes, at, le);
}

// Writes the four strings in a fixed order, then the parameter sequence.
// decode_content_filter_property reads them back in the same order.
WireResult<Bytes> encode_content_filter_property_le(const ContentFilterProperty& p) {
  Bytes out;
  for (const std::string* s :
       {&p.content_filtered_topic_name, &p.related_topic_name, &p.filter_class_name, &p.filter_expression})
    if (auto r = append_string(out, *s); !r) return std::unexpected(r.error());
  auto params = encode_partition_le(p.expression_parameters);
  if (!params) return std::unexpected(params.error());
  out.insert(out.end(), params->begin(), params->end());
  return out;
}

// Returns nothing if any piece is malformed. Bytes after the parameter sequence are ignored.
std::optional<ContentFilterProperty> decode_content_filter_property(Span b, bool le) {
  ContentFilterProperty p;
  std::size_t at = 0;
  for (std::string* s :
       {&p.content_filtered_topic_name, &p.related_topic_name, &p.filter_class_name, &p.filter_expression}) {
    auto v = read_padded_string(b, at, le);
    if (!v) return std::nullopt;
    *s = std::move(*v);
  }
  auto params = read_string_seq(b, at, le);
  if (!params) return std::nullopt;
  p.expression_parameters = std::move(*params);
  return p;
}

// Splices a shared-memory locator parameter into an encoded list. The trailing four-byte sentinel
// is cut off, the parameter is appended, and the sentinel is written again. The payload is treated
// as little-endian throughout.
WireResult<void> inject_pid_shm_locator(Bytes& payload, Span locator) {
  if (payload.size() < 4)
    return std::unexpected(WireError::out_of_range("inject_pid_shm_locator: bytes too short"));
  if (!std::equal(payload.end() - 4, payload.end(),
                  std::array<std::uint8_t, 4>{0x01, 0x00, 0x00, 0x00}.begin()))
    return std::unexpected(WireError::out_of_range("inject_pid_shm_locator: missing PID_SENTINEL trailer"));
  // 65532 is the largest multiple of 4 that fits the u16 length field, so the padded length below
  // can never overflow it.
  if (locator.size() > 65532)
    return std::unexpected(WireError::out_of_range("inject_pid_shm_locator: locator > u16::MAX"));
  payload.resize(payload.size() - 4);
  // Pads the value to a multiple of 4 with zero bytes. Example: an 18-byte locator is written as
  // 20 bytes with two zeros appended.
  const std::size_t padded = (locator.size() + 3) & ~std::size_t{3};
  wire::put_u16(payload, pid::kShmLocator, true);
  wire::put_u16(payload, static_cast<std::uint16_t>(padded), true);
  payload.insert(payload.end(), locator.begin(), locator.end());
  payload.resize(payload.size() + padded - locator.size(), 0);
  wire::put_u16(payload, pid::kSentinel, true);
  wire::put_u16(payload, 0, true);
  return {};
}

namespace data_representation {
// Empty id lists count as {kXcdr1}. Without consider_all, only the writer's first id is tested.
// With it, writer ids are tried in the writer's order and the first one the reader lists wins,
// while a failure reports the writer's last id. Example: writer {A,B} and reader {B} give {true,B}
// with consider_all and {false,A} without it.
Negotiated negotiate(std::span<const std::int16_t> writer_ids, std::span<const std::int16_t> reader_ids,
                     bool consider_all) {
  static constexpr std::int16_t kDefault[] = {kXcdr1};
  if (writer_ids.empty()) writer_ids = kDefault;
  if (reader_ids.empty()) reader_ids = kDefault;
  auto offered = [&](std::int16_t id) {
    return std::find(reader_ids.begin(), reader_ids.end(), id) != reader_ids.end();
  };
  if (!consider_all) return {offered(writer_ids.front()), writer_ids.front()};
  for (std::int16_t id : writer_ids)
    if (offered(id)) return {true, id};
  return {false, writer_ids.back()};
}
}  // namespace data_representation

namespace detail {
namespace {

// These helpers produce little-endian parameter values: a u32, a Duration as a signed seconds
// field plus an unsigned fraction (8 bytes), and a GUID as its 16 raw bytes.
Bytes u32_value(std::uint32_t v) {
  Bytes b;
  wire::put_u32(b, v, true);
  return b;
}

Bytes duration_value(Duration d) {
  Bytes b;
  wire::put_i32(b, d.seconds, true);
  wire::put_u32(b, d.fraction, true);
  return b;
}

Bytes guid_value(const Guid& g) {
  auto a = g.to_bytes();
  return Bytes(a.begin(), a.end());
}

// Accepts only a value of exactly 16 bytes; a missing parameter or any other length yields
// nothing.
std::optional<Guid> read_guid(const Parameter* p) {
  if (p == nullptr || p->value.size() != 16) return std::nullopt;
  return Guid::from_bytes(std::span<const std::uint8_t, 16>(p->value.data(), 16));
}

}  // namespace

// Needs at least 8 bytes, and any extra bytes are ignored.
std::optional<Duration> read_duration(const Parameter* p, bool le) {
  if (p == nullptr || p->value.size() < 8) return std::nullopt;
  return Duration{wire::get_i32(p->value, 0, le), wire::get_u32(p->value, 4, le)};
}

// Mandatory fields are pushed first. Optional fields are pushed only when set, and extras only
// when their pointer is non-null. Empty user, topic and group data are omitted by push_octets.
WireResult<Bytes> encode_endpoint(const EndpointBuiltinTopicData& d, const EndpointExtras& x) {
  ParameterList list;
  auto push_string = [&](std::uint16_t p, std::string_view s) -> WireResult<void> {
    auto e = encode_cdr_string_le(s);
    if (!e) return std::unexpected(e.error());
    list.push(p, std::move(*e));
    return {};
  };
  auto push_octets = [&](std::uint16_t p, const Bytes& v) -> WireResult<void> {
    if (v.empty()) return {};
    auto e = encode_octet_seq_le(v);
    if (!e) return std::unexpected(e.error());
    list.push(p, std::move(*e));
    return {};
  };
// Returns the failing expression's error from encode_endpoint itself. The macro is undefined again
// before the function ends.
#define VORLANE_TRY(expr)                                                               \
  do {                                                                                  \
    if (auto vorlane_r = (expr); !vorlane_r) return std::unexpected(vorlane_r.error()); \
  } while (0)

  list.push(pid::kParticipantGuid, guid_value(d.participant_guid));
  list.push(pid::kEndpointGuid, guid_value(d.endpoint_guid));
  VORLANE_TRY(push_string(pid::kTopicName, d.topic_name));
  VORLANE_TRY(push_string(pid::kTypeName, d.type_name));
  list.push(pid::kDurability, u32_value(static_cast<std::uint32_t>(d.durability)));
  {
    // Reliability is the kind as a u32 followed by the blocking-time duration, 12 bytes in all.
    // This matches the decoder's size check of at least 12.
    Bytes r = u32_value(static_cast<std::uint32_t>(d.reliability.kind));
    Bytes t = duration_value(d.reliability.max_blocking_time);
    r.insert(r.end(), t.begin(), t.end());
    list.push(pid::kReliability, std::move(r));
  }
  list.push(pid::kOwnership, u32_value(static_cast<std::uint32_t>(d.ownership)));
  // A negative strength keeps its bit pattern through the u32 cast.
  if (x.ownership_strength)
    list.push(pid::kOwnershipStrength, u32_value(static_cast<std::uint32_t>(*x.ownership_strength)));
  {
    Bytes l = u32_value(static_cast<std::uint32_t>(d.liveliness.kind));
    Bytes t = duration_value(d.liveliness.lease_duration);
    l.insert(l.end(), t.begin(), t.end());
    list.push(pid::kLiveliness, std::move(l));
  }
  list.push(pid::kDeadline, duration_value(d.deadline));
  if (x.lifespan) list.push(pid::kLifespan, duration_value(*x.lifespan));
  if (!d.partition.empty()) {
    auto p = encode_partition_le(d.partition);
    if (!p) return std::unexpected(p.error());
    list.push(pid::kPartition, std::move(*p));
  }
  VORLANE_TRY(push_octets(pid::kUserData, d.user_data));
  VORLANE_TRY(push_octets(pid::kTopicData, d.topic_data));
  VORLANE_TRY(push_octets(pid::kGroupData, d.group_data));
  if (d.type_information) list.push(pid::kTypeInformation, *d.type_information);
  // Requires both a non-null extras pointer and an optional that holds a value.
  if (x.content_filter && *x.content_filter) {
    auto c = encode_content_filter_property_le(**x.content_filter);
    if (!c) return std::unexpected(c.error());
    list.push(pid::kContentFilterProperty, std::move(*c));
  }
  if (d.security_info) {
    Bytes s = u32_value(d.security_info->endpoint_security_attributes);
    Bytes t = u32_value(d.security_info->plugin_endpoint_security_attributes);
    s.insert(s.end(), t.begin(), t.end());
    list.push(pid::kEndpointSecurityInfo, std::move(s));
  }
  if (d.service_instance_name) VORLANE_TRY(push_string(pid::kServiceInstanceName, *d.service_instance_name));
  if (d.related_entity_guid) list.push(pid::kRelatedEntityGuid, guid_value(*d.related_entity_guid));
  if (d.topic_aliases) {
    auto a = encode_partition_le(*d.topic_aliases);
    if (!a) return std::unexpected(a.error());
    list.push(pid::kTopicAliases, std::move(*a));
  }
  if (d.type_identifier) {
    cdr::BufferWriter w(8, 0, true);
    if (!d.type_identifier->encode_into(w))
      return std::unexpected(WireError::out_of_range("type_identifier encoding failed"));
    list.push(pid::kTypeIdentifier, std::move(w).take());
  }
  // Written as a u32 count followed by 2-byte ids. This lets the decoder cap the count by the
  // bytes actually present.
  if (!d.data_representation.empty()) {
    if (d.data_representation.size() > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(WireError::out_of_range("data_representation length exceeds u32::MAX"));
    Bytes r = u32_value(static_cast<std::uint32_t>(d.data_representation.size()));
    for (std::int16_t id : d.data_representation) wire::put_u16(r, static_cast<std::uint16_t>(id), true);
    list.push(pid::kDataRepresentation, std::move(r));
  }
  encode_locator_params(list, pid::kUnicastLocator, d.unicast_locators);
  encode_locator_params(list, pid::kMulticastLocator, d.multicast_locators);
  // Same bound as inject_pid_shm_locator, so the value fits the u16 parameter length once padded.
  if (d.shm_locator) {
    if (d.shm_locator->size() > 65532)
      return std::unexpected(WireError::out_of_range("inject_pid_shm_locator: locator > u16::MAX"));
    list.push(pid::kShmLocator, *d.shm_locator);
  }
#undef VORLANE_TRY
  // Lengths are checked before anything is emitted. The output starts with the PL_CDR_LE
  // encapsulation id and two zero option bytes.
  if (auto c = check_value_lengths(list); !c) return std::unexpected(c.error());
  Bytes out{encapsulation::kPlCdrLe[0], encapsulation::kPlCdrLe[1], 0, 0};
  list.append_to(out, true);
  return out;
}

// Fields whose parameter is absent or too short are mostly left as the caller set them. Only
// reliability and deadline are always assigned, and related_entity_guid is always reassigned as
// well.
WireResult<DecodedList> decode_endpoint(Span payload, VendorId sender_vendor,
                                        ReliabilityKind default_reliability, EndpointBuiltinTopicData& d) {
  auto parsed = ParameterList::from_pl_cdr(payload);
  if (!parsed) return std::unexpected(parsed.error());
  // Byte 1 of the encapsulation id is 0x03 for PL_CDR_LE. Any other value is read as big-endian.
  const bool le = payload[1] == 0x03;
  const ParameterList& list = *parsed;

  auto endpoint = read_guid(list.find(pid::kEndpointGuid));
  if (!endpoint) return std::unexpected(WireError::out_of_range("ENDPOINT_GUID missing or wrong length"));
  d.endpoint_guid = *endpoint;
  // The participant GUID defaults to the endpoint's prefix with the participant entity id. The
  // loop replaces it with the first PARTICIPANT_GUID of exactly 16 bytes and skips entries of the
  // wrong length.
  d.participant_guid = Guid{endpoint->prefix, entity_ids::kParticipant};
  for (const auto& p : list.parameters) {
    if (p.pid == pid::kParticipantGuid && p.value.size() == 16) {
      d.participant_guid = Guid::from_bytes(std::span<const std::uint8_t, 16>(p.value.data(), 16));
      break;
    }
  }
  const Parameter* topic = list.find(pid::kTopicName);
  if (topic == nullptr) return std::unexpected(WireError::out_of_range("TOPIC_NAME missing"));
  auto topic_name = decode_cdr_string(topic->value, le);
  if (!topic_name) return std::unexpected(topic_name.error());
  d.topic_name = std::move(*topic_name);
  const Parameter* type = list.find(pid::kTypeName);
  if (type == nullptr) return std::unexpected(WireError::out_of_range("TYPE_NAME missing"));
  auto type_name = decode_cdr_string(type->value, le);
  if (!type_name) return std::unexpected(type_name.error());
  d.type_name = std::move(*type_name);

  if (const Parameter* p = list.find(pid::kDurability); p && p->value.size() >= 4) {
    const std::uint32_t v = wire::get_u32(p->value, 0, le);
    // Values outside 1–3 become Volatile rather than failing the decode.
    d.durability = v >= 1 && v <= 3 ? static_cast<DurabilityKind>(v) : DurabilityKind::Volatile;
  }
  // Senders leave out QoS equal to the default, and the default differs between writers and readers.
  d.reliability = ReliabilityQos{default_reliability, kDefaultMaxBlockingTime};
  if (const Parameter* p = list.find(pid::kReliability); p && p->value.size() >= 12) {
    // Only 2 maps to Reliable; every other value, 0 included, maps to BestEffort.
    d.reliability.kind =
        wire::get_u32(p->value, 0, le) == 2 ? ReliabilityKind::Reliable : ReliabilityKind::BestEffort;
    d.reliability.max_blocking_time = {wire::get_i32(p->value, 4, le), wire::get_u32(p->value, 8, le)};
  }
  // Only 1 maps to Exclusive; anything else maps to Shared.
  if (const Parameter* p = list.find(pid::kOwnership); p && p->value.size() >= 4)
    d.ownership = wire::get_u32(p->value, 0, le) == 1 ? OwnershipKind::Exclusive : OwnershipKind::Shared;
  if (const Parameter* p = list.find(pid::kLiveliness); p && p->value.size() >= 12) {
    const std::uint32_t k = wire::get_u32(p->value, 0, le);
    // Kinds 1 and 2 are kept; any other value becomes Automatic.
    d.liveliness.kind = k == 1 || k == 2 ? static_cast<LivelinessKind>(k) : LivelinessKind::Automatic;
    d.liveliness.lease_duration = {wire::get_i32(p->value, 4, le), wire::get_u32(p->value, 8, le)};
  }
  // A missing or short DEADLINE means an infinite deadline.
  d.deadline = read_duration(list.find(pid::kDeadline), le).value_or(Duration::infinite());
  // Malformed partition or octet-sequence values decode as empty rather than failing the whole
  // endpoint.
  if (const Parameter* p = list.find(pid::kPartition))
    d.partition = decode_partition(p->value, le).value_or(std::vector<std::string>{});
  if (const Parameter* p = list.find(pid::kUserData))
    d.user_data = decode_octet_seq(p->value, le).value_or(Bytes{});
  if (const Parameter* p = list.find(pid::kTopicData))
    d.topic_data = decode_octet_seq(p->value, le).value_or(Bytes{});
  if (const Parameter* p = list.find(pid::kGroupData))
    d.group_data = decode_octet_seq(p->value, le).value_or(Bytes{});
  if (const Parameter* p = list.find(pid::kTypeInformation)) d.type_information = p->value;
  if (const Parameter* p = list.find(pid::kEndpointSecurityInfo); p && p->value.size() >= 8)
    d.security_info = EndpointSecurityInfo{wire::get_u32(p->value, 0, le), wire::get_u32(p->value, 4, le)};
  if (const Parameter* p = list.find(pid::kServiceInstanceName)) {
    if (auto s = decode_cdr_string(p->value, le)) d.service_instance_name = std::move(*s);
  }
  d.related_entity_guid = read_guid(list.find(pid::kRelatedEntityGuid));
  // A malformed alias list clears topic_aliases to nullopt.
  if (const Parameter* p = list.find(pid::kTopicAliases)) d.topic_aliases = decode_partition(p->value, le);
  if (const Parameter* p = list.find(pid::kDataRepresentation); p && p->value.size() >= 4) {
    // The claimed count is capped by the bytes present. Example: a count of 10 with 6 bytes after
    // it yields 3 ids. The ids are appended to whatever d already held.
    const std::size_t n = std::min<std::size_t>(wire::get_u32(p->value, 0, le), (p->value.size() - 4) / 2);
    for (std::size_t i = 0; i < n; ++i)
      d.data_representation.push_back(static_cast<std::int16_t>(wire::get_u16(p->value, 4 + 2 * i, le)));
  }
  d.unicast_locators = collect_locator_params(list, pid::kUnicastLocator, le);
  d.multicast_locators = collect_locator_params(list, pid::kMulticastLocator, le);
  // Type identifier and shared-memory locator are read only from a sender with this vendor's id. A
  // type identifier that fails to decode leaves the field unchanged.
  if (sender_vendor == kOwnVendorId) {
    if (const Parameter* p = list.find(pid::kTypeIdentifier)) {
      cdr::BufferReader r(p->value, 8, 0, true);
      if (auto t = types::TypeIdentifier::decode_with_depth(r, 0)) d.type_identifier = std::move(*t);
    }
    if (const Parameter* p = list.find(pid::kShmLocator)) d.shm_locator = p->value;
  }
  // Hands back the parsed list and its endianness so that callers can read the parameters specific
  // to their endpoint kind.
  return DecodedList{std::move(*parsed), le};
}

}  // namespace detail
}  // namespace vorlane::rtps
