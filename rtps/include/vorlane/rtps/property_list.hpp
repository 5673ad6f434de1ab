#pragma once
// The name/value property sequence carried in participant announcements.

#include <span>
#include <string>
#include <vector>

#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::rtps {

struct WireProperty {
  std::string name{};
  std::string value{};
  bool operator==(const WireProperty&) const = default;
};

struct WirePropertyList {
  static constexpr std::size_t kMaxProperties = 1024;
  static constexpr std::size_t kMaxStringLen = 65536;

  std::vector<WireProperty> properties{};

  // Count, name/value strings, then an empty binary-property sequence.
  WireResult<std::vector<std::uint8_t>> encode(bool little_endian) const;
  // Binary properties are checked against the caps and dropped.
  static WireResult<WirePropertyList> decode(std::span<const std::uint8_t> bytes, bool little_endian);

  bool operator==(const WirePropertyList&) const = default;
};

}  // namespace vorlane::rtps
