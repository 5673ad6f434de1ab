// Samples between two runtimes over loopback UDP, and the receive path fed datagrams directly.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback_runtime.hpp"
#include "vorlane/dcps/runtime.hpp"
#include "vorlane/foundation/log.hpp"
#include "vorlane/monitor/dds_metrics.hpp"
#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/message_builder.hpp"
#include "vorlane/testing/process.hpp"

namespace vorlane::dcps {
namespace {

using namespace std::chrono_literals;
using test::pattern;
using test::prefix;
using test::receive;
using ::vorlane::testing::eventually;
using Bytes = std::vector<std::uint8_t>;

using test::loopback;

// Fixed type name, so writers and readers match on topic, durability and reliability alone.
// Durability is passed through as a number: the tests use 0, and 1 for history kept for late
// readers.
UserWriterConfig writer_cfg(std::string topic, std::uint32_t durability, bool reliable) {
  UserWriterConfig c;
  c.topic_name = std::move(topic);
  c.type_name = "peers::Blob";
  c.durability = durability;
  c.reliable = reliable;
  return c;
}

// Same fields as writer_cfg, so a writer and a reader built from the same arguments agree on type
// and QoS.
UserReaderConfig reader_cfg(std::string topic, std::uint32_t durability, bool reliable) {
  UserReaderConfig c;
  c.topic_name = std::move(topic);
  c.type_name = "peers::Blob";
  c.durability = durability;
  c.reliable = reliable;
  return c;
}

// True only when the writer has exactly one reader proxy and the reader exactly one writer state,
// so a second match on either side makes it false. The two locks are held one after the other,
// never together.
bool matched(DcpsRuntime& a, rtps::EntityId w, DcpsRuntime& b, rtps::EntityId r) {
  auto ws = a.writer_slot(w);
  auto rs = b.reader_slot(r);
  bool ok;
  {
    std::lock_guard lock(ws->mutex);
    ok = ws->writer.reader_proxies().size() == 1;
  }
  std::lock_guard lock(rs->mutex);
  return ok && rs->reader.writer_states().size() == 1;
}

// A writer runtime and a reader runtime that find each other over unicast on 127.0.0.1.
struct Pair {
  std::shared_ptr<DcpsRuntime> a;
  std::shared_ptr<DcpsRuntime> b;
  // a starts first so that b can be given a's metatraffic port as an initial peer. Only b is told
  // where the other is.
  explicit Pair(bool scheduler_tick = true) {
    auto ca = loopback();
    auto cb = loopback();
    ca.scheduler_tick = cb.scheduler_tick = scheduler_tick;
    a = *DcpsRuntime::start(0, prefix(1), ca);
    cb.initial_peers.push_back(rtps::Locator::udp_v4({127, 0, 0, 1}, a->metatraffic_port()));
    b = *DcpsRuntime::start(0, prefix(2), cb);
  }
};

// One entry per thread of this process. On Linux each task's comm holds its name, cut to 15
// characters; "vrln-tick-sched" is exactly 15.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

TEST(WireRuntime, ReliableSamplesCrossByteForByteInOrder) {
  struct Case {
    const char* name;
    std::size_t size;
    int count;
    bool scheduler_tick;
  };
  // 100 KiB + 3 is more than one UDP datagram can carry, so that case goes through fragmentation.
  // The third case runs the fixed-period tick instead of the scheduler.
  const Case cases[] = {{"small", 5, 200, true},
                        {"fragmented", 100 * 1024 + 3, 12, true},
                        {"small, fixed-period tick", 5, 50, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.scheduler_tick);
    const auto w = *p.a->register_user_writer_kind(writer_cfg("Rel", 0, true), false);
    auto [r, rx] = *p.b->register_user_reader_kind(reader_cfg("Rel", 0, true), false);
    ASSERT_TRUE(eventually([&] { return matched(*p.a, w, *p.b, r); }));
    for (int i = 0; i < c.count; ++i)
      ASSERT_TRUE(p.a->write_user_sample(w, pattern(c.size, std::uint8_t(i))));
    const auto got = receive(rx, static_cast<std::size_t>(c.count));
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.count));
    for (int i = 0; i < c.count; ++i) {
      const auto payload = got[i].payload();
      ASSERT_EQ(Bytes(payload.begin(), payload.end()), pattern(c.size, std::uint8_t(i))) << "sample " << i;
      // Sequence numbers start at 1, so sample i has i + 1.
      EXPECT_EQ(got[i].sequence_number.value, i + 1);
      EXPECT_TRUE(got[i].xcdr2);
      EXPECT_EQ(got[i].sample_state, 0);
      // The GUID the sample names is a's prefix with the writer's entity id.
      auto writer_guid = rtps::Guid{prefix(1), w}.to_bytes();
      EXPECT_EQ(got[i].writer_guid, writer_guid);
    }
    auto rs = p.b->reader_slot(r);
    std::lock_guard lock(rs->mutex);
    EXPECT_EQ(rs->samples_from_wire, static_cast<std::uint64_t>(c.count));
    EXPECT_TRUE(rs->last_sample.has_value());
  }
}

