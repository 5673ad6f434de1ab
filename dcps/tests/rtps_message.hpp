/*
 * Builds raw RTPS datagrams in tests, as a fake participant would send them. The constructor
 * writes the RTPS header carrying the sender prefix, and each chained call appends one submessage
 * to bytes in call order. INFO_DST and INFO_SRC are written as fixed byte runs followed by a
 * prefix. DATA and ACKNACK bodies come from the library's submessage writers and are framed by the
 * private helper.
 */
#pragma once
// Datagrams a fake participant sends, written submessage by submessage so that INFO_DST and INFO_SRC
// can be put anywhere.

#include <cstdint>
#include <vector>

#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/submessages.hpp"

namespace vorlane::dcps::test {

struct Message {
  // The whole datagram so far; nothing is sent here, the caller takes these bytes after the last
  // chained call.
  std::vector<std::uint8_t> bytes;

  explicit Message(const rtps::GuidPrefix& sender) {
    rtps::RtpsHeader{rtps::kOwnProtocolVersion, rtps::VendorId{{1, 16}}, sender}.write_to(bytes);
  }
  Message& info_dst(const rtps::GuidPrefix& to) {
    // Same id, flags and two-byte length layout that submessage() writes, with the length counting
    // only the prefix appended next.
    bytes.insert(bytes.end(), {rtps::submessage_id::kInfoDst, 1, 12, 0});
    bytes.insert(bytes.end(), to.bytes.begin(), to.bytes.end());
    return *this;
  }
  Message& info_src(const rtps::GuidPrefix& from) {
    // The fixed header and leading fields are written verbatim before the source prefix.
    bytes.insert(bytes.end(), {rtps::submessage_id::kInfoSrc, 1, 20, 0, 0, 0, 0, 0, 2, 5, 1, 16});
    bytes.insert(bytes.end(), from.bytes.begin(), from.bytes.end());
    return *this;
  }
  Message& data(rtps::EntityId reader, rtps::EntityId writer, std::int64_t sn,
                std::vector<std::uint8_t> payload) {
    rtps::DataSubmessage d;
    d.reader_id = reader;
    d.writer_id = writer;
    d.writer_sn = rtps::SequenceNumber{sn};
    d.serialized_payload = rtps::SharedBytes(std::move(payload));
    const auto body = d.write_body(true);
    return submessage(rtps::submessage_id::kData, body.flags, body.body);
  }
  // Acknowledges everything before `base` and asks for nothing.
  Message& acknack(rtps::EntityId reader, rtps::EntityId writer, std::int64_t base, std::uint32_t count) {
    rtps::AckNackSubmessage a;
    a.reader_id = reader;
    a.writer_id = writer;
    a.reader_sn_state = rtps::SequenceNumberSet::empty_at(rtps::SequenceNumber{base});
    a.count = count;
    a.final_flag = true;
    const auto body = a.write_body(true);
    return submessage(rtps::submessage_id::kAckNack, body.flags, body.body);
  }

 private:
  Message& submessage(std::uint8_t id, std::uint8_t flags, const std::vector<std::uint8_t>& body) {
    // Only the low two bytes of the length are written, low byte first, so a body must stay below
    // 65536 bytes to be framed right.
    bytes.insert(bytes.end(), {id, flags, static_cast<std::uint8_t>(body.size()),
                               static_cast<std::uint8_t>(body.size() >> 8)});
    bytes.insert(bytes.end(), body.begin(), body.end());
    return *this;
  }
};

}  // namespace vorlane::dcps::test
