/*
 * Tests the RTPS submessage codec. It covers the bitmap sets SequenceNumberSet and
 * FragmentNumberSet (wire size, the 256-bit limit, extreme bases), and round trips of each
 * submessage body in both byte orders. It also checks the exact flag bits and fixed fields
 * written, the DATA layouts that peers send and that must still be read, and the refusal of
 * malformed bodies with one specific WireError each. Expected bytes are written as hex text, so
 * any change to a layout, an error message or an error offset fails a case.
 */
#include "vorlane/rtps/submessages.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "test_support.hpp"

namespace vorlane::rtps {
namespace {

using namespace test;

const EntityId kReader = entity_ids::make(0, 0, 1, EntityKind::UserReaderNoKey);
const EntityId kWriter = entity_ids::make(0, 0, 1, EntityKind::UserWriterNoKey);

TEST(SequenceNumberSet, WireFormAndLimits) {
  // An empty set is the 8-byte base (high word, then low word) plus the 4-byte numBits, with no
  // bitmap words: 12 bytes.
  SequenceNumberSet empty = SequenceNumberSet::empty_at(SequenceNumber{7});
  Bytes b;
  empty.write_to(b, true);
  EXPECT_EQ(b.size(), 12u);

  // The base 2^32 + 5 gives a high word of 1 and a low word of 5, as the bytes at 376 show.
  SequenceNumberSet s = SequenceNumberSet::empty_at(SequenceNumber{(1ll << 32) + 5});
  ASSERT_TRUE(s.insert(SequenceNumber{(1ll << 32) + 5}));
  ASSERT_TRUE(s.insert(SequenceNumber{(1ll << 32) + 5 + 32}));  // bit 32 -> 33 bits, two words
  // Offset 256 lies past the last allowed bit, 255, so the insert is refused and num_bits stays at
  // 33.
  EXPECT_FALSE(s.insert(SequenceNumber{(1ll << 32) + 5 + 256}));
  EXPECT_EQ(s.num_bits, 33u);

  // A hand-built set whose words fall short of num_bits grows them instead of writing past the end.
  SequenceNumberSet short_words{SequenceNumber{1}, 40, {}};
  ASSERT_TRUE(short_words.insert(SequenceNumber{2}));
  ASSERT_TRUE(short_words.insert(SequenceNumber{36}));
  // 36 is offset 35 from base 1, which lies in the second 32-bit word, so the bitmap grows to two
  // words.
  EXPECT_EQ(short_words.bitmap.size(), 2u);
  EXPECT_EQ(short_words.members(), (std::vector<SequenceNumber>{SequenceNumber{2}, SequenceNumber{36}}));
  Bytes w;
  s.write_to(w, true);
  // Little-endian: base high 1, low 5, numBits 0x21 (33), then two words each 0x80000000, because
  // bit 0 of a word is its most significant bit (offsets 0 and 32).
  EXPECT_EQ(w, hex("01000000 05000000 21000000 00000080 00000080"));
  auto back = SequenceNumberSet::read_from(w, 0, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value, s);
  // next_offset is 12 header bytes plus 2 words, 20, which is where the next field of a submessage
  // would start.
  EXPECT_EQ(back->next_offset, 20u);
  EXPECT_EQ(back->value.members(),
            (std::vector<SequenceNumber>{SequenceNumber{(1ll << 32) + 5}, SequenceNumber{(1ll << 32) + 37}}));

  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<WireError> error;
  };
  const Case cases[] = {
      {"256 bits accepted",
       [] {
         // numBits 0x100 (256) needs 8 words, so 32 zero bytes follow the 12-byte header.
         Bytes x = hex("00000000 01000000 00010000");
         x.resize(12 + 32, 0);
         return x;
       }(),
       {}},
      {"257 bits refused", hex("00000000 01000000 01010000"),
       WireError::out_of_range("SequenceNumberSet.numBits exceeds RTPS_BITMAP_MAX_BITS (256)")},
      {"words missing", hex("00000000 01000000 21000000 ffffffff"), WireError::eof(8, 12)},
      {"header short", hex("00000000 01000000"), WireError::eof(12, 0)},
  };
  for (const auto& c : cases) {
    auto r = SequenceNumberSet::read_from(c.bytes, 0, true);
    if (c.error)
      EXPECT_EQ(r.error(), *c.error) << c.name;
    else
      EXPECT_TRUE(r) << c.name;
  }
  // A FragmentNumberSet has a 4-byte base, so numBits comes right after it, and 0x101 (257) is
  // refused with its own message.
  EXPECT_EQ(FragmentNumberSet::read_from(hex("01000000 01010000"), 0, true).error(),
            WireError::out_of_range("FragmentNumberSet.numBits exceeds RTPS_BITMAP_MAX_BITS (256)"));
}

TEST(SequenceNumberSet, ExtremeBasesStayWellDefined) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  SequenceNumberSet top = SequenceNumberSet::empty_at(SequenceNumber{max - 1});
  EXPECT_TRUE(top.insert(SequenceNumber{max}));
  top.num_bits = 64;  // as a peer may send: bits past the largest sequence number
  top.bitmap = {0xFFFFFFFF, 0xFFFFFFFF};
  // The bits past max are ignored, so members stops at max and does not wrap around to negative
  // numbers.
  EXPECT_EQ(top.members(), (std::vector<SequenceNumber>{SequenceNumber{max - 1}, SequenceNumber{max}}));
  SequenceNumberSet low =
      SequenceNumberSet::empty_at(SequenceNumber{std::numeric_limits<std::int64_t>::min()});
  EXPECT_FALSE(low.insert(SequenceNumber{max}));
  EXPECT_FALSE(low.contains(SequenceNumber{max}));
  // Base 0xFFFFFFF0 leaves only 16 fragment numbers below the uint32 limit, so only 16 of the 64
  // set bits yield members.
  FragmentNumberSet f{0xFFFFFFF0u, 64, {0xFFFFFFFF, 0xFFFFFFFF}};
  EXPECT_EQ(f.members().size(), 16u);
}

