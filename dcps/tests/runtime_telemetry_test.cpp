// What the runtime reports about itself: events for its sink and the dds_* metrics, counted under
// the domain it joined. Each test uses a domain of its own, so that the process-wide counters of one
// test are not touched by another.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "loopback_runtime.hpp"
#include "vorlane/dcps/runtime.hpp"
#include "vorlane/discovery/sedp.hpp"
#include "vorlane/discovery/spdp.hpp"
#include "vorlane/monitor/dds_metrics.hpp"
#include "vorlane/rtps/datagram.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/transport/udp_transport.hpp"

namespace vorlane::dcps {
namespace {

using namespace std::chrono_literals;
using test::prefix;
using ::vorlane::testing::eventually;

struct RecordingSink : foundation::Sink {
  std::mutex mutex;
  std::vector<foundation::Event> events;
  void record(foundation::Event e) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<foundation::Event> named(std::string_view message) {
    std::lock_guard lock(mutex);
    std::vector<foundation::Event> out;
    for (const auto& e : events)
      if (e.message == message) out.push_back(e);
    return out;
  }
};

std::string attr(const foundation::Event& e, std::string_view key) {
  for (const auto& [k, v] : e.attributes)
    if (k == key) return v;
  return {};
}

template <typename Config>
Config endpoint(const char* topic, bool reliable) {
  Config c;
  c.topic_name = topic;
  c.type_name = "peers::Blob";
  c.reliable = reliable;
  return c;
}

std::uint64_t counter(std::string_view name, const monitor::Labels& labels) {
  return monitor::DEFAULT_REGISTRY->counter(name, labels)->value();
}

monitor::Labels domain(std::uint32_t id) {
  return monitor::Labels().with("domain_id", std::to_string(id));
}

std::shared_ptr<DcpsRuntime> start(std::uint32_t domain_id, std::uint8_t id, RuntimeConfig config) {
  auto rt = DcpsRuntime::start(domain_id, prefix(id), std::move(config));
  EXPECT_TRUE(rt.has_value());
  return rt ? *rt : nullptr;
}

TEST(RuntimeTelemetry, AnIncompatiblePairIsReportedAndCountedOnceHoweverOftenItIsMatched) {
  constexpr std::uint32_t kDomain = 21;
  const auto policy = monitor::Labels(domain(kDomain)).with("policy", "RELIABILITY");
  const auto before = counter("dds_discovery_incompatible_qos_total", policy);
  auto sink_a = std::make_shared<RecordingSink>();
  auto sink_b = std::make_shared<RecordingSink>();
  auto ca = test::loopback();
  ca.sink = sink_a;
  auto a = start(kDomain, 1, ca);
  auto cb = test::loopback({a->metatraffic_port()});
  cb.sink = sink_b;
  auto b = start(kDomain, 2, cb);
  ASSERT_TRUE(a->register_user_writer_kind(endpoint<UserWriterConfig>("Temp", false), false));
  ASSERT_TRUE(b->register_user_reader_kind(endpoint<UserReaderConfig>("Temp", true), false));
  ASSERT_TRUE(eventually([&] {
    return !sink_a->named("qos.incompatible.offered").empty() &&
           !sink_b->named("qos.incompatible.requested").empty();
  }));
  // More endpoints mean more SEDP traffic and more matching passes over the refused pair.
  const auto wid = *a->register_user_writer_kind(endpoint<UserWriterConfig>("Other", true), false);
  const auto rid = b->register_user_reader_kind(endpoint<UserReaderConfig>("Other", true), false)->first;
  ASSERT_TRUE(eventually([&] {
    auto w = a->writer_slot(wid);
    auto r = b->reader_slot(rid);
    std::scoped_lock lock(w->mutex, r->mutex);
    return w->writer.reader_proxies().size() == 1 && r->reader.writer_states().size() == 1;
  }));
  const auto offered = sink_a->named("qos.incompatible.offered");
  const auto requested = sink_b->named("qos.incompatible.requested");
  ASSERT_EQ(offered.size(), 1u);
  ASSERT_EQ(requested.size(), 1u);
  EXPECT_EQ(attr(offered[0], "topic"), "Temp");
  EXPECT_EQ(attr(offered[0], "policy"), "RELIABILITY");
  EXPECT_EQ(offered[0].severity, foundation::Severity::Warn);
  // One for the writer's side, one for the reader's: both participants live in this process.
  EXPECT_EQ(counter("dds_discovery_incompatible_qos_total", policy) - before, 2u);
}

TEST(RuntimeTelemetry, ALeaseThatRunsOutIsALostParticipantAGoodbyeIsNot) {
  constexpr std::uint32_t kDomain = 22;
  const auto lost_before = counter("dds_discovery_participants_lost_total", domain(kDomain));
  auto sink = std::make_shared<RecordingSink>();
  auto ca = test::loopback();
  ca.sink = sink;
  auto a = start(kDomain, 3, ca);
  {
    auto b = start(kDomain, 4, test::loopback({a->metatraffic_port()}));
    ASSERT_TRUE(eventually([&] { return a->discovered_participants().size() == 1; }));
    b->shutdown();
    ASSERT_TRUE(eventually([&] { return a->discovered_participants().empty(); }));
  }
  // A participant that announces itself once with a one-second lease and then goes silent.
  auto fake = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
  rtps::ParticipantBuiltinTopicData pd;
  pd.participant_guid = rtps::Guid{prefix(5), rtps::entity_ids::kParticipant};
  pd.domain_id = kDomain;
  pd.metatraffic_unicast_locator = fake.local_locator();
  pd.builtin_endpoint_set = 0x3F;
  pd.lease_duration = rtps::Duration{1, 0};
  discovery::SpdpBeacon beacon(pd, rtps::VendorId{{1, 15}});
  ASSERT_TRUE(fake.send(rtps::Locator::udp_v4({127, 0, 0, 1}, a->metatraffic_port()), *beacon.serialize()));
  ASSERT_TRUE(eventually([&] { return !sink->named("participant.lost").empty(); }));
  const auto lost = sink->named("participant.lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(attr(lost[0], "participant"), prefix(5).to_string());
  EXPECT_EQ(counter("dds_discovery_participants_lost_total", domain(kDomain)) - lost_before, 1u);
}

TEST(RuntimeTelemetry, DiscoveryMetricsCarryTheDomainJoinedAndCountEndpoints) {
  constexpr std::uint32_t kDomain = 23;
  const auto pubs = monitor::Labels(domain(kDomain)).with("kind", "publication");
  const auto subs = monitor::Labels(domain(kDomain)).with("kind", "subscription");
  const auto pubs_before = counter("dds_discovery_sedp_updates_total", pubs);
  const auto subs_before = counter("dds_discovery_sedp_updates_total", subs);
  auto a = start(kDomain, 6, test::loopback());
  auto b = start(kDomain, 7, test::loopback({a->metatraffic_port()}));
  // Each side has one writer and one reader, so both see one remote endpoint of each kind.
  for (const auto& rt : {a, b}) {
    ASSERT_TRUE(rt->register_user_writer_kind(endpoint<UserWriterConfig>("Temp", true), false));
    ASSERT_TRUE(rt->register_user_reader_kind(endpoint<UserReaderConfig>("Temp", true), false));
  }
  const auto& m = monitor::discovery_metrics(kDomain);
  ASSERT_TRUE(eventually([&] {
    return a->discovered_publications().size() == 1 && a->discovered_subscriptions().size() == 1 &&
           b->discovered_publications().size() == 1 && b->discovered_subscriptions().size() == 1;
  }));
  EXPECT_EQ(m.endpoints_known_writer->value(), 1);
  EXPECT_EQ(m.endpoints_known_reader->value(), 1);
  EXPECT_EQ(m.participants_known->value(), 1);
  EXPECT_GT(m.spdp_announcements_sent->value(), 0u);
  // Counted once the walk of the announcing datagram is over, which may be after the cache has them.
  EXPECT_TRUE(
      eventually([&] { return counter("dds_discovery_sedp_updates_total", pubs) - pubs_before >= 2u; }));
  EXPECT_TRUE(
      eventually([&] { return counter("dds_discovery_sedp_updates_total", subs) - subs_before >= 2u; }));
  b->shutdown();
  ASSERT_TRUE(eventually([&] { return a->discovered_publications().empty(); }));
  EXPECT_EQ(m.endpoints_known_writer->value(), 0);
  EXPECT_EQ(m.endpoints_known_reader->value(), 0);
}

TEST(RuntimeTelemetry, SpdpProbesToUnusedParticipantPortsAreNoSendErrors) {
  constexpr std::uint32_t kDomain = 24;
  const auto& errors = *monitor::transport_metrics().send_errors;
  // Ports nobody listens on: a second datagram to one learns of the first one's refusal.
  std::vector<std::uint16_t> unused;
  for (int i = 0; i < 4; ++i) {
    auto s = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
    unused.push_back(static_cast<std::uint16_t>(s.local_locator().port));
  }
  // The control: an ordinary send does count the refusal, so the probes below have one to hide.
  {
    auto t = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
    const auto to = rtps::Locator::udp_v4({127, 0, 0, 1}, unused[0]);
    const std::vector<std::uint8_t> ping(16, 0);
    const auto before = errors.value();
    ASSERT_TRUE(eventually([&] {
      auto r = t.send(to, ping);
      return !r && r.error().os_error == ECONNREFUSED;
    }));
    EXPECT_GT(errors.value(), before);
  }
  const auto before = errors.value();
  auto a = start(kDomain, 8, test::loopback(unused));
  ASSERT_TRUE(eventually([&] { return a->spdp_announcements() >= 4; }));
  EXPECT_EQ(errors.value(), before);
  EXPECT_EQ(a->send_failures(), 0u);
}

TEST(RuntimeTelemetry, SamplesEvictedBeforeAReliableReaderAcknowledgedThemAreReportedAsDropped) {
  auto sink = std::make_shared<RecordingSink>();
  auto config = test::loopback();
  config.sink = sink;
  auto a = start(25, 9, config);
  auto wc = endpoint<UserWriterConfig>("Fast", true);
  wc.history_depth = 2;
  const auto wid = *a->register_user_writer_kind(wc, false);
  // A matched reliable reader that never acknowledges (nobody listens at its locator).
  auto silent = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
  {
    auto w = a->writer_slot(wid);
    std::lock_guard lock(w->mutex);
    rtps::ReaderProxy p;
    p.remote_reader_guid =
        rtps::Guid{prefix(10), rtps::EntityId{{0, 0, 1}, rtps::EntityKind::UserReaderNoKey}};
    p.unicast_locators = {silent.local_locator()};
    p.reliable = true;
    w->writer.add_reader_proxy(std::move(p));
  }
  const auto dropped = monitor::rtps_metrics().samples_dropped_history_limit->value();
  const std::vector<std::uint8_t> body(8, 1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(a->write_user_sample(wid, body));
  // Depth 2: three of the five were evicted unacknowledged.
  EXPECT_EQ(monitor::rtps_metrics().samples_dropped_history_limit->value() - dropped, 3u);
  // The tick thread tells of them, in one event or more if it ran between the writes.
  auto reported = [&] {
    std::uint64_t sum = 0;
    for (const auto& e : sink->named("samples.dropped")) {
      EXPECT_EQ(attr(e, "topic"), "Fast");
      EXPECT_EQ(attr(e, "where"), "writer_history");
      sum += std::stoull(attr(e, "count"));
    }
    return sum;
  };
  ASSERT_TRUE(eventually([&] { return reported() >= 3; }));
  EXPECT_EQ(reported(), 3u);
}

// A reliable reader that matched and never acknowledges (a peer that refused the match by its own
// rules) is reported once and sent no samples; a reader that acknowledges is not touched, and neither
// is one that has had nothing to acknowledge yet.
TEST(RuntimeTelemetry, AReliableReaderThatNeverAcknowledgesIsReportedAndSentNoSamples) {
  constexpr std::uint32_t kDomain = 27;
  auto sink = std::make_shared<RecordingSink>();
  auto config = test::loopback();
  config.sink = sink;
  config.unconfirmed_match_after = 500ms;
  auto a = start(kDomain, 11, config);
  auto cb = test::loopback({a->metatraffic_port()});
  auto b = start(kDomain, 12, cb);
  const auto w = *a->register_user_writer_kind(endpoint<UserWriterConfig>("silent", true), false);
  auto [r, rx] = *b->register_user_reader_kind(endpoint<UserReaderConfig>("silent", true), false);

  // The silent peer: announced by real SPDP and SEDP datagrams, never answering anything.
  auto socket =
      *transport::UdpTransport::with_timeout(*transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0), 100ms);
  const rtps::GuidPrefix silent = prefix(13);
  rtps::ParticipantBuiltinTopicData pd;
  pd.domain_id = kDomain;
  pd.participant_guid = rtps::Guid{silent, rtps::entity_ids::kParticipant};
  pd.metatraffic_unicast_locator = socket.local_locator();
  pd.default_unicast_locator = socket.local_locator();
  pd.builtin_endpoint_set = 0x3F;
  discovery::SpdpBeacon beacon(pd, rtps::VendorId{{0x01, 0x10}});
  const auto meta = rtps::Locator::udp_v4({127, 0, 0, 1}, a->metatraffic_port());
  (void)socket.send(meta, *beacon.serialize());
  discovery::SedpStack sedp(silent, rtps::VendorId{{0x01, 0x10}});
  sedp.on_participant_discovered(a->participant_data());
  rtps::SubscriptionBuiltinTopicData sub;
  sub.endpoint_guid = rtps::Guid{silent, rtps::EntityId{{0, 0, 9}, rtps::EntityKind::UserReaderNoKey}};
  sub.participant_guid = pd.participant_guid;
  sub.topic_name = "silent";
  sub.type_name = "peers::Blob";
  sub.reliability.kind = rtps::ReliabilityKind::Reliable;
  sub.unicast_locators = {socket.local_locator()};
  const auto announced = sedp.announce_subscription(sub);
  ASSERT_TRUE(announced.has_value());
  for (const auto& d : *announced)
    for (const auto& l : *d.targets) (void)socket.send(l, d.bytes);

  auto slot = a->writer_slot(w);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(slot->mutex);
    return slot->writer.reader_proxies().size() == 2;
  })) << "the readers never matched";
  const auto before = counter("dds_discovery_unconfirmed_matches_total", domain(kDomain));
  // Silence counts from the first sample a reader owes an answer for, not from the match.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(sink->named("match.unconfirmed").empty());
  ASSERT_TRUE(a->write_user_sample(w, std::vector<std::uint8_t>(40, 6)));
  UserSample first;
  ASSERT_EQ(rx.recv_timeout(5s, first), SampleReceiver::Status::Sample);
  ASSERT_TRUE(eventually([&] { return !sink->named("match.unconfirmed").empty(); }, 5s));
  const auto events = sink->named("match.unconfirmed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(attr(events[0], "topic"), "silent");
  EXPECT_EQ(attr(events[0], "remote_reader"), sub.endpoint_guid.to_string());
  EXPECT_EQ(counter("dds_discovery_unconfirmed_matches_total", domain(kDomain)), before + 1);

  // Drain what reached the silent peer so far, then write: the acknowledging reader gets the sample, the
  // silent one no DATA of this writer.
  for (const auto drained = std::chrono::steady_clock::now() + 300ms;
       std::chrono::steady_clock::now() < drained && socket.recv();) {
  }
  ASSERT_TRUE(a->write_user_sample(w, std::vector<std::uint8_t>(40, 7)));
  UserSample got;
  ASSERT_EQ(rx.recv_timeout(5s, got), SampleReceiver::Status::Sample);
  const auto end = std::chrono::steady_clock::now() + 1s;
  int heartbeats = 0;
  while (std::chrono::steady_clock::now() < end) {
    auto d = socket.recv();
    if (!d) continue;
    auto decoded = rtps::decode_datagram(d->data.span());
    if (!decoded) continue;
    for (const auto& m : decoded->submessages) {
      if (const auto* data = std::get_if<rtps::DataSubmessage>(&m)) {
        EXPECT_NE(data->writer_id, w);
      }
      if (const auto* hb = std::get_if<rtps::HeartbeatSubmessage>(&m); hb && hb->writer_id == w) ++heartbeats;
    }
  }
  // Heartbeats go on, so that a reader that answers after all is served again.
  EXPECT_GT(heartbeats, 0);
  EXPECT_EQ(sink->named("match.unconfirmed").size(), 1u);
}

}  // namespace
}  // namespace vorlane::dcps
