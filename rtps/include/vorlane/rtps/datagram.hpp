#pragma once
// Whole RTPS messages: the header, submessage framing, and the decoded list.

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "vorlane/rtps/header_extension.hpp"
#include "vorlane/rtps/submessages.hpp"
#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::rtps {

inline constexpr std::size_t kRtpsHeaderSize = 20;

struct RtpsHeader {
  ProtocolVersion version = kOwnProtocolVersion;
  VendorId vendor_id = kOwnVendorId;
  GuidPrefix guid_prefix{};
  bool operator==(const RtpsHeader&) const = default;

  void write_to(std::vector<std::uint8_t>& out) const;
};

// A submessage this decoder does not interpret (INFO_DST, PAD, vendor ids, ...).
struct UnknownSubmessage {
  std::uint8_t id = 0;
  std::uint8_t flags = 0;
  bool operator==(const UnknownSubmessage&) const = default;
};

using ParsedSubmessage =
    std::variant<DataSubmessage, DataFragSubmessage, HeartbeatSubmessage, HeartbeatFragSubmessage,
                 AckNackSubmessage, NackFragSubmessage, GapSubmessage, HeaderExtension, InfoSource,
                 InfoReplySubmessage, InfoTimestamp, UnknownSubmessage>;

// No receiver state is kept: INFO_SRC / INFO_TS come in order and their consumers apply them.
struct DecodedDatagram {
  RtpsHeader header{};
  std::vector<ParsedSubmessage> submessages{};
};

WireResult<DecodedDatagram> decode_datagram(std::span<const std::uint8_t> bytes);

struct DataDatagramEntry {
  DataSubmessage data{};
  bool little_endian = true;
};

// Header as given, then one DATA per entry in the entry's byte order.
WireResult<std::vector<std::uint8_t>> encode_data_datagram(const RtpsHeader& header,
                                                           std::span<const DataDatagramEntry> entries);

}  // namespace vorlane::rtps
