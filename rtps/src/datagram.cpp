/*
 * Decodes a received datagram into its RTPS header and a list of parsed submessages, and encodes
 * datagrams made of DATA submessages. decode_datagram checks the header, then repeatedly frames
 * one submessage at the current offset and passes the frame to decode_submessage, which dispatches
 * on the id to that type's body reader. The first error ends decoding and is returned in place of
 * a partial list. A HeaderExtension is recognised only when the header's protocol version is 2.5
 * or later, and is accepted only as the first submessage.
 */
#include "vorlane/rtps/datagram.hpp"

#include <cstring>

#include "submessage_decoder.hpp"

namespace vorlane::rtps {
namespace detail {

using Span = std::span<const std::uint8_t>;

// Worked cases: 2.4 gives false, 2.5 gives true, 3.0 gives true.
bool header_extension_known(ProtocolVersion v) {
  return v.major > 2 || (v.major == 2 && v.minor >= 5);
}

// Layout: the magic at bytes 0..3, version at 4..5, vendor at 6..7 and prefix from byte 8. A short
// buffer reports eof needing kRtpsHeaderSize at offset 0.
WireResult<RtpsHeader> decode_header(Span b) {
  if (b.size() < kRtpsHeaderSize) return std::unexpected(WireError::eof(kRtpsHeaderSize, 0));
  if (std::memcmp(b.data(), "RTPS", 4) != 0)
    return std::unexpected(WireError::invalid_magic({b[0], b[1], b[2], b[3]}));
  return RtpsHeader{{b[4], b[5]}, VendorId{{b[6], b[7]}}, wire::get_prefix(b, 8)};
}

// at must not exceed b.size(); decode_datagram calls this only while at < b.size().
WireResult<SubmessageFrame> frame_submessage(Span b, std::size_t at) {
  if (b.size() - at < 4) return std::unexpected(WireError::eof(4, at));
  SubmessageFrame f;
  f.id = b[at];
  f.flags = b[at + 1];
  const std::uint16_t len = wire::get_u16(b, at + 2, f.flags & kFlagEndianness);
  f.body_at = at + 4;
  // Zero means "to the end of the message", except for PAD and INFO_TS, whose bodies may be empty
  // in the middle of a message.
  const bool may_be_empty = f.id == submessage_id::kPad || f.id == submessage_id::kInfoTs;
  // Worked case: a DATA with length 0 at offset 20 of a 100-byte datagram ends at 100 with a
  // 76-byte body, while a zero-length PAD ends at at + 4 with an empty body.
  f.end = len == 0 && !may_be_empty ? b.size() : f.body_at + len;
  // needed is the shortfall: a length of 40 with 30 bytes left after the submessage header gives
  // needed 10.
  if (f.end > b.size()) return std::unexpected(WireError::eof(f.end - b.size(), at));
  f.body = b.subspan(f.body_at, f.end - f.body_at);
  return f;
}

namespace {

// Moves a body reader's success into the ParsedSubmessage variant and passes any error through
// unchanged.
template <typename T>
WireResult<ParsedSubmessage> wrap(WireResult<T>&& r) {
  if (!r) return std::unexpected(r.error());
  return ParsedSubmessage(std::in_place_type<T>, std::move(*r));
}

// DATA and DATA_FRAG carrying inline QoS we must understand but do not are refused as a whole.
template <typename T>
WireResult<ParsedSubmessage> wrap_with_qos(WireResult<T>&& r) {
  // The must-understand check runs only after a successful parse that produced inline QoS; parse
  // errors go straight to wrap.
  if (r && r->inline_qos) {
    if (auto v = validate_must_understand_in_data_pipeline(*r->inline_qos); !v)
      return std::unexpected(v.error());
  }
  return wrap(std::move(r));
}

}  // namespace

// he_known comes from the header version. first is true only while no submessage has been decoded
// yet.
WireResult<ParsedSubmessage> decode_submessage(const SubmessageFrame& f, bool he_known, bool first) {
  const Span body = f.body;
  const std::uint8_t flags = f.flags;
  const bool le = flags & kFlagEndianness;
  switch (f.id) {
    case submessage_id::kData:
      return wrap_with_qos(DataSubmessage::read_body_with_flags(body, flags));
    case submessage_id::kDataFrag:
      return wrap_with_qos(DataFragSubmessage::read_body(body, flags));
    case submessage_id::kHeartbeat:
      return wrap(HeartbeatSubmessage::read_body(body, flags));
    case submessage_id::kHeartbeatFrag:
      return wrap(HeartbeatFragSubmessage::read_body(body, flags));
    case submessage_id::kAckNack:
      return wrap(AckNackSubmessage::read_body(body, flags));
    case submessage_id::kNackFrag:
      return wrap(NackFragSubmessage::read_body(body, flags));
    case submessage_id::kGap:
      return wrap(GapSubmessage::read_body(body, flags));
    case submessage_id::kInfoReply:
      return wrap(InfoReplySubmessage::read_body(body, flags));
    case submessage_id::kInfoTs: {
      InfoTimestamp ts;
      // With the invalidate flag set, no body is read and the timestamp is not assigned.
      if (!(flags & InfoTimestamp::kFlagInvalidate)) {
        if (body.size() < 8) return std::unexpected(WireError::eof(8, f.body_at));
        ts.timestamp = Time{wire::get_i32(body, 0, le), wire::get_u32(body, 4, le)};
      }
      return ts;
    }
    case submessage_id::kInfoSrc:
      // Bytes 0..3 are skipped; version is at 4..5, vendor at 6..7 and the prefix at 8..19.
      if (body.size() < 20) return std::unexpected(WireError::eof(20, f.body_at));
      return InfoSource{{body[4], body[5]}, VendorId{{body[6], body[7]}}, wire::get_prefix(body, 8)};
    default:
      // Below version 2.5 this id is not recognised as a HeaderExtension and falls through to the
      // unknown-id handling.
      if (f.id == submessage_id::kHeaderExtension && he_known) {
        if (!first)
          return std::unexpected(
              WireError::out_of_range("HeaderExtension must appear directly after the RTPS header"));
        auto r = HeaderExtension::decode_body(body, flags);
        if (r && r->parameters) {
          if (auto v = validate_must_understand_in_data_pipeline(*r->parameters); !v)
            return std::unexpected(v.error());
        }
        return wrap(std::move(r));
      }
      // An unrecognised id is kept as UnknownSubmessage unless flag bit 0x80 is set; in that case
      // the whole datagram is rejected.
      if (flags & 0x80)
        return std::unexpected(WireError::out_of_range("Unknown submessage id with must-understand flag"));
      return UnknownSubmessage{f.id, flags};
  }
}

}  // namespace detail

// Writes the same 8-byte head plus prefix that decode_header reads back.
void RtpsHeader::write_to(std::vector<std::uint8_t>& out) const {
  const std::uint8_t head[8] = {
      'R', 'T', 'P', 'S', version.major, version.minor, vendor_id.bytes[0], vendor_id.bytes[1]};
  out.insert(out.end(), head, head + 8);
  wire::put_prefix(out, guid_prefix);
}

WireResult<DecodedDatagram> decode_datagram(std::span<const std::uint8_t> b) {
  auto header = detail::decode_header(b);
  if (!header) return std::unexpected(header.error());
  DecodedDatagram d;
  d.header = *header;
  const bool he_known = detail::header_extension_known(d.header.version);
  d.submessages.reserve(4);
  // Each round consumes at least the 4-byte submessage header.
  for (std::size_t at = kRtpsHeaderSize; at < b.size();) {
    auto frame = detail::frame_submessage(b, at);
    if (!frame) return std::unexpected(frame.error());
    // The list being empty marks the submessage directly after the header.
    auto sub = detail::decode_submessage(*frame, he_known, d.submessages.empty());
    if (!sub) return std::unexpected(sub.error());
    d.submessages.push_back(std::move(*sub));
    // A frame ends at least four bytes past at, so the loop always advances; a zero-length "to the
    // end" frame finishes it.
    at = frame->end;
  }
  return d;
}

// Each entry's length field uses that entry's own byte order. An oversized body returns an error,
// and no partial datagram is returned.
WireResult<std::vector<std::uint8_t>> encode_data_datagram(const RtpsHeader& header,
                                                           std::span<const DataDatagramEntry> entries) {
  std::vector<std::uint8_t> out;
  header.write_to(out);
  for (const auto& e : entries) {
    EncodedBody body = e.data.write_body(e.little_endian);
    // The length field is 16 bits, so a body can be at most 65535 bytes.
    if (body.body.size() >= 65536)
      return std::unexpected(WireError::out_of_range("DATA submessage body exceeds u16::MAX"));
    out.push_back(submessage_id::kData);
    out.push_back(body.flags);
    wire::put_u16(out, static_cast<std::uint16_t>(body.body.size()), e.little_endian);
    out.insert(out.end(), body.body.begin(), body.body.end());
  }
  return out;
}

}  // namespace vorlane::rtps
