// Runtimes of one process peering without the network: the registry and the runtime's side of it.

#include "vorlane/dcps/inproc.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "vorlane/dcps/matching.hpp"
#include "vorlane/dcps/runtime.hpp"

namespace vorlane::dcps {
namespace inproc {
namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::vector<Entry>& registry() {
  static std::vector<Entry> entries;
  return entries;
}

}  // namespace

void register_runtime(const std::shared_ptr<DcpsRuntime>& runtime, std::uint32_t domain_id,
                      const Ipv4& spdp_multicast_group, std::shared_ptr<Gate> gate) {
  std::lock_guard lock(registry_mutex());
  registry().push_back(Entry{runtime, domain_id, spdp_multicast_group, std::move(gate)});
}

std::vector<std::shared_ptr<Gate>> gates(std::uint32_t domain_id, const Ipv4& spdp_multicast_group,
                                         const Gate* self) {
  std::vector<std::shared_ptr<Gate>> out;
  std::lock_guard lock(registry_mutex());
  for (const auto& e : registry())
    if (e.domain_id == domain_id && e.spdp_multicast_group == spdp_multicast_group && e.gate.get() != self &&
        !e.runtime.expired())
      out.push_back(e.gate);
  return out;
}

std::vector<std::shared_ptr<DcpsRuntime>> peers(std::uint32_t domain_id, const Ipv4& spdp_multicast_group,
                                                const DcpsRuntime* self) {
  std::vector<std::weak_ptr<DcpsRuntime>> candidates;
  {
    std::lock_guard lock(registry_mutex());
    // expired() creates no owner, so no destructor can run (and look us up again) under the lock.
    std::erase_if(registry(), [](const Entry& e) { return e.runtime.expired(); });
    for (const auto& e : registry())
      if (e.domain_id == domain_id && e.spdp_multicast_group == spdp_multicast_group)
        candidates.push_back(e.runtime);
  }
  std::vector<std::shared_ptr<DcpsRuntime>> out;
  for (const auto& w : candidates)
    if (auto rt = w.lock(); rt && rt.get() != self) out.push_back(std::move(rt));
  return out;
}

}  // namespace inproc

namespace {

// Far above what a burst of fragments from a few writers needs; a consumer that stalls beyond it
// loses datagrams as it would lose them from a full socket buffer.
constexpr std::size_t kInprocQueueBytes = 64 * 1024 * 1024;

}  // namespace

discovery::DiscoveredParticipant DcpsRuntime::self_as_discovered_participant() const {
  return discovery::DiscoveredParticipant{participant_data_, guid_prefix_, rtps::kOwnVendorId};
}

std::vector<std::shared_ptr<DcpsRuntime>> DcpsRuntime::inproc_peers() const {
  if (!inproc_joined_.load()) return {};
  auto all = inproc::peers(domain_id_, config_.spdp_multicast_group, this);
  std::erase_if(all, [this](const std::shared_ptr<DcpsRuntime>& p) {
    return p->shut_down_.load() || p->guid_prefix_ == guid_prefix_;
  });
  return all;
}

void DcpsRuntime::inproc_pull_from_peers() {
  const auto me = self_as_discovered_participant();
  for (const auto& peer : inproc_peers()) {
    // Mutual, as an SPDP announcement and its answer would make it.
    peer->inproc_inject_participant(me);
    const auto who = peer->self_as_discovered_participant();
    inproc_inject_participant(who);
    for (const auto& [id, slot] : peer->writer_slots_snapshot()) {
      rtps::PublicationBuiltinTopicData publication;
      {
        std::lock_guard lock(slot->mutex);
        publication = slot->publication;
      }
      inproc_inject_publication(who, publication);
    }
    for (const auto& [id, slot] : peer->reader_slots_snapshot()) {
      rtps::SubscriptionBuiltinTopicData subscription;
      {
        std::lock_guard lock(slot->mutex);
        subscription = slot->subscription;
      }
      inproc_inject_subscription(who, subscription);
    }
  }
}

// The locks are those a received SPDP and SEDP datagram takes, one at a time and in the same order:
// participants, then SEDP, then the matching pass.
void DcpsRuntime::inproc_inject_participant(const discovery::DiscoveredParticipant& participant) {
  const auto& data = participant.participant_data;
  if (shut_down_.load() || !sedp_ || data.participant_guid.prefix == guid_prefix_) return;
  if (ignore_->is_participant_ignored(instance_handle(data.participant_guid))) return;
  discovery::DiscoveredParticipantsCache::Insert result;
  {
    std::lock_guard lock(participants_mutex_);
    result = participants_.insert(participant, elapsed());
  }
  if (result != discovery::DiscoveredParticipantsCache::Insert::New) return;
  feed_builtin_participant(data);
  std::lock_guard lock(sedp_mutex_);
  sedp_->on_participant_discovered(data);
}

void DcpsRuntime::inproc_inject_publication(const discovery::DiscoveredParticipant& participant,
                                            const rtps::PublicationBuiltinTopicData& publication) {
  if (shut_down_.load() || !sedp_ || publication.endpoint_guid.prefix == guid_prefix_) return;
  if (ignore_->is_publication_ignored(instance_handle(publication.endpoint_guid)) ||
      ignore_->is_participant_ignored(instance_handle(participant.participant_data.participant_guid)))
    return;
  inproc_inject_participant(participant);
  {
    std::lock_guard lock(sedp_mutex_);
    (void)sedp_->cache().insert_publication(publication, elapsed());
    discovery_metrics_->endpoints_known_writer->set(
        static_cast<std::int64_t>(sedp_->cache().publications().size()));
  }
  discovery::SedpEvents heard;
  heard.publications.push_back(publication);
  feed_builtin_endpoints(heard);
  run_matching_pass();
  raise_tick_wake();
}

