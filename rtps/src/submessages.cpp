/*
 * Encodes and decodes the bodies of RTPS submessages, along with the sequence-number and
 * fragment-number bitmap sets they carry. Each write_body appends fields in wire order and derives
 * the flag byte from which optional parts are present. Each read_body checks the length of the
 * fixed part and reads fields at fixed offsets, in the byte order the E flag names. It then reads
 * the optional parts in the order their flags announce them. Helpers for INFO_TS and for padding
 * serialized payloads to four bytes close the file.
 */
#include "vorlane/rtps/submessages.hpp"

#include <algorithm>
#include <cstring>

namespace vorlane::rtps {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;

// The endianness flag bit, set when the body is written little-endian.
std::uint8_t e_flag(bool le) {
  return le ? kFlagEndianness : 0;
}

// Bit i of a most-significant-first bitmap.
bool bit(const std::vector<std::uint32_t>& words, std::uint32_t i) {
  // Bit 0 is the top bit of word 0, so i = 33 is bit 30 of word 1. An index past the stored words
  // reads as clear instead of going out of bounds.
  return i / 32 < words.size() && (words[i / 32] >> (31 - i % 32)) & 1u;
}
// Unlike bit, this does not check the word count; the caller must already have sized words to
// cover i.
void set_bit(std::vector<std::uint32_t>& words, std::uint32_t i) {
  words[i / 32] |= 1u << (31 - i % 32);
}

// A decoded bitmap: the declared bit count and the (num_bits + 31) / 32 words read for it.
struct Bitmap {
  std::uint32_t num_bits;
  std::vector<std::uint32_t> words;
};

// num_bits at `at`, then the words; the limit message depends on the set.
WireResult<ReadResult<Bitmap>> read_bitmap(Span body, std::size_t at, bool le, std::string_view limit_text) {
  const std::uint32_t n = wire::get_u32(body, at, le);
  // At most 256 bits, so at most 8 words, checked before anything is sized from n. Example: n = 40
  // needs 2 words, which is 8 bytes after the count.
  if (n > 256) return std::unexpected(WireError::out_of_range(limit_text));
  const std::size_t words = (n + 31) / 32;
  at += 4;
  // Both callers have already checked that the 4-byte count fits, so body.size() - at does not
  // wrap.
  if (body.size() - at < 4 * words) return std::unexpected(WireError::eof(4 * words, at));
  Bitmap b{n, {}};
  b.words.reserve(words);
  for (std::size_t i = 0; i < words; ++i) b.words.push_back(wire::get_u32(body, at + 4 * i, le));
  // next_offset points just past the last word, where the caller's next field starts.
  return ReadResult<Bitmap>{std::move(b), at + 4 * words};
}

std::optional<std::uint32_t> status_info_of(const std::optional<ParameterList>& qos) {
  if (!qos) return std::nullopt;
  const Parameter* p = qos->find(pid::kStatusInfo);
  if (p == nullptr || p->value.size() < 4) return std::nullopt;
  // An octet array, so its byte order is fixed: the flags sit in the last byte.
  return wire::get_u32(p->value, 0, false);
}

std::optional<std::array<std::uint8_t, 16>> key_hash_of(const std::optional<ParameterList>& qos) {
  if (!qos) return std::nullopt;
  const Parameter* p = qos->find(pid::kKeyHash);
  // Longer values are accepted; only the first 16 bytes are kept.
  if (p == nullptr || p->value.size() < 16) return std::nullopt;
  std::array<std::uint8_t, 16> out;
  std::copy_n(p->value.begin(), 16, out.begin());
  return out;
}

// Reader id first, then writer id, in every body below that carries both.
void put_header_ids(Bytes& out, EntityId reader, EntityId writer) {
  wire::put_entity_id(out, reader);
  wire::put_entity_id(out, writer);
}

}  // namespace

