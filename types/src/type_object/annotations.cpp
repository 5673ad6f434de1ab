// Annotation values, applied annotations and the detail records every complete object carries.
#include <bit>

#include "type_object/codec.hpp"

namespace vorlane::types {

using namespace detail;

namespace {

// XCDR2 aligns 8- and 16-byte values to 4 whatever the writer's cap; the bytes follow the writer's order.
void write_wide(BufferWriter& w, const std::uint8_t* le_bytes, std::size_t n) {
  // The array bounds n at 16; callers pass only 8 or 16.
  w.align(4);
  std::array<std::uint8_t, 16> b{};
  std::copy(le_bytes, le_bytes + n, b.begin());
  // Input is least significant byte first, so a big-endian writer reverses it: the 8-byte value 1
  // goes out as seven zeros then 01.
  if (!w.little_endian()) std::reverse(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  w.write_bytes(std::span<const std::uint8_t>(b.data(), n));
}

// Inverse of write_wide: always returns the value least significant byte first, in the first n
// entries of the array.
DecodeResult<std::array<std::uint8_t, 16>> read_wide(BufferReader& r, std::size_t n) {
  VT_TRY(r.align(4));
  auto b = r.read_bytes(n);
  if (!b) return std::unexpected(b.error());
  std::array<std::uint8_t, 16> out{};
  std::copy(b->begin(), b->end(), out.begin());
  if (!r.little_endian()) std::reverse(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// Wire width of each fixed-size kind; enums count as 4 bytes. Zero sends a kind to the second
// switch of the codecs below.
std::size_t scalar_size(std::uint8_t kind) {
  switch (kind) {
    case ti::kBoolean:
    case ti::kByte:
    case ti::kInt8:
    case ti::kUint8:
    case ti::kChar8:
      return 1;
    case ti::kInt16:
    case ti::kUint16:
    case ti::kChar16:
      return 2;
    case ti::kInt32:
    case ti::kUint32:
    case ti::kFloat32:
    case tk::kEnum:
      return 4;
    case ti::kInt64:
    case ti::kUint64:
    case ti::kFloat64:
      return 8;
    default:
      return 0;
  }
}

}  // namespace

// Writes the kind byte, then a value shaped by the kind. Fixed-size scalars are truncated to their
// width, and 8-byte ones align to 4 rather than 8.
EncodeResult AnnotationParameterValue::encode_into(BufferWriter& w, std::string_view limit_text) const {
  w.write_u8(kind);
  switch (scalar_size(kind)) {
    case 1:
      w.write_u8(static_cast<std::uint8_t>(scalar));
      return {};
    case 2:
      w.write_u16(static_cast<std::uint16_t>(scalar));
      return {};
    case 4:
      w.write_u32(static_cast<std::uint32_t>(scalar));
      return {};
    case 8: {
      std::array<std::uint8_t, 8> le{};
      // Splits the scalar least significant byte first, in the form write_wide expects.
      for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(scalar >> (8 * i));
      write_wide(w, le.data(), 8);
      return {};
    }
    default:
      break;
  }
  switch (kind) {
    case ti::kFloat128:
      write_wide(w, float128.data(), 16);
      return {};
    case tk::kString8:
      if (!fits_u32(string8.size())) return std::unexpected(out_of_range(limit_text));
      return w.write_string(string8);
    case tk::kString16: {
      // The prefix is a byte count, two per code unit, with no terminator: u"ab" is written as 4,
      // then two u16 values.
      if (!fits_u32(string16.size() * 2)) return std::unexpected(out_of_range(limit_text));
      w.write_u32(static_cast<std::uint32_t>(string16.size() * 2));
      for (char16_t c : string16) w.write_u16(static_cast<std::uint16_t>(c));
      return {};
    }
    default:
      // The extension branch: an empty mutable record, i.e. a zero DHEADER.
      w.write_u32(0);
      return {};
  }
}

// Mirrors encode_into and dispatches on the kind byte. Narrow scalars are zero-extended into
// scalar, so a 1-byte -1 comes back as 255 and is truncated back to the same byte on the next
// encode.
DecodeResult<AnnotationParameterValue> AnnotationParameterValue::decode_from(BufferReader& r) {
  AnnotationParameterValue v;
  VT_READ(v.kind, r.read_u8());
  switch (scalar_size(v.kind)) {
    case 1:
      VT_READ(v.scalar, r.read_u8());
      return v;
    case 2:
      VT_READ(v.scalar, r.read_u16());
      return v;
    case 4:
      VT_READ(v.scalar, r.read_u32());
      return v;
    case 8: {
      auto b = read_wide(r, 8);
      if (!b) return std::unexpected(b.error());
      // Assembles the value by OR-ing bytes in, so it relies on v.scalar starting at zero.
      for (std::size_t i = 0; i < 8; ++i) v.scalar |= std::uint64_t{(*b)[i]} << (8 * i);
      return v;
    }
    default:
      break;
  }
  switch (v.kind) {
    case ti::kFloat128:
      VT_READ(v.float128, read_wide(r, 16));
      return v;
    case tk::kString8:
      VT_READ(v.string8, r.read_string());
      return v;
    case tk::kString16: {
      const std::size_t at = r.position();
      auto n = r.read_u32();
      if (!n) return std::unexpected(n.error());
      // An odd byte count cannot hold whole 2-byte units.
      if (*n % 2 != 0) return std::unexpected(CdrDecodeError::invalid_string(at, "odd wide string length"));
      // Checked before reserving, so the reservation never exceeds what the input can hold.
      if (*n > r.remaining()) return std::unexpected(CdrDecodeError::eof(*n, r.position()));
      v.string16.reserve(*n / 2);
      for (std::uint32_t i = 0; i < *n / 2; ++i) {
        auto c = r.read_u16();
        if (!c) return std::unexpected(c.error());
        v.string16.push_back(static_cast<char16_t>(*c));
      }
      return v;
    }
    default: {
      // A kind this system does not know: its extension record is skipped as a whole.
      auto body = cdr::read_delimited_body(r);
      if (!body) return std::unexpected(body.error());
      return v;
    }
  }
}

// A DHEADER record of the 4-byte parameter-name hash and the value, in that order.
EncodeResult AppliedAnnotationParameter::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    write_hash4(in, paramname_hash);
    return value.encode_into(in, "annotation parameter value exceeds u32::MAX bytes");
  });
}

DecodeResult<AppliedAnnotationParameter> AppliedAnnotationParameter::decode_from(BufferReader& r) {
  return cdr::decode_appendable(r, [](BufferReader& in) -> DecodeResult<AppliedAnnotationParameter> {
    AppliedAnnotationParameter p;
    VT_READ(p.paramname_hash, read_hash4(in));
    VT_READ(p.value, AnnotationParameterValue::decode_from(in));
    return p;
  });
}

// A DHEADER record of the annotation's type identifier and an optional parameter sequence.
EncodeResult AppliedAnnotation::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    VT_TRY(annotation_typeid.encode_into(in));
    return write_optional(in, param_seq,
                          [](BufferWriter& o, const auto& s) { return write_record_seq(o, s); });
  });
}

