/*
 * Tests how DcpsRuntime finds peer participants over loopback UDP, matches or refuses user writers
 * and readers, and forgets peers. Most tests start two runtimes, with the second pointed at the
 * first's metatraffic port. They register endpoints on the shared topic and then poll the writer
 * and reader slots under each slot's mutex until the match shows up. Other tests forge SPDP
 * beacons and HEARTBEATs from a bare UdpTransport, to play peers that fall silent or keep only
 * user traffic flowing. The last test checks the domain id limits of the SPDP port mapping and the
 * multicast allowlist.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "loopback_runtime.hpp"
#include "vorlane/dcps/runtime.hpp"
#include "vorlane/discovery/spdp.hpp"
#include "vorlane/rtps/datagram.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/transport/udp_transport.hpp"

namespace vorlane::dcps {
namespace {

using namespace std::chrono_literals;
using ::vorlane::testing::eventually;

// Runtime threads record while the test thread counts, so both paths take the mutex; count
// compares the message exactly.
struct RecordingSink : foundation::Sink {
  std::mutex mutex;
  std::vector<foundation::Event> events;
  void record(foundation::Event e) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::size_t count(std::string_view message) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [&](const foundation::Event& e) { return e.message == message; }));
  }
};

// Every byte is b except the first, which is forced to one shared value, so prefix(1) and
// prefix(2) differ only after byte 0.
rtps::GuidPrefix prefix(std::uint8_t b) {
  rtps::GuidPrefix p;
  p.bytes.fill(b);
  p.bytes[0] = 0xAA;  // same host for every test participant
  return p;
}

using test::loopback;

// writer and reader share topic and type, so a pair matches unless durability, reliability or
// partition set them apart.
UserWriterConfig writer(std::uint32_t durability = 0, bool reliable = true) {
  UserWriterConfig c;
  c.topic_name = "Temp";
  c.type_name = "peers::Blob";
  c.durability = durability;
  c.reliable = reliable;
  return c;
}

UserReaderConfig reader(std::uint32_t durability = 0, bool reliable = true) {
  UserReaderConfig c;
  c.topic_name = "Temp";
  c.type_name = "peers::Blob";
  c.durability = durability;
  c.reliable = reliable;
  return c;
}

TEST(RuntimeDiscovery, TwoParticipantsFindEachOtherAndMatch) {
  auto a = *DcpsRuntime::start(0, prefix(1), loopback());
  // Only b is given a's metatraffic port as an initial peer; a learns of b from b's own
  // announcements.
  auto b = *DcpsRuntime::start(0, prefix(2), loopback({a->metatraffic_port()}));
  EXPECT_NE(a->metatraffic_port(), b->metatraffic_port());
  const auto wid = *a->register_user_writer_kind(writer(), false);
  const auto [rid, rx] = *b->register_user_reader_kind(reader(), false);

  // Each side must see exactly one peer, the other runtime, before endpoint matching is checked.
  ASSERT_TRUE(eventually(
      [&] { return a->discovered_participants().size() == 1 && b->discovered_participants().size() == 1; }));
  EXPECT_EQ(a->discovered_participants()[0].participant_guid.prefix, prefix(2));
  // Proxies change on runtime threads, so they are read only while the slot mutex is held.
  ASSERT_TRUE(eventually([&] {
    auto w = a->writer_slot(wid);
    std::lock_guard lock(w->mutex);
    return w->writer.reader_proxies().size() == 1;
  }));
  ASSERT_TRUE(eventually([&] {
    auto r = b->reader_slot(rid);
    std::lock_guard lock(r->mutex);
    return r->reader.writer_states().size() == 1;
  }));
  {
    auto w = a->writer_slot(wid);
    std::lock_guard lock(w->mutex);
    const auto& proxy = w->writer.reader_proxies()[0];
    EXPECT_EQ(proxy.remote_reader_guid.prefix, prefix(2));
    // Our endpoints announce no locators of their own: the participant's default locator is used.
    ASSERT_EQ(proxy.unicast_locators.size(), 1u);
    EXPECT_EQ(proxy.unicast_locators[0], *b->participant_data().default_unicast_locator);
  }
  const auto pubs = b->discovered_publications();
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].topic_name, "Temp");
  EXPECT_EQ(pubs[0].type_name, "peers::Blob");
  EXPECT_EQ(pubs[0].reliability.kind, rtps::ReliabilityKind::Reliable);
  // Without a type identifier the vendor parameter stays out: Fast DDS takes 0x8002 for its own
  // persistence GUID and drops an announcement whose value is not 16 bytes.
  EXPECT_FALSE(pubs[0].type_identifier.has_value());

  // A clean exit is seen at once, not after the lease.
  b->shutdown();
  // The 2000 ms wait holds only because shutdown announces the exit; otherwise removal would have
  // to wait for the lease to run out.
  ASSERT_TRUE(eventually([&] { return a->discovered_participants().empty(); }, 2000ms));
  auto w = a->writer_slot(wid);
  std::lock_guard lock(w->mutex);
  EXPECT_TRUE(w->writer.reader_proxies().empty());
}

TEST(RuntimeDiscovery, IncompatiblePairsAreReportedOnBothSidesAndNotMatched) {
  struct Case {
    const char* name;
    UserWriterConfig w;
    UserReaderConfig r;
    std::int32_t policy;
    const char* policy_name;
  };
  UserWriterConfig parted = writer();
  parted.partition = {"left"};
  UserReaderConfig parted_reader = reader();
  parted_reader.partition = {"right*"};
  // Each case pairs the policy id that both sides must report last with its name; "right*" does
  // not match "left", so partitions never meet.
  const Case cases[] = {
      {"durability", writer(0), reader(1), 2, "DURABILITY"},
      {"reliability", writer(0, false), reader(0, true), 11, "RELIABILITY"},
      {"partition", parted, parted_reader, 10, "PARTITION"},
  };
  for (const auto& c : cases) {
    // New sinks and runtimes for each case keep events and matches from one case out of the next.
    auto sink_a = std::make_shared<RecordingSink>();
    auto sink_b = std::make_shared<RecordingSink>();
    auto ca = loopback();
    ca.sink = sink_a;
    auto a = *DcpsRuntime::start(0, prefix(3), ca);
    auto cb = loopback({a->metatraffic_port()});
    cb.sink = sink_b;
    auto b = *DcpsRuntime::start(0, prefix(4), cb);
    const auto wid = *a->register_user_writer_kind(c.w, false);
    const auto rid = b->register_user_reader_kind(c.r, false)->first;
    ASSERT_TRUE(eventually([&] {
      auto w = a->writer_slot(wid);
      auto r = b->reader_slot(rid);
      // scoped_lock takes both mutexes together, so no lock order between writer and reader slots
      // is needed.
      std::scoped_lock lock(w->mutex, r->mutex);
      return w->offered_incompatible.total_count > 0 && r->requested_incompatible.total_count > 0;
    })) << c.name;
    auto w = a->writer_slot(wid);
    auto r = b->reader_slot(rid);
    std::scoped_lock lock(w->mutex, r->mutex);
    EXPECT_EQ(w->offered_incompatible.last_policy_id, c.policy) << c.name;
    EXPECT_EQ(r->requested_incompatible.last_policy_id, c.policy) << c.name;
    EXPECT_TRUE(w->writer.reader_proxies().empty()) << c.name;
    EXPECT_TRUE(r->reader.writer_states().empty()) << c.name;
    EXPECT_GE(sink_a->count("qos.incompatible.offered"), 1u) << c.name;
    EXPECT_GE(sink_b->count("qos.incompatible.requested"), 1u) << c.name;
    // Zero matched events shows that the pair never matched, not even briefly before it was
    // refused.
    EXPECT_EQ(sink_a->count("writer.matched_remote_reader"), 0u) << c.name;
  }
}

TEST(RuntimeDiscovery, SilentParticipantIsForgottenAfterItsLease) {
  auto a = *DcpsRuntime::start(0, prefix(5), loopback());
  // A participant that announces itself once with a one-second lease and then goes silent (killed).
  auto fake = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
  rtps::ParticipantBuiltinTopicData pd;
  pd.participant_guid = rtps::Guid{prefix(6), rtps::entity_ids::kParticipant};
  pd.metatraffic_unicast_locator = fake.local_locator();
  pd.builtin_endpoint_set = 0x3F;
  pd.lease_duration = rtps::Duration{1, 0};
  discovery::SpdpBeacon beacon(pd, rtps::VendorId{{1, 15}});
  const auto bytes = *beacon.serialize();
  ASSERT_TRUE(fake.send(rtps::Locator::udp_v4({127, 0, 0, 1}, a->metatraffic_port()), bytes));
  ASSERT_TRUE(eventually([&] { return a->discovered_participants().size() == 1; }, 2000ms));
  const auto seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return a->discovered_participants().empty(); }, 3000ms));
  // At least 800 ms between first sight and removal shows the lease ran out, rather than an
  // instant drop; the margin covers the delay before seen was taken.
  EXPECT_GE(std::chrono::steady_clock::now() - seen, 800ms);
}

// A HEARTBEAT of a user writer from `sender`, speaking for `source` through INFO_SRC when given.
std::vector<std::uint8_t> heartbeat_from(const rtps::GuidPrefix& sender,
                                         std::optional<rtps::GuidPrefix> source) {
  // The header names sender; the optional INFO_SRC names source, so the receiver credits what
  // follows to source rather than to sender.
  std::vector<std::uint8_t> out;
  rtps::RtpsHeader{rtps::kOwnProtocolVersion, rtps::VendorId{{1, 16}}, sender}.write_to(out);
  if (source) {
    out.insert(out.end(), {rtps::submessage_id::kInfoSrc, 1, 20, 0, 0, 0, 0, 0, 2, 5, 1, 16});
    out.insert(out.end(), source->bytes.begin(), source->bytes.end());
  }
  rtps::HeartbeatSubmessage hb;
  hb.writer_id = rtps::EntityId{{0, 0, 1}, rtps::EntityKind::UserWriterNoKey};
  hb.last_sn = rtps::SequenceNumber{1};
  // The submessage length is the body size cast to one byte, so the body must stay under 256
  // bytes.
  const auto body = hb.write_body(true);
  out.insert(out.end(),
             {rtps::submessage_id::kHeartbeat, body.flags, static_cast<std::uint8_t>(body.body.size()), 0});
  out.insert(out.end(), body.body.begin(), body.body.end());
  return out;
}

TEST(RuntimeDiscovery, ParticipantWhoseAnnouncementsStopButWhoseTrafficFlowsIsKept) {
  auto a = *DcpsRuntime::start(0, prefix(8), loopback());
  const auto meta = rtps::Locator::udp_v4({127, 0, 0, 1}, a->metatraffic_port());
  const auto user = a->user_locator();
  struct Peer {
    const char* name;
    std::uint8_t id;
    std::optional<rtps::Locator> to;  // none: silent after its announcement
    bool via_info_src;
  };
  // Three peers keep sending HEARTBEATs by different routes and one stays silent; all get
  // one-second leases.
  const Peer peers[] = {
      {"heartbeats on the user path", 9, user, false},
      {"heartbeats on the metatraffic path", 10, meta, false},
      {"INFO_SRC relayed through another sender", 11, user, true},
      {"silent", 12, std::nullopt, false},
  };
  // One socket speaks for all four peers, and every beacon names it as the metatraffic locator.
  auto fake = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
  for (const auto& p : peers) {
    rtps::ParticipantBuiltinTopicData pd;
    pd.participant_guid = rtps::Guid{prefix(p.id), rtps::entity_ids::kParticipant};
    pd.metatraffic_unicast_locator = fake.local_locator();
    pd.builtin_endpoint_set = 0x3F;
    pd.lease_duration = rtps::Duration{1, 0};
    discovery::SpdpBeacon beacon(pd, rtps::VendorId{{1, 16}});
    ASSERT_TRUE(fake.send(meta, *beacon.serialize()));
  }
  ASSERT_TRUE(eventually([&] { return a->discovered_participants().size() == 4; }, 2000ms));
  auto known = [&](std::uint8_t id) {
    const auto all = a->discovered_participants();
    return std::any_of(all.begin(), all.end(), [&](const rtps::ParticipantBuiltinTopicData& d) {
      return d.participant_guid.prefix == prefix(id);
    });
  };
  // Three leases long, one datagram every 100 ms and no announcement.
  const auto until = std::chrono::steady_clock::now() + 3s;
  // 3 s at 100 ms a round is about 30 rounds, so roughly ten HEARTBEATs fall into each one-second
  // lease.
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& p : peers) {
      if (!p.to) continue;
      (void)fake.send(*p.to, p.via_info_src ? heartbeat_from(prefix(13), prefix(p.id))
                                            : heartbeat_from(prefix(p.id), std::nullopt));
    }
    std::this_thread::sleep_for(100ms);
  }
  // After three leases, only traffic can have kept the others; the silent peer must be gone.
  EXPECT_FALSE(known(12)) << "a participant that sends nothing still ends with its lease";
  for (const auto& p : peers) {
    if (p.to) {
      EXPECT_TRUE(known(p.id)) << p.name;
    }
  }
  // Once the traffic stops too, the lease ends them all.
  EXPECT_TRUE(eventually([&] { return a->discovered_participants().empty(); }, 3000ms));
}

TEST(RuntimeDiscovery, DomainPortMappingLimits) {
  // 233 is refused and 232 accepted, so 232 is the highest domain id the SPDP mapping allows.
  auto too_large = DcpsRuntime::start(233, prefix(7), loopback());
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().debug(),
            DdsError::bad_parameter("domain_id too large for SPDP port mapping").debug());
  auto cfg = loopback();
  // The allowlist holds a single group, and the configured SPDP group is not in it, so start fails
  // before it binds anything.
  cfg.multicast_allowlist = {{239, 255, 0, 2}};
  auto refused = DcpsRuntime::start(0, prefix(7), cfg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "spdp_multicast_group is not in multicast_allowlist");
  auto highest = DcpsRuntime::start(232, prefix(7), loopback());
  ASSERT_TRUE(highest);
  // For domain 232 the base is 7410 + 250 × 232 = 65410, which leaves room for the derived ports
  // below 65536.
  EXPECT_GE((*highest)->metatraffic_port(), 7410 + 250 * 232);
}

}  // namespace
}  // namespace vorlane::dcps
