// Received datagrams: one walk per datagram through the one table of builtin and user endpoints,
// whichever socket (metatraffic or any user transport) it came in on.

#include <algorithm>
#include <array>
#include <optional>

#include "vorlane/dcps/runtime.hpp"
#include "vorlane/monitor/dds_metrics.hpp"

namespace vorlane::dcps {

namespace {

namespace ids = rtps::entity_ids;

// Not among the shared ids since nothing sends to it; only a reader id to route by.
constexpr rtps::EntityId kSecureSpdpReader =
    ids::make(0xFF, 0x01, 0x01, rtps::EntityKind::BuiltinReaderWithKey);

// What the discovery and liveliness endpoints gather over one datagram, to act on once the walk is over:
// matching and sending take other locks and would otherwise run once per submessage.
struct MetaWork {
  discovery::SedpEvents sedp;
  bool sedp_seen = false;
  // The volatile-secure endpoints answer on the tick: heartbeats want their acknowledgement soon.
  bool security_seen = false;
  WlpReplies wlp;
  TypeLookupOutput type_lookup;
  bool type_lookup_seen = false;
};

// What one datagram's walk gathers. User data pays for none of the discovery part: it is made only
// once a builtin endpoint takes a submessage.
struct DatagramBatch {
  std::optional<MetaWork> meta;

  // Participants the datagram's submessages came from (the header's and those INFO_SRC named). A
  // datagram relays for one or two at most; only one naming more than fit inline allocates.
  std::array<rtps::GuidPrefix, 4> inline_sources{};
  std::size_t inline_count = 0;
  std::vector<rtps::GuidPrefix> more_sources;

  void note_source(const rtps::GuidPrefix& p) {
    const auto end = inline_sources.begin() + static_cast<std::ptrdiff_t>(inline_count);
    if (std::find(inline_sources.begin(), end, p) != end) return;
    if (inline_count < inline_sources.size()) {
      inline_sources[inline_count++] = p;
    } else if (std::find(more_sources.begin(), more_sources.end(), p) == more_sources.end()) {
      more_sources.push_back(p);
    }
  }
};

// The table hands endpoints a submessage and nothing else, and several receive threads dispatch at
// once; each thread's walk collects into its own batch.
thread_local DatagramBatch* t_batch = nullptr;

struct Addressing {
  rtps::EntityId reader{};
  rtps::EntityId writer{};
  bool to_reader = false;
};

Addressing addressing_of(const rtps::ParsedSubmessage& m) {
  return std::visit(
      [](const auto& s) -> Addressing {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, rtps::AckNackSubmessage> ||
                      std::is_same_v<T, rtps::NackFragSubmessage>)
          return {s.reader_id, s.writer_id, false};
        else if constexpr (requires {
                             s.reader_id;
                             s.writer_id;
                           })
          return {s.reader_id, s.writer_id, true};
        else
          return {};
      },
      m);
}

}  // namespace

// One builtin endpoint in the table. A submessage to reader UNKNOWN reaches every reader; each takes
// only what its peer writer sent, so that no submessage is handled twice.
class BuiltinEndpoint final : public rtps::ReceiveEndpoint {
 public:
  enum class Kind { Spdp, Sedp, Wlp, Security, TypeLookup };

  BuiltinEndpoint(DcpsRuntime& rt, Kind kind, rtps::EntityId peer_writer)
      : rt_(rt), kind_(kind), peer_writer_(peer_writer) {}

