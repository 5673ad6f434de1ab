#pragma once
// One DDS domain participant inside the daemon: its local writers and readers and the delivery of
// samples between them. Locks and clocks live here, at the edge; the reliable writer and reader
// machines inside the slots stay free of both.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vorlane/dcps/builtin_topics.hpp"
#include "vorlane/dcps/dds_error.hpp"
#include "vorlane/dcps/layered_transport.hpp"
#include "vorlane/dcps/matching.hpp"
#include "vorlane/dcps/runtime_config.hpp"
#include "vorlane/dcps/same_host.hpp"
#include "vorlane/dcps/sample_channel.hpp"
#include "vorlane/dcps/scheduler.hpp"
#include "vorlane/dcps/send_queues.hpp"
#include "vorlane/dcps/shm_user.hpp"
#include "vorlane/dcps/type_lookup.hpp"
#include "vorlane/dcps/wlp.hpp"
#include "vorlane/discovery/security_stack.hpp"
#include "vorlane/discovery/sedp.hpp"
#include "vorlane/discovery/spdp.hpp"
#include "vorlane/foundation/event.hpp"
#include "vorlane/rtps/message_receiver.hpp"
#include "vorlane/rtps/publication_data.hpp"
#include "vorlane/rtps/reliable_reader.hpp"
#include "vorlane/rtps/reliable_writer.hpp"
#include "vorlane/rtps/subscription_data.hpp"
#include "vorlane/transport/tcp_transport.hpp"
#include "vorlane/transport/transport.hpp"
#include "vorlane/transport/udp_transport.hpp"
#include "vorlane/types/type_identifier.hpp"

namespace vorlane::monitor {
struct DiscoveryMetrics;
}
namespace vorlane::dcps::inproc {
class Gate;
}

namespace vorlane::dcps {

using Bytes = std::vector<std::uint8_t>;
using KeyHash = std::array<std::uint8_t, 16>;

// Settings writers and readers share, as the caller gives them.
struct EndpointConfig {
  std::string topic_name;
  std::string type_name;
  std::vector<std::string> partition;
  Bytes user_data;
  Bytes topic_data;
  Bytes group_data;
  std::optional<std::vector<std::int16_t>> data_representation;
  types::TypeIdentifier type_identifier{};
  rtps::Duration deadline = rtps::Duration::infinite();
  std::uint32_t ownership_kind = 0;
  std::uint32_t liveliness_kind = 0;
  rtps::Duration liveliness_lease = rtps::Duration::infinite();
  std::uint32_t durability = 0;
  bool reliable = true;
};

// What one user writer's history may hold unless its configuration says otherwise.
inline constexpr std::size_t kUserWriterHistoryDepth = 32;
inline constexpr std::uint64_t kUserWriterHistoryBytes = 64ULL * 1024 * 1024;

struct UserWriterConfig : EndpointConfig {
  rtps::Duration lifespan = rtps::Duration::infinite();
  std::int32_t ownership_strength = 0;
  // Samples kept for late or lossy readers, newest first (keep-last); 0: kUserWriterHistoryDepth.
  std::size_t history_depth = 0;
  // Bytes those samples may take (0: no bound of its own); the oldest go first when a write exceeds
  // either bound, acknowledged or not. All writers together also stay within the runtime's
  // writer_history_budget_bytes.
  std::uint64_t history_bytes = kUserWriterHistoryBytes;
};

struct UserReaderConfig : EndpointConfig {
  TypeConsistency type_consistency = kDefaultTypeConsistency;
};

// What a slot keeps of its EndpointConfig, durations in nanoseconds (0 = no limit).
struct EndpointSettings {
  std::string topic_name;
  std::string type_name;
  std::vector<std::string> partition;
  std::optional<std::vector<std::int16_t>> data_representation;
  types::TypeIdentifier type_identifier;
  std::uint64_t deadline_ns = 0;
  std::uint64_t liveliness_lease_ns = 0;
  std::uint32_t ownership_kind = 0;
  std::uint32_t liveliness_kind = 0;
  std::uint32_t durability = 0;
  bool reliable = true;

