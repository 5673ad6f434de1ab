/*
 * Parses a HEADER_EXTENSION body. The length, timestamp, u-extension and w-extension fields come
 * in that order, each only when its flag is set. A checksum follows, sized by two flag bits, and
 * then either a parameter list or nothing at all. A field that runs past the body gives an eof
 * error.
 */
#include "vorlane/rtps/header_extension.hpp"

#include <algorithm>
#include <cstring>

#include "vorlane/rtps/submessages.hpp"

namespace vorlane::rtps {

WireResult<HeaderExtension> HeaderExtension::decode_body(std::span<const std::uint8_t> body,
                                                         std::uint8_t flags) {
  if (body.size() > kMaxLength)
    return std::unexpected(WireError::out_of_range("HE body exceeds MAX_HE_LENGTH"));
  // The endianness flag governs every multi-byte read below.
  const bool le = flags & kFlagEndianness;
  HeaderExtension h;
  std::size_t at = 0;
  // `at` never exceeds body.size(), so the subtraction cannot wrap.
  auto need = [&](std::size_t n) -> WireResult<void> {
    if (body.size() - at < n) return std::unexpected(WireError::eof(n, at));
    return {};
  };
  if (flags & kFlagLength) {
    if (auto r = need(4); !r) return std::unexpected(r.error());
    h.message_length = wire::get_u32(body, at, le);
    at += 4;
  }
  if (flags & kFlagTimestamp) {
    if (auto r = need(8); !r) return std::unexpected(r.error());
    h.send_timestamp = std::pair{wire::get_u32(body, at, le), wire::get_u32(body, at + 4, le)};
    at += 8;
  }
  if (flags & kFlagUExtension) {
    if (auto r = need(4); !r) return std::unexpected(r.error());
    std::array<std::uint8_t, 4> u;
    std::copy_n(body.begin() + at, 4, u.begin());
    h.u_extension = u;
    at += 4;
  }
  if (flags & kFlagWExtension) {
    if (auto r = need(8); !r) return std::unexpected(r.error());
    std::array<std::uint8_t, 8> w;
    std::copy_n(body.begin() + at, 8, w.begin());
    h.w_extension = w;
    at += 8;
  }
  // Flag bits 5–6 choose the checksum: 1 is CRC32 in 4 bytes, 2 is CRC64 in 8 bytes, 3 is MD5 in
  // 16 bytes.
  const int checksum_kind = (flags >> 5) & 3;
  if (checksum_kind != 0) {
    static constexpr std::size_t kSizes[] = {0, 4, 8, 16};
    const std::size_t n = kSizes[checksum_kind];
    if (auto r = need(n); !r) return std::unexpected(r.error());
    Checksum c;
    if (checksum_kind == 1) {
      c.kind = Checksum::Kind::Crc32;
      const std::uint32_t v = wire::get_u32(body, at, le);
      // The decoded value is stored in host byte order.
      std::memcpy(c.bytes.data(), &v, 4);
    } else if (checksum_kind == 2) {
      c.kind = Checksum::Kind::Crc64;
      // Read as two 32-bit words. In little-endian the high word comes second, so the offsets swap
      // with `le`.
      const std::uint64_t hi = wire::get_u32(body, at + (le ? 4 : 0), le);
      const std::uint64_t lo = wire::get_u32(body, at + (le ? 0 : 4), le);
      const std::uint64_t v = (hi << 32) | lo;
      std::memcpy(c.bytes.data(), &v, 8);
    } else {
      c.kind = Checksum::Kind::Md5;
      std::copy_n(body.begin() + at, 16, c.bytes.begin());
    }
    h.checksum = c;
    at += n;
  }
  // The parameter list takes the rest of the body. Without the P flag, every byte must already
  // have been consumed.
  if (flags & kFlagParameters) {
    auto p = ParameterList::from_bytes(body.subspan(at), le);
    if (!p) return std::unexpected(p.error());
    h.parameters = std::move(*p);
  } else if (at != body.size()) {
    return std::unexpected(WireError::out_of_range("HE trailing bytes without P-flag"));
  }
  return h;
}

}  // namespace vorlane::rtps
