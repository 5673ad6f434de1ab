/*
 * Owns a participant's user writers and readers, turns writes into RTPS datagrams, and delivers
 * samples directly to matching readers inside the same runtime. Registering or deleting an
 * endpoint changes the slot maps under their own mutex, then the endpoint table, then rebuilds the
 * route table from topic, type and exact partition. Durable writers then replay their retained
 * samples once to each newly routed reader. A write frames the payload, passes it to the slot's
 * reliable writer, sends the datagrams at once or defers them while batching, and then hands the
 * sample to every routed local reader. Free helpers build the GUID prefix, encapsulation ids and
 * the endpoint data used for announcements.
 */
#include "vorlane/dcps/runtime.hpp"

#include "vorlane/dcps/matching.hpp"
#include "vorlane/monitor/dds_metrics.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

namespace vorlane::dcps {
namespace {

// Participant entity id used to build the participant GUID that every endpoint announcement refers
// to.
constexpr rtps::EntityId kParticipantEntity = rtps::entity_ids::make(0, 0, 1, rtps::EntityKind::Participant);

std::uint64_t to_ns(const rtps::Duration& d) {
  return d.to_nanoseconds();
}

// Seconds since the epoch clamped to 0x7FFFFFFF; a clock before the epoch reads as the RTPS "invalid" time.
rtps::Time wall_clock_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return rtps::Time{static_cast<std::int32_t>(0xFFFFFFFF), 0x4B82FA05};
  const auto secs = std::min<std::int64_t>(ts.tv_sec, 0x7FFFFFFF);
  // Nanoseconds become 1/2^32-second fractions; for example tv_nsec 500000000 gives (500000000 <<
  // 32) / 10^9 = 0x80000000, which is half a second.
  const auto frac =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(ts.tv_nsec) << 32) / 1000000000ULL);
  return rtps::Time{static_cast<std::int32_t>(secs), frac};
}

// Routes inside one runtime compare names exactly; wildcards are a matter of remote matching.
bool exact_partitions_match(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // An empty list stands for the default partition named "", so empty on one side matches only if
  // the other side names "" explicitly; for example [] and ["", "x"] match.
  if (a.empty() && b.empty()) return true;
  if (a.empty()) return std::find(b.begin(), b.end(), std::string()) != b.end();
  if (b.empty()) return std::find(a.begin(), a.end(), std::string()) != a.end();
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  }
  return false;
}

// Values above 3 become Volatile; for example, 7 gives Volatile.
rtps::DurabilityKind durability_kind(std::uint32_t v) {
  return v <= 3 ? static_cast<rtps::DurabilityKind>(v) : rtps::DurabilityKind::Volatile;
}

// Fills the discovery data that announces an endpoint from its config. Out-of-range kinds fall
// back to defaults: ownership is Exclusive only for 1, and a liveliness kind above 2 becomes
// Automatic.
void fill_endpoint_data(rtps::EndpointBuiltinTopicData& d, const EndpointConfig& c,
                        const rtps::Guid& endpoint, const rtps::GuidPrefix& prefix) {
  d.endpoint_guid = endpoint;
  d.participant_guid = rtps::Guid{prefix, kParticipantEntity};
  d.topic_name = c.topic_name;
  d.type_name = c.type_name;
  d.durability = durability_kind(c.durability);
  d.reliability.kind = c.reliable ? rtps::ReliabilityKind::Reliable : rtps::ReliabilityKind::BestEffort;
  d.reliability.max_blocking_time = rtps::kDefaultMaxBlockingTime;
  d.ownership = c.ownership_kind == 1 ? rtps::OwnershipKind::Exclusive : rtps::OwnershipKind::Shared;
  d.liveliness.kind = c.liveliness_kind <= 2 ? static_cast<rtps::LivelinessKind>(c.liveliness_kind)
                                             : rtps::LivelinessKind::Automatic;
  d.liveliness.lease_duration = c.liveliness_lease;
  d.deadline = c.deadline;
  d.partition = c.partition;
  d.user_data = c.user_data;
  d.topic_data = c.topic_data;
  d.group_data = c.group_data;
  // "None" says nothing; sent anyway, Fast DDS reads the vendor parameter as its own persistence GUID
  // and drops the whole announcement.
  if (c.type_identifier.discriminator != types::ti::kNone) d.type_identifier = c.type_identifier;
}