// Distance from base to sn without signed overflow; only meaningful when sn >= base.
static std::uint64_t distance(SequenceNumber base, SequenceNumber sn) {
  // Unsigned subtraction gives the exact gap even across zero (base -2 and sn 3 give 5), where
  // signed subtraction of extreme values could overflow.
  return static_cast<std::uint64_t>(sn.value) - static_cast<std::uint64_t>(base.value);
}

bool SequenceNumberSet::contains(SequenceNumber sn) const {
  if (sn < bitmap_base) return false;
  const std::uint64_t d = distance(bitmap_base, sn);
  // The d < num_bits test comes first, so the narrowing cast only sees values that fit.
  return d < num_bits && bit(bitmap, static_cast<std::uint32_t>(d));
}

bool SequenceNumberSet::insert(SequenceNumber sn) {
  // Numbers below the base, or kMaxBits or more above it, cannot be represented; false tells the
  // caller nothing was added. Growing num_bits to d + 1 keeps the new bit inside the declared
  // range.
  if (sn < bitmap_base || distance(bitmap_base, sn) >= kMaxBits) return false;
  const auto d = static_cast<std::uint32_t>(distance(bitmap_base, sn));
  if (d >= num_bits) num_bits = d + 1;
  // A set built by hand may carry fewer words than num_bits asks for; never write past them.
  const std::size_t words = (num_bits + 31) / 32;
  if (bitmap.size() < words) bitmap.resize(words, 0);
  set_bit(bitmap, d);
  return true;
}

std::vector<SequenceNumber> SequenceNumberSet::members() const {
  std::vector<SequenceNumber> out;
  for (std::uint32_t i = 0; i < num_bits; ++i) {
    if (!bit(bitmap, i)) continue;
    const std::uint64_t v = static_cast<std::uint64_t>(bitmap_base.value) + i;
    // Once base + i passes the largest int64, the wrapped value reads below the base, so the walk
    // stops there.
    if (static_cast<std::int64_t>(v) < bitmap_base.value) break;  // past the largest sequence number
    out.push_back(SequenceNumber{static_cast<std::int64_t>(v)});
  }
  return out;
}

void SequenceNumberSet::write_to(Bytes& out, bool le) const {
  wire::put_sn(out, bitmap_base, le);
  wire::put_u32(out, num_bits, le);
  // Emits exactly the word count that num_bits implies, padding with zeros when bitmap holds
  // fewer, so the reader's length check lines up.
  for (std::size_t i = 0; i < (num_bits + 31) / 32; ++i)
    wire::put_u32(out, i < bitmap.size() ? bitmap[i] : 0, le);
}

WireResult<ReadResult<SequenceNumberSet>> SequenceNumberSet::read_from(Span body, std::size_t at, bool le) {
  // 12 bytes cover the 8-byte base and the 4-byte numBits; the at > size test keeps the
  // subtraction from wrapping.
  if (at > body.size() || body.size() - at < 12) return std::unexpected(WireError::eof(12, at));
  SequenceNumberSet s;
  s.bitmap_base = wire::get_sn(body, at, le);
  auto bm = read_bitmap(body, at + 8, le, "SequenceNumberSet.numBits exceeds RTPS_BITMAP_MAX_BITS (256)");
  if (!bm) return std::unexpected(bm.error());
  s.num_bits = bm->value.num_bits;
  s.bitmap = std::move(bm->value.words);
  return ReadResult<SequenceNumberSet>{std::move(s), bm->next_offset};
}

FragmentNumberSet FragmentNumberSet::from_missing(FragmentNumber base,
                                                  std::span<const FragmentNumber> missing) {
  FragmentNumberSet s{base, 0, {}};
  // An empty list, or one whose last entry is below base, gives an empty set with num_bits 0.
  if (missing.empty() || missing.back() < base) return s;
  // The window runs from base up to missing.back(), capped at kMaxBits, and entries outside it are
  // left out. Example: base 5 with missing {5, 7, 9} gives num_bits 5, with bits 0, 2 and 4 set.
  s.num_bits =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{missing.back()} - base + 1, kMaxBits));
  s.bitmap.assign((s.num_bits + 31) / 32, 0);
  for (FragmentNumber m : missing)
    if (m >= base && m - base < s.num_bits) set_bit(s.bitmap, m - base);
  return s;
}

