#include "vorlane/rtps/datagram.hpp"

#include <cstring>

namespace vorlane::rtps {
namespace {

using Span = std::span<const std::uint8_t>;

bool at_least_2_5(ProtocolVersion v) {
  return v.major > 2 || (v.major == 2 && v.minor >= 5);
}

}  // namespace

void RtpsHeader::write_to(std::vector<std::uint8_t>& out) const {
  const std::uint8_t head[8] = {
      'R', 'T', 'P', 'S', version.major, version.minor, vendor_id.bytes[0], vendor_id.bytes[1]};
  out.insert(out.end(), head, head + 8);
  wire::put_prefix(out, guid_prefix);
}

WireResult<DecodedDatagram> decode_datagram(Span b) {
  if (b.size() < kRtpsHeaderSize) return std::unexpected(WireError::eof(kRtpsHeaderSize, 0));
  if (std::memcmp(b.data(), "RTPS", 4) != 0)
    return std::unexpected(WireError::invalid_magic({b[0], b[1], b[2], b[3]}));
  DecodedDatagram d;
  d.header.version = {b[4], b[5]};
  d.header.vendor_id = VendorId{{b[6], b[7]}};
  d.header.guid_prefix = wire::get_prefix(b, 8);
  const bool he_known = at_least_2_5(d.header.version);
  d.submessages.reserve(4);

  std::size_t at = kRtpsHeaderSize;
  // Each round consumes at least the 4-byte submessage header.
  while (at < b.size()) {
    if (b.size() - at < 4) return std::unexpected(WireError::eof(4, at));
    const std::uint8_t id = b[at];
    const std::uint8_t flags = b[at + 1];
    const bool le = flags & kFlagEndianness;
    const std::uint16_t len = wire::get_u16(b, at + 2, le);
    const std::size_t body_at = at + 4;
    // Zero means "to the end of the message", except for PAD and INFO_TS, whose bodies may be empty
    // in the middle of a message.
    const bool may_be_empty = id == submessage_id::kPad || id == submessage_id::kInfoTs;
    std::size_t end = len == 0 && !may_be_empty ? b.size() : body_at + len;
    if (end > b.size()) return std::unexpected(WireError::eof(end - b.size(), at));
    const Span body = b.subspan(body_at, end - body_at);

    auto push = [&](auto&& r) -> WireResult<void> {
      if (!r) return std::unexpected(r.error());
      d.submessages.emplace_back(std::move(*r));
      return {};
    };
    WireResult<void> step;
    switch (id) {
      case submessage_id::kData: {
        auto r = DataSubmessage::read_body_with_flags(body, flags);
        if (r && r->inline_qos) {
          if (auto v = validate_must_understand_in_data_pipeline(*r->inline_qos); !v)
            return std::unexpected(v.error());
        }
        step = push(std::move(r));
        break;
      }
      case submessage_id::kDataFrag: {
        auto r = DataFragSubmessage::read_body(body, flags);
        if (r && r->inline_qos) {
          if (auto v = validate_must_understand_in_data_pipeline(*r->inline_qos); !v)
            return std::unexpected(v.error());
        }
        step = push(std::move(r));
        break;
      }
      case submessage_id::kHeartbeat:
        step = push(HeartbeatSubmessage::read_body(body, flags));
        break;
      case submessage_id::kHeartbeatFrag:
        step = push(HeartbeatFragSubmessage::read_body(body, flags));
        break;
      case submessage_id::kAckNack:
        step = push(AckNackSubmessage::read_body(body, flags));
        break;
      case submessage_id::kNackFrag:
        step = push(NackFragSubmessage::read_body(body, flags));
        break;
      case submessage_id::kGap:
        step = push(GapSubmessage::read_body(body, flags));
        break;
      case submessage_id::kInfoReply:
        step = push(InfoReplySubmessage::read_body(body, flags));
        break;
      case submessage_id::kInfoTs: {
        InfoTimestamp ts;
        if (!(flags & InfoTimestamp::kFlagInvalidate)) {
          if (body.size() < 8) return std::unexpected(WireError::eof(8, body_at));
          ts.timestamp = Time{wire::get_i32(body, 0, le), wire::get_u32(body, 4, le)};
        }
        d.submessages.emplace_back(ts);
        break;
      }
      case submessage_id::kInfoSrc: {
        if (body.size() < 20) return std::unexpected(WireError::eof(20, body_at));
        d.submessages.emplace_back(
            InfoSource{{body[4], body[5]}, VendorId{{body[6], body[7]}}, wire::get_prefix(body, 8)});
        break;
      }
      default:
        if (id == submessage_id::kHeaderExtension && he_known) {
          if (!d.submessages.empty())
            return std::unexpected(
                WireError::out_of_range("HeaderExtension must appear directly after the RTPS header"));
          auto r = HeaderExtension::decode_body(body, flags);
          if (r && r->parameters) {
            if (auto v = validate_must_understand_in_data_pipeline(*r->parameters); !v)
              return std::unexpected(v.error());
          }
          step = push(std::move(r));
          break;
        }
        if (flags & 0x80)
          return std::unexpected(WireError::out_of_range("Unknown submessage id with must-understand flag"));
        d.submessages.emplace_back(UnknownSubmessage{id, flags});
        break;
    }
    if (!step) return std::unexpected(step.error());
    at = end;
  }
  return d;
}

WireResult<std::vector<std::uint8_t>> encode_data_datagram(const RtpsHeader& header,
                                                           std::span<const DataDatagramEntry> entries) {
  std::vector<std::uint8_t> out;
  header.write_to(out);
  for (const auto& e : entries) {
    EncodedBody body = e.data.write_body(e.little_endian);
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