// The writer keeps its transport order, and the samples go over the first kind in that order which
// the reader also has. "UDP and TCP to UDP only" therefore must not touch TCP.
TEST(WireRuntime, SamplesTakeTheTransportKindBothSidesHaveInTheWritersOrder) {
  using K = TransportKind;
  struct Case {
    const char* name;
    std::vector<K> writer_side;
    std::vector<K> reader_side;
    bool over_tcp;
  };
  const Case cases[] = {
      {"TCP only", {K::TcpV4}, {K::TcpV4}, true},
      {"UDP and TCP to TCP only", {K::UdpV4, K::TcpV4}, {K::TcpV4}, true},
      {"UDP and TCP to UDP only", {K::UdpV4, K::TcpV4}, {K::UdpV4}, false},
      {"TCP first on both", {K::TcpV4, K::UdpV4}, {K::TcpV4, K::UdpV4}, true},
  };
  // The metrics count for the whole process, so values are taken before the writes and only their
  // growth is compared.
  const auto& tcp = monitor::transport_metrics("tcp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ca = loopback();
    auto cb = loopback();
    ca.user_transports = c.writer_side;
    cb.user_transports = c.reader_side;
    auto a = DcpsRuntime::start(0, prefix(1), ca);
    ASSERT_TRUE(a.has_value()) << a.error().debug();
    cb.initial_peers.push_back(rtps::Locator::udp_v4({127, 0, 0, 1}, (*a)->metatraffic_port()));
    auto b = DcpsRuntime::start(0, prefix(2), cb);
    ASSERT_TRUE(b.has_value()) << b.error().debug();
    const auto w = *(*a)->register_user_writer_kind(writer_cfg("Kinds", 0, true), false);
    auto [r, rx] = *(*b)->register_user_reader_kind(reader_cfg("Kinds", 0, true), false);
    ASSERT_TRUE(eventually([&] { return matched(**a, w, **b, r); }));
    const auto tcp_sent = tcp.packets_sent->value();
    const auto tcp_received = tcp.packets_received->value();
    // Small, fragmented and small again, so ordering is checked across a fragmented sample.
    const std::size_t sizes[] = {5, 100 * 1024 + 3, 64};
    for (std::size_t i = 0; i < std::size(sizes); ++i)
      ASSERT_TRUE((*a)->write_user_sample(w, pattern(sizes[i], std::uint8_t(i))));
    const auto got = receive(rx, std::size(sizes));
    ASSERT_EQ(got.size(), std::size(sizes));
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const auto payload = got[i].payload();
      EXPECT_EQ(Bytes(payload.begin(), payload.end()), pattern(sizes[i], std::uint8_t(i))) << "sample " << i;
    }
    if (c.over_tcp) {
      EXPECT_GT(tcp.packets_sent->value(), tcp_sent);
      EXPECT_GT(tcp.packets_received->value(), tcp_received);
    } else {
      // Only sending is checked here, since TCP receive counts may still grow from other traffic.
      EXPECT_EQ(tcp.packets_sent->value(), tcp_sent);
    }
  }
}

// A participant on UDPv6 announces addresses peers can use, never [::], and its socket takes IPv4 too: a
// peer that only has IPv4 exchanges samples with it both ways.
TEST(WireRuntime, AUdpV6ParticipantAndAnIpv4OnlyPeerExchangeSamplesBothWays) {
  using K = TransportKind;
  for (const auto& other : {std::vector<K>{K::UdpV4}, std::vector<K>{K::UdpV6}}) {
    SCOPED_TRACE(other.front() == K::UdpV4 ? "IPv4-only peer" : "IPv6 peer");
    auto ca = loopback();
    auto cb = loopback();
    ca.user_transports = {K::UdpV6};
    cb.user_transports = other;
    auto a = *DcpsRuntime::start(0, prefix(1), ca);
    cb.initial_peers.push_back(rtps::Locator::udp_v4({127, 0, 0, 1}, a->metatraffic_port()));
    auto b = *DcpsRuntime::start(0, prefix(2), cb);

    const auto announced = a->user_locators();
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0].kind, rtps::LocatorKind::UdpV6);
    EXPECT_EQ(announced[0].address,
              (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(announced[1].kind, rtps::LocatorKind::UdpV4);
    EXPECT_EQ(announced[1].ipv4(), (Ipv4{127, 0, 0, 1}));
    EXPECT_EQ(announced[1].port, announced[0].port);

    const auto wa = *a->register_user_writer_kind(writer_cfg("V6a", 0, true), false);
    auto [rb, rxb] = *b->register_user_reader_kind(reader_cfg("V6a", 0, true), false);
    const auto wb = *b->register_user_writer_kind(writer_cfg("V6b", 0, true), false);
    auto [ra, rxa] = *a->register_user_reader_kind(reader_cfg("V6b", 0, true), false);
    // One topic in each direction, so both a → b and b → a are exercised.
    ASSERT_TRUE(eventually([&] { return matched(*a, wa, *b, rb) && matched(*b, wb, *a, ra); }));
    ASSERT_TRUE(a->write_user_sample(wa, pattern(3000, 1)));
    ASSERT_TRUE(b->write_user_sample(wb, pattern(40, 2)));
    const auto at_b = receive(rxb, 1);
    const auto at_a = receive(rxa, 1);
    ASSERT_EQ(at_b.size(), 1u);
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(Bytes(at_b[0].payload().begin(), at_b[0].payload().end()), pattern(3000, 1));
    EXPECT_EQ(Bytes(at_a[0].payload().begin(), at_a[0].payload().end()), pattern(40, 2));
  }
}