  void assign(const EndpointConfig& config);
};

// Sample-state byte of a retained sample.
inline constexpr std::uint8_t kSampleAlive = 0;

struct RetainedSample {
  rtps::SharedBytes payload;  // without the encapsulation header
  KeyHash key_hash{};
  std::int32_t strength = 0;
  std::uint8_t sample_state = kSampleAlive;
  bool xcdr2 = false;
};

// Takes each sample of a reader instead of its channel.
class SampleListener {
 public:
  virtual ~SampleListener() = default;
  virtual void on_sample(std::span<const std::uint8_t> payload, bool xcdr2) = 0;
};

struct AsyncWaker {
  std::mutex mutex;
  std::function<void()> waker;
};

struct UserWriterSlot : EndpointSettings {
  std::mutex mutex;
  rtps::ReliableWriter writer;
  rtps::PublicationBuiltinTopicData publication;  // what discovery announces
  std::uint64_t lifespan_ns = 0;
  std::int32_t ownership_strength = 0;
  // The representation every sample carries, fixed at registration (the one announced).
  std::int16_t representation = 0;
  bool big_endian = false;
  std::uint8_t extensibility = 0;  // 0 final, 1 appendable, 2 mutable
  std::optional<std::chrono::nanoseconds> last_write;
  std::chrono::nanoseconds last_liveliness_assertion{0};
  std::uint64_t offered_deadline_missed = 0;
  std::uint64_t liveliness_lost = 0;
  std::deque<std::pair<rtps::SequenceNumber, std::chrono::nanoseconds>> lifespan_log;
  std::deque<RetainedSample> retained;
  std::size_t history_depth = 1;
  std::set<rtps::EntityId> replayed_readers;
  std::shared_ptr<foundation::Sink> sink;
  IncompatibleQosStatus offered_incompatible;
  // Remote readers already reported as incompatible: every matching pass meets them again.
  std::set<rtps::Guid> refused_readers;
  // Reliable remote readers matched but not yet heard from, with when they matched (elapsed).
  std::map<rtps::Guid, std::chrono::nanoseconds> awaiting_ack;
  // Unacknowledged evictions of the writer's history already reported by the tick thread.
  std::uint64_t evictions_reported = 0;
  // Framing buffer of samples too large for the stack, kept so that steady writes do not allocate.
  std::vector<std::uint8_t> frame_buffer;

  explicit UserWriterSlot(rtps::ReliableWriterConfig config) : writer(std::move(config)) {}
};

struct UserReaderSlot : EndpointSettings {
  std::mutex mutex;
  rtps::ReliableReader reader;
  SampleSender sender;
  std::shared_ptr<SampleListener> listener;
  std::shared_ptr<AsyncWaker> async_waker = std::make_shared<AsyncWaker>();
  rtps::SubscriptionBuiltinTopicData subscription;  // what discovery announces
  TypeConsistency type_consistency = kDefaultTypeConsistency;
  std::set<std::array<std::uint8_t, 16>> live_writers;
  bool alive = false;
  std::uint64_t alive_count = 0;
  std::optional<std::chrono::nanoseconds> last_sample;
  std::uint64_t samples_from_wire = 0;
  std::uint64_t requested_deadline_missed = 0;
  std::uint64_t liveliness_lost = 0;
  std::map<std::array<std::uint8_t, 16>, std::int32_t> writer_strengths;
  IncompatibleQosStatus requested_incompatible;
  std::set<rtps::Guid> refused_writers;
  // Samples the channel dropped, as far as the tick thread has reported them.
  std::uint64_t drops_reported = 0;

  explicit UserReaderSlot(rtps::ReliableReaderConfig config) : reader(std::move(config)) {}
};

// Heartbeat, history and fragmentation settings of every user writer.
inline constexpr std::size_t kUserWriterMaxSamples = 1024;
inline constexpr std::size_t kUserWriterMtu = 1472;
inline constexpr std::size_t kUserWriterFragmentSize = 1344;
inline constexpr std::size_t kUserReaderMaxSamples = 256;
// Framed samples up to this size are built on the stack.
inline constexpr std::size_t kStackFrameBytes = 1536;

// Where a received payload's caller bytes lie: after a known encapsulation header and before the
// padding that the header's options record (low two bits of the last byte).
struct PayloadRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool xcdr2 = false;
};
PayloadRange user_payload_range(std::span<const std::uint8_t> payload);

// Locator kinds the user data path sends to.
bool user_path_kind(rtps::LocatorKind kind);

