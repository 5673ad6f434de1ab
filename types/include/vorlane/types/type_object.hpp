/*
 * Declares the records of an XTypes TypeObject in both forms and the helpers that name an object
 * by hash. Minimal records keep 4-byte name hashes where complete records keep names plus detail
 * blocks of built-in and custom annotations, and both forms build on the shared Common* records.
 * Every record has defaulted equality and an encode_into/decode_from pair over cdr::BufferWriter
 * and BufferReader. MinimalTypeObject and CompleteTypeObject are each a variant over ten kinds,
 * and TypeObject is a variant over the two forms. compute_equivalence_hash and identifier_of
 * derive a hash identifier from an object's serialized bytes.
 */
#pragma once
// XTypes TypeObject: the full description of a constructed type, minimal (name hashes) or complete (names,
// annotations). Encoded as XCDR2 little-endian exactly as peers exchange and hash it.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorlane/cdr/buffer.hpp"
#include "vorlane/types/type_identifier.hpp"

namespace vorlane::types {

using NameHash = std::array<std::uint8_t, 4>;
using EncodeResult = std::expected<void, cdr::CdrEncodeError>;
// EncodeResult holds nothing on success, and DecodeResult holds either the decoded record or the
// CdrDecodeError. Each record's encode_into and decode_from returns these.
template <typename T>
using DecodeResult = std::expected<T, cdr::CdrDecodeError>;

// Type-kind octets of the type objects (and of annotation parameter values).
namespace tk {
// These type-kind octets are numbered apart from the ti discriminators of identifiers. For
// example, a bounded 8-bit string is 0x70 or 0x71 as a TypeIdentifier but 0x20 (kString8) as a
// type kind or an annotation parameter kind.
inline constexpr std::uint8_t kString8 = 0x20;
inline constexpr std::uint8_t kString16 = 0x21;
inline constexpr std::uint8_t kAlias = 0x30;
inline constexpr std::uint8_t kEnum = 0x40;
inline constexpr std::uint8_t kBitmask = 0x41;
inline constexpr std::uint8_t kAnnotation = 0x50;
inline constexpr std::uint8_t kStructure = 0x51;
inline constexpr std::uint8_t kUnion = 0x52;
inline constexpr std::uint8_t kBitset = 0x53;
inline constexpr std::uint8_t kSequence = 0x60;
inline constexpr std::uint8_t kArray = 0x61;
inline constexpr std::uint8_t kMap = 0x62;
}  // namespace tk

// Member and type flags the assignability rules read.
namespace flags {
// kIsFinal and kIsMutable give a type's extensibility. The assignability code tests kIsFinal
// before kIsMutable and treats a type with neither bit as appendable. It also lets a reader member
// flagged kIsOptional be missing from a mutable writer.
inline constexpr std::uint16_t kIsFinal = 0x0001;
inline constexpr std::uint16_t kIsAppendable = 0x0002;
inline constexpr std::uint16_t kIsMutable = 0x0004;
inline constexpr std::uint16_t kIsOptional = 0x0008;
inline constexpr std::uint16_t kIsKey = 0x0020;
}  // namespace flags

// Value of an annotation parameter: a union over the primitive kinds, enums and bounded strings.
// Numbers are kept as their bit patterns; a kind this system does not know carries no value.
struct AnnotationParameterValue {
  // A default-constructed value is a boolean whose scalar is 0. Equality is defaulted over all
  // five fields, so two values of the same kind still compare unequal if a field their kind does
  // not use holds different contents.
  std::uint8_t kind = ti::kBoolean;  // TypeKind octet
  std::uint64_t scalar = 0;          // booleans, integers, chars, enums, float32/float64 bit patterns
  std::array<std::uint8_t, 16> float128{};
  std::string string8{};
  std::u16string string16{};