// A reader process that stops reading (SIGSTOP) fills its TCP connection; the writer, the test thread
// that writes and the other reader carry on, and what the stalled peer cannot take is dropped.
TEST(WireRuntime, APeerThatStopsReadingTcpHoldsUpNeitherTheWriterNorTheOtherReader) {
  // The child process joins this same domain through -d.
  constexpr std::uint32_t kDomain = 43;
  auto ca = loopback();
  auto cb = loopback();
  ca.user_transports = cb.user_transports = {TransportKind::TcpV4};
  // Small, so that the stalled peer's queue overflows long before the test's data is through.
  ca.send_queue_bytes = 1024 * 1024;
  auto a = *DcpsRuntime::start(kDomain, prefix(1), ca);
  cb.initial_peers.push_back(rtps::Locator::udp_v4({127, 0, 0, 1}, a->metatraffic_port()));
  auto b = *DcpsRuntime::start(kDomain, prefix(2), cb);
  auto wc = writer_cfg("Stall", 0, true);
  wc.history_depth = 64;
  const auto w = *a->register_user_writer_kind(wc, false);
  auto [r, rx] = *b->register_user_reader_kind(reader_cfg("Stall", 0, true), false);

  testing::ProcessOptions opts;
  // Makes the child use TCP on loopback without multicast, and find a through its metatraffic
  // port.
  opts.env_set = {{"VORLANE_USER_TRANSPORT", "TCPv4"},
                  {"VORLANE_INTERFACE", "127.0.0.1"},
                  {"VORLANE_NO_MULTICAST", "1"},
                  {"VORLANE_PEERS", "127.0.0.1:" + std::to_string(a->metatraffic_port())}};
  opts.timeout = 120s;
  testing::BackgroundProcess stalled({testing::binary_path("dcps/vorlane_runtime_stamp"), "sub", "-d",
                                      std::to_string(kDomain), "-t", "Stall", "-n", "1000000", "-T", "110"},
                                     opts);
  auto ws = a->writer_slot(w);
  auto readers = [&] {
    std::lock_guard lock(ws->mutex);
    return ws->writer.reader_proxies().size();
  };
  // Two reader proxies: b's reader and the child's.
  ASSERT_TRUE(eventually([&] { return readers() == 2; }, 20s)) << stalled.current_err();
  ASSERT_TRUE(eventually([&] { return matched(*a, w, *b, r) || readers() == 2; }));
  // Freezes the child so it stops reading from its TCP connection.
  ASSERT_EQ(::kill(stalled.pid(), SIGSTOP), 0);

  // 12 MiB: well beyond what the kernel buffers of one loopback connection hold.
  constexpr int kSamples = 48;
  for (int i = 0; i < kSamples; ++i)
    ASSERT_TRUE(a->write_user_sample(w, pattern(256 * 1024, std::uint8_t(i))));
  const auto got = receive(rx, kSamples, 60000ms);
  ::kill(stalled.pid(), SIGCONT);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSamples));
  for (int i = 0; i < kSamples; ++i) {
    const auto payload = got[i].payload();
    ASSERT_EQ(Bytes(payload.begin(), payload.end()), pattern(256 * 1024, std::uint8_t(i))) << "sample " << i;
  }
  // The stalled peer's datagrams waited in its own queue, which dropped the oldest, instead of in the
  // writing thread.
  EXPECT_GT(a->send_queue_drops(), 0u);
}