std::uint32_t fnv1a32(std::string_view bytes) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

// Copies the config's matching fields into the slot, turning the Duration fields into nanoseconds
// as they are stored.
void EndpointSettings::assign(const EndpointConfig& config) {
  topic_name = config.topic_name;
  type_name = config.type_name;
  partition = config.partition;
  data_representation = config.data_representation;
  type_identifier = config.type_identifier;
  deadline_ns = to_ns(config.deadline);
  liveliness_lease_ns = to_ns(config.liveliness_lease);
  ownership_kind = config.ownership_kind;
  liveliness_kind = config.liveliness_kind;
  durability = config.durability;
  reliable = config.reliable;
}

// The id depends on representation and extensibility. Each little-endian id is one above its
// big-endian partner, so subtracting 1 gives the big-endian form; for example representation 2
// with extensibility 1 gives 0x0009, or 0x0008 for big-endian. Any other combination falls back to
// 0x0001.
std::uint16_t encapsulation_id(std::int16_t representation, std::uint8_t extensibility, bool big_endian) {
  std::uint16_t le = 0x0001;
  if (representation == 2) {
    le = extensibility == 0 ? 0x0007 : extensibility == 1 ? 0x0009 : 0x000B;
  } else if (representation == 0 && extensibility == 2) {
    le = 0x0003;
  }
  return big_endian ? static_cast<std::uint16_t>(le - 1) : le;
}

// The first line of /etc/machine-id, or the host name if that is missing or empty, is hashed with
// fnv1a32 and returned as four bytes, most significant first. The same source therefore always
// gives the same four bytes.
std::array<std::uint8_t, 4> host_identifier() {
  std::string source;
  {
    std::ifstream in("/etc/machine-id");
    std::getline(in, source);
  }
  if (source.empty()) {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0) source = name;
  }
  const std::uint32_t h = fnv1a32(source);
  return {static_cast<std::uint8_t>(h >> 24), static_cast<std::uint8_t>(h >> 16),
          static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h)};
}

// Prefix layout: bytes 0 to 3 are the host identifier, bytes 4 to 7 the process id in big-endian
// order, and bytes 8 to 11 random bytes. Two runtimes in one process are separated only by the
// random bytes.
rtps::GuidPrefix make_participant_guid_prefix() {
  rtps::GuidPrefix p;
  const auto host = host_identifier();
  std::copy(host.begin(), host.end(), p.bytes.begin());
  const auto pid = static_cast<std::uint32_t>(getpid());
  for (int i = 0; i < 4; ++i) p.bytes[4 + i] = static_cast<std::uint8_t>(pid >> (24 - 8 * i));
  std::uint8_t random[4] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Without the kernel's generator the clock still separates restarts of the same pid.
    const auto t = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    for (int i = 0; i < 4; ++i) random[i] = static_cast<std::uint8_t>(t >> (8 * i));
  }
  std::copy(random, random + 4, p.bytes.begin() + 8);
  return p;
}

DcpsRuntime::DcpsRuntime(std::uint32_t domain_id, const rtps::GuidPrefix& prefix, RuntimeConfig config)
    : domain_id_(domain_id),
      guid_prefix_(prefix),
      config_(std::move(config)),
      started_at_(Clock::now()),
      sink_(config_.sink ? config_.sink : std::make_shared<foundation::NullSink>()),
      history_budget_(std::make_shared<rtps::HistoryBudget>(config_.writer_history_budget_bytes)),
      discovery_metrics_(&monitor::discovery_metrics(domain_id)) {
  // The domain is set on the participant table before the builtin endpoints are registered.
  participants_.set_domain(domain_id);
  register_builtin_endpoints();
  if (config_.builtin_sinks) set_builtin_sinks(*config_.builtin_sinks);
}

