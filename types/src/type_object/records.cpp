// Struct, union, alias, collection, enumeration, bitmask, bitset and annotation records of both forms.
#include "type_object/codec.hpp"

namespace vorlane::types {

using namespace detail;

namespace {

// Every appendable read in this file goes through this wrapper to cdr::decode_appendable, the
// reading counterpart of write_delimited. The body lambda gets the reader for the delimited body,
// and its result becomes the result of the whole read.
template <typename F>
auto appendable(BufferReader& r, F&& body) {
  return cdr::decode_appendable(r, std::forward<F>(body));
}

// Empty appendable headers: nothing but a DHEADER, whose body newer peers may fill.
void write_empty_header(BufferWriter& w) {
  // A zero length word is the same pair of bytes-free output write_delimited would produce for an
  // empty body, written without building an inner buffer first.
  w.write_u32(0);
}
DecodeResult<std::monostate> skip_header(BufferReader& r) {
  // The body returned by read_delimited_body is dropped. A header that a peer filled is consumed
  // whole and ignored, so the fields after it still start where this reader expects them.
  auto b = cdr::read_delimited_body(r);
  if (!b) return std::unexpected(b.error());
  return std::monostate{};
}

}  // namespace

// ---- Common records (final: no DHEADER, except the enumerated literal, which peers delimit) ----

EncodeResult CommonStructMember::encode_into(BufferWriter& w) const {
  // Final record, so there is no length word: member_id, member_flags and the type identifier go
  // back to back. decode_from must read them in exactly this order, and adding or moving a field
  // changes the layout both sides have to share.
  w.write_u32(member_id);
  w.write_u16(member_flags);
  return member_type_id.encode_into(w);
}
DecodeResult<CommonStructMember> CommonStructMember::decode_from(BufferReader& r) {
  CommonStructMember m;
  // VT_READ returns on the first failed read. The partly filled m is then discarded, and the
  // caller sees only the error.
  VT_READ(m.member_id, r.read_u32());
  VT_READ(m.member_flags, r.read_u16());
  // read_type_id starts the nesting depth of each member's type identifier at zero.
  VT_READ(m.member_type_id, read_type_id(r));
  return m;
}

EncodeResult CommonUnionMember::encode_into(BufferWriter& w) const {
  w.write_u32(member_id);
  w.write_u16(member_flags);
  VT_TRY(type_id.encode_into(w));
  // Labels go out as a u32 count, then one i32 each. For labels {1, 2} that is a count of 2
  // followed by 1 and 2. Labels are primitives, so write_seq is called directly, with no extra
  // length word. The text names the failure if the count does not pass fits_u32.
  return write_seq(
      w, label_seq,
      [](BufferWriter& o, std::int32_t l) -> EncodeResult {
        o.write_i32(l);
        return {};
      },
      "union label sequence length exceeds u32::MAX");
}
DecodeResult<CommonUnionMember> CommonUnionMember::decode_from(BufferReader& r) {
  CommonUnionMember m;
  VT_READ(m.member_id, r.read_u32());
  VT_READ(m.member_flags, r.read_u16());
  VT_READ(m.type_id, read_type_id(r));
  // read_seq reserves at most kMaxReserved labels, whatever count arrives. A huge claimed count
  // therefore fails when the data runs out, not when memory is reserved.
  VT_READ(m.label_seq, read_seq<std::int32_t>(r, [](BufferReader& i) { return i.read_i32(); }));
  return m;
}

// The discriminator carries no member id, only its flags and its type identifier, in this order.
EncodeResult CommonDiscriminatorMember::encode_into(BufferWriter& w) const {
  w.write_u16(member_flags);
  return type_id.encode_into(w);
}
DecodeResult<CommonDiscriminatorMember> CommonDiscriminatorMember::decode_from(BufferReader& r) {
  CommonDiscriminatorMember m;
  VT_READ(m.member_flags, r.read_u16());
  VT_READ(m.type_id, read_type_id(r));
  return m;
}

// The same two-field layout as the discriminator: u16 flags, then the parameter's type identifier.
EncodeResult CommonAnnotationParameter::encode_into(BufferWriter& w) const {
  w.write_u16(member_flags);
  return member_type_id.encode_into(w);
}
DecodeResult<CommonAnnotationParameter> CommonAnnotationParameter::decode_from(BufferReader& r) {
  CommonAnnotationParameter m;
  VT_READ(m.member_flags, r.read_u16());
  VT_READ(m.member_type_id, read_type_id(r));
  return m;
}

// Alias body: u16 related_flags, then the aliased type identifier. It is wrapped in a length word
// only by the alias records that contain it.
EncodeResult CommonAliasBody::encode_into(BufferWriter& w) const {
  w.write_u16(related_flags);
  return related_type.encode_into(w);
}
DecodeResult<CommonAliasBody> CommonAliasBody::decode_from(BufferReader& r) {
  CommonAliasBody m;
  VT_READ(m.related_flags, r.read_u16());
  VT_READ(m.related_type, read_type_id(r));
  return m;
}

// Element flags, then the element type identifier. The minimal collection types delimit it with
// write_minimal_element, and the complete form delimits it within CompleteCollectionElement.
EncodeResult CommonCollectionElement::encode_into(BufferWriter& w) const {
  w.write_u16(element_flags);
  return type.encode_into(w);
}
DecodeResult<CommonCollectionElement> CommonCollectionElement::decode_from(BufferReader& r) {
  CommonCollectionElement m;
  VT_READ(m.element_flags, r.read_u16());
  VT_READ(m.type, read_type_id(r));
  return m;
}

// Unlike the other common records, the literal is delimited. The body holds an i32 at offset 0 and
// a u16 at offset 4, 6 bytes in all, so the length word written first reads 6.
EncodeResult CommonEnumeratedLiteral::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    in.write_i32(value);
    in.write_u16(flags);
    return {};
  });
}
DecodeResult<CommonEnumeratedLiteral> CommonEnumeratedLiteral::decode_from(BufferReader& r) {
  // Read through appendable, matching the length word that encode_into writes; value then flags.
  return appendable(r, [](BufferReader& in) -> DecodeResult<CommonEnumeratedLiteral> {
    CommonEnumeratedLiteral l;
    VT_READ(l.value, in.read_i32());
    VT_READ(l.flags, in.read_u16());
    return l;
  });
}

