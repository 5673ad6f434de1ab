/*
 * Tests ReliableWriter entirely through its public calls: cutting samples into fragments,
 * addressing readers, heartbeat timing, handling ACKNACK and NACK_FRAG, answering with GAPs, and
 * reporting limits. Each test builds a writer from config() and attaches readers made by
 * proxy_for(). It then writes samples and feeds reader messages into handle_acknack or
 * handle_nackfrag. Repairs queued by those handlers only come out of a later tick(now), so tests
 * call tick after the handlers. Outgoing datagrams are inspected with all_of and testutil::ids.
 * Metric checks read the process-wide rtps_metrics counters before and after a step and compare
 * the difference, because other tests also move those counters.
 */
#include "vorlane/rtps/reliable_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "reliability_test_util.hpp"
#include "sim_network.hpp"
#include "vorlane/monitor/dds_metrics.hpp"

namespace vorlane::rtps {
namespace {

using namespace std::chrono_literals;
using sim::port_locator;
using sim::reader_guid;
using sim::writer_guid;
using testutil::all_of;
using testutil::sequence_numbers;

// Builds a reader proxy whose unicast locator is port 1000 + id, so reader 1 is reached at 1001
// and reader 2 at 1002. The later target checks rely on this numbering. highest_sent marks how far
// the writer treats this reader as already served. With the default 0, a proxy added after earlier
// writes counts as behind.
ReaderProxy proxy_for(std::uint8_t id, std::int64_t highest_sent = 0) {
  ReaderProxy p;
  p.unicast_locators = {port_locator(1000u + id)};
  p.remote_reader_guid = reader_guid(id);
  p.highest_sent = SequenceNumber{highest_sent};
  return p;
}

// Writer configuration with a fixed writer GUID. The defaults are a fragment size of 1344 and a
// history depth of 32. Tests that need fragmentation or eviction pass smaller values.
ReliableWriterConfig config(std::size_t fragment_size = 1344, std::size_t depth = 32) {
  ReliableWriterConfig c;
  c.writer_guid = writer_guid();
  c.fragment_size = fragment_size;
  c.history_depth = depth;
  return c;
}

// Deterministic payload of n bytes: byte i is seed + 7*i, wrapping modulo 256. Reassembled
// fragments can therefore be compared byte for byte against the original.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// Writes n samples without a timestamp and ignores what they send. ASSERT_TRUE in a void helper
// only returns from the helper, so a failed write here does not stop the calling test by itself.
void write_n(ReliableWriter& w, int n, std::size_t size = 8) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(w.write_stamped(bytes(size), std::nullopt).has_value());
}

// With a fragment size of 1000, a 2500-byte sample becomes three DATA_FRAGs numbered 1, 2, 3 with
// 1000, 1000 and 500 bytes. Each fragment goes out in its own datagram and carries the full sample
// size, so the reader can reassemble.
TEST(ReliableWriter, FragmentsSamplesLargerThanTheFragmentSize) {
  ReliableWriter w(config(1000));
  w.add_reader_proxy(proxy_for(1));
  const auto payload = bytes(2500);
  auto out = w.write_stamped(payload, Time{7, 0});
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 3u);
  // Fragments are collected in send order, so index i holds fragment number i + 1.
  const auto frags = all_of<DataFragSubmessage>(*out);
  ASSERT_EQ(frags.size(), 3u);
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(frags[i].fragment_starting_num, i + 1);
    EXPECT_EQ(frags[i].fragments_in_submessage, 1);
    EXPECT_EQ(frags[i].fragment_size, 1000);
    EXPECT_EQ(frags[i].sample_size, 2500u);
    EXPECT_EQ(frags[i].writer_sn, SequenceNumber{1});
    EXPECT_EQ(frags[i].reader_id, reader_guid(1).entity_id);
    joined.insert(joined.end(), frags[i].fragment_bytes.span().begin(), frags[i].fragment_bytes.span().end());
  }
  EXPECT_EQ(frags[2].fragment_bytes.size(), 500u);
  EXPECT_EQ(joined, payload);
  EXPECT_EQ(all_of<InfoTimestamp>(*out).size(), 3u);  // each fragment carries the timestamp

  // Exactly the fragment size still travels as one DATA.
  auto one = w.write_stamped(bytes(1000), std::nullopt);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  const auto data = all_of<DataSubmessage>(*one);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].serialized_payload.size(), 1000u);
  // Without a timestamp the writer emits no INFO_TS at all.
  EXPECT_TRUE(all_of<InfoTimestamp>(*one).empty());
}

// Reader 2 has a multicast locator, and its datagram goes there rather than to its unicast port
// 1002. This shows multicast targets take precedence when a proxy has them.
TEST(ReliableWriter, DataCarriesTimestampAndGoesToTheProxyTargets) {
  ReliableWriter w(config());
  ReaderProxy multicast = proxy_for(2);
  multicast.multicast_locators = {port_locator(2000)};
  w.add_reader_proxy(proxy_for(1));
  w.add_reader_proxy(multicast);
  auto out = w.write_stamped(bytes(12), Time{3, 99});
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(*(*out)[0].targets, std::vector<Locator>{port_locator(1001)});
  EXPECT_EQ(*(*out)[1].targets, std::vector<Locator>{port_locator(2000)});
  // Only the submessage id order is compared here; the second id is the data submessage both
  // layouts share.
  EXPECT_EQ(testutil::ids((*out)[0]), (std::vector<std::uint8_t>{0x09, 0x15}));
  const auto ts = all_of<InfoTimestamp>(*out);
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0].timestamp, (Time{3, 99}));
  const auto data = all_of<DataSubmessage>(*out);
  EXPECT_EQ(data[0].writer_id, writer_guid().entity_id);
  EXPECT_EQ(data[1].reader_id, reader_guid(2).entity_id);

  // Turning on destination addressing changes the submessage that leads the datagram, while the
  // data submessage after it stays the same.
  w.set_info_dst(true);
  auto addressed = w.write_stamped(bytes(12), std::nullopt);
  ASSERT_TRUE(addressed.has_value());
  // The leading id differs from the one in the timestamped case above because this write passes no
  // timestamp and set_info_dst is now on.
  EXPECT_EQ(testutil::ids((*addressed)[0]), (std::vector<std::uint8_t>{0x0E, 0x15}));
}

