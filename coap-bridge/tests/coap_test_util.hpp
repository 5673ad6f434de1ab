#pragma once
// Small helpers shared by the CoAP tests: hex fixtures and byte literals.

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/bridge/message.hpp"

namespace vorlane::bridge::test {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;  // spaces and newlines separate nothing
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(VORLANE_MODULE_DIR) + "/tests/fixtures/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return from_hex(ss.str());
}

inline std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

// The first option of that number as an unsigned value (big-endian bytes), if the message has one.
inline std::optional<std::uint64_t> option_uint(const CoapMessage& m, std::uint16_t number) {
  const CoapOption* o = m.find_option(number);
  if (o == nullptr) return std::nullopt;
  std::uint64_t v = 0;
  for (auto b : o->value.to_wire_bytes()) v = (v << 8) | b;
  return v;
}

}  // namespace vorlane::bridge::test