bool FragmentNumberSet::contains(FragmentNumber n) const {
  // Testing n >= bitmap_base first keeps n - bitmap_base from wrapping.
  return n >= bitmap_base && n - bitmap_base < num_bits && bit(bitmap, n - bitmap_base);
}

std::vector<FragmentNumber> FragmentNumberSet::members() const {
  std::vector<FragmentNumber> out;
  // The second condition ends the walk if bitmap_base + i wraps past the type's maximum.
  for (std::uint32_t i = 0; i < num_bits && bitmap_base + i >= bitmap_base; ++i)
    if (bit(bitmap, i)) out.push_back(bitmap_base + i);
  return out;
}

void FragmentNumberSet::write_to(Bytes& out, bool le) const {
  wire::put_u32(out, bitmap_base, le);
  wire::put_u32(out, num_bits, le);
  for (std::size_t i = 0; i < (num_bits + 31) / 32; ++i)
    wire::put_u32(out, i < bitmap.size() ? bitmap[i] : 0, le);
}

WireResult<ReadResult<FragmentNumberSet>> FragmentNumberSet::read_from(Span body, std::size_t at, bool le) {
  // 8 bytes cover the 4-byte base and the 4-byte numBits.
  if (at > body.size() || body.size() - at < 8) return std::unexpected(WireError::eof(8, at));
  FragmentNumberSet s;
  s.bitmap_base = wire::get_u32(body, at, le);
  auto bm = read_bitmap(body, at + 4, le, "FragmentNumberSet.numBits exceeds RTPS_BITMAP_MAX_BITS (256)");
  if (!bm) return std::unexpected(bm.error());
  s.num_bits = bm->value.num_bits;
  s.bitmap = std::move(bm->value.words);
  return ReadResult<FragmentNumberSet>{std::move(s), bm->next_offset};
}

// ---- DATA

namespace {
// DATA and DATA_FRAG: the inline QoS (when flagged) starts at qos_at and the data follows the bytes
// it actually consumed, whatever the parsed list would re-serialise to.
WireResult<SharedBytes> read_qos_then_bytes(Span body, std::size_t qos_at, bool has_qos, bool le,
                                            std::optional<ParameterList>& qos) {
  // With no inline QoS, the data starts at qos_at itself.
  std::size_t data_at = qos_at;
  if (has_qos) {
    auto parsed = ParameterList::parse(body.subspan(qos_at), le);
    if (!parsed) return std::unexpected(parsed.error());
    qos = std::move(parsed->list);
    data_at += parsed->consumed;
  }
  // When nothing follows the QoS, the result is a default SharedBytes.
  return data_at < body.size() ? SharedBytes(body.subspan(data_at)) : SharedBytes();
}
}  // namespace

EncodedBody DataSubmessage::write_body(bool le) const {
  EncodedBody out;
  // 20 bytes of fixed fields, then the payload, plus room for a short inline QoS list.
  out.body.reserve(20 + serialized_payload.size() + 64);
  wire::put_u16(out.body, extra_flags, le);
  // octetsToInlineQos counts the 16 bytes of ids and sequence number between this field and the
  // QoS, so the QoS starts at body offset 20.
  wire::put_u16(out.body, 16, le);
  put_header_ids(out.body, reader_id, writer_id);
  wire::put_sn(out.body, writer_sn, le);
  if (inline_qos) inline_qos->append_to(out.body, le);
  auto p = serialized_payload.span();
  out.body.insert(out.body.end(), p.begin(), p.end());
  // D announces serialized data; a dispose carried by inline QoS alone has none, and a set D with
  // nothing after the QoS is a malformed message to every receiver.
  out.flags = static_cast<std::uint8_t>(e_flag(le) | (inline_qos ? kFlagInlineQos : 0) |
                                        (p.empty() ? 0 : kFlagData) | (key_flag ? kFlagKey : 0) |
                                        (non_standard_payload ? kFlagNonStandardPayload : 0));
  return out;
}

