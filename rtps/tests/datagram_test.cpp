/*
 * Exercises the RTPS datagram layer from raw bytes: the header and submessage framing in
 * decode_datagram, HeaderExtension::decode_body, and the MessageBuilder family that produces
 * datagrams. The helpers header, submessage and cat assemble datagrams by hand, so lengths and
 * flags can be set wrong on purpose. shape renders a decoded datagram as a string of submessage
 * names, showing unknown ids as ?xx. The builder tests check sizes against the MTU byte by byte
 * and decode the result again, so encoder and decoder are held to the same layout.
 */
#include "vorlane/rtps/datagram.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "test_support.hpp"
#include "vorlane/rtps/message_builder.hpp"

namespace vorlane::rtps {
namespace {

using namespace test;

const GuidPrefix kPrefix = prefix("0102030405060708090a0b0c");
const GuidPrefix kOther = prefix("a1a2a3a4a5a6a7a8a9aaabac");

Bytes header(std::uint8_t major = 2, std::uint8_t minor = 5) {
  Bytes b;
  RtpsHeader{{major, minor}, kOwnVendorId, kPrefix}.write_to(b);
  return b;
}

Bytes submessage(std::uint8_t id, std::uint8_t flags, const Bytes& body,
                 std::optional<std::uint16_t> len = {}) {
  Bytes b{id, flags};
  // Flag bit 0 picks the byte order of the length, as the decoder reads it. len overrides the real
  // body size so framing can be broken on purpose.
  wire::put_u16(b, len.value_or(static_cast<std::uint16_t>(body.size())), flags & 1);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes heartbeat_body() {
  HeartbeatSubmessage hb;
  hb.writer_id = entity_ids::make(0, 0, 1, EntityKind::UserWriterNoKey);
  hb.last_sn = SequenceNumber{3};
  // A little-endian HEARTBEAT body, reused across cases.
  return hb.write_body(true).body;
}

TEST(DecodeDatagram, HeaderAndFraming) {
  const Bytes hb = heartbeat_body();
  const Bytes info_ts_invalid = submessage(0x09, 0x03, {});
  struct Case {
    const char* name;
    Bytes bytes;
    // Holds either the expected shape string or the expected error.
    std::expected<std::string, WireError> shape;
  };
  // Errors carry (needed, offset): a header needs 20 bytes at offset 0, and a submessage header
  // needs 4 bytes at offset 20. Info submessages report datagram offsets, so a short INFO_TS body
  // gives eof(8, 24), past 20 + 4 bytes. A failing body reports an offset within itself and ends
  // the whole decode, even after a good HEARTBEAT. A length of 0 runs to the datagram's end,
  // except for an empty INFO_TS. Id 0x80 is a HeaderExtension only from version 2.5, and only
  // directly after the header.
  const Case cases[] = {
      {"19 bytes",
       [] {
         Bytes b = header();
         // Dropping one byte leaves 19, one short of the 20-byte header.
         b.pop_back();
         return b;
       }(),
       std::unexpected(WireError::eof(20, 0))},
      {"bad magic",
       [] {
         Bytes b = header();
         // Corrupts the fourth magic byte; the error carries all four bytes found.
         b[3] = 'X';
         return b;
       }(),
       std::unexpected(WireError::invalid_magic({'R', 'T', 'P', 'X'}))},
      {"header only", header(), ""},
      {"two bytes after header", cat({header(), Bytes{0x07, 0x01}}), std::unexpected(WireError::eof(4, 20))},
      {"length beyond datagram", cat({header(), submessage(0x07, 0x01, hb, 40)}),
       std::unexpected(WireError::eof(12, 20))},
      {"length 0 takes the rest", cat({header(), submessage(0x07, 0x01, hb, 0)}), "HB"},
      {"big-endian length",
       cat({header(), submessage(0x07, 0x00, HeartbeatSubmessage{}.write_body(false).body)}), "HB"},
      {"INFO_DST between submessages",
       cat({header(), submessage(0x07, 0x01, hb), submessage(0x0e, 0x01, Bytes(12, 1)),
            submessage(0x07, 0x01, hb)}),
       "HB ?0e HB"},
      {"empty INFO_TS mid-message does not swallow the rest",
       cat({header(), info_ts_invalid, submessage(0x07, 0x01, hb)}), "INFO_TS HB"},
      {"unknown id skipped", cat({header(), submessage(0x33, 0x01, Bytes(8, 0)), submessage(0x07, 0x01, hb)}),
       "?33 HB"},
      {"unknown id with must-understand", cat({header(), submessage(0x33, 0x81, Bytes(8, 0))}),
       std::unexpected(WireError::out_of_range("Unknown submessage id with must-understand flag"))},
      {"0x80 below 2.5 is unknown", cat({header(2, 4), submessage(0x80, 0x01, Bytes(4, 0))}), "?80"},
      {"0x80 below 2.5 with must-understand", cat({header(2, 4), submessage(0x80, 0x81, Bytes(4, 0))}),
       std::unexpected(WireError::out_of_range("Unknown submessage id with must-understand flag"))},
      {"HeaderExtension first in 2.5",
       cat({header(), submessage(0x80, 0x03, hex("40000000")), submessage(0x07, 0x01, hb)}), "HE HB"},
      {"HeaderExtension second in 2.5",
       cat({header(), submessage(0x07, 0x01, hb), submessage(0x80, 0x01, {})}),
       std::unexpected(
           WireError::out_of_range("HeaderExtension must appear directly after the RTPS header"))},
      {"body error ends the decode",
       cat({header(), submessage(0x07, 0x01, hb), submessage(0x06, 0x01, Bytes(4, 0))}),
       std::unexpected(WireError::eof(8, 0))},
      {"INFO_TS short", cat({header(), submessage(0x09, 0x01, Bytes(4, 0))}),
       std::unexpected(WireError::eof(8, 24))},
      {"INFO_SRC short", cat({header(), submessage(0x0c, 0x01, Bytes(16, 0))}),
       std::unexpected(WireError::eof(20, 24))},
      {"unknown must-understand PID in DATA inline QoS",
       cat({header(), submessage(0x15, 0x03,
                                 hex("0000 1000 00000000 00000000 00000000 01000000 0440 0000 0100 0000"))}),
       std::unexpected(WireError::out_of_range("ParameterList contains unknown must-understand PID"))},
  };
  for (const auto& c : cases) {
    auto d = decode_datagram(c.bytes);
    // Either the decode succeeds and its shape matches, or it fails with exactly the expected
    // error, offsets included.
    if (c.shape) {
      ASSERT_TRUE(d) << c.name << ": " << d.error().message();
      EXPECT_EQ(shape(*d), *c.shape) << c.name;
    } else {
      ASSERT_FALSE(d) << c.name;
      EXPECT_EQ(d.error(), c.shape.error()) << c.name << ": " << d.error().message();
    }
  }
}

TEST(DecodeDatagram, InfoSubmessagesAreReportedInOrder) {
  // The bytes before kOther hold the version and vendor checked below.
  Bytes src = hex("00000000 0203 010f");
  src.insert(src.end(), kOther.bytes.begin(), kOther.bytes.end());
  auto ts = encode_info_ts(Time{5, 6});
  // encode_info_ts already yields a whole submessage, so it is appended without submessage().
  Bytes bytes = cat({header(), submessage(0x0c, 0x01, src), Bytes(ts.begin(), ts.end()),
                     submessage(0x07, 0x01, heartbeat_body())});
  auto d = decode_datagram(bytes);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->submessages.size(), 3u);
  // INFO_SRC and INFO_TS come back as submessages, in datagram order.
  EXPECT_EQ(std::get<InfoSource>(d->submessages[0]), (InfoSource{{2, 3}, VendorId{{1, 15}}, kOther}));
  EXPECT_EQ(std::get<InfoTimestamp>(d->submessages[1]).timestamp, (Time{5, 6}));
  // The decoded header is the one sent; INFO_SRC does not overwrite it.
  EXPECT_EQ(d->header, (RtpsHeader{{2, 5}, kOwnVendorId, kPrefix}));
}

TEST(HeaderExtension, FieldsByFlag) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    Bytes body;
    std::optional<WireError> error;
  };
  // Each flag bit adds a field in a fixed order. A body shorter than the flagged fields fails with
  // an eof counted from the body start. Bytes left over are allowed only with the P flag, as the
  // parameters case and the trailing-bytes case show.
  const Case cases[] = {
      {"length", 0x03, hex("40000000"), {}},
      {"length and timestamp", 0x07, hex("40000000 01000000 00000080"), {}},
      {"u and w", 0x19, hex("01020304 0102030405060708"), {}},
      {"crc32", 0x21, hex("ddccbbaa"), {}},
      {"crc64", 0x41, hex("0102030405060708"), {}},
      {"md5", 0x61, Bytes(16, 7), {}},
      {"parameters", 0x81, hex("0500 0800 03000000 54430000 0100 0000"), {}},
      {"short length", 0x03, hex("4000"), WireError::eof(4, 0)},
      {"short md5", 0x61, Bytes(15, 7), WireError::eof(16, 0)},
      {"trailing bytes", 0x03, hex("40000000 00"),
       WireError::out_of_range("HE trailing bytes without P-flag")},
      {"too long", 0x81, Bytes(16385, 0), WireError::out_of_range("HE body exceeds MAX_HE_LENGTH")},
  };
  for (const auto& c : cases) {
    auto h = HeaderExtension::decode_body(c.body, c.flags);
    if (c.error) {
      ASSERT_FALSE(h) << c.name;
      EXPECT_EQ(h.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(h) << c.name << ": " << h.error().message();
    }
  }
  // Flags 0x27 combine the length, timestamp and crc32 cases, so the body is 4 + 8 + 4 bytes.
  auto h = HeaderExtension::decode_body(hex("40000000 01000000 00000080 ddccbbaa"), 0x27);
  ASSERT_TRUE(h);
  // 40000000 read little-endian is 64; the timestamp halves are 1 and 0x80000000.
  EXPECT_EQ(h->message_length, 64u);
  EXPECT_EQ(h->send_timestamp, (std::pair<std::uint32_t, std::uint32_t>{1, 0x80000000u}));
  ASSERT_TRUE(h->checksum);
  std::uint32_t crc;
  // The checksum keeps its wire bytes, so reading them by memcpy gives 0xaabbccdd on a
  // little-endian host.
  std::memcpy(&crc, h->checksum->bytes.data(), 4);
  EXPECT_EQ(crc, 0xaabbccddu);
  auto p = HeaderExtension::decode_body(hex("0500 0800 03000000 54430000 0100 0000"), 0x81);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->parameters);
  EXPECT_EQ(p->parameters->size(), 1u);
}

