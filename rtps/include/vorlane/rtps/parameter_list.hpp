#pragma once
// RTPS parameter lists (discovery data, inline QoS) and the value encodings used inside parameters.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::rtps {

namespace pid {
inline constexpr std::uint16_t kPad = 0x0000;
inline constexpr std::uint16_t kSentinel = 0x0001;
inline constexpr std::uint16_t kParticipantLeaseDuration = 0x0002;
inline constexpr std::uint16_t kTopicName = 0x0005;
inline constexpr std::uint16_t kOwnershipStrength = 0x0006;
inline constexpr std::uint16_t kTypeName = 0x0007;
inline constexpr std::uint16_t kDomainId = 0x000F;
inline constexpr std::uint16_t kProtocolVersion = 0x0015;
inline constexpr std::uint16_t kVendorId = 0x0016;
inline constexpr std::uint16_t kReliability = 0x001A;
inline constexpr std::uint16_t kLiveliness = 0x001B;
inline constexpr std::uint16_t kDurability = 0x001D;
inline constexpr std::uint16_t kOwnership = 0x001F;
inline constexpr std::uint16_t kDeadline = 0x0023;
inline constexpr std::uint16_t kPartition = 0x0029;
inline constexpr std::uint16_t kLifespan = 0x002B;
inline constexpr std::uint16_t kUserData = 0x002C;
inline constexpr std::uint16_t kGroupData = 0x002D;
inline constexpr std::uint16_t kTopicData = 0x002E;
inline constexpr std::uint16_t kUnicastLocator = 0x002F;
inline constexpr std::uint16_t kMulticastLocator = 0x0030;
inline constexpr std::uint16_t kDefaultUnicastLocator = 0x0031;
inline constexpr std::uint16_t kMetatrafficUnicastLocator = 0x0032;
inline constexpr std::uint16_t kMetatrafficMulticastLocator = 0x0033;
inline constexpr std::uint16_t kContentFilterProperty = 0x0035;
inline constexpr std::uint16_t kDefaultMulticastLocator = 0x0048;
inline constexpr std::uint16_t kParticipantGuid = 0x0050;
inline constexpr std::uint16_t kBuiltinEndpointSet = 0x0058;
inline constexpr std::uint16_t kPropertyList = 0x0059;
inline constexpr std::uint16_t kEndpointGuid = 0x005A;
inline constexpr std::uint16_t kKeyHash = 0x0070;
inline constexpr std::uint16_t kStatusInfo = 0x0071;
inline constexpr std::uint16_t kDataRepresentation = 0x0073;
inline constexpr std::uint16_t kTypeInformation = 0x0075;
inline constexpr std::uint16_t kServiceInstanceName = 0x0080;
inline constexpr std::uint16_t kRelatedEntityGuid = 0x0081;
inline constexpr std::uint16_t kTopicAliases = 0x0082;
inline constexpr std::uint16_t kIdentityToken = 0x1001;
inline constexpr std::uint16_t kPermissionsToken = 0x1002;
inline constexpr std::uint16_t kEndpointSecurityInfo = 0x1004;
inline constexpr std::uint16_t kParticipantSecurityInfo = 0x1005;
inline constexpr std::uint16_t kIdentityStatusToken = 0x1006;
inline constexpr std::uint16_t kParticipantSecurityDigitalSignatureAlgorithmInfo = 0x1010;
inline constexpr std::uint16_t kParticipantSecurityKeyEstablishmentAlgorithmInfo = 0x1011;
inline constexpr std::uint16_t kParticipantSecuritySymmetricCipherAlgorithmInfo = 0x1012;
inline constexpr std::uint16_t kIgnored = 0x3F03;  // skipped on receive, never stored
// Vendor-specific: meaningful only when the sender's vendor id is our own.
inline constexpr std::uint16_t kShmLocator = 0x8001;
inline constexpr std::uint16_t kTypeIdentifier = 0x8002;
}  // namespace pid

// Status info bits carried in inline QoS.
inline constexpr std::uint32_t kStatusInfoDisposed = 0x1;
inline constexpr std::uint32_t kStatusInfoUnregistered = 0x2;

struct Parameter {
  std::uint16_t pid = 0;              // as on the wire, with the must-understand and vendor bits
  std::vector<std::uint8_t> value{};  // unpadded as produced; as received including padding
  bool operator==(const Parameter&) const = default;
};

struct ParameterList {
  static constexpr std::size_t kMaxParameters = 4096;
  // The largest value the u16 length field can announce once padded to 4.
  static constexpr std::size_t kMaxValueLength = 65532;

  std::vector<Parameter> parameters{};

  void push(Parameter p) { parameters.push_back(std::move(p)); }
  void push(std::uint16_t pid, std::vector<std::uint8_t> value) {
    parameters.push_back({pid, std::move(value)});
  }
  const Parameter* find(std::uint16_t pid) const;
  bool empty() const { return parameters.empty(); }
  std::size_t size() const { return parameters.size(); }

  // Parameters padded to 4, then the sentinel.
  std::vector<std::uint8_t> to_bytes(bool little_endian) const;
  void append_to(std::vector<std::uint8_t>& out, bool little_endian) const;
  static WireResult<ParameterList> from_bytes(std::span<const std::uint8_t> bytes, bool little_endian);
  // A discovery payload: PL_CDR_LE (00 03) or PL_CDR_BE (00 02) encapsulation, then the list.
  static WireResult<ParameterList> from_pl_cdr(std::span<const std::uint8_t> payload);

  // The list and how many bytes it took, sentinel included.
  struct Parsed;
  static WireResult<Parsed> parse(std::span<const std::uint8_t> bytes, bool little_endian);

  bool operator==(const ParameterList&) const = default;
};

struct ParameterList::Parsed {
  ParameterList list{};
  std::size_t consumed = 0;
};

WireResult<void> validate_must_understand_in_data_pipeline(const ParameterList& list);

// Refuses a list holding a value longer than kMaxValueLength: its length would wrap on the wire and
// receivers would read the value's bytes as parameters.
WireResult<void> check_value_lengths(const ParameterList& list);

// Value encodings shared by the discovery payloads.
WireResult<std::vector<std::uint8_t>> encode_octet_seq_le(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> decode_octet_seq(std::span<const std::uint8_t> value,
                                                          bool little_endian);
WireResult<std::vector<std::uint8_t>> encode_cdr_string_le(std::string_view text);
WireResult<std::string> decode_cdr_string(std::span<const std::uint8_t> value, bool little_endian);
void encode_locator_params(ParameterList& list, std::uint16_t pid, std::span<const Locator> locators);
std::vector<Locator> collect_locator_params(const ParameterList& list, std::uint16_t pid,
                                            bool little_endian = true);

}  // namespace vorlane::rtps
