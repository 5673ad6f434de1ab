/*
 * Holds the small RTPS wire value types and the byte-level helpers that read and write them. Raw
 * bytes become entity kinds or locator kinds only through the two range checks here, which turn
 * unlisted values into Unknown or into no value. The wire namespace reads fixed-width integers,
 * sequence numbers, GUID parts and locators from a span at an offset, in either byte order, and
 * appends them to a vector in the same layout, so each get_ mirrors its put_. The text forms used
 * for logs and errors share one lowercase hex writer.
 */
#include "vorlane/rtps/wire_types.hpp"

#include <cstring>

namespace vorlane::rtps {
namespace {

// Appends two lowercase hex digits per byte, high nibble first, so {0x0a, 0xff} adds "0aff". It
// appends to out and never clears it.
void hex(std::string& out, std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
}

}  // namespace

std::string GuidPrefix::to_string() const {
  std::string s = "GuidPrefix(";
  hex(s, bytes);
  s += ")";
  return s;
}

// Only the listed bytes are cast to EntityKind. Any other byte yields Unknown, so a value read
// from the wire never leaves the enum holding an unlisted kind.
EntityKind entity_kind_from_byte(std::uint8_t b) {
  switch (b) {
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x07:
    case 0xC1:
    case 0xC2:
    case 0xC3:
    case 0xC4:
    case 0xC7:
      return static_cast<EntityKind>(b);
    default:
      return EntityKind::Unknown;
  }
}

bool EntityId::is_writer() const {
  switch (entity_kind) {
    case EntityKind::UserWriterWithKey:
    case EntityKind::UserWriterNoKey:
    case EntityKind::BuiltinWriterWithKey:
    case EntityKind::BuiltinWriterNoKey:
      return true;
    default:
      return false;
  }
}

bool EntityId::is_reader() const {
  switch (entity_kind) {
    case EntityKind::UserReaderWithKey:
    case EntityKind::UserReaderNoKey:
    case EntityKind::BuiltinReaderWithKey:
    case EntityKind::BuiltinReaderNoKey:
      return true;
    default:
      return false;
  }
}

// The first 12 bytes form the prefix and the last 4 the entity id. to_bytes writes the same split
// back.
Guid Guid::from_bytes(std::span<const std::uint8_t, 16> b) {
  Guid g;
  std::memcpy(g.prefix.bytes.data(), b.data(), 12);
  g.entity_id = EntityId::from_bytes(b.subspan<12, 4>());
  return g;
}

std::array<std::uint8_t, 16> Guid::to_bytes() const {
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), prefix.bytes.data(), 12);
  auto id = entity_id.to_bytes();
  std::memcpy(out.data() + 12, id.data(), 4);
  return out;
}

// Prints 24 hex digits of prefix, a bar, then 8 hex digits of entity id.
std::string Guid::to_string() const {
  std::string s;
  hex(s, prefix.bytes);
  s += '|';
  hex(s, entity_id.to_bytes());
  return s;
}

std::optional<LocatorKind> locator_kind_from_wire(std::int32_t v) {
  // Comparing as unsigned lets the all-ones value match its 0xFFFFFFFF case. Unlisted values give
  // nullopt, so get_locator can report the raw number.
  switch (static_cast<std::uint32_t>(v)) {
    case 0xFFFFFFFFu:
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
    case 0x81000000u:
    case 0x81000001u:
    case 0x81000002u:
      return static_cast<LocatorKind>(v);
    default:
      return std::nullopt;
  }
}

// The four IPv4 bytes go into the last four of the 16-byte address, which is where to_string reads
// them back for dotted output.
Locator Locator::udp_v4(std::array<std::uint8_t, 4> ip, std::uint32_t port) {
  Locator l;
  l.kind = LocatorKind::UdpV4;
  l.port = port;
  std::memcpy(l.address.data() + 12, ip.data(), 4);
  return l;
}

std::string Locator::to_string() const {
  std::string s = "Locator(" + std::to_string(static_cast<std::int32_t>(kind)) + ", ";
  if (kind == LocatorKind::UdpV4 || kind == LocatorKind::Tcpv4) {
    s += std::to_string(address[12]) + "." + std::to_string(address[13]) + "." + std::to_string(address[14]) +
         "." + std::to_string(address[15]);
  } else {
    hex(s, address);
  }
  return s + ":" + std::to_string(port) + ")";
}