DecodeResult<AppliedAnnotation> AppliedAnnotation::decode_from(BufferReader& r) {
  return cdr::decode_appendable(r, [](BufferReader& in) -> DecodeResult<AppliedAnnotation> {
    AppliedAnnotation a;
    VT_READ(a.annotation_typeid, read_type_id(in));
    VT_READ(a.param_seq, (read_optional<std::vector<AppliedAnnotationParameter>>(in, [](BufferReader& i) {
              return read_record_seq<AppliedAnnotationParameter>(i);
            })));
    return a;
  });
}

// Unlike the records above, this adds no DHEADER of its own, only the optional flag and the
// sequence.
EncodeResult OptionalAppliedAnnotationSeq::encode_into(BufferWriter& w) const {
  return write_optional(w, seq, [](BufferWriter& o, const auto& s) { return write_record_seq(o, s); });
}

DecodeResult<OptionalAppliedAnnotationSeq> OptionalAppliedAnnotationSeq::decode_from(BufferReader& r) {
  OptionalAppliedAnnotationSeq s;
  VT_READ(s.seq, (read_optional<std::vector<AppliedAnnotation>>(
                     r, [](BufferReader& i) { return read_record_seq<AppliedAnnotation>(i); })));
  return s;
}

namespace {
// The index of each text must equal its Kind enumerator, because text() and from_text convert
// between them by position.
constexpr std::string_view kPlacements[] = {"BEFORE_DECLARATION", "AFTER_DECLARATION", "BEGIN_FILE",
                                            "END_FILE"};
}