  bool on_submessage(const rtps::ReceiverState& state, const rtps::ParsedSubmessage& sub,
                     std::chrono::nanoseconds now) override {
    DatagramBatch* batch = t_batch;
    if (batch == nullptr) return false;
    const Addressing a = addressing_of(sub);
    if (a.to_reader && a.reader == ids::kUnknown && a.writer != peer_writer_) return false;
    switch (kind_) {
      case Kind::Spdp: {
        const auto* data = std::get_if<rtps::DataSubmessage>(&sub);
        if (data == nullptr) return false;
        if (auto msg = discovery::SpdpReader::parse_submessage(state, *data))
          rt_.handle_spdp_message(std::move(*msg), now);
        return true;
      }
      case Kind::Sedp: {
        if (!rt_.sedp_) return false;
        auto& meta = batch->meta ? *batch->meta : batch->meta.emplace();
        std::lock_guard lock(rt_.sedp_mutex_);
        rt_.sedp_->handle_submessage(state, sub, now, meta.sedp);
        meta.sedp_seen = true;
        return true;
      }
      case Kind::Wlp: {
        if (!rt_.wlp_) return false;
        auto& meta = batch->meta ? *batch->meta : batch->meta.emplace();
        std::lock_guard lock(rt_.wlp_mutex_);
        rt_.wlp_->handle_submessage(state, sub, now, meta.wlp);
        return true;
      }
      case Kind::Security: {
        if (!rt_.security_) return false;
        bool taken = false;
        {
          std::lock_guard lock(rt_.security_mutex_);
          taken = rt_.security_->handle_submessage(state, sub, now);
        }
        if (taken) (batch->meta ? *batch->meta : batch->meta.emplace()).security_seen = true;
        return taken;
      }
      case Kind::TypeLookup: {
        if (!rt_.type_lookup_) return false;
        auto& meta = batch->meta ? *batch->meta : batch->meta.emplace();
        std::lock_guard lock(rt_.type_lookup_mutex_);
        rt_.type_lookup_->handle_submessage(state, sub, now, meta.type_lookup);
        rt_.note_type_lookups();
        meta.type_lookup_seen = true;
        return true;
      }
    }
    return false;
  }

 private:
  DcpsRuntime& rt_;
  Kind kind_;
  rtps::EntityId peer_writer_;
};

// A user reader in the table: of what reaches every reader it takes only what its matched writers sent.
class UserReaderEndpoint final : public rtps::ReceiveEndpoint {
 public:
  UserReaderEndpoint(DcpsRuntime& rt, std::shared_ptr<UserReaderSlot> slot)
      : rt_(rt), slot_(std::move(slot)) {}

  bool on_submessage(const rtps::ReceiverState& state, const rtps::ParsedSubmessage& sub,
                     std::chrono::nanoseconds now) override {
    // Builtin writers (SPDP, SEDP, liveliness) are never matched with a user reader; what they send to
    // ENTITYID_UNKNOWN passes every user reader without taking its lock.
    const Addressing a = addressing_of(sub);
    if (!a.to_reader || a.writer.is_builtin()) return false;
    return rt_.user_reader_submessage(*slot_, state, sub, now);
  }

 private:
  DcpsRuntime& rt_;
  std::shared_ptr<UserReaderSlot> slot_;
};

class UserWriterEndpoint final : public rtps::ReceiveEndpoint {
 public:
  UserWriterEndpoint(DcpsRuntime& rt, std::shared_ptr<UserWriterSlot> slot)
      : rt_(rt), slot_(std::move(slot)) {}

  bool on_submessage(const rtps::ReceiverState& state, const rtps::ParsedSubmessage& sub,
                     std::chrono::nanoseconds now) override {
    return rt_.user_writer_submessage(*slot_, state, sub, now);
  }

 private:
  DcpsRuntime& rt_;
  std::shared_ptr<UserWriterSlot> slot_;
};

void DcpsRuntime::add_user_endpoint(rtps::EntityId id, const std::shared_ptr<UserWriterSlot>& slot) {
  endpoints_->add(id, std::make_shared<UserWriterEndpoint>(*this, slot));
}

void DcpsRuntime::add_user_endpoint(rtps::EntityId id, const std::shared_ptr<UserReaderSlot>& slot) {
  endpoints_->add(id, std::make_shared<UserReaderEndpoint>(*this, slot));
}