std::chrono::nanoseconds DcpsRuntime::elapsed() const {
  return Clock::now() - started_at_;
}

// Only the low 24 bits of the counter go into the entity key, most significant first; for example
// key 0x000102 gives {0x00, 0x01, 0x02}.
rtps::EntityId DcpsRuntime::next_entity_id(rtps::EntityKind kind) {
  const std::uint32_t key = entity_counter_.fetch_add(1);
  return rtps::EntityId{{static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 8),
                         static_cast<std::uint8_t>(key)},
                        kind};
}

std::shared_ptr<foundation::Sink> DcpsRuntime::sink() const {
  std::lock_guard lock(sink_mutex_);
  return sink_;
}

// A null sink is replaced by a NullSink, so sink_ stays non-null and callers of sink() may record
// without checking.
void DcpsRuntime::set_sink(std::shared_ptr<foundation::Sink> sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = sink ? std::move(sink) : std::make_shared<foundation::NullSink>();
}

std::expected<rtps::EntityId, DdsError> DcpsRuntime::register_user_writer_kind(UserWriterConfig config,
                                                                               bool keyed) {
  const auto now = elapsed();
  const rtps::EntityId id =
      next_entity_id(keyed ? rtps::EntityKind::UserWriterWithKey : rtps::EntityKind::UserWriterNoKey);
  const rtps::Guid guid{guid_prefix_, id};

  rtps::ReliableWriterConfig wc;
  wc.history_kind = rtps::HistoryKind::KeepLast;
  // A depth of 0 in the config means the default depth, and max_samples is never below the history
  // depth.
  wc.history_depth = config.history_depth != 0 ? config.history_depth : kUserWriterHistoryDepth;
  wc.max_samples = std::max(kUserWriterMaxSamples, wc.history_depth);
  wc.history_bytes = static_cast<std::size_t>(config.history_bytes);
  wc.budget = history_budget_;
  wc.heartbeat_period = std::chrono::milliseconds(100);
  wc.writer_guid = guid;
  wc.mtu = kUserWriterMtu;
  wc.fragment_size = kUserWriterFragmentSize;
  auto slot = std::make_shared<UserWriterSlot>(std::move(wc));
  // Heartbeats and repairs name the reader's participant, so that another participant behind the
  // same address (a restarted peer, or several on one port) never takes them for its own.
  slot->writer.set_info_dst(true);

  // The publication built here is both announced through discovery and offered to in-process peers
  // below.
  auto& pub = slot->publication;
  fill_endpoint_data(pub, config, guid, guid_prefix_);
  // With one transport the participant's default locator says it all; with several, peers pick.
  if (announced_user_locators_.size() > 1) pub.unicast_locators = announced_user_locators_;
  pub.lifespan = config.lifespan;
  pub.ownership_strength = config.ownership_strength;
  // The writer's own first representation, else the runtime's first offer, else XCDR1. Samples carry it
  // and discovery announces it: peers read an absent list as XCDR1.
  if (config.data_representation && !config.data_representation->empty()) {
    slot->representation = config.data_representation->front();
  } else if (!config_.data_representation_offer.empty()) {
    slot->representation = config_.data_representation_offer.front();
  } else {
    slot->representation = rtps::data_representation::kXcdr1;
  }
  pub.data_representation = {slot->representation};

  slot->assign(config);
  slot->lifespan_ns = to_ns(config.lifespan);
  slot->ownership_strength = config.ownership_strength;
  slot->last_liveliness_assertion = now;
  // Depth of the local durable retention per key hash that write_user_sample_keyed keeps,
  // independent of the reliable writer's history depth.
  slot->history_depth = 1;
  slot->sink = sink();

  {
    std::unique_lock lock(writers_mutex_);
    user_writers_.emplace(id, slot);
  }
  // In the table before discovery announces it, so that the first ACKNACK finds it.
  add_user_endpoint(id, slot);
  // Rebuilding routes here lets local readers that already exist receive this writer's samples
  // from its first write.
  recompute_intra_runtime_routes();
  // Registration succeeds even when the announcement cannot go out; the next tick repeats nothing,
  // so a failure here only delays discovery of this endpoint until it is registered again.
  (void)announce_publication(slot->publication);
  // Remote readers already in the discovery cache are matched now, so they need not wait for the
  // next announcement.
  match_local_writer_against_cache(id);
  if (config_.inproc_peering) inproc_offer_publication(slot->publication);
  slot->sink->record(
      foundation::Event(foundation::Severity::Info, foundation::Component::Dcps, "user_writer.created")
          .with_attr("topic", config.topic_name)
          .with_attr("type", config.type_name)
          .with_attr("reliable", config.reliable ? "true" : "false"));
  return id;
}