std::string_view VerbatimPlacement::text() const {
  if (kind == Kind::Custom) return custom;
  // Custom carries its own text; every other kind indexes the table.
  return kPlacements[static_cast<std::size_t>(kind)];
}

// Matching is exact and case-sensitive: "BEGIN_FILE" gives the third kind, while "begin_file"
// becomes Custom with that text copied.
VerbatimPlacement VerbatimPlacement::from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kPlacements); ++i)
    if (kPlacements[i] == text) return VerbatimPlacement{static_cast<Kind>(i), {}};
  return VerbatimPlacement{Kind::Custom, std::string(text)};
}

// Three plain strings with no DHEADER; the placement goes out as its text, so custom placements
// survive a round trip.
EncodeResult AppliedVerbatimAnnotation::encode_into(BufferWriter& w) const {
  VT_TRY(w.write_string(placement.text()));
  VT_TRY(w.write_string(language));
  return w.write_string(text);
}

DecodeResult<AppliedVerbatimAnnotation> AppliedVerbatimAnnotation::decode_from(BufferReader& r) {
  AppliedVerbatimAnnotation a;
  auto p = r.read_string();
  if (!p) return std::unexpected(p.error());
  a.placement = VerbatimPlacement::from_text(*p);
  VT_READ(a.language, r.read_string());
  VT_READ(a.text, r.read_string());
  return a;
}

// A DHEADER record that holds only the optional verbatim annotation.
EncodeResult AppliedBuiltinTypeAnnotations::encode_into(BufferWriter& w) const {
  return write_delimited(w, [&](BufferWriter& in) {
    return write_optional(in, verbatim, [](BufferWriter& o, const auto& v) { return v.encode_into(o); });
  });
}

DecodeResult<AppliedBuiltinTypeAnnotations> AppliedBuiltinTypeAnnotations::decode_from(BufferReader& r) {
  return cdr::decode_appendable(r, [](BufferReader& in) -> DecodeResult<AppliedBuiltinTypeAnnotations> {
    AppliedBuiltinTypeAnnotations a;
    VT_READ(a.verbatim,
            read_optional<AppliedVerbatimAnnotation>(in, &AppliedVerbatimAnnotation::decode_from));
    return a;
  });
}

EncodeResult AppliedBuiltinMemberAnnotations::encode_into(BufferWriter& w) const {
  auto value = [](BufferWriter& o, const AnnotationParameterValue& v) {
    return v.encode_into(o, "annotation value exceeds u32::MAX");
  };
  auto text = [](BufferWriter& o, const std::string& s) { return o.write_string(s); };
  // The order of unit, min, max and hash_id must match decode_from, since the fields carry no ids.
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    VT_TRY(write_optional(in, unit, text));
    VT_TRY(write_optional(in, min, value));
    VT_TRY(write_optional(in, max, value));
    return write_optional(in, hash_id, text);
  });
}