WireResult<DataSubmessage> DataSubmessage::read_body_with_flags(Span body, std::uint8_t flags) {
  // The 20 bytes are extraFlags (2), octetsToInlineQos (2), the two entity ids (8) and the writer
  // sequence number (8).
  if (body.size() < 20) return std::unexpected(WireError::eof(20, 0));
  const bool le = flags & kFlagEndianness;
  DataSubmessage d;
  d.extra_flags = wire::get_u16(body, 0, le);
  // The offset is counted from the end of the 4-byte extraFlags/octetsToInlineQos pair. Example:
  // 16 gives qos_at 20, while anything below 16 would overlap the fixed fields and is rejected.
  const std::size_t qos_at = 4 + std::size_t{wire::get_u16(body, 2, le)};
  // Senders may put extra fields before the inline QoS; octetsToInlineQos says where it starts.
  if (qos_at < 20 || qos_at > body.size())
    return std::unexpected(WireError::out_of_range("DATA.octetsToInlineQos outside the submessage"));
  d.reader_id = wire::get_entity_id(body, 4);
  d.writer_id = wire::get_entity_id(body, 8);
  d.writer_sn = wire::get_sn(body, 12, le);
  auto payload = read_qos_then_bytes(body, qos_at, flags & kFlagInlineQos, le, d.inline_qos);
  if (!payload) return std::unexpected(payload.error());
  d.serialized_payload = std::move(*payload);
  d.key_flag = flags & kFlagKey;
  d.non_standard_payload = flags & kFlagNonStandardPayload;
  return d;
}

std::optional<std::uint32_t> DataSubmessage::status_info() const {
  return status_info_of(inline_qos);
}
std::optional<std::array<std::uint8_t, 16>> DataSubmessage::key_hash() const {
  return key_hash_of(inline_qos);
}

// ---- DATA_FRAG

EncodedBody DataFragSubmessage::write_body(bool le) const {
  EncodedBody out;
  // 32 fixed bytes, then the fragment bytes, plus slack for inline QoS.
  out.body.reserve(32 + fragment_bytes.size() + 64);
  wire::put_u16(out.body, extra_flags, le);
  // 28 bytes of ids, sequence number, fragmentStartingNum, fragmentsInSubmessage, fragmentSize and
  // sampleSize come before the QoS, so it starts at offset 32.
  wire::put_u16(out.body, 28, le);
  put_header_ids(out.body, reader_id, writer_id);
  wire::put_sn(out.body, writer_sn, le);
  wire::put_u32(out.body, fragment_starting_num, le);
  wire::put_u16(out.body, fragments_in_submessage, le);
  wire::put_u16(out.body, fragment_size, le);
  wire::put_u32(out.body, sample_size, le);
  // Q is set only together with the list it announces; a bare Q would make receivers read the
  // fragment as inline QoS.
  if (inline_qos) inline_qos->append_to(out.body, le);
  auto f = fragment_bytes.span();
  out.body.insert(out.body.end(), f.begin(), f.end());
  // The flag byte mirrors the stored booleans and whether inline QoS is present; flag_0x10 passes
  // through unchanged from a read.
  out.flags = static_cast<std::uint8_t>(
      e_flag(le) | (inline_qos ? kFlagInlineQos : 0) | (key_flag ? kFlagKey : 0) |
      (non_standard_payload ? kFlagNonStandardPayload : 0) | (flag_0x10 ? kFlag0x10 : 0));
  return out;
}

