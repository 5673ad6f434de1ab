/*
 * Encodes CoAP requests and empty messages into a caller-supplied buffer, and parses received
 * datagrams into a view whose spans point into the input, so the input must outlive the result.
 * encode_request writes the 4-byte header and the token, then the options in the fixed order
 * Observe, Uri-Path, Block1 and auth token, through Out. Out tracks a write position and a failure
 * flag, so running out of space makes the whole call return 0 rather than a truncated message.
 * Each option delta is its number minus the previous number kept in prev, so that order must keep
 * the numbers non-decreasing. parse_message checks version, token length and the empty-message
 * form, then walks the option headers, summing deltas into a running option number and picking out
 * the Observe and Block1 values.
 */
#include "vorlane/bench/wire.hpp"

#include <cstring>

namespace vorlane::bench {
namespace {

// Bounded writer over the caller's buffer; a failed write poisons it so encode returns 0.
class Out {
 public:
  explicit Out(std::span<std::uint8_t> buf) : buf_(buf) {}
  void byte(std::uint8_t b) {
    // Once pos_ reaches the end, every later byte is dropped and ok_ stays false; pos_ stops
    // advancing.
    if (pos_ >= buf_.size()) {
      ok_ = false;
      return;
    }
    buf_[pos_++] = b;
  }
  void bytes(const std::uint8_t* p, std::size_t n) {
    // Comparing n with the remaining space, rather than pos_ + n with the size, cannot overflow;
    // pos_ never passes the size, so the subtraction never wraps.
    if (n > buf_.size() - pos_) {
      ok_ = false;
      return;
    }
    // The copy is skipped for n of 0 because p may then be null, for example the data() of an
    // empty token, and memcpy does not accept a null pointer.
    if (n != 0) std::memcpy(buf_.data() + pos_, p, n);
    pos_ += n;
  }
  // A good message is at least the 4 header bytes, so 0 unambiguously means the buffer was too
  // small.
  std::size_t finish() const { return ok_ ? pos_ : 0; }

  // Option header with the nibble / 13-form / 14-form encodings of delta and length.
  void option(std::uint16_t delta, const std::uint8_t* value, std::size_t len) {
    // Values 0..12 fit the nibble itself; 13..268 give nibble 13 plus one byte holding v - 13; 269
    // and up give nibble 14 plus two bytes holding v - 269. For example, a length of 300 becomes
    // nibble 14 followed by 0x00 0x1F.
    auto nibble = [](std::size_t v) -> std::uint8_t { return v < 13 ? v : (v < 269 ? 13 : 14); };
    const std::uint8_t dn = nibble(delta);
    const std::uint8_t ln = nibble(len);
    // The delta nibble goes high and the length nibble low; the delta extension, then the length
    // extension, then the value follow in that order.
    byte(static_cast<std::uint8_t>(dn << 4 | ln));
    ext(dn, delta);
    ext(ln, len);
    bytes(value, len);
  }