DecodeResult<AppliedBuiltinMemberAnnotations> AppliedBuiltinMemberAnnotations::decode_from(BufferReader& r) {
  return cdr::decode_appendable(r, [](BufferReader& in) -> DecodeResult<AppliedBuiltinMemberAnnotations> {
    auto text = [](BufferReader& i) { return i.read_string(); };
    AppliedBuiltinMemberAnnotations a;
    VT_READ(a.unit, read_optional<std::string>(in, text));
    VT_READ(a.min, read_optional<AnnotationParameterValue>(in, &AnnotationParameterValue::decode_from));
    VT_READ(a.max, read_optional<AnnotationParameterValue>(in, &AnnotationParameterValue::decode_from));
    VT_READ(a.hash_id, read_optional<std::string>(in, text));
    return a;
  });
}

namespace detail {

EncodeResult write_member_annotations(BufferWriter& w,
                                      const std::optional<AppliedBuiltinMemberAnnotations>& a) {
  // A set without any part says nothing; it is written as absent so that equal types hash equally.
  const bool present = a && !a->empty();
  w.write_bool(present);
  if (present) return a->encode_into(w);
  return {};
}

// Turns a decoded set with no parts into absent, like the writer, so decoding and encoding again
// gives the same bytes.
DecodeResult<std::optional<AppliedBuiltinMemberAnnotations>> read_member_annotations(BufferReader& r) {
  auto a = read_optional<AppliedBuiltinMemberAnnotations>(r, &AppliedBuiltinMemberAnnotations::decode_from);
  if (a && *a && (*a)->empty()) a->reset();
  return a;
}

}  // namespace detail

// No DHEADER: the optional builtin annotations, the custom annotation sequence and the type name
// follow each other directly.
EncodeResult CompleteTypeDetail::encode_into(BufferWriter& w) const {
  VT_TRY(write_optional(w, ann_builtin, [](BufferWriter& o, const auto& a) { return a.encode_into(o); }));
  VT_TRY(ann_custom.encode_into(w));
  return w.write_string(type_name);
}

DecodeResult<CompleteTypeDetail> CompleteTypeDetail::decode_from(BufferReader& r) {
  CompleteTypeDetail d;
  VT_READ(d.ann_builtin,
          read_optional<AppliedBuiltinTypeAnnotations>(r, &AppliedBuiltinTypeAnnotations::decode_from));
  VT_READ(d.ann_custom, OptionalAppliedAnnotationSeq::decode_from(r));
  VT_READ(d.type_name, r.read_string());
  return d;
}

// The name comes first here, unlike CompleteTypeDetail where the name comes last.
EncodeResult CompleteMemberDetail::encode_into(BufferWriter& w) const {
  VT_TRY(w.write_string(name));
  VT_TRY(write_member_annotations(w, ann_builtin));
  return ann_custom.encode_into(w);
}

DecodeResult<CompleteMemberDetail> CompleteMemberDetail::decode_from(BufferReader& r) {
  CompleteMemberDetail d;
  VT_READ(d.name, r.read_string());
  VT_READ(d.ann_builtin, read_member_annotations(r));
  VT_READ(d.ann_custom, OptionalAppliedAnnotationSeq::decode_from(r));
  return d;
}

// The member layout without a name: builtin annotations, normalized as in
// write_member_annotations, then the custom ones.
EncodeResult CompleteElementDetail::encode_into(BufferWriter& w) const {
  VT_TRY(write_member_annotations(w, ann_builtin));
  return ann_custom.encode_into(w);
}

DecodeResult<CompleteElementDetail> CompleteElementDetail::decode_from(BufferReader& r) {
  CompleteElementDetail d;
  VT_READ(d.ann_builtin, read_member_annotations(r));
  VT_READ(d.ann_custom, OptionalAppliedAnnotationSeq::decode_from(r));
  return d;
}

}  // namespace vorlane::types