WireResult<DataFragSubmessage> DataFragSubmessage::read_body(Span body, std::uint8_t flags) {
  // 32 bytes hold the fixed fields written above, ending with sampleSize at offset 28.
  if (body.size() < 32) return std::unexpected(WireError::eof(32, 0));
  const bool le = flags & kFlagEndianness;
  DataFragSubmessage d;
  d.extra_flags = wire::get_u16(body, 0, le);
  const std::uint16_t otiq = wire::get_u16(body, 2, le);
  const bool q = flags & kFlagInlineQos;
  // Without inline QoS the fragments must start right after the fixed fields; with it, a larger
  // offset is allowed, as in DATA.
  if (!q && otiq != 28)
    return std::unexpected(WireError::out_of_range("DATA_FRAG.octetsToInlineQos must equal 28 when Q=false"));
  const std::size_t qos_at = 4 + std::size_t{otiq};
  if (qos_at < 32 || qos_at > body.size())
    return std::unexpected(WireError::out_of_range("DATA_FRAG.octetsToInlineQos outside the submessage"));
  d.reader_id = wire::get_entity_id(body, 4);
  d.writer_id = wire::get_entity_id(body, 8);
  d.writer_sn = wire::get_sn(body, 12, le);
  d.fragment_starting_num = wire::get_u32(body, 20, le);
  d.fragments_in_submessage = wire::get_u16(body, 24, le);
  d.fragment_size = wire::get_u16(body, 26, le);
  d.sample_size = wire::get_u32(body, 28, le);
  auto fragments = read_qos_then_bytes(body, qos_at, q, le, d.inline_qos);
  if (!fragments) return std::unexpected(fragments.error());
  d.fragment_bytes = std::move(*fragments);
  d.key_flag = flags & kFlagKey;
  d.non_standard_payload = flags & kFlagNonStandardPayload;
  d.flag_0x10 = flags & kFlag0x10;
  return d;
}

std::optional<std::uint32_t> DataFragSubmessage::status_info() const {
  return status_info_of(inline_qos);
}
std::optional<std::array<std::uint8_t, 16>> DataFragSubmessage::key_hash() const {
  return key_hash_of(inline_qos);
}

// ---- HEARTBEAT

EncodedBody HeartbeatSubmessage::write_body(bool le) const {
  EncodedBody out;
  put_header_ids(out.body, reader_id, writer_id);
  wire::put_sn(out.body, first_sn, le);
  wire::put_sn(out.body, last_sn, le);
  wire::put_u32(out.body, count, le);
  if (group_info) {
    wire::put_sn(out.body, group_info->current_gsn, le);
    wire::put_sn(out.body, group_info->first_gsn, le);
    wire::put_sn(out.body, group_info->last_gsn, le);
    const std::size_t n = group_info->writer_set.size();
    wire::put_u32(out.body, n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n), le);
    for (const auto& p : group_info->writer_set) wire::put_prefix(out.body, p);
  }
  // The G flag comes from the same test that decided whether group info was written, so the reader
  // knows to expect it.
  out.flags =
      static_cast<std::uint8_t>(e_flag(le) | (final_flag ? kFlagFinal : 0) |
                                (liveliness_flag ? kFlagLiveliness : 0) | (group_info ? kFlagGroupInfo : 0));
  return out;
}

WireResult<HeartbeatSubmessage> HeartbeatSubmessage::read_body(Span body, std::uint8_t flags) {
  // The 28 bytes are the two ids (8), firstSN (8), lastSN (8) and count (4).
  if (body.size() < 28) return std::unexpected(WireError::eof(28, 0));
  const bool le = flags & kFlagEndianness;
  HeartbeatSubmessage h;
  h.reader_id = wire::get_entity_id(body, 0);
  h.writer_id = wire::get_entity_id(body, 4);
  h.first_sn = wire::get_sn(body, 8, le);
  h.last_sn = wire::get_sn(body, 16, le);
  h.count = wire::get_u32(body, 24, le);
  h.final_flag = flags & kFlagFinal;
  h.liveliness_flag = flags & kFlagLiveliness;
  if (flags & kFlagGroupInfo) {
    // Group info adds three 8-byte sequence numbers and a 4-byte writer count, ending at offset
    // 56.
    if (body.size() < 56) return std::unexpected(WireError::eof(28, 28));
    HeartbeatGroupInfo g;
    g.current_gsn = wire::get_sn(body, 28, le);
    g.first_gsn = wire::get_sn(body, 36, le);
    g.last_gsn = wire::get_sn(body, 44, le);
    const std::uint64_t n = wire::get_u32(body, 52, le);
    // n is widened to 64 bits, so n * 12 cannot overflow; each writer prefix takes 12 bytes.
    // Example: n = 2 needs a body of at least 80 bytes.
    if (n * 12 > body.size() - 56)
      return std::unexpected(WireError::out_of_range("HEARTBEAT.groupInfo.writerSet length exceeds body"));
    g.writer_set.reserve(n);
    for (std::size_t i = 0; i < n; ++i) g.writer_set.push_back(wire::get_prefix(body, 56 + 12 * i));
    h.group_info = std::move(g);
  }
  return h;
}

