/*
 * Drives the reliable reader from the wire side and checks what comes out. Helpers build DATA,
 * DATA_FRAG, HEARTBEAT and GAP submessages for one configured writer proxy, which are passed to
 * the handle_* calls. Each handle call returns its delivered samples directly. Resend requests
 * (ACKNACK and NACK_FRAG) appear only on a later tick_outbound, so tests interleave the two with
 * explicit monotonic times. Other cases cover fragment assembler rejections, captured datagrams
 * replayed through the simulated network, and a config precondition that aborts construction.
 */
#include "vorlane/rtps/reliable_reader.hpp"

#include <gtest/gtest.h>

#include "reliability_test_util.hpp"
#include "sim_network.hpp"
#include "test_support.hpp"

namespace vorlane::rtps {
namespace {

using namespace std::chrono_literals;
using sim::port_locator;
using sim::reader_guid;
using sim::writer_guid;
using test::Bytes;
using testutil::all_of;

// The reader matches incoming submessages to a writer by this source prefix plus the writer_id
// entity. Any other prefix counts as an unknown writer, as UnknownWritersAreCountedAndIgnored
// shows.
const GuidPrefix kWriterPrefix = writer_guid().prefix;

// The single unicast locator on port 1000 is where ACKNACKs for this writer go, as
// NewWriterGetsAnAcknackWithoutHeartbeat checks.
WriterProxy proxy_for(const Guid& writer = writer_guid()) {
  WriterProxy p;
  p.unicast_locators = {port_locator(1000)};
  p.remote_writer_guid = writer;
  return p;
}

// max_samples bounds how many out-of-order samples are held; with 2, a third buffered sample is
// refused. max_pending must be above zero, or construction dies, as the death test shows.
ReliableReaderConfig config(std::size_t max_samples = 256, std::size_t max_pending = 64) {
  ReliableReaderConfig c;
  c.reader_guid = reader_guid(1);
  c.writer_proxies = {proxy_for()};
  c.max_samples = max_samples;
  c.assembler_caps.max_pending_sns = max_pending;
  return c;
}

DataSubmessage data(std::int64_t sn, std::vector<std::uint8_t> payload = {1, 2, 3, 4}) {
  DataSubmessage d;
  d.reader_id = reader_guid(1).entity_id;
  d.writer_id = writer_guid().entity_id;
  d.writer_sn = SequenceNumber{sn};
  d.serialized_payload = SharedBytes(std::move(payload));
  return d;
}

// Each fragment byte holds its absolute offset in the sample, truncated to 8 bits. For start 2 and
// size 100, byte i holds (100 + i) mod 256, so a correctly reassembled 250-byte sample reads 0, 1,
// …, 249 and any misplaced fragment shows.
DataFragSubmessage frag(std::int64_t sn, FragmentNumber start, std::uint16_t fragment_size,
                        std::uint32_t sample_size, std::size_t carried, std::uint16_t count = 1) {
  DataFragSubmessage f;
  f.writer_id = writer_guid().entity_id;
  f.writer_sn = SequenceNumber{sn};
  f.fragment_starting_num = start;
  f.fragments_in_submessage = count;
  f.fragment_size = fragment_size;
  f.sample_size = sample_size;
  std::vector<std::uint8_t> b(carried);
  for (std::size_t i = 0; i < carried; ++i) b[i] = static_cast<std::uint8_t>((start - 1) * fragment_size + i);
  f.fragment_bytes = SharedBytes(std::move(b));
  return f;
}

HeartbeatSubmessage heartbeat(std::int64_t first, std::int64_t last, bool final_flag = false) {
  HeartbeatSubmessage h;
  h.writer_id = writer_guid().entity_id;
  h.first_sn = SequenceNumber{first};
  h.last_sn = SequenceNumber{last};
  h.final_flag = final_flag;
  return h;
}

// The gap covers gap_start up to list_base - 1, and each number in bits is added on top. So gap(2,
// 3) skips only 2, and gap(4, 5, {5, 7}) skips 4, 5 and 7. Any number the set refuses to insert is
// recorded as a test failure.
GapSubmessage gap(std::int64_t start, std::int64_t list_base, std::vector<std::int64_t> bits = {}) {
  GapSubmessage g;
  g.writer_id = writer_guid().entity_id;
  g.gap_start = SequenceNumber{start};
  g.gap_list = SequenceNumberSet::empty_at(SequenceNumber{list_base});
  for (auto b : bits) EXPECT_TRUE(g.gap_list.insert(SequenceNumber{b}));
  return g;
}

std::vector<std::int64_t> sns(const ReliableReader::Samples& s) {
  std::vector<std::int64_t> out;
  for (const auto& x : s) out.push_back(x.sequence_number.value);
  return out;
}

// Returns only ACKNACKs; NACK_FRAG and INFO_DST in the same datagrams are dropped. An error from
// tick_outbound records a failure and yields an empty list.
std::vector<AckNackSubmessage> acknacks(ReliableReader& r, MonotonicTime now) {
  auto out = r.tick_outbound(now);
  EXPECT_TRUE(out.has_value());
  return out ? all_of<AckNackSubmessage>(*out) : std::vector<AckNackSubmessage>{};
}

std::vector<std::int64_t> members(const SequenceNumberSet& s) {
  std::vector<std::int64_t> out;
  for (auto m : s.members()) out.push_back(m.value);
  return out;
}

TEST(ReliableReader, DeliversInOrderAcrossReorderingAndGaps) {
  ReliableReader r(config());
  EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(1), std::nullopt)), std::vector<std::int64_t>{1});
  // 3 is held because 2 is missing, and it is released as soon as 2 arrives.
  EXPECT_TRUE(r.handle_data(kWriterPrefix, data(3), std::nullopt).empty());
  EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(2), std::nullopt)), (std::vector<std::int64_t>{2, 3}));
  EXPECT_TRUE(r.handle_data(kWriterPrefix, data(2), std::nullopt).empty());  // duplicate

  ReliableReader g(config());
  EXPECT_EQ(sns(g.handle_data(kWriterPrefix, data(1), std::nullopt)), std::vector<std::int64_t>{1});
  // gap(2, 3) marks only 2 irrelevant, so nothing is handed out but 3 becomes next in line.
  EXPECT_TRUE(g.handle_gap(kWriterPrefix, gap(2, 3)).empty());
  EXPECT_EQ(sns(g.handle_data(kWriterPrefix, data(3), std::nullopt)), std::vector<std::int64_t>{3});
  // Bits of the list count too, and a buffered sample inside a GAP is not thrown away.
  EXPECT_TRUE(g.handle_data(kWriterPrefix, data(6), std::nullopt).empty());
  EXPECT_EQ(sns(g.handle_gap(kWriterPrefix, gap(4, 5, {5, 7}))), (std::vector<std::int64_t>{6}));
  // 7 was named only in the GAP's bitmap, yet delivered_up_to reaches it: 4 and 5 are skipped, 6
  // is released from the buffer, and 7 is skipped.
  EXPECT_EQ(g.writer_states()[0].delivered_up_to(), SequenceNumber{7});

  // The source timestamp passed with the DATA is carried into the sample unchanged. A plain DATA
  // counts as an alive change.
  const auto delivered = g.handle_data(kWriterPrefix, data(8, {9, 9}), Time{5, 6});
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].writer_guid, writer_guid());
  EXPECT_EQ(delivered[0].source_timestamp, (Time{5, 6}));
  EXPECT_EQ(delivered[0].payload, SharedBytes(std::vector<std::uint8_t>{9, 9}));
  EXPECT_EQ(delivered[0].change_kind, change_kind::kAlive);
}