// Four bytes and no length word: position, then flags, both u16.
EncodeResult CommonBitflag::encode_into(BufferWriter& w) const {
  w.write_u16(position);
  w.write_u16(flags);
  return {};
}
DecodeResult<CommonBitflag> CommonBitflag::decode_from(BufferReader& r) {
  CommonBitflag f;
  VT_READ(f.position, r.read_u16());
  VT_READ(f.flags, r.read_u16());
  return f;
}

// Six bytes: two u16 fields, then bitcount and holder_type as single octets, with no length word.
EncodeResult CommonBitfield::encode_into(BufferWriter& w) const {
  w.write_u16(position);
  w.write_u16(flags);
  w.write_u8(bitcount);
  w.write_u8(holder_type);
  return {};
}
DecodeResult<CommonBitfield> CommonBitfield::decode_from(BufferReader& r) {
  CommonBitfield f;
  VT_READ(f.position, r.read_u16());
  VT_READ(f.flags, r.read_u16());
  VT_READ(f.bitcount, r.read_u8());
  VT_READ(f.holder_type, r.read_u8());
  return f;
}

// ---- Records of a common part and a name hash (appendable) ----

#define VORLANE_HASHED_MEMBER(T, Common)                              \
  EncodeResult T::encode_into(BufferWriter& w) const {                \
    return write_delimited(w, [&](BufferWriter& in) -> EncodeResult { \
      VT_TRY(common.encode_into(in));                                 \
      write_hash4(in, name_hash);                                     \
      return {};                                                      \
    });                                                               \
  }                                                                   \
  DecodeResult<T> T::decode_from(BufferReader& r) {                   \
    return appendable(r, [](BufferReader& in) -> DecodeResult<T> {    \
      T m;                                                            \
      VT_READ(m.common, Common::decode_from(in));                     \
      VT_READ(m.name_hash, read_hash4(in));                           \
      return m;                                                       \
    });                                                               \
  }
// Each of these records puts the common record, then the 4-byte name hash, inside one length word.
// For MinimalBitflag the body is the 4 bytes of CommonBitflag plus 4 hash bytes, so the length
// word reads 8. MinimalEnumeratedLiteral nests a second length word, because its common part is
// delimited too. The complete variants below follow the same pattern with a CompleteMemberDetail
// in place of the hash.
VORLANE_HASHED_MEMBER(MinimalStructMember, CommonStructMember)
VORLANE_HASHED_MEMBER(MinimalUnionMember, CommonUnionMember)
VORLANE_HASHED_MEMBER(MinimalEnumeratedLiteral, CommonEnumeratedLiteral)
VORLANE_HASHED_MEMBER(MinimalBitflag, CommonBitflag)
VORLANE_HASHED_MEMBER(MinimalBitfield, CommonBitfield)
#undef VORLANE_HASHED_MEMBER