std::expected<std::pair<rtps::EntityId, SampleReceiver>, DdsError> DcpsRuntime::register_user_reader_kind(
    UserReaderConfig config, bool keyed) {
  (void)elapsed();
  const rtps::EntityId id =
      next_entity_id(keyed ? rtps::EntityKind::UserReaderWithKey : rtps::EntityKind::UserReaderNoKey);
  const rtps::Guid guid{guid_prefix_, id};

  rtps::ReliableReaderConfig rc;
  // A zero delay means the reader answers heartbeats without waiting.
  rc.acknack_response_delay = std::chrono::nanoseconds(0);
  rc.reader_guid = guid;
  rc.max_samples = kUserReaderMaxSamples;
  rc.assembler_caps.max_pending_sns = 64;
  rc.assembler_caps.max_sample_size = static_cast<std::size_t>(config_.max_sample_bytes);
  rc.assembler_caps.max_fragment_size = 65535;
  // The channel's sender goes into the slot for hand_over, and the receiver goes back to the
  // caller.
  auto slot = std::make_shared<UserReaderSlot>(std::move(rc));
  auto [sender, receiver] = make_sample_channel();
  slot->sender = std::move(sender);

  auto& sub = slot->subscription;
  fill_endpoint_data(sub, config, guid, guid_prefix_);
  if (announced_user_locators_.size() > 1) sub.unicast_locators = announced_user_locators_;
  // The bridge never looks inside a payload, so it takes either representation.
  sub.data_representation =
      config.data_representation && !config.data_representation->empty()
          ? *config.data_representation
          : std::vector<std::int16_t>{rtps::data_representation::kXcdr1, rtps::data_representation::kXcdr2};

  slot->assign(config);
  slot->type_consistency = config.type_consistency;
  slot->alive = true;
  // A best-effort reader accepts gaps in the sequence instead of waiting for repairs.
  slot->reader.set_lossy_delivery(!config.reliable);

  {
    std::unique_lock lock(readers_mutex_);
    user_readers_.emplace(id, slot);
  }
  add_user_endpoint(id, slot);
  // Rebuilding routes after the reader is in the map is what makes existing durable writers replay
  // their retained samples to it.
  recompute_intra_runtime_routes();
  (void)announce_subscription(slot->subscription);
  match_local_reader_against_cache(id);
  if (config_.inproc_peering) inproc_offer_subscription(slot->subscription);
  sink()->record(
      foundation::Event(foundation::Severity::Info, foundation::Component::Dcps, "user_reader.created")
          .with_attr("topic", config.topic_name)
          .with_attr("type", config.type_name));
  return std::pair{id, std::move(receiver)};
}