TEST(ReliableReader, HeartbeatBeforeDataSkipsAndAsks) {
  ReliableReaderConfig c = config();
  c.acknack_response_delay = 10ms;
  ReliableReader r(c);
  // first_sn 5 means 1 to 4 are no longer available. They are skipped without delivery and the
  // reader waits for 5.
  EXPECT_TRUE(r.handle_heartbeat(kWriterPrefix, heartbeat(5, 9), 100ms).empty());
  EXPECT_EQ(r.writer_states()[0].delivered_up_to(), SequenceNumber{4});
  EXPECT_TRUE(acknacks(r, 105ms).empty());  // the response delay has not passed
  // The due time is the HEARTBEAT's arrival (100ms) plus the 10ms delay. At 110ms the ACKNACK goes
  // out, listing all five missing numbers 5 to 9 from base 5.
  const auto acks = acknacks(r, 110ms);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].reader_sn_state.bitmap_base, SequenceNumber{5});
  EXPECT_EQ(members(acks[0].reader_sn_state), (std::vector<std::int64_t>{5, 6, 7, 8, 9}));
  EXPECT_FALSE(acks[0].final_flag);
  EXPECT_EQ(acks[0].count, 1u);
  EXPECT_EQ(acks[0].writer_id, writer_guid().entity_id);
  EXPECT_TRUE(acknacks(r, 200ms).empty());  // sent once per due time
  EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(5), std::nullopt)), std::vector<std::int64_t>{5});

  // A final HEARTBEAT with nothing missing asks for nothing; a liveliness one is ignored.
  ReliableReader quiet(config());
  (void)quiet.tick_outbound(0ns);  // the ACKNACK every new writer gets
  EXPECT_EQ(sns(quiet.handle_data(kWriterPrefix, data(1), std::nullopt)), std::vector<std::int64_t>{1});
  (void)quiet.handle_heartbeat(kWriterPrefix, heartbeat(1, 1, true), 0ns);
  // After the final HEARTBEAT(1, 1) nothing is missing, so even a second later nothing is sent.
  EXPECT_TRUE(acknacks(quiet, 1s).empty());
  auto lively = heartbeat(1, 50);
  lively.liveliness_flag = true;
  (void)quiet.handle_heartbeat(kWriterPrefix, lively, 0ns);
  // The liveliness HEARTBEAT leaves last_available at 1 from the earlier HEARTBEAT instead of
  // moving it to 50.
  EXPECT_EQ(quiet.writer_states()[0].proxy.last_available, SequenceNumber{1});
  (void)quiet.handle_heartbeat(kWriterPrefix, heartbeat(1, 1, false), 2s);
  // A non-final HEARTBEAT demands a reply even with nothing missing. The reply sets final_flag,
  // uses base 2 (one past what was delivered) and has an empty bitmap, which acknowledges 1.
  const auto final_ack = acknacks(quiet, 2s);
  ASSERT_EQ(final_ack.size(), 1u);
  EXPECT_TRUE(final_ack[0].final_flag);
  EXPECT_EQ(final_ack[0].reader_sn_state.bitmap_base, SequenceNumber{2});
  EXPECT_EQ(final_ack[0].reader_sn_state.num_bits, 0u);
}

