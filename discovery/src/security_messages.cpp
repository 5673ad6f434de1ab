/*
 * Decodes and encodes two little-endian CDR layouts: the participant generic message (two
 * identities, three GUIDs, a class id and a sequence of data holders) and the token (one data
 * holder on its own). CdrIn walks a byte span with 4- and 8-byte alignment counted from the span's
 * first byte, and it turns every failure into a SecurityError whose text comes from the Texts
 * table of its decoder. CdrOut appends the same layout. The decoders check size, count and length
 * caps before they reserve memory. The encoders check every string against the limits the decoders
 * apply before writing it. Only the generic message carries the 4-byte encapsulation header 00 01;
 * a token has none.
 */
#include "vorlane/discovery/security_messages.hpp"

#include <cstring>
#include <limits>
#include <optional>

#include "vorlane/foundation/utf8.hpp"

namespace vorlane::discovery {

namespace {

namespace gm = generic_message_limits;
namespace tk = token_limits;

// The texts of one decoder; a generic message and a token differ only in what they call each failure.
struct Texts {
  std::string_view truncated_u32;
  std::string_view truncated_string;
  std::string_view truncated_binary;
  std::string_view zero_length;
  std::string_view string_cap;
  std::string_view missing_nul;
  std::string_view not_utf8;
};

// The generic decoder reports one text for all three truncation cases. The token table tells them
// apart, and it gives a zero-length string and a missing NUL the same text.
constexpr Texts kGenericTexts{
    "generic_message: truncated",    "generic_message: truncated",
    "generic_message: truncated",    "generic_message: zero-length string (no NUL)",
    "generic_message: string > cap", "generic_message: missing terminating NUL",
    "generic_message: non-utf8",
};

constexpr Texts kTokenTexts{
    "token: truncated u32",      "token: truncated string",
    "token: truncated binary",   "token: string missing trailing NUL",
    "token: string exceeds cap", "token: string missing trailing NUL",
    "token: string not UTF-8",
};

// Little-endian CDR input; alignment is counted from the first byte of `bytes`.
class CdrIn {
 public:
  CdrIn(std::span<const std::uint8_t> bytes, const Texts& texts) : bytes_(bytes), texts_(texts) {}

  // align can move pos_ past the end: a 5-byte span read at position 5 for an i64 aligns to 8. The
  // guard returns 0 here so that the subtraction cannot wrap.
  std::size_t remaining() const { return pos_ >= bytes_.size() ? 0 : bytes_.size() - pos_; }