// The user transport of one kind, bound to an ephemeral port; for TCP also the listener that the
// runtime's accept thread serves (the same object).
struct UserTransportSelection {
  std::shared_ptr<transport::Transport> transport;
  std::shared_ptr<transport::TcpTransport> listener;
  std::shared_ptr<ShmUserTransport> shm;  // the same object, for the discovery hook
};
std::expected<UserTransportSelection, DdsError> select_user_transport(TransportKind kind,
                                                                      const rtps::GuidPrefix& prefix,
                                                                      std::uint32_t domain_id,
                                                                      const Ipv4& interface_address);
// One of the five names exactly: UDPv4, UDPv6, TCPv4, TCPv6, SHM.
std::optional<TransportKind> parse_transport_kind(std::string_view name);
// A comma-separated list of those names (VORLANE_USER_TRANSPORT); a name that is not one of them is an
// error naming it, so that a misspelt kind does not quietly become UDPv4.
std::expected<std::vector<TransportKind>, DdsError> parse_transport_list(std::string_view value);
std::string_view transport_kind_name(TransportKind kind);
// The address peers can reach a socket at when it is bound to every interface.
rtps::Locator announce_locator(const rtps::Locator& local, const Ipv4& interface_address);
// The same for a UDPv6 socket bound to [::]: one locator per address other hosts can reach ([::1] alone
// when the participant is pinned to loopback); never [::] itself.
std::vector<rtps::Locator> announce_locators_v6(const rtps::Locator& local, const Ipv4& interface_address);

// What the tick thread carries from one iteration to the next.
struct TickState {
  std::chrono::nanoseconds next_announce{0};  // elapsed since start
  std::uint32_t announcements = 0;
  std::chrono::nanoseconds next_drop_report{0};
};

// The encapsulation identifier a writer's samples carry (big-endian value, e.g. 0x0007 CDR2_LE).
std::uint16_t encapsulation_id(std::int16_t representation, std::uint8_t extensibility, bool big_endian);

// A prefix unique across hosts and restarts: bytes 0-3 identify the host (equal first four bytes
// mean the same machine), 4-7 the process id, 8-11 random bytes drawn at each start.
rtps::GuidPrefix make_participant_guid_prefix();
// The host part alone, from /etc/machine-id (falling back to the host name).
std::array<std::uint8_t, 4> host_identifier();

class DcpsRuntime {
 public:
  using Clock = std::chrono::steady_clock;

  static std::expected<std::shared_ptr<DcpsRuntime>, DdsError> start(std::uint32_t domain_id,
                                                                     const rtps::GuidPrefix& guid_prefix,
                                                                     RuntimeConfig config);

  std::expected<rtps::EntityId, DdsError> register_user_writer_kind(UserWriterConfig config, bool keyed);
  std::expected<std::pair<rtps::EntityId, SampleReceiver>, DdsError> register_user_reader_kind(
      UserReaderConfig config, bool keyed);

  // Takes a user writer (reader) out of the participant: received submessages no longer reach it and
  // local routes forget it; a reader's channel ends once the last reference to its slot goes. Peers are
  // not told, so they keep it matched until our participant leaves.
  std::expected<void, DdsError> delete_user_writer(rtps::EntityId writer);
  std::expected<void, DdsError> delete_user_reader(rtps::EntityId reader);

  std::expected<void, DdsError> write_user_sample(rtps::EntityId writer,
                                                  std::span<const std::uint8_t> payload);
  std::expected<void, DdsError> write_user_sample_keyed(rtps::EntityId writer,
                                                        std::span<const std::uint8_t> payload,
                                                        const KeyHash& key_hash,
                                                        std::optional<rtps::Time> source_timestamp);

  // With batched writes, sends what writes left waiting (the tick does so every period anyway).
  void flush_batched_writes();
  // While one lives, writes on its thread wait as batched writes do, and they all leave when the last
  // one ends: a caller that makes several writes in one go (a batch of received requests) has their
  // samples share datagrams without waiting for the tick.
  class WriteBatch {
   public:
    explicit WriteBatch(DcpsRuntime& runtime);
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

   private:
    DcpsRuntime& runtime_;
  };

  std::shared_ptr<UserWriterSlot> writer_slot(rtps::EntityId id) const;
  std::shared_ptr<UserReaderSlot> reader_slot(rtps::EntityId id) const;
  std::vector<std::pair<rtps::EntityId, std::shared_ptr<UserWriterSlot>>> writer_slots_snapshot() const;
  std::vector<std::pair<rtps::EntityId, std::shared_ptr<UserReaderSlot>>> reader_slots_snapshot() const;

