// The runtime's sockets, threads, discovery reactions and matching.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "vorlane/dcps/inproc.hpp"
#include "vorlane/dcps/matching.hpp"
#include "vorlane/dcps/runtime.hpp"
#include "vorlane/foundation/log.hpp"
#include "vorlane/monitor/dds_metrics.hpp"

namespace vorlane::dcps {

namespace {

using namespace std::chrono_literals;
// Bounds how long a receive loop can block before it rechecks stop_, and so how long shutdown
// waits to join it.
constexpr auto kRecvTimeout = std::chrono::seconds(1);
// Participant, publications and subscriptions pairs, the participant-message writer and reader, and the
// type lookup request and reply pairs.
constexpr std::uint32_t kBuiltinEndpoints =
    0x3F | rtps::builtin_endpoint::kParticipantMessageWriter |
    rtps::builtin_endpoint::kParticipantMessageReader | rtps::builtin_endpoint::kTypeLookupRequestWriter |
    rtps::builtin_endpoint::kTypeLookupRequestReader | rtps::builtin_endpoint::kTypeLookupReplyWriter |
    rtps::builtin_endpoint::kTypeLookupReplyReader;
// The same and every secure builtin endpoint bit, up to the stateless and volatile-secure pairs.
constexpr std::uint32_t kSecureBuiltinEndpoints = kBuiltinEndpoints | 0x0FFF0000;
// Limits the metatraffic port probe. It matches the cap that parse_max_peer_participants applies.
constexpr std::uint32_t kMaxParticipantIndex = 120;

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// Negative durations become zero and seconds are capped at 0x7FFFFFFF. The remainder becomes a
// fraction in units of 2^-32 s. For example, 1.5 s gives 1 s and (500000000 << 32) / 10^9 = 2^31.
// Because rem is below 2^30, the shift cannot overflow.
rtps::Duration to_rtps_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  const std::uint64_t secs = std::min<std::uint64_t>(ns / 1000000000ULL, 0x7FFFFFFF);
  const std::uint64_t rem = ns % 1000000000ULL;
  return rtps::Duration{static_cast<std::int32_t>(secs),
                        static_cast<std::uint32_t>((rem << 32) / 1000000000ULL)};
}

bool is_unspecified(const Ipv4& ip) {
  return ip == Ipv4{0, 0, 0, 0};
}

void warn(const std::string& text) {
  foundation::log_line(foundation::LogLevel::Warn, text);
}

// Linux thread names hold 15 characters plus a NUL, so "vrln-recv-spdp-mc" is set as
// "vrln-recv-spdp-".
void set_thread_name(const char* name) {
  char short_name[16] = {};
  std::strncpy(short_name, name, sizeof short_name - 1);
  pthread_setname_np(pthread_self(), short_name);
}

std::string guid_debug(const rtps::Guid& g) {
  return g.to_string();
}

std::string eid_debug(const rtps::EntityId& e) {
  char buf[32];
  // Prints the three key bytes followed by the kind byte.
  std::snprintf(buf, sizeof buf, "EntityId(%02x%02x%02x%02x)", e.entity_key[0], e.entity_key[1],
                e.entity_key[2], static_cast<unsigned>(e.entity_kind));
  return buf;
}

// Flattens announced QoS into the form the matcher compares. An explicit type identifier wins over
// one derived from the announced type information.
MatchQos qos_of(const rtps::EndpointBuiltinTopicData& d) {
  MatchQos q;
  q.durability = static_cast<std::uint32_t>(d.durability);
  q.deadline_ns = d.deadline.to_nanoseconds();
  q.liveliness_kind = static_cast<std::uint32_t>(d.liveliness.kind);
  q.lease_ns = d.liveliness.lease_duration.to_nanoseconds();
  q.ownership = static_cast<std::uint32_t>(d.ownership);
  q.partition = d.partition;
  q.reliable = d.reliability.kind == rtps::ReliabilityKind::Reliable;
  if (d.type_identifier)
    q.type_identifier = *d.type_identifier;
  else if (d.type_information)
    q.type_identifier = announced_minimal_type(*d.type_information);
  return q;
}

// Treats two prefixes as belonging to the same host when their first four bytes are equal. This
// test selects the large fragment size and shared-memory pairing.
bool same_host(const rtps::GuidPrefix& a, const rtps::GuidPrefix& b) {
  return std::equal(a.bytes.begin(), a.bytes.begin() + 4, b.bytes.begin());
}

}  // namespace

// Acts on the calling thread. Failures are only logged, so the thread keeps running with default
// scheduling.
void apply_thread_tuning(const char* label, bool realtime, std::int32_t priority,
                         const std::optional<std::vector<std::size_t>>& cpus) {
  if (realtime) {
    sched_param p{};
    p.sched_priority = priority;
    if (int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p); rc != 0)
      foundation::log_line(foundation::LogLevel::Warn,
                           "vrln[" + std::string(label) + "]: pthread_setschedparam SCHED_FIFO " +
                               std::to_string(priority) + " failed (rc=" + std::to_string(rc) +
                               "). Need CAP_SYS_NICE or RLIMIT_RTPRIO.");
  }
  if (cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (std::size_t c : *cpus)
      if (c < 1024 && c < CPU_SETSIZE) CPU_SET(c, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) {
      std::ostringstream list;
      list << "[";
      for (std::size_t i = 0; i < cpus->size(); ++i) list << (i ? ", " : "") << (*cpus)[i];
      list << "]";
      foundation::log_line(foundation::LogLevel::Warn,
                           "vrln[" + std::string(label) + "]: sched_setaffinity(" + list.str() + ") failed.");
    }
  }
}