TEST(FragmentNumberSet, FromMissing) {
  struct Case {
    FragmentNumber base;
    std::vector<FragmentNumber> missing;
    std::uint32_t num_bits;
    std::vector<FragmentNumber> members;
  };
  // Numbers below the base are dropped. 300 lies beyond the 256-bit window, so it raises num_bits
  // to the 256 cap but is not a member. An empty list, or one holding only numbers below the base,
  // gives 0 bits and no words.
  const Case cases[] = {
      {5, {3, 5, 6, 300}, 256, {5, 6}},
      {5, {}, 0, {}},
      {5, {1, 4}, 0, {}},
      {1, {1, 33}, 33, {1, 33}},
  };
  for (const auto& c : cases) {
    auto s = FragmentNumberSet::from_missing(c.base, c.missing);
    EXPECT_EQ(s.bitmap_base, c.base);
    EXPECT_EQ(s.num_bits, c.num_bits);
    // Every set gets exactly ceil(num_bits / 32) words; 33 bits, for example, take two.
    EXPECT_EQ(s.bitmap.size(), (c.num_bits + 31) / 32);
    EXPECT_EQ(s.members(), c.members);
    Bytes b;
    s.write_to(b, false);
    auto back = FragmentNumberSet::read_from(b, 0, false);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, s);
  }
  auto s = FragmentNumberSet::from_missing(5, std::vector<FragmentNumber>{3, 5, 6, 300});
  // 5 and 6 are offsets 0 and 1 from base 5, the two top bits of the first word: 0xC0000000.
  EXPECT_EQ(s.bitmap[0], 0xC0000000u);
}

// Writes the body in each byte order, checks that flag bit 0x01 reports that order, and reads it
// back. DATA is read through read_body_with_flags and every other type through read_body.
template <typename T>
void expect_round_trip(const T& value, const char* name) {
  for (bool le : {true, false}) {
    EncodedBody e = value.write_body(le);
    EXPECT_EQ(e.flags & kFlagEndianness, le ? 1 : 0) << name;
    WireResult<T> back;
    if constexpr (std::is_same_v<T, DataSubmessage>)
      back = T::read_body_with_flags(e.body, e.flags);
    else
      back = T::read_body(e.body, e.flags);
    ASSERT_TRUE(back) << name << ": " << back.error().message();
    EXPECT_EQ(*back, value) << name << (le ? " LE" : " BE");
  }
}