// ---- HEARTBEAT_FRAG

EncodedBody HeartbeatFragSubmessage::write_body(bool le) const {
  EncodedBody out;
  put_header_ids(out.body, reader_id, writer_id);
  wire::put_sn(out.body, writer_sn, le);
  wire::put_u32(out.body, last_fragment_num, le);
  wire::put_u32(out.body, count, le);
  // HEARTBEAT_FRAG has no optional parts, so only the E flag is set.
  out.flags = e_flag(le);
  return out;
}

WireResult<HeartbeatFragSubmessage> HeartbeatFragSubmessage::read_body(Span body, std::uint8_t flags) {
  // The 24 bytes are the two ids (8), writerSN (8), lastFragmentNum (4) and count (4).
  if (body.size() < 24) return std::unexpected(WireError::eof(24, 0));
  const bool le = flags & kFlagEndianness;
  HeartbeatFragSubmessage h;
  h.reader_id = wire::get_entity_id(body, 0);
  h.writer_id = wire::get_entity_id(body, 4);
  h.writer_sn = wire::get_sn(body, 8, le);
  h.last_fragment_num = wire::get_u32(body, 16, le);
  h.count = wire::get_u32(body, 20, le);
  return h;
}

// ---- ACKNACK

EncodedBody AckNackSubmessage::write_body(bool le) const {
  EncodedBody out;
  // Ids 8, set base and numBits 12, the bitmap words, then count 4.
  out.body.reserve(8 + 12 + 4 * ((reader_sn_state.num_bits + 31) / 32) + 4);
  put_header_ids(out.body, reader_id, writer_id);
  reader_sn_state.write_to(out.body, le);
  wire::put_u32(out.body, count, le);
  out.flags = static_cast<std::uint8_t>(e_flag(le) | (final_flag ? kFlagFinal : 0));
  return out;
}

WireResult<AckNackSubmessage> AckNackSubmessage::read_body(Span body, std::uint8_t flags) {
  if (body.size() < 8) return std::unexpected(WireError::eof(8, 0));
  const bool le = flags & kFlagEndianness;
  AckNackSubmessage a;
  a.reader_id = wire::get_entity_id(body, 0);
  a.writer_id = wire::get_entity_id(body, 4);
  // The set's length depends on its numBits, so count is read wherever the set ends.
  auto s = SequenceNumberSet::read_from(body, 8, le);
  if (!s) return std::unexpected(s.error());
  a.reader_sn_state = std::move(s->value);
  // next_offset never exceeds the body size, so this subtraction does not wrap.
  if (body.size() - s->next_offset < 4) return std::unexpected(WireError::eof(4, s->next_offset));
  a.count = wire::get_u32(body, s->next_offset, le);
  a.final_flag = flags & kFlagFinal;
  return a;
}

// ---- NACK_FRAG

EncodedBody NackFragSubmessage::write_body(bool le) const {
  EncodedBody out;
  put_header_ids(out.body, reader_id, writer_id);
  wire::put_sn(out.body, writer_sn, le);
  fragment_number_state.write_to(out.body, le);
  wire::put_u32(out.body, count, le);
  out.flags = e_flag(le);
  return out;
}

