#pragma once
// XCDR2 building blocks shared by the type object and type lookup codecs.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vorlane/types/type_object.hpp"

#define VT_TRY(expr)                                            \
  do {                                                          \
    auto&& vt_r = (expr);                                       \
    if (!vt_r) return std::unexpected(std::move(vt_r).error()); \
  } while (0)
#define VT_READ(lhs, expr)                                      \
  do {                                                          \
    auto vt_v = (expr);                                         \
    if (!vt_v) return std::unexpected(std::move(vt_v).error()); \
    lhs = std::move(*vt_v);                                     \
  } while (0)

namespace vorlane::types::detail {

using cdr::BufferReader;
using cdr::BufferWriter;
using cdr::CdrDecodeError;
using cdr::CdrEncodeError;

inline constexpr std::size_t kMaxReserved = 4096;
inline constexpr std::string_view kSeqLimit = "sequence length exceeds u32::MAX";

inline CdrEncodeError out_of_range(std::string_view text) {
  return {CdrEncodeError::Kind::ValueOutOfRange, text};
}

inline bool fits_u32(std::size_t n) {
  return n < std::numeric_limits<std::uint32_t>::max();
}

// An appendable record or a sequence of non-primitive elements: the body goes into its own buffer
// so that its length can precede it.
template <typename F>
EncodeResult write_delimited(BufferWriter& w, F&& body) {
  BufferWriter inner(w.max_align(), 0, w.little_endian());
  if (auto r = body(inner); !r) return r;
  if (!fits_u32(inner.size()))
    return std::unexpected(out_of_range("appendable struct body exceeds u32::MAX"));
  w.write_u32(static_cast<std::uint32_t>(inner.size()));
  w.write_bytes(inner.bytes());
  return {};
}

template <typename T, typename F>
EncodeResult write_seq(BufferWriter& w, const std::vector<T>& v, F&& elem,
                       std::string_view limit = kSeqLimit) {
  if (!fits_u32(v.size())) return std::unexpected(out_of_range(limit));
  w.write_u32(static_cast<std::uint32_t>(v.size()));
  for (const T& e : v) VT_TRY(elem(w, e));
  return {};
}

// Sequence of records: XCDR2 puts a DHEADER before any sequence whose elements are not primitives.
template <typename T>
EncodeResult write_record_seq(BufferWriter& w, const std::vector<T>& v) {
  return write_delimited(w, [&](BufferWriter& in) {
    return write_seq(in, v, [](BufferWriter& o, const T& e) { return e.encode_into(o); });
  });
}

template <typename T, typename F>
DecodeResult<std::vector<T>> read_seq(BufferReader& r, F&& elem) {
  auto n = r.read_u32();
  if (!n) return std::unexpected(n.error());
  std::vector<T> out;
  // A count is only a claim: what is reserved up front stays small, the data decides the rest.
  out.reserve(std::min<std::size_t>(*n, kMaxReserved));
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto e = elem(r);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

template <typename T>
DecodeResult<std::vector<T>> read_record_seq(BufferReader& r) {
  return cdr::decode_appendable(r, [](BufferReader& in) { return read_seq<T>(in, &T::decode_from); });
}

inline void write_hash4(BufferWriter& w, const NameHash& h) {
  w.write_bytes(h);
}

inline DecodeResult<NameHash> read_hash4(BufferReader& r) {
  auto b = r.read_bytes(4);
  if (!b) return std::unexpected(b.error());
  NameHash h{};
  std::copy(b->begin(), b->end(), h.begin());
  return h;
}

inline DecodeResult<TypeIdentifier> read_type_id(BufferReader& r) {
  return TypeIdentifier::decode_with_depth(r, 0);
}

// Optional member of a final or appendable record: presence octet, then the value.
template <typename T, typename F>
EncodeResult write_optional(BufferWriter& w, const std::optional<T>& v, F&& value) {
  w.write_bool(v.has_value());
  if (v) return value(w, *v);
  return {};
}

template <typename T, typename F>
DecodeResult<std::optional<T>> read_optional(BufferReader& r, F&& value) {
  auto present = r.read_u8();
  if (!present) return std::unexpected(present.error());
  if (*present == 0) return std::optional<T>{};
  auto v = value(r);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>{std::move(*v)};
}

inline EncodeResult write_string(BufferWriter& w, const std::string& s) {
  return w.write_string(s);
}

// Builtin member annotations: an all-absent set is written as absent and read back as absent.
EncodeResult write_member_annotations(BufferWriter& w,
                                      const std::optional<AppliedBuiltinMemberAnnotations>& a);
DecodeResult<std::optional<AppliedBuiltinMemberAnnotations>> read_member_annotations(BufferReader& r);

}  // namespace vorlane::types::detail