TEST(WireRuntime, ThreadsOfEachTickVariant) {
  // Each variant starts its own runtime and must show both receive threads and just the matching
  // tick thread.
  for (bool scheduler_tick : {true, false}) {
    auto c = loopback();
    c.scheduler_tick = scheduler_tick;
    auto rt = *DcpsRuntime::start(0, prefix(5), c);
    std::vector<std::string> names;
    auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
    // Each thread names itself once it runs.
    const char* tick = scheduler_tick ? "vrln-tick-sched" : "vrln-tick";
    // Names appear only once the threads have started, so the check polls.
    EXPECT_TRUE(eventually([&] {
      names = thread_names();
      return has("vrln-recv-user") && has("vrln-recv-meta") && has(tick);
    }));
    EXPECT_TRUE(has("vrln-recv-user"));
    EXPECT_TRUE(has("vrln-recv-meta"));
    EXPECT_EQ(has("vrln-tick-sched"), scheduler_tick);
    EXPECT_EQ(has("vrln-tick"), !scheduler_tick);
  }
}

TEST(WireRuntime, LivelinessPulsesReachTheOtherParticipant) {
  auto ca = loopback();
  ca.liveliness_assert_period = 100ms;
  auto a = *DcpsRuntime::start(0, prefix(1), ca);
  // b is seeded with a's metatraffic port.
  auto cb = loopback({a->metatraffic_port()});
  cb.liveliness_assert_period = 100ms;
  auto b = *DcpsRuntime::start(0, prefix(2), cb);
  // The first pulses may leave before discovery; later ones reach the peer.
  EXPECT_TRUE(eventually([&] { return b->liveliness_heard().contains(prefix(1)); }));
  EXPECT_TRUE(eventually([&] { return a->liveliness_heard().contains(prefix(2)); }));
  // Both bits of 0xC00 must be set in what a announces.
  EXPECT_EQ(a->participant_data().builtin_endpoint_set & 0xC00u, 0xC00u);
}

// Writes made while a WriteBatch lives (the CoAP loop wraps each batch of received requests in one)
// share datagrams, and still arrive whole and in order; without one, each write is a datagram.
TEST(WireRuntime, WritesOfOneWriteBatchShareDatagrams) {
  Pair p;
  auto wc = writer_cfg("Batch", 0, true);
  // Without the deep history, a heartbeat sent early would flush queued samples partway through
  // the writes.
  wc.history_depth = 1000;  // no early heartbeat, which would send what waits, within the test's writes
  const auto w = *p.a->register_user_writer_kind(wc, false);
  auto [r, rx] = *p.b->register_user_reader_kind(reader_cfg("Batch", 0, true), false);
  ASSERT_TRUE(eventually([&] { return matched(*p.a, w, *p.b, r); }));
  const auto& udp = monitor::transport_metrics("udp");
  constexpr int kEach = 100;
  // Index 0 counts the unbatched run and index 1 the batched one.
  std::uint64_t sent[2] = {};
  for (int batched = 0; batched < 2; ++batched) {
    const auto before = udp.packets_sent->value();
    {
      // Held in an optional so the same loop body runs with and without a batch. The count is read
      // after the block, once the batch has ended.
      std::optional<DcpsRuntime::WriteBatch> batch;
      if (batched) batch.emplace(*p.a);
      // Seeds run 0..199 across both runs, so a single pass over 200 samples checks order across
      // the batch boundary.
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(p.a->write_user_sample(w, pattern(64, std::uint8_t(batched * kEach + i))));
    }
    // Both participants of this process count here: discovery and acknowledgements add a few.
    sent[batched] = udp.packets_sent->value() - before;
  }
  EXPECT_GE(sent[0], static_cast<std::uint64_t>(kEach));
  // 100 batched writes must share datagrams; fewer than 20 leaves room for discovery and
  // acknowledgement traffic.
  EXPECT_LT(sent[1], 20u) << "batched writes left one datagram each";
  const auto got = receive(rx, 2 * kEach);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(2 * kEach));
  for (int i = 0; i < 2 * kEach; ++i) {
    const auto payload = got[i].payload();
    ASSERT_EQ(Bytes(payload.begin(), payload.end()), pattern(64, std::uint8_t(i))) << "sample " << i;
  }
}

TEST(WireRuntime, BestEffortSamplesCrossInOrder) {
  Pair p;
  const auto w = *p.a->register_user_writer_kind(writer_cfg("Be", 0, false), false);
  auto [r, rx] = *p.b->register_user_reader_kind(reader_cfg("Be", 0, false), false);
  ASSERT_TRUE(eventually([&] { return matched(*p.a, w, *p.b, r); }));
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(p.a->write_user_sample(w, pattern(64, std::uint8_t(i))));
    // Pacing keeps loopback loss low enough for the half-delivered bound below.
    std::this_thread::sleep_for(2ms);
  }
  const auto got = receive(rx, kCount, 3000ms);
  // Best effort promises no delivery, but loopback at this pace loses little; what arrives is exact
  // and in order.
  ASSERT_GE(got.size(), static_cast<std::size_t>(kCount / 2));
  std::int64_t last = 0;
  for (const auto& s : got) {
    EXPECT_GT(s.sequence_number.value, last);
    last = s.sequence_number.value;
    const auto payload = s.payload();
    // Sample n was written with seed n - 1 (sequence numbers start at 1), which checks content and
    // position together.
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), pattern(64, std::uint8_t(last - 1)));
  }
}