TEST(ReliableReader, NewWriterGetsAnAcknackWithoutHeartbeat) {
  ReliableReaderConfig c = config();
  c.writer_proxies.clear();
  ReliableReader r(c);
  // With no writer proxies there is nobody to address, so nothing is sent.
  EXPECT_TRUE(acknacks(r, 0ns).empty());
  r.add_writer_proxy(proxy_for());
  // An added proxy is answered at the next tick without waiting for a HEARTBEAT.
  auto out = r.tick_outbound(0ns);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(*(*out)[0].targets, std::vector<Locator>{port_locator(1000)});
  // Framed to the writer: INFO_DST with its prefix, then the ACKNACK.
  EXPECT_EQ(testutil::ids((*out)[0]), (std::vector<std::uint8_t>{0x0E, 0x06}));
  // The datagram header names the sender, so it carries the reader's prefix, not the writer's.
  auto decoded = decode_datagram((*out)[0].bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header.guid_prefix, reader_guid(1).prefix);

  // Re-adding keeps the sequence state and only swaps locators.
  (void)r.handle_data(kWriterPrefix, data(1), std::nullopt);
  WriterProxy moved = proxy_for();
  moved.unicast_locators = {port_locator(1500)};
  r.add_writer_proxy(moved);
  EXPECT_EQ(r.writer_states().size(), 1u);
  EXPECT_EQ(r.writer_states()[0].delivered_up_to(), SequenceNumber{1});
  // The next ACKNACK goes only to port 1500, so the old locator was replaced, not added to.
  auto again = r.tick_outbound(1ms);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(*(*again)[0].targets, std::vector<Locator>{port_locator(1500)});
}

