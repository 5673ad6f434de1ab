#pragma once
// The one place that frames and decodes submessages; decode_datagram and MessageReceiver both use it so
// that a datagram reads the same whichever of them looks at it.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlane/rtps/datagram.hpp"

namespace vorlane::rtps::detail {

struct SubmessageFrame {
  std::uint8_t id = 0;
  std::uint8_t flags = 0;
  std::size_t body_at = 0;  // offset of the body in the datagram
  std::span<const std::uint8_t> body{};
  std::size_t end = 0;  // where the next submessage starts
};

// The 20-byte header; fails on a short datagram or another magic.
WireResult<RtpsHeader> decode_header(std::span<const std::uint8_t> datagram);

// The submessage starting at `at`, which must lie inside the datagram.
WireResult<SubmessageFrame> frame_submessage(std::span<const std::uint8_t> datagram, std::size_t at);

// The body as decode_datagram reports it. `header_extension_known` comes from the protocol version and
// `first` says whether the submessage directly follows the header.
WireResult<ParsedSubmessage> decode_submessage(const SubmessageFrame& frame, bool header_extension_known,
                                               bool first);

bool header_extension_known(ProtocolVersion v);

}  // namespace vorlane::rtps::detail