// Fragment size 100. A 16-byte sample shares one datagram with its heartbeat, while a 15-byte
// sample puts the heartbeat in a second datagram of its own. A 250-byte sample is cut into 100 +
// 100 + 50: three fragment datagrams, then the heartbeat as the fourth.
TEST(ReliableWriter, WriteWithHeartbeatSharesTheDatagramOnlyWhenAligned) {
  ReliableWriter w(config(100));
  w.add_reader_proxy(proxy_for(1));
  auto aligned = w.write_with_heartbeat_stamped(bytes(16), std::nullopt);
  ASSERT_TRUE(aligned.has_value());
  ASSERT_EQ(aligned->size(), 1u);
  EXPECT_EQ(testutil::ids((*aligned)[0]), (std::vector<std::uint8_t>{0x15, 0x07}));
  auto unaligned = w.write_with_heartbeat_stamped(bytes(15), std::nullopt);
  ASSERT_TRUE(unaligned.has_value());
  ASSERT_EQ(unaligned->size(), 2u);
  EXPECT_EQ(testutil::ids((*unaligned)[1]), (std::vector<std::uint8_t>{0x07}));
  auto fragmented = w.write_with_heartbeat_stamped(bytes(250), std::nullopt);
  ASSERT_TRUE(fragmented.has_value());
  ASSERT_EQ(fragmented->size(), 4u);
  EXPECT_EQ(testutil::ids((*fragmented)[3]), (std::vector<std::uint8_t>{0x07}));
  const auto hbs = all_of<HeartbeatSubmessage>(*aligned);
  // Each write_with_heartbeat sends one heartbeat, so the counts run 1, 2, 3 over the three
  // writes. The third heartbeat announces sample 3 as the last.
  EXPECT_EQ(hbs[0].count, 1u);
  EXPECT_EQ(all_of<HeartbeatSubmessage>(*fragmented)[0].count, 3u);
  EXPECT_EQ(all_of<HeartbeatSubmessage>(*fragmented)[0].last_sn, SequenceNumber{3});
}

// The proxy joins after ten writes with highest_sent 0, so the eleventh write sends nothing to it.
// A write with heartbeat sends only the heartbeat. Data reaches it only when its ACKNACK asks for
// sample 11 and a tick drains the repair.
TEST(ReliableWriter, AProxyBehindGetsNoNewDataUntilItAsks) {
  ReliableWriter w(config());
  write_n(w, 10);
  w.add_reader_proxy(proxy_for(1, 0));
  auto out = w.write_stamped(bytes(8), std::nullopt);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
  auto hb_only = w.write_with_heartbeat_stamped(bytes(8), std::nullopt);
  ASSERT_TRUE(hb_only.has_value());
  ASSERT_EQ(hb_only->size(), 1u);
  EXPECT_EQ(testutil::ids((*hb_only)[0]), (std::vector<std::uint8_t>{0x07}));
  const SequenceNumber want[] = {SequenceNumber{11}};
  w.handle_acknack(reader_guid(1), SequenceNumber{11}, want);
  auto repaired = w.tick(0ns);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(sequence_numbers(all_of<DataSubmessage>(*repaired)), std::vector<std::int64_t>{11});
}

// mute_reader returns true only for a known reader; GUID 7 was never added. While muted, reader 1
// is skipped by plain writes and gets only the heartbeat from write_with_heartbeat.
TEST(ReliableWriter, AMutedReaderGetsHeartbeatsOnlyUntilItsAcknackBringsRepairs) {
  ReliableWriter w(config());
  w.add_reader_proxy(proxy_for(1));
  w.add_reader_proxy(proxy_for(2));
  EXPECT_FALSE(w.reader_proxies()[0].acknowledged);
  EXPECT_TRUE(w.mute_reader(reader_guid(1)));
  EXPECT_FALSE(w.mute_reader(reader_guid(7)));
  auto plain = w.write_stamped(bytes(8), std::nullopt);
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->size(), 1u);  // reader 2 only
  EXPECT_EQ((*(*plain)[0].targets)[0], port_locator(1002));
  auto with_hb = w.write_with_heartbeat_stamped(bytes(8), std::nullopt);
  ASSERT_TRUE(with_hb.has_value());
  for (const auto& d : *with_hb) {
    if ((*d.targets)[0] == port_locator(1001)) {
      EXPECT_EQ(testutil::ids(d), (std::vector<std::uint8_t>{0x07}));
    }
  }
  // The reader speaks after all: it is unmuted and what it missed is repaired on request.
  const SequenceNumber want[] = {SequenceNumber{1}, SequenceNumber{2}};
  // Any ACKNACK from the muted reader clears muted and sets acknowledged. The requested samples 1
  // and 2, sent while it was muted, are queued for the next tick.
  w.handle_acknack(reader_guid(1), SequenceNumber{1}, want);
  EXPECT_TRUE(w.reader_proxies()[0].acknowledged);
  EXPECT_FALSE(w.reader_proxies()[0].muted);
  auto repaired = w.tick(0ns);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(sequence_numbers(all_of<DataSubmessage>(*repaired)), (std::vector<std::int64_t>{1, 2}));
  auto next = w.write_stamped(bytes(8), std::nullopt);
  ASSERT_TRUE(next.has_value());
  // Once unmuted, reader 1 again receives new writes directly, so two datagrams go out.
  EXPECT_EQ(next->size(), 2u);
}