  void recompute_intra_runtime_routes();
  static void wake_async_waker(const std::shared_ptr<AsyncWaker>& waker);

  // ---- user data on the wire ----
  // One datagram from a user transport (UDP, TCP, shared memory, a peer in this process): the same
  // dispatch as metatraffic, so what it holds decides which endpoints handle it, not where it came in.
  void handle_user_datagram(std::span<const std::uint8_t> bytes, std::chrono::nanoseconds now);
  // Accepted submessages that no endpoint of ours took (unknown ids, deleted endpoints, unmatched
  // writers), over every socket.
  std::uint64_t unrouted_submessages() const { return unrouted_.load(std::memory_order_relaxed); }
  // Sends a writer's or reader's datagrams on the user transports (kinds outside the user path skipped).
  void send_user_datagrams(std::span<const rtps::OutboundDatagram> datagrams);
  // Datagrams dropped from a destination's queue that stayed full (a peer that stopped reading).
  std::uint64_t send_queue_drops() const { return send_queues_ ? send_queues_->dropped() : 0; }
  rtps::Locator user_locator() const;
  // What our user endpoints can be reached at, one locator per transport, as announced.
  std::vector<rtps::Locator> user_locators() const;
  const LayeredUserTransport* user_transports() const { return user_.get(); }
  // Same-host pairs of our writers and readers with those of our other participants on this host.
  const SameHostTracker& same_host_pairs() const { return *same_host_; }

  // ---- tick ----
  // Wakes the tick thread early; concurrent calls cost one pair of messages until it has run.
  void raise_tick_wake();
  void run_tick_iteration(TickState& state);
  // Deadlines, lifespans and liveliness at `now` (elapsed since start); when housekeeping is due next.
  std::optional<std::chrono::nanoseconds> tick_housekeep(std::chrono::nanoseconds now);
  // Routes raise_tick_wake to a scheduler the caller drives (tests; start installs its own).
  void set_scheduler_handle(std::optional<SchedulerHandle> handle);
  bool tick_wake_pending() const { return tick_wake_pending_.load(); }
  void clear_tick_wake_pending() { tick_wake_pending_.store(false); }
  std::uint64_t spdp_announcements() const { return spdp_announcements_.load(std::memory_order_relaxed); }
  // Datagrams of the runtime that a socket refused to send (probes to unused participant ports aside).
  std::uint64_t send_failures() const { return send_failures_.load(std::memory_order_relaxed); }
  // Early wakes of the scheduled tick thread that writes and received data have sent.
  std::uint64_t tick_wakes_sent() const { return tick_wakes_sent_.load(std::memory_order_relaxed); }
  // Liveliness pulses heard from other participants.
  std::map<rtps::GuidPrefix, WlpReceived> liveliness_heard() const;

  // The type each discovered endpoint announced (its minimal hash) and whether its objects are known here,
  // learned from that endpoint's participant or otherwise.
  struct RemoteEndpointType {
    rtps::Guid endpoint{};
    bool writer = false;
    std::string topic_name;
    std::string type_name;
    types::EquivalenceHash minimal{};
    bool known = false;
  };
  std::vector<RemoteEndpointType> remote_endpoint_types() const;
  TypeLookupCounters type_lookup_counters() const;
  std::shared_ptr<const types::TypeRegistry> type_registry() const;

  // Replaces the sink that receives the runtime's events (NullSink unless the configuration gave one).
  void set_sink(std::shared_ptr<foundation::Sink> sink);
  // Installs a listener on a local reader; it then takes the samples instead of the channel.
  bool set_listener(rtps::EntityId reader, std::shared_ptr<SampleListener> listener);

  std::uint32_t domain_id() const { return domain_id_; }
  const rtps::GuidPrefix& guid_prefix() const { return guid_prefix_; }
  const RuntimeConfig& config() const { return config_; }
  Clock::time_point started_at() const { return started_at_; }
  // Routed reader ids of a writer, for diagnostics and tests.
  std::vector<rtps::EntityId> routes_of(rtps::EntityId writer) const;

