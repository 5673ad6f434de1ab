/*
 * Encodes and decodes type lookup requests and replies: lists of type identifiers, type objects or
 * identifier-with-size records, some followed by a continuation point of at most kMaxLength bytes.
 * Lists are stored as a delimited body holding a u32 count and then the elements, and they are
 * decoded through a sub-reader confined to that body. Decode failures become TypeLookupError
 * carrying a context label, except running out of data, which is always labelled "eof". Each
 * encoder writes fields in the order its decoder reads them.
 */
#include "vorlane/types/type_lookup.hpp"

#include "type_object/codec.hpp"

namespace vorlane::types {

using namespace detail;

namespace {

// The caller's label names the element being read. An UnexpectedEof from any depth replaces it.
std::unexpected<TypeLookupError> fail(std::string_view context, const CdrDecodeError& e) {
  // Whatever ran out of data is reported as such, whichever element it was in.
  if (e.kind == CdrDecodeError::Kind::UnexpectedEof) return std::unexpected(TypeLookupError{"eof", e});
  return std::unexpected(TypeLookupError{context, e});
}

// Elements are type identifiers, type objects or records: the sequence is delimited (XCDR2).
template <typename T, typename F>
LookupResult<std::vector<T>> read_delimited_seq(BufferReader& r, std::string_view context, F&& elem) {
  auto body = cdr::read_delimited_body(r);
  if (!body) return fail("eof", body.error());
  // The sub-reader sees only the body bytes, so element decoders cannot read into whatever follows
  // the delimited block.
  BufferReader in(*body, r.max_align(), 0, r.little_endian());
  auto n = in.read_u32();
  if (!n) return fail("eof", n.error());
  std::vector<T> out;
  // The claimed count is trusted only as far as the remaining bytes and kMaxReserved allow.
  out.reserve(std::min<std::size_t>({*n, in.remaining(), kMaxReserved}));
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto e = elem(in);
    if (!e) {
      // Element decoders that already return TypeLookupError pass their error through unchanged;
      // CdrDecodeError results are wrapped with this sequence's context.
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(e.error())>, TypeLookupError>)
        return std::unexpected(e.error());
      else
        return fail(context, e.error());
    }
    out.push_back(std::move(*e));
  }
  return out;
}

// Counterpart of read_ids: a counted sequence of identifiers inside a delimited wrapper.
EncodeResult write_ids(BufferWriter& w, const std::vector<TypeIdentifier>& ids) {
  return write_delimited(w, [&](BufferWriter& in) {
    return write_seq(in, ids, [](BufferWriter& o, const TypeIdentifier& t) { return t.encode_into(o); });
  });
}

LookupResult<std::vector<TypeIdentifier>> read_ids(BufferReader& r) {
  return read_delimited_seq<TypeIdentifier>(r, "type_id", [](BufferReader& in) { return read_type_id(in); });
}

}  // namespace

EncodeResult ContinuationPoint::encode_into(BufferWriter& w) const {
  // Length is written as a u32 followed by the raw bytes.
  if (bytes.size() > kMaxLength) return std::unexpected(out_of_range("continuation point exceeds 32 bytes"));
  w.write_u32(static_cast<std::uint32_t>(bytes.size()));
  w.write_bytes(bytes);
  return {};
}

LookupResult<ContinuationPoint> ContinuationPoint::decode_from(BufferReader& r) {
  const std::size_t at = r.position();
  auto n = r.read_u32();
  if (!n) return fail("eof", n.error());
  // The claimed length is checked before reading, so an oversized value fails as "decode" at the
  // length's offset rather than as "eof".
  if (*n > kMaxLength)
    return fail("decode", CdrDecodeError::invalid_string(at, "continuation point longer than 32 bytes"));
  auto b = r.read_bytes(*n);
  if (!b) return fail("eof", b.error());
  return ContinuationPoint{{b->begin(), b->end()}};
}

EncodeResult TypeIdentifierWithSize::encode_into(BufferWriter& w) const {
  // Wrapped in a delimited body; decode_from reads it back through decode_appendable.
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    VT_TRY(type_id.encode_into(in));
    in.write_u32(typeobject_serialized_size);
    return {};
  });
}

LookupResult<TypeIdentifierWithSize> TypeIdentifierWithSize::decode_from(BufferReader& r) {
  auto v = cdr::decode_appendable(r, [](BufferReader& in) -> DecodeResult<TypeIdentifierWithSize> {
    TypeIdentifierWithSize t;
    VT_READ(t.type_id, read_type_id(in));
    VT_READ(t.typeobject_serialized_size, in.read_u32());
    return t;
  });
  // Any inner failure other than end of data is labelled "ti_size".
  if (!v) return fail("ti_size", v.error());
  return std::move(*v);
}

EncodeResult GetTypesRequest::encode_into(BufferWriter& w) const {
  return write_ids(w, type_ids);
}

LookupResult<GetTypesRequest> GetTypesRequest::decode_from(BufferReader& r) {
  auto ids = read_ids(r);
  if (!ids) return std::unexpected(ids.error());
  return GetTypesRequest{std::move(*ids)};
}

EncodeResult GetTypesReply::encode_into(BufferWriter& w) const {
  return write_record_seq(w, types);
}

LookupResult<GetTypesReply> GetTypesReply::decode_from(BufferReader& r) {
  auto types = read_delimited_seq<TypeObject>(r, "decode",
                                              [](BufferReader& in) { return TypeObject::decode_from(in); });
  if (!types) return std::unexpected(types.error());
  return GetTypesReply{std::move(*types)};
}

EncodeResult GetTypeDependenciesRequest::encode_into(BufferWriter& w) const {
  // Identifiers come first and the continuation point follows; decode_from reads them in the same
  // order.
  VT_TRY(write_ids(w, type_ids));
  return continuation_point.encode_into(w);
}

LookupResult<GetTypeDependenciesRequest> GetTypeDependenciesRequest::decode_from(BufferReader& r) {
  GetTypeDependenciesRequest q;
  VT_READ(q.type_ids, read_ids(r));
  VT_READ(q.continuation_point, ContinuationPoint::decode_from(r));
  return q;
}

EncodeResult GetTypeDependenciesReply::encode_into(BufferWriter& w) const {
  VT_TRY(write_record_seq(w, dependent_typeids));
  return continuation_point.encode_into(w);
}

LookupResult<GetTypeDependenciesReply> GetTypeDependenciesReply::decode_from(BufferReader& r) {
  GetTypeDependenciesReply p;
  // Each element is a delimited TypeIdentifierWithSize whose own failures arrive already as
  // TypeLookupError.
  VT_READ(p.dependent_typeids, read_delimited_seq<TypeIdentifierWithSize>(r, "ti_size", [](BufferReader& in) {
            return TypeIdentifierWithSize::decode_from(in);
          }));
  VT_READ(p.continuation_point, ContinuationPoint::decode_from(r));
  return p;
}

}  // namespace vorlane::types