// A tick over an empty history sends no heartbeat. After three writes, the table traces a 100 ms
// period. 1s heartbeats. 1s+50ms is too soon. 1s+100ms heartbeats. 500ms lies before the last
// heartbeat and sends nothing. 1s+199ms is still 1 ms short of the period. 1s+200ms heartbeats.
TEST(ReliableWriter, HeartbeatsFollowThePeriodAndNeverAnnounceAnEmptyHistory) {
  ReliableWriter w(config());
  w.add_reader_proxy(proxy_for(1));
  auto empty = w.tick(0ns);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  write_n(w, 3);
  struct Step {
    std::chrono::nanoseconds now;
    bool heartbeat;
  };
  const Step steps[] = {{1s, true},     {1s + 50ms, false},  {1s + 100ms, true},
                        {500ms, false}, {1s + 199ms, false}, {1s + 200ms, true}};
  for (const auto& s : steps) {
    auto out = w.tick(s.now);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(all_of<HeartbeatSubmessage>(*out).size(), s.heartbeat ? 1u : 0u) << s.now.count();
  }
  // A new proxy makes the next tick heartbeat at once.
  w.add_reader_proxy(proxy_for(2));
  auto out = w.tick(1s + 201ms);
  ASSERT_TRUE(out.has_value());
  const auto hbs = all_of<HeartbeatSubmessage>(*out);
  ASSERT_EQ(hbs.size(), 2u);
  EXPECT_EQ(hbs[0].first_sn, SequenceNumber{1});
  EXPECT_EQ(hbs[0].last_sn, SequenceNumber{3});
  EXPECT_FALSE(hbs[0].final_flag);
  EXPECT_EQ(hbs[1].count, hbs[0].count + 1);
}

// A writer faster than its heartbeat period asks for acknowledgements once half its history is
// outstanding and again every quarter, only of readers that answer; acknowledged readers stop it.
TEST(ReliableWriter, AWriterFillingItsHistoryHeartbeatsBeforeItsPeriod) {
  ReliableWriter w(config(1344, 8));
  w.add_reader_proxy(proxy_for(1));
  ReaderProxy best_effort = proxy_for(2);
  best_effort.reliable = false;
  w.add_reader_proxy(best_effort);
  std::vector<int> asked;
  for (int i = 1; i <= 9; ++i) {
    auto out = w.write_stamped(bytes(8), std::nullopt);
    ASSERT_TRUE(out.has_value());
    const auto hbs = all_of<HeartbeatSubmessage>(*out);
    if (hbs.empty()) continue;
    asked.push_back(i);
    ASSERT_EQ(hbs.size(), 1u) << "only the reliable reader is asked";
    EXPECT_EQ(hbs[0].reader_id, reader_guid(1).entity_id);
    EXPECT_EQ(hbs[0].last_sn, SequenceNumber{i});
    EXPECT_FALSE(hbs[0].final_flag);
    // The heartbeat leaves after the sample it follows.
    EXPECT_TRUE(all_of<HeartbeatSubmessage>({out->front()}).empty());
    EXPECT_FALSE(all_of<HeartbeatSubmessage>({out->back()}).empty());
  }
  EXPECT_EQ(asked, (std::vector<int>{4, 6, 8}));
  // Base 10 acknowledges samples 1 to 9. The next three writes leave at most three unacknowledged,
  // under the half-history threshold of 4, so no early heartbeat follows.
  w.handle_acknack(reader_guid(1), SequenceNumber{10}, {});
  for (int i = 10; i <= 12; ++i) {
    auto out = w.write_stamped(bytes(8), std::nullopt);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(all_of<HeartbeatSubmessage>(*out).empty()) << i;
  }
}