  DcpsRuntime(std::uint32_t domain_id, const rtps::GuidPrefix& prefix, RuntimeConfig config);
  ~DcpsRuntime();
  DcpsRuntime(const DcpsRuntime&) = delete;
  DcpsRuntime& operator=(const DcpsRuntime&) = delete;

  // Stops and joins the runtime's threads after telling peers that our endpoints and participant are
  // gone. Idempotent; also run by the destructor.
  void shutdown();

  // ---- discovery and matching ----
  // The participant announcements (and ends) of one datagram alone.
  void handle_spdp_datagram(std::span<const std::uint8_t> bytes, std::chrono::nanoseconds now);
  // One datagram from either metatraffic socket: a single walk renews the leases of the participants it
  // speaks for and hands each submessage to the endpoint it names, builtin (SPDP, SEDP, liveliness) or
  // user.
  void handle_metatraffic_datagram(std::span<const std::uint8_t> bytes, std::chrono::nanoseconds now);
  // Discovery state without sockets or threads, for a runtime that was constructed but not started
  // (fuzzing): what arrives is handled, what would be sent is dropped.
  void start_offline_discovery();
  std::expected<void, DdsError> announce_publication(const rtps::PublicationBuiltinTopicData& data);
  std::expected<void, DdsError> announce_subscription(const rtps::SubscriptionBuiltinTopicData& data);
  void match_local_writer_against_cache(rtps::EntityId writer);
  void match_local_reader_against_cache(rtps::EntityId reader);
  void run_matching_pass();
  std::vector<rtps::Locator> endpoint_or_default_locators(const std::vector<rtps::Locator>& announced,
                                                          const rtps::GuidPrefix& participant) const;
  std::vector<rtps::ParticipantBuiltinTopicData> discovered_participants() const;
  // Copies of the cached remote endpoints.
  std::vector<rtps::PublicationBuiltinTopicData> discovered_publications() const;
  std::vector<rtps::SubscriptionBuiltinTopicData> discovered_subscriptions() const;
  std::shared_ptr<IgnoreFilter> ignore_filter_snapshot() const { return ignore_; }
  // Builtin-topic queues discovery feeds from now on (none: it stops feeding); and new references to them.
  void set_builtin_sinks(std::optional<BuiltinSinks> sinks);
  std::optional<BuiltinSinks> builtin_sinks_snapshot() const;
  const rtps::ParticipantBuiltinTopicData& participant_data() const { return participant_data_; }
  std::uint64_t topic_name_conflicts() const { return topic_conflicts_.load(std::memory_order_relaxed); }
  // The bytes every user writer's history holds together, against writer_history_budget_bytes.
  const rtps::HistoryBudget& writer_history_budget() const { return *history_budget_; }
  // Metatraffic unicast port, for tests and diagnostics (0 before start).
  std::uint16_t metatraffic_port() const;
  // Runs f(const discovery::SecurityBuiltinStack&) under the stack's lock; false when the runtime has
  // none (secure_builtin_endpoints unset).
  template <typename F>
  bool inspect_security(F&& f) const {
    std::lock_guard lock(security_mutex_);
    if (!security_) return false;
    f(std::as_const(*security_));
    return true;
  }

  // ---- peers in the same process (RuntimeConfig::inproc_peering, inproc.hpp) ----
  // Our participant as a peer's SPDP reader would hand it over.
  discovery::DiscoveredParticipant self_as_discovered_participant() const;
  // Learns the participants and user endpoints of the runtimes already registered; once, at start.
  void inproc_pull_from_peers();
  // What SPDP and SEDP would have told us about a peer's participant and endpoints: cached as if
  // heard (unless ignored), then matched. Called by the peer with none of its own locks held.
  void inproc_inject_participant(const discovery::DiscoveredParticipant& participant);
  void inproc_inject_publication(const discovery::DiscoveredParticipant& participant,
                                 const rtps::PublicationBuiltinTopicData& publication);
  void inproc_inject_subscription(const discovery::DiscoveredParticipant& participant,
                                  const rtps::SubscriptionBuiltinTopicData& subscription);
  // A user datagram from a peer, queued for our own inproc receive thread (dropped when the queue is
  // full, like a full socket buffer: the reliable writers repair it).
  void inproc_deliver(std::span<const std::uint8_t> bytes);
  // The peer is alive (its SPDP period) or gone (its shutdown).
  void inproc_renew(const rtps::GuidPrefix& peer);
  void inproc_forget(const rtps::GuidPrefix& peer);
  // User datagrams of peers the inproc queue was too full to take.
  std::uint64_t inproc_dropped() const { return inproc_dropped_.load(std::memory_order_relaxed); }
  // User datagrams of peers handled by our inproc receive thread.
  std::uint64_t inproc_received() const { return inproc_received_.load(std::memory_order_relaxed); }