TEST(ReliableReader, KeyOnlyDataAndLifecycleKinds) {
  ReliableReader r(config());
  DataSubmessage key_only = data(1, {});
  key_only.key_flag = true;
  // The key-only DATA yields no sample but still uses up number 1, since 2 is then delivered at
  // once.
  EXPECT_TRUE(r.handle_data(kWriterPrefix, key_only, std::nullopt).empty());
  EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(2), std::nullopt)), std::vector<std::int64_t>{2});

  struct Case {
    std::vector<std::uint8_t> status;
    std::optional<std::uint8_t> kind;  // none: not delivered
  };
  // Status is read from the last octet of a four-octet value: 1 is disposed, 2 unregistered, 3
  // both. A value of 4, a set first octet, or fewer than four octets yields no sample, yet each
  // case still advances delivered_up_to, as the loop checks.
  const Case cases[] = {{{0, 0, 0, 1}, change_kind::kDisposed},
                        {{0, 0, 0, 2}, change_kind::kUnregistered},
                        {{0, 0, 0, 3}, change_kind::kDisposedUnregistered},
                        {{0, 0, 0, 4}, std::nullopt},
                        {{0, 0, 1}, std::nullopt},  // too short to be a status
                        {{1, 0, 0, 0}, std::nullopt},
                        // Longer values are read by their first four octets, as the codec reads them.
                        {{0, 0, 0, 1, 0, 0, 0, 0}, change_kind::kDisposed}};
  // Numbering starts at 3 because 1 and 2 were used above. Each case takes the next number, so a
  // case that was not consumed would stall the rest.
  std::int64_t sn = 3;
  for (const auto& c : cases) {
    DataSubmessage d = data(sn);
    d.key_flag = true;
    d.inline_qos = ParameterList{};
    d.inline_qos->push(pid::kStatusInfo, c.status);
    // A 16-octet key hash of 0x42 bytes, which delivered lifecycle samples must carry through.
    d.inline_qos->push(pid::kKeyHash, std::vector<std::uint8_t>(16, 0x42));
    const auto out = r.handle_data(kWriterPrefix, d, std::nullopt);
    if (c.kind) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].change_kind, *c.kind);
      ASSERT_TRUE(out[0].key_hash.has_value());
      EXPECT_EQ((*out[0].key_hash)[0], 0x42);
    } else {
      EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(r.writer_states()[0].delivered_up_to(), SequenceNumber{sn});
    ++sn;
  }
}

// Fast DDS disposes and unregisters with a DATA that carries only inline QoS (key hash and status
// info): no key flag, no data flag. Such a DATA must reach the application as a lifecycle change,
// never as a live sample with an empty payload.
TEST(ReliableReader, FastDdsInstanceLifecycleArrivesAsWrittenDisposedAndUnregistered) {
  // Captured from Fast DDS 2.9 (fastdds_keyed): write id 7, dispose it, write id 8, unregister it.
  // The unregister comes as dispose + unregister behind a GAP for the write it replaced in its
  // keep-last history; that write had already arrived.
  const Guid writer = test::guid("010f7f01321f744b0000000000000102");
  // The proxy is replaced by one for the captured writer's GUID, so the datagrams' prefix and
  // writer entity match a known writer.
  ReliableReaderConfig rc = config();
  rc.writer_proxies = {proxy_for(writer)};
  ReliableReader r(rc);
  ReliableReader::Samples got;
  for (const char* file : {"fastdds_keyed_write.bin", "fastdds_keyed_dispose.bin", "fastdds_keyed_write2.bin",
                           "fastdds_keyed_unregister.bin"}) {
    const Bytes datagram = test::read_fixture(file);
    ASSERT_FALSE(datagram.empty()) << file;
    // Samples returned for each file are appended in file order, so got lists all four files'
    // output in sequence.
    for (auto& s : sim::feed_reader(r, datagram, 0ns)) got.push_back(std::move(s));
  }
  struct Expected {
    std::int64_t sn;
    std::uint8_t kind;
    const char* payload;   // empty for lifecycle changes
    const char* key_hash;  // the id, big-endian, zero-padded
  };
  const Expected expected[] = {
      {1, change_kind::kAlive, "00010000 07000000 01000000", nullptr},
      {2, change_kind::kDisposed, "", "00000007000000000000000000000000"},
      {3, change_kind::kAlive, "00010000 08000000 02000000", nullptr},
      {4, change_kind::kDisposedUnregistered, "", "00000008000000000000000000000000"},
  };
  ASSERT_EQ(got.size(), std::size(expected));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].sequence_number, SequenceNumber{expected[i].sn});
    EXPECT_EQ(got[i].writer_guid, writer);
    EXPECT_EQ(got[i].change_kind, expected[i].kind);
    EXPECT_EQ(got[i].payload, SharedBytes(test::hex(expected[i].payload)));
    // Key hashes are compared only where expected lists one, so they are left unchecked for the
    // alive writes.
    if (expected[i].key_hash) {
      ASSERT_TRUE(got[i].key_hash.has_value());
      EXPECT_EQ(Bytes(got[i].key_hash->begin(), got[i].key_hash->end()), test::hex(expected[i].key_hash));
    }
    // Every sample from the captured datagrams must carry a source timestamp, lifecycle ones
    // included.
    EXPECT_TRUE(got[i].source_timestamp.has_value());
  }
}

