/*
 * Turns datagrams from the writer and reader back into submessages for assertions. decode parses
 * one datagram, and the other helpers build on it: all_of gathers one variant type across many
 * datagrams, and sequence_numbers reads writer_sn from such a list. ids rebuilds the id byte of
 * each submessage.
 */
#pragma once
// Decoding what the writer and reader produce, for assertions on the wire view.

#include <gtest/gtest.h>

#include <variant>
#include <vector>

#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/message_builder.hpp"

namespace vorlane::rtps::testutil {

// A failed parse is recorded with EXPECT_TRUE rather than ASSERT. The test keeps running and sees
// an empty list instead of stopping.
inline std::vector<ParsedSubmessage> decode(const OutboundDatagram& d) {
  auto decoded = decode_datagram(d.bytes);
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().message());
  return decoded ? decoded->submessages : std::vector<ParsedSubmessage>{};
}

template <typename T>
std::vector<T> all_of(const std::vector<OutboundDatagram>& ds) {
  std::vector<T> out;
  for (const auto& d : ds)
    for (const auto& s : decode(d))
      if (const auto* x = std::get_if<T>(&s)) out.push_back(*x);
  return out;
}

template <typename T>
std::vector<std::int64_t> sequence_numbers(const std::vector<T>& xs) {
  std::vector<std::int64_t> out;
  for (const auto& x : xs) out.push_back(x.writer_sn.value);
  return out;
}

// Sub-message ids of one datagram, INFO_DST included (it decodes as Unknown 0x0E).
inline std::vector<std::uint8_t> ids(const OutboundDatagram& d) {
  std::vector<std::uint8_t> out;
  for (const auto& s : decode(d)) {
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          // Ids are fixed per variant type, not read from the bytes. An UnknownSubmessage reports
          // its own id, and any alternative not listed yields 0xFF.
          if constexpr (std::is_same_v<T, DataSubmessage>)
            out.push_back(0x15);
          else if constexpr (std::is_same_v<T, DataFragSubmessage>)
            out.push_back(0x16);
          else if constexpr (std::is_same_v<T, HeartbeatSubmessage>)
            out.push_back(0x07);
          else if constexpr (std::is_same_v<T, GapSubmessage>)
            out.push_back(0x08);
          else if constexpr (std::is_same_v<T, AckNackSubmessage>)
            out.push_back(0x06);
          else if constexpr (std::is_same_v<T, NackFragSubmessage>)
            out.push_back(0x12);
          else if constexpr (std::is_same_v<T, InfoTimestamp>)
            out.push_back(0x09);
          else if constexpr (std::is_same_v<T, UnknownSubmessage>)
            out.push_back(x.id);
          else
            out.push_back(0xFF);
        },
        s);
  }
  return out;
}

}  // namespace vorlane::rtps::testutil