TEST(MessageBuilder, FitsUnderTheMtu) {
  auto targets =
      std::make_shared<const std::vector<Locator>>(std::vector{Locator::udp_v4({127, 0, 0, 1}, 7411)});
  // A 100-byte MTU leaves 80 bytes after the 20-byte header.
  MessageBuilder b(100, targets, kPrefix);
  EXPECT_EQ(b.size(), 20u);
  Bytes body76(76, 0xEE), body77(77, 0xEE);
  // A 77-byte body needs 81 bytes with its 4-byte header, one more than the 80 left.
  EXPECT_EQ(b.try_add_submessage_split(0x33, 0, body77),
            MessageBuilder::AddResult(MessageBuilder::DoesNotFit{81, 80}));
  // Head and tail add up to a 76-byte body, so 4 + 76 fills the datagram to exactly 100.
  EXPECT_EQ(b.try_add_submessage_split(0x33, 0, Bytes(36, 1), Bytes(40, 2)),
            MessageBuilder::AddResult(MessageBuilder::Added{}));
  EXPECT_EQ(b.size(), 100u);
  // A body of 65536 bytes cannot fit the 16-bit length, whatever the MTU.
  EXPECT_EQ(MessageBuilder(70000, targets, kPrefix).try_add_submessage_split(0x15, 0, Bytes(65536, 0)),
            MessageBuilder::AddResult(MessageBuilder::BodyTooLarge{}));
  auto done = std::move(b).finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->targets, targets);  // shared, not copied
  EXPECT_EQ(Bytes(done->bytes.begin(), done->bytes.begin() + 8), hex("52545053 0205 01f0"));
  EXPECT_EQ(Bytes(done->bytes.begin() + 20, done->bytes.begin() + 24),
            hex("33014c00"));  // E forced, length 76 LE
  auto decoded = decode_datagram(done->bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(shape(*decoded), "?33");

  // A builder with nothing added finishes empty.
  EXPECT_FALSE(MessageBuilder(100, targets, kPrefix).finish());
  MessageBuilder addressed(100, targets, kPrefix, kOther);
  // 20 header bytes plus a 16-byte INFO_DST: 4 bytes of submessage header and 12 of prefix.
  EXPECT_EQ(addressed.size(), 36u);
  EXPECT_FALSE(std::move(addressed).finish());  // INFO_DST alone is not worth sending
  // With an MTU of 35 the 36-byte addressed header cannot fit, so the builder keeps only the plain
  // 20-byte header.
  EXPECT_EQ(MessageBuilder(35, targets, kPrefix, kOther).size(), 20u);
}