void DcpsRuntime::inproc_inject_subscription(const discovery::DiscoveredParticipant& participant,
                                             const rtps::SubscriptionBuiltinTopicData& subscription) {
  if (shut_down_.load() || !sedp_ || subscription.endpoint_guid.prefix == guid_prefix_) return;
  if (ignore_->is_subscription_ignored(instance_handle(subscription.endpoint_guid)) ||
      ignore_->is_participant_ignored(instance_handle(participant.participant_data.participant_guid)))
    return;
  inproc_inject_participant(participant);
  {
    std::lock_guard lock(sedp_mutex_);
    (void)sedp_->cache().insert_subscription(subscription, elapsed());
    discovery_metrics_->endpoints_known_reader->set(
        static_cast<std::int64_t>(sedp_->cache().subscriptions().size()));
  }
  discovery::SedpEvents heard;
  heard.subscriptions.push_back(subscription);
  feed_builtin_endpoints(heard);
  run_matching_pass();
  raise_tick_wake();
}

// Our endpoints are offered with none of our locks held, so that two runtimes registering endpoints
// at once never wait for each other's locks in opposite orders.
void DcpsRuntime::inproc_offer_publication(const rtps::PublicationBuiltinTopicData& publication) {
  const auto peers = inproc_peers();
  if (peers.empty()) return;
  const auto me = self_as_discovered_participant();
  for (const auto& peer : peers) peer->inproc_inject_publication(me, publication);
}

void DcpsRuntime::inproc_offer_subscription(const rtps::SubscriptionBuiltinTopicData& subscription) {
  const auto peers = inproc_peers();
  if (peers.empty()) return;
  const auto me = self_as_discovered_participant();
  for (const auto& peer : peers) peer->inproc_inject_subscription(me, subscription);
}

std::vector<std::shared_ptr<inproc::Gate>> DcpsRuntime::inproc_gates() const {
  if (!inproc_joined_.load() || !inproc_gate_) return {};
  return inproc::gates(domain_id_, config_.spdp_multicast_group, inproc_gate_.get());
}

void DcpsRuntime::inproc_forward(std::span<const rtps::OutboundDatagram> datagrams) {
  if (!config_.inproc_peering || datagrams.empty()) return;
  for (const auto& gate : inproc_gates()) {
    gate->with([&](DcpsRuntime& peer) {
      // Only what is addressed to one of the peer's user locators, as the network would deliver it:
      // an acknack for our writer must not reach another runtime's writer of the same entity id.
      const auto& theirs = peer.announced_user_locators_;
      for (const auto& d : datagrams) {
        if (!d.targets) continue;
        const bool addressed = std::any_of(d.targets->begin(), d.targets->end(), [&](const rtps::Locator& l) {
          return std::find(theirs.begin(), theirs.end(), l) != theirs.end();
        });
        if (addressed) peer.inproc_deliver(d.bytes);
      }
    });
  }
}

void DcpsRuntime::inproc_deliver(std::span<const std::uint8_t> bytes) {
  if (shut_down_.load()) return;
  {
    std::lock_guard lock(inproc_mutex_);
    if (inproc_queued_bytes_ + bytes.size() > kInprocQueueBytes) {
      inproc_dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    inproc_queue_.emplace_back(bytes.begin(), bytes.end());
    inproc_queued_bytes_ += bytes.size();
  }
  inproc_cv_.notify_one();
}

void DcpsRuntime::recv_inproc_loop() {
  pthread_setname_np(pthread_self(), "vrln-recv-inpro");
  apply_thread_tuning("recv-inproc", config_.thread_realtime, config_.thread_priority, config_.thread_cpus);
  while (true) {
    std::deque<std::vector<std::uint8_t>> batch;
    {
      std::unique_lock lock(inproc_mutex_);
      inproc_cv_.wait(lock, [this] { return stop_.load() || !inproc_queue_.empty(); });
      if (stop_.load()) return;
      batch.swap(inproc_queue_);
      inproc_queued_bytes_ = 0;
    }
    for (const auto& bytes : batch) {
      handle_user_datagram(bytes, elapsed());
      inproc_received_.fetch_add(1, std::memory_order_relaxed);
    }
    raise_tick_wake();
  }
}

void DcpsRuntime::inproc_renew(const rtps::GuidPrefix& peer) {
  if (shut_down_.load()) return;
  std::lock_guard lock(participants_mutex_);
  (void)participants_.renew(peer, elapsed());
}

// Without this a peer that only this registry connects would drop us when our lease ran out there:
// our announcements never reach it over the network.
void DcpsRuntime::inproc_renew_at_peers() {
  for (const auto& gate : inproc_gates())
    gate->with([&](DcpsRuntime& peer) { peer.inproc_renew(guid_prefix_); });
}

void DcpsRuntime::inproc_forget(const rtps::GuidPrefix& peer) {
  if (shut_down_.load()) return;
  forget_participant(peer);
}

void DcpsRuntime::inproc_withdraw() {
  if (inproc_gate_) inproc_gate_->close();
  // The participant's removal path drops our endpoints from the peers' caches and their readers' and
  // writers' proxies, so their writers stop sending to us and their readers stop waiting for us.
  for (const auto& peer : inproc_peers()) peer->inproc_forget(guid_prefix_);
  // Also when start failed before registering us: the receive thread may be running already.
  { std::lock_guard lock(inproc_mutex_); }
  inproc_cv_.notify_all();
}

}  // namespace vorlane::dcps