// A HEARTBEAT offers from the higher of the lowest number still held and the reader's
// acknowledged mark + 1, up to the highest held. Per reader, in the same round.
TEST(ReliableWriter, HeartbeatFirstIsTheHigherOfLowestHeldAndAcknowledgedPlusOne) {
  struct Case {
    const char* what;
    std::size_t depth;  // keep-last depth; 0 = keep-all
    int written;
    std::int64_t ack_base;  // ACKNACK base from the reader (0 = none)
    std::int64_t first;
    std::int64_t last;
  };
  const Case cases[] = {
      {"nothing acknowledged, all held", 0, 8, 0, 1, 8},
      {"acknowledged above the lowest held", 0, 8, 5, 5, 8},
      {"evicted above the acknowledged mark", 3, 8, 0, 6, 8},
      {"evicted, acknowledged higher still", 3, 8, 8, 8, 8},
      {"everything acknowledged", 3, 8, 9, 9, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReliableWriterConfig wc = config(1344, c.depth == 0 ? 32 : c.depth);
    if (c.depth == 0) wc.history_kind = HistoryKind::KeepAll;
    ReliableWriter w(wc);
    w.add_reader_proxy(proxy_for(1));
    w.add_reader_proxy(proxy_for(2));
    write_n(w, c.written);
    // Only reader 1 sends an ACKNACK. Reader 2's heartbeat shows that one reader's acknowledgement
    // does not move another's first_sn.
    if (c.ack_base > 0) w.handle_acknack(reader_guid(1), SequenceNumber{c.ack_base}, {});
    auto out = w.tick(0ns);
    ASSERT_TRUE(out.has_value());
    const auto hbs = all_of<HeartbeatSubmessage>(*out);
    ASSERT_EQ(hbs.size(), 2u);
    EXPECT_EQ(hbs[0].reader_id, reader_guid(1).entity_id);
    EXPECT_EQ(hbs[0].first_sn, SequenceNumber{c.first});
    EXPECT_EQ(hbs[0].last_sn, SequenceNumber{c.last});
    // The other reader acknowledged nothing: it is offered everything held.
    EXPECT_EQ(hbs[1].reader_id, reader_guid(2).entity_id);
    EXPECT_EQ(hbs[1].first_sn, *w.history().min_sn());
    EXPECT_EQ(hbs[1].last_sn, SequenceNumber{c.last});
  }
}

// An ACKNACK with base b records highest_acked as b - 1: base 5 gives 4, base 7 gives 6. The
// acknacks_received metric counts every handled ACKNACK.
TEST(ReliableWriter, AcknackMarksAcknowledgedAndQueuesRepairs) {
  ReliableWriter w(config());
  w.add_reader_proxy(proxy_for(1));
  write_n(w, 8);
  const auto before = monitor::rtps_metrics().acknacks_received->value();
  // An empty bitmap acknowledges everything below its base and asks for nothing.
  w.handle_acknack(reader_guid(1), SequenceNumber{5}, {});
  const ReaderProxy& p = w.reader_proxies()[0];
  EXPECT_EQ(p.highest_acked, SequenceNumber{4});
  EXPECT_TRUE(p.requested_changes.empty());
  EXPECT_EQ(monitor::rtps_metrics().acknacks_received->value(), before + 1);
  auto quiet = w.tick(0ns);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(all_of<DataSubmessage>(*quiet).empty());

  // Repairs of acknowledged numbers are dropped; numbers never written are ignored.
  const SequenceNumber asks[] = {SequenceNumber{7}, SequenceNumber{9}, SequenceNumber{1000}};
  // Eight samples exist. Sample 7 is held and repaired, while 9 and 1000 were never written and
  // produce neither data nor a GAP.
  w.handle_acknack(reader_guid(1), SequenceNumber{7}, asks);
  EXPECT_EQ(w.reader_proxies()[0].highest_acked, SequenceNumber{6});
  auto out = w.tick(0ns);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(sequence_numbers(all_of<DataSubmessage>(*out)), (std::vector<std::int64_t>{7}));
  EXPECT_TRUE(all_of<GapSubmessage>(*out).empty());
  // A base beyond everything written cannot acknowledge the future.
  w.handle_acknack(reader_guid(1), SequenceNumber{1} + (std::int64_t{1} << 50), {});
  EXPECT_EQ(w.reader_proxies()[0].highest_acked, SequenceNumber{8});

  const auto unknown_before = w.unknown_reader_count();
  // An ACKNACK from a GUID with no proxy is counted in unknown_reader_count and otherwise ignored.
  w.handle_acknack(reader_guid(9), SequenceNumber{1}, {});
  EXPECT_EQ(w.unknown_reader_count(), unknown_before + 1);
}

// Repairs to a reader that has not acknowledged the last write carry a HEARTBEAT, so that it asks for
// what it lacks next without waiting out the period; the period itself keeps its schedule, and a reader
// with nothing left to ask for gets no extra heartbeat.
TEST(ReliableWriter, RepairsToAReaderStillBehindAskItAgainAtOnce) {
  ReliableWriter w(config());
  w.add_reader_proxy(proxy_for(1));
  write_n(w, 10);
  auto first = w.tick(0ns);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(all_of<HeartbeatSubmessage>(*first).size(), 1u);

  const SequenceNumber asks[] = {SequenceNumber{3}, SequenceNumber{4}};
  w.handle_acknack(reader_guid(1), SequenceNumber{3}, asks);
  auto repaired = w.tick(20ms);
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(sequence_numbers(all_of<DataSubmessage>(*repaired)), (std::vector<std::int64_t>{3, 4}));
  const auto hbs = all_of<HeartbeatSubmessage>(*repaired);
  ASSERT_EQ(hbs.size(), 1u);
  EXPECT_EQ(hbs[0].first_sn, SequenceNumber{3});
  EXPECT_EQ(hbs[0].last_sn, SequenceNumber{10});
  EXPECT_FALSE(hbs[0].final_flag);

  // Nothing asked for: no heartbeat before the period, which still counts from the first one.
  w.handle_acknack(reader_guid(1), SequenceNumber{5}, {});
  auto quiet = w.tick(40ms);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_TRUE(quiet->empty());
  auto periodic = w.tick(100ms);
  ASSERT_TRUE(periodic.has_value());
  EXPECT_EQ(all_of<HeartbeatSubmessage>(*periodic).size(), 1u);

  // A late request for a number the reader has since acknowledged brings neither a repair nor a
  // heartbeat: the exchange ends once the reader is caught up.
  w.handle_acknack(reader_guid(1), SequenceNumber{11}, {});
  const SequenceNumber stale[] = {SequenceNumber{10}};
  w.handle_acknack(reader_guid(1), SequenceNumber{10}, stale);
  auto settled = w.tick(120ms);
  ASSERT_TRUE(settled.has_value());
  EXPECT_TRUE(all_of<DataSubmessage>(*settled).empty());
  EXPECT_TRUE(all_of<HeartbeatSubmessage>(*settled).empty());
}

// One HEARTBEAT per answer of the reader: the NACK_FRAGs it sends before its ACKNACK bring repairs
// alone, and so does an answer whose repairs carried more bytes than a quick round is worth.
TEST(ReliableWriter, OnlyAnAcknackAnsweredWithSmallRepairsEndsWithAHeartbeat) {
  auto c = config(1000);
  c.catch_up_bytes = 2000;
  ReliableWriter w(c);
  w.add_reader_proxy(proxy_for(1));
  ASSERT_TRUE(w.write_stamped(bytes(2500), std::nullopt).has_value());
  write_n(w, 4, 900);
  ASSERT_TRUE(w.tick(0ns).has_value());  // the first heartbeat; the period then runs from here

  const FragmentNumber missing[] = {2};
  NackFragSubmessage nf;
  nf.reader_id = reader_guid(1).entity_id;
  nf.writer_id = writer_guid().entity_id;
  nf.writer_sn = SequenceNumber{1};
  // The set starts at fragment 2 and lists only fragment 2 as missing.
  nf.fragment_number_state = FragmentNumberSet::from_missing(2, missing);
  w.handle_nackfrag(reader_guid(1).prefix, nf);
  auto fragments = w.tick(10ms);
  ASSERT_TRUE(fragments.has_value());
  EXPECT_EQ(all_of<DataFragSubmessage>(*fragments).size(), 1u);
  EXPECT_TRUE(all_of<HeartbeatSubmessage>(*fragments).empty());

  // The ACKNACK behind it asks for a small sample: the answer, 1900 bytes with the fragment, ends
  // with a heartbeat.
  const SequenceNumber one[] = {SequenceNumber{2}};
  // Sample 2 makes this round 900 + 1000 = 1900 bytes with the earlier fragment, within 2000, so a
  // heartbeat follows. Samples 3 to 5 are 2700 bytes, over the bound, so none does.
  w.handle_acknack(reader_guid(1), SequenceNumber{1}, one);
  auto answer = w.tick(20ms);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(sequence_numbers(all_of<DataSubmessage>(*answer)), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(all_of<HeartbeatSubmessage>(*answer).size(), 1u);

  // Three samples of 900 bytes are past the bound: repaired, and the reader waits for the period.
  const SequenceNumber three[] = {SequenceNumber{3}, SequenceNumber{4}, SequenceNumber{5}};
  w.handle_acknack(reader_guid(1), SequenceNumber{1}, three);
  auto large = w.tick(30ms);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(sequence_numbers(all_of<DataSubmessage>(*large)), (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_TRUE(all_of<HeartbeatSubmessage>(*large).empty());
  // The periodic heartbeat still comes at 100ms, counted from the 0ns tick.
  auto periodic = w.tick(100ms);
  ASSERT_TRUE(periodic.has_value());
  EXPECT_EQ(all_of<HeartbeatSubmessage>(*periodic).size(), 1u);
}

// Depth 2 with five writes evicts samples 1, 2 and 3. Only evictions above a reliable reader's
// highest_acked count as dropped. Acknowledged up to 2 leaves only sample 3, giving 1.
// Acknowledged up to 5 gives 0. A best-effort reader gives 0 whatever it acknowledged.
TEST(ReliableWriter, CountsAsDroppedOnlyEvictionsAReliableReaderHadNotAcknowledged) {
  struct Case {
    const char* name;
    bool reliable;
    std::int64_t acked_before_writes;  // the proxy's acknowledgement while the five samples are written
    std::uint64_t dropped;
  };
  // Depth 2 and five writes: samples 1 to 3 are evicted.
  const Case cases[] = {
      {"reliable reader that acknowledged nothing", true, 0, 3},
      {"reliable reader that acknowledged up to 2", true, 2, 1},
      {"reliable reader that acknowledged everything", true, 5, 0},
      {"best-effort reader", false, 0, 0},
  };
  for (const auto& c : cases) {
    ReliableWriter w(config(1344, 2));
    ReaderProxy p = proxy_for(1);
    p.reliable = c.reliable;
    p.highest_acked = SequenceNumber{c.acked_before_writes};
    w.add_reader_proxy(p);
    const auto before = monitor::rtps_metrics().samples_dropped_history_limit->value();
    write_n(w, 5);
    EXPECT_EQ(w.unacked_eviction_count(), c.dropped) << c.name;
    // The metric moves by exactly the writer's own unacked_eviction_count.
    EXPECT_EQ(monitor::rtps_metrics().samples_dropped_history_limit->value() - before, c.dropped) << c.name;
  }
  // Without any reader nobody misses a sample.
  ReliableWriter alone(config(1344, 2));
  write_n(alone, 5);
  EXPECT_EQ(alone.unacked_eviction_count(), 0u);
}

// Only the 2500-byte sample is cut (3 fragments at size 1000); the 1000-byte one fits in one DATA.
// The fragmented_samples metric rises once at write time and not when fragments 1 and 3 are
// resent.
TEST(ReliableWriter, CountsAFragmentedSampleOnceWhenWrittenNotPerRepair) {
  ReliableWriter w(config(1000));
  w.add_reader_proxy(proxy_for(1));
  const auto& fragmented = *monitor::rtps_metrics().fragmented_samples;
  const auto before = fragmented.value();
  ASSERT_TRUE(w.write_stamped(bytes(2500), std::nullopt).has_value());
  ASSERT_TRUE(w.write_stamped(bytes(1000), std::nullopt).has_value());  // fits: one DATA
  EXPECT_EQ(fragmented.value(), before + 1);
  // A reader asking for two of its fragments again does not make it a new fragmented sample.
  const FragmentNumber missing[] = {1, 3};
  NackFragSubmessage nf;
  nf.reader_id = reader_guid(1).entity_id;
  nf.writer_id = writer_guid().entity_id;
  nf.writer_sn = SequenceNumber{1};
  nf.fragment_number_state = FragmentNumberSet::from_missing(1, missing);
  w.handle_nackfrag(reader_guid(1).prefix, nf);
  auto repairs = w.tick(0ns);
  ASSERT_TRUE(repairs.has_value());
  EXPECT_EQ(all_of<DataFragSubmessage>(*repairs).size(), 2u);
  EXPECT_EQ(fragmented.value(), before + 1);
}

// Depth 2 after ten writes keeps samples 9 and 10. Requesting 1..10 yields one GAP from 1 whose
// list starts at 9 with no bits, covering 1 to 8 in a single stretch, and then DATA for 9 and 10.
TEST(ReliableWriter, EvictedChangesAreAnsweredWithOneGapPerStretch) {
  ReliableWriter w(config(1344, 2));
  w.add_reader_proxy(proxy_for(1));
  write_n(w, 10);
  ASSERT_EQ(w.history().min_sn(), SequenceNumber{9});
  std::vector<SequenceNumber> all;
  for (std::int64_t sn = 1; sn <= 10; ++sn) all.push_back(SequenceNumber{sn});
  w.handle_acknack(reader_guid(1), SequenceNumber{1}, all);
  auto out = w.tick(0ns);
  ASSERT_TRUE(out.has_value());
  const auto gaps = all_of<GapSubmessage>(*out);
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].gap_start, SequenceNumber{1});
  EXPECT_EQ(gaps[0].gap_list.bitmap_base, SequenceNumber{9});
  EXPECT_EQ(gaps[0].gap_list.num_bits, 0u);
  EXPECT_EQ(sequence_numbers(all_of<DataSubmessage>(*out)), (std::vector<std::int64_t>{9, 10}));

  const SequenceNumber asks[] = {SequenceNumber{3}};
  // A request for just 3 gives a GAP starting at 3 with list base 4, so it covers only sample 3.
  w.handle_acknack(reader_guid(1), SequenceNumber{3}, asks);
  out = w.tick(1ms);
  ASSERT_TRUE(out.has_value());
  const auto single = all_of<GapSubmessage>(*out);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].gap_start, SequenceNumber{3});
  EXPECT_EQ(single[0].gap_list.bitmap_base, SequenceNumber{4});
  // pool_size after these rounds must stay between 1 and kPoolCapacity.
  EXPECT_GE(w.pool_size(), 1u);
  EXPECT_LE(w.pool_size(), ReliableWriter::kPoolCapacity);
}

