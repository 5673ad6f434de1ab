/*
 * Runs endpoint discovery for one participant. Two reliable writers announce local publications
 * and subscriptions, and two reliable readers collect remote ones into a DiscoveredEndpointsCache
 * that is bounded by capacity and indexed by participant prefix. on_participant_discovered adds
 * proxies for each builtin endpoint the peer announces. handle_datagram routes submessages to a
 * reader, whose delivered samples absorb decodes into the cache and into SedpEvents, or to a
 * writer for AckNack and NackFrag. announce keeps one history sample per local endpoint; tick
 * drives heartbeats and acknowledgements, dispose_all tells matched readers that every announced
 * endpoint is gone, and on_participant_removed drops a peer's proxies and cached endpoints.
 */
#include "vorlane/discovery/sedp.hpp"

#include <algorithm>
#include <limits>

#include "vorlane/rtps/builtin_locators.hpp"
#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/parameter_list.hpp"

namespace vorlane::discovery {

namespace ids = rtps::entity_ids;

namespace {

// Datagram size limit and fragment size shared by all four SEDP endpoints and by dispose_all.
constexpr std::size_t kMtu = 1472;
constexpr std::size_t kFragmentSize = 1344;

rtps::ReliableWriterConfig writer_config(const rtps::GuidPrefix& prefix, rtps::EntityId id,
                                         rtps::VendorId vendor) {
  rtps::ReliableWriterConfig c;
  // Replaced announcements leave the history by hand (one sample per endpoint), so nothing may be
  // evicted behind our back.
  c.history_kind = rtps::HistoryKind::KeepAll;
  // announce caps distinct local endpoints at the same number and takes each replaced sample, so
  // between calls the history holds one sample per endpoint.
  c.history_depth = SedpStack::kMaxLocalEndpoints;
  c.max_samples = SedpStack::kMaxLocalEndpoints;
  c.heartbeat_period = std::chrono::milliseconds(100);
  c.writer_guid = rtps::Guid{prefix, id};
  c.mtu = kMtu;
  c.fragment_size = kFragmentSize;
  c.vendor_id = vendor;
  return c;
}

// Readers keep up to 256 samples and reassemble up to 64 fragmented sequence numbers at once, each
// at most 1048576 bytes.
rtps::ReliableReaderConfig reader_config(const rtps::GuidPrefix& prefix, rtps::EntityId id,
                                         rtps::VendorId vendor) {
  rtps::ReliableReaderConfig c;
  c.reader_guid = rtps::Guid{prefix, id};
  c.max_samples = 256;
  c.assembler_caps.max_pending_sns = 64;
  c.assembler_caps.max_sample_size = 1048576;
  c.vendor_id = vendor;
  return c;
}

void saturating_inc(std::uint64_t& v) {
  if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
}

// The endpoint GUID of a dispose that carries the serialized key instead of a key hash.
std::optional<rtps::Guid> endpoint_guid_of_key(std::span<const std::uint8_t> payload) {
  auto list = rtps::ParameterList::from_pl_cdr(payload);
  if (!list) return std::nullopt;
  const rtps::Parameter* p = list->find(rtps::pid::kEndpointGuid);
  if (p == nullptr || p->value.size() < 16) return std::nullopt;
  return rtps::Guid::from_bytes(std::span<const std::uint8_t, 16>(p->value.data(), 16));
}

template <typename Data>
Data stamp_participant(Data d) {
  // Some peers leave the participant GUID out; it is the endpoint's prefix then.
  if (d.participant_guid == rtps::Guid{})
    d.participant_guid = rtps::Guid{d.endpoint_guid.prefix, ids::kParticipant};
  return d;
}

}  // namespace

// ---- cache -------------------------------------------------------------------------------------

DiscoveredEndpointsCache::DiscoveredEndpointsCache(std::size_t capacity) : capacity_(capacity) {}

// The index set is ordered by (time, GUID), so the old pair must be erased using the exact
// previous timestamp before the new one goes in.
void DiscoveredEndpointsCache::index(const rtps::Guid& guid, Nanos now, std::optional<Nanos> previous) {
  if (previous) unindex(guid, *previous);
  by_participant_[guid.prefix].emplace(now, guid);
}

// An empty bucket is dropped, so endpoints_of returns nullptr for a participant with no cached
// endpoints.
void DiscoveredEndpointsCache::unindex(const rtps::Guid& guid, Nanos at) {
  auto it = by_participant_.find(guid.prefix);
  if (it == by_participant_.end()) return;
  it->second.erase({at, guid});
  if (it->second.empty()) by_participant_.erase(it);
}

// Capacity applies to each table separately. Updating an existing GUID is allowed when full and
// returns false; only a newly added entry returns true.
template <typename Entry, typename Data>
bool DiscoveredEndpointsCache::insert(std::map<rtps::Guid, Entry>& table, Data data, Nanos now) {
  const rtps::Guid guid = data.endpoint_guid;
  if (auto it = table.find(guid); it != table.end()) {
    // Runs before the overwrite because it needs the old entry's last_update.
    index(guid, now, it->second.last_update);
    it->second = Entry{std::move(data), now};
    return false;
  }
  // A new GUID arriving at capacity is counted in refused_ and not stored.
  if (table.size() >= capacity_) {
    saturating_inc(refused_);
    return false;
  }
  table.emplace(guid, Entry{std::move(data), now});
  index(guid, now, std::nullopt);
  return true;
}

bool DiscoveredEndpointsCache::insert_publication(rtps::PublicationBuiltinTopicData data, Nanos now) {
  return insert(publications_, std::move(data), now);
}

bool DiscoveredEndpointsCache::insert_subscription(rtps::SubscriptionBuiltinTopicData data, Nanos now) {
  return insert(subscriptions_, std::move(data), now);
}

std::optional<DiscoveredPublication> DiscoveredEndpointsCache::remove_publication(const rtps::Guid& guid) {
  // extract removes the entry and keeps its value, so it can be unindexed and then moved out.
  auto node = publications_.extract(guid);
  if (node.empty()) return std::nullopt;
  unindex(guid, node.mapped().last_update);
  return std::move(node.mapped());
}

std::optional<DiscoveredSubscription> DiscoveredEndpointsCache::remove_subscription(const rtps::Guid& guid) {
  auto node = subscriptions_.extract(guid);
  if (node.empty()) return std::nullopt;
  unindex(guid, node.mapped().last_update);
  return std::move(node.mapped());
}

DiscoveredEndpointsCache::Removed DiscoveredEndpointsCache::remove_participant(
    const rtps::GuidPrefix& prefix) {
  Removed out;
  auto it = by_participant_.find(prefix);
  if (it == by_participant_.end()) return out;
  // A GUID in the bucket sits in one of the two tables, so each erase sorts it into the matching
  // removed list.
  for (const auto& [at, guid] : it->second) {
    if (publications_.erase(guid) > 0) out.publications.push_back(guid);
    if (subscriptions_.erase(guid) > 0) out.subscriptions.push_back(guid);
  }
  by_participant_.erase(it);
  return out;
}

// Linear scan of both tables: true when any cached endpoint uses the topic with a different type
// name.
bool DiscoveredEndpointsCache::topic_name_conflicts(std::string_view topic, std::string_view type) const {
  for (const auto& [g, p] : publications_)
    if (p.data.topic_name == topic && p.data.type_name != type) return true;
  for (const auto& [g, s] : subscriptions_)
    if (s.data.topic_name == topic && s.data.type_name != type) return true;
  return false;
}

const std::set<std::pair<Nanos, rtps::Guid>>* DiscoveredEndpointsCache::endpoints_of(
    const rtps::GuidPrefix& prefix) const {
  auto it = by_participant_.find(prefix);
  // The pointer refers into the index and is valid only until that participant's bucket is erased.
  return it == by_participant_.end() ? nullptr : &it->second;
}

// ---- stack -------------------------------------------------------------------------------------

SedpStack::SedpStack(const rtps::GuidPrefix& local_prefix, rtps::VendorId vendor,
                     std::size_t endpoint_capacity)
    : local_(local_prefix),
      vendor_(vendor),
      pub_writer_(writer_config(local_prefix, ids::kSedpPublicationsWriter, vendor)),
      sub_writer_(writer_config(local_prefix, ids::kSedpSubscriptionsWriter, vendor)),
      pub_reader_(reader_config(local_prefix, ids::kSedpPublicationsReader, vendor)),
      sub_reader_(reader_config(local_prefix, ids::kSedpSubscriptionsReader, vendor)),
      cache_(endpoint_capacity) {
  // Each reader's heartbeat names its participant. A participant that took over the ports of one
  // that just left would otherwise take the heartbeat meant for the old proxy ("all acknowledged")
  // as its own and never ask for our endpoints.
  pub_writer_.set_info_dst(true);
  sub_writer_.set_info_dst(true);
}

rtps::WireResult<SedpStack::Datagrams> SedpStack::announce(
    rtps::ReliableWriter& writer, std::map<rtps::Guid, rtps::SequenceNumber>& instances,
    const rtps::Guid& endpoint, std::vector<std::uint8_t> payload) {
  const auto previous = instances.find(endpoint);
  // A new endpoint beyond the cap is refused before anything is written; re-announcing a known
  // endpoint is always allowed.
  if (previous == instances.end() && instances.size() >= kMaxLocalEndpoints)
    return std::unexpected(rtps::WireError::out_of_range("too many local endpoints"));
  // Writes first; if that fails, the instance map and the history are left untouched.
  auto out = writer.write_stamped(payload, std::nullopt);
  if (!out) return out;
  // Readers that ask for the replaced sample get a GAP for it.
  if (previous != instances.end()) {
    (void)writer.history().take(previous->second);
    // Example: an endpoint first announced at sequence 3 and re-announced at 7 has sample 3 taken
    // from the history, and the map now points at 7.
    previous->second = writer.last_sequence_number();
  } else {
    instances.emplace(endpoint, writer.last_sequence_number());
  }
  return out;
}

rtps::WireResult<SedpStack::Datagrams> SedpStack::announce_publication(
    const rtps::PublicationBuiltinTopicData& data) {
  // A serialization failure is returned before the writer or instance map is touched.
  auto payload = data.to_pl_cdr_le();
  if (!payload) return std::unexpected(payload.error());
  return announce(pub_writer_, pub_instances_, data.endpoint_guid, std::move(*payload));
}

rtps::WireResult<SedpStack::Datagrams> SedpStack::announce_subscription(
    const rtps::SubscriptionBuiltinTopicData& data) {
  auto payload = data.to_pl_cdr_le();
  if (!payload) return std::unexpected(payload.error());
  return announce(sub_writer_, sub_instances_, data.endpoint_guid, std::move(*payload));
}

void SedpStack::on_participant_discovered(const rtps::ParticipantBuiltinTopicData& participant) {
  const rtps::GuidPrefix prefix = participant.participant_guid.prefix;
  if (prefix == local_) return;
  // Every proxy for this participant uses the same builtin locators; each bit below is checked on
  // its own.
  const std::vector<rtps::Locator> locators = rtps::builtin_locators(participant);
  const std::uint32_t set = participant.builtin_endpoint_set;

  auto writer_proxy = [&](rtps::ReliableReader& reader, rtps::EntityId remote) {
    rtps::WriterProxy p;
    p.unicast_locators = locators;
    p.remote_writer_guid = rtps::Guid{prefix, remote};
    reader.add_writer_proxy(std::move(p));
  };
  auto reader_proxy = [&](rtps::ReliableWriter& writer, rtps::EntityId remote) {
    rtps::ReaderProxy p;
    p.unicast_locators = locators;
    p.remote_reader_guid = rtps::Guid{prefix, remote};
    // New samples go out at once, and what the history already holds is pushed at the next tick
    // rather than only offered by the heartbeat: a peer that acknowledges a heartbeat it cannot yet
    // act on (Fast DDS does, for a writer it has only just matched) would otherwise never learn of
    // our endpoints.
    p.highest_sent = writer.last_sequence_number();
    const auto lowest = writer.history().min_sn();
    // Example: a history holding 5..9 with last 9 gives highest_sent 9, highest_acked 4 and 5..9
    // requested. An empty history with last 9 gives highest_acked 9 and nothing requested.
    p.highest_acked = lowest.value_or(writer.last_sequence_number() + 1) - 1;
    if (lowest) p.requested_changes.insert(*lowest, writer.last_sequence_number());
    writer.add_reader_proxy(std::move(p));
  };
  using namespace rtps::builtin_endpoint;
  if (set & kPublicationsAnnouncer) writer_proxy(pub_reader_, ids::kSedpPublicationsWriter);
  if (set & kPublicationsDetector) reader_proxy(pub_writer_, ids::kSedpPublicationsReader);
  if (set & kSubscriptionsAnnouncer) writer_proxy(sub_reader_, ids::kSedpSubscriptionsWriter);
  if (set & kSubscriptionsDetector) reader_proxy(sub_writer_, ids::kSedpSubscriptionsReader);
}

SedpEvents SedpStack::on_participant_removed(const rtps::GuidPrefix& prefix) {
  // All four proxies are removed whatever the peer announced; only the cached endpoints show up in
  // the events.
  pub_reader_.remove_writer_proxy(rtps::Guid{prefix, ids::kSedpPublicationsWriter});
  sub_reader_.remove_writer_proxy(rtps::Guid{prefix, ids::kSedpSubscriptionsWriter});
  pub_writer_.remove_reader_proxy(rtps::Guid{prefix, ids::kSedpPublicationsReader});
  sub_writer_.remove_reader_proxy(rtps::Guid{prefix, ids::kSedpSubscriptionsReader});
  auto removed = cache_.remove_participant(prefix);
  SedpEvents events;
  events.removed_publications = std::move(removed.publications);
  events.removed_subscriptions = std::move(removed.subscriptions);
  return events;
}

void SedpStack::absorb(const rtps::ReliableReader::Samples& samples, bool publications, rtps::VendorId vendor,
                       Nanos now, SedpEvents& events) {
  for (const auto& s : samples) {
    if (s.change_kind != rtps::change_kind::kAlive) {
      std::optional<rtps::Guid> guid;
      // A key hash is preferred; otherwise the GUID is read from the serialized key in the
      // payload.
      if (s.key_hash)
        guid = rtps::Guid::from_bytes(std::span<const std::uint8_t, 16>(*s.key_hash));
      else
        guid = endpoint_guid_of_key(s.payload.span());
      // Only a participant's own endpoints may be disposed by it.
      if (!guid || guid->prefix != s.writer_guid.prefix) continue;
      if (publications) {
        cache_.remove_publication(*guid);
        // The removal is reported even when the GUID was not in the cache.
        events.removed_publications.push_back(*guid);
      } else {
        cache_.remove_subscription(*guid);
        events.removed_subscriptions.push_back(*guid);
      }
      continue;
    }
    if (publications) {
      auto d = rtps::PublicationBuiltinTopicData::from_pl_cdr_le(s.payload.span(), vendor);
      if (!d) {
        saturating_inc(undecodable_);
        continue;
      }
      // An announcement whose endpoint prefix differs from the sending writer's prefix is counted
      // in foreign_ and dropped.
      if (d->endpoint_guid.prefix != s.writer_guid.prefix) {
        saturating_inc(foreign_);
        continue;
      }
      auto data = stamp_participant(std::move(*d));
      // The cache's return value is not consulted, so events carry updates and refused entries as
      // well as new endpoints.
      cache_.insert_publication(data, now);
      events.publications.push_back(std::move(data));
    } else {
      auto d = rtps::SubscriptionBuiltinTopicData::from_pl_cdr_le(s.payload.span(), vendor);
      if (!d) {
        saturating_inc(undecodable_);
        continue;
      }
      if (d->endpoint_guid.prefix != s.writer_guid.prefix) {
        saturating_inc(foreign_);
        continue;
      }
      auto data = stamp_participant(std::move(*d));
      cache_.insert_subscription(data, now);
      events.subscriptions.push_back(std::move(data));
    }
  }
}

void SedpStack::handle_submessage(const rtps::ReceiverState& state, const rtps::ParsedSubmessage& sub,
                                  Nanos now, SedpEvents& events) {
  const rtps::GuidPrefix& source = state.source_prefix;
  // The sender's vendor from the receiver state is passed through to the topic data decoders.
  const rtps::VendorId vendor = state.source_vendor;
  const auto& timestamp = state.timestamp;

  // A reader id of UNKNOWN reaches every reader; the writer id then says which of ours it is for.
  auto pick_reader = [&](rtps::EntityId reader, rtps::EntityId writer) -> rtps::ReliableReader* {
    // An exact reader id matches whatever the writer id; UNKNOWN matches only together with the
    // corresponding writer id.
    if (reader == ids::kSedpPublicationsReader ||
        (reader == ids::kUnknown && writer == ids::kSedpPublicationsWriter))
      return &pub_reader_;
    if (reader == ids::kSedpSubscriptionsReader ||
        (reader == ids::kUnknown && writer == ids::kSedpSubscriptionsWriter))
      return &sub_reader_;
    return nullptr;
  };
  auto pick_writer = [&](rtps::EntityId writer) -> rtps::ReliableWriter* {
    if (writer == ids::kSedpPublicationsWriter) return &pub_writer_;
    if (writer == ids::kSedpSubscriptionsWriter) return &sub_writer_;
    return nullptr;
  };

  if (const auto* d = std::get_if<rtps::DataSubmessage>(&sub)) {
    if (auto* r = pick_reader(d->reader_id, d->writer_id))
      absorb(r->handle_data(source, *d, timestamp), r == &pub_reader_, vendor, now, events);
  } else if (const auto* f = std::get_if<rtps::DataFragSubmessage>(&sub)) {
    if (auto* r = pick_reader(f->reader_id, f->writer_id))
      absorb(r->handle_data_frag(source, *f, now, timestamp), r == &pub_reader_, vendor, now, events);
  } else if (const auto* hb = std::get_if<rtps::HeartbeatSubmessage>(&sub)) {
    if (auto* r = pick_reader(hb->reader_id, hb->writer_id))
      absorb(r->handle_heartbeat(source, *hb, now), r == &pub_reader_, vendor, now, events);
  } else if (const auto* gap = std::get_if<rtps::GapSubmessage>(&sub)) {
    if (auto* r = pick_reader(gap->reader_id, gap->writer_id))
      absorb(r->handle_gap(source, *gap), r == &pub_reader_, vendor, now, events);
  } else if (const auto* ack = std::get_if<rtps::AckNackSubmessage>(&sub)) {
    // AckNack and NackFrag are routed by our writer id alone.
    if (auto* w = pick_writer(ack->writer_id)) {
      const auto requested = rtps::acknack_requested(ack->reader_sn_state);
      w->handle_acknack(rtps::Guid{source, ack->reader_id}, ack->reader_sn_state.bitmap_base, requested);
    }
  } else if (const auto* nf = std::get_if<rtps::NackFragSubmessage>(&sub)) {
    if (auto* w = pick_writer(nf->writer_id)) w->handle_nackfrag(source, *nf);
  }
}

rtps::WireResult<SedpEvents> SedpStack::handle_datagram(std::span<const std::uint8_t> bytes, Nanos now) {
  SedpEvents events;
  const rtps::MessageReceiver receiver(local_);
  const auto summary =
      receiver.receive(bytes, [&](const rtps::ReceiverState& state, const rtps::ParsedSubmessage& sub) {
        handle_submessage(state, sub, now, events);
      });
  // Only an invalid header is an error; submessages that match no endpoint are ignored silently.
  if (!summary.header_valid) return std::unexpected(rtps::WireError::unsupported("not an rtps message"));
  return events;
}

rtps::WireResult<SedpStack::Datagrams> SedpStack::tick(Nanos now) {
  Datagrams out;
  auto append = [&](rtps::WireResult<Datagrams> r) -> bool {
    if (!r) return false;
    for (auto& d : *r) out.push_back(std::move(d));
    return true;
  };
  // The ticks run in a fixed order, and the first failure returns its error, dropping every
  // datagram collected earlier in this call.
  if (auto r = pub_writer_.tick(now); !append(std::move(r))) return std::unexpected(r.error());
  if (auto r = sub_writer_.tick(now); !append(std::move(r))) return std::unexpected(r.error());
  if (auto r = pub_reader_.tick_outbound(now); !append(std::move(r))) return std::unexpected(r.error());
  if (auto r = sub_reader_.tick_outbound(now); !append(std::move(r))) return std::unexpected(r.error());
  return out;
}

rtps::WireResult<SedpStack::Datagrams> SedpStack::dispose_all() {
  Datagrams out;
  auto emit = [&](const rtps::ReliableWriter& writer,
                  const std::map<rtps::Guid, rtps::SequenceNumber>& instances) -> rtps::WireResult<void> {
    // Each matched reader gets its own builder, so its datagrams go only to that proxy's targets.
    for (const auto& proxy : writer.reader_proxies()) {
      auto targets = std::make_shared<const std::vector<rtps::Locator>>(proxy.targets());
      rtps::MessageBuilder builder(kMtu, targets, local_, vendor_);
      // These numbers count up from the writer's last sequence number for each proxy, and nothing
      // is added to the history. Example: last 12 with three instances gives 13, 14 and 15 to
      // every proxy.
      rtps::SequenceNumber sn = writer.last_sequence_number();
      for (const auto& [guid, last] : instances) {
        rtps::DataSubmessage d;
        d.reader_id = proxy.remote_reader_guid.entity_id;
        d.writer_id = writer.guid().entity_id;
        d.writer_sn = ++sn;
        rtps::ParameterList qos;
        const auto key = guid.to_bytes();
        // Each dispose carries only inline QoS: the endpoint GUID as key hash, and status info
        // marked both disposed and unregistered in its last byte.
        qos.push(rtps::pid::kKeyHash, std::vector<std::uint8_t>(key.begin(), key.end()));
        qos.push(
            rtps::pid::kStatusInfo,
            {0, 0, 0, static_cast<std::uint8_t>(rtps::kStatusInfoDisposed | rtps::kStatusInfoUnregistered)});
        d.inline_qos = std::move(qos);
        const auto body = d.write_body(true);
        // A failure returns at once; datagrams already moved into out are dropped with the error.
        if (auto r = rtps::append_or_roll(builder, out, rtps::submessage_id::kData, body.flags, body.body, {},
                                          "DATA body exceeds u16::MAX");
            !r)
          return r;
      }
      // Flushes the last, partly filled datagram for this proxy.
      if (auto d = std::move(builder).finish()) out.push_back(std::move(*d));
    }
    return {};
  };
  // Publications are disposed first, then subscriptions; a failure in the first stops the second.
  if (auto r = emit(pub_writer_, pub_instances_); !r) return std::unexpected(r.error());
  if (auto r = emit(sub_writer_, sub_instances_); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace vorlane::discovery
