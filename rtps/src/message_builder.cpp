/*
 * Builds outbound RTPS datagrams up to an MTU. Construction writes the RTPS header, plus INFO_DST
 * when a destination prefix is given. Submessages are then appended until the next one would pass
 * the MTU. finish yields a datagram only if at least one submessage went in. append_or_roll
 * flushes a full builder and continues in a fresh one with identical settings, and wrap_to_writer
 * builds a one-submessage message addressed to a writer's prefix.
 */
#include "vorlane/rtps/message_builder.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "vorlane/foundation/log.hpp"

namespace vorlane::rtps {

namespace {
// What a builder sets aside up front: a small sample with its timestamp and a HEARTBEAT behind it.
// Reserving the whole MTU instead cost a 64 KB allocation per datagram once same-host peers raised it,
// for heartbeats and small samples alike.
constexpr std::size_t kFirstReserve = 256;
// Kept free behind a grown submessage for what usually follows it (a HEARTBEAT).
constexpr std::size_t kGrowthSlack = 64;
}  // namespace

MessageBuilder::MessageBuilder(std::size_t mtu, LocatorList targets, const GuidPrefix& prefix,
                               VendorId vendor)
    : targets_(std::move(targets)), mtu_(mtu), prefix_(prefix), vendor_(vendor) {
  // An MTU too small for the header is fatal: it is logged and the process aborts.
  if (mtu < kRtpsHeaderSize) {
    foundation::log_line(foundation::LogLevel::Error,
                         "MTU must accommodate at least the 20-byte RTPS header");
    std::abort();
  }
  bytes_.reserve(std::min(mtu, kFirstReserve));
  RtpsHeader{kOwnProtocolVersion, vendor, prefix}.write_to(bytes_);
}

MessageBuilder::MessageBuilder(std::size_t mtu, LocatorList targets, const GuidPrefix& prefix,
                               const GuidPrefix& destination, VendorId vendor)
    : MessageBuilder(mtu, std::move(targets), prefix, vendor) {
  destination_ = destination;
  // The 20-byte header plus the 16-byte INFO_DST take 36 bytes, so INFO_DST is written only when
  // the MTU allows it.
  if (mtu > 35) {
    auto dst = encode_info_dst(destination);
    bytes_.insert(bytes_.end(), dst.begin(), dst.end());
  }
}

MessageBuilder MessageBuilder::fresh_like() const {
  if (destination_) return MessageBuilder(mtu_, targets_, prefix_, *destination_, vendor_);
  return MessageBuilder(mtu_, targets_, prefix_, vendor_);
}

MessageBuilder::AddResult MessageBuilder::try_add_submessage_split(std::uint8_t id, std::uint8_t flags,
                                                                   std::span<const std::uint8_t> head,
                                                                   std::span<const std::uint8_t> tail) {
  const std::size_t body = head.size() + tail.size();
  if (body >= 65536) return BodyTooLarge{};
  // A submessage needs its 4-byte header plus the body. DoesNotFit reports that size and the room
  // left.
  if (mtu_ < bytes_.size() + body + 4) return DoesNotFit{body + 4, mtu_ - bytes_.size()};
  // Grown once per submessage at most, never past the MTU, so a large one costs a single reallocation.
  if (const std::size_t need = bytes_.size() + body + 4; need > bytes_.capacity())
    bytes_.reserve(std::min(mtu_, std::max(need + kGrowthSlack, 2 * bytes_.capacity())));
  bytes_.push_back(id);
  // The endianness flag is always set, matching the little-endian length written next.
  bytes_.push_back(static_cast<std::uint8_t>(flags | kFlagEndianness));
  wire::put_u16(bytes_, static_cast<std::uint16_t>(body), true);
  bytes_.insert(bytes_.end(), head.begin(), head.end());
  bytes_.insert(bytes_.end(), tail.begin(), tail.end());
  ++count_;
  return Added{};
}

// Consumes the builder. A builder holding only its header and INFO_DST yields nothing.
std::optional<OutboundDatagram> MessageBuilder::finish() && {
  if (count_ == 0) return std::nullopt;
  return OutboundDatagram{std::move(bytes_), std::move(targets_)};
}

// INFO_DST is the id, flags with endianness, length 12 little-endian, then the 12 prefix bytes.
std::array<std::uint8_t, 16> encode_info_dst(const GuidPrefix& destination) {
  std::array<std::uint8_t, 16> out{submessage_id::kInfoDst, kFlagEndianness, 12, 0};
  std::copy(destination.bytes.begin(), destination.bytes.end(), out.begin() + 4);
  return out;
}

WireResult<void> append_or_roll(MessageBuilder& builder, std::vector<OutboundDatagram>& out, std::uint8_t id,
                                std::uint8_t flags, std::span<const std::uint8_t> head,
                                std::span<const std::uint8_t> tail, std::string_view too_large_text) {
  // An oversize body is rejected before trying, so it cannot flush the current datagram for
  // nothing.
  if (head.size() + tail.size() >= 65536) return std::unexpected(WireError::out_of_range(too_large_text));
  if (std::holds_alternative<MessageBuilder::Added>(builder.try_add_submessage_split(id, flags, head, tail)))
    return {};
  // fresh_like must run before finish, because finish moves the targets out of the builder.
  MessageBuilder fresh = builder.fresh_like();
  if (auto done = std::move(builder).finish()) out.push_back(std::move(*done));
  builder = std::move(fresh);
  if (std::holds_alternative<MessageBuilder::Added>(builder.try_add_submessage_split(id, flags, head, tail)))
    return {};
  // Reached only when the submessage exceeds the room in an empty datagram.
  return std::unexpected(WireError::out_of_range("submessage does not fit into fresh datagram"));
}

WireResult<std::vector<std::uint8_t>> wrap_to_writer(const GuidPrefix& reader_prefix,
                                                     const GuidPrefix& writer_prefix, std::uint8_t id,
                                                     const EncodedBody& body, VendorId vendor) {
  if (body.body.size() > 65535)
    return std::unexpected(WireError::out_of_range("submessage body exceeds u16::MAX"));
  std::vector<std::uint8_t> out;
  out.reserve(kRtpsHeaderSize + 16 + 4 + body.body.size());
  RtpsHeader{kOwnProtocolVersion, vendor, reader_prefix}.write_to(out);
  auto dst = encode_info_dst(writer_prefix);
  out.insert(out.end(), dst.begin(), dst.end());
  out.push_back(id);
  out.push_back(body.flags);
  // The length's byte order follows the endianness flag of the encoded body.
  wire::put_u16(out, static_cast<std::uint16_t>(body.body.size()), body.flags & kFlagEndianness);
  out.insert(out.end(), body.body.begin(), body.body.end());
  return out;
}

}  // namespace vorlane::rtps
