/*
 * Defines the identifiers that RTPS messages carry: GUID parts, sequence numbers, locators,
 * versions and durations, together with one error type and the `std::expected` alias that decoders
 * return. Most types are plain aggregates with defaulted comparison, so they order member by
 * member and can serve as keys in sorted containers. The wire namespace reads and writes these
 * fields at fixed offsets in either byte order, and callers check lengths first, reporting any
 * shortfall as a WireError. SharedBytes lets a decoded payload pass from stage to stage while one
 * immutable buffer is kept under shared ownership.
 */
#pragma once
// The small values that identify things on the RTPS wire, and the error of every RTPS codec.

#include <algorithm>
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::rtps {

struct GuidPrefix {
  // Twelve raw bytes; the defaulted `<=>` orders prefixes lexicographically over the array.
  std::array<std::uint8_t, 12> bytes{};
  auto operator<=>(const GuidPrefix&) const = default;
  std::string to_string() const;  // "GuidPrefix(" + hex bytes + ")"
};

// In every builtin kind the top two bits are set (0xC0 mask), as in 0xC2 against the user kind
// 0x02. is_builtin depends on this.
enum class EntityKind : std::uint8_t {
  Unknown = 0x00,
  UserWriterWithKey = 0x02,
  UserWriterNoKey = 0x03,
  UserReaderNoKey = 0x04,
  UserReaderWithKey = 0x07,
  Participant = 0xC1,
  BuiltinWriterWithKey = 0xC2,
  BuiltinWriterNoKey = 0xC3,
  BuiltinReaderNoKey = 0xC4,
  BuiltinReaderWithKey = 0xC7,
};

// Kinds this system does not use (groups, vendor kinds) read as Unknown; that is never an error.
EntityKind entity_kind_from_byte(std::uint8_t b);

struct EntityId {
  std::array<std::uint8_t, 3> entity_key{};
  EntityKind entity_kind = EntityKind::Unknown;
  auto operator<=>(const EntityId&) const = default;

  // Wire order is the three key bytes and then the kind byte, so kSedpPublicationsWriter gives 00
  // 00 03 C2.
  std::array<std::uint8_t, 4> to_bytes() const {
    return {entity_key[0], entity_key[1], entity_key[2], static_cast<std::uint8_t>(entity_kind)};
  }
  // The kind byte passes through entity_kind_from_byte instead of being cast directly.
  static EntityId from_bytes(std::span<const std::uint8_t, 4> b) {
    return {{b[0], b[1], b[2]}, entity_kind_from_byte(b[3])};
  }
  bool is_writer() const;
  bool is_reader() const;
  // Worked cases: 0xC7 & 0xC0 = 0xC0, which is builtin; 0x07 & 0xC0 = 0x00, which is not. Unknown
  // (0x00) never counts as builtin.
  bool is_builtin() const { return (static_cast<std::uint8_t>(entity_kind) & 0xC0) == 0xC0; }
};

namespace entity_ids {
// Because it is constexpr, every id constant below is built at compile time.
constexpr EntityId make(std::uint8_t k0, std::uint8_t k1, std::uint8_t k2, EntityKind kind) {
  return {{k0, k1, k2}, kind};
}
inline constexpr EntityId kUnknown = make(0, 0, 0, EntityKind::Unknown);
inline constexpr EntityId kParticipant = make(0x00, 0x00, 0x01, EntityKind::Participant);
// A writer and its matching reader share all three key bytes and differ only in kind, for example
// C2 here and C7 on the next line.
inline constexpr EntityId kSpdpWriter = make(0x00, 0x01, 0x00, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId kSpdpReader = make(0x00, 0x01, 0x00, EntityKind::BuiltinReaderWithKey);
inline constexpr EntityId kSedpPublicationsWriter = make(0x00, 0x00, 0x03, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId kSedpPublicationsReader = make(0x00, 0x00, 0x03, EntityKind::BuiltinReaderWithKey);
inline constexpr EntityId kSedpSubscriptionsWriter = make(0x00, 0x00, 0x04, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId kSedpSubscriptionsReader = make(0x00, 0x00, 0x04, EntityKind::BuiltinReaderWithKey);
inline constexpr EntityId kParticipantMessageWriter =
    make(0x00, 0x02, 0x00, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId kParticipantMessageReader =
    make(0x00, 0x02, 0x00, EntityKind::BuiltinReaderWithKey);
// Type lookup endpoints use the NoKey kinds (C3/C4), not the WithKey kinds used by the discovery
// endpoints above.
inline constexpr EntityId kTypeLookupRequestWriter = make(0x00, 0x03, 0x00, EntityKind::BuiltinWriterNoKey);
inline constexpr EntityId kTypeLookupRequestReader = make(0x00, 0x03, 0x00, EntityKind::BuiltinReaderNoKey);
inline constexpr EntityId kTypeLookupReplyWriter = make(0x00, 0x03, 0x01, EntityKind::BuiltinWriterNoKey);
inline constexpr EntityId kTypeLookupReplyReader = make(0x00, 0x03, 0x01, EntityKind::BuiltinReaderNoKey);
// A secure id puts 0xFF in the first key byte. The other bytes match its plain counterpart, except
// that this SPDP writer also ends in 0x01 where kSpdpWriter ends in 0x00.
inline constexpr EntityId kSecureSpdpWriter = make(0xFF, 0x01, 0x01, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId kSecureSedpPublicationsWriter =
    make(0xFF, 0x00, 0x03, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId kSecureSedpPublicationsReader =
    make(0xFF, 0x00, 0x03, EntityKind::BuiltinReaderWithKey);
inline constexpr EntityId kSecureSedpSubscriptionsWriter =
    make(0xFF, 0x00, 0x04, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId kSecureSedpSubscriptionsReader =
    make(0xFF, 0x00, 0x04, EntityKind::BuiltinReaderWithKey);
inline constexpr EntityId kSecureParticipantMessageWriter =
    make(0xFF, 0x02, 0x00, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId kSecureParticipantMessageReader =
    make(0xFF, 0x02, 0x00, EntityKind::BuiltinReaderWithKey);
inline constexpr EntityId kParticipantStatelessMessageWriter =
    make(0x00, 0x02, 0x01, EntityKind::BuiltinWriterNoKey);
inline constexpr EntityId kParticipantStatelessMessageReader =
    make(0x00, 0x02, 0x01, EntityKind::BuiltinReaderNoKey);
inline constexpr EntityId kParticipantVolatileMessageSecureWriter =
    make(0xFF, 0x02, 0x02, EntityKind::BuiltinWriterNoKey);
inline constexpr EntityId kParticipantVolatileMessageSecureReader =
    make(0xFF, 0x02, 0x02, EntityKind::BuiltinReaderNoKey);
}  // namespace entity_ids

// Sixteen bytes on the wire, twelve of prefix and four of entity id. Ordering compares the prefix
// first and the entity id only on ties.
struct Guid {
  GuidPrefix prefix{};
  EntityId entity_id{};
  auto operator<=>(const Guid&) const = default;

  static Guid from_bytes(std::span<const std::uint8_t, 16> b);
  std::array<std::uint8_t, 16> to_bytes() const;
  std::string to_string() const;  // prefix hex "|" entity id hex
};

// Signed 64-bit; on the wire the high half (signed) comes first, then the low half (unsigned).
struct SequenceNumber {
  std::int64_t value = 0;
  auto operator<=>(const SequenceNumber&) const = default;

  // The arithmetic right shift keeps the sign, so value -1 gives high -1.
  std::int32_t high() const { return static_cast<std::int32_t>(value >> 32); }
  std::uint32_t low() const { return static_cast<std::uint32_t>(value & 0xFFFFFFFF); }
  // high is converted to unsigned before the shift, so a negative high shifts without sign
  // trouble. Worked cases: high 1 with low 2 gives 4294967298, and high -1 with low 0xFFFFFFFF
  // gives -1.
  static SequenceNumber from_parts(std::int32_t high, std::uint32_t low) {
    return {static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) |
                                      low)};
  }
  SequenceNumber operator+(std::int64_t d) const { return {value + d}; }
  SequenceNumber operator-(std::int64_t d) const { return {value - d}; }
  // Signed distance between two numbers, e.g. {10} - {7} = 3 and {7} - {10} = -3.
  std::int64_t operator-(SequenceNumber o) const { return value - o.value; }
  SequenceNumber& operator++() {
    ++value;
    return *this;
  }
};

// Fragments are numbered from 1.
using FragmentNumber = std::uint32_t;

// The last three kinds are written as unsigned hex because they exceed INT32_MAX. The cast stores
// them as negative int32 values, so they fit the signed underlying type.
enum class LocatorKind : std::int32_t {
  Invalid = -1,
  Reserved = 0,
  UdpV4 = 1,
  UdpV6 = 2,
  Tcpv4 = 4,
  Tcpv6 = 8,
  Shm = static_cast<std::int32_t>(0x81000000u),
  Uds = static_cast<std::int32_t>(0x81000001u),
  Tsn = static_cast<std::int32_t>(0x81000002u),
};

std::optional<LocatorKind> locator_kind_from_wire(std::int32_t v);

// A default Locator has kind Invalid, port 0 and a zero address.
struct Locator {
  LocatorKind kind = LocatorKind::Invalid;
  std::uint32_t port = 0;
  std::array<std::uint8_t, 16> address{};
  auto operator<=>(const Locator&) const = default;

  // 4 bytes of kind + 4 bytes of port + 16 address bytes = 24.
  static constexpr std::size_t kWireSize = 24;
  // IPv4 addresses sit in the last four address bytes.
  static Locator udp_v4(std::array<std::uint8_t, 4> ip, std::uint32_t port);
  // Returns address bytes 12..15 whatever the kind; for a non-IPv4 locator these are just its last
  // four bytes.
  std::array<std::uint8_t, 4> ipv4() const { return {address[12], address[13], address[14], address[15]}; }
  std::string to_string() const;
};

struct VendorId {
  std::array<std::uint8_t, 2> bytes{};
  auto operator<=>(const VendorId&) const = default;
};

// Defaults to 2.5. Ordering compares major first, so 2.5 < 2.6 < 3.0.
struct ProtocolVersion {
  std::uint8_t major = 2;
  std::uint8_t minor = 5;
  auto operator<=>(const ProtocolVersion&) const = default;
};

inline constexpr VendorId kOwnVendorId{{0x01, 0xF0}};
inline constexpr ProtocolVersion kOwnProtocolVersion{2, 5};

// RTPS Time_t / Duration_t: fraction in units of 2^-32 s.
struct Duration {
  std::int32_t seconds = 0;
  // Counts units of 2^-32 s: 0x80000000 is 0.5 s, so {1, 0x40000000} is 1.25 s.
  std::uint32_t fraction = 0;
  auto operator<=>(const Duration&) const = default;

  static constexpr Duration infinite() { return {0x7FFFFFFF, 0xFFFFFFFF}; }
  // Only the exact pair {0x7FFFFFFF, 0xFFFFFFFF} counts as infinite; {0x7FFFFFFF, 0} is a finite
  // duration.
  bool is_infinite() const { return *this == infinite(); }
  // Infinite and negative become 0, which inside the runtime means "no limit".
  std::uint64_t to_nanoseconds() const;
};
using Time = Duration;

// One struct covers every failure kind. Each factory sets kind and the fields that kind uses, and
// leaves the rest zero or empty.
struct WireError {
  enum class Kind {
    UnexpectedEof,
    InvalidMagic,
    UnknownLocatorKind,
    ValueOutOfRange,
    UnsupportedEncapsulation,
    Unsupported,
    NoParticipantData,
  };
  Kind kind = Kind::UnexpectedEof;
  std::size_t needed = 0;               // UnexpectedEof
  std::size_t offset = 0;               // UnexpectedEof
  std::array<std::uint8_t, 4> found{};  // InvalidMagic (4 bytes), UnsupportedEncapsulation (first 2)
  std::int32_t value = 0;               // UnknownLocatorKind
  // A view that does not own its characters; the shown callers pass string literals, which outlive
  // the error.
  std::string_view text{};              // ValueOutOfRange, Unsupported

  static WireError eof(std::size_t needed, std::size_t offset) {
    return {Kind::UnexpectedEof, needed, offset, {}, 0, {}};
  }
  static WireError invalid_magic(std::array<std::uint8_t, 4> m) {
    return {Kind::InvalidMagic, 0, 0, m, 0, {}};
  }
  static WireError unknown_locator_kind(std::int32_t v) {
    return {Kind::UnknownLocatorKind, 0, 0, {}, v, {}};
  }
  static WireError out_of_range(std::string_view t) { return {Kind::ValueOutOfRange, 0, 0, {}, 0, t}; }
  // Only the first two bytes of found are filled; the last two stay zero.
  static WireError unsupported_encapsulation(std::uint8_t a, std::uint8_t b) {
    return {Kind::UnsupportedEncapsulation, 0, 0, {a, b, 0, 0}, 0, {}};
  }
  static WireError unsupported(std::string_view t) { return {Kind::Unsupported, 0, 0, {}, 0, t}; }
  static WireError no_participant_data() { return {Kind::NoParticipantData, 0, 0, {}, 0, {}}; }

  std::string message() const;
  // Compares every field, so two eof errors with different offsets are not equal.
  bool operator==(const WireError&) const = default;
};

// Success holds T; a failure holds a WireError that callers pass on with std::unexpected, as in
// datagram.cpp.
template <typename T>
using WireResult = std::expected<T, WireError>;

// Immutable bytes shared by reference (decoded payloads travel on without copies); compares by content.
class SharedBytes {
 public:
  // Holds no buffer: span() is empty, size() is 0 and data() is nullptr.
  SharedBytes() = default;
  // Moves the vector into a new const buffer owned by the shared pointer, so the elements are not
  // copied.
  explicit SharedBytes(std::vector<std::uint8_t> b)
      : data_(std::make_shared<const std::vector<std::uint8_t>>(std::move(b))) {}
  // Copies the viewed bytes, so the caller's storage may be freed afterwards.
  explicit SharedBytes(std::span<const std::uint8_t> b)
      : SharedBytes(std::vector<std::uint8_t>(b.begin(), b.end())) {}
  // Shares a buffer someone else may also keep (a pool that reuses it once released).
  explicit SharedBytes(std::shared_ptr<const std::vector<std::uint8_t>> b) : data_(std::move(b)) {}

  std::span<const std::uint8_t> span() const {
    return data_ ? std::span<const std::uint8_t>(*data_) : std::span<const std::uint8_t>{};
  }
  std::size_t size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }
  const std::uint8_t* data() const { return data_ ? data_->data() : nullptr; }
  // Compares content, not identity: a null buffer equals an empty one, and two separate buffers
  // with the same bytes are equal.
  bool operator==(const SharedBytes& o) const {
    auto a = span(), b = o.span();
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> data_{};
};

// Byte-order aware readers and writers of fixed fields at absolute offsets; callers check bounds.
namespace wire {
// The getters do no bounds check, so at plus the field width must not exceed b.size(). The flag
// picks the byte order.
std::uint16_t get_u16(std::span<const std::uint8_t> b, std::size_t at, bool little_endian);
std::uint32_t get_u32(std::span<const std::uint8_t> b, std::size_t at, bool little_endian);
inline std::int32_t get_i32(std::span<const std::uint8_t> b, std::size_t at, bool le) {
  return static_cast<std::int32_t>(get_u32(b, at, le));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v, bool little_endian);
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v, bool little_endian);
inline void put_i32(std::vector<std::uint8_t>& out, std::int32_t v, bool le) {
  put_u32(out, static_cast<std::uint32_t>(v), le);
}
SequenceNumber get_sn(std::span<const std::uint8_t> b, std::size_t at, bool little_endian);
void put_sn(std::vector<std::uint8_t>& out, SequenceNumber sn, bool little_endian);
// No byte-order flag here, because an entity id is four raw bytes kept in wire order.
EntityId get_entity_id(std::span<const std::uint8_t> b, std::size_t at);
void put_entity_id(std::vector<std::uint8_t>& out, EntityId id);
GuidPrefix get_prefix(std::span<const std::uint8_t> b, std::size_t at);
void put_prefix(std::vector<std::uint8_t>& out, const GuidPrefix& p);
// 24 bytes: kind, port, address; an unknown kind fails.
WireResult<Locator> get_locator(std::span<const std::uint8_t> b, std::size_t at, bool little_endian);
// Writes the same 24-byte layout that get_locator reads.
void put_locator(std::vector<std::uint8_t>& out, const Locator& l, bool little_endian);
}  // namespace wire

}  // namespace vorlane::rtps