TEST(ReliableReader, LifecycleChangesSentAsInlineQosAloneAreNotLiveSamples) {
  // Fast DDS's dispose shape (INFO_DST, INFO_TS, DATA with E|Q only, its vendor submessage 0x80),
  // here with values longer than their types: the first 16 / 4 octets count, as in the codec.
  const std::string padded_dispose =
      "52545053 0203 010f 010f7f01ed18af4b01000000"
      "0e010c00 560000000000000000000001"
      "09010800 866b1e6b bd64c4c4"
      "15033c00 0000 1000 00000000 00000102 00000000 01000000"
      "70001400 0a0b0c0d 0e0f1011 12131415 16171819 ffffffff"
      "71000800 00000003 00000000"
      "01000000"
      "80013800 01000000 f21c0000 00000000 00000000 00000000 7f000001 866b1e6b 89aec7c4 19000000 00000000"
      "20210000 00000000 00000000 00000000";
  struct Case {
    const char* what;
    Bytes datagram;
    Guid writer;
    std::int64_t sn;
    std::uint8_t kind;
    const char* key_hash;
  };
  const Case cases[] = {
      {"padded values", test::hex(padded_dispose), test::guid("010f7f01ed18af4b0100000000000102"), 1,
       change_kind::kDisposedUnregistered, "0a0b0c0d0e0f10111213141516171819"},
      {"captured user dispose", test::read_fixture("fastdds_keyed_dispose.bin"),
       test::guid("010f7f01321f744b0000000000000102"), 2, change_kind::kDisposed,
       "00000007000000000000000000000000"},
      // Fast DDS announcing that its publication is gone.
      {"captured endpoint dispose", test::read_fixture("fastdds_sedp_dispose.bin"),
       test::guid("010f7f01ed18af4b00000000000003c2"), 2, change_kind::kDisposedUnregistered,
       "010f7f01ed18af4b0000000000000103"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_datagram(c.datagram);
    ASSERT_TRUE(decoded) << decoded.error().message();
    // Before the reader is involved, the decoded datagram must hold exactly one DATA with no key
    // flag and no payload, so each case really exercises the inline-QoS-only shape.
    const auto data_subs = test::all_of<DataSubmessage>(*decoded);
    ASSERT_EQ(data_subs.size(), 1u);
    ASSERT_FALSE(data_subs[0]->key_flag);
    ASSERT_TRUE(data_subs[0]->serialized_payload.empty());

    ReliableReaderConfig rc = config();
    WriterProxy wp = proxy_for(c.writer);
    // first_available at the case's number makes that number the next expected. The single DATA is
    // then delivered at once instead of waiting behind lower numbers.
    wp.first_available = SequenceNumber{c.sn};
    rc.writer_proxies = {wp};
    ReliableReader r(rc);
    const auto out = sim::feed_reader(r, c.datagram, 0ns);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].sequence_number, SequenceNumber{c.sn});
    EXPECT_EQ(out[0].writer_guid, c.writer);
    EXPECT_EQ(out[0].change_kind, c.kind);
    ASSERT_TRUE(out[0].key_hash.has_value());
    EXPECT_EQ(Bytes(out[0].key_hash->begin(), out[0].key_hash->end()), test::hex(c.key_hash));
    EXPECT_TRUE(out[0].payload.empty());
    EXPECT_EQ(r.writer_states()[0].delivered_up_to(), SequenceNumber{c.sn});
  }
}

