/*
 * Encodes CoAP option values as wire bytes and measures them, dispatching on the value's variant
 * through two visitors that must agree on length. Unsigned integers take the shortest big-endian
 * form, so zero takes no bytes at all. Strings and opaque bytes go out unchanged. block1 packs a
 * block number, a more flag and a size exponent into an opaque value tagged with the Block1 option
 * number.
 */
#include "vorlane/bridge/option.hpp"

namespace vorlane::bridge {
namespace {
// Counts significant bytes: 0 gives 0, 255 gives 1, 256 gives 2.
std::size_t uint_length(std::uint64_t v) {
  std::size_t n = 0;
  while (v != 0) {
    ++n;
    v >>= 8;
  }
  return n;
}

struct WireSize {
  std::size_t operator()(const OptionValue::Empty&) const { return 0; }
  std::size_t operator()(const Bytes& b) const { return b.size(); }
  std::size_t operator()(std::uint64_t v) const { return uint_length(v); }
  std::size_t operator()(const std::string& s) const { return s.size(); }
};

struct WireBytes {
  Bytes operator()(const OptionValue::Empty&) const { return {}; }
  Bytes operator()(const Bytes& b) const { return b; }
  // Fills from the last byte backwards so the most significant byte comes first; for example,
  // 0x0102 gives {0x01, 0x02}.
  Bytes operator()(std::uint64_t v) const {
    Bytes out(uint_length(v));
    for (std::size_t i = out.size(); i > 0; --i) {
      out[i - 1] = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
    return out;
  }
  Bytes operator()(const std::string& s) const { return Bytes(s.begin(), s.end()); }
};
}  // namespace

Bytes OptionValue::to_wire_bytes() const {
  return std::visit(WireBytes{}, data);
}

std::size_t OptionValue::wire_size() const {
  return std::visit(WireSize{}, data);
}

CoapOption CoapOption::block1(std::uint32_t num, bool more, std::uint8_t szx) {
  // An exponent of 7 or more, or a number that needs 20 bits or more, yields a Block1 option with
  // an empty value instead.
  if (szx >= 7 || num >= (1u << 20)) return {OptionValue::opaque(Bytes{}), kOptionBlock1};
  // The number goes above bit 4, the more flag is bit 3 and szx is the low three bits; num 1 with
  // more and szx 2 gives 0x1A.
  const std::uint32_t v = (num << 4) | (more ? 0x08u : 0u) | szx;
  Bytes out;
  // The byte count follows the number, not the packed value. Numbers up to 15 fit in one byte, up
  // to 4095 in two, and larger ones in three, so num 0 still takes one byte.
  if (num <= 15) {
    out = {static_cast<std::uint8_t>(v)};
  } else if (num <= 4095) {
    out = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  } else {
    out = {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
           static_cast<std::uint8_t>(v)};
  }
  return {OptionValue::opaque(std::move(out)), kOptionBlock1};
}

}  // namespace vorlane::bridge