  bool operator==(const AnnotationParameterValue&) const = default;
  // `limit_text` names the value's place in the error it fails with when it cannot be written.
  EncodeResult encode_into(cdr::BufferWriter& writer, std::string_view limit_text) const;
  static DecodeResult<AnnotationParameterValue> decode_from(cdr::BufferReader& reader);
};

struct AppliedAnnotationParameter {
  // The parameter is named only by its 4-byte hash, not by its text.
  NameHash paramname_hash{};
  AnnotationParameterValue value{};
  bool operator==(const AppliedAnnotationParameter&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<AppliedAnnotationParameter> decode_from(cdr::BufferReader& reader);
};

struct AppliedAnnotation {
  TypeIdentifier annotation_typeid{};
  // An absent param_seq and a present but empty one are different values under the defaulted
  // equality.
  std::optional<std::vector<AppliedAnnotationParameter>> param_seq{};
  bool operator==(const AppliedAnnotation&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<AppliedAnnotation> decode_from(cdr::BufferReader& reader);
};

struct OptionalAppliedAnnotationSeq {
  // As with param_seq, an absent seq and an empty vector compare unequal.
  std::optional<std::vector<AppliedAnnotation>> seq{};
  bool operator==(const OptionalAppliedAnnotationSeq&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<OptionalAppliedAnnotationSeq> decode_from(cdr::BufferReader& reader);
};

struct VerbatimPlacement {
  enum class Kind { BeforeDeclaration, AfterDeclaration, BeginFile, EndFile, Custom };
  Kind kind = Kind::BeforeDeclaration;
  std::string custom{};  // Custom only