 private:
  // Writes nothing for a nibble below 13, since the value then sits in the header byte itself.
  void ext(std::uint8_t nib, std::size_t v) {
    if (nib == 13) {
      byte(static_cast<std::uint8_t>(v - 13));
    } else if (nib == 14) {
      byte(static_cast<std::uint8_t>((v - 269) >> 8));
      byte(static_cast<std::uint8_t>(v - 269));
    }
  }
  std::span<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Minimal big-endian unsigned option value: 0 is zero bytes.
std::size_t uint_bytes(std::uint32_t v, std::uint8_t (&out)[4]) {
  std::size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto b = static_cast<std::uint8_t>(v >> shift);
    if (n == 0 && b == 0) continue;
    out[n++] = b;
  }
  return n;
}

}  // namespace

std::size_t encode_request(const RequestShape& s, std::span<std::uint8_t> buf) {
  // Checked before anything is written because the length has to fit the header's low nibble.
  if (s.token.size() > kMaxToken) return 0;
  Out out(buf);
  // Version 1 is in the top two bits (0x40), the type in bits 4-5, and the token length in the low
  // four bits.
  out.byte(static_cast<std::uint8_t>(0x40 | static_cast<std::uint8_t>(s.type) << 4 | s.token.size()));
  out.byte(s.code);
  // The message id is stored big-endian, high byte first.
  out.byte(static_cast<std::uint8_t>(s.message_id >> 8));
  out.byte(static_cast<std::uint8_t>(s.message_id));
  out.bytes(s.token.data(), s.token.size());

  // prev starts at 0, so the first option's delta is its full option number.
  std::uint16_t prev = 0;
  // One scratch buffer serves both Observe and Block1, because each value is written out before
  // the buffer is filled again.
  std::uint8_t ub[4];
  if (s.observe) {
    out.option(kOptObserve - prev, ub, uint_bytes(*s.observe, ub));
    prev = kOptObserve;
  }
  std::string_view rest = s.path;
  // The path is split on '/', and empty segments are dropped, so "/a//b/" yields the options "a"
  // and "b". Each repeated Uri-Path option after the first has delta 0.
  while (!rest.empty()) {
    const std::size_t cut = rest.find('/');
    const std::string_view seg = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (seg.empty()) continue;
    out.option(static_cast<std::uint16_t>(kOptUriPath - prev),
               reinterpret_cast<const std::uint8_t*>(seg.data()), seg.size());
    prev = kOptUriPath;
  }
  if (s.block1) {
    out.option(static_cast<std::uint16_t>(kOptBlock1 - prev), ub, uint_bytes(*s.block1, ub));
    prev = kOptBlock1;
  }
  if (!s.auth.empty()) {
    out.option(static_cast<std::uint16_t>(kOptAuthToken - prev),
               reinterpret_cast<const std::uint8_t*>(s.auth.data()), s.auth.size());
  }
  // The 0xFF marker is written only with a non-empty payload; parse_message rejects a marker with
  // nothing after it.
  if (!s.payload.empty()) {
    out.byte(0xFF);
    out.bytes(s.payload.data(), s.payload.size());
  }
  return out.finish();
}

// Writes the header with a token length of 0 and the empty code; returns 0 if the buffer holds
// fewer than 4 bytes.
std::size_t encode_empty(MsgType type, std::uint16_t mid, std::span<std::uint8_t> out) {
  if (out.size() < 4) return 0;
  out[0] = static_cast<std::uint8_t>(0x40 | static_cast<std::uint8_t>(type) << 4);
  out[1] = kCodeEmpty;
  out[2] = static_cast<std::uint8_t>(mid >> 8);
  out[3] = static_cast<std::uint8_t>(mid);
  return 4;
}

std::optional<MessageView> parse_message(std::span<const std::uint8_t> d) {
  if (d.size() < 4) return std::nullopt;
  // The top two bits are the version, and only version 1 is accepted.
  if ((d[0] >> 6) != 1) return std::nullopt;
  const std::size_t tkl = d[0] & 0x0F;
  // Rejects a token length above kMaxToken, or data too short to hold the header plus the token.
  if (tkl > kMaxToken || d.size() < 4 + tkl) return std::nullopt;
  MessageView m;
  m.type = static_cast<MsgType>((d[0] >> 4) & 3);
  m.code = d[1];
  m.message_id = static_cast<std::uint16_t>(d[2] << 8 | d[3]);
  m.token = d.subspan(4, tkl);
  // An empty message is exactly its header (RFC 7252 section 4.1).
  if (m.code == kCodeEmpty && (d.size() != 4 || tkl != 0)) return std::nullopt;

  std::size_t pos = 4 + tkl;
  // Holds the absolute option number, the running sum of the deltas seen so far.
  std::uint32_t number = 0;
  // Mirrors Out::ext. It returns false when the extension bytes run past the end, and advances pos
  // only on success.
  auto ext = [&](std::uint32_t nib, std::uint32_t& v) {
    if (nib == 13) {
      if (pos + 1 > d.size()) return false;
      v = d[pos] + 13u;
      pos += 1;
    } else if (nib == 14) {
      if (pos + 2 > d.size()) return false;
      v = (static_cast<std::uint32_t>(d[pos]) << 8 | d[pos + 1]) + 269u;
      pos += 2;
    } else {
      v = nib;
    }
    return true;
  };
  // Reaching the end without a 0xFF marker is valid and leaves the payload empty.
  while (pos < d.size()) {
    const std::uint8_t h = d[pos++];
    if (h == 0xFF) {
      if (pos == d.size()) return std::nullopt;  // marker without payload
      m.payload = d.subspan(pos);
      return m;
    }
    const std::uint32_t dn = h >> 4;
    const std::uint32_t ln = h & 0x0F;
    // Nibble 15 is legal only in the full 0xFF marker handled above, so 15 in either half of any
    // other header byte is malformed.
    if (dn == 15 || ln == 15) return std::nullopt;
    std::uint32_t delta = 0;
    std::uint32_t len = 0;
    if (!ext(dn, delta) || !ext(ln, len)) return std::nullopt;
    number += delta;
    // Comparing len with the remaining bytes avoids overflow, because pos never exceeds the size
    // at this point.
    if (number > 0xFFFF || len > d.size() - pos) return std::nullopt;
    const auto value = d.subspan(pos, len);
    pos += len;
    // Keeps the first occurrence of each option and leaves the slot empty for values longer than 3
    // bytes. For example, {0x01, 0x00} reads as 256.
    auto read_uint = [&](std::optional<std::uint32_t>& slot) {
      if (slot || value.size() > 3) return;
      std::uint32_t v = 0;
      for (std::uint8_t b : value) v = v << 8 | b;
      slot = v;
    };
    // Other options are skipped, but their lengths were still checked above.
    if (number == kOptObserve) read_uint(m.observe);
    if (number == kOptBlock1) read_uint(m.block1);
  }
  return m;
}

}  // namespace vorlane::bench
