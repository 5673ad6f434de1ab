#pragma once
// CoAP over UDP: datagram bytes <-> CoapMessage.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "vorlane/bridge/message.hpp"

namespace vorlane::bridge {

struct CodecError {
  enum class Kind : std::uint8_t {
    HeaderTooShort = 0,
    UnsupportedVersion = 1,   // value: the version
    ReservedTokenLength = 2,  // value: the token length field
    TokenTruncated = 3,
    OptionHeaderTruncated = 4,
    OptionDeltaReserved = 5,
    OptionLengthReserved = 6,
    OptionValueTruncated = 7,
    PayloadMarkerEmpty = 8,
    TokenTooLong = 9,
    OptionValueTooLong = 10,  // encode only: a value the length field cannot express
  };
  Kind kind;
  std::uint32_t value = 0;

  std::string message() const;
  bool operator==(const CodecError&) const = default;
};

// Largest option value length the option header can express (14-form: 269 + 0xFFFF).
inline constexpr std::size_t kMaxOptionValueLength = 269 + 0xFFFF;

std::expected<CoapMessage, CodecError> decode(std::span<const std::uint8_t> bytes);
// The same into an existing message, reusing its buffers: a server decoding request after request
// into one message allocates nothing once it has seen their shapes. On error m holds partial content.
std::expected<void, CodecError> decode_into(std::span<const std::uint8_t> bytes, CoapMessage& m);
std::expected<Bytes, CodecError> encode(const CoapMessage& message);

// One option's header (delta and length with their extended forms) appended to out.
void append_option_head(Bytes& out, std::size_t delta, std::size_t length);
// One option appended after the option numbered previous, which then becomes number: for writers that
// emit their options already in ascending order.
void append_option(Bytes& out, std::uint16_t& previous, std::uint16_t number,
                   std::span<const std::uint8_t> value);

}  // namespace vorlane::bridge