  SecurityResult<std::uint32_t> u32() {
    align(4);
    if (remaining() < 4) return std::unexpected(SecurityError{texts_.truncated_u32});
    std::uint32_t v = 0;
    // Assembles the value from the highest byte down, which makes the read little-endian: bytes 01
    // 00 00 00 give 1.
    for (int i = 3; i >= 0; --i) v = (v << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 4;
    return v;
  }

  SecurityResult<std::int64_t> i64() {
    align(8);
    // A short i64 reports the same truncated_u32 text as a short u32, and so does a short GUID
    // below.
    if (remaining() < 8) return std::unexpected(SecurityError{texts_.truncated_u32});
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | bytes_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 8;
    return static_cast<std::int64_t>(v);
  }

  // A GUID is 16 raw bytes with no alignment and no byte order applied.
  SecurityResult<rtps::Guid> guid() {
    if (remaining() < 16) return std::unexpected(SecurityError{texts_.truncated_u32});
    const auto g = rtps::Guid::from_bytes(std::span<const std::uint8_t, 16>(bytes_.data() + pos_, 16));
    pos_ += 16;
    return g;
  }

  // `field_cap` bounds the length field (NUL included); `cap_text` is what exceeding it is called.
  SecurityResult<std::string> string(std::uint32_t field_cap, std::string_view cap_text) {
    auto len = u32();
    if (!len) return std::unexpected(len.error());
    // An empty field has no room for the NUL; both decoders refuse it before looking at the cap.
    if (*len == 0) return std::unexpected(SecurityError{texts_.zero_length});
    if (*len > field_cap) return std::unexpected(SecurityError{cap_text});
    // The length field has already passed both the zero check and the cap, so this only guards
    // against a field that runs past the end of the span.
    if (remaining() < *len) return std::unexpected(SecurityError{texts_.truncated_string});
    const auto* p = bytes_.data() + pos_;
    // The last byte the length covers must be the NUL, and the text excludes it: a length of 4
    // over "abc\0" gives "abc".
    if (p[*len - 1] != 0) return std::unexpected(SecurityError{texts_.missing_nul});
    const std::string_view text(reinterpret_cast<const char*>(p), *len - 1);
    // pos_ advances only after every check passes; on any failure the caller abandons the whole
    // decode.
    if (!foundation::is_valid_utf8(text)) return std::unexpected(SecurityError{texts_.not_utf8});
    pos_ += *len;
    return std::string(text);
  }

  // Unlike a string, an octet field has no NUL, and a length of 0 is accepted and gives an empty
  // vector.
  SecurityResult<std::vector<std::uint8_t>> octets(std::size_t cap, std::string_view cap_text) {
    auto len = u32();
    if (!len) return std::unexpected(len.error());
    if (*len > cap) return std::unexpected(SecurityError{cap_text});
    if (remaining() < *len) return std::unexpected(SecurityError{texts_.truncated_binary});
    std::vector<std::uint8_t> v(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + *len));
    pos_ += *len;
    return v;
  }

 private:
  // Rounds pos_ up to a multiple of n: position 5 with n 4 becomes 8, and position 8 stays 8.
  void align(std::size_t n) { pos_ = (pos_ + n - 1) / n * n; }

  std::span<const std::uint8_t> bytes_;
  const Texts& texts_;
  std::size_t pos_ = 0;
};

// origin lets a prefix such as the encapsulation header stay out of the alignment count. With
// origin 4, an i64 that follows a 16-byte GUID lands 16 bytes into the body with no padding.
class CdrOut {
 public:
  std::vector<std::uint8_t> bytes;
  std::size_t origin = 0;  // alignment is counted from here

  // Pads with zero bytes until the body length is a multiple of n.
  void align(std::size_t n) {
    while ((bytes.size() - origin) % n != 0) bytes.push_back(0);
  }
  void u32(std::uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void i64(std::int64_t v) {
    align(8);
    const auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  void guid(const rtps::Guid& g) {
    const auto b = g.to_bytes();
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  // The length field counts the NUL, so "ab" is written as 3, then 'a', 'b', 0.
  void string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size() + 1));
    bytes.insert(bytes.end(), s.begin(), s.end());
    bytes.push_back(0);
  }
  void octets(std::span<const std::uint8_t> v) {
    u32(static_cast<std::uint32_t>(v.size()));
    bytes.insert(bytes.end(), v.begin(), v.end());
  }
};

// The smallest encoding of one entry of a sequence: a count nobody could have filled is refused
// before anything is reserved for it.
constexpr std::size_t kMinPropertyBytes = 2 * (4 + 1);
// A binary property needs at least a one-byte string (4 + 1) plus the length field of an empty
// octet value (4), which makes 9 bytes.
constexpr std::size_t kMinBinaryPropertyBytes = (4 + 1) + 4;

// Reads one data holder inside a generic message. Both property counts are bounded by the bytes
// left, not by a fixed number as in decode_token.
SecurityResult<DataHolder> read_holder_in_message(CdrIn& in) {
  DataHolder h;
  auto class_id = in.string(gm::kMaxStringField, kGenericTexts.string_cap);
  if (!class_id) return std::unexpected(class_id.error());
  h.class_id = std::move(*class_id);

  auto n = in.u32();
  if (!n) return std::unexpected(n.error());
  // Each property holds two strings of at least 5 bytes each, so with 100 bytes left any count
  // above 100 / 10 = 10 cannot fit and is refused.
  if (*n > in.remaining() / kMinPropertyBytes)
    return std::unexpected(SecurityError{kGenericTexts.truncated_u32});
  h.properties.reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto name = in.string(gm::kMaxStringField, kGenericTexts.string_cap);
    if (!name) return std::unexpected(name.error());
    auto value = in.string(gm::kMaxStringField, kGenericTexts.string_cap);
    if (!value) return std::unexpected(value.error());
    h.properties.emplace_back(std::move(*name), std::move(*value));
  }

