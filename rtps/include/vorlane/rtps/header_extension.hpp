/*
 * Holds a decoded HeaderExtension submessage as optional fields, each left empty when absent; the
 * static decode_body builds one from a submessage body and its flag byte, and defaulted equality
 * compares every field.
 */
#pragma once
// The HeaderExtension submessage (decoded only).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "vorlane/rtps/parameter_list.hpp"
#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::rtps {

struct HeaderExtension {
  static constexpr std::size_t kMaxLength = 16384;
  static constexpr std::uint8_t kFlagLength = 0x02;
  static constexpr std::uint8_t kFlagTimestamp = 0x04;
  static constexpr std::uint8_t kFlagUExtension = 0x08;
  static constexpr std::uint8_t kFlagWExtension = 0x10;
  static constexpr std::uint8_t kFlagParameters = 0x80;

  // Stored as received; never verified here.
  struct Checksum {
    // An MD5 digest is 16 bytes long, which is what sizes the array below.
    enum class Kind { Crc32, Crc64, Md5 };
    Kind kind = Kind::Crc32;
    std::array<std::uint8_t, 16> bytes{};  // Crc32/Crc64: the value in host order in the first 4/8 bytes
    bool operator==(const Checksum&) const = default;
  };

  std::optional<std::uint32_t> message_length{};
  std::optional<std::pair<std::uint32_t, std::uint32_t>> send_timestamp{};  // seconds, fraction
  std::optional<std::array<std::uint8_t, 4>> u_extension{};
  std::optional<std::array<std::uint8_t, 8>> w_extension{};
  std::optional<Checksum> checksum{};
  std::optional<ParameterList> parameters{};

  // The kFlag constants above name the bits of the flags argument.
  static WireResult<HeaderExtension> decode_body(std::span<const std::uint8_t> body, std::uint8_t flags);
  // Nested Checksum values compare through their own defaulted equality.
  bool operator==(const HeaderExtension&) const = default;
};

}  // namespace vorlane::rtps