// ---- Records of a common part and a complete member detail (appendable) ----

#define VORLANE_DETAILED_MEMBER(T, Common)                            \
  EncodeResult T::encode_into(BufferWriter& w) const {                \
    return write_delimited(w, [&](BufferWriter& in) -> EncodeResult { \
      VT_TRY(common.encode_into(in));                                 \
      return detail.encode_into(in);                                  \
    });                                                               \
  }                                                                   \
  DecodeResult<T> T::decode_from(BufferReader& r) {                   \
    return appendable(r, [](BufferReader& in) -> DecodeResult<T> {    \
      T m;                                                            \
      VT_READ(m.common, Common::decode_from(in));                     \
      VT_READ(m.detail, CompleteMemberDetail::decode_from(in));       \
      return m;                                                       \
    });                                                               \
  }
VORLANE_DETAILED_MEMBER(CompleteStructMember, CommonStructMember)
VORLANE_DETAILED_MEMBER(CompleteUnionMember, CommonUnionMember)
VORLANE_DETAILED_MEMBER(CompleteEnumeratedLiteral, CommonEnumeratedLiteral)
VORLANE_DETAILED_MEMBER(CompleteBitflag, CommonBitflag)
VORLANE_DETAILED_MEMBER(CompleteBitfield, CommonBitfield)
#undef VORLANE_DETAILED_MEMBER

// ---- Structures ----

EncodeResult MinimalStructHeader::encode_into(BufferWriter& w) const {
  // The header is a delimited record holding only base_type. The decoder unwraps it with
  // appendable, in the same shape.
  return write_delimited(w, [&](BufferWriter& in) { return base_type.encode_into(in); });
}
DecodeResult<MinimalStructHeader> MinimalStructHeader::decode_from(BufferReader& r) {
  return appendable(r, [](BufferReader& in) -> DecodeResult<MinimalStructHeader> {
    MinimalStructHeader h;
    VT_READ(h.base_type, read_type_id(in));
    return h;
  });
}

// Struct types themselves are final: u16 flags, then the delimited header, then the members.
// write_record_seq wraps the u32 count and the members, each already delimited, in one more length
// word. Two members give an outer length word, a count of 2, and two length-prefixed members.
EncodeResult MinimalStructType::encode_into(BufferWriter& w) const {
  w.write_u16(struct_flags);
  VT_TRY(header.encode_into(w));
  return write_record_seq(w, member_seq);
}
// Decoded in the encoding order. A failed header or member stops the read, and no partial struct
// is returned.
DecodeResult<MinimalStructType> MinimalStructType::decode_from(BufferReader& r) {
  MinimalStructType t;
  VT_READ(t.struct_flags, r.read_u16());
  VT_READ(t.header, MinimalStructHeader::decode_from(r));
  VT_READ(t.member_seq, read_record_seq<MinimalStructMember>(r));
  return t;
}

// Complete header: base_type, then the type detail, both inside a single length word.
EncodeResult CompleteStructHeader::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    VT_TRY(base_type.encode_into(in));
    return detail.encode_into(in);
  });
}
DecodeResult<CompleteStructHeader> CompleteStructHeader::decode_from(BufferReader& r) {
  return appendable(r, [](BufferReader& in) -> DecodeResult<CompleteStructHeader> {
    CompleteStructHeader h;
    VT_READ(h.base_type, read_type_id(in));
    VT_READ(h.detail, CompleteTypeDetail::decode_from(in));
    return h;
  });
}

// Same layout as the minimal struct type, with the complete header and complete members, each
// carrying a member detail.
EncodeResult CompleteStructType::encode_into(BufferWriter& w) const {
  w.write_u16(struct_flags);
  VT_TRY(header.encode_into(w));
  return write_record_seq(w, member_seq);
}
DecodeResult<CompleteStructType> CompleteStructType::decode_from(BufferReader& r) {
  CompleteStructType t;
  VT_READ(t.struct_flags, r.read_u16());
  VT_READ(t.header, CompleteStructHeader::decode_from(r));
  VT_READ(t.member_seq, read_record_seq<CompleteStructMember>(r));
  return t;
}

// ---- Unions ----

