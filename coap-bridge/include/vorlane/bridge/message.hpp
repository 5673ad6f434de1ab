#pragma once
// One CoAP message, as decoded from or encoded to a UDP datagram.

#include <cstdint>
#include <vector>

#include "vorlane/bridge/option.hpp"

namespace vorlane::bridge {

inline constexpr std::uint8_t kTypeCon = 0;
inline constexpr std::uint8_t kTypeNon = 1;
inline constexpr std::uint8_t kTypeAck = 2;
inline constexpr std::uint8_t kTypeRst = 3;

// Request methods: code class 0 with these details.
inline constexpr std::uint8_t kMethodGet = 1;
inline constexpr std::uint8_t kMethodPost = 2;
inline constexpr std::uint8_t kMethodPut = 3;
inline constexpr std::uint8_t kMethodDelete = 4;

struct CoapMessage {
  Bytes token;                      // 0..8 bytes
  std::vector<CoapOption> options;  // decode order, or insertion order; sorted only on the wire
  Bytes payload;
  std::uint8_t code_class = 0;
  std::uint8_t code_detail = 0;
  std::uint16_t message_id = 0;
  std::uint8_t message_type = kTypeCon;
  std::uint8_t version = 1;

  // First option with that number, or nullptr.
  const CoapOption* find_option(std::uint16_t number) const;
  // Every option with that number, in message order (e.g. the Uri-Path segments).
  std::vector<const CoapOption*> options_with(std::uint16_t number) const;

  bool operator==(const CoapMessage&) const = default;
};

}  // namespace vorlane::bridge