WireResult<NackFragSubmessage> NackFragSubmessage::read_body(Span body, std::uint8_t flags) {
  // The 28 bytes are the ids (8), writerSN (8), the set's base and numBits (8) and count (4); the
  // set reader checks the bitmap words itself.
  if (body.size() < 28) return std::unexpected(WireError::eof(28, 0));
  const bool le = flags & kFlagEndianness;
  NackFragSubmessage n;
  n.reader_id = wire::get_entity_id(body, 0);
  n.writer_id = wire::get_entity_id(body, 4);
  n.writer_sn = wire::get_sn(body, 8, le);
  auto s = FragmentNumberSet::read_from(body, 16, le);
  if (!s) return std::unexpected(s.error());
  n.fragment_number_state = std::move(s->value);
  if (body.size() - s->next_offset < 4) return std::unexpected(WireError::eof(4, s->next_offset));
  n.count = wire::get_u32(body, s->next_offset, le);
  return n;
}

// ---- GAP

EncodedBody GapSubmessage::write_body(bool le) const {
  EncodedBody out;
  put_header_ids(out.body, reader_id, writer_id);
  wire::put_sn(out.body, gap_start, le);
  gap_list.write_to(out.body, le);
  if (group_info) {
    wire::put_sn(out.body, group_info->gap_start_gsn, le);
    wire::put_sn(out.body, group_info->gap_end_gsn, le);
  }
  // Optional parts go in a fixed order, group info then filtered count, and read_body follows that
  // order.
  if (filtered_count) wire::put_u32(out.body, *filtered_count, le);
  out.flags = static_cast<std::uint8_t>(e_flag(le) | (group_info ? kFlagGroupInfo : 0) |
                                        (filtered_count ? kFlagFilteredCount : 0));
  return out;
}

WireResult<GapSubmessage> GapSubmessage::read_body(Span body, std::uint8_t flags) {
  // 16 bytes cover the ids and gapStart; the set reader checks its own length.
  if (body.size() < 16) return std::unexpected(WireError::eof(16, 0));
  const bool le = flags & kFlagEndianness;
  GapSubmessage g;
  g.reader_id = wire::get_entity_id(body, 0);
  g.writer_id = wire::get_entity_id(body, 4);
  g.gap_start = wire::get_sn(body, 8, le);
  auto s = SequenceNumberSet::read_from(body, 16, le);
  if (!s) return std::unexpected(s.error());
  g.gap_list = std::move(s->value);
  std::size_t at = s->next_offset;
  if (flags & kFlagGroupInfo) {
    // Each optional part is read only if its flag is set, and at moves past it so the next part
    // starts in the right place.
    if (body.size() - at < 16) return std::unexpected(WireError::eof(16, at));
    g.group_info = GapGroupInfo{wire::get_sn(body, at, le), wire::get_sn(body, at + 8, le)};
    at += 16;
  }
  if (flags & kFlagFilteredCount) {
    if (body.size() - at < 4) return std::unexpected(WireError::eof(4, at));
    g.filtered_count = wire::get_u32(body, at, le);
  }
  return g;
}

// ---- INFO_REPLY

WireResult<ReadResult<std::vector<Locator>>> InfoReplySubmessage::read_locator_list(Span body, std::size_t at,
                                                                                    bool le) {
  if (at > body.size() || body.size() - at < 4) return std::unexpected(WireError::eof(4, at));
  // Widened to 64 bits so n * kWireSize cannot overflow before the comparison.
  const std::uint64_t n = wire::get_u32(body, at, le);
  at += 4;
  if (n * Locator::kWireSize > body.size() - at)
    return std::unexpected(WireError::out_of_range("InfoReply.locatorList length exceeds body"));
  std::vector<Locator> out;
  out.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i, at += Locator::kWireSize) {
    auto l = wire::get_locator(body, at, le);
    // A locator can still fail to decode after the length check, and the first failure ends the
    // whole read.
    if (!l) return std::unexpected(l.error());
    out.push_back(*l);
  }
  return ReadResult<std::vector<Locator>>{std::move(out), at};
}