// The sample has three fragments (2500 at 1000). Reader 1 asks for 2, 4 and 9, and only fragment 2
// exists. The tick still succeeds and sends reader 1 fragment 2. It sends reader 2, whose ACKNACK
// asked for the whole sample, all three fragments.
TEST(ReliableWriter, OneBadFragmentRequestDoesNotStopRepairsForOthers) {
  ReliableWriter w(config(1000));
  w.add_reader_proxy(proxy_for(1));
  w.add_reader_proxy(proxy_for(2));
  ASSERT_TRUE(w.write_stamped(bytes(2500), std::nullopt).has_value());

  NackFragSubmessage bad;
  bad.reader_id = reader_guid(1).entity_id;
  bad.writer_id = writer_guid().entity_id;
  bad.writer_sn = SequenceNumber{1};
  const FragmentNumber beyond[] = {2, 4, 9};
  bad.fragment_number_state = FragmentNumberSet::from_missing(2, beyond);
  w.handle_nackfrag(reader_guid(1).prefix, bad);
  EXPECT_EQ(w.nackfrag_count(), 1u);
  const SequenceNumber asks[] = {SequenceNumber{1}};
  w.handle_acknack(reader_guid(2), SequenceNumber{1}, asks);

  const auto retransmits = monitor::rtps_metrics().retransmits->value();
  auto out = w.tick(0ns);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  std::vector<std::pair<std::int64_t, std::uint32_t>> to_first, to_second;
  for (const auto& d : *out) {
    for (const auto& f : all_of<DataFragSubmessage>({d})) {
      // Datagrams are split by target: port 1001 is reader 1, and anything else is reader 2.
      auto& list = (*d.targets)[0] == port_locator(1001) ? to_first : to_second;
      list.emplace_back(f.writer_sn.value, f.fragment_starting_num);
    }
  }
  EXPECT_EQ(to_first, (std::vector<std::pair<std::int64_t, std::uint32_t>>{{1, 2}}));
  EXPECT_EQ(to_second.size(), 3u);
  // The retransmits metric rises by 2 over this tick's repairs to the two readers.
  EXPECT_EQ(monitor::rtps_metrics().retransmits->value(), retransmits + 2);

  // A NACK_FRAG for another writer or from an unknown reader changes nothing.
  NackFragSubmessage other = bad;
  // A NACK_FRAG naming another writer's entity is not counted in nackfrag_count.
  other.writer_id = EntityId{{9, 9, 9}, EntityKind::UserWriterNoKey};
  w.handle_nackfrag(reader_guid(1).prefix, other);
  EXPECT_EQ(w.nackfrag_count(), 1u);
  // A NACK_FRAG from an unknown prefix is counted as an unknown reader.
  w.handle_nackfrag(sim::prefix_of(77), bad);
  EXPECT_EQ(w.unknown_reader_count(), 1u);
}