EncodeResult MinimalDiscriminatorMember::encode_into(BufferWriter& w) const {
  // Wraps the final common discriminator record in a length word of its own.
  return write_delimited(w, [&](BufferWriter& in) { return common.encode_into(in); });
}
DecodeResult<MinimalDiscriminatorMember> MinimalDiscriminatorMember::decode_from(BufferReader& r) {
  return appendable(r, [](BufferReader& in) -> DecodeResult<MinimalDiscriminatorMember> {
    MinimalDiscriminatorMember m;
    VT_READ(m.common, CommonDiscriminatorMember::decode_from(in));
    return m;
  });
}

// Minimal union: flags, an empty header whose length word is 0, the delimited discriminator, then
// the delimited member sequence.
EncodeResult MinimalUnionType::encode_into(BufferWriter& w) const {
  w.write_u16(union_flags);
  write_empty_header(w);
  VT_TRY(discriminator.encode_into(w));
  return write_record_seq(w, member_seq);
}
DecodeResult<MinimalUnionType> MinimalUnionType::decode_from(BufferReader& r) {
  MinimalUnionType t;
  VT_READ(t.union_flags, r.read_u16());
  // Any body a peer put in this header is skipped, so the discriminator is still read from the
  // right offset.
  VT_TRY(skip_header(r));
  VT_READ(t.discriminator, MinimalDiscriminatorMember::decode_from(r));
  VT_READ(t.member_seq, read_record_seq<MinimalUnionMember>(r));
  return t;
}

// Inside one length word: the common discriminator, then the optional builtin type annotations
// behind a presence octet, then the custom annotations.
EncodeResult CompleteDiscriminatorMember::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    VT_TRY(common.encode_into(in));
    VT_TRY(write_optional(in, ann_builtin, [](BufferWriter& o, const auto& a) { return a.encode_into(o); }));
    return ann_custom.encode_into(in);
  });
}
DecodeResult<CompleteDiscriminatorMember> CompleteDiscriminatorMember::decode_from(BufferReader& r) {
  return appendable(r, [](BufferReader& in) -> DecodeResult<CompleteDiscriminatorMember> {
    CompleteDiscriminatorMember m;
    VT_READ(m.common, CommonDiscriminatorMember::decode_from(in));
    // A zero presence octet leaves ann_builtin empty without reading any further. Any other value
    // makes read_optional decode the annotations.
    VT_READ(m.ann_builtin,
            read_optional<AppliedBuiltinTypeAnnotations>(in, &AppliedBuiltinTypeAnnotations::decode_from));
    VT_READ(m.ann_custom, OptionalAppliedAnnotationSeq::decode_from(in));
    return m;
  });
}

namespace {
// Headers that hold only a complete type detail.
EncodeResult write_detail_header(BufferWriter& w, const CompleteTypeDetail& d) {
  // Shared by the complete union, alias and bitset types, whose header holds nothing but a type
  // detail in a length word.
  return write_delimited(w, [&](BufferWriter& in) { return d.encode_into(in); });
}
DecodeResult<CompleteTypeDetail> read_detail_header(BufferReader& r) {
  return appendable(r, [](BufferReader& in) { return CompleteTypeDetail::decode_from(in); });
}
}  // namespace

// The complete union replaces the minimal form's empty header with this detail header. The rest of
// the order is unchanged.
EncodeResult CompleteUnionType::encode_into(BufferWriter& w) const {
  w.write_u16(union_flags);
  VT_TRY(write_detail_header(w, detail));
  VT_TRY(discriminator.encode_into(w));
  return write_record_seq(w, member_seq);
}
DecodeResult<CompleteUnionType> CompleteUnionType::decode_from(BufferReader& r) {
  CompleteUnionType t;
  VT_READ(t.union_flags, r.read_u16());
  VT_READ(t.detail, read_detail_header(r));
  VT_READ(t.discriminator, CompleteDiscriminatorMember::decode_from(r));
  VT_READ(t.member_seq, read_record_seq<CompleteUnionMember>(r));
  return t;
}

// ---- Annotations ----

constexpr std::string_view kDefaultLimit = "annotation default value exceeds u32::MAX";

// Common part, name hash, then the default value, all delimited. The default value gets
// kDefaultLimit as the error text for its own length check.
EncodeResult MinimalAnnotationParameter::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    VT_TRY(common.encode_into(in));
    write_hash4(in, name_hash);
    return default_value.encode_into(in, kDefaultLimit);
  });
}
DecodeResult<MinimalAnnotationParameter> MinimalAnnotationParameter::decode_from(BufferReader& r) {
  return appendable(r, [](BufferReader& in) -> DecodeResult<MinimalAnnotationParameter> {
    MinimalAnnotationParameter p;
    VT_READ(p.common, CommonAnnotationParameter::decode_from(in));
    VT_READ(p.name_hash, read_hash4(in));
    VT_READ(p.default_value, AnnotationParameterValue::decode_from(in));
    return p;
  });
}

