// What discovering a domain costs in memory: 100 remote participants, each announcing itself and one
// writer and one reader, fed over loopback to a running participant. Reported as heap bytes still
// held once everything is absorbed (live_bytes) and per remote participant, beside the same data
// held by the caches alone. Run: build/release/dcps/vorlane_dcps_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "vorlane/dcps/runtime.hpp"
#include "vorlane/discovery/sedp.hpp"
#include "vorlane/discovery/spdp.hpp"
#include "vorlane/transport/udp_transport.hpp"

namespace {

// Net heap bytes held through the replaced operators below. Every allocation adds its block's
// usable size and every free subtracts it, so the difference between two loads is what was kept in
// between. Relaxed ordering is enough because only the running total is ever read.
std::atomic<std::int64_t> g_live{0};

// Alignments above max_align_t go to aligned_alloc, which needs a size that is a multiple of the
// alignment, so n is rounded up: n=100 with align=64 gives 128. All other requests use malloc, and
// n=0 becomes 1 so that a real block comes back. The counter adds malloc_usable_size rather than
// n, so allocator rounding is included and counted_free subtracts exactly the same amount for that
// block.
void* counted_alloc(std::size_t n, std::size_t align = 0) {
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                              : std::malloc(n == 0 ? 1 : n);
  // operator new must throw on failure. The nothrow forms below catch this and return null
  // instead.
  if (p == nullptr) throw std::bad_alloc();
  g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

// Null pointers leave the counter untouched.
void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free, while the block is still owned.
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// Every global new and delete form is routed through the counting pair, so allocations made by any
// thread (runtime, discovery, benchmark library) are counted.
void* operator new(std::size_t n) {
  return counted_alloc(n);
}
void* operator new[](std::size_t n) {
  return counted_alloc(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return counted_alloc(n, static_cast<std::size_t>(a));
}
// Turns counted_alloc's bad_alloc into the null return that the nothrow contract requires.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
// The sized and aligned deletes ignore their extra arguments: the amount to subtract comes from
// the block itself.
void operator delete(void* p) noexcept {
  counted_free(p);
}
void operator delete[](void* p) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  counted_free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  counted_free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  counted_free(p);
}

namespace vorlane::dcps {
namespace {

using namespace std::chrono_literals;

// This is also the divisor for bytes_per_participant.
constexpr int kRemoteParticipants = 100;
const rtps::VendorId kPeerVendor{{0x01, 0x0F}};

// Remote i gets a fixed leading four bytes, with its low byte in byte 11 and its next byte in byte
// 10, so every i up to 65535 gives a distinct prefix. For example, 0xFFF sets byte 10 to 0x0F and
// byte 11 to 0xFF, which differs from every index 0..99.
rtps::GuidPrefix remote_prefix(int i) {
  rtps::GuidPrefix p;
  p.bytes = {0x01, 0x0F, 0xAB, 0xCD, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i)};
  p.bytes[10] = static_cast<std::uint8_t>(i >> 8);
  return p;
}

// One remote participant as it shows up on the wire: its SPDP announcement and the SEDP DATA
// announcing one writer and one reader on a topic of its own, addressed to `to`.
struct Remote {
  discovery::Bytes spdp;
  std::vector<rtps::OutboundDatagram> sedp;
};

// Builds remote i's datagrams ahead of time, so that encoding them is not part of the measured
// memory. Each remote's writer and reader share the topic "Sensor" + i. If an announce call fails,
// its datagrams are left out, and the runtime benchmark's wait for 100 endpoints then times out.
Remote make_remote(int i, const rtps::Locator& reply_to, const rtps::ParticipantBuiltinTopicData& to) {
  Remote r;
  rtps::ParticipantBuiltinTopicData pd;
  pd.vendor_id = kPeerVendor;
  pd.participant_guid = rtps::Guid{remote_prefix(i), rtps::entity_ids::kParticipant};
  pd.metatraffic_unicast_locator = reply_to;
  pd.default_unicast_locator = reply_to;
  pd.domain_id = 0;
  pd.builtin_endpoint_set = 0x3F;
  // A 300 s lease outlasts both 10 s waits and the settle times, so no remote can expire before
  // the reading is taken.
  pd.lease_duration = rtps::Duration{300, 0};
  discovery::SpdpBeacon beacon(pd, kPeerVendor);
  r.spdp = *beacon.serialize();

  discovery::SedpStack stack(pd.participant_guid.prefix, kPeerVendor);
  // The local participant is made known before announcing, so that the announcements are produced
  // for `to`.
  stack.on_participant_discovered(to);
  const std::string topic = "Sensor" + std::to_string(i);
  rtps::PublicationBuiltinTopicData pub;
  pub.participant_guid = pd.participant_guid;
  // Entity keys 0,0,1 for the writer and 0,0,2 for the reader keep the two endpoint GUIDs of one
  // participant distinct.
  pub.endpoint_guid =
      rtps::Guid{pd.participant_guid.prefix, rtps::EntityId{{0, 0, 1}, rtps::EntityKind::UserWriterNoKey}};
  pub.topic_name = topic;
  pub.type_name = "peers::Blob";
  rtps::SubscriptionBuiltinTopicData sub;
  sub.participant_guid = pd.participant_guid;
  sub.endpoint_guid =
      rtps::Guid{pd.participant_guid.prefix, rtps::EntityId{{0, 0, 2}, rtps::EntityKind::UserReaderNoKey}};
  sub.topic_name = topic;
  sub.type_name = "peers::Blob";
  auto pubs = stack.announce_publication(pub);
  auto subs = stack.announce_subscription(sub);
  if (pubs) r.sedp.insert(r.sedp.end(), pubs->begin(), pubs->end());
  if (subs) r.sedp.insert(r.sedp.end(), subs->begin(), subs->end());
  return r;
}

// Polls every 10 ms until the limit, then checks once more, so a condition that becomes true right
// at the deadline still counts as success.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// The participant's whole discovery state (caches, builtin proxies, replies in flight) as the
// running runtime holds it.
void BM_RuntimeDiscoveryMemory(benchmark::State& state) {
  // Registered with one iteration; each iteration starts and shuts down its own runtime.
  for (auto _ : state) {
    RuntimeConfig cfg;
    cfg.interface = {127, 0, 0, 1};
    cfg.multicast_enabled = false;
    auto rt = DcpsRuntime::start(0, make_participant_guid_prefix(), cfg);
    if (!rt) {
      state.SkipWithError("runtime start failed");
      return;
    }
    // Both sockets bind to port 0, so the kernel picks free ports.
    auto sender = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
    // Replies land here unread: the kernel drops what overflows, nothing is allocated for them.
    auto sink = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
    // Every datagram goes to the runtime's unicast metatraffic port, because multicast is off.
    const auto target = rtps::Locator::udp_v4({127, 0, 0, 1}, (*rt)->metatraffic_port());
    std::vector<Remote> remotes;
    // The remotes are built before `before` is read, so their encoded bytes are not part of
    // live_bytes.
    for (int i = 0; i < kRemoteParticipants; ++i)
      remotes.push_back(make_remote(i, sink.local_locator(), (*rt)->participant_data()));
    // Lets the runtime's own startup allocations finish before the baseline is taken.
    std::this_thread::sleep_for(200ms);
    const std::int64_t before = g_live.load();

    // All SPDP datagrams go first and the code waits for all 100, so every SEDP datagram comes
    // from a participant that is already discovered. Send results are ignored, and any loss shows
    // up as a skip.
    for (const auto& r : remotes) (void)sender.send(target, r.spdp);
    if (!eventually([&] { return (*rt)->discovered_participants().size() == kRemoteParticipants; }, 10s)) {
      state.SkipWithError("not every participant was discovered");
      return;
    }
    for (const auto& r : remotes)
      for (const auto& d : r.sedp) (void)sender.send(target, d.bytes);
    if (!eventually(
            [&] {
              return (*rt)->discovered_publications().size() == kRemoteParticipants &&
                     (*rt)->discovered_subscriptions().size() == kRemoteParticipants;
            },
            10s)) {
      state.SkipWithError("not every endpoint was discovered");
      return;
    }
    // Gives the runtime time to finish the work and replies set off by the last datagrams before
    // reading the counter.
    std::this_thread::sleep_for(300ms);
    // Includes whatever any thread allocated and did not free since the baseline.
    const std::int64_t held = g_live.load() - before;
    state.counters["live_bytes"] = static_cast<double>(held);
    state.counters["bytes_per_participant"] = static_cast<double>(held) / kRemoteParticipants;
    (*rt)->shutdown();
  }
}
// Real time is used because the work runs on the runtime's own threads, not the benchmark thread.
BENCHMARK(BM_RuntimeDiscoveryMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same 100 participants and 200 endpoints in the two caches alone, without proxies or sockets.
void BM_DiscoveryCachesMemory(benchmark::State& state) {
  rtps::ParticipantBuiltinTopicData local;
  // Index 0xFFF gives a prefix that no remote 0..99 uses. Only the SPDP bytes built against this
  // participant are used here; endpoint data is built directly below.
  local.participant_guid = rtps::Guid{remote_prefix(0xFFF), rtps::entity_ids::kParticipant};
  local.metatraffic_unicast_locator = rtps::Locator::udp_v4({127, 0, 0, 1}, 7410);
  local.builtin_endpoint_set = 0x3F;
  std::vector<Remote> remotes;
  for (int i = 0; i < kRemoteParticipants; ++i)
    remotes.push_back(make_remote(i, rtps::Locator::udp_v4({127, 0, 0, 1}, 7412), local));
  for (auto _ : state) {
    // Read after the remotes are built, so only the caches and their contents count.
    const std::int64_t before = g_live.load();
    auto participants = std::make_unique<discovery::DiscoveredParticipantsCache>();
    auto endpoints = std::make_unique<discovery::DiscoveredEndpointsCache>();
    for (const auto& r : remotes) {
      // Parses the same bytes the runtime benchmark sends, so both benchmarks hold the same
      // participant data.
      auto p = discovery::SpdpReader::parse_datagram(r.spdp);
      if (!p) {
        state.SkipWithError("announcement did not parse");
        return;
      }
      participants->insert(std::move(*p), 1s);
    }
    for (int i = 0; i < kRemoteParticipants; ++i) {
      rtps::PublicationBuiltinTopicData pub;
      pub.endpoint_guid =
          rtps::Guid{remote_prefix(i), rtps::EntityId{{0, 0, 1}, rtps::EntityKind::UserWriterNoKey}};
      pub.participant_guid = rtps::Guid{remote_prefix(i), rtps::entity_ids::kParticipant};
      pub.topic_name = "Sensor" + std::to_string(i);
      pub.type_name = "peers::Blob";
      rtps::SubscriptionBuiltinTopicData sub;
      // Copies the shared endpoint fields (GUIDs, topic, type) from pub into sub's base, then
      // replaces only the entity id. The prefix stays that of remote i.
      static_cast<rtps::EndpointBuiltinTopicData&>(sub) = pub;
      sub.endpoint_guid.entity_id = rtps::EntityId{{0, 0, 2}, rtps::EntityKind::UserReaderNoKey};
      endpoints->insert_publication(std::move(pub), 1s);
      endpoints->insert_subscription(std::move(sub), 1s);
    }
    // Taken while both caches are still alive; they are destroyed at the end of each iteration, so
    // the next iteration's baseline falls back.
    const std::int64_t held = g_live.load() - before;
    benchmark::DoNotOptimize(participants.get());
    benchmark::DoNotOptimize(endpoints.get());
    state.counters["live_bytes"] = static_cast<double>(held);
    state.counters["bytes_per_participant"] = static_cast<double>(held) / kRemoteParticipants;
  }
}
// Three iterations, each building fresh caches from the same prebuilt remotes.
BENCHMARK(BM_DiscoveryCachesMemory)->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorlane::dcps