TEST(WireRuntime, TransientLocalHistoryReachesReaderCreatedLater) {
  Pair p;
  const auto w = *p.a->register_user_writer_kind(writer_cfg("Tl", 1, true), false);
  ASSERT_TRUE(p.a->write_user_sample(w, pattern(7, 1)));
  ASSERT_TRUE(p.a->write_user_sample(w, pattern(9, 2)));
  // Waits until a knows b, so the reader is created on a participant that is already discovered.
  ASSERT_TRUE(eventually([&] { return p.a->discovered_participants().size() == 1; }));
  auto [r, rx] = *p.b->register_user_reader_kind(reader_cfg("Tl", 1, true), false);
  const auto got = receive(rx, 2);
  ASSERT_EQ(got.size(), 2u);
  const auto first = got[0].payload();
  const auto second = got[1].payload();
  EXPECT_EQ(Bytes(first.begin(), first.end()), pattern(7, 1));
  EXPECT_EQ(Bytes(second.begin(), second.end()), pattern(9, 2));
}

// ---- the receive path fed directly ----

constexpr rtps::EntityId kPeerWriter = rtps::entity_ids::make(0, 0, 9, rtps::EntityKind::UserWriterNoKey);

// Runtime with no tick thread, so only direct calls drive it. Its best-effort reader is given a
// writer proxy for prefix 7 by hand, with strength 11, so samples are accepted without discovery.
struct Receiver {
  std::shared_ptr<DcpsRuntime> rt;
  rtps::EntityId reader;
  SampleReceiver rx;
  rtps::GuidPrefix peer = prefix(7);
  std::int64_t next_sn = 1;

  Receiver() {
    auto c = loopback();
    c.no_tick_thread = true;
    rt = *DcpsRuntime::start(0, prefix(3), c);
    auto reg = *rt->register_user_reader_kind(reader_cfg("Direct", 0, false), false);
    reader = reg.first;
    rx = std::move(reg.second);
    rtps::WriterProxy proxy;
    proxy.remote_writer_guid = rtps::Guid{peer, kPeerWriter};
    proxy.reliable = false;
    auto slot = rt->reader_slot(reader);
    std::lock_guard lock(slot->mutex);
    slot->reader.add_writer_proxy(proxy);
    slot->writer_strengths[proxy.remote_writer_guid.to_bytes()] = 11;
  }

  // Each call takes the next sequence number. The reader id is left unknown, so delivery depends
  // on the writer id.
  rtps::DataSubmessage data(Bytes payload) {
    rtps::DataSubmessage d;
    d.reader_id = rtps::entity_ids::kUnknown;
    d.writer_id = kPeerWriter;
    d.writer_sn = rtps::SequenceNumber{next_sn++};
    d.serialized_payload = rtps::SharedBytes(std::move(payload));
    return d;
  }

  // Submessage header: id, flags and a 16-bit length in little-endian, then the body.
  static void append(Bytes& msg, std::uint8_t id, const rtps::EncodedBody& body) {
    msg.push_back(id);
    msg.push_back(body.flags);
    msg.push_back(static_cast<std::uint8_t>(body.body.size()));
    msg.push_back(static_cast<std::uint8_t>(body.body.size() >> 8));
    msg.insert(msg.end(), body.body.begin(), body.body.end());
  }

  // RTPS header alone, with the fake peer as source. Callers append submessages after it.
  Bytes message() const {
    Bytes msg;
    rtps::RtpsHeader h;
    h.guid_prefix = peer;
    h.write_to(msg);
    return msg;
  }
};

TEST(UserDatagram, PayloadIsTheWritersBytesWithoutHeaderOrRecordedPadding) {
  struct Case {
    const char* name;
    Bytes payload;
    Bytes expected;
    bool xcdr2;
  };
  // The first four bytes are the representation header. Id 0x07 is read as XCDR2 and 0x01 as not;
  // 0x04 is not recognised, so the bytes pass through untouched. The last byte gives the recorded
  // padding, which is cut from the end but never past the body.
  const Case cases[] = {
      {"cdr2 header stripped", {0x00, 0x07, 0x00, 0x00, 'a', 'b', 'c', 'd'}, {'a', 'b', 'c', 'd'}, true},
      {"unknown id kept whole", {0x00, 0x04, 0x00, 0x00, 'a'}, {0x00, 0x04, 0x00, 0x00, 'a'}, false},
      {"three bytes kept whole", {0x00, 0x07, 0x00}, {0x00, 0x07, 0x00}, false},
      {"recorded padding removed", {0x00, 0x01, 0x00, 0x03, 'a', 0, 0, 0}, {'a'}, false},
      {"padding beyond body ignored", {0x00, 0x07, 0x00, 0x03, 'a'}, {'a'}, true},
      {"header only", {0x00, 0x07, 0x00, 0x00}, {}, true},
  };
  Receiver recv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes msg = recv.message();
    Receiver::append(msg, rtps::submessage_id::kData, recv.data(c.payload).write_body(true));
    recv.rt->handle_user_datagram(msg, 1ms);
    auto s = recv.rx.try_recv();
    ASSERT_TRUE(s.has_value());
    const auto payload = s->payload();
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), c.expected);
    EXPECT_EQ(s->xcdr2, c.xcdr2);
    // The strength set for this writer in Receiver's constructor.
    EXPECT_EQ(s->strength, 11);
    EXPECT_EQ(s->sample_state, 0);
  }
}