WireResult<InfoReplySubmessage> InfoReplySubmessage::read_body(Span body, std::uint8_t flags) {
  const bool le = flags & kFlagEndianness;
  InfoReplySubmessage r;
  auto u = read_locator_list(body, 0, le);
  if (!u) return std::unexpected(u.error());
  r.unicast_locators = std::move(u->value);
  // The multicast list, when flagged, starts where the unicast list ended.
  if (flags & kFlagMulticast) {
    auto m = read_locator_list(body, u->next_offset, le);
    if (!m) return std::unexpected(m.error());
    r.multicast_locators = std::move(m->value);
  }
  return r;
}

// ---- INFO_DST

WireResult<InfoDestination> InfoDestination::read_body(Span body, std::uint8_t) {
  // The body is a 12-byte guid prefix; the flags play no part.
  if (body.size() < 12) return std::unexpected(WireError::eof(12, 0));
  return InfoDestination{wire::get_prefix(body, 0)};
}

// ---- INFO_REPLY_IP4

namespace {
Locator udp_v4_at(Span body, std::size_t at, bool le) {
  const std::uint32_t address = wire::get_u32(body, at, le);
  return Locator::udp_v4({static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                          static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)},
                         wire::get_u32(body, at + 4, le));
}
}  // namespace

WireResult<InfoReplyIp4> InfoReplyIp4::read_body(Span body, std::uint8_t flags) {
  const bool le = flags & kFlagEndianness;
  const bool multicast = flags & kFlagMulticast;
  // 8 bytes per locator: address, then port.
  const std::size_t needed = multicast ? 16 : 8;
  if (body.size() < needed) return std::unexpected(WireError::eof(needed, 0));
  InfoReplyIp4 r;
  r.unicast_locator = udp_v4_at(body, 0, le);
  if (multicast) r.multicast_locator = udp_v4_at(body, 8, le);
  return r;
}

std::array<std::uint8_t, 12> encode_info_ts(Time t) {
  // The timestamp is always little-endian, so the E flag is set and the length 8 is written low
  // byte first. Seconds and fraction follow, each least significant byte first.
  std::array<std::uint8_t, 12> out{submessage_id::kInfoTs, kFlagEndianness, 8, 0};
  // Seconds keep only their low 32 bits.
  const auto sec = static_cast<std::uint32_t>(t.seconds);
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<std::uint8_t>(sec >> (8 * i));
    out[8 + i] = static_cast<std::uint8_t>(t.fraction >> (8 * i));
  }
  return out;
}

std::vector<std::uint8_t> build_padded_payload(std::array<std::uint8_t, 2> enc, Span data) {
  // Pads the data to a multiple of 4 and records the pad count in the last options byte. Example:
  // 5 data bytes give pad 3 and a 12-byte result: 4 header bytes, 5 data bytes and 3 zeros.
  const std::size_t pad = (4 - data.size() % 4) % 4;
  Bytes out(4 + data.size() + pad, 0);
  out[0] = enc[0];
  out[1] = enc[1];
  out[3] = static_cast<std::uint8_t>(pad);
  // Skipped for empty data, since an empty span's pointer may be null and memcpy needs a valid
  // one.
  if (!data.empty()) std::memcpy(out.data() + 4, data.data(), data.size());
  return out;
}

WireResult<PayloadView> strip_payload_padding(Span payload) {
  if (payload.size() < 4) return std::unexpected(WireError::eof(4, 0));
  PayloadView v;
  v.encapsulation = {payload[0], payload[1]};
  v.options = {payload[2], payload[3]};
  // Only the low two bits of the last options byte count padding, so pad is 0 to 3 and is taken
  // off the end of the data.
  const std::size_t pad = payload[3] & 0x3;
  auto data = payload.subspan(4);
  // A pad longer than the data rejects the payload instead of underflowing.
  if (pad > data.size()) return std::unexpected(WireError::out_of_range("payload padding exceeds the data"));
  v.data = data.first(data.size() - pad);
  return v;
}

}  // namespace vorlane::rtps