 private:
  std::chrono::nanoseconds elapsed() const;
  rtps::EntityId next_entity_id(rtps::EntityKind kind);
  std::shared_ptr<foundation::Sink> sink() const;
  using RouteTable =
      std::map<rtps::EntityId, std::shared_ptr<const std::vector<rtps::EntityId>>, std::less<>>;

  void deliver_local(rtps::EntityId writer, const rtps::Guid& writer_guid, std::int32_t strength,
                     std::uint32_t liveliness_kind, std::span<const std::uint8_t> payload,
                     const KeyHash& key_hash, std::optional<rtps::Time> timestamp, bool xcdr2,
                     rtps::SequenceNumber sn);
  static void hand_over(UserReaderSlot& reader, const rtps::Guid& writer_guid, std::int32_t strength,
                        std::uint32_t liveliness_kind, std::span<const std::uint8_t> payload,
                        const rtps::SharedBytes* shared, const KeyHash& key_hash,
                        std::optional<rtps::Time> timestamp, bool xcdr2, rtps::SequenceNumber sn);

  std::uint32_t domain_id_;
  rtps::GuidPrefix guid_prefix_;
  RuntimeConfig config_;
  Clock::time_point started_at_;
  std::atomic<std::uint32_t> entity_counter_{1};
  mutable std::shared_mutex writers_mutex_;
  std::map<rtps::EntityId, std::shared_ptr<UserWriterSlot>, std::less<>> user_writers_;
  mutable std::shared_mutex readers_mutex_;
  std::map<rtps::EntityId, std::shared_ptr<UserReaderSlot>, std::less<>> user_readers_;
  mutable std::shared_mutex routes_mutex_;
  RouteTable routes_;
  std::atomic<bool> tick_wake_pending_{false};
  // When the scheduled tick thread's next iteration is due (steady clock, in its duration's ticks);
  // the maximum while no such thread runs, so that every raise then sends its wake.
  std::atomic<Clock::rep> next_iteration_at_{std::numeric_limits<Clock::rep>::max()};
  mutable std::mutex sink_mutex_;
  std::shared_ptr<foundation::Sink> sink_;
  std::shared_ptr<rtps::HistoryBudget> history_budget_;