TEST(ReliableReader, ReassemblesFragmentsAndAsksForTheMissingOnes) {
  ReliableReader r(config());
  (void)r.tick_outbound(0ns);
  // Fragment 3 of a 250-byte sample in 100-byte fragments is the last one and carries 50 bytes
  // (250 - 200). Nothing is delivered while 1 and 2 are missing.
  EXPECT_TRUE(r.handle_data_frag(kWriterPrefix, frag(1, 3, 100, 250, 50), 0ns, std::nullopt).empty());
  (void)r.handle_heartbeat(kWriterPrefix, heartbeat(1, 2, true), 0ns);
  // The final HEARTBEAT still draws requests because data is missing: a NACK_FRAG for fragments 1
  // and 2 of sample 1, and an ACKNACK for sample 2.
  auto out = r.tick_outbound(0ns);
  ASSERT_TRUE(out.has_value());
  const auto nacks = all_of<NackFragSubmessage>(*out);
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].writer_sn, SequenceNumber{1});
  EXPECT_EQ(nacks[0].fragment_number_state.members(), (std::vector<FragmentNumber>{1, 2}));
  EXPECT_EQ(nacks[0].count, 1u);
  // The sample under reassembly is asked for by its fragments alone; its bit in the ACKNACK would
  // make the writer resend all of it. Sample 2, of which nothing arrived, is asked for whole.
  const auto acks = all_of<AckNackSubmessage>(*out);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].reader_sn_state.bitmap_base, SequenceNumber{1});
  EXPECT_EQ(members(acks[0].reader_sn_state), std::vector<std::int64_t>{2});
  EXPECT_FALSE(acks[0].final_flag);

  EXPECT_TRUE(r.handle_data_frag(kWriterPrefix, frag(1, 1, 100, 250, 100), 0ns, std::nullopt).empty());
  // Fragment 2 completes the sample. The timestamp passed with the completing fragment is the one
  // delivered.
  const auto done = r.handle_data_frag(kWriterPrefix, frag(1, 2, 100, 250, 100), 0ns, Time{1, 2});
  ASSERT_EQ(done.size(), 1u);
  ASSERT_EQ(done[0].payload.size(), 250u);
  for (std::size_t i = 0; i < 250; ++i)
    ASSERT_EQ(done[0].payload.span()[i], static_cast<std::uint8_t>(i)) << i;
  EXPECT_EQ(done[0].source_timestamp, (Time{1, 2}));
  // Completing the sample removes it from the assembler's pending map.
  EXPECT_TRUE(r.writer_states()[0].assembler.pending().empty());
  (void)r.handle_data_frag(kWriterPrefix, frag(1, 1, 100, 250, 100), 0ns, std::nullopt);
  // A fragment for an already delivered sample is counted as a duplicate rather than reopening
  // reassembly.
  EXPECT_EQ(r.duplicate_data_frag_count(), 1u);
}

TEST(FragmentAssembler, RefusesInconsistentFragmentsWithAReason) {
  struct Case {
    const char* what;
    DataFragSubmessage f;
    FragmentRejection reason;
  };
  auto zero_count = frag(1, 1, 100, 250, 100);
  zero_count.fragments_in_submessage = 0;
  // As the cases show, the caps are 4 pending numbers, samples up to 4096 bytes and fragments up
  // to 1000 bytes. Each case hits exactly one rejection on a fresh assembler. Fragments 3 to 4
  // exceed a 250-byte sample in 100-byte fragments, which has only 3. A last fragment 3 must carry
  // at least 50 bytes. A sample of size 0 has no fragment 1.
  const Case cases[] = {
      {"fragment size 0", frag(1, 1, 0, 250, 100), FragmentRejection::FragmentSize},
      {"fragment size above cap", frag(1, 1, 2000, 2500, 2000), FragmentRejection::FragmentSize},
      {"count 0", zero_count, FragmentRejection::CountZero},
      {"sample above cap", frag(1, 1, 100, 5000, 100), FragmentRejection::SampleTooLarge},
      {"start 0", frag(1, 0, 100, 250, 100), FragmentRejection::StartZero},
      {"beyond sample", frag(1, 3, 100, 250, 100, 2), FragmentRejection::BeyondSample},
      {"short middle", frag(1, 1, 100, 250, 99), FragmentRejection::Length},
      {"long middle", frag(1, 1, 100, 250, 101), FragmentRejection::Length},
      {"short last", frag(1, 3, 100, 250, 49), FragmentRejection::Length},
      {"empty sample", frag(1, 1, 100, 0, 0), FragmentRejection::BeyondSample},
  };
  for (const auto& c : cases) {
    FragmentAssembler a({4, 4096, 1000});
    EXPECT_FALSE(a.insert(c.f).has_value()) << c.what;
    EXPECT_EQ(a.last_rejection(), c.reason) << c.what;
    EXPECT_EQ(a.rejections(), 1u) << c.what;
  }
  // With room for two pending numbers, 10 is opened and its second fragment, with a different
  // fragment size, is refused. 11 then fills the table, and 12 evicts 10, leaving 11 and 12.
  FragmentAssembler a({2, 4096, 1000});
  EXPECT_FALSE(a.insert(frag(10, 1, 100, 250, 100)).has_value());
  EXPECT_FALSE(a.insert(frag(10, 2, 50, 250, 50)).has_value());
  EXPECT_EQ(a.last_rejection(), FragmentRejection::Inconsistent);
  EXPECT_FALSE(a.insert(frag(11, 1, 100, 250, 100)).has_value());
  EXPECT_FALSE(a.insert(frag(12, 1, 100, 250, 100)).has_value());
  EXPECT_EQ(a.last_rejection(), FragmentRejection::Evicted);
  std::vector<std::int64_t> pending;
  for (const auto& [sn, b] : a.pending()) pending.push_back(sn.value);
  EXPECT_EQ(pending, (std::vector<std::int64_t>{11, 12}));
  // A last fragment may carry padding beyond the sample; overlapping ranges are harmless.
  EXPECT_FALSE(a.insert(frag(11, 1, 100, 250, 200, 2)).has_value());
  auto whole = a.insert(frag(11, 3, 100, 250, 64));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 250u);
}

