/*
 * Checks that MessageCoalescer joins separately built RTPS messages into one datagram only when a
 * receiver reads the joined bytes exactly as it read them one by one. build makes one message per
 * Msg: an optional addressee and an optional INFO_TS, followed by a single DATA. seen renders what
 * MessageReceiver hands over for each DATA. The first test compares those renderings for joined
 * and for separate datagrams. The second goes through each case where append must refuse and leave
 * its buffer untouched.
 */
#include "vorlane/rtps/coalesce.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "vorlane/rtps/message_builder.hpp"
#include "vorlane/rtps/message_receiver.hpp"
#include "vorlane/rtps/submessages.hpp"

namespace vorlane::rtps {
namespace {

using namespace test;

const GuidPrefix kOwn = prefix("0f0102030405060708090a0b");
const GuidPrefix kSender = prefix("a1a2a3a4a5a6a7a8a9aaabac");
const GuidPrefix kOther = prefix("c1c2c3c4c5c6c7c8c9cacbcc");
const EntityId kWriter = entity_ids::make(0, 0, 3, EntityKind::UserWriterNoKey);
const EntityId kReader = entity_ids::make(0, 0, 1, EntityKind::UserReaderNoKey);

struct Msg {
  std::optional<GuidPrefix> dst;
  std::optional<std::uint32_t> ts_seconds;
  std::int64_t sn;
  std::size_t payload = 8;
};

Bytes build(const Msg& m, const GuidPrefix& sender = kSender) {
  MessageBuilder b = m.dst ? MessageBuilder(65000, {}, sender, *m.dst) : MessageBuilder(65000, {}, sender);
  if (m.ts_seconds) {
    const auto ts = encode_info_ts(Time{static_cast<std::int32_t>(*m.ts_seconds), 7});
    // encode_info_ts yields a whole submessage. Its 4-byte header is dropped because the builder
    // writes its own.
    b.try_add_submessage_split(submessage_id::kInfoTs, 0, std::span(ts).subspan(4));
  }
  DataSubmessage d;
  d.reader_id = kReader;
  d.writer_id = kWriter;
  d.writer_sn = SequenceNumber{m.sn};
  // Every payload byte is the sequence number's low byte, so samples stay distinguishable and len
  // shows the payload size.
  d.serialized_payload = SharedBytes(Bytes(m.payload, static_cast<std::uint8_t>(m.sn)));
  b.try_add(submessage_id::kData, d.write_body(true));
  // finish is dereferenced without a check; every Msg adds a DATA, so there is always something to
  // send.
  return std::move(b).finish()->bytes;
}

// What a receiver makes of the datagrams: each DATA with the destination and timestamp it is read under.
std::vector<std::string> seen(const std::vector<Bytes>& datagrams) {
  std::vector<std::string> out;
  std::uint32_t not_for_us = 0;
  MessageReceiver rx(kOwn);
  for (const auto& d : datagrams) {
    const auto summary = rx.receive(d, [&](const ReceiverState& s, const ParsedSubmessage& m) {
      const auto* data = std::get_if<DataSubmessage>(&m);
      if (!data) return;
      out.push_back("sn=" + std::to_string(data->writer_sn.value) + " dst=" + s.dest_prefix.to_string() +
                    " ts=" + (s.timestamp ? std::to_string(s.timestamp->seconds) : "none") +
                    " len=" + std::to_string(data->serialized_payload.size()));
    });
    EXPECT_EQ(summary.malformed, 0u);
    not_for_us += summary.not_for_us;
  }
  // A DATA meant for another participant is not handed over; only the count tells of it.
  out.push_back("not for us: " + std::to_string(not_for_us));
  return out;
}

TEST(MessageCoalescer, AJoinedDatagramReadsAsTheMessagesDidOneByOne) {
  struct Case {
    const char* name;
    std::vector<Msg> messages;
    std::size_t expect_datagrams;
  };
  // In the last case, two 6000-byte samples fit under the 14720 limit but a third does not. The
  // third opens a second datagram, which the small fourth sample then joins.
  const Case cases[] = {
      {"plain samples", {{{}, {}, 1}, {{}, {}, 2}, {{}, {}, 3}}, 1},
      {"a timestamp does not leak into the next message", {{{}, 100u, 1}, {{}, {}, 2}, {{}, 300u, 3}}, 1},
      {"an addressee does not leak into the next message", {{kOwn, {}, 1}, {{}, {}, 2}, {kOther, {}, 3}}, 1},
      {"both, in every order",
       {{kOther, 100u, 1}, {{}, {}, 2}, {kOwn, 200u, 3}, {kOwn, {}, 4}, {{}, 5u, 5}},
       1},
      {"the same addressee twice", {{kOwn, 1u, 1}, {kOwn, 2u, 2}, {kOwn, {}, 3}}, 1},
      {"the limit splits the run",
       {{{}, {}, 1, 6000}, {{}, {}, 2, 6000}, {{}, {}, 3, 6000}, {{}, {}, 4, 8}},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Bytes> alone;
    for (const auto& m : c.messages) alone.push_back(build(m));
    std::vector<Bytes> joined;
    MessageCoalescer co(14720);
    for (const auto& m : alone) {
      // append returns false when m cannot share the current datagram; m then starts a fresh one.
      if (!joined.empty() && co.append(joined.back(), m)) continue;
      joined.emplace_back();
      EXPECT_TRUE(co.start(joined.back(), m));
    }
    EXPECT_EQ(joined.size(), c.expect_datagrams);
    for (const auto& j : joined) EXPECT_LE(j.size(), 14720u);
    // The joined datagrams must yield the same DATA, addressee, timestamp and not-for-us count as
    // the separate messages.
    EXPECT_EQ(seen(joined), seen(alone));
  }
}

TEST(MessageCoalescer, LeavesAloneWhatCannotShareADatagram) {
  const Bytes first = build({{}, {}, 1});
  struct Case {
    const char* name;
    Bytes next;
  };
  Bytes info_src = build({{}, {}, 2});
  // An INFO_SRC would speak for another participant for the rest of the datagram.
  const Bytes src = hex("0c010c00 02050f0f a1a2a3a4a5a6a7a8a9aaabac");
  // The INFO_SRC bytes go directly after the second message's header, ahead of its DATA.
  info_src.insert(info_src.begin() + kRtpsHeaderSize, src.begin(), src.end());
  Bytes to_end = build({{}, {}, 2});
  to_end[kRtpsHeaderSize + 2] = 0;  // the DATA runs to the end of its message
  to_end[kRtpsHeaderSize + 3] = 0;
  Bytes unaligned = build({{}, {}, 2});
  // One extra byte leaves the message length off a multiple of four.
  unaligned.push_back(0);
  const Case cases[] = {
      {"another sender's header", build({{}, {}, 2}, kOther)},
      {"an INFO_SRC", info_src},
      {"a submessage to the end of the message", to_end},
      {"an unaligned end", unaligned},
      {"over the limit", build({{}, {}, 2, 200})},
      {"only a header", Bytes(first.begin(), first.begin() + kRtpsHeaderSize)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit leaves 150 bytes beyond first. That is enough for a message with an 8-byte
    // payload, but not for the one with a 200-byte payload.
    MessageCoalescer co(first.size() + 150);
    Bytes into;
    ASSERT_TRUE(co.start(into, first));
    EXPECT_FALSE(co.append(into, c.next));
    // A refused append leaves the buffer exactly as start left it.
    EXPECT_EQ(into, first);
  }
  // Nothing may follow a message that must stand alone, either.
  MessageCoalescer co;
  Bytes into;
  EXPECT_FALSE(co.start(into, to_end));
  EXPECT_EQ(into, to_end);
  EXPECT_FALSE(co.append(into, first));
}

}  // namespace
}  // namespace vorlane::rtps