// A reader reassembles by fragment number and size: once a sample went out in fragments, every
// repair of it must be cut the same way, whatever the writer's fragment size has become since (it
// changes when a same-host reader matches or the last remote one leaves).
TEST(ReliableWriter, RepairsKeepTheFragmentSizeTheSampleWasFirstCutWith) {
  struct Case {
    const char* name;
    std::size_t first_size, first_mtu;  // when the sample first goes out in fragments
    std::size_t later_size, later_mtu;  // when the repair is asked for
    bool by_nackfrag;                   // else the whole sample through ACKNACK
  };
  const Case cases[] = {
      {"larger size, NACK_FRAG", 1344, 1472, 63000, 64000, true},
      {"larger size, ACKNACK", 1344, 1472, 63000, 64000, false},
      {"smaller size and MTU, NACK_FRAG", 1344, 1472, 500, 600, true},
      {"smaller size and MTU, ACKNACK", 1344, 1472, 500, 600, false},
  };
  const auto payload = bytes(5000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReliableWriterConfig cfg = config(c.first_size);
    cfg.mtu = c.first_mtu;
    ReliableWriter w(cfg);
    w.add_reader_proxy(proxy_for(1));
    auto first = w.write_stamped(payload, std::nullopt);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(all_of<DataFragSubmessage>(*first).size(), 4u);

    // Changes the cut for later writes; the proxy and queued history are left in place.
    w.set_fragmentation(c.later_size, c.later_mtu);
    if (c.by_nackfrag) {
      NackFragSubmessage nf;
      nf.reader_id = reader_guid(1).entity_id;
      nf.writer_id = writer_guid().entity_id;
      nf.writer_sn = SequenceNumber{1};
      const FragmentNumber missing[] = {2, 4};
      nf.fragment_number_state = FragmentNumberSet::from_missing(2, missing);
      w.handle_nackfrag(reader_guid(1).prefix, nf);
    } else {
      const SequenceNumber asks[] = {SequenceNumber{1}};
      w.handle_acknack(reader_guid(1), SequenceNumber{1}, asks);
    }
    auto out = w.tick(0ns);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    const auto frags = all_of<DataFragSubmessage>(*out);
    const std::vector<std::uint32_t> expected =
        c.by_nackfrag ? std::vector<std::uint32_t>{2, 4} : std::vector<std::uint32_t>{1, 2, 3, 4};
    ASSERT_EQ(frags.size(), expected.size());
    // skipped_request_count staying 0 shows no repair was refused because of the size change.
    EXPECT_EQ(w.skipped_request_count(), 0u);
    for (std::size_t i = 0; i < frags.size(); ++i) {
      const std::uint32_t n = expected[i];
      EXPECT_EQ(frags[i].fragment_starting_num, n);
      EXPECT_EQ(frags[i].fragment_size, c.first_size);
      EXPECT_EQ(frags[i].sample_size, 5000u);
      const std::size_t start = (n - 1) * c.first_size;
      const std::size_t len = std::min(c.first_size, payload.size() - start);
      const auto got = frags[i].fragment_bytes.span();
      EXPECT_TRUE(std::equal(got.begin(), got.end(), payload.begin() + static_cast<std::ptrdiff_t>(start),
                             payload.begin() + static_cast<std::ptrdiff_t>(start + len)))
          << "fragment " << n;
      EXPECT_EQ(got.size(), len) << "fragment " << n;
    }
    // A sample written after the change is cut the new way.
    auto next = w.write_stamped(payload, std::nullopt);
    ASSERT_TRUE(next.has_value());
    const auto fresh = all_of<DataFragSubmessage>(*next);
    const auto whole = all_of<DataSubmessage>(*next);
    // With 63000 as the new size the 5000-byte sample fits in one DATA. With 500 it is cut at 500.
    if (c.later_size >= payload.size()) {
      EXPECT_TRUE(fresh.empty());
      EXPECT_EQ(whole.size(), 1u);
    } else {
      ASSERT_FALSE(fresh.empty());
      EXPECT_EQ(fresh[0].fragment_size, c.later_size);
    }
  }
}