// Removing the slot from the map first means new writes and route rebuilds no longer find it; the
// local shared_ptr keeps it alive for the log record below. An unknown id is reported as a bad
// parameter.
std::expected<void, DdsError> DcpsRuntime::delete_user_writer(rtps::EntityId writer) {
  std::shared_ptr<UserWriterSlot> slot;
  {
    std::unique_lock lock(writers_mutex_);
    auto it = user_writers_.find(writer);
    if (it == user_writers_.end())
      return std::unexpected(DdsError::bad_parameter("unknown writer entity id"));
    slot = std::move(it->second);
    user_writers_.erase(it);
  }
  // A receive thread inside a dispatch may still hand it what that datagram holds; the slot lives on
  // in the endpoint until then.
  (void)endpoints_->remove(writer);
  recompute_intra_runtime_routes();
  (void)same_host_->remove_endpoint(rtps::Guid{guid_prefix_, writer});
  slot->sink->record(
      foundation::Event(foundation::Severity::Info, foundation::Component::Dcps, "user_writer.deleted")
          .with_attr("topic", slot->topic_name));
  return {};
}

// Same order as delete_user_reader's writer counterpart: out of the map, out of the endpoint
// table, out of the routes, then off the same-host path.
std::expected<void, DdsError> DcpsRuntime::delete_user_reader(rtps::EntityId reader) {
  std::shared_ptr<UserReaderSlot> slot;
  {
    std::unique_lock lock(readers_mutex_);
    auto it = user_readers_.find(reader);
    if (it == user_readers_.end())
      return std::unexpected(DdsError::bad_parameter("unknown reader entity id"));
    slot = std::move(it->second);
    user_readers_.erase(it);
  }
  (void)endpoints_->remove(reader);
  recompute_intra_runtime_routes();
  (void)same_host_->remove_endpoint(rtps::Guid{guid_prefix_, reader});
  sink()->record(
      foundation::Event(foundation::Severity::Info, foundation::Component::Dcps, "user_reader.deleted")
          .with_attr("topic", slot->topic_name));
  return {};
}

namespace {
// Only the outermost WriteBatch on a thread flushes, so nested batches merge into one.
thread_local int t_write_batches = 0;  // WriteBatch objects alive on this thread
}  // namespace

std::expected<void, DdsError> DcpsRuntime::write_user_sample(rtps::EntityId writer,
                                                             std::span<const std::uint8_t> payload) {
  return write_user_sample_keyed(writer, payload, KeyHash{}, std::nullopt);
}