TEST(UserDatagram, DisposeArrivesAsNonAliveWithoutPayload) {
  Receiver recv;
  auto d = recv.data({0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4});
  d.key_flag = true;
  rtps::ParameterList qos;
  // Status info whose low bit is set, together with key_flag, makes the sample a dispose.
  qos.push(rtps::pid::kStatusInfo, {0, 0, 0, 0x01});
  d.inline_qos = qos;
  Bytes msg = recv.message();
  Receiver::append(msg, rtps::submessage_id::kData, d.write_body(true));
  recv.rt->handle_user_datagram(msg, 1ms);
  auto s = recv.rx.try_recv();
  ASSERT_TRUE(s.has_value());
  EXPECT_NE(s->sample_state, 0);
  EXPECT_TRUE(s->payload().empty());
}

TEST(UserDatagram, SubmessagesAfterInfoDstToAnotherParticipantAreIgnored) {
  struct Case {
    const char* name;
    std::vector<rtps::GuidPrefix> destinations;  // INFO_DSTs before the DATA, in order
    bool delivered;
  };
  // The receiver's own prefix is 3. The last INFO_DST before the DATA decides delivery, and an
  // all-zero prefix means any participant.
  const Case cases[] = {
      {"no destination", {}, true},
      {"to us", {prefix(3)}, true},
      {"to anyone", {rtps::GuidPrefix{}}, true},
      {"to another participant", {prefix(9)}, false},
      {"another, then us", {prefix(9), prefix(3)}, true},
      {"us, then another", {prefix(3), prefix(9)}, false},
  };
  Receiver recv;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes msg = recv.message();
    for (const auto& dst : c.destinations) {
      const auto info = rtps::encode_info_dst(dst);
      msg.insert(msg.end(), info.begin(), info.end());
    }
    Receiver::append(msg, rtps::submessage_id::kData,
                     recv.data({0x00, 0x07, 0x00, 0x00, 'x', 'y', 'z', 'w'}).write_body(true));
    recv.rt->handle_user_datagram(msg, 1ms);
    EXPECT_EQ(recv.rx.try_recv().has_value(), c.delivered);
  }
}

TEST(UserDatagram, ChannelKeepsTheNewestWhenTheConsumerFallsBehind) {
  // At most 3 samples and 1000 bytes. Five sends drop the two oldest, leaving 2, 3 and 4.
  auto [tx, rx] = make_sample_channel(ChannelLimits{3, 1000});
  for (std::uint8_t i = 0; i < 5; ++i) {
    UserSample s;
    s.data = rtps::SharedBytes(Bytes{i});
    s.range_end = 1;
    ASSERT_TRUE(tx.send(std::move(s)));
  }
  EXPECT_EQ(rx.dropped(), 2u);
  for (std::uint8_t i = 2; i < 5; ++i) {
    auto s = rx.try_recv();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->payload()[0], i);
  }
  EXPECT_FALSE(rx.try_recv().has_value());

  // The byte budget: two 600-byte samples do not fit in 1000, the newer stays.
  for (int i = 0; i < 2; ++i) {
    UserSample s;
    s.data = rtps::SharedBytes(Bytes(600, static_cast<std::uint8_t>(i)));
    s.range_end = 600;
    ASSERT_TRUE(tx.send(std::move(s)));
  }
  // One more drop, for a total of 3: 600 + 600 bytes exceeds 1000, so the older sample goes.
  EXPECT_EQ(rx.dropped(), 3u);
  auto s = rx.try_recv();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->payload()[0], 1);
}