// A sample that first went whole is cut when a repair first needs it in fragments, and later
// repairs keep that cut.
TEST(ReliableWriter, ASampleSentWholeIsCutAtItsFirstFragmentedRepair) {
  ReliableWriterConfig cfg = config(63000);
  cfg.mtu = 64000;
  ReliableWriter w(cfg);
  w.add_reader_proxy(proxy_for(1));
  auto first = w.write_stamped(bytes(3000), std::nullopt);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(all_of<DataSubmessage>(*first).size(), 1u);

  w.set_fragmentation(1344, 1472);
  const SequenceNumber asks[] = {SequenceNumber{1}};
  w.handle_acknack(reader_guid(1), SequenceNumber{1}, asks);
  auto repaired = w.tick(0ns);
  ASSERT_TRUE(repaired.has_value());
  ASSERT_EQ(all_of<DataFragSubmessage>(*repaired).size(), 3u);

  w.set_fragmentation(63000, 64000);
  NackFragSubmessage nf;
  nf.reader_id = reader_guid(1).entity_id;
  nf.writer_id = writer_guid().entity_id;
  nf.writer_sn = SequenceNumber{1};
  const FragmentNumber missing[] = {3};
  nf.fragment_number_state = FragmentNumberSet::from_missing(3, missing);
  w.handle_nackfrag(reader_guid(1).prefix, nf);
  auto again = w.tick(0ns);
  ASSERT_TRUE(again.has_value());
  const auto frags = all_of<DataFragSubmessage>(*again);
  ASSERT_EQ(frags.size(), 1u);
  EXPECT_EQ(frags[0].fragment_starting_num, 3u);
  EXPECT_EQ(frags[0].fragment_size, 1344u);
  EXPECT_EQ(frags[0].fragment_bytes.size(), 3000u - 2 * 1344u);
}

