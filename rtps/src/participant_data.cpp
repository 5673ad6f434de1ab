/*
 * Converts participant discovery data to and from a parameter list behind a four-byte
 * encapsulation header, and ParticipantMessageData to and from a fixed CDR layout. Encoding always
 * writes little-endian and pushes each field as its own parameter, leaving out optional fields
 * that are empty. Decoding reads the byte order from the header and requires only the participant
 * GUID. For every other field it takes the first entry of the right shape, so a malformed
 * duplicate never hides a good one. Unicast locators prefer a routable address; multicast locators
 * take the first valid entry.
 */
#include "vorlane/rtps/participant_data.hpp"

#include <algorithm>

#include "vorlane/rtps/submessages.hpp"

namespace vorlane::rtps {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes each value as four little-endian bytes, so two values give eight bytes.
Bytes u32s(std::span<const std::uint32_t> v) {
  Bytes out;
  for (std::uint32_t x : v) wire::put_u32(out, x, true);
  return out;
}

// The first parameter of that pid whose length passes `ok`; duplicates that are malformed are passed over.
template <typename Ok>
const Parameter* first_well_formed(const ParameterList& list, std::uint16_t id, Ok ok) {
  for (const auto& p : list.parameters)
    if (p.pid == id && ok(p.value.size())) return &p;
  return nullptr;
}

// Needs at least 4 × N bytes and ignores anything past them; a shorter entry is passed over in
// favour of a later one.
template <std::size_t N>
std::optional<std::array<std::uint32_t, N>> read_u32s(const ParameterList& list, std::uint16_t id, bool le) {
  const Parameter* p = first_well_formed(list, id, [](std::size_t n) { return n >= 4 * N; });
  if (p == nullptr) return std::nullopt;
  std::array<std::uint32_t, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = wire::get_u32(p->value, 4 * i, le);
  return out;
}

bool unroutable_v4(const Locator& l) {
  // Only UDPv4 locators can be judged unroutable here; every other kind counts as usable.
  if (l.kind != LocatorKind::UdpV4) return false;
  auto ip = l.ipv4();
  return (ip[0] == 169 && ip[1] == 254) || ip == std::array<std::uint8_t, 4>{0, 0, 0, 0};
}

// A link-local or unspecified IPv4 unicast address is reachable from nowhere else: prefer any other.
std::optional<Locator> pick_unicast(const ParameterList& list, std::uint16_t p, bool le) {
  auto c = collect_locator_params(list, p, le);
  if (c.empty()) return std::nullopt;
  for (const auto& l : c)
    if (!unroutable_v4(l)) return l;
  // Every candidate is unroutable, so the first one is returned rather than none.
  return c.front();
}

std::optional<Locator> pick_first(const ParameterList& list, std::uint16_t p, bool le) {
  auto c = collect_locator_params(list, p, le);
  if (c.empty()) return std::nullopt;
  return c.front();
}

void push_locator(ParameterList& list, std::uint16_t p, const std::optional<Locator>& l) {
  // An empty optional writes no parameter.
  if (l) encode_locator_params(list, p, std::span<const Locator>(&*l, 1));
}

}  // namespace