void DcpsRuntime::register_builtin_endpoints() {
  endpoints_ = std::make_unique<rtps::EndpointTable>(guid_prefix_);
  using K = BuiltinEndpoint::Kind;
  struct Entry {
    rtps::EntityId id;
    K kind;
    rtps::EntityId peer_writer;  // ours for writers: they only see submessages routed by their own id
  };
  // Both liveliness pairs, as before: a peer's pulses count whichever of them it uses.
  const std::array<Entry, 14> entries{{
      {ids::kSpdpReader, K::Spdp, ids::kSpdpWriter},
      {kSecureSpdpReader, K::Spdp, ids::kSecureSpdpWriter},
      {ids::kSedpPublicationsReader, K::Sedp, ids::kSedpPublicationsWriter},
      {ids::kSedpSubscriptionsReader, K::Sedp, ids::kSedpSubscriptionsWriter},
      {ids::kSedpPublicationsWriter, K::Sedp, ids::kSedpPublicationsWriter},
      {ids::kSedpSubscriptionsWriter, K::Sedp, ids::kSedpSubscriptionsWriter},
      {ids::kParticipantMessageReader, K::Wlp, ids::kParticipantMessageWriter},
      {ids::kSecureParticipantMessageReader, K::Wlp, ids::kSecureParticipantMessageWriter},
      {ids::kParticipantMessageWriter, K::Wlp, ids::kParticipantMessageWriter},
      {ids::kSecureParticipantMessageWriter, K::Wlp, ids::kSecureParticipantMessageWriter},
      {ids::kTypeLookupRequestReader, K::TypeLookup, ids::kTypeLookupRequestWriter},
      {ids::kTypeLookupReplyReader, K::TypeLookup, ids::kTypeLookupReplyWriter},
      {ids::kTypeLookupRequestWriter, K::TypeLookup, ids::kTypeLookupRequestWriter},
      {ids::kTypeLookupReplyWriter, K::TypeLookup, ids::kTypeLookupReplyWriter},
  }};
  for (const auto& e : entries)
    endpoints_->add(e.id, std::make_shared<BuiltinEndpoint>(*this, e.kind, e.peer_writer));
  type_lookup_ = std::make_unique<TypeLookupService>(guid_prefix_, rtps::kOwnVendorId);
  if (!config_.secure_builtin_endpoints) return;
  // Nothing is ever sent to the stateless writer (best effort, no acknowledgements).
  const std::array<Entry, 3> secure{{
      {ids::kParticipantStatelessMessageReader, K::Security, ids::kParticipantStatelessMessageWriter},
      {ids::kParticipantVolatileMessageSecureReader, K::Security,
       ids::kParticipantVolatileMessageSecureWriter},
      {ids::kParticipantVolatileMessageSecureWriter, K::Security,
       ids::kParticipantVolatileMessageSecureWriter},
  }};
  for (const auto& e : secure)
    endpoints_->add(e.id, std::make_shared<BuiltinEndpoint>(*this, e.kind, e.peer_writer));
}

void DcpsRuntime::start_offline_discovery() {
  if (started_) return;
  participant_data_.participant_guid = rtps::Guid{guid_prefix_, ids::kParticipant};
  participant_data_.protocol_version = rtps::kOwnProtocolVersion;
  participant_data_.vendor_id = rtps::kOwnVendorId;
  participant_data_.domain_id = domain_id_;
  if (!beacon_) beacon_.emplace(participant_data_, rtps::kOwnVendorId);
  if (!sedp_) sedp_ = std::make_unique<discovery::SedpStack>(guid_prefix_, rtps::kOwnVendorId);
  if (!security_ && config_.secure_builtin_endpoints)
    security_ = std::make_unique<discovery::SecurityBuiltinStack>(guid_prefix_, rtps::kOwnVendorId);
  if (!wlp_)
    wlp_ = std::make_unique<WlpEndpoint>(guid_prefix_, rtps::kOwnVendorId, config_.secure_builtin_endpoints,
                                         config_.liveliness_assert_period);
}

rtps::DispatchSummary DcpsRuntime::dispatch_datagram(std::span<const std::uint8_t> bytes,
                                                     std::chrono::nanoseconds now) {
  DatagramBatch batch;
  DatagramBatch* const outer = std::exchange(t_batch, &batch);
  const auto summary =
      endpoints_->dispatch(bytes, now, [&](const rtps::ReceiverState& state, const rtps::ParsedSubmessage&) {
        // Whether or not an endpoint takes the submessage, its sender is alive. (Our own prefix, from a
        // datagram of ours that came back, is not among the participants: renewing it finds nothing.)
        batch.note_source(state.source_prefix);
      });
  t_batch = outer;
  if (!summary.receive.header_valid) return summary;
  if (summary.unrouted != 0) unrouted_.fetch_add(summary.unrouted, std::memory_order_relaxed);

  // The walk already named every participant the datagram speaks for.
  std::span<const rtps::GuidPrefix> sources(batch.inline_sources.data(), batch.inline_count);
  if (!batch.more_sources.empty()) {
    batch.more_sources.insert(batch.more_sources.end(), sources.begin(), sources.end());
    sources = batch.more_sources;
  }
  renew_leases(summary.receive.header_prefix, sources, now);
  if (!batch.meta) return summary;

  if (batch.meta->sedp_seen) {
    {
      std::lock_guard lock(sedp_mutex_);
      const auto& m = *discovery_metrics_;
      const auto& e = batch.meta->sedp;
      m.sedp_updates_publication->add(e.publications.size() + e.removed_publications.size());
      m.sedp_updates_subscription->add(e.subscriptions.size() + e.removed_subscriptions.size());
      m.endpoints_known_writer->set(static_cast<std::int64_t>(sedp_->cache().publications().size()));
      m.endpoints_known_reader->set(static_cast<std::int64_t>(sedp_->cache().subscriptions().size()));
    }
    if (!batch.meta->sedp.empty()) {
      handle_sedp_events(batch.meta->sedp);
      raise_tick_wake();
    }
  }
  send_wlp_replies(batch.meta->wlp);
  if (batch.meta->security_seen) raise_tick_wake();
  if (batch.meta->type_lookup_seen) finish_type_lookup(std::move(batch.meta->type_lookup));
  return summary;
}