  friend struct RuntimeStarter;
  void forget_participant(const rtps::GuidPrefix& prefix);
  // Renews the sender of a datagram and every participant its INFO_SRC named, as the receiver saw them.
  void renew_leases(const rtps::GuidPrefix& sender, std::span<const rtps::GuidPrefix> sources,
                    std::chrono::nanoseconds now);
  void handle_sedp_events(const discovery::SedpEvents& events);
  // Discovery's news for the builtin topics, while sinks are installed (builtin_feed.cpp).
  void feed_builtin_participant(const rtps::ParticipantBuiltinTopicData& data);
  void feed_builtin_participant_gone(const rtps::GuidPrefix& prefix);
  void feed_builtin_endpoints(const discovery::SedpEvents& events);
  void drop_remote_endpoint(const rtps::Guid& endpoint, bool publication);
  void send_meta(const std::vector<rtps::OutboundDatagram>& datagrams);
  // Same host and our own vendor, as the participant announced itself.
  bool same_host_peer(const rtps::GuidPrefix& remote) const;
  // After a match: registers the pair and opens its segment (our writer: owner, our reader: consumer).
  void pair_same_host(const rtps::Guid& writer, const rtps::Guid& reader, transport::ShmRole role);
  // Opens the segment of a pending pair and binds it, or fails it until its next try.
  void open_same_host_pair(const rtps::Guid& writer, const rtps::Guid& reader, transport::ShmRole role);
  // Fails a pair with a reason that is also reported.
  void fail_same_host_pair(const ShmPairKey& key, std::string reason, foundation::Severity severity);
  // Pushes a datagram into the bound segments of the readers it names; says which locators it served.
  // May take the datagram's bytes when it serves it (the caller then drops the datagram).
  ShmDivert shm_divert(rtps::OutboundDatagram& datagram);
  void shm_supervisor_loop();
  void shm_consumer_loop(ShmPairKey key, std::shared_ptr<ShmSegment> segment,
                         std::shared_ptr<std::atomic<bool>> leave);
  void shm_add_peer(const rtps::ParticipantBuiltinTopicData& data);
  void send_meta_to_participants(std::span<const std::vector<std::uint8_t>> datagrams);
  void send_spdp_announcement();
  void tick_sched_loop();
  void tick_fixed_loop();
  void recv_loop(transport::UdpTransport& socket, bool multicast, const char* label);
  void recv_user_data_loop(transport::Transport& transport, const char* label);
  void tcp_accept_loop(transport::TcpTransport& listener);
  friend class BuiltinEndpoint;
  friend class UserWriterEndpoint;
  friend class UserReaderEndpoint;
  void register_builtin_endpoints();
  void add_user_endpoint(rtps::EntityId id, const std::shared_ptr<UserWriterSlot>& slot);
  void add_user_endpoint(rtps::EntityId id, const std::shared_ptr<UserReaderSlot>& slot);
  // One walk through the endpoint table for a datagram from any socket, then what its submessages left
  // to do once (leases, matching, liveliness replies).
  rtps::DispatchSummary dispatch_datagram(std::span<const std::uint8_t> bytes, std::chrono::nanoseconds now);
  void handle_spdp_message(discovery::SpdpMessage message, std::chrono::nanoseconds now);
  void send_wlp_replies(const WlpReplies& replies);
  void resolve_remote_types(const discovery::SedpEvents& events);
  void finish_type_lookup(TypeLookupOutput out);
  void adopt_learned_type(const LearnedType& learned);
  void forget_type_lookup_peer(const rtps::GuidPrefix& prefix);
  // Under type_lookup_mutex_: counts the requests sent and answered since the last call.
  void note_type_lookups();
  // A submessage the table routed to one of our user readers (writers); true when it took it.
  bool user_reader_submessage(UserReaderSlot& slot, const rtps::ReceiverState& state,
                              const rtps::ParsedSubmessage& sub, std::chrono::nanoseconds now);
  bool user_writer_submessage(UserWriterSlot& slot, const rtps::ReceiverState& state,
                              const rtps::ParsedSubmessage& sub, std::chrono::nanoseconds now);
  template <typename F>
  bool feed_reader(UserReaderSlot& slot, std::chrono::nanoseconds now, bool acknowledge, F&& f);
  void wake_tick();
  // Counts a failed send; the tick thread reports failures as one event per iteration, so that a flood
  // of them costs the sending threads no more than an atomic increment.
  void note_send_failure(const transport::SendError& error);
  void note_user_send_failure(const rtps::Locator& to, const transport::SendError& error);
  void report_send_failures();
  void report_dropped_samples();
  void check_unconfirmed_matches(std::chrono::nanoseconds now);
  void report_incompatible(const char* event, const char* role, const std::string& topic,
                           const rtps::Guid& remote, std::int32_t policy);

  // Peers in the same process (inproc.cpp): as owners for the caller's threads (start, registration,
  // shutdown), behind their gates for our own threads.
  std::vector<std::shared_ptr<DcpsRuntime>> inproc_peers() const;
  std::vector<std::shared_ptr<inproc::Gate>> inproc_gates() const;
  // Hands the user datagrams to every peer whose user locators they are addressed to.
  void inproc_forward(std::span<const rtps::OutboundDatagram> datagrams);
  void inproc_offer_publication(const rtps::PublicationBuiltinTopicData& publication);
  void inproc_offer_subscription(const rtps::SubscriptionBuiltinTopicData& subscription);
  void inproc_renew_at_peers();
  // Tells the peers to forget us and ends our inproc receive thread; from shutdown, after stop_.
  void inproc_withdraw();
  void recv_inproc_loop();