  auto nb = in.u32();
  if (!nb) return std::unexpected(nb.error());
  // With 100 bytes left, the most binary properties that can fit is 100 / 9 = 11.
  if (*nb > in.remaining() / kMinBinaryPropertyBytes)
    return std::unexpected(SecurityError{kGenericTexts.truncated_u32});
  h.binary_properties.reserve(*nb);
  for (std::uint32_t i = 0; i < *nb; ++i) {
    auto name = in.string(gm::kMaxStringField, kGenericTexts.string_cap);
    if (!name) return std::unexpected(name.error());
    // The body cap bounds a value already.
    auto value = in.octets(gm::kMaxBody, kGenericTexts.truncated_binary);
    if (!value) return std::unexpected(value.error());
    h.binary_properties.push_back(BinaryProperty{std::move(*name), std::move(*value)});
  }
  return h;
}

// An identity is a GUID followed by an 8-aligned i64. The first identity of a message sits at body
// offsets 0 and 16, and the second at 24 and 40, so neither needs padding.
SecurityResult<MessageIdentity> read_identity(CdrIn& in) {
  auto g = in.guid();
  if (!g) return std::unexpected(g.error());
  auto sn = in.i64();
  if (!sn) return std::unexpected(sn.error());
  return MessageIdentity{*g, *sn};
}

// What the generic decoder would refuse in a string: checked on the way out.
std::optional<SecurityError> generic_string_error(std::string_view s) {
  if (s.size() + 1 > gm::kMaxStringField) return SecurityError{kGenericTexts.string_cap};
  if (!foundation::is_valid_utf8(s)) return SecurityError{kGenericTexts.not_utf8};
  return std::nullopt;
}

std::optional<SecurityError> token_string_error(std::string_view s) {
  if (s.size() + 1 > tk::kMaxStringField) return SecurityError{kTokenTexts.string_cap};
  if (!foundation::is_valid_utf8(s)) return SecurityError{kTokenTexts.not_utf8};
  return std::nullopt;
}

}  // namespace

// The total body size is refused before anything is parsed. Fields are read in wire order, and
// bytes left after the last holder are not examined.
SecurityResult<ParticipantGenericMessage> decode_generic_message(std::span<const std::uint8_t> body) {
  if (body.size() > gm::kMaxBody)
    return std::unexpected(SecurityError{"generic_message: payload exceeds DoS cap"});
  CdrIn in(body, kGenericTexts);
  ParticipantGenericMessage m;
  auto id = read_identity(in);
  if (!id) return std::unexpected(id.error());
  m.message_identity = *id;
  auto related = read_identity(in);
  if (!related) return std::unexpected(related.error());
  m.related_message_identity = *related;
  // The three GUIDs follow the identities in this order, each written straight into its field.
  for (rtps::Guid* g :
       {&m.destination_participant_guid, &m.destination_endpoint_guid, &m.source_endpoint_guid}) {
    auto v = in.guid();
    if (!v) return std::unexpected(v.error());
    *g = *v;
  }
  // The class id has a cap of its own; its length field counts the NUL like every other string's.
  auto class_id = in.string(static_cast<std::uint32_t>(gm::kMaxClassId + 1),
                            "generic_message: message_class_id exceeds 256 bytes");
  if (!class_id) return std::unexpected(class_id.error());
  m.message_class_id = std::move(*class_id);

  // The holder count has a fixed cap. Each holder's own counts are then bounded by the bytes that
  // remain.
  auto n = in.u32();
  if (!n) return std::unexpected(n.error());
  if (*n > gm::kMaxMessageData)
    return std::unexpected(SecurityError{"generic_message: message_data sequence too long"});
  m.message_data.reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto h = read_holder_in_message(in);
    if (!h) return std::unexpected(h.error());
    m.message_data.push_back(std::move(*h));
  }
  return m;
}

