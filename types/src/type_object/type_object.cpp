// The two type-object unions, the equivalence-kind wrapper and the hashes computed from them.
#include <openssl/evp.h>

#include <utility>

#include "type_object/codec.hpp"

namespace vorlane::types {

using namespace detail;

namespace {

// Wire octet of each variant alternative, in the variants' order.
constexpr std::uint8_t kKinds[] = {tk::kAlias,    tk::kAnnotation, tk::kStructure, tk::kUnion, tk::kBitset,
                                   tk::kSequence, tk::kArray,      tk::kMap,       tk::kEnum,  tk::kBitmask};

// Writes the kind octet for the active alternative ahead of its body, because the decoder needs
// that octet to pick which alternative to build. For example, a structure alternative at index 2
// writes tk::kStructure and then the structure's own encoding.
template <typename Object>
EncodeResult encode_object(BufferWriter& w, const Object& o) {
  w.write_u8(kKinds[o.value.index()]);
  return std::visit([&](const auto& v) { return v.encode_into(w); }, o.value);
}

// Expands one conditional per alternative index. Only the index equal to the runtime `index`
// decodes and stores its result, and every other index does nothing. If no index matches, the
// default empty error stays in `out`, but decode_object passes only indices found in kKinds.
template <typename Object, std::size_t... I>
DecodeResult<Object> decode_alternative(BufferReader& r, std::size_t index, std::index_sequence<I...>) {
  DecodeResult<Object> out = std::unexpected(CdrDecodeError{});
  ((index == I ? (void)(out = [&]() -> DecodeResult<Object> {
     using Alt = std::variant_alternative_t<I, decltype(Object{}.value)>;
     auto v = Alt::decode_from(r);
     if (!v) return std::unexpected(v.error());
     Object o;
     // Emplacing by position stores the value in slot I, which is the slot the kind octet
     // selected.
     o.value.template emplace<I>(std::move(*v));
     return o;
   }())
               : (void)0),
   ...);
  return out;
}

template <typename Object>
DecodeResult<Object> decode_object(BufferReader& r) {
  // The offset is taken before the octet is read, so an unknown-kind error points at the kind
  // octet itself and not past it.
  const std::size_t at = r.position();
  auto k = r.read_u8();
  if (!k) return std::unexpected(k.error());
  // A linear scan over the ten kind octets turns the octet back into a variant index.
  for (std::size_t i = 0; i < std::size(kKinds); ++i)
    if (kKinds[i] == *k)
      return decode_alternative<Object>(r, i, std::make_index_sequence<std::size(kKinds)>{});
  return std::unexpected(CdrDecodeError::invalid_string(at, "unknown type object kind"));
}

}  // namespace

// Returns the same octet that encode_object writes for this alternative.
std::uint8_t MinimalTypeObject::kind() const {
  return kKinds[value.index()];
}
EncodeResult MinimalTypeObject::encode_into(BufferWriter& w) const {
  return encode_object(w, *this);
}
DecodeResult<MinimalTypeObject> MinimalTypeObject::decode_from(BufferReader& r) {
  return decode_object<MinimalTypeObject>(r);
}

std::uint8_t CompleteTypeObject::kind() const {
  return kKinds[value.index()];
}
EncodeResult CompleteTypeObject::encode_into(BufferWriter& w) const {
  return encode_object(w, *this);
}
DecodeResult<CompleteTypeObject> CompleteTypeObject::decode_from(BufferReader& r) {
  return decode_object<CompleteTypeObject>(r);
}

// The type object union is appendable, so peers delimit it; the hash covers that DHEADER too.
EncodeResult TypeObject::encode_into(BufferWriter& w) const {
  // The equivalence-kind octet sits inside the delimited body, ahead of the inner object's own
  // kind octet. The encoding is therefore the DHEADER, then the equivalence kind, then the object
  // kind, then the body.
  return write_delimited(w, [&](BufferWriter& in) -> EncodeResult {
    in.write_u8(equivalence_kind());
    return std::visit([&](const auto& v) { return v.encode_into(in); }, value);
  });
}

DecodeResult<TypeObject> TypeObject::decode_from(BufferReader& r) {
  // The DHEADER is left to decode_appendable. This lambda decodes only the body that encode_into
  // wrote inside write_delimited.
  return cdr::decode_appendable(r, [](BufferReader& in) -> DecodeResult<TypeObject> {
    const std::size_t at = in.position();
    auto ek = in.read_u8();
    if (!ek) return std::unexpected(ek.error());
    TypeObject t;
    // Only ti::kMinimalHash and ti::kCompleteHash select a union. Any other octet is reported at
    // its own offset.
    if (*ek == ti::kMinimalHash) {
      auto m = MinimalTypeObject::decode_from(in);
      if (!m) return std::unexpected(m.error());
      t.value = std::move(*m);
    } else if (*ek == ti::kCompleteHash) {
      auto c = CompleteTypeObject::decode_from(in);
      if (!c) return std::unexpected(c.error());
      t.value = std::move(*c);
    } else {
      return std::unexpected(CdrDecodeError::invalid_string(at, "unknown equivalence kind"));
    }
    return t;
  });
}

// compute_equivalence_hash digests exactly these bytes, so changing this writer's settings would
// change every computed identifier.
std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> TypeObject::to_bytes_le() const {
  BufferWriter w(8, 0, true);
  VT_TRY(encode_into(w));
  return std::move(w).take();
}

namespace {

// EVP_Digest writes into a buffer sized for the largest digest. The result is accepted only when
// the call returns 1 and reports exactly 16 bytes, and then those 16 bytes are copied out.
std::expected<std::array<std::uint8_t, 16>, EquivalenceHashError> md5(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1 || len != 16)
    return std::unexpected(EquivalenceHashError{"MD5 digest failed"});
  std::array<std::uint8_t, 16> d{};
  std::copy_n(out.begin(), 16, d.begin());
  return d;
}

}  // namespace

// The identifier is the leading h.size() bytes of the MD5 of the full serialized TypeObject,
// DHEADER included. The tests encode such hashes as 14 bytes, so 2 of the 16 digest bytes are
// dropped.
std::expected<EquivalenceHash, EquivalenceHashError> compute_equivalence_hash(const TypeObject& object) {
  auto bytes = object.to_bytes_le();
  // An encode failure becomes a hash error that keeps the encoder's message text.
  if (!bytes) return std::unexpected(EquivalenceHashError{bytes.error().text});
  auto d = md5(*bytes);
  if (!d) return std::unexpected(d.error());
  EquivalenceHash h{};
  std::copy_n(d->begin(), h.size(), h.begin());
  return h;
}

std::expected<TypeIdentifier, EquivalenceHashError> identifier_of(const TypeObject& object) {
  auto h = compute_equivalence_hash(object);
  if (!h) return std::unexpected(h.error());
  // The identifier's kind follows the object's kind, so a minimal object never receives a complete
  // identifier.
  return object.is_minimal() ? TypeIdentifier::minimal(*h) : TypeIdentifier::complete(*h);
}

std::expected<NameHash, EquivalenceHashError> compute_name_hash(std::string_view name) {
  // Only the name's own bytes are hashed, with no terminator. The digest is then cut to the
  // NameHash size in the same way as the equivalence hash.
  auto d = md5(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
  if (!d) return std::unexpected(d.error());
  NameHash h{};
  std::copy_n(d->begin(), h.size(), h.begin());
  return h;
}

}  // namespace vorlane::types