TEST(Submessages, EveryBodyRoundTripsInBothByteOrders) {
  ParameterList qos;
  qos.push(pid::kKeyHash, Bytes(16, 0xAB));
  qos.push(pid::kStatusInfo, {0, 0, 0, 1});

  // A sequence number above 2^32 makes the high word nonzero, so a swapped or dropped word cannot
  // round-trip.
  DataSubmessage data{.reader_id = kReader,
                      .writer_id = kWriter,
                      .writer_sn = SequenceNumber{(1ll << 32) + 5},
                      .serialized_payload = SharedBytes(hex("00010000 01020304"))};
  DataSubmessage data_qos = data;
  data_qos.inline_qos = qos;
  data_qos.key_flag = true;
  data_qos.non_standard_payload = true;
  // Arbitrary extraFlags bits are set to show that they survive the round trip unchanged.
  data_qos.extra_flags = 0x1234;
  DataFragSubmessage frag{.reader_id = kReader,
                          .writer_id = kWriter,
                          .writer_sn = SequenceNumber{3},
                          .fragment_starting_num = 2,
                          .fragments_in_submessage = 2,
                          .fragment_size = 4,
                          .sample_size = 12,
                          .fragment_bytes = SharedBytes(hex("0102030405060708"))};
  DataFragSubmessage frag_qos = frag;
  frag_qos.inline_qos = qos;
  frag_qos.flag_0x10 = true;
  HeartbeatSubmessage hb{.reader_id = kReader,
                         .writer_id = kWriter,
                         .first_sn = SequenceNumber{1},
                         .last_sn = SequenceNumber{9},
                         .count = 4,
                         .final_flag = true,
                         .liveliness_flag = true};
  HeartbeatSubmessage hb_group = hb;
  // Two different writer prefixes, so that the order of the writer set is checked as well as its
  // length.
  hb_group.group_info =
      HeartbeatGroupInfo{SequenceNumber{10},
                         SequenceNumber{2},
                         SequenceNumber{10},
                         {prefix("0102030405060708090a0b0c"), prefix("0c0b0a090807060504030201")}};
  AckNackSubmessage ack{.reader_id = kReader,
                        .writer_id = kWriter,
                        .reader_sn_state = SequenceNumberSet::empty_at(SequenceNumber{3}),
                        .count = 2};
  ack.reader_sn_state.insert(SequenceNumber{4});
  NackFragSubmessage nack{
      .reader_id = kReader,
      .writer_id = kWriter,
      .writer_sn = SequenceNumber{2},
      .fragment_number_state = FragmentNumberSet::from_missing(1, std::vector<FragmentNumber>{2, 40}),
      .count = 1};
  GapSubmessage gap{.reader_id = kReader,
                    .writer_id = kWriter,
                    .gap_start = SequenceNumber{2},
                    .gap_list = SequenceNumberSet::empty_at(SequenceNumber{5})};
  GapSubmessage gap_full = gap;
  gap_full.group_info = GapGroupInfo{SequenceNumber{7}, SequenceNumber{9}};
  gap_full.filtered_count = 3;
  HeartbeatFragSubmessage hbf{.reader_id = kReader,
                              .writer_id = kWriter,
                              .writer_sn = SequenceNumber{5},
                              .last_fragment_num = 10,
                              .count = 2};

  expect_round_trip(data, "DATA");
  expect_round_trip(data_qos, "DATA with inline QoS");
  expect_round_trip(frag, "DATA_FRAG");
  expect_round_trip(frag_qos, "DATA_FRAG with inline QoS");
  expect_round_trip(hb, "HEARTBEAT");
  expect_round_trip(hb_group, "HEARTBEAT with group info");
  expect_round_trip(ack, "ACKNACK");
  expect_round_trip(nack, "NACK_FRAG");
  expect_round_trip(gap, "GAP");
  expect_round_trip(gap_full, "GAP with group info and filtered count");
  expect_round_trip(hbf, "HEARTBEAT_FRAG");
}