// ---- start -------------------------------------------------------------------------------------

struct RuntimeStarter {
  // Opens the sockets and discovery stacks in dependency order and marks the runtime started. Any
  // error returns with whatever was built so far still attached to rt.
  static std::expected<void, DdsError> open(DcpsRuntime& rt) {
    const auto& cfg = rt.config_;
    const std::uint32_t domain = rt.domain_id_;
    // Peers from the environment are appended after any peers already in the config.
    const std::uint32_t max_peers = parse_max_peer_participants(env("VORLANE_MAX_PEER_PARTICIPANTS"));
    if (auto peers = env("VORLANE_PEERS")) {
      for (const auto& l : parse_peer_list(*peers, domain, max_peers)) rt.config_.initial_peers.push_back(l);
    }
    // Domain 0 uses 7400 and domain 232 uses 65400. Domain 233 would need 65650 and is refused.
    const std::uint64_t mc_port = 7400ULL + 250ULL * domain;
    if (domain > 1000000 || mc_port >= 65536)
      return std::unexpected(DdsError::bad_parameter("domain_id too large for SPDP port mapping"));
    // An empty allowlist places no restriction on the group.
    if (!cfg.multicast_allowlist.empty() &&
        std::find(cfg.multicast_allowlist.begin(), cfg.multicast_allowlist.end(), cfg.spdp_multicast_group) ==
            cfg.multicast_allowlist.end())
      return std::unexpected(DdsError::bad_parameter("spdp_multicast_group is not in multicast_allowlist"));

    if (cfg.multicast_enabled) {
      auto mc = transport::UdpTransport::bind_multicast_v4(
          cfg.spdp_multicast_group, static_cast<std::uint16_t>(mc_port), cfg.interface);
      if (mc) {
        auto timed = transport::UdpTransport::with_timeout(std::move(*mc), kRecvTimeout);
        if (!timed) return std::unexpected(DdsError::transport_error("spdp multicast set_timeout"));
        rt.mc_recv_ = std::make_unique<transport::UdpTransport>(std::move(*timed));
      } else {
        // Unicast peers still work; a host without a multicast route must not refuse to start.
        warn("spdp multicast join failed (" + mc.error().message() + "); continuing with unicast discovery");
      }
      rt.spdp_multicast_ =
          rtps::Locator::udp_v4(cfg.spdp_multicast_group, static_cast<std::uint32_t>(mc_port));
    }

    // Exclusive binds, so that a port another participant holds moves us to the next index.
    for (std::uint32_t i = 0; i < kMaxParticipantIndex && !rt.meta_; ++i) {
      // Domain 0 tries 7410, 7412 and so on. The first index whose bind succeeds becomes ours.
      const std::uint64_t port = 7410ULL + 250ULL * domain + 2ULL * i;
      if (port > 65535) break;
      auto s = transport::UdpTransport::bind_v4_with_config(cfg.interface, static_cast<std::uint16_t>(port),
                                                            transport::UdpTransportConfig::default_config());
      if (s) rt.meta_ = std::make_unique<transport::UdpTransport>(std::move(*s));
    }
    if (!rt.meta_) {
      // Port 0 lets the OS choose when every participant port in the domain is taken.
      auto s = transport::UdpTransport::bind_v4(cfg.interface, 0);
      if (!s) return std::unexpected(DdsError::transport_error("spdp unicast bind"));
      rt.meta_ = std::make_unique<transport::UdpTransport>(std::move(*s));
    }
    {
      // with_timeout consumes the transport and returns a new one, so meta_ is replaced rather
      // than modified.
      auto timed = transport::UdpTransport::with_timeout(std::move(*rt.meta_), kRecvTimeout);
      if (!timed) return std::unexpected(DdsError::transport_error("spdp unicast set_timeout"));
      rt.meta_ = std::make_unique<transport::UdpTransport>(std::move(*timed));
    }

    // Precedence: the explicit list, then the single configured kind, then VORLANE_USER_TRANSPORT,
    // then UDPv4 alone.
    std::vector<TransportKind> user_kinds;
    if (!cfg.user_transports.empty()) {
      user_kinds = cfg.user_transports;
    } else if (cfg.user_transport && *cfg.user_transport != TransportKind::NotSet) {
      user_kinds.push_back(*cfg.user_transport);
    } else if (auto named = env("VORLANE_USER_TRANSPORT")) {
      auto parsed = parse_transport_list(*named);
      // An unparsable transport list aborts start instead of falling back to UDPv4.
      if (!parsed) return std::unexpected(parsed.error());
      user_kinds = std::move(*parsed);
    } else {
      user_kinds.push_back(TransportKind::UdpV4);
    }
    std::vector<Leg> legs;
    const bool udp_v4_listed =
        std::find(user_kinds.begin(), user_kinds.end(), TransportKind::UdpV4) != user_kinds.end();
    for (const auto kind : user_kinds) {
      if (kind == TransportKind::NotSet) continue;
      auto user = select_user_transport(kind, rt.guid_prefix_, domain, cfg.interface);
      if (!user) return std::unexpected(user.error());
      auto t = counted(std::move(user->transport));
      const auto local = t->local_locator();
      legs.push_back(Leg{t, local.kind});
      if (user->listener) rt.tcp_listeners_.push_back(std::move(user->listener));
      if (local.kind == rtps::LocatorKind::UdpV6) {
        // The socket is dual-stack: peers that only have IPv4 reach it at our IPv4 address, and we reach
        // them through it.
        for (const auto& l : announce_locators_v6(local, cfg.interface))
          rt.announced_user_locators_.push_back(l);
        if (!udp_v4_listed) {
          legs.push_back(Leg{t, rtps::LocatorKind::UdpV4});
          rt.announced_user_locators_.push_back(
              announce_locator(rtps::Locator::udp_v4({0, 0, 0, 0}, local.port), cfg.interface));
        }
      } else {
        rt.announced_user_locators_.push_back(announce_locator(local, cfg.interface));
      }
      if (user->shm) rt.shm_user_ = std::move(user->shm);
    }
    // Every leg, the extra IPv4 leg over a dual-stack socket included, sits behind one transport
    // that SendQueues reaches through the lambdas below.
    rt.user_ = std::make_unique<LayeredUserTransport>(std::move(legs));
    // The callbacks capture rt by reference. shutdown stops the queues only after joining the
    // threads that feed them.
    rt.send_queues_ = std::make_unique<SendQueues>(
        [&rt](const rtps::Locator& to, std::span<const std::uint8_t> bytes) {
          return rt.user_->send(to, bytes);
        },
        [&rt](const rtps::Locator& to, const transport::SendError& e) { rt.note_user_send_failure(to, e); },
        SendQueueLimits{.max_datagrams = SendQueueLimits{}.max_datagrams,
                        .max_bytes = static_cast<std::size_t>(cfg.send_queue_bytes)},
        [&rt](const rtps::Locator& to, std::span<const std::span<const std::uint8_t>> datagrams,
              transport::SendFailureSink failed) { rt.user_->send_many(to, datagrams, failed); });

    // Unicast probes to the configured peers go out through this socket, and so does the group
    // announcement when no per-interface senders exist.
    auto tx = transport::UdpTransport::bind_v4(cfg.interface, 0);
    if (!tx) return std::unexpected(DdsError::transport_error("spdp mc-tx bind"));
    rt.mc_tx_ = std::make_unique<transport::UdpTransport>(std::move(*tx));
    if (!is_unspecified(cfg.interface)) {
      // Multicast leaves through the configured interface, never through the default route.
      in_addr a{};
      std::memcpy(&a, cfg.interface.data(), 4);
      if (::setsockopt(rt.mc_tx_->native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0)
        return std::unexpected(DdsError::transport_error("spdp mc-tx bind"));
    } else if (rt.spdp_multicast_) {
      // Out of every interface, not only the one the default route names (or none without one).
      for (const auto& i : transport::multicast_interfaces_v4()) {
        auto one = transport::UdpTransport::bind_multicast_sender_v4(i.index);
        if (!one) return std::unexpected(DdsError::transport_error("spdp mc-tx bind"));
        rt.mc_tx_per_interface_.push_back(std::make_unique<transport::UdpTransport>(std::move(*one)));
      }
    }

    auto& pd = rt.participant_data_;
    pd.participant_guid = rtps::Guid{rt.guid_prefix_, rtps::entity_ids::kParticipant};
    pd.protocol_version = rtps::kOwnProtocolVersion;
    pd.vendor_id = rtps::kOwnVendorId;
    pd.domain_id = domain;
    pd.metatraffic_unicast_locator = announce_locator(rt.meta_->local_locator(), cfg.interface);
    if (!rt.announced_user_locators_.empty())
      pd.default_unicast_locator = rt.announced_user_locators_.front();
    // The group is only advertised when we actually joined it.
    if (rt.spdp_multicast_ && rt.mc_recv_) pd.metatraffic_multicast_locator = rt.spdp_multicast_;
    pd.lease_duration = to_rtps_duration(cfg.lease_duration);
    pd.builtin_endpoint_set = cfg.secure_builtin_endpoints ? kSecureBuiltinEndpoints : kBuiltinEndpoints;
    rt.beacon_.emplace(pd, rtps::kOwnVendorId);
    rt.sedp_ = std::make_unique<discovery::SedpStack>(rt.guid_prefix_, rtps::kOwnVendorId);
    if (cfg.secure_builtin_endpoints)
      rt.security_ = std::make_unique<discovery::SecurityBuiltinStack>(rt.guid_prefix_, rtps::kOwnVendorId);
    // cfg refers to rt.config_, so WLP below sees this default. For example, a 30 s lease gives a
    // 10 s assert period.
    if (rt.config_.liveliness_assert_period.count() == 0)
      rt.config_.liveliness_assert_period = rt.config_.lease_duration / 3;
    rt.wlp_ = std::make_unique<WlpEndpoint>(rt.guid_prefix_, rtps::kOwnVendorId, cfg.secure_builtin_endpoints,
                                            rt.config_.liveliness_assert_period);
    // A private scheduler exists only when a tick thread will run in scheduler mode.
    if (!cfg.no_tick_thread && cfg.scheduler_tick) {
      rt.owned_scheduler_ = std::make_unique<Scheduler>();
      rt.set_scheduler_handle(rt.owned_scheduler_->handle());
    }
    rt.shm_config_ = same_host_shm_config(rt.guid_prefix_);
    rt.started_at_ = DcpsRuntime::Clock::now();
    // From here on, shutdown sends dispose messages to peers.
    rt.started_ = true;
    return {};
  }

  // The whole spawn runs under handles_mutex_, so shutdown collects either none or every thread
  // started so far. When spawning fails, start() calls shutdown to join the threads that did
  // start.
  static std::expected<void, DdsError> spawn(DcpsRuntime& rt) {
    std::lock_guard lock(rt.handles_mutex_);
    auto spawn_one = [&](const char* spawn_text, auto body) -> std::expected<void, DdsError> {
      try {
        // std::thread reports a failed start with std::system_error, which is mapped to a
        // DdsError.
        rt.threads_.emplace_back(std::move(body));
      } catch (const std::system_error&) {
        return std::unexpected(DdsError::precondition_not_met(spawn_text));
      }
      return {};
    };
    if (rt.mc_recv_) {
      if (auto r = spawn_one("spawn vrln-recv-spdp-mc thread",
                             [&rt] { rt.recv_loop(*rt.mc_recv_, true, "vrln-recv-spdp-mc"); });
          !r)
        return r;
    }
    if (auto r = spawn_one("spawn vrln-recv-meta thread",
                           [&rt] { rt.recv_loop(*rt.meta_, false, "vrln-recv-meta"); });
        !r)
      return r;
    // Each transport's receive side feeds the runtime directly; a queue between them would only add a hop.
    const auto legs = rt.user_->transports();
    for (std::size_t i = 0; i < legs.size(); ++i) {
      auto* leg = legs[i];
      const bool first = i == 0;
      // Leg 0 keeps the plain name and later legs get their index as a suffix.
      if (auto r = spawn_one("spawn vrln-recv-user thread",
                             [&rt, leg, first, i] {
                               const std::string name =
                                   first ? "vrln-recv-user" : "vrln-recv-user-" + std::to_string(i);
                               rt.recv_user_data_loop(*leg, name.c_str());
                             });
          !r)
        return r;
    }
    for (auto& listener : rt.tcp_listeners_) {
      auto* l = listener.get();
      if (auto r = spawn_one("spawn vrln-tcp-accept thread", [&rt, l] { rt.tcp_accept_loop(*l); }); !r)
        return r;
    }
    if (rt.config_.same_host_shm) {
      if (auto r = spawn_one("spawn vrln-recv-shm thread", [&rt] { rt.shm_supervisor_loop(); }); !r) return r;
    }
    if (rt.config_.inproc_peering) {
      if (auto r = spawn_one("spawn vrln-recv-inproc thread", [&rt] { rt.recv_inproc_loop(); }); !r) return r;
    }
    if (!rt.config_.no_tick_thread) {
      // The tick loop is either scheduler-driven or fixed-period, depending on scheduler_tick.
      auto r = rt.config_.scheduler_tick
                   ? spawn_one("spawn vrln-tick-sched thread", [&rt] { rt.tick_sched_loop(); })
                   : spawn_one("spawn vrln-tick thread", [&rt] { rt.tick_fixed_loop(); });
      if (!r) return r;
    }
    return {};
  }
};

std::expected<std::shared_ptr<DcpsRuntime>, DdsError> DcpsRuntime::start(std::uint32_t domain_id,
                                                                         const rtps::GuidPrefix& guid_prefix,
                                                                         RuntimeConfig config) {
  auto rt = std::make_shared<DcpsRuntime>(domain_id, guid_prefix, std::move(config));
  // Threads start only after every socket exists, because the loops dereference them without
  // checking.
  if (auto r = RuntimeStarter::open(*rt); !r) return std::unexpected(r.error());
  if (auto r = RuntimeStarter::spawn(*rt); !r) {
    rt->shutdown();
    return std::unexpected(r.error());
  }
  // In-process registration waits until the threads are running. The joined flag is set before
  // pulling from peers that registered earlier.
  if (rt->config_.inproc_peering) {
    rt->inproc_gate_ = std::make_shared<inproc::Gate>(rt.get());
    inproc::register_runtime(rt, domain_id, rt->config_.spdp_multicast_group, rt->inproc_gate_);
    rt->inproc_joined_.store(true);
    rt->inproc_pull_from_peers();
  }
  return rt;
}

DcpsRuntime::~DcpsRuntime() {
  shutdown();
}

// Returns 0 when open never bound the socket.
std::uint16_t DcpsRuntime::metatraffic_port() const {
  return meta_ ? static_cast<std::uint16_t>(meta_->local_locator().port) : 0;
}

void DcpsRuntime::shutdown() {
  // Only the first call proceeds, so the destructor and explicit calls can both run it.
  if (shut_down_.exchange(true)) return;
  if (started_) {
    // Peers forget us at once instead of waiting for the lease: endpoints first, then the participant.
    std::vector<rtps::OutboundDatagram> disposes;
    {
      std::lock_guard lock(sedp_mutex_);
      if (auto d = sedp_->dispose_all()) disposes = std::move(*d);
    }
    // Endpoint disposes go out first, so peers drop our endpoints before they drop the
    // participant.
    send_meta(disposes);
    std::optional<discovery::Bytes> bye;
    {
      std::lock_guard lock(beacon_mutex_);
      if (auto b = beacon_->serialize_dispose()) bye = std::move(*b);
    }
    if (bye) {
      send_spdp_multicast(*bye);
      // Probe results are ignored because most configured peer ports have no listener.
      for (const auto& peer : config_.initial_peers) (void)mc_tx_->send_probe(peer, *bye);
      for (const auto& p : discovered_participants())
        if (auto t = discovery::unicast_target(p)) (void)meta_->send(*t, *bye);
    }
  }
  stop_.store(true);
  {
    std::lock_guard lock(scheduler_mutex_);
    // The scheduler is told to stop under its mutex, so a concurrent set_scheduler_handle cannot
    // race with it.
    if (scheduler_) scheduler_->send(RaiseMsg::stop());
  }
  wake_tick();
  {
    std::lock_guard lock(shm_wake_mutex_);
    shm_wake_cv_.notify_all();
  }
  if (config_.inproc_peering) inproc_withdraw();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(handles_mutex_);
    // The list is moved out so the joins run without holding handles_mutex_.
    threads = std::move(threads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
  // After the threads that produce datagrams; a destination thread may still wait on a stalled peer.
  if (send_queues_) send_queues_->stop();
  // Owners close their rings here, so same-host peers see us go before our lease ends.
  same_host_->clear();
  if (shm_user_) shm_user_->close();
}

// ---- threads -----------------------------------------------------------------------------------

// Ends the fixed-period tick's wait at once.
void DcpsRuntime::wake_tick() {
  // Taking the mutex orders this notify after a waiter's check of the stop flag.
  { std::lock_guard lock(tick_wake_mutex_); }
  // Only one thread waits on this condition variable, the fixed-period tick thread.
  tick_wake_cv_.notify_one();
}

// The receive timeout returns recv_many periodically, so stop_ is rechecked at least once per
// kRecvTimeout.
void DcpsRuntime::recv_loop(transport::UdpTransport& socket, bool multicast, const char* label) {
  set_thread_name(label);
  apply_thread_tuning(multicast ? "recv-spdp-mc" : "recv-meta", config_.thread_realtime,
                      config_.thread_priority, config_.thread_cpus);
  while (!stop_.load(std::memory_order_relaxed)) {
    (void)socket.recv_many([&](const rtps::Locator&, std::span<const std::uint8_t> bytes) {
      // Datagrams already batched when shutdown begins are dropped rather than processed.
      if (stop_.load(std::memory_order_relaxed)) return;
      // Both sockets alike: what a datagram holds decides what handles it, not where it came in.
      handle_metatraffic_datagram(bytes, elapsed());
    });
  }
}

// Only UDPv4 targets are sent through the metatraffic socket, and datagrams without targets are
// skipped. A failed send is counted, and the remaining targets are still tried.
void DcpsRuntime::send_meta(const std::vector<rtps::OutboundDatagram>& datagrams) {
  if (!meta_) return;
  for (const auto& d : datagrams) {
    if (!d.targets) continue;
    for (const auto& l : *d.targets) {
      if (l.kind != rtps::LocatorKind::UdpV4) continue;
      if (auto r = meta_->send(l, d.bytes); !r) note_send_failure(r.error());
    }
  }
}

void DcpsRuntime::send_spdp_announcement() {
  // Once the goodbye is on its way, an announcement from the tick thread would bring us back to life
  // in the peers' caches until our lease ran out there.
  if (shut_down_.load()) return;
  std::optional<discovery::Bytes> bytes;
  {
    std::lock_guard lock(beacon_mutex_);
    if (auto b = beacon_->serialize()) bytes = std::move(*b);
  }
  if (!bytes) return;
  send_spdp_multicast(*bytes);
  // The configured peers are probes: most of their participant ports have nobody listening.
  for (const auto& peer : config_.initial_peers) {
    // Connection refused is expected from probed ports with nobody listening, so it is not
    // counted.
    if (auto r = mc_tx_->send_probe(peer, *bytes); !r && r.error().os_error != ECONNREFUSED)
      note_send_failure(r.error());
  }
  for (const auto& p : discovered_participants())
    if (auto t = discovery::unicast_target(p); t && t->kind == rtps::LocatorKind::UdpV4) {
      if (auto r = meta_->send(*t, *bytes); !r) note_send_failure(r.error());
    }
  if (config_.inproc_peering) inproc_renew_at_peers();
}

// ---- discovery reactions -----------------------------------------------------------------------

void DcpsRuntime::send_spdp_multicast(std::span<const std::uint8_t> bytes) {
  // Nothing is sent when multicast is disabled.
  if (!spdp_multicast_) return;
  if (mc_tx_per_interface_.empty()) {
    if (auto r = mc_tx_->send(*spdp_multicast_, bytes); !r) note_send_failure(r.error());
    return;
  }
  for (const auto& tx : mc_tx_per_interface_)
    if (auto r = tx->send(*spdp_multicast_, bytes); !r) note_send_failure(r.error());
}

// Matching runs only when endpoints were added. Removals are applied afterwards, so a proxy just
// matched for a withdrawn endpoint is removed in the same call.
void DcpsRuntime::handle_sedp_events(const discovery::SedpEvents& events) {
  feed_builtin_endpoints(events);
  if (!events.publications.empty() || !events.subscriptions.empty()) run_matching_pass();
  resolve_remote_types(events);
  for (const auto& g : events.removed_publications) drop_remote_endpoint(g, true);
  for (const auto& g : events.removed_subscriptions) drop_remote_endpoint(g, false);
}

// publication says the remote endpoint was a writer, so it is removed from every local reader.
// Otherwise it is removed from every local writer. Clearing the refused sets lets a later
// announcement be judged again.
void DcpsRuntime::drop_remote_endpoint(const rtps::Guid& endpoint, bool publication) {
  if (publication) {
    for (const auto& [id, slot] : reader_slots_snapshot()) {
      std::lock_guard lock(slot->mutex);
      slot->reader.remove_writer_proxy(endpoint);
      slot->writer_strengths.erase(endpoint.to_bytes());
      // Announced again, it is judged and reported again.
      slot->refused_writers.erase(endpoint);
    }
  } else {
    for (const auto& [id, slot] : writer_slots_snapshot()) {
      std::lock_guard lock(slot->mutex);
      slot->writer.remove_reader_proxy(endpoint);
      slot->refused_readers.erase(endpoint);
    }
  }
  same_host_->remove_endpoint(endpoint);
}

void DcpsRuntime::renew_leases(const rtps::GuidPrefix& sender, std::span<const rtps::GuidPrefix> sources,
                               std::chrono::nanoseconds now) {
  std::lock_guard lock(participants_mutex_);
  // Our own prefix is never renewed as a sender. Each source other than the sender is renewed once
  // more.
  if (sender != guid_prefix_) (void)participants_.renew(sender, now);
  for (const auto& p : sources)
    if (p != sender) (void)participants_.renew(p, now);
}

// Removes the participant, turns its SEDP endpoints into removal events and drops their proxies.
// It then sweeps the proxies whose endpoints never reached the cache. The endpoint gauges are
// updated under the same lock that produced the events.
void DcpsRuntime::forget_participant(const rtps::GuidPrefix& prefix) {
  {
    std::lock_guard lock(participants_mutex_);
    participants_.remove(prefix);
  }
  discovery::SedpEvents events;
  {
    std::lock_guard lock(sedp_mutex_);
    events = sedp_->on_participant_removed(prefix);
    discovery_metrics_->endpoints_known_writer->set(
        static_cast<std::int64_t>(sedp_->cache().publications().size()));
    discovery_metrics_->endpoints_known_reader->set(
        static_cast<std::int64_t>(sedp_->cache().subscriptions().size()));
  }
  handle_sedp_events(events);
  feed_builtin_participant_gone(prefix);
  forget_type_lookup_peer(prefix);
  same_host_->remove_participant(prefix);
  // Proxies of endpoints that never made it into the cache go too.
  for (const auto& [id, slot] : writer_slots_snapshot()) {
    std::lock_guard lock(slot->mutex);
    // Guids are collected first because removing a proxy while iterating reader_proxies() would
    // invalidate the iteration.
    std::vector<rtps::Guid> gone;
    for (const auto& p : slot->writer.reader_proxies())
      if (p.remote_reader_guid.prefix == prefix) gone.push_back(p.remote_reader_guid);
    for (const auto& g : gone) slot->writer.remove_reader_proxy(g);
    std::erase_if(slot->refused_readers, [&](const rtps::Guid& g) { return g.prefix == prefix; });
  }
  for (const auto& [id, slot] : reader_slots_snapshot()) {
    std::lock_guard lock(slot->mutex);
    std::vector<rtps::Guid> gone;
    for (const auto& s : slot->reader.writer_states())
      if (s.proxy.remote_writer_guid.prefix == prefix) gone.push_back(s.proxy.remote_writer_guid);
    for (const auto& g : gone) slot->reader.remove_writer_proxy(g);
    std::erase_if(slot->refused_writers, [&](const rtps::Guid& g) { return g.prefix == prefix; });
  }
}

std::expected<void, DdsError> DcpsRuntime::announce_publication(
    const rtps::PublicationBuiltinTopicData& data) {
  // Before open creates the SEDP stack there is nothing to announce, and this counts as success.
  if (!sedp_) return {};
  std::vector<rtps::OutboundDatagram> out;
  {
    std::lock_guard lock(sedp_mutex_);
    auto r = sedp_->announce_publication(data);
    if (!r) return std::unexpected(DdsError::wire_error("sedp announce_publication"));
    out = std::move(*r);
  }
  // Sending happens outside sedp_mutex_. The tick is then woken so follow-up traffic is not left
  // waiting for the next period.
  send_meta(out);
  raise_tick_wake();
  return {};
}

std::expected<void, DdsError> DcpsRuntime::announce_subscription(
    const rtps::SubscriptionBuiltinTopicData& data) {
  if (!sedp_) return {};
  std::vector<rtps::OutboundDatagram> out;
  {
    std::lock_guard lock(sedp_mutex_);
    auto r = sedp_->announce_subscription(data);
    if (!r) return std::unexpected(DdsError::wire_error("sedp announce_subscription"));
    out = std::move(*r);
  }
  send_meta(out);
  raise_tick_wake();
  return {};
}

std::vector<rtps::ParticipantBuiltinTopicData> DcpsRuntime::discovered_participants() const {
  std::vector<rtps::ParticipantBuiltinTopicData> out;
  std::lock_guard lock(participants_mutex_);
  // Returns copies made under the lock, so callers can use them after the lock is released.
  for (const auto& [prefix, e] : participants_.entries()) out.push_back(e.participant.participant_data);
  return out;
}

std::vector<rtps::PublicationBuiltinTopicData> DcpsRuntime::discovered_publications() const {
  std::vector<rtps::PublicationBuiltinTopicData> out;
  if (!sedp_) return out;
  std::lock_guard lock(sedp_mutex_);
  for (const auto& [g, p] : sedp_->cache().publications()) out.push_back(p.data);
  return out;
}

std::vector<rtps::SubscriptionBuiltinTopicData> DcpsRuntime::discovered_subscriptions() const {
  std::vector<rtps::SubscriptionBuiltinTopicData> out;
  if (!sedp_) return out;
  std::lock_guard lock(sedp_mutex_);
  for (const auto& [g, s] : sedp_->cache().subscriptions()) out.push_back(s.data);
  return out;
}

// Keeps the announced locators of kinds we can address and narrows them to the preferred kind we
// have a transport for. If nothing remains, it falls back to the participant's default unicast
// locator, narrowed in the same way.
std::vector<rtps::Locator> DcpsRuntime::endpoint_or_default_locators(
    const std::vector<rtps::Locator>& announced, const rtps::GuidPrefix& participant) const {
  std::vector<rtps::Locator> usable;
  for (const auto& l : announced)
    if (discovery::addressable_kind(l.kind)) usable.push_back(l);
  if (user_ && !usable.empty()) {
    // Only kinds we have a transport for, and of those the one we prefer.
    if (auto out = preferred_locators(*user_, usable); !out.empty()) return out;
  }
  // Without a user transport there is no preference to apply, so every usable locator is returned.
  if (!usable.empty() && !user_) return usable;
  std::vector<rtps::Locator> out;
  std::lock_guard lock(participants_mutex_);
  if (const auto* p = participants_.find(participant)) {
    const auto& d = p->participant.participant_data;
    if (d.default_unicast_locator && discovery::addressable_kind(d.default_unicast_locator->kind))
      out.push_back(*d.default_unicast_locator);
  }
  if (!out.empty() && user_) {
    if (auto chosen = preferred_locators(*user_, out); !chosen.empty()) return chosen;
  }
  // Nothing we share a kind with: keep what was announced, so that the failed sends are seen.
  return usable.empty() ? out : usable;
}

// ---- matching ----------------------------------------------------------------------------------

// Once per remote endpoint and local endpoint: the counter says how many pairs discovery refused.
void DcpsRuntime::report_incompatible(const char* event, const char* role, const std::string& topic,
                                      const rtps::Guid& remote, std::int32_t policy) {
  const std::string_view name = policy_name(policy);
  // The counter is labelled by domain and policy name. The caller's refused set ensures each pair
  // is reported once.
  monitor::incompatible_qos_counter(*monitor::DEFAULT_REGISTRY, domain_id_, name)->inc();
  sink()->record(foundation::Event(foundation::Severity::Warn, foundation::Component::Dcps, event)
                     .with_attr("topic", topic)
                     .with_attr(role, guid_debug(remote))
                     .with_attr("policy", name));
}

// Entity ids are copied first and each slot is looked up again by id, so a slot deleted in the
// meantime is simply skipped.
void DcpsRuntime::run_matching_pass() {
  std::vector<rtps::EntityId> writers, readers;
  for (const auto& [id, slot] : writer_slots_snapshot()) writers.push_back(id);
  for (const auto& [id, slot] : reader_slots_snapshot()) readers.push_back(id);
  for (const auto& id : writers) match_local_writer_against_cache(id);
  for (const auto& id : readers) match_local_reader_against_cache(id);
}

void DcpsRuntime::match_local_writer_against_cache(rtps::EntityId writer) {
  auto slot = writer_slot(writer);
  if (!slot || !sedp_) return;
  // Topic and type are copied under the slot lock, so the slot lock and sedp_mutex_ are never held
  // together here.
  std::string topic, type;
  {
    std::lock_guard lock(slot->mutex);
    topic = slot->topic_name;
    type = slot->type_name;
  }
  std::vector<rtps::SubscriptionBuiltinTopicData> candidates;
  {
    std::lock_guard lock(sedp_mutex_);
    for (const auto& [g, s] : sedp_->cache().subscriptions())
      if (s.data.topic_name == topic && s.data.type_name == type) candidates.push_back(s.data);
    if (sedp_->cache().topic_name_conflicts(topic, type))
      topic_conflicts_.fetch_add(1, std::memory_order_relaxed);
  }
  const auto registry = type_registry();
  std::vector<rtps::Guid> matched;
  for (const auto& reader : candidates) {
    if (ignore_->is_subscription_ignored(instance_handle(reader.endpoint_guid)) ||
        ignore_->is_participant_ignored(instance_handle(reader.participant_guid)))
      continue;
    // This call takes participants_mutex_, so it stays ahead of the slot lock.
    const auto locators = endpoint_or_default_locators(reader.unicast_locators, reader.endpoint_guid.prefix);
    if (locators.empty()) continue;
    std::lock_guard lock(slot->mutex);
    const auto& proxies = slot->writer.reader_proxies();
    // An existing proxy means the pair is already matched, so repeated passes add nothing.
    if (std::any_of(proxies.begin(), proxies.end(),
                    [&](const rtps::ReaderProxy& p) { return p.remote_reader_guid == reader.endpoint_guid; }))
      continue;
    MatchQos local = qos_of(slot->publication);
    local.type_identifier = slot->type_identifier;
    if (auto bad =
            first_incompatible_policy(local, qos_of(reader), writer_side_consistency(), registry.get())) {
      slot->offered_incompatible.record(*bad);
      // The incompatibility is recorded on every pass, but reported only the first time this
      // reader is refused.
      if (slot->refused_readers.insert(reader.endpoint_guid).second)
        report_incompatible("qos.incompatible.offered", "remote_reader", topic, reader.endpoint_guid, *bad);
      continue;
    }
    rtps::ReaderProxy proxy;
    proxy.unicast_locators = locators;
    proxy.remote_reader_guid = reader.endpoint_guid;
    proxy.reliable = reader.reliability.kind == rtps::ReliabilityKind::Reliable;
    const std::vector<std::int16_t> offer =
        slot->data_representation ? *slot->data_representation : config_.data_representation_offer;
    const auto negotiated = rtps::data_representation::negotiate(offer, reader.data_representation,
                                                                 config_.consider_all_representations);
    proxy.data_representation = negotiated.matched ? negotiated.id : rtps::data_representation::kXcdr2;
    // New samples go to the reader at once (in sync); a durable writer offers its history through the
    // heartbeat, a volatile one only what comes next.
    const auto& history = slot->writer.history();
    const rtps::SequenceNumber last = slot->writer.last_sequence_number();
    proxy.highest_sent = last;
    // A durable writer treats its stored history as unacknowledged. For example, with samples 5 to
    // 9 held and 9 last, highest_acked is 4 and the reader is offered 5 to 9. A volatile writer
    // uses 9, and an empty durable history also gives last.
    proxy.highest_acked = slot->durability != 0 ? history.min_sn().value_or(last + 1) - 1 : last;
    // Records when a reliable reader was added, keyed by its guid.
    if (proxy.reliable) slot->awaiting_ack[reader.endpoint_guid] = elapsed();
    slot->writer.add_reader_proxy(std::move(proxy));
    matched.push_back(reader.endpoint_guid);
    bool all_local = true;
    for (const auto& p : slot->writer.reader_proxies())
      all_local = all_local && same_host(p.remote_reader_guid.prefix, guid_prefix_);
    // Uses the large 63000/64000 fragmentation only while every matched reader is on this host.
    // One remote reader switches the writer back to the standard sizes.
    if (all_local)
      slot->writer.set_fragmentation(63000, 64000);
    else
      slot->writer.set_fragmentation(kUserWriterFragmentSize, kUserWriterMtu);
    slot->sink->record(foundation::Event(foundation::Severity::Info, foundation::Component::Discovery,
                                         "writer.matched_remote_reader")
                           .with_attr("writer_eid", eid_debug(writer)));
  }
  // Outside the slot's lock: opening a segment may wait for the pair's lock file.
  for (const auto& reader : matched)
    pair_same_host(rtps::Guid{guid_prefix_, writer}, reader, transport::ShmRole::Owner);
}

void DcpsRuntime::match_local_reader_against_cache(rtps::EntityId reader_id) {
  auto slot = reader_slot(reader_id);
  if (!slot || !sedp_) return;
  std::string topic, type;
  {
    std::lock_guard lock(slot->mutex);
    topic = slot->topic_name;
    type = slot->type_name;
  }
  std::vector<rtps::PublicationBuiltinTopicData> candidates;
  {
    std::lock_guard lock(sedp_mutex_);
    for (const auto& [g, p] : sedp_->cache().publications())
      if (p.data.topic_name == topic && p.data.type_name == type) candidates.push_back(p.data);
    if (sedp_->cache().topic_name_conflicts(topic, type))
      topic_conflicts_.fetch_add(1, std::memory_order_relaxed);
  }
  const auto registry = type_registry();
  std::vector<rtps::Guid> matched;
  for (const auto& writer : candidates) {
    if (ignore_->is_publication_ignored(instance_handle(writer.endpoint_guid)) ||
        ignore_->is_participant_ignored(instance_handle(writer.participant_guid)))
      continue;
    const auto locators = endpoint_or_default_locators(writer.unicast_locators, writer.endpoint_guid.prefix);
    if (locators.empty()) continue;
    std::lock_guard lock(slot->mutex);
    // An existing writer state means the pair is already matched.
    if (slot->reader.writer_state(writer.endpoint_guid) != nullptr) continue;
    MatchQos local = qos_of(slot->subscription);
    local.type_identifier = slot->type_identifier;
    // The remote writer's QoS comes first and ours second. The type-consistency rule comes from
    // the reader slot.
    if (auto bad = first_incompatible_policy(qos_of(writer), local, consistency_of(slot->type_consistency),
                                             registry.get())) {
      slot->requested_incompatible.record(*bad);
      if (slot->refused_writers.insert(writer.endpoint_guid).second)
        report_incompatible("qos.incompatible.requested", "remote_writer", topic, writer.endpoint_guid, *bad);
      continue;
    }
    rtps::WriterProxy proxy;
    proxy.unicast_locators = locators;
    proxy.remote_writer_guid = writer.endpoint_guid;
    proxy.reliable = writer.reliability.kind == rtps::ReliabilityKind::Reliable;
    slot->reader.add_writer_proxy(std::move(proxy));
    // Strengths are keyed by the writer guid's bytes, so drop_remote_endpoint can erase them with
    // the same key.
    slot->writer_strengths[writer.endpoint_guid.to_bytes()] = writer.ownership_strength;
    matched.push_back(writer.endpoint_guid);
  }
  // The reader side joins the pair as consumer, while the writer side joins as owner.
  for (const auto& writer : matched)
    pair_same_host(writer, rtps::Guid{guid_prefix_, reader_id}, transport::ShmRole::Consumer);
}

}  // namespace vorlane::dcps