// Minimal annotation: a flag, an empty header, then the delimited parameter sequence.
EncodeResult MinimalAnnotationType::encode_into(BufferWriter& w) const {
  w.write_u16(annotation_flag);
  write_empty_header(w);
  return write_record_seq(w, member_seq);
}
DecodeResult<MinimalAnnotationType> MinimalAnnotationType::decode_from(BufferReader& r) {
  MinimalAnnotationType t;
  VT_READ(t.annotation_flag, r.read_u16());
  VT_TRY(skip_header(r));
  VT_READ(t.member_seq, read_record_seq<MinimalAnnotationParameter>(r));
  return t;
}

// The complete parameter carries the full name string where the minimal one carries a 4-byte hash.
// A string write can fail, so its result is checked.
EncodeResult CompleteAnnotationParameter::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    VT_TRY(common.encode_into(in));
    VT_TRY(in.write_string(name));
    return default_value.encode_into(in, kDefaultLimit);
  });
}
DecodeResult<CompleteAnnotationParameter> CompleteAnnotationParameter::decode_from(BufferReader& r) {
  return appendable(r, [](BufferReader& in) -> DecodeResult<CompleteAnnotationParameter> {
    CompleteAnnotationParameter p;
    VT_READ(p.common, CommonAnnotationParameter::decode_from(in));
    VT_READ(p.name, in.read_string());
    VT_READ(p.default_value, AnnotationParameterValue::decode_from(in));
    return p;
  });
}

// The header of the complete annotation is a delimited body that holds only the annotation name
// string.
EncodeResult CompleteAnnotationType::encode_into(BufferWriter& w) const {
  w.write_u16(annotation_flag);
  VT_TRY(write_delimited(w, [&](BufferWriter& in) { return in.write_string(annotation_name); }));
  return write_record_seq(w, member_seq);
}
DecodeResult<CompleteAnnotationType> CompleteAnnotationType::decode_from(BufferReader& r) {
  CompleteAnnotationType t;
  VT_READ(t.annotation_flag, r.read_u16());
  // appendable returns the string read from the header body directly as the header's value.
  VT_READ(t.annotation_name, appendable(r, [](BufferReader& in) { return in.read_string(); }));
  VT_READ(t.member_seq, read_record_seq<CompleteAnnotationParameter>(r));
  return t;
}

// ---- Aliases ----

EncodeResult MinimalAliasType::encode_into(BufferWriter& w) const {
  // Minimal alias: flags, an empty header, then CommonAliasBody. That body is final, so the length
  // word around it is added here.
  w.write_u16(alias_flags);
  write_empty_header(w);
  return write_delimited(w, [&](BufferWriter& in) { return body.encode_into(in); });
}
DecodeResult<MinimalAliasType> MinimalAliasType::decode_from(BufferReader& r) {
  MinimalAliasType t;
  VT_READ(t.alias_flags, r.read_u16());
  VT_TRY(skip_header(r));
  VT_READ(t.body, appendable(r, [](BufferReader& in) { return CommonAliasBody::decode_from(in); }));
  return t;
}

// Common alias body, then the builtin member annotations via write_member_annotations, then the
// custom annotations, all in one length word.
EncodeResult CompleteAliasBody::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    VT_TRY(common.encode_into(in));
    VT_TRY(write_member_annotations(in, ann_builtin));
    return ann_custom.encode_into(in);
  });
}
DecodeResult<CompleteAliasBody> CompleteAliasBody::decode_from(BufferReader& r) {
  return appendable(r, [](BufferReader& in) -> DecodeResult<CompleteAliasBody> {
    CompleteAliasBody b;
    VT_READ(b.common, CommonAliasBody::decode_from(in));
    VT_READ(b.ann_builtin, read_member_annotations(in));
    VT_READ(b.ann_custom, OptionalAppliedAnnotationSeq::decode_from(in));
    return b;
  });
}

// The complete body delimits itself, so unlike the minimal alias no extra wrapping is done here.
EncodeResult CompleteAliasType::encode_into(BufferWriter& w) const {
  w.write_u16(alias_flags);
  VT_TRY(write_detail_header(w, detail));
  return body.encode_into(w);
}
DecodeResult<CompleteAliasType> CompleteAliasType::decode_from(BufferReader& r) {
  CompleteAliasType t;
  VT_READ(t.alias_flags, r.read_u16());
  VT_READ(t.detail, read_detail_header(r));
  VT_READ(t.body, CompleteAliasBody::decode_from(r));
  return t;
}