// Only the first two header bytes are checked; bytes 2 and 3 are skipped. The subspan restarts
// alignment at the body, which matches the origin of 4 that the encoder uses.
SecurityResult<ParticipantGenericMessage> decode_generic_payload(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4)
    return std::unexpected(SecurityError{"generic_message: encapsulation-header truncated"});
  if (payload[0] != 0x00 || payload[1] != 0x01)
    return std::unexpected(SecurityError{"generic_message: only CDR_LE encapsulation supported"});
  return decode_generic_message(payload.subspan(4));
}

SecurityResult<std::vector<std::uint8_t>> encode_generic_message(const ParticipantGenericMessage& m) {
  // The class id has its own cap of kMaxClassId. generic_string_error then also applies the
  // general string cap and the UTF-8 check to it.
  if (m.message_class_id.size() > gm::kMaxClassId)
    return std::unexpected(SecurityError{"generic_message: message_class_id exceeds 256 bytes"});
  if (auto e = generic_string_error(m.message_class_id)) return std::unexpected(*e);
  if (m.message_data.size() > gm::kMaxMessageData)
    return std::unexpected(SecurityError{"generic_message: message_data sequence too long"});
  // Every string is validated before any byte is written, so a bad name or value fails without a
  // partial encoding. Binary values are checked only through the body-size cap.
  for (const auto& h : m.message_data) {
    if (auto e = generic_string_error(h.class_id)) return std::unexpected(*e);
    for (const auto& [name, value] : h.properties) {
      if (auto e = generic_string_error(name)) return std::unexpected(*e);
      if (auto e = generic_string_error(value)) return std::unexpected(*e);
    }
    for (const auto& b : h.binary_properties)
      if (auto e = generic_string_error(b.name)) return std::unexpected(*e);
  }

  CdrOut out;
  // The encapsulation header, followed by origin 4 so that the header does not count toward
  // alignment or toward the body size.
  out.bytes = {0x00, 0x01, 0x00, 0x00};
  out.origin = 4;
  out.guid(m.message_identity.source_guid);
  out.i64(m.message_identity.sequence_number);
  out.guid(m.related_message_identity.source_guid);
  out.i64(m.related_message_identity.sequence_number);
  out.guid(m.destination_participant_guid);
  out.guid(m.destination_endpoint_guid);
  out.guid(m.source_endpoint_guid);
  out.string(m.message_class_id);
  // Counts are written as u32. message_data was bounded above, and the property counts are only
  // bounded indirectly by the body cap.
  out.u32(static_cast<std::uint32_t>(m.message_data.size()));
  for (const auto& h : m.message_data) {
    out.string(h.class_id);
    out.u32(static_cast<std::uint32_t>(h.properties.size()));
    for (const auto& [name, value] : h.properties) {
      out.string(name);
      out.string(value);
    }
    out.u32(static_cast<std::uint32_t>(h.binary_properties.size()));
    for (const auto& b : h.binary_properties) {
      out.string(b.name);
      out.octets(b.value);
    }
    // Each value is checked against the cap only once it is known how far it reaches.
    if (out.bytes.size() - out.origin > gm::kMaxBody)
      return std::unexpected(SecurityError{"generic_message: payload exceeds DoS cap"});
  }
  // Repeats the cap check for a message with no holders, since the check inside the loop never
  // runs in that case.
  if (out.bytes.size() - out.origin > gm::kMaxBody)
    return std::unexpected(SecurityError{"generic_message: payload exceeds DoS cap"});
  return std::move(out.bytes);
}

