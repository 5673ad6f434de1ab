/*
 * Helpers for the rtps tests. hex turns spaced hex text into bytes, and prefix and guid are built
 * on it. read_fixture loads captured files, while all_of and shape pick out or summarise the
 * submessages of a decoded datagram.
 */
#pragma once
// Helpers shared by the rtps tests.

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/rtps/datagram.hpp"

namespace vorlane::rtps::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes read_fixture(const std::string& name) {
  // VORLANE_MODULE_DIR must be defined at build time. A file that cannot be opened yields empty
  // Bytes rather than an error.
  std::ifstream in(std::string(VORLANE_MODULE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes hex(std::string_view h) {
  Bytes out;
  // Setting bit 0x20 lowers A-F to a-f, so both cases decode. Characters other than hex digits are
  // not checked.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // Spaces and '|' are skipped only where a pair would start. The loop stops when fewer than two
  // characters remain, so a final odd digit is dropped.
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ' || h[i] == '|') {
      ++i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nib(h[i]) << 4 | nib(h[i + 1])));
    i += 2;
  }
  return out;
}

inline GuidPrefix prefix(std::string_view h) {
  GuidPrefix p;
  Bytes b = hex(h);
  // Takes 24 hex digits, one for each of the 12 prefix bytes.
  std::copy(b.begin(), b.end(), p.bytes.begin());
  return p;
}

inline Guid guid(std::string_view h) {
  Bytes b = hex(h);
  // Takes 32 hex digits, the 16 bytes of a GUID.
  return Guid::from_bytes(std::span<const std::uint8_t, 16>(b.data(), 16));
}

template <typename T>
std::vector<const T*> all_of(const DecodedDatagram& d) {
  std::vector<const T*> out;
  for (const auto& s : d.submessages)
    if (const T* p = std::get_if<T>(&s)) out.push_back(p);
  return out;
}

// One letter per submessage, to compare the shape of a datagram at a glance.
inline std::string shape(const DecodedDatagram& d) {
  // Names are looked up by the index of the variant alternative, so their order must follow the
  // order of the submessage variant.
  static constexpr const char* kNames[] = {"DATA",     "DATA_FRAG",  "HB",      "HB_FRAG",
                                           "ACKNACK",  "NACK_FRAG",  "GAP",     "HE",
                                           "INFO_SRC", "INFO_REPLY", "INFO_TS", "?"};
  std::string s;
  for (const auto& m : d.submessages) {
    if (!s.empty()) s += ' ';
    s += kNames[m.index()];
    if (const auto* u = std::get_if<UnknownSubmessage>(&m)) {
      static constexpr char kDigits[] = "0123456789abcdef";
      // An unknown submessage also gets its id as two lowercase hex digits, for example "?80".
      s += kDigits[u->id >> 4];
      s += kDigits[u->id & 15];
    }
  }
  return s;
}

}  // namespace vorlane::rtps::test
