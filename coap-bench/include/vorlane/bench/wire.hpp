#pragma once
// The few CoAP shapes the load tool sends, written into caller-owned buffers, and a parser that
// views a received datagram in place. Neither allocates: they run once per request.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vorlane::bench {

enum class MsgType : std::uint8_t { Con = 0, Non = 1, Ack = 2, Rst = 3 };

constexpr std::uint8_t make_code(std::uint8_t cls, std::uint8_t detail) {
  return static_cast<std::uint8_t>(cls << 5 | (detail & 0x1F));
}
inline constexpr std::uint8_t kCodeEmpty = 0;
inline constexpr std::uint8_t kCodeGet = make_code(0, 1);
inline constexpr std::uint8_t kCodePost = make_code(0, 2);
inline constexpr std::uint8_t kCodePut = make_code(0, 3);
inline constexpr std::uint8_t kCodeContinue = make_code(2, 31);

inline constexpr std::uint16_t kOptObserve = 6;
inline constexpr std::uint16_t kOptUriPath = 11;
inline constexpr std::uint16_t kOptBlock1 = 27;
inline constexpr std::uint16_t kOptAuthToken = 65000;

inline constexpr std::size_t kMaxToken = 8;

struct RequestShape {
  MsgType type = MsgType::Con;
  std::uint8_t code = kCodePost;
  std::uint16_t message_id = 0;
  std::span<const std::uint8_t> token;
  std::optional<std::uint32_t> observe;  // option 6
  std::string_view path;                 // split at '/' into Uri-Path options; empty segments dropped
  std::optional<std::uint32_t> block1;   // raw Block1 value (num << 4 | more << 3 | szx)
  std::string_view auth;                 // value of option 65000; empty: no option
  std::span<const std::uint8_t> payload;
};

// Writes the datagram into out and returns its length, or 0 when it does not fit or the token is
// longer than 8 bytes.
std::size_t encode_request(const RequestShape& shape, std::span<std::uint8_t> out);

// An empty message (ACK or RST) for message id mid; always 4 bytes, so out must hold 4.
std::size_t encode_empty(MsgType type, std::uint16_t mid, std::span<std::uint8_t> out);

// Rewrites the message id of an encoded datagram in place.
inline void patch_message_id(std::span<std::uint8_t> datagram, std::uint16_t mid) {
  datagram[2] = static_cast<std::uint8_t>(mid >> 8);
  datagram[3] = static_cast<std::uint8_t>(mid);
}

// A received message, viewing the datagram it was parsed from.
struct MessageView {
  MsgType type = MsgType::Con;
  std::uint8_t code = 0;
  std::uint16_t message_id = 0;
  std::span<const std::uint8_t> token;
  std::optional<std::uint32_t> observe;  // first Observe option of at most 3 bytes
  std::optional<std::uint32_t> block1;   // first Block1 option of at most 3 bytes
  std::span<const std::uint8_t> payload;

  std::uint8_t code_class() const { return code >> 5; }
  bool is_request() const { return code != kCodeEmpty && code_class() == 0; }
  bool is_response() const { return code_class() >= 2; }
};

// Parses a datagram; nullopt when it is not a well-formed CoAP message (RFC 7252 section 3).
std::optional<MessageView> parse_message(std::span<const std::uint8_t> datagram);

// Block option values (RFC 7959 section 2.2).
constexpr std::uint32_t block_value(std::uint32_t num, bool more, std::uint8_t szx) {
  return num << 4 | (more ? 8u : 0u) | (szx & 7u);
}
constexpr std::uint32_t block_num(std::uint32_t v) {
  return v >> 4;
}
constexpr bool block_more(std::uint32_t v) {
  return (v & 8u) != 0;
}
constexpr std::uint8_t block_szx(std::uint32_t v) {
  return static_cast<std::uint8_t>(v & 7u);
}
constexpr std::uint32_t block_size(std::uint8_t szx) {
  return 1u << (szx + 4);
}

}  // namespace vorlane::bench