  bool operator==(const VerbatimPlacement&) const = default;
  std::string_view text() const;
  static VerbatimPlacement from_text(std::string_view text);
};

struct AppliedVerbatimAnnotation {
  VerbatimPlacement placement{};
  std::string language{};
  std::string text{};
  bool operator==(const AppliedVerbatimAnnotation&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<AppliedVerbatimAnnotation> decode_from(cdr::BufferReader& reader);
};

struct AppliedBuiltinTypeAnnotations {
  // At type level the only built-in annotation kept is the verbatim block. Member-level built-ins
  // (unit, limits, hash_id) live in AppliedBuiltinMemberAnnotations instead.
  std::optional<AppliedVerbatimAnnotation> verbatim{};
  bool operator==(const AppliedBuiltinTypeAnnotations&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<AppliedBuiltinTypeAnnotations> decode_from(cdr::BufferReader& reader);
};

struct AppliedBuiltinMemberAnnotations {
  std::optional<std::string> unit{};
  // Limits reuse AnnotationParameterValue, so each keeps its own kind; a float64 limit, for
  // example, is stored as its bit pattern in scalar.
  std::optional<AnnotationParameterValue> min{};
  std::optional<AnnotationParameterValue> max{};
  std::optional<std::string> hash_id{};
  bool operator==(const AppliedBuiltinMemberAnnotations&) const = default;
  // Returns true only when all four parts are absent; a set holding just unit "m" is not empty.
  bool empty() const { return !unit && !min && !max && !hash_id; }
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<AppliedBuiltinMemberAnnotations> decode_from(cdr::BufferReader& reader);
};

// This detail heads struct, union, alias, array, enumeration, bitmask and bitset objects;
// sequences and maps hold it only optionally through CompleteCollectionHeader.
struct CompleteTypeDetail {
  std::optional<AppliedBuiltinTypeAnnotations> ann_builtin{};
  OptionalAppliedAnnotationSeq ann_custom{};
  std::string type_name{};
  bool operator==(const CompleteTypeDetail&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<CompleteTypeDetail> decode_from(cdr::BufferReader& reader);
};

struct CompleteMemberDetail {
  std::string name{};
  // Present only with at least one part: an all-absent set is written, and read back, as absent.
  std::optional<AppliedBuiltinMemberAnnotations> ann_builtin{};
  OptionalAppliedAnnotationSeq ann_custom{};
  bool operator==(const CompleteMemberDetail&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<CompleteMemberDetail> decode_from(cdr::BufferReader& reader);
};

// Annotations of a collection element; when a member detail is absent the element carries these.
struct CompleteElementDetail {
  std::optional<AppliedBuiltinMemberAnnotations> ann_builtin{};
  OptionalAppliedAnnotationSeq ann_custom{};
  bool operator==(const CompleteElementDetail&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<CompleteElementDetail> decode_from(cdr::BufferReader& reader);
};

// ---- Records shared by both forms ----

struct CommonStructMember {
  // The assignability check matches members of mutable structs by member_id rather than by
  // position.
  std::uint32_t member_id = 0;
  // Bits from the flags namespace, such as kIsOptional and kIsKey.
  std::uint16_t member_flags = 0;
  TypeIdentifier member_type_id{};
  bool operator==(const CommonStructMember&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<CommonStructMember> decode_from(cdr::BufferReader& reader);
};

struct CommonUnionMember {
  std::uint32_t member_id = 0;
  std::uint16_t member_flags = 0;
  TypeIdentifier type_id{};
  // Lists the discriminator values that select this member. The assignability check treats a
  // member with bit 0x0040 set in member_flags as the union's default branch.
  std::vector<std::int32_t> label_seq{};
  bool operator==(const CommonUnionMember&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<CommonUnionMember> decode_from(cdr::BufferReader& reader);
};

struct CommonDiscriminatorMember {
  std::uint16_t member_flags = 0;
  TypeIdentifier type_id{};
  bool operator==(const CommonDiscriminatorMember&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<CommonDiscriminatorMember> decode_from(cdr::BufferReader& reader);
};

struct CommonAnnotationParameter {
  std::uint16_t member_flags = 0;
  TypeIdentifier member_type_id{};
  bool operator==(const CommonAnnotationParameter&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<CommonAnnotationParameter> decode_from(cdr::BufferReader& reader);
};

struct CommonAliasBody {
  std::uint16_t related_flags = 0;
  TypeIdentifier related_type{};
  bool operator==(const CommonAliasBody&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<CommonAliasBody> decode_from(cdr::BufferReader& reader);
};

struct CommonCollectionElement {
  std::uint16_t element_flags = 0;
  TypeIdentifier type{};
  bool operator==(const CommonCollectionElement&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<CommonCollectionElement> decode_from(cdr::BufferReader& reader);
};

struct CommonEnumeratedLiteral {
  std::int32_t value = 0;
  std::uint16_t flags = 0;
  bool operator==(const CommonEnumeratedLiteral&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<CommonEnumeratedLiteral> decode_from(cdr::BufferReader& reader);
};

struct CommonBitflag {
  std::uint16_t position = 0;
  std::uint16_t flags = 0;
  bool operator==(const CommonBitflag&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<CommonBitflag> decode_from(cdr::BufferReader& reader);
};

struct CommonBitfield {
  std::uint16_t position = 0;
  std::uint16_t flags = 0;
  std::uint8_t bitcount = 0;
  std::uint8_t holder_type = 0;
  bool operator==(const CommonBitfield&) const = default;
  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<CommonBitfield> decode_from(cdr::BufferReader& reader);
};

// ---- Minimal form ----

#define VORLANE_TYPES_RECORD(T)                              \
  bool operator==(const T&) const = default;                 \
  EncodeResult encode_into(cdr::BufferWriter& writer) const; \
  static DecodeResult<T> decode_from(cdr::BufferReader& reader)

// The macro gives each record below defaulted equality plus the encode_into/decode_from pair, and
// it is undefined after the complete form.
struct MinimalStructHeader {
  // A base_type whose discriminator is kNone means no base. Otherwise the assignability check
  // resolves it to another struct's hash identifier and places that struct's members before these.
  TypeIdentifier base_type{};
  VORLANE_TYPES_RECORD(MinimalStructHeader);
};
struct MinimalStructMember {
  CommonStructMember common{};
  // Minimal members keep only this hash in place of a name, so assignability compares name_hash
  // values whenever member names are not ignored.
  NameHash name_hash{};
  VORLANE_TYPES_RECORD(MinimalStructMember);
};
struct MinimalStructType {
  std::uint16_t struct_flags = 0;
  MinimalStructHeader header{};
  std::vector<MinimalStructMember> member_seq{};
  VORLANE_TYPES_RECORD(MinimalStructType);
};

struct MinimalDiscriminatorMember {
  CommonDiscriminatorMember common{};
  VORLANE_TYPES_RECORD(MinimalDiscriminatorMember);
};
struct MinimalUnionMember {
  CommonUnionMember common{};
  NameHash name_hash{};
  VORLANE_TYPES_RECORD(MinimalUnionMember);
};
struct MinimalUnionType {
  std::uint16_t union_flags = 0;
  // Unlike the complete form, the minimal discriminator carries no annotations, only the common
  // record.
  MinimalDiscriminatorMember discriminator{};
  std::vector<MinimalUnionMember> member_seq{};
  VORLANE_TYPES_RECORD(MinimalUnionType);
};

struct MinimalAnnotationParameter {
  CommonAnnotationParameter common{};
  NameHash name_hash{};
  AnnotationParameterValue default_value{};
  VORLANE_TYPES_RECORD(MinimalAnnotationParameter);
};
struct MinimalAnnotationType {
  std::uint16_t annotation_flag = 0;
  std::vector<MinimalAnnotationParameter> member_seq{};
  VORLANE_TYPES_RECORD(MinimalAnnotationType);
};

struct MinimalAliasType {
  std::uint16_t alias_flags = 0;
  CommonAliasBody body{};
  VORLANE_TYPES_RECORD(MinimalAliasType);
};

struct MinimalSequenceType {
  std::uint16_t collection_flag = 0;
  std::uint32_t bound = 0;
  CommonCollectionElement element{};
  VORLANE_TYPES_RECORD(MinimalSequenceType);
};
struct MinimalArrayType {
  std::uint16_t collection_flag = 0;
  std::vector<std::uint32_t> bound_seq{};
  CommonCollectionElement element{};
  VORLANE_TYPES_RECORD(MinimalArrayType);
};
struct MinimalMapType {
  std::uint16_t collection_flag = 0;
  std::uint32_t bound = 0;
  CommonCollectionElement key{};
  CommonCollectionElement element{};
  VORLANE_TYPES_RECORD(MinimalMapType);
};

struct MinimalEnumeratedLiteral {
  CommonEnumeratedLiteral common{};
  NameHash name_hash{};
  VORLANE_TYPES_RECORD(MinimalEnumeratedLiteral);
};
struct MinimalEnumeratedType {
  std::uint16_t enum_flags = 0;
  // Defaults to 32. Two enumerations with different bit_bound values are never assignable.
  std::uint16_t bit_bound = 32;
  std::vector<MinimalEnumeratedLiteral> literal_seq{};
  VORLANE_TYPES_RECORD(MinimalEnumeratedType);
};

struct MinimalBitflag {
  CommonBitflag common{};
  NameHash name_hash{};
  VORLANE_TYPES_RECORD(MinimalBitflag);
};
struct MinimalBitmaskType {
  std::uint16_t bitmask_flags = 0;
  // Also defaults to 32, like the enumeration header.
  std::uint16_t bit_bound = 32;
  std::vector<MinimalBitflag> flag_seq{};
  VORLANE_TYPES_RECORD(MinimalBitmaskType);
};

struct MinimalBitfield {
  CommonBitfield common{};
  NameHash name_hash{};
  VORLANE_TYPES_RECORD(MinimalBitfield);
};
struct MinimalBitsetType {
  std::uint16_t bitset_flags = 0;
  std::vector<MinimalBitfield> field_seq{};
  VORLANE_TYPES_RECORD(MinimalBitsetType);
};

// The variant index follows the listed order (0 alias, 2 structure, 8 enumeration). A
// default-constructed object therefore holds an empty MinimalAliasType, and so a default
// TypeObject is a minimal alias.
struct MinimalTypeObject {
  // In the order of the kinds: alias, annotation, structure, union, bitset, sequence, array, map,
  // enumeration, bitmask.
  std::variant<MinimalAliasType, MinimalAnnotationType, MinimalStructType, MinimalUnionType,
               MinimalBitsetType, MinimalSequenceType, MinimalArrayType, MinimalMapType,
               MinimalEnumeratedType, MinimalBitmaskType>
      value{};

