// The runtime's side of the type lookup service: which announced types are worth asking for (those of
// topics we have endpoints on), sending what the service produced, and taking a learned type into our own
// endpoints' announcements and matching.

#include "vorlane/dcps/runtime.hpp"
#include "vorlane/monitor/dds_metrics.hpp"

namespace vorlane::dcps {

// Only remote endpoints that announced type information, on a topic and type name pair one of our
// own writers or readers uses, are handed to the lookup service. Whatever that produces is sent
// after its lock is released.
void DcpsRuntime::resolve_remote_types(const discovery::SedpEvents& events) {
  // With no lookup service, or no newly discovered publications or subscriptions, there is nothing
  // to resolve, so the slot snapshots are skipped.
  if (!type_lookup_ || (events.publications.empty() && events.subscriptions.empty())) return;
  // The set is filled, and each slot lock released, before type_lookup_mutex_ is taken, so a slot
  // lock and the lookup lock are never held together here.
  std::set<std::pair<std::string, std::string>> served;
  for (const auto& [id, slot] : writer_slots_snapshot()) {
    std::lock_guard lock(slot->mutex);
    served.emplace(slot->topic_name, slot->type_name);
  }
  for (const auto& [id, slot] : reader_slots_snapshot()) {
    std::lock_guard lock(slot->mutex);
    served.emplace(slot->topic_name, slot->type_name);
  }
  TypeLookupOutput out;
  // One timestamp serves every resolve call in this batch.
  const auto now = elapsed();
  {
    std::lock_guard lock(type_lookup_mutex_);
    // The result of resolve is discarded; requests to send and types learned arrive through out.
    auto consider = [&](const rtps::EndpointBuiltinTopicData& d, const rtps::Guid& endpoint) {
      if (!d.type_information || !served.contains({d.topic_name, d.type_name})) return;
      (void)type_lookup_->resolve(endpoint.prefix, d.topic_name, d.type_name, *d.type_information, now, out);
    };
    for (const auto& p : events.publications) consider(p, p.endpoint_guid);
    for (const auto& s : events.subscriptions) consider(s, s.endpoint_guid);
    // The counters are read under the same lock that guards the service.
    note_type_lookups();
  }
  // Sending and adoption run outside the lookup lock. Adoption takes slot locks, re-announces and
  // runs matching.
  finish_type_lookup(std::move(out));
}

// Datagrams go out before any learned type is adopted, so requests do not wait behind
// re-announcement and a matching pass.
void DcpsRuntime::finish_type_lookup(TypeLookupOutput out) {
  if (!out.datagrams.empty()) {
    send_meta(out.datagrams);
    raise_tick_wake();
  }
  for (const auto& learned : out.learned) adopt_learned_type(learned);
}

// Our endpoints on the topic that were not told their type take the learned one: they announce it from
// now on, and peers whose type cannot feed it (or be fed by it) are judged by it.
void DcpsRuntime::adopt_learned_type(const LearnedType& learned) {
  // A minimal type identifier is built once from learned.minimal and given to every endpoint that
  // takes the type.
  const auto id = types::TypeIdentifier::minimal(learned.minimal);
  std::vector<rtps::PublicationBuiltinTopicData> publications;
  std::vector<rtps::SubscriptionBuiltinTopicData> subscriptions;
  for (const auto& [eid, slot] : writer_slots_snapshot()) {
    std::lock_guard lock(slot->mutex);
    // A slot whose identifier discriminator is already not kNone keeps its own type, so learning
    // the same type again changes nothing.
    if (slot->topic_name != learned.topic_name || slot->type_name != learned.type_name ||
        slot->type_identifier.discriminator != types::ti::kNone)
      continue;
    slot->type_identifier = id;
    slot->publication.type_information = learned.type_information;
    // A copy of the announcement is taken under the slot lock and sent only after every slot lock
    // is released.
    publications.push_back(slot->publication);
  }
  for (const auto& [eid, slot] : reader_slots_snapshot()) {
    std::lock_guard lock(slot->mutex);
    if (slot->topic_name != learned.topic_name || slot->type_name != learned.type_name ||
        slot->type_identifier.discriminator != types::ti::kNone)
      continue;
    slot->type_identifier = id;
    slot->subscription.type_information = learned.type_information;
    subscriptions.push_back(slot->subscription);
  }
  sink()->record(
      foundation::Event(foundation::Severity::Info, foundation::Component::Discovery, "type.learned")
          .with_attr("topic", learned.topic_name)
          .with_attr("type", learned.type_name)
          .with_attr("peer", learned.peer.to_string()));
  for (const auto& p : publications) (void)announce_publication(p);
  for (const auto& s : subscriptions) (void)announce_subscription(s);
  // Peers refused for want of their type's objects are judged again now that more objects are known.
  run_matching_pass();
}

void DcpsRuntime::note_type_lookups() {
  const auto& c = type_lookup_->counters();
  // Only the growth since the last report reaches the metric. For example, reported 5 and now 3
  // sent plus 5 answered adds 3. If the total falls, nothing is added and the baseline follows it
  // down.
  const std::uint64_t total = c.requests_sent + c.requests_answered;
  if (total > type_lookups_reported_ && discovery_metrics_ != nullptr)
    discovery_metrics_->type_lookups->add(total - type_lookups_reported_);
  type_lookups_reported_ = total;
}

void DcpsRuntime::forget_type_lookup_peer(const rtps::GuidPrefix& prefix) {
  if (!type_lookup_) return;
  std::lock_guard lock(type_lookup_mutex_);
  type_lookup_->remove_participant(prefix);
}

// The registry snapshot is taken before sedp_mutex_, so the two locks are not nested.
std::vector<DcpsRuntime::RemoteEndpointType> DcpsRuntime::remote_endpoint_types() const {
  std::vector<RemoteEndpointType> out;
  if (!sedp_) return out;
  const auto registry = type_registry();
  auto add = [&](const rtps::EndpointBuiltinTopicData& d, const rtps::Guid& endpoint, bool writer) {
    types::TypeIdentifier id;
    if (d.type_information) id = announced_minimal_type(*d.type_information);
    // Endpoints without type information, or whose identifier is not a minimal hash, are left out.
    // The last field tells whether the registry already holds that minimal type.
    if (id.discriminator != types::ti::kMinimalHash) return;
    out.push_back(RemoteEndpointType{endpoint, writer, d.topic_name, d.type_name, id.hash,
                                     registry->get_minimal(id.hash) != nullptr});
  };
  std::lock_guard lock(sedp_mutex_);
  for (const auto& [g, p] : sedp_->cache().publications()) add(p.data, g, true);
  for (const auto& [g, s] : sedp_->cache().subscriptions()) add(s.data, g, false);
  return out;
}

TypeLookupCounters DcpsRuntime::type_lookup_counters() const {
  // Without a lookup service, default counters are returned.
  if (!type_lookup_) return {};
  std::lock_guard lock(type_lookup_mutex_);
  return type_lookup_->counters();
}

std::shared_ptr<const types::TypeRegistry> DcpsRuntime::type_registry() const {
  // Without a lookup service, callers get an empty registry rather than null.
  if (!type_lookup_) return std::make_shared<const types::TypeRegistry>();
  std::lock_guard lock(type_lookup_mutex_);
  return type_lookup_->registry_snapshot();
}

}  // namespace vorlane::dcps