// The slot mutex covers framing, encoding and the durable retention, so writes to one writer are
// serialised. Sending and local delivery happen after the lock is released.
std::expected<void, DdsError> DcpsRuntime::write_user_sample_keyed(
    rtps::EntityId writer, std::span<const std::uint8_t> payload, const KeyHash& key_hash,
    std::optional<rtps::Time> source_timestamp) {
  const auto now = elapsed();
  auto slot = writer_slot(writer);
  if (!slot) return std::unexpected(DdsError::bad_parameter("unknown writer entity id"));

  rtps::Guid writer_guid;
  bool xcdr2 = false;
  rtps::SequenceNumber sn{};
  std::int32_t strength = 0;
  std::uint32_t liveliness_kind = 0;
  std::optional<rtps::Time> stamp;
  SendQueues::Batch batch;
  bool heartbeat = false;
  {
    std::lock_guard lock(slot->mutex);
    // Noted before writing, so that a change afterwards shows that this write produced a
    // heartbeat.
    const std::uint32_t heartbeats = slot->writer.heartbeat_count();
    slot->last_write = now;
    xcdr2 = slot->representation == rtps::data_representation::kXcdr2;
    const std::uint16_t id = encapsulation_id(slot->representation, slot->extensibility, slot->big_endian);

    // Padded to a multiple of 4 with the pad count in the options, so that the data after this
    // sample stays aligned and a reader can give back exactly the caller's bytes.
    const std::size_t pad = (4 - payload.size() % 4) % 4;
    const std::size_t framed = 4 + payload.size() + pad;
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x00,
                                    static_cast<std::uint8_t>(pad)};
    rtps::WireResult<rtps::ReliableWriter::Datagrams> sent;
    // Frames that fit kStackFrameBytes are built on the stack; larger ones reuse the slot's
    // frame_buffer under the slot mutex.
    if (framed <= kStackFrameBytes) {
      std::array<std::uint8_t, kStackFrameBytes> buffer;
      std::memcpy(buffer.data(), header, 4);
      if (!payload.empty()) std::memcpy(buffer.data() + 4, payload.data(), payload.size());
      std::memset(buffer.data() + 4 + payload.size(), 0, pad);
      // A caller-supplied timestamp wins; otherwise the current wall clock is used, and the same
      // stamp goes to local readers.
      stamp = source_timestamp ? source_timestamp : std::optional<rtps::Time>(wall_clock_now());
      sent = slot->writer.write_stamped(std::span<const std::uint8_t>(buffer.data(), framed), stamp);
    } else {
      // The writer copies what it keeps, so one buffer per writer serves every large sample.
      auto& buffer = slot->frame_buffer;
      buffer.resize(framed);
      std::memcpy(buffer.data(), header, 4);
      std::memcpy(buffer.data() + 4, payload.data(), payload.size());
      std::memset(buffer.data() + 4 + payload.size(), 0, pad);
      sent = slot->writer.write_stamped(buffer, std::nullopt);
    }
    if (!sent) return std::unexpected(DdsError::wire_error("user writer encode"));
    queue_user_datagrams(*sent, batch);
    heartbeat = slot->writer.heartbeat_count() != heartbeats;
    sn = slot->writer.last_sequence_number();
    writer_guid = slot->writer.guid();
    strength = slot->ownership_strength;
    liveliness_kind = slot->liveliness_kind;

    // Each sequence number is logged with its write time when a lifespan is set.
    if (slot->lifespan_ns != 0) slot->lifespan_log.emplace_back(sn, now);
    // Only durable writers keep samples for replay to local readers that appear later.
    if (slot->durability != 0) {
      slot->retained.push_back(RetainedSample{rtps::SharedBytes(payload), key_hash, slot->ownership_strength,
                                              kSampleAlive, xcdr2});
      // Keep only the newest history_depth samples of this instance.
      std::size_t same = 0;
      for (auto it = slot->retained.rbegin(); it != slot->retained.rend();) {
        if (it->key_hash == key_hash && ++same > slot->history_depth) {
          // std::next(it).base() is the forward iterator to the element it points at. erase
          // returns the element after it, and wrapping that gives a reverse iterator to the next
          // older element. For example, with depth 1, [k1 old, k2, k1 new] becomes [k2, k1 new].
          it = std::reverse_iterator(slot->retained.erase(std::next(it).base()));
        } else {
          ++it;
        }
      }
    }
  }

  // A heartbeat asks readers to acknowledge, and a writer may be waiting for that: it leaves at once.
  if ((config_.write_batch || t_write_batches > 0) && !heartbeat && send_queues_) {
    send_queues_->defer(batch);
  } else {
    flush_user_datagrams(batch);
  }
  // Local readers get the caller's unframed payload, not the framed bytes.
  deliver_local(writer, writer_guid, strength, liveliness_kind, payload, key_hash, stamp, xcdr2, sn);
  raise_tick_wake();
  return {};
}

// Sends everything the send queues deferred; this does nothing when no queues exist.
void DcpsRuntime::flush_batched_writes() {
  if (send_queues_) send_queues_->flush_deferred();
}

DcpsRuntime::WriteBatch::WriteBatch(DcpsRuntime& runtime) : runtime_(runtime) {
  ++t_write_batches;
}

DcpsRuntime::WriteBatch::~WriteBatch() {
  if (--t_write_batches == 0) runtime_.flush_batched_writes();
}

