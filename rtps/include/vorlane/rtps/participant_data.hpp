#pragma once
// The SPDP participant announcement and the liveliness message.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorlane/rtps/parameter_list.hpp"
#include "vorlane/rtps/property_list.hpp"
#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::rtps {

struct ParticipantBuiltinTopicData {
  ProtocolVersion protocol_version = kOwnProtocolVersion;
  VendorId vendor_id = kOwnVendorId;
  Guid participant_guid{};
  std::optional<Locator> default_unicast_locator{};
  std::optional<Locator> default_multicast_locator{};
  std::optional<Locator> metatraffic_unicast_locator{};
  std::optional<Locator> metatraffic_multicast_locator{};
  std::optional<std::uint32_t> domain_id{};
  std::uint32_t builtin_endpoint_set = 0;
  Duration lease_duration{100, 0};
  std::vector<std::uint8_t> user_data{};
  std::optional<std::vector<std::uint8_t>> identity_token{};         // serialised by the security layer
  std::optional<std::vector<std::uint8_t>> permissions_token{};      // serialised by the security layer
  std::optional<std::vector<std::uint8_t>> identity_status_token{};  // serialised by the security layer
  std::optional<std::array<std::uint32_t, 2>> participant_security_info{};
  std::optional<std::array<std::uint32_t, 4>> digital_signature_algorithm_info{};
  std::optional<std::array<std::uint32_t, 2>> key_establishment_algorithm_info{};
  std::optional<std::array<std::uint32_t, 4>> symmetric_cipher_algorithm_info{};
  WirePropertyList properties{};

  // Encapsulation PL_CDR_LE, then the parameter list.
  WireResult<std::vector<std::uint8_t>> to_pl_cdr_le() const;
  // Accepts PL_CDR_LE and PL_CDR_BE; malformed optional fields fall back to their defaults.
  static WireResult<ParticipantBuiltinTopicData> from_pl_cdr_le(std::span<const std::uint8_t> payload);

  bool operator==(const ParticipantBuiltinTopicData&) const = default;
};

// Builtin endpoint set bits used in announcements.
namespace builtin_endpoint {
inline constexpr std::uint32_t kParticipantAnnouncer = 1u << 0;
inline constexpr std::uint32_t kParticipantDetector = 1u << 1;
inline constexpr std::uint32_t kPublicationsAnnouncer = 1u << 2;
inline constexpr std::uint32_t kPublicationsDetector = 1u << 3;
inline constexpr std::uint32_t kSubscriptionsAnnouncer = 1u << 4;
inline constexpr std::uint32_t kSubscriptionsDetector = 1u << 5;
inline constexpr std::uint32_t kParticipantMessageWriter = 1u << 10;
inline constexpr std::uint32_t kParticipantMessageReader = 1u << 11;
inline constexpr std::uint32_t kTypeLookupRequestWriter = 1u << 12;
inline constexpr std::uint32_t kTypeLookupRequestReader = 1u << 13;
inline constexpr std::uint32_t kTypeLookupReplyWriter = 1u << 14;
inline constexpr std::uint32_t kTypeLookupReplyReader = 1u << 15;
}  // namespace builtin_endpoint

struct ParticipantMessageData {
  static constexpr std::size_t kMaxDataLen = 4096;

  // Only the prefix travels: the entity id is the participant's.
  Guid participant_guid{};
  std::uint32_t kind = 0;
  std::vector<std::uint8_t> data{};

  // GuidPrefix (12), kind (4 octets in wire order), data length (u32), data.
  WireResult<std::vector<std::uint8_t>> to_cdr(bool little_endian) const;
  // Every vendor sends the one layout, so the sender's vendor no longer matters; it stays accepted.
  static WireResult<ParticipantMessageData> from_cdr(std::span<const std::uint8_t> payload,
                                                     std::optional<VendorId> sender_vendor = std::nullopt);

  bool operator==(const ParticipantMessageData&) const = default;
};

}  // namespace vorlane::rtps