WireResult<Bytes> ParticipantBuiltinTopicData::to_pl_cdr_le() const {
  ParameterList list;
  // Parameters go on the wire in push order, because append_to walks the list front to back.
  list.push(pid::kProtocolVersion, {protocol_version.major, protocol_version.minor, 0, 0});
  list.push(pid::kVendorId, {vendor_id.bytes[0], vendor_id.bytes[1], 0, 0});
  auto g = participant_guid.to_bytes();
  list.push(pid::kParticipantGuid, Bytes(g.begin(), g.end()));
  push_locator(list, pid::kDefaultUnicastLocator, default_unicast_locator);
  push_locator(list, pid::kDefaultMulticastLocator, default_multicast_locator);
  push_locator(list, pid::kMetatrafficUnicastLocator, metatraffic_unicast_locator);
  push_locator(list, pid::kMetatrafficMulticastLocator, metatraffic_multicast_locator);
  // The domain id is sent only when set, so on decode it stays absent as well.
  if (domain_id) list.push(pid::kDomainId, u32s(std::array{*domain_id}));
  list.push(pid::kBuiltinEndpointSet, u32s(std::array{builtin_endpoint_set}));
  {
    Bytes d;
    // Eight bytes, signed seconds then unsigned fraction, matching the exactly(8) read in
    // from_pl_cdr_le.
    wire::put_i32(d, lease_duration.seconds, true);
    wire::put_u32(d, lease_duration.fraction, true);
    list.push(pid::kParticipantLeaseDuration, std::move(d));
  }
  // Empty user data and an empty property list are left out rather than sent as empty sequences;
  // decoding then gives empty values again.
  if (!user_data.empty()) {
    auto u = encode_octet_seq_le(user_data);
    if (!u) return std::unexpected(u.error());
    list.push(pid::kUserData, std::move(*u));
  }
  // Tokens are pushed as stored, opaque bytes; check_value_lengths below bounds them.
  if (identity_token) list.push(pid::kIdentityToken, *identity_token);
  if (permissions_token) list.push(pid::kPermissionsToken, *permissions_token);
  if (identity_status_token) list.push(pid::kIdentityStatusToken, *identity_status_token);
  if (participant_security_info) list.push(pid::kParticipantSecurityInfo, u32s(*participant_security_info));
  if (digital_signature_algorithm_info)
    list.push(pid::kParticipantSecurityDigitalSignatureAlgorithmInfo,
              u32s(*digital_signature_algorithm_info));
  if (key_establishment_algorithm_info)
    list.push(pid::kParticipantSecurityKeyEstablishmentAlgorithmInfo,
              u32s(*key_establishment_algorithm_info));
  if (symmetric_cipher_algorithm_info)
    list.push(pid::kParticipantSecuritySymmetricCipherAlgorithmInfo, u32s(*symmetric_cipher_algorithm_info));
  if (!properties.properties.empty()) {
    auto p = properties.encode(true);
    if (!p) return std::unexpected(p.error());
    list.push(pid::kPropertyList, std::move(*p));
  }
  // Checked before the header is built, so an oversize value returns an error instead of writing a
  // truncated length field.
  if (auto c = check_value_lengths(list); !c) return std::unexpected(c.error());
  // The two bytes of the encapsulation id, then two zero option bytes.
  Bytes out{encapsulation::kPlCdrLe[0], encapsulation::kPlCdrLe[1], 0, 0};
  list.append_to(out, true);
  return out;
}

WireResult<ParticipantBuiltinTopicData> ParticipantBuiltinTopicData::from_pl_cdr_le(
    std::span<const std::uint8_t> payload) {
  auto parsed = ParameterList::from_pl_cdr(payload);
  if (!parsed) return std::unexpected(parsed.error());
  // from_pl_cdr has already required at least four bytes and a second byte of 0x02 or 0x03. Since
  // 0x03 means little-endian, big-endian payloads decode here too.
  const bool le = payload[1] == 0x03;
  const ParameterList& list = *parsed;

  ParticipantBuiltinTopicData d;
  // Unlike the other fields, the GUID uses find. Only the first GUID entry counts, and if it is
  // not 16 bytes the whole payload is refused.
  const Parameter* g = list.find(pid::kParticipantGuid);
  if (g == nullptr || g->value.size() != 16)
    return std::unexpected(WireError::out_of_range("PARTICIPANT_GUID missing or wrong length"));
  d.participant_guid = Guid::from_bytes(std::span<const std::uint8_t, 16>(g->value.data(), 16));

  // These build the length tests for first_well_formed: at_least(2) accepts a padded 4-byte value,
  // while exactly(4) rejects an 8-byte one.
  auto at_least = [](std::size_t min) { return [min](std::size_t n) { return n >= min; }; };
  auto exactly = [](std::size_t len) { return [len](std::size_t n) { return n == len; }; };
  if (const Parameter* p = first_well_formed(list, pid::kProtocolVersion, at_least(2)))
    d.protocol_version = {p->value[0], p->value[1]};
  // Reset explicitly, so a payload without a vendor entry yields the default-constructed id.
  d.vendor_id = VendorId{};
  if (const Parameter* p = first_well_formed(list, pid::kVendorId, at_least(2)))
    d.vendor_id = VendorId{{p->value[0], p->value[1]}};
  if (const Parameter* p = first_well_formed(list, pid::kDomainId, exactly(4)))
    d.domain_id = wire::get_u32(p->value, 0, le);
  if (const Parameter* p = first_well_formed(list, pid::kBuiltinEndpointSet, exactly(4)))
    d.builtin_endpoint_set = wire::get_u32(p->value, 0, le);
  if (const Parameter* p = first_well_formed(list, pid::kParticipantLeaseDuration, exactly(8)))
    d.lease_duration = {wire::get_i32(p->value, 0, le), wire::get_u32(p->value, 4, le)};
  // Takes the first user data entry whose octet sequence decodes. Broken entries are skipped, and
  // an absent one leaves user_data empty.
  for (const auto& p : list.parameters) {
    if (p.pid != pid::kUserData) continue;
    if (auto u = decode_octet_seq(p.value, le)) {
      d.user_data = std::move(*u);
      break;
    }
  }
  // Same rule as user data: the first property list that decodes wins, and failures are skipped
  // silently.
  for (const auto& p : list.parameters) {
    if (p.pid != pid::kPropertyList) continue;
    if (auto props = WirePropertyList::decode(p.value, le)) {
      d.properties = std::move(*props);
      break;
    }
  }
  // Tokens keep the raw bytes of the first entry, of any length.
  if (const Parameter* p = list.find(pid::kIdentityToken)) d.identity_token = p->value;
  if (const Parameter* p = list.find(pid::kPermissionsToken)) d.permissions_token = p->value;
  if (const Parameter* p = list.find(pid::kIdentityStatusToken)) d.identity_status_token = p->value;
  // Each security field stays empty unless some entry holds enough words: two words need 8 bytes,
  // four words need 16.
  d.participant_security_info = read_u32s<2>(list, pid::kParticipantSecurityInfo, le);
  d.key_establishment_algorithm_info =
      read_u32s<2>(list, pid::kParticipantSecurityKeyEstablishmentAlgorithmInfo, le);
  d.digital_signature_algorithm_info =
      read_u32s<4>(list, pid::kParticipantSecurityDigitalSignatureAlgorithmInfo, le);
  d.symmetric_cipher_algorithm_info =
      read_u32s<4>(list, pid::kParticipantSecuritySymmetricCipherAlgorithmInfo, le);

  // Unicast picks skip link-local and unspecified IPv4 addresses when another entry exists;
  // multicast picks take the first valid entry.
  d.default_unicast_locator = pick_unicast(list, pid::kDefaultUnicastLocator, le);
  d.metatraffic_unicast_locator = pick_unicast(list, pid::kMetatrafficUnicastLocator, le);
  d.default_multicast_locator = pick_first(list, pid::kDefaultMulticastLocator, le);
  d.metatraffic_multicast_locator = pick_first(list, pid::kMetatrafficMulticastLocator, le);
  return d;
}