// A builder with a same-host MTU sets aside little for a small message and grows for a large one,
// never past the MTU, and the bytes are the same either way.
TEST(MessageBuilder, GrowsToWhatItHoldsWithinTheMtu) {
  auto targets = std::make_shared<const std::vector<Locator>>();
  MessageBuilder small(64000, targets, kPrefix, kOther);
  ASSERT_EQ(small.try_add_submessage_split(0x82, 0x01, Bytes(28, 3)),
            MessageBuilder::AddResult(MessageBuilder::Added{}));
  auto heartbeat = std::move(small).finish();
  ASSERT_TRUE(heartbeat);
  // 36 bytes of addressed header plus 4 + 28 for the submessage.
  EXPECT_EQ(heartbeat->bytes.size(), 36u + 32u);
  // The small message did not make the builder reserve the whole 64000-byte MTU.
  EXPECT_LT(heartbeat->bytes.capacity(), 1024u);

  MessageBuilder large(64000, targets, kPrefix, kOther);
  Bytes head(32, 0x11), tail(63000, 0);
  // A varying pattern makes a shifted or truncated copy of the tail detectable.
  for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<std::uint8_t>(i * 13);
  ASSERT_EQ(large.try_add_submessage_split(0x80, 0x01, Bytes(8, 9)),
            MessageBuilder::AddResult(MessageBuilder::Added{}));
  ASSERT_EQ(large.try_add_submessage_split(0x81, 0x01, head, tail),
            MessageBuilder::AddResult(MessageBuilder::Added{}));
  ASSERT_EQ(large.try_add_submessage_split(0x82, 0x01, Bytes(28, 3)),
            MessageBuilder::AddResult(MessageBuilder::Added{}));
  auto datagram = std::move(large).finish();
  ASSERT_TRUE(datagram);
  // 36 + (4 + 8) + (4 + 32 + 63000) + (4 + 28): head and tail form one submessage body.
  ASSERT_EQ(datagram->bytes.size(), 36u + 12u + 4u + 32u + 63000u + 32u);
  EXPECT_LE(datagram->bytes.capacity(), 64000u);
  // at is where the head starts: past the addressed header, the 12-byte first submessage and the
  // split submessage's 4-byte header.
  const std::size_t at = 36 + 12 + 4;
  // Id 0x80 comes first after INFO_DST, with its flags and its length 8 written little-endian.
  EXPECT_EQ(Bytes(datagram->bytes.begin() + 36, datagram->bytes.begin() + 40), hex("80010800"));
  EXPECT_EQ(Bytes(datagram->bytes.begin() + at, datagram->bytes.begin() + at + 32), head);
  EXPECT_EQ(Bytes(datagram->bytes.begin() + at + 32, datagram->bytes.begin() + at + 32 + 63000), tail);
  EXPECT_EQ(Bytes(datagram->bytes.end() - 32, datagram->bytes.end() - 28), hex("82011c00"));
}