// A token has no encapsulation header, so alignment is counted from its first byte. Unlike the
// generic decoder, it uses fixed caps for property counts and binary value sizes.
SecurityResult<DataHolder> decode_token(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > tk::kMaxToken) return std::unexpected(SecurityError{"token: payload exceeds DoS cap"});
  CdrIn in(bytes, kTokenTexts);
  DataHolder h;
  auto class_id = in.string(tk::kMaxStringField, kTokenTexts.string_cap);
  if (!class_id) return std::unexpected(class_id.error());
  h.class_id = std::move(*class_id);

  auto n = in.u32();
  if (!n) return std::unexpected(n.error());
  // The count is refused before reserve, so a hostile count cannot allocate more than
  // kMaxProperties entries.
  if (*n > tk::kMaxProperties) return std::unexpected(SecurityError{"token: property count exceeds cap"});
  h.properties.reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) {
    auto name = in.string(tk::kMaxStringField, kTokenTexts.string_cap);
    if (!name) return std::unexpected(name.error());
    auto value = in.string(tk::kMaxStringField, kTokenTexts.string_cap);
    if (!value) return std::unexpected(value.error());
    h.properties.emplace_back(std::move(*name), std::move(*value));
  }

  auto nb = in.u32();
  if (!nb) return std::unexpected(nb.error());
  if (*nb > tk::kMaxBinaryProperties)
    return std::unexpected(SecurityError{"token: binary_property count exceeds cap"});
  h.binary_properties.reserve(*nb);
  for (std::uint32_t i = 0; i < *nb; ++i) {
    auto name = in.string(tk::kMaxStringField, kTokenTexts.string_cap);
    if (!name) return std::unexpected(name.error());
    auto value = in.octets(tk::kMaxBinaryValue, "token: binary value exceeds cap");
    if (!value) return std::unexpected(value.error());
    h.binary_properties.push_back(BinaryProperty{std::move(*name), std::move(*value)});
  }
  return h;
}

// Counts and the class id are checked before writing. Each property is checked just before it is
// written, and an error returns without the partially built bytes.
SecurityResult<std::vector<std::uint8_t>> encode_token(const DataHolder& h) {
  if (h.properties.size() > tk::kMaxProperties)
    return std::unexpected(SecurityError{"token: property count exceeds cap"});
  if (h.binary_properties.size() > tk::kMaxBinaryProperties)
    return std::unexpected(SecurityError{"token: binary_property count exceeds cap"});
  if (auto e = token_string_error(h.class_id)) return std::unexpected(*e);
  CdrOut out;
  out.string(h.class_id);
  out.u32(static_cast<std::uint32_t>(h.properties.size()));
  for (const auto& [name, value] : h.properties) {
    if (auto e = token_string_error(name)) return std::unexpected(*e);
    if (auto e = token_string_error(value)) return std::unexpected(*e);
    out.string(name);
    out.string(value);
  }
  out.u32(static_cast<std::uint32_t>(h.binary_properties.size()));
  for (const auto& b : h.binary_properties) {
    if (auto e = token_string_error(b.name)) return std::unexpected(*e);
    if (b.value.size() > tk::kMaxBinaryValue)
      return std::unexpected(SecurityError{"token: binary value exceeds cap"});
    out.string(b.name);
    out.octets(b.value);
    // The size is checked after each binary property, so an oversized token stops before anything
    // more is appended.
    if (out.bytes.size() > tk::kMaxToken)
      return std::unexpected(SecurityError{"token: payload exceeds DoS cap"});
  }
  if (out.bytes.size() > tk::kMaxToken)
    return std::unexpected(SecurityError{"token: payload exceeds DoS cap"});
  return std::move(out.bytes);
}

}  // namespace vorlane::discovery