  std::atomic<bool> stop_{false};
  std::atomic<bool> shut_down_{false};
  bool started_ = false;
  std::unique_ptr<transport::UdpTransport> mc_recv_;
  std::unique_ptr<transport::UdpTransport> meta_;
  std::unique_ptr<LayeredUserTransport> user_;
  std::vector<std::shared_ptr<transport::TcpTransport>> tcp_listeners_;
  std::vector<rtps::Locator> announced_user_locators_;
  std::unique_ptr<SendQueues> send_queues_;
  // Queues datagrams a writer produced, while the caller still holds the lock they were produced under:
  // a heartbeat from the tick then never overtakes the fragments of a write, which a fresh reader would
  // take for history from before the match and never deliver. Flush the batch after letting go.
  void queue_user_datagrams(std::span<rtps::OutboundDatagram> datagrams, SendQueues::Batch& batch);
  void flush_user_datagrams(SendQueues::Batch& batch);
  std::unique_ptr<transport::UdpTransport> mc_tx_;
  // Bound to every interface: one sender per multicast interface, so announcements reach each network.
  std::vector<std::unique_ptr<transport::UdpTransport>> mc_tx_per_interface_;
  void send_spdp_multicast(std::span<const std::uint8_t> bytes);
  std::optional<rtps::Locator> spdp_multicast_;  // absent when multicast is off
  rtps::ParticipantBuiltinTopicData participant_data_;
  mutable std::mutex beacon_mutex_;
  std::optional<discovery::SpdpBeacon> beacon_;
  mutable std::mutex participants_mutex_;
  discovery::DiscoveredParticipantsCache participants_;
  mutable std::mutex sedp_mutex_;
  std::unique_ptr<discovery::SedpStack> sedp_;
  std::shared_ptr<IgnoreFilter> ignore_ = std::make_shared<IgnoreFilter>();
  mutable std::mutex builtin_mutex_;
  std::optional<BuiltinSinks> builtin_sinks_;
  // Lets discovery skip the lock while no sinks are installed, which is the daemon's usual state.
  std::atomic<bool> builtin_installed_{false};
  std::atomic<std::uint64_t> topic_conflicts_{0};
  mutable std::mutex wlp_mutex_;
  std::unique_ptr<WlpEndpoint> wlp_;
  // Only with secure_builtin_endpoints, which the daemon never sets. Taken alone, like the SEDP lock.
  mutable std::mutex security_mutex_;
  std::unique_ptr<discovery::SecurityBuiltinStack> security_;
  mutable std::mutex type_lookup_mutex_;
  std::unique_ptr<TypeLookupService> type_lookup_;
  std::uint64_t type_lookups_reported_ = 0;
  // Every endpoint of the participant, builtin and user, by entity id: one table for all sockets.
  std::unique_ptr<rtps::EndpointTable> endpoints_;
  std::atomic<std::uint64_t> unrouted_{0};
  std::mutex scheduler_mutex_;
  std::optional<SchedulerHandle> scheduler_;
  std::unique_ptr<Scheduler> owned_scheduler_;  // handed to the tick thread
  std::atomic<std::uint64_t> spdp_announcements_{0};
  std::atomic<std::uint64_t> tick_wakes_sent_{0};
  const monitor::DiscoveryMetrics* discovery_metrics_;
  std::atomic<std::uint64_t> send_failures_{0};
  std::atomic<int> last_send_error_{0};
  std::uint64_t send_failures_reported_ = 0;  // tick thread only
  std::mutex tick_wake_mutex_;
  std::condition_variable tick_wake_cv_;
  std::mutex handles_mutex_;
  std::vector<std::thread> threads_;
  std::shared_ptr<SameHostTracker> same_host_ = std::make_shared<SameHostTracker>();
  transport::PosixShmConfig shm_config_;
  std::shared_ptr<ShmUserTransport> shm_user_;
  std::mutex shm_wake_mutex_;
  std::condition_variable shm_wake_cv_;
  // Set once start has registered us with the in-process registry.
  std::atomic<bool> inproc_joined_{false};
  std::shared_ptr<inproc::Gate> inproc_gate_;
  // Datagrams of peers wait here for our own thread: handled on the sender's thread, a heartbeat would
  // come back as an acknack into the writer whose send lock that thread still holds.
  std::mutex inproc_mutex_;
  std::condition_variable inproc_cv_;
  std::deque<std::vector<std::uint8_t>> inproc_queue_;
  std::size_t inproc_queued_bytes_ = 0;
  std::atomic<std::uint64_t> inproc_dropped_{0};
  std::atomic<std::uint64_t> inproc_received_{0};
};

}  // namespace vorlane::dcps
