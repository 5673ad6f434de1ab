#pragma once
// CoAP option values as the bridge builds and reads them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorlane::bridge {

using Bytes = std::vector<std::uint8_t>;

// Option numbers the server interprets; the codec itself treats every number alike.
inline constexpr std::uint16_t kOptionObserve = 6;
inline constexpr std::uint16_t kOptionUriPath = 11;
inline constexpr std::uint16_t kOptionContentFormat = 12;
inline constexpr std::uint16_t kOptionBlock1 = 27;
inline constexpr std::uint16_t kOptionAuthToken = 65000;

struct OptionValue {
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  // The variant index is the tag: Empty, Opaque, Uint, String.
  enum class Tag : std::uint8_t { Empty = 0, Opaque = 1, Uint = 2, String = 3 };

  std::variant<Empty, Bytes, std::uint64_t, std::string> data;

  static OptionValue empty() { return {Empty{}}; }
  static OptionValue opaque(std::span<const std::uint8_t> bytes) {
    return {Bytes(bytes.begin(), bytes.end())};
  }
  static OptionValue opaque(Bytes bytes) { return {std::move(bytes)}; }
  static OptionValue uint(std::uint64_t v) { return {v}; }
  static OptionValue string(std::string_view text) { return {std::string(text)}; }

  Tag tag() const { return static_cast<Tag>(data.index()); }
  // Uint is big-endian without leading zero bytes, so 0 is a zero-length value.
  Bytes to_wire_bytes() const;
  // Number of bytes to_wire_bytes() would produce, without building them.
  std::size_t wire_size() const;

  bool operator==(const OptionValue&) const = default;
};

struct CoapOption {
  OptionValue value;
  std::uint16_t number = 0;

  // Block1 (number 27) for a request body block; an empty value when num or szx cannot be encoded.
  static CoapOption block1(std::uint32_t num, bool more, std::uint8_t szx);

  bool operator==(const CoapOption&) const = default;
};

}  // namespace vorlane::bridge