TEST(Submessages, FlagsAndFixedFieldsAsWritten) {
  DataSubmessage data{.reader_id = kReader,
                      .writer_id = kWriter,
                      .writer_sn = SequenceNumber{1},
                      .serialized_payload = SharedBytes(hex("00010000")),
                      .key_flag = true};
  EncodedBody e = data.write_body(true);
  // E (0x01) for little-endian, D (0x04) because a payload is present, and 0x08 from key_flag.
  EXPECT_EQ(e.flags, 0x01 | 0x04 | 0x08);
  // octetsToInlineQos is 0x10 (16): the reader id, writer id and 8-byte sequence number that lie
  // between it and where inline QoS would go.
  EXPECT_EQ(e.body, hex("0000 1000 00000104 00000103 00000000 01000000 00010000"));
  data.inline_qos = ParameterList{};
  data.non_standard_payload = true;
  // Big-endian clears E; an inline QoS list, even an empty one, sets 0x02, and
  // non_standard_payload sets 0x10.
  EXPECT_EQ(data.write_body(false).flags, 0x02 | 0x04 | 0x08 | 0x10);
  // A dispose as inline QoS alone carries no data, so D stays clear.
  DataSubmessage dispose{.reader_id = kReader, .writer_id = kWriter, .writer_sn = SequenceNumber{2}};
  dispose.inline_qos = ParameterList{};
  EXPECT_EQ(dispose.write_body(true).flags, 0x01 | 0x02);

  DataFragSubmessage frag{.sample_size = 1};
  e = frag.write_body(true);
  EXPECT_EQ(e.flags, 0x01);
  // DATA_FRAG's octetsToInlineQos is 0x1c (28), a fixed value; a case further down refuses any
  // other value when 0x02 is clear.
  EXPECT_EQ(Bytes(e.body.begin(), e.body.begin() + 4), hex("0000 1c00"));
  frag.key_flag = frag.non_standard_payload = frag.flag_0x10 = true;
  EXPECT_EQ(frag.write_body(true).flags, 0x01 | 0x04 | 0x08 | 0x10);

  AckNackSubmessage ack{.reader_sn_state = SequenceNumberSet::empty_at(SequenceNumber{1}),
                        .final_flag = true};
  // E plus the final flag 0x02. The body is reader id 4 + writer id 4 + empty set 12 + count 4 =
  // 24 bytes.
  EXPECT_EQ(ack.write_body(true).flags, 0x03);
  EXPECT_EQ(ack.write_body(true).body.size(), 24u);
  HeartbeatSubmessage hb{.group_info = HeartbeatGroupInfo{}};
  // Group info sets 0x08. It adds three 8-byte sequence numbers and a 4-byte writer-set count to
  // the plain 28-byte body, making 56.
  EXPECT_EQ(hb.write_body(true).flags, 0x09);
  EXPECT_EQ(hb.write_body(true).body.size(), 56u);
  // The INFO_TS header (id 0x09, flag E, length 8), then seconds 1 and the fraction 0x80000000,
  // both little-endian.
  EXPECT_EQ(encode_info_ts(Time{1, 0x80000000u}),
            (std::array<std::uint8_t, 12>{0x09, 0x01, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0x80}));
}

TEST(Submessages, DataReadsWherePeersPutThings) {
  // D clear: the payload is still whatever follows.
  Bytes no_d = hex("0000 1000 00000000 00000103 00000000 02000000 aabb");
  // Flags 0x01 carry no D bit, yet the trailing bytes aa bb must still come back as the payload.
  auto d = DataSubmessage::read_body_with_flags(no_d, 0x01);
  ASSERT_TRUE(d);
  EXPECT_EQ(Bytes(d->serialized_payload.span().begin(), d->serialized_payload.span().end()), hex("aabb"));
  EXPECT_EQ(d->writer_sn, SequenceNumber{2});

  // octetsToInlineQos 20 (4 bytes of an extension the receiver skips), then inline QoS, then payload.
  Bytes ext =
      hex("0000 1400 00000000 00000103 00000000 02000000 eeeeeeee 7100 0400 00000001 0100 0000 00010000");
  // octetsToInlineQos 0x14 (20) skips the four ee bytes. Flags 0x03 add Q, so the parameter 0x0071
  // with value 1 is read, then the sentinel 0x0001, then the payload.
  d = DataSubmessage::read_body_with_flags(ext, 0x03);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->status_info(), kStatusInfoDisposed);
  EXPECT_EQ(Bytes(d->serialized_payload.span().begin(), d->serialized_payload.span().end()), hex("00010000"));

  // The payload starts after the bytes the inline QoS took, padding included, not after a re-encoding:
  // here a parameter carries 8 bytes for a 5-byte value.
  Bytes padded =
      hex("0000 1000 00000000 00000103 00000000 02000000 0580 0800 0102030405000000 0100 0000 cafe");
  // Parameter 0x8005 declares 8 bytes and its value is followed by three zero bytes, so the
  // payload cafe starts after the 8 declared bytes.
  d = DataSubmessage::read_body_with_flags(padded, 0x03);
  ASSERT_TRUE(d);
  EXPECT_EQ(Bytes(d->serialized_payload.span().begin(), d->serialized_payload.span().end()), hex("cafe"));

  // Fast DDS sends keyed DATA_FRAG with inline QoS.
  Bytes frag =
      hex("0000 1c00 00000000 00000102 00000000 01000000 01000000 0100 0400 08000000"
          "7000 1000 000102030405060708090a0b0c0d0e0f 0100 0000 11223344");
  // Parameter 0x0070 carries 16 bytes ending in 0x0F, which key_hash returns; the fragment bytes
  // start after the sentinel.
  auto f = DataFragSubmessage::read_body(frag, 0x03);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->key_hash());
  EXPECT_EQ((*f->key_hash())[15], 0x0F);
  EXPECT_EQ(Bytes(f->fragment_bytes.span().begin(), f->fragment_bytes.span().end()), hex("11223344"));
}

