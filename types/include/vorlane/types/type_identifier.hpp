#pragma once
// XTypes TypeIdentifier: a fully described simple type or the hash of a TypeObject.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "vorlane/cdr/buffer.hpp"

namespace vorlane::types {

using EquivalenceHash = std::array<std::uint8_t, 14>;

// Discriminator octets.
namespace ti {
inline constexpr std::uint8_t kNone = 0x00;
inline constexpr std::uint8_t kBoolean = 0x01;
inline constexpr std::uint8_t kByte = 0x02;
inline constexpr std::uint8_t kInt16 = 0x03;
inline constexpr std::uint8_t kInt32 = 0x04;
inline constexpr std::uint8_t kInt64 = 0x05;
inline constexpr std::uint8_t kUint16 = 0x06;
inline constexpr std::uint8_t kUint32 = 0x07;
inline constexpr std::uint8_t kUint64 = 0x08;
inline constexpr std::uint8_t kFloat32 = 0x09;
inline constexpr std::uint8_t kFloat64 = 0x0A;
inline constexpr std::uint8_t kFloat128 = 0x0B;
inline constexpr std::uint8_t kInt8 = 0x0C;
inline constexpr std::uint8_t kUint8 = 0x0D;
inline constexpr std::uint8_t kChar8 = 0x10;
inline constexpr std::uint8_t kChar16 = 0x11;
inline constexpr std::uint8_t kString8Small = 0x70;
inline constexpr std::uint8_t kString8Large = 0x71;
inline constexpr std::uint8_t kString16Small = 0x72;
inline constexpr std::uint8_t kString16Large = 0x73;
inline constexpr std::uint8_t kSequenceSmall = 0x80;
inline constexpr std::uint8_t kSequenceLarge = 0x81;
inline constexpr std::uint8_t kArraySmall = 0x90;
inline constexpr std::uint8_t kArrayLarge = 0x91;
inline constexpr std::uint8_t kMapSmall = 0xA0;
inline constexpr std::uint8_t kMapLarge = 0xA1;
inline constexpr std::uint8_t kStronglyConnectedComponent = 0xB0;
inline constexpr std::uint8_t kMinimalHash = 0xF1;
inline constexpr std::uint8_t kCompleteHash = 0xF2;
}  // namespace ti

struct PlainCollectionHeader {
  std::uint8_t equiv_kind = 0;
  std::uint16_t element_flags = 0;
  auto operator<=>(const PlainCollectionHeader&) const = default;
};

struct TypeIdentifier;

// Owning pointer with value semantics: deep copy, comparison of the pointees.
class TypeIdentifierBox {
 public:
  TypeIdentifierBox() = default;
  TypeIdentifierBox(const TypeIdentifier& v);
  TypeIdentifierBox(TypeIdentifier&& v);
  TypeIdentifierBox(const TypeIdentifierBox& o);
  TypeIdentifierBox(TypeIdentifierBox&&) noexcept = default;
  TypeIdentifierBox& operator=(const TypeIdentifierBox& o);
  TypeIdentifierBox& operator=(TypeIdentifierBox&&) noexcept = default;
  ~TypeIdentifierBox();

  const TypeIdentifier* get() const { return p_.get(); }
  const TypeIdentifier& operator*() const { return *p_; }
  const TypeIdentifier* operator->() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }
  bool operator==(const TypeIdentifierBox& o) const;

 private:
  std::unique_ptr<TypeIdentifier> p_;
};

// Tagged record: `discriminator` says which of the fields below carry meaning; the others stay default.
struct TypeIdentifier {
  std::uint8_t discriminator = ti::kNone;
  std::uint32_t bound = 0;                    // strings, sequences, maps (small kinds hold at most 255)
  std::vector<std::uint32_t> array_bounds{};  // arrays (small kinds hold at most 255 each)
  PlainCollectionHeader header{};             // sequences, arrays, maps
  TypeIdentifierBox element{};                // sequences, arrays, maps
  std::uint16_t key_flags = 0;                // maps
  TypeIdentifierBox key{};                    // maps
  EquivalenceHash hash{};                     // minimal, complete, strongly connected component
  std::uint8_t scc_equiv_kind = 0;            // strongly connected component: kind of its hash (0xF1 / 0xF2)
  std::int32_t scc_length = 0;                // strongly connected component
  std::int32_t scc_index = 0;                 // strongly connected component

  bool operator==(const TypeIdentifier&) const = default;

  static constexpr std::uint32_t kMaxDepth = 15;

  static TypeIdentifier primitive(std::uint8_t kind) { return TypeIdentifier{.discriminator = kind}; }
  static TypeIdentifier string8(std::uint32_t bound);  // picks small or large by the bound
  static TypeIdentifier sequence(PlainCollectionHeader h, std::uint32_t bound, TypeIdentifier element);
  static TypeIdentifier array(PlainCollectionHeader h, std::vector<std::uint32_t> bounds,
                              TypeIdentifier element);
  static TypeIdentifier minimal(const EquivalenceHash& h) {
    return TypeIdentifier{.discriminator = ti::kMinimalHash, .hash = h};
  }
  static TypeIdentifier complete(const EquivalenceHash& h) {
    return TypeIdentifier{.discriminator = ti::kCompleteHash, .hash = h};
  }

  std::expected<void, cdr::CdrEncodeError> encode_into(cdr::BufferWriter& writer) const;
  static std::expected<TypeIdentifier, cdr::CdrDecodeError> decode_with_depth(cdr::BufferReader& reader,
                                                                              std::uint32_t depth);
};

std::expected<PlainCollectionHeader, cdr::CdrDecodeError> decode_collection_header(cdr::BufferReader& reader);

}  // namespace vorlane::types
