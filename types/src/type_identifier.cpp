/*
 * Builds, encodes and decodes type identifiers as a one-byte discriminator followed by a
 * kind-specific body. Strings, sequences, maps and arrays come in small/large pairs whose bounds
 * travel as one byte or four bytes, and the factory helpers pick the small kind when every bound
 * fits in 255. Nested element and key identifiers live in TypeIdentifierBox, a deep-copying owning
 * pointer, and are encoded and decoded recursively, with decoding capped at kMaxDepth. Encoding
 * rejects values the chosen discriminator cannot represent, while decoding accepts what the stream
 * claims but limits up-front allocation.
 */
#include "vorlane/types/type_identifier.hpp"

#include <algorithm>
#include <limits>

namespace vorlane::types {
namespace {

using cdr::CdrDecodeError;
using cdr::CdrEncodeError;

// Caps only the reservation for an array's dimension count read from the wire; the vector still
// grows past it if more bounds actually decode.
constexpr std::uint32_t kMaxReservedBounds = 4096;

CdrEncodeError out_of_range(std::string_view text) {
  return {CdrEncodeError::Kind::ValueOutOfRange, text};
}

// These kinds, together with kNone, have no body: only the discriminator byte is written and read.
bool is_primitive(std::uint8_t d) {
  return (d >= 0x01 && d <= 0x0D) || d == 0x10 || d == 0x11;
}
bool is_small(std::uint8_t d) {
  return (d & 1) == 0;
}  // every small/large pair has the small kind even

// A small kind writes the bound as a truncated u8, so encode_into rejects bounds above 255 for
// small kinds before calling this.
void write_bound(cdr::BufferWriter& w, std::uint8_t d, std::uint32_t v) {
  if (is_small(d))
    w.write_u8(static_cast<std::uint8_t>(v));
  else
    w.write_u32(v);
}

// Mirrors write_bound: one byte widened to u32 for small kinds, four bytes otherwise.
std::expected<std::uint32_t, CdrDecodeError> read_bound(cdr::BufferReader& r, std::uint8_t d) {
  if (is_small(d)) {
    auto v = r.read_u8();
    if (!v) return std::unexpected(v.error());
    return *v;
  }
  return r.read_u32();
}

}  // namespace

// Every constructor taking a value leaves the box non-empty. Copies allocate their own identifier,
// so nested identifiers are never shared between boxes.
TypeIdentifierBox::TypeIdentifierBox(const TypeIdentifier& v) : p_(std::make_unique<TypeIdentifier>(v)) {}
TypeIdentifierBox::TypeIdentifierBox(TypeIdentifier&& v)
    : p_(std::make_unique<TypeIdentifier>(std::move(v))) {}
TypeIdentifierBox::TypeIdentifierBox(const TypeIdentifierBox& o)
    : p_(o.p_ ? std::make_unique<TypeIdentifier>(*o.p_) : nullptr) {}
TypeIdentifierBox& TypeIdentifierBox::operator=(const TypeIdentifierBox& o) {
  if (this != &o) p_ = o.p_ ? std::make_unique<TypeIdentifier>(*o.p_) : nullptr;
  return *this;
}
TypeIdentifierBox::~TypeIdentifierBox() = default;
// Two empty boxes compare equal and an empty box never equals a full one; otherwise the
// identifiers are compared by value.
bool TypeIdentifierBox::operator==(const TypeIdentifierBox& o) const {
  if (!p_ || !o.p_) return p_ == o.p_;
  return *p_ == *o.p_;
}

// Bound 255 gives the small kind, bound 256 the large one.
TypeIdentifier TypeIdentifier::string8(std::uint32_t bound) {
  return TypeIdentifier{.discriminator = bound <= 255 ? ti::kString8Small : ti::kString8Large,
                        .bound = bound};
}

TypeIdentifier TypeIdentifier::sequence(PlainCollectionHeader h, std::uint32_t bound,
                                        TypeIdentifier element) {
  return TypeIdentifier{.discriminator = bound <= 255 ? ti::kSequenceSmall : ti::kSequenceLarge,
                        .bound = bound,
                        .header = h,
                        .element = std::move(element)};
}

// One bound above 255 makes the whole array large: {10, 300} gives kArrayLarge, with both bounds
// written as u32. An empty bounds list counts as small.
TypeIdentifier TypeIdentifier::array(PlainCollectionHeader h, std::vector<std::uint32_t> bounds,
                                     TypeIdentifier element) {
  const bool small = std::all_of(bounds.begin(), bounds.end(), [](std::uint32_t b) { return b <= 255; });
  return TypeIdentifier{.discriminator = small ? ti::kArraySmall : ti::kArrayLarge,
                        .array_bounds = std::move(bounds),
                        .header = h,
                        .element = std::move(element)};
}

std::expected<void, CdrEncodeError> TypeIdentifier::encode_into(cdr::BufferWriter& w) const {
  const std::uint8_t d = discriminator;
  // A missing element or key box is an encode error rather than a silent omission.
  auto nested = [&](const TypeIdentifierBox& b) -> std::expected<void, CdrEncodeError> {
    if (!b) return std::unexpected(out_of_range("type identifier element missing"));
    return b->encode_into(w);
  };
  auto header_out = [&] {
    w.write_u8(header.equiv_kind);
    w.write_u16(header.element_flags);
  };
  if (d == ti::kNone || is_primitive(d)) {
    w.write_u8(d);
    return {};
  }
  switch (d) {
    case ti::kString8Small:
    case ti::kString16Small:
    case ti::kString8Large:
    case ti::kString16Large:
      // String kinds carry no header or element: just the discriminator and the bound.
      if (is_small(d) && bound > 255) return std::unexpected(out_of_range("small bound exceeds 255"));
      w.write_u8(d);
      write_bound(w, d, bound);
      return {};
    case ti::kSequenceSmall:
    case ti::kSequenceLarge:
      if (is_small(d) && bound > 255) return std::unexpected(out_of_range("small bound exceeds 255"));
      w.write_u8(d);
      header_out();
      write_bound(w, d, bound);
      return nested(element);
    case ti::kArraySmall:
    case ti::kArrayLarge:
      // The dimension count is written below as a u32.
      if (array_bounds.size() >= std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(out_of_range("plain array dimensions length exceeds u32::MAX"));
      if (is_small(d) &&
          std::any_of(array_bounds.begin(), array_bounds.end(), [](std::uint32_t b) { return b > 255; }))
        return std::unexpected(out_of_range("small bound exceeds 255"));
      w.write_u8(d);
      header_out();
      w.write_u32(static_cast<std::uint32_t>(array_bounds.size()));
      for (std::uint32_t b : array_bounds) write_bound(w, d, b);
      return nested(element);
    case ti::kMapSmall:
    case ti::kMapLarge: {
      if (is_small(d) && bound > 255) return std::unexpected(out_of_range("small bound exceeds 255"));
      w.write_u8(d);
      header_out();
      write_bound(w, d, bound);
      // Map layout is header, bound, element, key_flags, key; the decoder reads the same order.
      if (auto e = nested(element); !e) return e;
      w.write_u16(key_flags);
      return nested(key);
    }
    case ti::kStronglyConnectedComponent:
      // Requires scc_index < scc_length: length 3 accepts index 2 and rejects index 3.
      if (scc_length < 0 || scc_index >= scc_length)
        return std::unexpected(out_of_range("SCC scc_length/scc_index invalid"));
      if (scc_equiv_kind != ti::kMinimalHash && scc_equiv_kind != ti::kCompleteHash)
        return std::unexpected(out_of_range("SCC equivalence kind invalid"));
      // The component's hash is itself a tagged union: its equivalence kind precedes the 14 bytes.
      w.write_u8(d);
      w.write_u8(scc_equiv_kind);
      // Written raw, with no length prefix; the decoder reads exactly 14 bytes back.
      w.write_bytes(hash);
      w.write_i32(scc_length);
      w.write_i32(scc_index);
      return {};
    case ti::kMinimalHash:
    case ti::kCompleteHash:
      w.write_u8(d);
      w.write_bytes(hash);
      return {};
    default:
      return std::unexpected(out_of_range("unknown type identifier discriminator"));
  }
}

// Reads the u8 equivalence kind and then the u16 element flags, the order header_out writes them.
std::expected<PlainCollectionHeader, CdrDecodeError> decode_collection_header(cdr::BufferReader& r) {
  auto k = r.read_u8();
  if (!k) return std::unexpected(k.error());
  auto f = r.read_u16();
  if (!f) return std::unexpected(f.error());
  return PlainCollectionHeader{*k, *f};
}

// Each nested element or key decode passes depth + 1. Past kMaxDepth the decode fails with a
// length-exceeds error at the current position before consuming anything.
std::expected<TypeIdentifier, CdrDecodeError> TypeIdentifier::decode_with_depth(cdr::BufferReader& r,
                                                                                std::uint32_t depth) {
  if (depth > kMaxDepth) return std::unexpected(CdrDecodeError::length_exceeds(16, 0, r.position()));
  // Kept so an unknown discriminator is reported at its own byte rather than after it.
  const std::size_t start = r.position();
  auto dr = r.read_u8();
  if (!dr) return std::unexpected(dr.error());
  TypeIdentifier t;
  t.discriminator = *dr;
  const std::uint8_t d = *dr;
  // Body-less kinds return with only the discriminator set.
  if (d == ti::kNone || is_primitive(d)) return t;

  auto read_element = [&](TypeIdentifierBox& into) -> std::expected<void, CdrDecodeError> {
    auto e = decode_with_depth(r, depth + 1);
    if (!e) return std::unexpected(e.error());
    into = std::move(*e);
    return {};
  };
  auto read_hash = [&]() -> std::expected<void, CdrDecodeError> {
    auto h = r.read_bytes(14);
    if (!h) return std::unexpected(h.error());
    std::copy(h->begin(), h->end(), t.hash.begin());
    return {};
  };
// Local to this function and undefined after the switch.
#define VORLANE_TRY(expr)                                              \
  do {                                                                 \
    auto vorlane_try_r = (expr);                                       \
    if (!vorlane_try_r) return std::unexpected(vorlane_try_r.error()); \
  } while (0)

  switch (d) {
    case ti::kString8Small:
    case ti::kString8Large:
    case ti::kString16Small:
    case ti::kString16Large: {
      auto b = read_bound(r, d);
      if (!b) return std::unexpected(b.error());
      t.bound = *b;
      return t;
    }
    case ti::kSequenceSmall:
    case ti::kSequenceLarge:
    case ti::kMapSmall:
    case ti::kMapLarge: {
      auto h = decode_collection_header(r);
      if (!h) return std::unexpected(h.error());
      t.header = *h;
      auto b = read_bound(r, d);
      if (!b) return std::unexpected(b.error());
      t.bound = *b;
      VORLANE_TRY(read_element(t.element));
      // Maps share the sequence layout up to the element, then add key_flags and the key.
      if (d == ti::kMapSmall || d == ti::kMapLarge) {
        auto kf = r.read_u16();
        if (!kf) return std::unexpected(kf.error());
        t.key_flags = *kf;
        VORLANE_TRY(read_element(t.key));
      }
      return t;
    }
    case ti::kArraySmall:
    case ti::kArrayLarge: {
      auto h = decode_collection_header(r);
      if (!h) return std::unexpected(h.error());
      t.header = *h;
      auto n = r.read_u32();
      if (!n) return std::unexpected(n.error());
      const std::size_t per = is_small(d) ? 1 : 4;
      // A count is only a claim: reserve what the remaining bytes could hold at most.
      t.array_bounds.reserve(std::min<std::size_t>({*n, r.remaining() / per, kMaxReservedBounds}));
      for (std::uint32_t i = 0; i < *n; ++i) {
        auto b = read_bound(r, d);
        if (!b) return std::unexpected(b.error());
        t.array_bounds.push_back(*b);
      }
      VORLANE_TRY(read_element(t.element));
      return t;
    }
    case ti::kStronglyConnectedComponent: {
      // Recorded so an invalid kind is reported at the kind byte, not at the discriminator.
      const std::size_t kind_at = r.position();
      auto kind = r.read_u8();
      if (!kind) return std::unexpected(kind.error());
      if (*kind != ti::kMinimalHash && *kind != ti::kCompleteHash)
        return std::unexpected(CdrDecodeError::invalid_string(kind_at, "unknown SCC equivalence kind"));
      t.scc_equiv_kind = *kind;
      VORLANE_TRY(read_hash());
      auto len = r.read_i32();
      if (!len) return std::unexpected(len.error());
      auto idx = r.read_i32();
      if (!idx) return std::unexpected(idx.error());
      t.scc_length = *len;
      t.scc_index = *idx;
      return t;
    }
    case ti::kMinimalHash:
    case ti::kCompleteHash:
      // Minimal and complete hash kinds read only the 14 hash bytes after the discriminator.
      VORLANE_TRY(read_hash());
      return t;
    default:
      return std::unexpected(CdrDecodeError::invalid_string(start, "unknown type identifier discriminator"));
  }
#undef VORLANE_TRY
}

}  // namespace vorlane::types