TEST(ReliableReader, AcknackReportsOnlyTheFirstWindowOfMissingNumbers) {
  // max_samples 512 leaves room to buffer the 398 samples 2 to 399.
  ReliableReader r(config(512));
  (void)r.tick_outbound(0ns);
  for (std::int64_t sn = 2; sn <= 399; ++sn)
    ASSERT_TRUE(r.handle_data(kWriterPrefix, data(sn), std::nullopt).empty());
  (void)r.handle_heartbeat(kWriterPrefix, heartbeat(1, 400), 0ns);
  // 1 and 400 are both missing, but the bitmap spans 256 numbers from base 1, so 400 falls outside
  // it and only 1 is listed.
  const auto acks = acknacks(r, 0ns);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].reader_sn_state.bitmap_base, SequenceNumber{1});
  EXPECT_EQ(members(acks[0].reader_sn_state), std::vector<std::int64_t>{1});
  // 1 releases itself and the 398 buffered samples, 399 in total.
  EXPECT_EQ(r.handle_data(kWriterPrefix, data(1), std::nullopt).size(), 399u);
  (void)r.handle_heartbeat(kWriterPrefix, heartbeat(1, 400), 1ms);
  const auto later = acknacks(r, 1ms);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(members(later[0].reader_sn_state), std::vector<std::int64_t>{400});
}

TEST(ReliableReader, HugeGapsAndHeartbeatsCostNoMoreThanSmallOnes) {
  ReliableReader r(config());
  // 2^40, far beyond any bitmap or buffer span, to show that distance alone does no harm.
  const std::int64_t far = std::int64_t{1} << 40;
  EXPECT_TRUE(r.handle_gap(kWriterPrefix, gap(1, far)).empty());
  EXPECT_EQ(r.writer_states()[0].delivered_up_to(), SequenceNumber{far - 1});
  EXPECT_TRUE(r.writer_states()[0].proxy.irrelevant.empty());  // pruned at the delivered mark
  EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(far), std::nullopt)), std::vector<std::int64_t>{far});
  (void)r.handle_heartbeat(kWriterPrefix, heartbeat(far * 2, far * 3), 0ns);
  // first_sn 2·far skips every number below it without delivery.
  EXPECT_EQ(r.writer_states()[0].delivered_up_to(), SequenceNumber{far * 2 - 1});
  const auto acks = acknacks(r, 0ns);
  ASSERT_EQ(acks.size(), 1u);
  // The missing range 2·far to 3·far is vastly larger than one bitmap, so the ACKNACK covers only
  // its first 256 numbers.
  EXPECT_EQ(acks[0].reader_sn_state.bitmap_base, SequenceNumber{far * 2});
  EXPECT_EQ(acks[0].reader_sn_state.num_bits, 256u);
  // Absurd values neither crash nor wrap.
  (void)r.handle_gap(kWriterPrefix, gap(std::numeric_limits<std::int64_t>::max() - 5, -7));
  (void)r.handle_heartbeat(kWriterPrefix, heartbeat(-5, std::numeric_limits<std::int64_t>::max()), 0ns);
  (void)r.handle_data(kWriterPrefix, data(std::numeric_limits<std::int64_t>::max()), std::nullopt);
  // The three absurd inputs are absorbed, and a later tick still succeeds.
  EXPECT_TRUE(r.tick_outbound(1s).has_value());
}

TEST(ReliableReader, EverySampleHeldBehindSkippedNumbersIsDeliveredInOnePass) {
  // Even numbers are held while the odd ones are lost; the writer then moves on (first available
  // beyond all of them) or the reader turns lossy. One pass must release all of them: with a
  // silent writer there may be no further call.
  std::vector<std::int64_t> held;
  // The 20 even numbers 2 to 40 are buffered, each waiting on the odd number before it.
  for (std::int64_t sn = 2; sn <= 40; sn += 2) held.push_back(sn);
  for (bool by_heartbeat : {true, false}) {
    SCOPED_TRACE(by_heartbeat ? "heartbeat" : "lossy");
    ReliableReader r(config());
    for (auto sn : held) EXPECT_TRUE(r.handle_data(kWriterPrefix, data(sn), std::nullopt).empty());
    ReliableReader::Samples out;
    if (by_heartbeat) {
      // first_sn 41 makes every odd number below it unavailable, releasing all 20 in one call.
      out = r.handle_heartbeat(kWriterPrefix, heartbeat(41, 41, true), 0ns);
    } else {
      r.set_lossy_delivery(true);
      // In lossy mode the GAP call alone flushes the buffer, though gap(100, 101) itself covers
      // only 100.
      out = r.handle_gap(kWriterPrefix, gap(100, 101));
    }
    EXPECT_EQ(sns(out), held);
    EXPECT_EQ(r.writer_states()[0].reorder_buffer.size(), 0u);
  }
}