// Hands one sample to a local reader. With liveliness kind 0, the first sample from a writer GUID
// counts it as a live writer once, and alive_count stops at UINT64_MAX. A listener, if set, takes
// the sample and nothing is queued; otherwise it goes into the reader's channel and the async
// waker fires.
void DcpsRuntime::hand_over(UserReaderSlot& reader, const rtps::Guid& writer_guid, std::int32_t strength,
                            std::uint32_t liveliness_kind, std::span<const std::uint8_t> payload,
                            const rtps::SharedBytes* shared, const KeyHash& key_hash,
                            std::optional<rtps::Time> timestamp, bool xcdr2, rtps::SequenceNumber sn) {
  const auto guid_bytes = writer_guid.to_bytes();
  std::shared_ptr<SampleListener> listener;
  SampleSender sender;
  std::shared_ptr<AsyncWaker> waker;
  {
    // The listener, sender and waker are copied under the lock and used after it, so a listener
    // callback never runs with the reader's mutex held.
    std::lock_guard lock(reader.mutex);
    if (liveliness_kind == 0 && reader.live_writers.insert(guid_bytes).second) {
      if (reader.alive_count != UINT64_MAX) ++reader.alive_count;
      reader.alive = true;
    }
    listener = reader.listener;
    if (!listener) sender = reader.sender;
    waker = reader.async_waker;
  }
  if (listener) {
    listener->on_sample(payload, xcdr2);
    return;
  }
  UserSample s;
  // Retained samples already sit in an immutable buffer that readers may share.
  s.data = shared ? *shared : rtps::SharedBytes(payload);
  s.range_start = 0;
  s.range_end = s.data.size();
  s.writer_guid = guid_bytes;
  s.strength = strength;
  s.xcdr2 = xcdr2;
  s.key_hash = key_hash;
  s.source_timestamp = timestamp;
  s.sequence_number = sn;
  (void)sender.send(std::move(s));
  wake_async_waker(waker);
}

// Readers deleted since the routes were built are skipped because their slot lookup fails; a
// writer without a route returns at once.
void DcpsRuntime::deliver_local(rtps::EntityId writer, const rtps::Guid& writer_guid, std::int32_t strength,
                                std::uint32_t liveliness_kind, std::span<const std::uint8_t> payload,
                                const KeyHash& key_hash, std::optional<rtps::Time> timestamp, bool xcdr2,
                                rtps::SequenceNumber sn) {
  // Route lists are replaced wholesale, never edited, so sharing one avoids a copy per sample.
  std::shared_ptr<const std::vector<rtps::EntityId>> readers;
  {
    std::shared_lock lock(routes_mutex_);
    auto it = routes_.find(writer);
    if (it == routes_.end()) return;
    readers = it->second;
  }
  for (const auto& rid : *readers) {
    auto rslot = reader_slot(rid);
    if (!rslot) continue;
    hand_over(*rslot, writer_guid, strength, liveliness_kind, payload, nullptr, key_hash, timestamp, xcdr2,
              sn);
  }
}

std::shared_ptr<UserWriterSlot> DcpsRuntime::writer_slot(rtps::EntityId id) const {
  std::shared_lock lock(writers_mutex_);
  auto it = user_writers_.find(id);
  return it == user_writers_.end() ? nullptr : it->second;
}

std::shared_ptr<UserReaderSlot> DcpsRuntime::reader_slot(rtps::EntityId id) const {
  std::shared_lock lock(readers_mutex_);
  auto it = user_readers_.find(id);
  return it == user_readers_.end() ? nullptr : it->second;
}

std::vector<std::pair<rtps::EntityId, std::shared_ptr<UserWriterSlot>>> DcpsRuntime::writer_slots_snapshot()
    const {
  std::shared_lock lock(writers_mutex_);
  return {user_writers_.begin(), user_writers_.end()};
}

std::vector<std::pair<rtps::EntityId, std::shared_ptr<UserReaderSlot>>> DcpsRuntime::reader_slots_snapshot()
    const {
  std::shared_lock lock(readers_mutex_);
  return {user_readers_.begin(), user_readers_.end()};
}

std::vector<rtps::EntityId> DcpsRuntime::routes_of(rtps::EntityId writer) const {
  std::shared_lock lock(routes_mutex_);
  auto it = routes_.find(writer);
  return it == routes_.end() ? std::vector<rtps::EntityId>{} : *it->second;
}