WireResult<Bytes> ParticipantMessageData::to_cdr(bool le) const {
  if (data.size() > kMaxDataLen)
    return std::unexpected(WireError::out_of_range("ParticipantMessageData.data exceeds MAX_DATA_LEN"));
  // Encapsulation header: a zero byte, then 0x01 for little-endian or 0x00 for big-endian, then
  // two option bytes.
  Bytes out{0x00, static_cast<std::uint8_t>(le ? 0x01 : 0x00), 0x00, 0x00};
  // 4 header bytes plus 12 prefix, 4 kind and 4 length bytes give 24; no padding follows the data.
  out.reserve(24 + data.size());
  wire::put_prefix(out, participant_guid.prefix);
  // The kind is an octet array: its bytes go in wire order whatever the payload's byte order.
  wire::put_u32(out, kind, false);
  wire::put_u32(out, static_cast<std::uint32_t>(data.size()), le);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

WireResult<ParticipantMessageData> ParticipantMessageData::from_cdr(std::span<const std::uint8_t> payload,
                                                                    std::optional<VendorId>) {
  if (payload.size() < 4) return std::unexpected(WireError::eof(4, 0));
  if (payload[0] != 0x00 ||
      (payload[1] != 0x00 && payload[1] != 0x01 && payload[1] != 0x06 && payload[1] != 0x07))
    return std::unexpected(WireError::unsupported_encapsulation(payload[0], payload[1]));
  // 0x01 and 0x07 mean little-endian; 0x00 and 0x06 mean big-endian.
  const bool le = payload[1] == 0x01 || payload[1] == 0x07;
  auto body = payload.subspan(4);
  // Within the body, the prefix occupies bytes 0 to 11, the kind starts at 12, the length at 16
  // and the data at 20.
  if (body.size() < 20) return std::unexpected(WireError::eof(20, 4));
  ParticipantMessageData m;
  // The message names the participant; the entity id is always the participant's own.
  m.participant_guid = Guid{wire::get_prefix(body, 0), entity_ids::kParticipant};
  m.kind = wire::get_u32(body, 12, false);
  const std::uint32_t n = wire::get_u32(body, 16, le);
  constexpr std::size_t at = 20;
  // The cap is checked before the bounds, so an oversize count gives the cap error even on short
  // input.
  if (n > kMaxDataLen)
    return std::unexpected(WireError::out_of_range("ParticipantMessageData.data exceeds MAX_DATA_LEN"));
  // Error offsets count from the payload start, hence 4 + at.
  if (n > body.size() - at) return std::unexpected(WireError::eof(n, 4 + at));
  m.data.assign(body.begin() + at, body.begin() + at + n);
  return m;
}

}  // namespace vorlane::rtps