TEST(MessageBuilder, AppendRollsOverIntoFreshDatagrams) {
  auto targets = std::make_shared<const std::vector<Locator>>();
  // A 120-byte MTU fits the 36-byte addressed header and one 54-byte submessage, but not two.
  MessageBuilder b(120, targets, kPrefix, kOther);
  std::vector<OutboundDatagram> out;
  const Bytes body(50, 0xAB);
  ASSERT_TRUE(append_or_roll(b, out, 0x33, 0x01, body, {}, "submessage body exceeds u16::MAX"));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(append_or_roll(b, out, 0x33, 0x01, body, {}, "submessage body exceeds u16::MAX"));
  ASSERT_EQ(out.size(), 1u);  // 36 + 54 left no room for another 54
  auto first = decode_datagram(out[0].bytes);
  ASSERT_TRUE(first);
  EXPECT_EQ(shape(*first), "?0e ?33");
  EXPECT_EQ(b.size(), 36u + 54u);  // the fresh one is addressed too
  // For a body over 65535 bytes, the message text the caller passes becomes the error.
  EXPECT_EQ(append_or_roll(b, out, 0x15, 0x05, Bytes(65536, 0), {}, "DATA body exceeds u16::MAX").error(),
            WireError::out_of_range("DATA body exceeds u16::MAX"));
  // A 90-byte body needs 94 bytes. With the 36-byte addressed header that makes 130, over 120 even
  // in a fresh datagram, so append_or_roll fails instead of rolling again.
  EXPECT_EQ(append_or_roll(b, out, 0x07, 0x01, Bytes(90, 0), {}, "HEARTBEAT body exceeds u16::MAX").error(),
            WireError::out_of_range("submessage does not fit into fresh datagram"));
}

