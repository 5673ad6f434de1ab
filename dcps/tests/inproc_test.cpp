// Runtimes of one process peering through the in-process registry. Each test runs again inside a
// network namespace whose lo is down: sockets bind, but nothing sent on them reaches anyone, so
// whatever connects two runtimes there went through the registry.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "loopback_runtime.hpp"
#include "netns_util.hpp"
#include "vorlane/dcps/inproc.hpp"
#include "vorlane/dcps/runtime.hpp"

namespace vorlane::dcps {
namespace {

using namespace std::chrono_literals;
using test::pattern;
using test::receive;
using ::vorlane::testing::eventually;
using Bytes = std::vector<std::uint8_t>;

// True outside the namespace, after the test has run inside it and its result was checked.
bool ran_cut_off_from_network() {
  if (netns::inside()) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  netns::run_in_namespace(std::string(info->test_suite_name()) + "." + info->name(), 120s,
                          "ip link set lo down");
  return true;
}

rtps::GuidPrefix prefix(std::uint8_t b) {
  rtps::GuidPrefix p;
  p.bytes.fill(b);
  p.bytes[0] = 0xC7;
  return p;
}

RuntimeConfig peering(bool on = true) {
  auto c = test::loopback();
  c.inproc_peering = on;
  // Shared memory would be a second path around the cut network, one the registry's discovery opens.
  c.same_host_shm = false;
  return c;
}

std::shared_ptr<DcpsRuntime> start(std::uint32_t domain, std::uint8_t id, RuntimeConfig config) {
  auto rt = DcpsRuntime::start(domain, prefix(id), std::move(config));
  EXPECT_TRUE(rt.has_value()) << (rt ? "" : rt.error().debug());
  return rt ? *rt : nullptr;
}

UserWriterConfig writer_cfg(std::string topic, std::size_t history_depth = 0) {
  UserWriterConfig c;
  c.topic_name = std::move(topic);
  c.type_name = "peers::Blob";
  c.reliable = true;
  c.history_depth = history_depth;
  return c;
}

UserReaderConfig reader_cfg(std::string topic) {
  UserReaderConfig c;
  c.topic_name = std::move(topic);
  c.type_name = "peers::Blob";
  c.reliable = true;
  return c;
}

std::size_t reader_proxies(DcpsRuntime& rt, rtps::EntityId w) {
  auto slot = rt.writer_slot(w);
  std::lock_guard lock(slot->mutex);
  return slot->writer.reader_proxies().size();
}

std::size_t writer_proxies(DcpsRuntime& rt, rtps::EntityId r) {
  auto slot = rt.reader_slot(r);
  std::lock_guard lock(slot->mutex);
  return slot->reader.writer_states().size();
}

TEST(InprocPeering, ReliableSamplesCrossBothWaysByteForByte) {
  if (ran_cut_off_from_network()) return;
  auto a = start(0, 1, peering());
  auto b = start(0, 2, peering());
  ASSERT_TRUE(a && b);
  // Endpoints on both sides of both runtimes, registered in an order that needs the offer at
  // registration as well as the pull at start.
  const auto wa = *a->register_user_writer_kind(writer_cfg("AtoB"), false);
  auto [rb, rx_b] = *b->register_user_reader_kind(reader_cfg("AtoB"), false);
  auto [ra, rx_a] = *a->register_user_reader_kind(reader_cfg("BtoA"), false);
  const auto wb = *b->register_user_writer_kind(writer_cfg("BtoA"), false);
  ASSERT_TRUE(eventually([&] { return reader_proxies(*a, wa) == 1 && writer_proxies(*b, rb) == 1; }, 20s));
  ASSERT_TRUE(eventually([&] { return reader_proxies(*b, wb) == 1 && writer_proxies(*a, ra) == 1; }, 20s));

  // 100 KiB and a little more goes out in fragments even between runtimes on one host.
  const std::vector<std::size_t> sizes{5, 1000, 100 * 1024 + 3, 0, 7};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    ASSERT_TRUE(a->write_user_sample(wa, pattern(sizes[i], static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(b->write_user_sample(wb, pattern(sizes[i], static_cast<std::uint8_t>(100 + i))));
  }
  struct Direction {
    const char* name;
    SampleReceiver& rx;
    rtps::Guid writer;
    std::uint8_t seed;
  };
  const Direction directions[] = {{"a to b", rx_b, rtps::Guid{prefix(1), wa}, 0},
                                  {"b to a", rx_a, rtps::Guid{prefix(2), wb}, 100}};
  for (const auto& d : directions) {
    SCOPED_TRACE(d.name);
    const auto got = receive(d.rx, sizes.size());
    ASSERT_EQ(got.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto payload = got[i].payload();
      EXPECT_EQ(Bytes(payload.begin(), payload.end()),
                pattern(sizes[i], static_cast<std::uint8_t>(d.seed + i)))
          << "sample " << i;
      EXPECT_EQ(got[i].sequence_number.value, static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(got[i].writer_guid, d.writer.to_bytes());
    }
  }
  EXPECT_GT(a->inproc_received(), 0u);
  EXPECT_GT(b->inproc_received(), 0u);
  EXPECT_EQ(a->inproc_dropped() + b->inproc_dropped(), 0u);
}

TEST(InprocPeering, RegistryConnectsOnlyTheSameDomainAndGroupWhenBothAskForIt) {
  if (ran_cut_off_from_network()) return;
  struct Case {
    const char* name;
    std::uint32_t reader_domain;
    Ipv4 reader_group;
    bool writer_side_on;
    bool reader_side_on;
    bool meet;
  };
  const Ipv4 group{239, 255, 0, 1};
  // The last case shows that the namespace cuts the network: unicast discovery aimed at the other
  // runtime's port finds nothing without the registry.
  const Case cases[] = {
      {"same domain and group", 0, group, true, true, true},
      {"other domain", 1, group, true, true, false},
      {"other SPDP group", 0, Ipv4{239, 255, 0, 2}, true, true, false},
      {"reader side off", 0, group, true, false, false},
      {"writer side off", 0, group, false, true, false},
      {"both off, unicast peer configured", 0, group, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = start(0, 1, peering(c.writer_side_on));
    ASSERT_TRUE(a);
    // Registered before the reader's runtime starts: that one learns of it only by its pull at start.
    const auto w = *a->register_user_writer_kind(writer_cfg("Table"), false);
    auto cb = peering(c.reader_side_on);
    cb.spdp_multicast_group = c.reader_group;
    cb.initial_peers.push_back(rtps::Locator::udp_v4({127, 0, 0, 1}, a->metatraffic_port()));
    auto b = start(c.reader_domain, 2, cb);
    ASSERT_TRUE(b);
    auto [r, rx] = *b->register_user_reader_kind(reader_cfg("Table"), false);
    if (c.meet) {
      ASSERT_TRUE(eventually([&] { return reader_proxies(*a, w) == 1 && writer_proxies(*b, r) == 1; }, 20s));
      ASSERT_TRUE(a->write_user_sample(w, pattern(64, 9)));
      const auto got = receive(rx, 1);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(Bytes(got[0].payload().begin(), got[0].payload().end()), pattern(64, 9));
      continue;
    }
    // Long enough for several announcements of both runtimes and for the registration offers.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(a->discovered_participants().empty());
    EXPECT_TRUE(b->discovered_participants().empty());
    EXPECT_EQ(reader_proxies(*a, w), 0u);
    EXPECT_EQ(writer_proxies(*b, r), 0u);
    EXPECT_EQ(a->inproc_received() + b->inproc_received(), 0u);
  }
}

TEST(InprocPeering, DestroyedPeerIsForgottenAndTheOthersGoOn) {
  if (ran_cut_off_from_network()) return;
  auto a = start(0, 1, peering());
  auto b = start(0, 2, peering());
  auto c = start(0, 3, peering());
  ASSERT_TRUE(a && b && c);
  // Deep enough that the survivor loses nothing while the destroyed peer's proxy still holds samples.
  const auto w = *a->register_user_writer_kind(writer_cfg("Fanout", 1000), false);
  auto [rb, rx_b] = *b->register_user_reader_kind(reader_cfg("Fanout"), false);
  auto [rc, rx_c] = *c->register_user_reader_kind(reader_cfg("Fanout"), false);
  ASSERT_TRUE(eventually([&] { return reader_proxies(*a, w) == 2; }, 20s));
  ASSERT_TRUE(eventually([&] { return writer_proxies(*b, rb) == 1 && writer_proxies(*c, rc) == 1; }, 20s));

  // The peer goes away while samples and heartbeats are on their way to it.
  constexpr int kSamples = 300;
  std::atomic<bool> write_failed{false};
  std::jthread writer([&] {
    for (int i = 0; i < kSamples; ++i) {
      if (!a->write_user_sample(
              w, pattern(100 + static_cast<std::size_t>(i) * 37, static_cast<std::uint8_t>(i))))
        write_failed = true;
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_FALSE(receive(rx_c, 20).empty());
  c.reset();
  writer.join();
  EXPECT_FALSE(write_failed.load());

  EXPECT_TRUE(eventually([&] { return reader_proxies(*a, w) == 1; }, 20s));
  const auto peers_of_a = a->discovered_participants();
  ASSERT_EQ(peers_of_a.size(), 1u);
  EXPECT_EQ(peers_of_a[0].participant_guid.prefix, prefix(2));
  EXPECT_EQ(inproc::peers(0, Ipv4{239, 255, 0, 1}).size(), 2u);

  ASSERT_TRUE(a->write_user_sample(w, pattern(100 * 1024, 0xEE)));
  const auto got = receive(rx_b, kSamples + 1);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kSamples + 1));
  for (int i = 0; i < kSamples; ++i) {
    const auto payload = got[static_cast<std::size_t>(i)].payload();
    ASSERT_EQ(Bytes(payload.begin(), payload.end()),
              pattern(100 + static_cast<std::size_t>(i) * 37, static_cast<std::uint8_t>(i)))
        << "sample " << i;
  }
  const auto last = got.back().payload();
  EXPECT_EQ(Bytes(last.begin(), last.end()), pattern(100 * 1024, 0xEE));
}

}  // namespace
}  // namespace vorlane::dcps