  std::uint8_t kind() const;
  VORLANE_TYPES_RECORD(MinimalTypeObject);
};

// ---- Complete form ----

struct CompleteStructHeader {
  TypeIdentifier base_type{};
  CompleteTypeDetail detail{};
  VORLANE_TYPES_RECORD(CompleteStructHeader);
};
struct CompleteStructMember {
  CommonStructMember common{};
  CompleteMemberDetail detail{};
  VORLANE_TYPES_RECORD(CompleteStructMember);
};
struct CompleteStructType {
  std::uint16_t struct_flags = 0;
  CompleteStructHeader header{};
  std::vector<CompleteStructMember> member_seq{};
  VORLANE_TYPES_RECORD(CompleteStructType);
};

struct CompleteDiscriminatorMember {
  CommonDiscriminatorMember common{};
  // The discriminator takes type-level built-in annotations (the verbatim block), whereas union
  // members take member-level ones through CompleteMemberDetail.
  std::optional<AppliedBuiltinTypeAnnotations> ann_builtin{};
  OptionalAppliedAnnotationSeq ann_custom{};
  VORLANE_TYPES_RECORD(CompleteDiscriminatorMember);
};
struct CompleteUnionMember {
  CommonUnionMember common{};
  CompleteMemberDetail detail{};
  VORLANE_TYPES_RECORD(CompleteUnionMember);
};
struct CompleteUnionType {
  std::uint16_t union_flags = 0;
  CompleteTypeDetail detail{};  // the union header
  CompleteDiscriminatorMember discriminator{};
  std::vector<CompleteUnionMember> member_seq{};
  VORLANE_TYPES_RECORD(CompleteUnionType);
};

struct CompleteAnnotationParameter {
  CommonAnnotationParameter common{};
  std::string name{};
  AnnotationParameterValue default_value{};
  VORLANE_TYPES_RECORD(CompleteAnnotationParameter);
};
struct CompleteAnnotationType {
  std::uint16_t annotation_flag = 0;
  std::string annotation_name{};  // the annotation header
  std::vector<CompleteAnnotationParameter> member_seq{};
  VORLANE_TYPES_RECORD(CompleteAnnotationType);
};

struct CompleteAliasBody {
  CommonAliasBody common{};
  // An alias body takes member-level built-ins (unit, limits, hash_id), not the type-level
  // verbatim block.
  std::optional<AppliedBuiltinMemberAnnotations> ann_builtin{};
  OptionalAppliedAnnotationSeq ann_custom{};
  VORLANE_TYPES_RECORD(CompleteAliasBody);
};
struct CompleteAliasType {
  std::uint16_t alias_flags = 0;
  CompleteTypeDetail detail{};  // the alias header
  CompleteAliasBody body{};
  VORLANE_TYPES_RECORD(CompleteAliasType);
};

struct CompleteCollectionElement {
  CommonCollectionElement common{};
  CompleteElementDetail detail{};
  VORLANE_TYPES_RECORD(CompleteCollectionElement);
};
struct CompleteCollectionHeader {
  std::uint32_t bound = 0;
  std::optional<CompleteTypeDetail> detail{};  // absent for anonymous collections
  VORLANE_TYPES_RECORD(CompleteCollectionHeader);
};
struct CompleteSequenceType {
  std::uint16_t collection_flag = 0;
  CompleteCollectionHeader header{};
  CompleteCollectionElement element{};
  VORLANE_TYPES_RECORD(CompleteSequenceType);
};
struct CompleteArrayHeader {
  // Unlike sequences and maps, an array header always carries a CompleteTypeDetail.
  std::vector<std::uint32_t> bound_seq{};
  CompleteTypeDetail detail{};
  VORLANE_TYPES_RECORD(CompleteArrayHeader);
};
struct CompleteArrayType {
  std::uint16_t collection_flag = 0;
  CompleteArrayHeader header{};
  CompleteCollectionElement element{};
  VORLANE_TYPES_RECORD(CompleteArrayType);
};
struct CompleteMapType {
  std::uint16_t collection_flag = 0;
  CompleteCollectionHeader header{};
  CompleteCollectionElement key{};
  CompleteCollectionElement element{};
  VORLANE_TYPES_RECORD(CompleteMapType);
};

struct CompleteEnumeratedHeader {
  // Enumerations and bitmasks share this header, so a bitmask's bit_bound also defaults to 32.
  std::uint16_t bit_bound = 32;
  CompleteTypeDetail detail{};
  VORLANE_TYPES_RECORD(CompleteEnumeratedHeader);
};
struct CompleteEnumeratedLiteral {
  CommonEnumeratedLiteral common{};
  CompleteMemberDetail detail{};
  VORLANE_TYPES_RECORD(CompleteEnumeratedLiteral);
};
struct CompleteEnumeratedType {
  std::uint16_t enum_flags = 0;
  CompleteEnumeratedHeader header{};
  std::vector<CompleteEnumeratedLiteral> literal_seq{};
  VORLANE_TYPES_RECORD(CompleteEnumeratedType);
};

struct CompleteBitflag {
  CommonBitflag common{};
  CompleteMemberDetail detail{};
  VORLANE_TYPES_RECORD(CompleteBitflag);
};
struct CompleteBitmaskType {
  std::uint16_t bitmask_flags = 0;
  // Reuses the enumeration header rather than having a bitmask header of its own.
  CompleteEnumeratedHeader header{};
  std::vector<CompleteBitflag> flag_seq{};
  VORLANE_TYPES_RECORD(CompleteBitmaskType);
};

struct CompleteBitfield {
  CommonBitfield common{};
  CompleteMemberDetail detail{};
  VORLANE_TYPES_RECORD(CompleteBitfield);
};
struct CompleteBitsetType {
  std::uint16_t bitset_flags = 0;
  CompleteTypeDetail detail{};  // the bitset header
  std::vector<CompleteBitfield> field_seq{};
  VORLANE_TYPES_RECORD(CompleteBitsetType);
};

// Uses the same ten-kind order as MinimalTypeObject, so equal variant indices mean the same kind
// in both forms.
struct CompleteTypeObject {
  std::variant<CompleteAliasType, CompleteAnnotationType, CompleteStructType, CompleteUnionType,
               CompleteBitsetType, CompleteSequenceType, CompleteArrayType, CompleteMapType,
               CompleteEnumeratedType, CompleteBitmaskType>
      value{};

