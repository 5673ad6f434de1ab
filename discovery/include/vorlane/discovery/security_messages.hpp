#pragma once
// The messages the secure builtin endpoints carry between participants: ParticipantGenericMessage and
// the DataHolder (token) it holds, in little-endian CDR. Both come from peers that are not yet
// authenticated, so every count and length is bounded before anything is allocated for it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::discovery {

// Every text is a literal, so an error costs no allocation on a path a hostile peer can drive.
struct SecurityError {
  std::string_view text;
  bool operator==(const SecurityError&) const = default;
};

template <typename T>
using SecurityResult = std::expected<T, SecurityError>;

struct BinaryProperty {
  std::string name;
  std::vector<std::uint8_t> value;
  bool operator==(const BinaryProperty&) const = default;
};

struct DataHolder {
  std::string class_id;
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<BinaryProperty> binary_properties;
  bool operator==(const DataHolder&) const = default;
};

struct MessageIdentity {
  rtps::Guid source_guid{};
  std::int64_t sequence_number = 0;
  bool operator==(const MessageIdentity&) const = default;
};

struct ParticipantGenericMessage {
  MessageIdentity message_identity{};
  MessageIdentity related_message_identity{};
  rtps::Guid destination_participant_guid{};
  rtps::Guid destination_endpoint_guid{};
  rtps::Guid source_endpoint_guid{};
  std::string message_class_id;
  std::vector<DataHolder> message_data;
  bool operator==(const ParticipantGenericMessage&) const = default;
};

namespace generic_message_limits {
inline constexpr std::size_t kMaxBody = 262144;
// The length field counts the NUL: at most 256 characters.
inline constexpr std::uint32_t kMaxStringField = 257;
inline constexpr std::size_t kMaxClassId = 256;
inline constexpr std::size_t kMaxMessageData = 64;
}  // namespace generic_message_limits

namespace token_limits {
inline constexpr std::size_t kMaxToken = 65536;
inline constexpr std::size_t kMaxProperties = 256;
inline constexpr std::size_t kMaxBinaryProperties = 256;
inline constexpr std::uint32_t kMaxStringField = 8192;
inline constexpr std::size_t kMaxBinaryValue = 8192;
}  // namespace token_limits

// The CDR body alone (alignment counted from its first byte).
SecurityResult<ParticipantGenericMessage> decode_generic_message(std::span<const std::uint8_t> body);
// A serialized payload as it arrives in a DATA: the encapsulation header (CDR_LE only), then the body.
SecurityResult<ParticipantGenericMessage> decode_generic_payload(std::span<const std::uint8_t> payload);
// Encapsulation 00 01 00 00 and the body. What the decoder would refuse is refused here too, with the
// decoder's text, so that whatever we send a peer of our own kind can read.
SecurityResult<std::vector<std::uint8_t>> encode_generic_message(const ParticipantGenericMessage& message);

// A token on its own (no encapsulation header), as an authentication plugin hands it over.
SecurityResult<DataHolder> decode_token(std::span<const std::uint8_t> bytes);
SecurityResult<std::vector<std::uint8_t>> encode_token(const DataHolder& holder);

}  // namespace vorlane::discovery