// The fragment size of 4000 lets a 2000-byte sample go as one DATA, which cannot fit the 1000-byte
// MTU. The write reports that error, but the sample has already entered history.
TEST(ReliableWriter, ReportsLimitsAsErrorsAndKeepsTheSample) {
  ReliableWriterConfig c = config(4000);
  c.mtu = 1000;
  ReliableWriter w(c);
  w.add_reader_proxy(proxy_for(1));
  auto r = w.write_stamped(bytes(2000), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), WireError::out_of_range("DATA submessage does not fit into MTU"));
  EXPECT_EQ(w.history().size(), 1u);

  // A failed write must not drop later readers out of sync for good: every one of them still gets
  // the next samples at once, whichever write operation failed.
  for (bool with_heartbeat : {false, true}) {
    SCOPED_TRACE(with_heartbeat ? "write_with_heartbeat" : "write");
    ReliableWriter two(c);
    two.add_reader_proxy(proxy_for(1));
    two.add_reader_proxy(proxy_for(2));
    // After the failed first write, the next write must reach both readers. Both datagrams carry
    // sequence number 2, since the failed sample took number 1.
    auto failed = with_heartbeat ? two.write_with_heartbeat_stamped(bytes(2000), std::nullopt)
                                 : two.write_stamped(bytes(2000), std::nullopt);
    ASSERT_FALSE(failed.has_value());
    auto next = two.write_stamped(bytes(8), std::nullopt);
    ASSERT_TRUE(next.has_value());
    ASSERT_EQ(next->size(), 2u);
    EXPECT_EQ(sequence_numbers(all_of<DataSubmessage>(*next)), (std::vector<std::int64_t>{2, 2}));
  }

  // Keep-all with max_samples 1: the second write is refused, and no sequence number is used up,
  // so the last one stays 1.
  ReliableWriterConfig keep_all = config();
  keep_all.history_kind = HistoryKind::KeepAll;
  keep_all.max_samples = 1;
  ReliableWriter full(keep_all);
  ASSERT_TRUE(full.write_stamped(bytes(4), std::nullopt).has_value());
  EXPECT_EQ(full.write_stamped(bytes(4), std::nullopt).error(),
            WireError::out_of_range("history cache full or duplicate"));
  EXPECT_EQ(full.last_sequence_number(), SequenceNumber{1});
}

// acknack_requested reads the bitmap from the most significant bit of each word, bit i meaning
// base + i. With base max - 1, 0xE0000000 sets bits 0 to 2, but bit 2 would be max + 1, so only
// two numbers come back. In the ordinary set, bits 0 and 31 of the first word give 10 and 41, and
// bit 1 of the second word is bit 33, giving 43.
TEST(ReliableWriter, AcknackBitsNearTheEndOfTheRangeDoNotWrap) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  SequenceNumberSet set{SequenceNumber{max - 1}, 3, {0xE0000000u}};
  EXPECT_EQ(acknack_requested(set),
            (std::vector<SequenceNumber>{SequenceNumber{max - 1}, SequenceNumber{max}}));
  SequenceNumberSet ordinary{SequenceNumber{10}, 40, {0x80000001u, 0x40000000u}};
  EXPECT_EQ(acknack_requested(ordinary),
            (std::vector<SequenceNumber>{SequenceNumber{10}, SequenceNumber{41}, SequenceNumber{43}}));
  // A hostile base never acknowledges anything and never reaches below zero.
  ReliableWriter w(config());
  w.add_reader_proxy(proxy_for(1));
  write_n(w, 3);
  // The lowest possible base leaves highest_acked at 0 rather than a negative value and queues no
  // requests.
  w.handle_acknack(reader_guid(1), SequenceNumber{std::numeric_limits<std::int64_t>::min()}, {});
  EXPECT_EQ(w.reader_proxies()[0].highest_acked, SequenceNumber{0});
  EXPECT_TRUE(w.reader_proxies()[0].requested_changes.empty());
}

// The constructor and set_fragmentation abort with these messages. They reject a fragment size of
// 0, an MTU of 19, and set_fragmentation with an MTU of 10.
TEST(ReliableWriterDeathTest, RefusesImpossibleFragmentation) {
  EXPECT_DEATH(ReliableWriter(config(0)), "fragment_size must be > 0");
  ReliableWriterConfig c = config();
  c.mtu = 19;
  EXPECT_DEATH(ReliableWriter{c}, "mtu must accommodate RTPS header");
  ReliableWriter w(config());
  EXPECT_DEATH(w.set_fragmentation(100, 10), "mtu must accommodate RTPS header");
}

}  // namespace
}  // namespace vorlane::rtps