// ---- Collections ----

namespace {
// Minimal collections delimit the final element record here: flags and type identifier inside one
// length word.
EncodeResult write_minimal_element(BufferWriter& w, const CommonCollectionElement& e) {
  return write_delimited(w, [&](BufferWriter& in) { return e.encode_into(in); });
}
DecodeResult<CommonCollectionElement> read_minimal_element(BufferReader& r) {
  return appendable(r, [](BufferReader& in) { return CommonCollectionElement::decode_from(in); });
}
// The header body is one u32, so its length word reads 4.
EncodeResult write_bound_header(BufferWriter& w, std::uint32_t bound) {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    in.write_u32(bound);
    return {};
  });
}
DecodeResult<std::uint32_t> read_bound_header(BufferReader& r) {
  return appendable(r, [](BufferReader& in) { return in.read_u32(); });
}
// Bounds are primitives: a u32 count, then each u32, with no length word of their own. For {3, 4}
// that is 12 bytes.
EncodeResult write_bounds(BufferWriter& w, const std::vector<std::uint32_t>& bounds) {
  return write_seq(w, bounds, [](BufferWriter& o, std::uint32_t b) -> EncodeResult {
    o.write_u32(b);
    return {};
  });
}
DecodeResult<std::vector<std::uint32_t>> read_bounds(BufferReader& r) {
  return read_seq<std::uint32_t>(r, [](BufferReader& i) { return i.read_u32(); });
}
}  // namespace

// Minimal sequence: flags, the bound header, then the delimited element record.
EncodeResult MinimalSequenceType::encode_into(BufferWriter& w) const {
  w.write_u16(collection_flag);
  VT_TRY(write_bound_header(w, bound));
  return write_minimal_element(w, element);
}
DecodeResult<MinimalSequenceType> MinimalSequenceType::decode_from(BufferReader& r) {
  MinimalSequenceType t;
  VT_READ(t.collection_flag, r.read_u16());
  VT_READ(t.bound, read_bound_header(r));
  VT_READ(t.element, read_minimal_element(r));
  return t;
}

// The array header is the bound list inside a length word. For bounds {3, 4} the length word reads
// 12.
EncodeResult MinimalArrayType::encode_into(BufferWriter& w) const {
  w.write_u16(collection_flag);
  VT_TRY(write_delimited(w, [&](BufferWriter& in) { return write_bounds(in, bound_seq); }));
  return write_minimal_element(w, element);
}
DecodeResult<MinimalArrayType> MinimalArrayType::decode_from(BufferReader& r) {
  MinimalArrayType t;
  VT_READ(t.collection_flag, r.read_u16());
  VT_READ(t.bound_seq, appendable(r, [](BufferReader& in) { return read_bounds(in); }));
  VT_READ(t.element, read_minimal_element(r));
  return t;
}

// Key comes before element. decode_from reads them in the same order, since both have the same
// shape and swapping them would still decode.
EncodeResult MinimalMapType::encode_into(BufferWriter& w) const {
  w.write_u16(collection_flag);
  VT_TRY(write_bound_header(w, bound));
  VT_TRY(write_minimal_element(w, key));
  return write_minimal_element(w, element);
}
DecodeResult<MinimalMapType> MinimalMapType::decode_from(BufferReader& r) {
  MinimalMapType t;
  VT_READ(t.collection_flag, r.read_u16());
  VT_READ(t.bound, read_bound_header(r));
  VT_READ(t.key, read_minimal_element(r));
  VT_READ(t.element, read_minimal_element(r));
  return t;
}

// Complete element: the common element record, then its element detail, in one length word.
EncodeResult CompleteCollectionElement::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    VT_TRY(common.encode_into(in));
    return detail.encode_into(in);
  });
}
DecodeResult<CompleteCollectionElement> CompleteCollectionElement::decode_from(BufferReader& r) {
  return appendable(r, [](BufferReader& in) -> DecodeResult<CompleteCollectionElement> {
    CompleteCollectionElement e;
    VT_READ(e.common, CommonCollectionElement::decode_from(in));
    VT_READ(e.detail, CompleteElementDetail::decode_from(in));
    return e;
  });
}