  std::uint8_t kind() const;
  VORLANE_TYPES_RECORD(CompleteTypeObject);
};

#undef VORLANE_TYPES_RECORD

// Either form. On the wire: DHEADER, equivalence-kind octet (0xF1 minimal, 0xF2 complete), the object.
struct TypeObject {
  // Index 0 is the minimal form and index 1 the complete form; the accessors below all read that
  // index.
  std::variant<MinimalTypeObject, CompleteTypeObject> value{};

  bool operator==(const TypeObject&) const = default;
  bool is_minimal() const { return value.index() == 0; }
  const MinimalTypeObject* minimal() const { return std::get_if<MinimalTypeObject>(&value); }
  const CompleteTypeObject* complete() const { return std::get_if<CompleteTypeObject>(&value); }
  // For example, an object holding a CompleteTypeObject has index 1, so is_minimal() is false and
  // the result is 0xF2.
  std::uint8_t equivalence_kind() const { return is_minimal() ? ti::kMinimalHash : ti::kCompleteHash; }

  EncodeResult encode_into(cdr::BufferWriter& writer) const;
  static DecodeResult<TypeObject> decode_from(cdr::BufferReader& reader);
  // The serialized form peers exchange and hash: little-endian, alignment from offset 0.
  std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> to_bytes_le() const;
};

// text is a non-owning string_view, so it must refer to storage that outlives the error, such as a
// string literal; message() copies it.
struct EquivalenceHashError {
  std::string_view text;
  std::string message() const { return std::string(text); }
  bool operator==(const EquivalenceHashError&) const = default;
};

// First 14 bytes of the MD5 of the object's serialized form.
std::expected<EquivalenceHash, EquivalenceHashError> compute_equivalence_hash(const TypeObject& object);
// The minimal or complete hash identifier that names this object.
std::expected<TypeIdentifier, EquivalenceHashError> identifier_of(const TypeObject& object);
// First 4 bytes of the MD5 of a member name, as minimal objects carry it.
std::expected<NameHash, EquivalenceHashError> compute_name_hash(std::string_view name);

}  // namespace vorlane::types