TEST(Submessages, MalformedBodiesAreRefused) {
  struct Case {
    const char* name;
    std::uint8_t id;
    std::uint8_t flags;
    Bytes body;
    WireError error;
  };
  // The count at offset 52 claims two writer-set entries, but the 56-byte body holds none.
  // hb_group_one adds 12 bytes, room for one entry only, and 698 adds 24, room for both.
  Bytes hb_group = hex("00000000 00000103 00000000 01000000 00000000 02000000 01000000");
  hb_group.resize(56, 0);
  hb_group[52] = 2;  // two writer-set entries
  Bytes hb_group_one = hb_group;
  hb_group_one.resize(56 + 12, 0);
  const Case cases[] = {
      {"DATA short", 0x15, 0x01, Bytes(19, 0), WireError::eof(20, 0)},
      {"DATA octetsToInlineQos past end", 0x15, 0x01, hex("0000 ff00 00000000 00000000 00000000 00000000"),
       WireError::out_of_range("DATA.octetsToInlineQos outside the submessage")},
      {"DATA inline QoS without sentinel", 0x15, 0x03,
       hex("0000 1000 00000000 00000000 00000000 00000000 7100 0400 00000001"), WireError::eof(4, 8)},
      {"DATA_FRAG short", 0x16, 0x01, Bytes(31, 0), WireError::eof(32, 0)},
      {"DATA_FRAG octetsToInlineQos 32 without Q", 0x16, 0x01,
       [] {
         Bytes b(36, 0);
         b[2] = 32;
         return b;
       }(),
       WireError::out_of_range("DATA_FRAG.octetsToInlineQos must equal 28 when Q=false")},
      {"HEARTBEAT short", 0x07, 0x01, Bytes(27, 0), WireError::eof(28, 0)},
      {"HEARTBEAT group info short", 0x07, 0x09, Bytes(40, 0), WireError::eof(28, 28)},
      {"HEARTBEAT writer set beyond body", 0x07, 0x09, hb_group_one,
       WireError::out_of_range("HEARTBEAT.groupInfo.writerSet length exceeds body")},
      {"HEARTBEAT_FRAG short", 0x13, 0x01, Bytes(23, 0), WireError::eof(24, 0)},
      {"ACKNACK short", 0x06, 0x01, Bytes(7, 0), WireError::eof(8, 0)},
      {"ACKNACK without count", 0x06, 0x01, Bytes(20, 0), WireError::eof(4, 20)},
      {"NACK_FRAG short", 0x12, 0x01, Bytes(27, 0), WireError::eof(28, 0)},
      {"GAP short", 0x08, 0x01, Bytes(15, 0), WireError::eof(16, 0)},
      {"GAP group info missing", 0x08, 0x05, Bytes(28, 0), WireError::eof(16, 28)},
      {"GAP filtered count missing", 0x08, 0x09, Bytes(28, 0), WireError::eof(4, 28)},
      {"INFO_REPLY count beyond body", 0x0F, 0x01, hex("02000000"),
       WireError::out_of_range("InfoReply.locatorList length exceeds body")},
      {"INFO_REPLY bad kind", 0x0F, 0x01,
       [] {
         // One locator whose kind field is 3, a kind the reader does not accept.
         Bytes b = hex("01000000 03000000");
         b.resize(28, 0);
         return b;
       }(),
       WireError::unknown_locator_kind(3)},
  };
  for (const auto& c : cases) {
    WireError got;
    // The byte only picks which reader function to call; each one must return the exact WireError
    // in the case.
    switch (c.id) {
      case 0x15:
        got = DataSubmessage::read_body_with_flags(c.body, c.flags).error();
        break;
      case 0x16:
        got = DataFragSubmessage::read_body(c.body, c.flags).error();
        break;
      case 0x07:
        got = HeartbeatSubmessage::read_body(c.body, c.flags).error();
        break;
      case 0x13:
        got = HeartbeatFragSubmessage::read_body(c.body, c.flags).error();
        break;
      case 0x06:
        got = AckNackSubmessage::read_body(c.body, c.flags).error();
        break;
      case 0x12:
        got = NackFragSubmessage::read_body(c.body, c.flags).error();
        break;
      case 0x08:
        got = GapSubmessage::read_body(c.body, c.flags).error();
        break;
      case 0x0F:
        got = InfoReplySubmessage::read_body(c.body, c.flags).error();
        break;
    }
    EXPECT_EQ(got, c.error) << c.name << ": " << got.message();
  }
  // The writer set that fits is read.
  auto ok = HeartbeatSubmessage::read_body(
      [&] {
        Bytes b = hb_group;
        b.resize(56 + 24, 0);
        return b;
      }(),
      0x09);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->group_info->writer_set.size(), 2u);
}