bool DcpsRuntime::set_listener(rtps::EntityId reader, std::shared_ptr<SampleListener> listener) {
  auto slot = reader_slot(reader);
  if (!slot) return false;
  std::lock_guard lock(slot->mutex);
  slot->listener = std::move(listener);
  return true;
}

// Endpoint fields are copied under each slot's mutex first, so the matching below holds no slot
// lock except for the replay check. Writers and readers route when topic, type and exact
// partitions all agree; writers with no readers get no entry.
void DcpsRuntime::recompute_intra_runtime_routes() {
  struct Endpoint {
    rtps::EntityId id;
    std::string topic;
    std::string type;
    std::vector<std::string> partition;
    std::uint32_t durability = 0;
  };
  std::vector<Endpoint> writers;
  for (const auto& [id, slot] : writer_slots_snapshot()) {
    std::lock_guard lock(slot->mutex);
    writers.push_back({id, slot->topic_name, slot->type_name, slot->partition, slot->durability});
  }
  std::vector<Endpoint> readers;
  for (const auto& [id, slot] : reader_slots_snapshot()) {
    std::lock_guard lock(slot->mutex);
    readers.push_back({id, slot->topic_name, slot->type_name, slot->partition, slot->durability});
  }

  RouteTable routes;
  std::vector<std::pair<rtps::EntityId, rtps::EntityId>> replay;
  for (const auto& w : writers) {
    std::shared_ptr<UserWriterSlot> wslot;
    std::vector<rtps::EntityId> routed;
    for (const auto& r : readers) {
      if (w.topic != r.topic || w.type != r.type || !exact_partitions_match(w.partition, r.partition))
        continue;
      routed.push_back(r.id);
      // Volatile writers only route; durable ones also note each reader that has not yet had their
      // retained samples.
      if (w.durability == 0) continue;
      if (!wslot) wslot = writer_slot(w.id);
      if (!wslot) continue;
      std::lock_guard lock(wslot->mutex);
      if (!wslot->replayed_readers.contains(r.id)) replay.emplace_back(w.id, r.id);
    }
    if (!routed.empty())
      routes.emplace(w.id, std::make_shared<const std::vector<rtps::EntityId>>(std::move(routed)));
  }
  {
    // The whole table is swapped at once, so deliver_local sees either the old routes or the new
    // ones.
    std::unique_lock lock(routes_mutex_);
    routes_ = std::move(routes);
  }

  // Replay runs after the swap and outside routes_mutex_, so a new reader may also receive a live
  // sample during this window.
  for (const auto& [wid, rid] : replay) {
    auto wslot = writer_slot(wid);
    auto rslot = reader_slot(rid);
    if (!wslot || !rslot) continue;
    std::vector<RetainedSample> retained;
    rtps::Guid writer_guid;
    std::uint32_t liveliness_kind = 0;
    {
      std::lock_guard lock(wslot->mutex);
      // Two registrations racing may both have noted this pair; only the first replays.
      if (!wslot->replayed_readers.insert(rid).second) continue;
      retained.assign(wslot->retained.begin(), wslot->retained.end());
      writer_guid = wslot->writer.guid();
      liveliness_kind = wslot->liveliness_kind;
    }
    // Replayed samples carry no timestamp and sequence number 0, and they share the retained
    // buffer instead of copying it.
    for (const auto& s : retained) {
      hand_over(*rslot, writer_guid, s.strength, liveliness_kind, s.payload.span(), &s.payload, s.key_hash,
                std::nullopt, s.xcdr2, rtps::SequenceNumber{0});
    }
  }
}

// The stored waker is taken and cleared under the lock and then called outside it, so it fires at
// most once until it is set again.
void DcpsRuntime::wake_async_waker(const std::shared_ptr<AsyncWaker>& waker) {
  if (!waker) return;
  std::function<void()> w;
  {
    std::lock_guard lock(waker->mutex);
    w = std::move(waker->waker);
    waker->waker = nullptr;
  }
  if (w) w();
}

}  // namespace vorlane::dcps