// Shared by the complete sequence and map types: the bound, then an optional type detail behind a
// presence octet. With no detail the body is 4 + 1 = 5 bytes, so the length word reads 5.
EncodeResult CompleteCollectionHeader::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    in.write_u32(bound);
    return write_optional(in, detail, [](BufferWriter& o, const auto& d) { return d.encode_into(o); });
  });
}
DecodeResult<CompleteCollectionHeader> CompleteCollectionHeader::decode_from(BufferReader& r) {
  return appendable(r, [](BufferReader& in) -> DecodeResult<CompleteCollectionHeader> {
    CompleteCollectionHeader h;
    VT_READ(h.bound, in.read_u32());
    VT_READ(h.detail, read_optional<CompleteTypeDetail>(in, &CompleteTypeDetail::decode_from));
    return h;
  });
}

// Complete sequence: flags, the collection header, then the complete element. Each of the last two
// writes its own length word.
EncodeResult CompleteSequenceType::encode_into(BufferWriter& w) const {
  w.write_u16(collection_flag);
  VT_TRY(header.encode_into(w));
  return element.encode_into(w);
}
DecodeResult<CompleteSequenceType> CompleteSequenceType::decode_from(BufferReader& r) {
  CompleteSequenceType t;
  VT_READ(t.collection_flag, r.read_u16());
  VT_READ(t.header, CompleteCollectionHeader::decode_from(r));
  VT_READ(t.element, CompleteCollectionElement::decode_from(r));
  return t;
}

// Unlike the collection header, the array header's type detail is not optional: the bound list is
// followed directly by the detail.
EncodeResult CompleteArrayHeader::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    VT_TRY(write_bounds(in, bound_seq));
    return detail.encode_into(in);
  });
}
DecodeResult<CompleteArrayHeader> CompleteArrayHeader::decode_from(BufferReader& r) {
  return appendable(r, [](BufferReader& in) -> DecodeResult<CompleteArrayHeader> {
    CompleteArrayHeader h;
    VT_READ(h.bound_seq, read_bounds(in));
    VT_READ(h.detail, CompleteTypeDetail::decode_from(in));
    return h;
  });
}

// Complete array: flags, the array header, then the element record.
EncodeResult CompleteArrayType::encode_into(BufferWriter& w) const {
  w.write_u16(collection_flag);
  VT_TRY(header.encode_into(w));
  return element.encode_into(w);
}
DecodeResult<CompleteArrayType> CompleteArrayType::decode_from(BufferReader& r) {
  CompleteArrayType t;
  VT_READ(t.collection_flag, r.read_u16());
  VT_READ(t.header, CompleteArrayHeader::decode_from(r));
  VT_READ(t.element, CompleteCollectionElement::decode_from(r));
  return t;
}

// Complete map: flags, the shared collection header, the key, then the element. The order must
// match decode_from.
EncodeResult CompleteMapType::encode_into(BufferWriter& w) const {
  w.write_u16(collection_flag);
  VT_TRY(header.encode_into(w));
  VT_TRY(key.encode_into(w));
  return element.encode_into(w);
}
DecodeResult<CompleteMapType> CompleteMapType::decode_from(BufferReader& r) {
  CompleteMapType t;
  VT_READ(t.collection_flag, r.read_u16());
  VT_READ(t.header, CompleteCollectionHeader::decode_from(r));
  VT_READ(t.key, CompleteCollectionElement::decode_from(r));
  VT_READ(t.element, CompleteCollectionElement::decode_from(r));
  return t;
}

// ---- Enumerations and bitmasks ----

EncodeResult MinimalEnumeratedType::encode_into(BufferWriter& w) const {
  // Minimal enumeration: flags, then a header whose body is only bit_bound, so its length word
  // reads 2, then the delimited literal sequence.
  w.write_u16(enum_flags);
  VT_TRY(write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    in.write_u16(bit_bound);
    return {};
  }));
  return write_record_seq(w, literal_seq);
}
DecodeResult<MinimalEnumeratedType> MinimalEnumeratedType::decode_from(BufferReader& r) {
  MinimalEnumeratedType t;
  VT_READ(t.enum_flags, r.read_u16());
  // The header is unwrapped with appendable, and its single u16 becomes bit_bound.
  VT_READ(t.bit_bound, appendable(r, [](BufferReader& in) { return in.read_u16(); }));
  VT_READ(t.literal_seq, read_record_seq<MinimalEnumeratedLiteral>(r));
  return t;
}

// bit_bound, then the type detail, in one length word. CompleteBitmaskType reuses this header.
EncodeResult CompleteEnumeratedHeader::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    in.write_u16(bit_bound);
    return detail.encode_into(in);
  });
}
DecodeResult<CompleteEnumeratedHeader> CompleteEnumeratedHeader::decode_from(BufferReader& r) {
  return appendable(r, [](BufferReader& in) -> DecodeResult<CompleteEnumeratedHeader> {
    CompleteEnumeratedHeader h;
    VT_READ(h.bit_bound, in.read_u16());
    VT_READ(h.detail, CompleteTypeDetail::decode_from(in));
    return h;
  });
}