TEST(UserTransport, EachKindBindsItsOwnTransport) {
  const Ipv4 lo{127, 0, 0, 1};
  struct Case {
    TransportKind kind;
    rtps::LocatorKind locator;
    bool listener;
  };
  // Only the TCP kinds come with a listener, and every kind gets a nonzero port.
  for (const auto& c : {Case{TransportKind::UdpV4, rtps::LocatorKind::UdpV4, false},
                        Case{TransportKind::UdpV6, rtps::LocatorKind::UdpV6, false},
                        Case{TransportKind::TcpV4, rtps::LocatorKind::Tcpv4, true},
                        Case{TransportKind::TcpV6, rtps::LocatorKind::Tcpv6, true}}) {
    SCOPED_TRACE(std::string(transport_kind_name(c.kind)));
    auto r = select_user_transport(c.kind, prefix(1), 0, lo);
    ASSERT_TRUE(r.has_value()) << r.error().debug();
    const auto local = r->transport->local_locator();
    EXPECT_EQ(local.kind, c.locator);
    EXPECT_NE(local.port, 0u);
    EXPECT_EQ(r->listener != nullptr, c.listener);
    if (c.locator == rtps::LocatorKind::UdpV4) {
      EXPECT_EQ(local.ipv4(), lo);
    }
  }
  // Shared memory is reached at the runtime's identity: its prefix and the domain, big-endian.
  auto shm = select_user_transport(TransportKind::Shm, prefix(1), 0x01020304, lo);
  ASSERT_TRUE(shm.has_value()) << shm.error().debug();
  const auto local = shm->transport->local_locator();
  EXPECT_EQ(local.kind, rtps::LocatorKind::Shm);
  EXPECT_EQ(local.port, 0u);
  std::array<std::uint8_t, 16> identity{};
  const auto own = prefix(1);
  std::copy(own.bytes.begin(), own.bytes.end(), identity.begin());
  identity[12] = 1, identity[13] = 2, identity[14] = 3, identity[15] = 4;
  EXPECT_EQ(local.address, identity);
  // The shm member is the same object as the transport.
  EXPECT_EQ(shm->shm, shm->transport);
  EXPECT_EQ(shm->listener, nullptr);
}

TEST(UserTransport, KindNamesAreExactAndAMisspeltOneIsAnError) {
  EXPECT_EQ(parse_transport_list("UDPv6"), (std::vector{TransportKind::UdpV6}));
  // Spaces after a comma are accepted, and a repeated kind is kept once in its first position.
  EXPECT_EQ(parse_transport_list("UDPv4, TCPv4,UDPv4"),
            (std::vector{TransportKind::UdpV4, TransportKind::TcpV4}));
  EXPECT_EQ(parse_transport_list("SHM,TCPv6"), (std::vector{TransportKind::Shm, TransportKind::TcpV6}));
  // Wrong case, a bare family name, an empty string, a trailing comma and a semicolon separator
  // are all rejected.
  for (const char* bad : {"udpv6", "UDP", "", "UDPv4,", "TCPv4;UDPv4"}) {
    SCOPED_TRACE(bad);
    auto r = parse_transport_list(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DdsError::Kind::BadParameter);
  }
  EXPECT_EQ(
      parse_transport_list("udpv6").error().debug(),
      DdsError::bad_parameter("unknown user transport \"udpv6\" (expected UDPv4, UDPv6, TCPv4, TCPv6 or SHM)")
          .debug());
  // The variable is read at start; a misspelling there stops the start instead of falling back to UDPv4.
  ::setenv("VORLANE_USER_TRANSPORT", "TCP4", 1);
  auto rt = DcpsRuntime::start(0, prefix(2), loopback());
  ::unsetenv("VORLANE_USER_TRANSPORT");
  ASSERT_FALSE(rt.has_value());
  EXPECT_EQ(rt.error().kind, DdsError::Kind::BadParameter);
}

TEST(UserTransport, SendErrorsAreTracedOnRequestAndOtherKindsSkipped) {
  auto c = loopback();
  c.no_tick_thread = true;
  auto rt = *DcpsRuntime::start(0, prefix(4), c);
  rtps::Locator reserved;
  reserved.kind = rtps::LocatorKind::Reserved;
  // The UDP discard port. Only the UDP target yields a traced error; the reserved locator is
  // skipped.
  const auto discard = rtps::Locator::udp_v4({127, 0, 0, 1}, 9);
  // Larger than any UDP datagram: the send fails whatever the host's routes are.
  std::vector<rtps::OutboundDatagram> out{
      {Bytes(70000, 1), std::make_shared<const std::vector<rtps::Locator>>(std::vector{discard, reserved})}};

  // The variable asks for the lines; the log writes them only at level trace.
  ::setenv("VORLANE_TRACE_SEND_ERR", "1", 1);
  ::testing::internal::CaptureStderr();
  rt->send_user_datagrams(out);
  // The variable alone is not enough: at the default level nothing is printed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  foundation::set_log_level(foundation::LogLevel::Trace);
  ::testing::internal::CaptureStderr();
  rt->send_user_datagrams(out);
  const std::string traced = ::testing::internal::GetCapturedStderr();
  ::unsetenv("VORLANE_TRACE_SEND_ERR");
  // Exactly one line, for the UDP target.
  EXPECT_EQ(std::count(traced.begin(), traced.end(), '\n'), 1);
  EXPECT_EQ(traced.rfind("[vorlane-coap-bridged] [TRACE] user_unicast.send(", 0), 0u) << traced;

  ::testing::internal::CaptureStderr();
  // Once the variable is gone, even trace level prints nothing.
  rt->send_user_datagrams(out);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The log level is process-wide, so it is put back for later tests.
  foundation::set_log_level(foundation::kDefaultLogLevel);
}