TEST(Submessages, InfoReplyLocatorLists) {
  Bytes b = hex("01000000");
  wire::put_locator(b, Locator::udp_v4({127, 0, 0, 1}, 7410), true);
  wire::put_u32(b, 1, true);
  wire::put_locator(b, Locator::udp_v4({239, 255, 0, 1}, 7400), true);
  // Flag 0x02 says a multicast list follows the unicast list. Each list is a 4-byte count and then
  // the locators.
  auto r = InfoReplySubmessage::read_body(b, 0x03);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->unicast_locators, (std::vector<Locator>{Locator::udp_v4({127, 0, 0, 1}, 7410)}));
  EXPECT_EQ(r->multicast_locators, (std::vector<Locator>{Locator::udp_v4({239, 255, 0, 1}, 7400)}));
  // Without 0x02 the trailing multicast bytes are ignored and the multicast list comes back empty.
  auto unicast_only = InfoReplySubmessage::read_body(b, 0x01);
  ASSERT_TRUE(unicast_only);
  EXPECT_TRUE(unicast_only->multicast_locators.empty());
}

TEST(SerializedPayload, PaddingIsAnnouncedAndStripped) {
  struct Case {
    Bytes data;
    Bytes framed;
  };
  // The last byte of the 4-byte encapsulation header counts the padding added to reach a multiple
  // of 4: 1 data byte gets 3 padding bytes, and 4 data bytes get none.
  const Case cases[] = {
      {{}, hex("00010000")},
      {hex("aa"), hex("00010003 aa000000")},
      {hex("aabb"), hex("00010002 aabb0000")},
      {hex("aabbcc"), hex("00010001 aabbcc00")},
      {hex("aabbccdd"), hex("00010000 aabbccdd")},
  };
  for (const auto& c : cases) {
    Bytes framed = build_padded_payload(encapsulation::kCdrLe, c.data);
    EXPECT_EQ(framed, c.framed);
    auto v = strip_payload_padding(framed);
    ASSERT_TRUE(v);
    EXPECT_EQ(Bytes(v->data.begin(), v->data.end()), c.data);
    EXPECT_EQ(v->encapsulation, encapsulation::kCdrLe);
  }
  // Three bytes cannot hold the 4-byte header.
  EXPECT_EQ(strip_payload_padding(hex("000100")).error(), WireError::eof(4, 0));
  // The header announces 3 padding bytes, but only 1 data byte follows.
  EXPECT_EQ(strip_payload_padding(hex("00010003 aa")).error(),
            WireError::out_of_range("payload padding exceeds the data"));
}

}  // namespace
}  // namespace vorlane::rtps