std::uint64_t Duration::to_nanoseconds() const {
  // Infinite and negative durations yield 0. The fraction counts units of 2^-32 seconds, so
  // 0x80000000 adds (0x80000000 * 1e9) >> 32 = 500000000 ns. A fraction below 2^32 times 1e9 stays
  // under 2^62, so the product fits in 64 bits.
  if (is_infinite() || seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1'000'000'000ull +
         ((static_cast<std::uint64_t>(fraction) * 1'000'000'000ull) >> 32);
}

std::string WireError::message() const {
  switch (kind) {
    case Kind::UnexpectedEof:
      return "unexpected end of data: needed " + std::to_string(needed) + " bytes at offset " +
             std::to_string(offset);
    case Kind::InvalidMagic: {
      std::string s = "invalid RTPS magic: ";
      hex(s, found);
      return s;
    }
    case Kind::UnknownLocatorKind:
      return "unknown locator kind " + std::to_string(value);
    case Kind::ValueOutOfRange:
    case Kind::Unsupported:
      return std::string(text);
    case Kind::UnsupportedEncapsulation: {
      std::string s = "unsupported encapsulation ";
      // Only the first two bytes of found are shown for this kind.
      hex(s, std::span<const std::uint8_t>(found.data(), 2));
      return s;
    }
    case Kind::NoParticipantData:
      return "no participant data";
  }
  // Reached only if kind holds a value that no case names.
  return "wire error";
}

namespace wire {

// There is no bounds check here: the caller must ensure at + 2 <= b.size(). Little-endian {0x34,
// 0x12} gives 0x1234.
std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at, bool le) {
  return le ? static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8))
            : static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at, bool le) {
  // Each byte is widened to 32 bits first, so the 24-bit shift cannot overflow a promoted int. The
  // caller must ensure at + 4 <= b.size().
  const std::uint32_t b0 = b[at], b1 = b[at + 1], b2 = b[at + 2], b3 = b[at + 3];
  return le ? (b0 | (b1 << 8) | (b2 << 16) | (b3 << 24)) : ((b0 << 24) | (b1 << 16) | (b2 << 8) | b3);
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v, bool le) {
  if (le) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  } else {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v, bool le) {
  // Byte i is shifted by 8*i for little-endian and by 8*(3-i) for big-endian. So 0x01020304
  // appends 04 03 02 01 or 01 02 03 04.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (le ? 8 * i : 8 * (3 - i))));
}

SequenceNumber get_sn(std::span<const std::uint8_t> b, std::size_t at, bool le) {
  // Reads eight bytes: the signed high half, then the unsigned low half, each in the given byte
  // order. put_sn writes the same layout.
  return SequenceNumber::from_parts(get_i32(b, at, le), get_u32(b, at + 4, le));
}

void put_sn(std::vector<std::uint8_t>& out, SequenceNumber sn, bool le) {
  put_i32(out, sn.high(), le);
  put_u32(out, sn.low(), le);
}

EntityId get_entity_id(std::span<const std::uint8_t> b, std::size_t at) {
  // Entity ids take no byte-order flag; the four bytes are taken as they sit. The caller must
  // ensure at + 4 <= b.size().
  return EntityId::from_bytes(std::span<const std::uint8_t, 4>(b.data() + at, 4));
}

void put_entity_id(std::vector<std::uint8_t>& out, EntityId id) {
  auto b = id.to_bytes();
  out.insert(out.end(), b.begin(), b.end());
}

GuidPrefix get_prefix(std::span<const std::uint8_t> b, std::size_t at) {
  GuidPrefix p;
  std::memcpy(p.bytes.data(), b.data() + at, 12);
  return p;
}

void put_prefix(std::vector<std::uint8_t>& out, const GuidPrefix& p) {
  out.insert(out.end(), p.bytes.begin(), p.bytes.end());
}

WireResult<Locator> get_locator(std::span<const std::uint8_t> b, std::size_t at, bool le) {
  // Testing b.size() < at first keeps the subtraction from wrapping. The layout is a 4-byte kind,
  // a 4-byte port and a 16-byte address.
  if (b.size() < at || b.size() - at < Locator::kWireSize) return std::unexpected(WireError::eof(24, at));
  const std::int32_t raw = get_i32(b, at, le);
  auto kind = locator_kind_from_wire(raw);
  // An unknown kind fails the whole locator instead of being kept.
  if (!kind) return std::unexpected(WireError::unknown_locator_kind(raw));
  Locator l;
  l.kind = *kind;
  l.port = get_u32(b, at + 4, le);
  std::memcpy(l.address.data(), b.data() + at + 8, 16);
  return l;
}

void put_locator(std::vector<std::uint8_t>& out, const Locator& l, bool le) {
  put_i32(out, static_cast<std::int32_t>(l.kind), le);
  put_u32(out, l.port, le);
  out.insert(out.end(), l.address.begin(), l.address.end());
}

}  // namespace wire
}  // namespace vorlane::rtps