// A peer restarted on the same port, or several participants behind one address, must never take a
// heartbeat or a repair meant for another participant's reader as addressed to its own: every
// datagram of a user writer names the reader's participant first.
TEST(WireRuntime, HeartbeatsAndRepairsNameTheReadersParticipant) {
  auto c = loopback();
  c.no_tick_thread = true;
  auto rt = *DcpsRuntime::start(0, prefix(5), c);
  // A plain socket stands in for the remote reader, so the test can see the raw bytes the writer
  // sends.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the port back for the reader proxy.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  // recv returns every 200 ms, so the loop keeps running ticks even when nothing arrives.
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  const auto w = *rt->register_user_writer_kind(writer_cfg("Dst", 0, true), false);
  const rtps::GuidPrefix reader_prefix = prefix(9);
  const auto reader_id = rtps::entity_ids::make(0, 0, 7, rtps::EntityKind::UserReaderNoKey);
  {
    // The reader is added straight to the writer as prefix 9 at the socket's port, with no
    // discovery.
    auto slot = rt->writer_slot(w);
    std::lock_guard lock(slot->mutex);
    rtps::ReaderProxy proxy;
    proxy.remote_reader_guid = rtps::Guid{reader_prefix, reader_id};
    proxy.unicast_locators = {rtps::Locator::udp_v4({127, 0, 0, 1}, ntohs(sa.sin_port))};
    slot->writer.add_reader_proxy(proxy);
  }
  ASSERT_TRUE(rt->write_user_sample(w, pattern(40, 1)));

  // The reader asks for sequence number 1 again.
  Bytes acknack = {'R', 'T', 'P', 'S', 2, 5, 0x01, 0x10};
  acknack.insert(acknack.end(), reader_prefix.bytes.begin(), reader_prefix.bytes.end());
  const auto r = reader_id.to_bytes();
  const auto wb = w.to_bytes();
  const Bytes body = {0x06, 0x01, 28,   0,                                 // ACKNACK, little endian
                      r[0], r[1], r[2], r[3], wb[0], wb[1], wb[2], wb[3],  // reader, writer
                      0,    0,    0,    0,    1,     0,     0,     0,      // bitmap base 1
                      1,    0,    0,    0,    0,     0,     0,     0x80,   // the set {1}
                      1,    0,    0,    0};                                // count
  acknack.insert(acknack.end(), body.begin(), body.end());

  std::size_t datagrams = 0, heartbeats = 0, data = 0;
  TickState tick;
  bool asked = false;
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Runs until at least one heartbeat and two DATAs (the first send and its repair) have been
  // seen, or 10 s have passed.
  while ((heartbeats == 0 || data < 2) && std::chrono::steady_clock::now() < end) {
    // No tick thread runs, so each iteration drives one tick by hand.
    rt->run_tick_iteration(tick);
    std::uint8_t buf[65536];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    ++datagrams;
    // 20 bytes of RTPS header plus INFO_DST's 4-byte header and 12-byte prefix make 36, so the
    // first submessage starts at byte 20 and its prefix at 24.
    ASSERT_GE(n, 36);
    // INFO_DST first, naming the reader's participant.
    EXPECT_EQ(buf[20], rtps::submessage_id::kInfoDst);
    EXPECT_TRUE(std::equal(reader_prefix.bytes.begin(), reader_prefix.bytes.end(), buf + 24));
    // Walks the submessages using each one's length in little-endian bytes 2..3. A zero length
    // stops the walk.
    for (std::size_t at = 20; at + 4 <= static_cast<std::size_t>(n);) {
      const std::size_t size = buf[at + 2] | (buf[at + 3] << 8);
      if (buf[at] == rtps::submessage_id::kHeartbeat) ++heartbeats;
      if (buf[at] == rtps::submessage_id::kData) ++data;
      if (size == 0) break;
      at += 4 + size;
    }
    // The repair request goes out once, after the first DATA, to the runtime's user port, asking
    // for sequence number 1 again.
    if (data >= 1 && !asked) {
      asked = true;
      const auto user = rt->user_locator();
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(static_cast<std::uint16_t>(user.port));
      ASSERT_EQ(::sendto(fd, acknack.data(), acknack.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(acknack.size()));
    }
  }
  ::close(fd);
  EXPECT_GT(heartbeats, 0u);
  EXPECT_GE(data, 2u) << "the first send and its repair";
  EXPECT_GT(datagrams, 0u);
}

}  // namespace
}  // namespace vorlane::dcps