TEST(ReliableReader, RefusedSamplesStayMissingAndTheNextOneIsNeverBlocked) {
  ReliableReader r(config(2));
  (void)r.tick_outbound(0ns);
  EXPECT_TRUE(r.handle_data(kWriterPrefix, data(2), std::nullopt).empty());
  EXPECT_TRUE(r.handle_data(kWriterPrefix, data(3), std::nullopt).empty());
  EXPECT_TRUE(r.handle_data(kWriterPrefix, data(4), std::nullopt).empty());  // buffer full: refused
  (void)r.handle_heartbeat(kWriterPrefix, heartbeat(1, 4), 0ns);
  const auto acks = acknacks(r, 0ns);
  ASSERT_EQ(acks.size(), 1u);
  // 4 was refused, so it is reported missing alongside 1. 2 and 3, held in the buffer, are not
  // reported.
  EXPECT_EQ(members(acks[0].reader_sn_state), (std::vector<std::int64_t>{1, 4}));
  // The buffer is full, yet the next expected sample goes through and releases the others.
  EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(1), std::nullopt)), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(4), std::nullopt)), std::vector<std::int64_t>{4});
}

TEST(ReliableReader, BestEffortDeliversLaterSamplesWithoutWaitingOrAcknowledging) {
  for (bool remote_best_effort : {true, false}) {
    ReliableReaderConfig c = config();
    // Two ways to best effort are tried: a proxy marked unreliable, or a reliable proxy with lossy
    // delivery set.
    c.writer_proxies[0].reliable = !remote_best_effort;
    ReliableReader r(c);
    r.set_lossy_delivery(!remote_best_effort);
    // 5 is delivered although 1 to 4 never came, and 7 is delivered past the missing 6.
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(5), std::nullopt)), std::vector<std::int64_t>{5});
    EXPECT_EQ(sns(r.handle_data(kWriterPrefix, data(7), std::nullopt)), std::vector<std::int64_t>{7});
    // 6 arrives behind the delivered 7 and is dropped, not delivered late.
    EXPECT_TRUE(r.handle_data(kWriterPrefix, data(6), std::nullopt).empty());
    // A one-fragment sample completes at once.
    EXPECT_EQ(sns(r.handle_data_frag(kWriterPrefix, frag(9, 1, 100, 100, 100), 0ns, std::nullopt)),
              std::vector<std::int64_t>{9});
    (void)r.handle_heartbeat(kWriterPrefix, heartbeat(1, 20), 0ns);
    // Even a HEARTBEAT naming 1 to 20 draws no ACKNACK in either mode.
    auto out = r.tick_outbound(1s);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
  }
}

TEST(ReliableReader, UnknownWritersAreCountedAndIgnored) {
  ReliableReader r(config());
  const GuidPrefix stranger = sim::prefix_of(99);
  EXPECT_TRUE(r.handle_data(stranger, data(1), std::nullopt).empty());
  EXPECT_TRUE(r.handle_heartbeat(stranger, heartbeat(1, 5), 0ns).empty());
  EXPECT_TRUE(r.handle_gap(stranger, gap(1, 5)).empty());
  EXPECT_TRUE(r.handle_data_frag(stranger, frag(1, 1, 10, 10, 10), 0ns, std::nullopt).empty());
  // One count per rejected call, four across the four handlers.
  EXPECT_EQ(r.unknown_writer_count(), 4u);
  // The known writer's state is untouched by the stranger's traffic.
  EXPECT_EQ(r.writer_states()[0].delivered_up_to(), SequenceNumber{0});
}

TEST(ReliableReaderDeathTest, RefusesAnAssemblerWithoutRoom) {
  ReliableReaderConfig c = config(256, 0);
  // A zero pending cap fails a precondition: the constructor aborts with this message instead of
  // building a reader.
  EXPECT_DEATH(ReliableReader{c}, "assembler_caps.max_pending_sns must be > 0");
}

}  // namespace
}  // namespace vorlane::rtps
