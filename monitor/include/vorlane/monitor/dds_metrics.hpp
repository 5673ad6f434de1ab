#pragma once
// The DDS stack's metric sets in the process-wide registry. Each set registers on first use and
// lives until the process ends; callers keep the returned reference.

#include <cstdint>
#include <memory>
#include <string_view>

#include "vorlane/monitor/registry.hpp"

namespace vorlane::monitor {

struct TransportMetrics {
  std::shared_ptr<Counter> packets_sent;
  std::shared_ptr<Counter> packets_received;
  std::shared_ptr<Counter> bytes_sent;
  std::shared_ptr<Counter> bytes_received;
  std::shared_ptr<Counter> send_errors;
  std::shared_ptr<Counter> connected_cache_hits;
  std::shared_ptr<Counter> connected_cache_misses;
  std::shared_ptr<Counter> connected_cache_evictions;
};

struct DiscoveryMetrics {
  std::uint32_t domain_id = 0;  // the value of every handle's domain_id label
  std::shared_ptr<Gauge> participants_known;
  std::shared_ptr<Gauge> endpoints_known_writer;
  std::shared_ptr<Gauge> endpoints_known_reader;
  std::shared_ptr<Counter> spdp_announcements_sent;
  std::shared_ptr<Counter> sedp_updates_publication;
  std::shared_ptr<Counter> sedp_updates_subscription;
  std::shared_ptr<Counter> type_lookups;
  std::shared_ptr<Counter> participants_lost;
  std::shared_ptr<Counter> unconfirmed_matches;
};

struct RtpsMetrics {
  std::shared_ptr<Counter> heartbeats_sent;
  std::shared_ptr<Counter> acknacks_received;
  std::shared_ptr<Counter> retransmits;
  std::shared_ptr<Counter> fragmented_samples;
  std::shared_ptr<Counter> samples_dropped_history_limit;
  std::shared_ptr<Counter> unknown_submessages;
};

const TransportMetrics& transport_metrics();
// The datagram counters of another transport than UDP (label transport: "tcp", "shm"), which count in the
// runtime rather than in the transport itself. Only the first four and send_errors are set.
const TransportMetrics& transport_metrics(std::string_view transport);
// The set of the domain a participant joined (label domain_id).
const DiscoveryMetrics& discovery_metrics(std::uint32_t domain_id);
const RtpsMetrics& rtps_metrics();

// The same sets registered into any registry (what the accessors above do with the default one).
TransportMetrics register_transport_metrics(Registry& registry);
TransportMetrics register_transport_metrics(Registry& registry, std::string_view transport);
DiscoveryMetrics register_discovery_metrics(Registry& registry, std::uint32_t domain_id = 0);

// dds_discovery_incompatible_qos_total of a domain and a policy name (a small fixed set); looked up when
// a remote endpoint is refused, which is discovery-paced, not per sample.
std::shared_ptr<Counter> incompatible_qos_counter(Registry& registry, std::uint32_t domain_id,
                                                  std::string_view policy);
RtpsMetrics register_rtps_metrics(Registry& registry);

}  // namespace vorlane::monitor