TEST(MessageBuilder, ReaderMessagesAndDataDatagrams) {
  AckNackSubmessage ack;
  ack.reader_sn_state = SequenceNumberSet::empty_at(SequenceNumber{1});
  // wrap_to_writer builds a whole datagram: the header, an INFO_DST for kOther, then the
  // submessage.
  auto wrapped = wrap_to_writer(kPrefix, kOther, 0x06, ack.write_body(false));
  ASSERT_TRUE(wrapped);
  auto d = decode_datagram(*wrapped);
  ASSERT_TRUE(d);
  EXPECT_EQ(shape(*d), "?0e ACKNACK");
  // Bytes 24 to 36 are the INFO_DST prefix, after the 20-byte header and the 4-byte submessage
  // header.
  EXPECT_EQ(Bytes(wrapped->begin() + 24, wrapped->begin() + 36),
            Bytes(kOther.bytes.begin(), kOther.bytes.end()));
  EXPECT_EQ(std::get<AckNackSubmessage>(d->submessages[1]), ack);
  EXPECT_EQ(wrap_to_writer(kPrefix, kOther, 0x06, EncodedBody{Bytes(65536, 0), 1}).error(),
            WireError::out_of_range("submessage body exceeds u16::MAX"));

  DataSubmessage a;
  a.writer_sn = SequenceNumber{1};
  a.serialized_payload = SharedBytes(hex("00010000 aa"));
  DataSubmessage b = a;
  b.writer_sn = SequenceNumber{2};
  // Entries with either flag value must decode back equal to the DATA given.
  const DataDatagramEntry entries[] = {{a, true}, {b, false}};
  RtpsHeader h{{2, 1}, VendorId{{1, 2}}, kPrefix};
  auto bytes = encode_data_datagram(h, entries);
  ASSERT_TRUE(bytes);
  auto back = decode_datagram(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header, h);
  ASSERT_EQ(back->submessages.size(), 2u);
  EXPECT_EQ(std::get<DataSubmessage>(back->submessages[0]), a);
  EXPECT_EQ(std::get<DataSubmessage>(back->submessages[1]), b);
  DataSubmessage huge = a;
  // A 65600-byte payload cannot fit a 16-bit body length.
  huge.serialized_payload = SharedBytes(Bytes(65600, 0));
  const DataDatagramEntry too_big[] = {{huge, true}};
  EXPECT_EQ(encode_data_datagram(h, too_big).error(),
            WireError::out_of_range("DATA submessage body exceeds u16::MAX"));
}

}  // namespace
}  // namespace vorlane::rtps
