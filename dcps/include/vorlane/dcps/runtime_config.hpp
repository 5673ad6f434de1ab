#pragma once
// How a runtime is tuned: defaults overridden by VORLANE_* environment variables.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "vorlane/foundation/event.hpp"
#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::dcps {

// One byte on the wire of configuration; 5 means "not set".
enum class TransportKind : std::uint8_t { UdpV4 = 0, UdpV6 = 1, TcpV4 = 2, TcpV6 = 3, Shm = 4, NotSet = 5 };

using Ipv4 = std::array<std::uint8_t, 4>;

struct BuiltinSinks;

struct RuntimeConfig {
  std::vector<Ipv4> multicast_allowlist;
  std::vector<rtps::Locator> initial_peers;
  std::vector<TransportKind> user_transports;
  std::optional<TransportKind> user_transport;
  std::vector<std::int16_t> data_representation_offer{2};
  std::optional<std::vector<std::size_t>> thread_cpus;
  bool thread_realtime = false;
  std::int32_t thread_priority = 0;
  std::chrono::nanoseconds tick_period = std::chrono::milliseconds(5);
  std::chrono::nanoseconds spdp_period = std::chrono::seconds(5);
  std::chrono::nanoseconds initial_announce_period = std::chrono::milliseconds(200);
  std::chrono::nanoseconds liveliness_assert_period{0};  // 0: lease_duration / 3
  std::chrono::nanoseconds lease_duration = std::chrono::seconds(100);
  std::shared_ptr<foundation::Sink> sink = std::make_shared<foundation::NullSink>();
  // Builtin-topic queues fed from the first discovery on (builtin_topics.hpp); none: discovery feeds none.
  std::shared_ptr<const BuiltinSinks> builtin_sinks;
  std::uint64_t max_sample_bytes = 16 * 1024 * 1024;
  // What the histories of all user writers may hold together, so that many writers with deep histories
  // of large samples cannot exhaust memory; each writer drops its own oldest samples to stay within it.
  std::uint64_t writer_history_budget_bytes = 1024ULL * 1024 * 1024;
  // What one destination's send queue may hold before its oldest datagrams go: a peer that stops
  // reading costs this much memory at most, and reliability repairs what was dropped.
  std::uint64_t send_queue_bytes = 32ULL * 1024 * 1024;
  // How long a matched reliable reader may stay silent before it is taken for one that refused the match
  // by its own rules (a partition or type it judges otherwise): reported, and sent no samples until it
  // acknowledges after all.
  std::chrono::nanoseconds unconfirmed_match_after = std::chrono::seconds(15);
  std::uint64_t extra_user_receivers = 0;
  std::uint32_t initial_announce_count = 10;
  Ipv4 spdp_multicast_group{239, 255, 0, 1};
  Ipv4 interface { 0, 0, 0, 0 };
  bool multicast_enabled = true;
  bool discovery_server = false;
  bool secure_builtin_endpoints = false;
  bool secure_spdp = false;
  bool consider_all_representations = true;
  bool no_tick_thread = false;
  bool scheduler_tick = true;
  // Writers and readers of participants of ours on this host exchange user data through shared memory
  // (VORLANE_SAME_HOST_SHM=0 keeps it on the network).
  bool same_host_shm = true;
  // Runtimes of this process with the same domain and SPDP group also discover each other and hand
  // each other their user datagrams directly (inproc.hpp), on top of the network. Off unless asked for:
  // many tests start several runtimes in one process and make the network between them lossy or cut
  // it, and a path around the network would quietly hide what they set up.
  bool inproc_peering = false;
  // Batched writes (VORLANE_WRITE_BATCH=1): a write's datagrams wait, up to one tick period, until a
  // datagram's worth is queued for their destination, a heartbeat follows them or
  // flush_batched_writes is called, so that back-to-back small samples share datagrams. Off by
  // default: a lone write then leaves at once.
  bool write_batch = false;

  // The defaults above with the environment applied; a variable that is unset, not UTF-8 or does not
  // parse leaves its default.
  static RuntimeConfig default_config();
  // The same rules over an explicit lookup, so tests need not touch the process environment.
  using EnvLookup = std::optional<std::string_view> (*)(std::string_view name, void* context);
  static RuntimeConfig from_lookup(EnvLookup lookup, void* context);
};

// Dotted IPv4 shorter than 16 characters, four decimal parts 0-255.
std::optional<Ipv4> parse_ipv4(std::string_view text);

// VORLANE_MAX_PEER_PARTICIPANTS: 10 when unset or invalid, 0 acts as 1, at most 120.
std::uint32_t parse_max_peer_participants(std::optional<std::string_view> value);
// VORLANE_PEERS: "a.b.c.d:port" gives that locator; a bare address gives the metatraffic unicast port
// of every participant index below max_participants; anything else is ignored.
std::vector<rtps::Locator> parse_peer_list(std::string_view value, std::uint32_t domain_id,
                                           std::uint32_t max_participants);
// Metatraffic ports of a domain.
inline constexpr std::uint32_t spdp_multicast_port(std::uint32_t domain_id) {
  return 7400 + 250 * domain_id;
}
inline constexpr std::uint32_t metatraffic_unicast_port(std::uint32_t domain_id, std::uint32_t index) {
  return 7410 + 250 * domain_id + 2 * index;
}

// Runs first in every runtime thread: SCHED_FIFO and CPU affinity when asked; refusals are reported
// on standard error and the thread goes on.
void apply_thread_tuning(const char* label, bool realtime, std::int32_t priority,
                         const std::optional<std::vector<std::size_t>>& cpus);

}  // namespace vorlane::dcps