void DcpsRuntime::handle_metatraffic_datagram(std::span<const std::uint8_t> bytes,
                                              std::chrono::nanoseconds now) {
  (void)dispatch_datagram(bytes, now);
}

void DcpsRuntime::handle_spdp_datagram(std::span<const std::uint8_t> bytes, std::chrono::nanoseconds now) {
  const rtps::MessageReceiver receiver(guid_prefix_);
  (void)receiver.receive(bytes, [&](const rtps::ReceiverState& state, const rtps::ParsedSubmessage& sub) {
    const auto* data = std::get_if<rtps::DataSubmessage>(&sub);
    if (data == nullptr) return;
    if (auto msg = discovery::SpdpReader::parse_submessage(state, *data))
      handle_spdp_message(std::move(*msg), now);
  });
}

void DcpsRuntime::handle_spdp_message(discovery::SpdpMessage message, std::chrono::nanoseconds now) {
  if (const auto* gone = std::get_if<discovery::ParticipantGone>(&message)) {
    if (gone->prefix != guid_prefix_) forget_participant(gone->prefix);
    return;
  }
  auto& heard = std::get<discovery::DiscoveredParticipant>(message);
  const auto prefix = heard.participant_data.participant_guid.prefix;
  if (prefix == guid_prefix_ || heard.sender_prefix == guid_prefix_) return;
  const auto data = heard.participant_data;
  discovery::DiscoveredParticipantsCache::Insert result;
  {
    std::lock_guard lock(participants_mutex_);
    result = participants_.insert(std::move(heard), now);
  }
  // Every announcement, not only the first: the builtin topic's readers see when it was last heard.
  if (result != discovery::DiscoveredParticipantsCache::Insert::Full) feed_builtin_participant(data);
  if (result != discovery::DiscoveredParticipantsCache::Insert::New) return;
  shm_add_peer(data);
  if (type_lookup_) {
    std::lock_guard lock(type_lookup_mutex_);
    type_lookup_->add_participant(data);
  }
  if (sedp_) {
    std::lock_guard lock(sedp_mutex_);
    sedp_->on_participant_discovered(data);
  }
  // Answer at once so that discovery is mutual without waiting for our next period.
  if (auto target = discovery::unicast_target(data);
      meta_ && beacon_ && target && target->kind == rtps::LocatorKind::UdpV4) {
    std::optional<discovery::Bytes> reply;
    {
      std::lock_guard lock(beacon_mutex_);
      if (auto b = beacon_->serialize()) reply = std::move(*b);
    }
    if (reply && !shut_down_.load()) {
      if (auto r = meta_->send(*target, *reply); !r) note_send_failure(r.error());
    }
  }
  if (security_) {
    std::vector<rtps::OutboundDatagram> out;
    {
      std::lock_guard lock(security_mutex_);
      security_->note_remote_vendor(prefix, data.vendor_id);
      security_->handle_remote_endpoints(data);
      // Without an authentication plugin this is nothing; a refusal leaves the peer unauthenticated.
      if (auto r = security_->begin_handshake_with(prefix)) out = std::move(*r);
    }
    send_meta(out);
  }
  raise_tick_wake();
}

void DcpsRuntime::send_wlp_replies(const WlpReplies& replies) {
  send_meta_to_participants(replies.resends);
  if (!meta_) return;
  for (const auto& [participant, ack] : replies.acks) {
    std::optional<rtps::Locator> target;
    {
      std::lock_guard lock(participants_mutex_);
      if (const auto* p = participants_.find(participant))
        target = discovery::unicast_target(p->participant.participant_data);
    }
    if (target && target->kind == rtps::LocatorKind::UdpV4) {
      if (auto r = meta_->send(*target, ack); !r) note_send_failure(r.error());
    }
  }
}

}  // namespace vorlane::dcps