// Complete enumeration: flags, this header, then the complete literals.
EncodeResult CompleteEnumeratedType::encode_into(BufferWriter& w) const {
  w.write_u16(enum_flags);
  VT_TRY(header.encode_into(w));
  return write_record_seq(w, literal_seq);
}
DecodeResult<CompleteEnumeratedType> CompleteEnumeratedType::decode_from(BufferReader& r) {
  CompleteEnumeratedType t;
  VT_READ(t.enum_flags, r.read_u16());
  VT_READ(t.header, CompleteEnumeratedHeader::decode_from(r));
  VT_READ(t.literal_seq, read_record_seq<CompleteEnumeratedLiteral>(r));
  return t;
}

// Bitmask and bitset types are appendable as a whole.
EncodeResult MinimalBitmaskType::encode_into(BufferWriter& w) const {
  // The whole bitmask is delimited. Inside it go the flags, a nested header that holds only
  // bit_bound, and the flag sequence with its own length word, so the bit_bound bytes sit under
  // two levels of length word.
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    in.write_u16(bitmask_flags);
    VT_TRY(write_delimited(in, [&](BufferWriter& h) -> EncodeResult {
      h.write_u16(bit_bound);
      return {};
    }));
    return write_record_seq(in, flag_seq);
  });
}
DecodeResult<MinimalBitmaskType> MinimalBitmaskType::decode_from(BufferReader& r) {
  return appendable(r, [](BufferReader& in) -> DecodeResult<MinimalBitmaskType> {
    MinimalBitmaskType t;
    VT_READ(t.bitmask_flags, in.read_u16());
    // The nested header is read with its own appendable call, inside the outer one.
    VT_READ(t.bit_bound, appendable(in, [](BufferReader& h) { return h.read_u16(); }));
    VT_READ(t.flag_seq, read_record_seq<MinimalBitflag>(in));
    return t;
  });
}

// The complete bitmask uses CompleteEnumeratedHeader for its header, so bit_bound and detail
// follow the enumeration's layout, all inside the outer length word.
EncodeResult CompleteBitmaskType::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    in.write_u16(bitmask_flags);
    VT_TRY(header.encode_into(in));
    return write_record_seq(in, flag_seq);
  });
}
DecodeResult<CompleteBitmaskType> CompleteBitmaskType::decode_from(BufferReader& r) {
  return appendable(r, [](BufferReader& in) -> DecodeResult<CompleteBitmaskType> {
    CompleteBitmaskType t;
    VT_READ(t.bitmask_flags, in.read_u16());
    VT_READ(t.header, CompleteEnumeratedHeader::decode_from(in));
    VT_READ(t.flag_seq, read_record_seq<CompleteBitflag>(in));
    return t;
  });
}

// The whole bitset is delimited. Inside it go the flags, an empty header written as a zero length
// word, and the field sequence.
EncodeResult MinimalBitsetType::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    in.write_u16(bitset_flags);
    write_empty_header(in);
    return write_record_seq(in, field_seq);
  });
}
DecodeResult<MinimalBitsetType> MinimalBitsetType::decode_from(BufferReader& r) {
  return appendable(r, [](BufferReader& in) -> DecodeResult<MinimalBitsetType> {
    MinimalBitsetType t;
    VT_READ(t.bitset_flags, in.read_u16());
    // The header is skipped inside the outer body, so a peer's nonempty header does not shift the
    // field sequence.
    VT_TRY(skip_header(in));
    VT_READ(t.field_seq, read_record_seq<MinimalBitfield>(in));
    return t;
  });
}

// Complete bitset: flags, the detail header, then the complete fields, all inside one length word.
EncodeResult CompleteBitsetType::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    in.write_u16(bitset_flags);
    VT_TRY(write_detail_header(in, detail));
    return write_record_seq(in, field_seq);
  });
}
DecodeResult<CompleteBitsetType> CompleteBitsetType::decode_from(BufferReader& r) {
  return appendable(r, [](BufferReader& in) -> DecodeResult<CompleteBitsetType> {
    CompleteBitsetType t;
    VT_READ(t.bitset_flags, in.read_u16());
    VT_READ(t.detail, read_detail_header(in));
    VT_READ(t.field_seq, read_record_seq<CompleteBitfield>(in));
    return t;
  });
}

}  // namespace vorlane::types
