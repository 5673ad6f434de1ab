/*
 * Builds the DDS metric handle sets by recording help texts in a registry and then looking up
 * named, labelled counters and gauges. Registry lookups return an existing series for the same
 * name and labels, so registering a set twice yields handles to the same underlying values. The
 * accessors without a registry argument build their sets against the default registry, keeping
 * them in heap objects that are never freed, so handed-out references stay valid through process
 * exit. Discovery sets are kept per domain id in a map guarded by a mutex.
 */
#include "vorlane/monitor/dds_metrics.hpp"

#include <map>
#include <mutex>
#include <string>

namespace vorlane::monitor {

namespace {
// These help texts are shared by the UDP set and the other transports' sets; set_help replaces an
// existing text, so running this again only rewrites the same strings.
void set_transport_help(Registry& r) {
  r.set_help("dds_transport_packets_sent_total", "RTPS datagrams sent, by transport");
  r.set_help("dds_transport_packets_received_total", "RTPS datagrams received, by transport");
  r.set_help("dds_transport_bytes_sent_total", "Bytes of RTPS datagrams sent, by transport");
  r.set_help("dds_transport_bytes_received_total", "Bytes of RTPS datagrams received, by transport");
  r.set_help("dds_transport_send_errors_total",
             "RTPS datagrams a transport refused to send; SPDP probes to unused participant ports are not "
             "counted");
}
}  // namespace

TransportMetrics register_transport_metrics(Registry& r, std::string_view transport) {
  set_transport_help(r);
  // In sets built here, the connected_cache_* members stay null because no cache counters are
  // looked up.
  const Labels l = Labels().with("transport", std::string(transport));
  TransportMetrics m;
  m.packets_sent = r.counter("dds_transport_packets_sent_total", l);
  m.packets_received = r.counter("dds_transport_packets_received_total", l);
  m.bytes_sent = r.counter("dds_transport_bytes_sent_total", l);
  m.bytes_received = r.counter("dds_transport_bytes_received_total", l);
  // Labels are kept sorted by key, so error_kind comes before transport; for "tcp" this renders as
  // {error_kind="io",transport="tcp"}.
  m.send_errors = r.counter("dds_transport_send_errors_total",
                            Labels().with("error_kind", "io").with("transport", std::string(transport)));
  return m;
}

TransportMetrics register_transport_metrics(Registry& r) {
  set_transport_help(r);
  r.set_help("dds_transport_udp_connected_cache_hits_total",
             "UDP sends through an already cached connected socket");
  r.set_help("dds_transport_udp_connected_cache_misses_total",
             "UDP sends that found no cached connected socket for the destination");
  r.set_help("dds_transport_udp_connected_cache_evictions_total",
             "Cached connected UDP sockets closed to make room for another destination");
  const Labels udp = Labels().with("transport", "udp");
  TransportMetrics m;
  m.packets_sent = r.counter("dds_transport_packets_sent_total", udp);
  m.packets_received = r.counter("dds_transport_packets_received_total", udp);
  m.bytes_sent = r.counter("dds_transport_bytes_sent_total", udp);
  m.bytes_received = r.counter("dds_transport_bytes_received_total", udp);
  m.send_errors = r.counter("dds_transport_send_errors_total",
                            Labels().with("error_kind", "io").with("transport", "udp"));
  // The cache counters use the plain udp label set and render as {transport="udp"}.
  m.connected_cache_hits = r.counter("dds_transport_udp_connected_cache_hits_total", udp);
  m.connected_cache_misses = r.counter("dds_transport_udp_connected_cache_misses_total", udp);
  m.connected_cache_evictions = r.counter("dds_transport_udp_connected_cache_evictions_total", udp);
  return m;
}

DiscoveryMetrics register_discovery_metrics(Registry& r, std::uint32_t domain_id) {
  r.set_help("dds_discovery_participants_known", "Remote participants currently known through SPDP");
  r.set_help("dds_discovery_endpoints_known", "Remote writers and readers currently known through SEDP");
  r.set_help("dds_discovery_spdp_announcements_sent_total",
             "SPDP announcements of the local participant built for sending");
  r.set_help("dds_discovery_sedp_updates_total",
             "SEDP announcements and disposals of remote publications and subscriptions received");
  r.set_help("dds_discovery_type_lookups_total", "Type lookup requests sent or answered by the participant");
  r.set_help("dds_discovery_unconfirmed_matches_total",
             "Matched reliable remote readers that never acknowledged and are sent no samples until they do");
  r.set_help("dds_discovery_participants_lost_total",
             "Remote participants forgotten because their lease ran out without a goodbye");
  // This help text is recorded before any incompatible-QoS series exists. The renderer prints help
  // only for names that have at least one series, so it stays hidden until
  // incompatible_qos_counter creates one.
  r.set_help("dds_discovery_incompatible_qos_total",
             "Remote endpoints on a local topic left unmatched because a QoS policy or the type disagrees, "
             "by the first policy that failed");
  // The domain id is stored as decimal text; domain 42 gives domain_id="42".
  const Labels domain = Labels().with("domain_id", std::to_string(domain_id));
  DiscoveryMetrics m;
  m.domain_id = domain_id;
  m.participants_known = r.gauge("dds_discovery_participants_known", domain);
  // Labels(domain) makes a temporary, so the rvalue with() edits that copy and leaves domain
  // unchanged for the lookups that follow. Writer and reader end up as two series of one gauge
  // name, told apart by kind.
  m.endpoints_known_writer = r.gauge("dds_discovery_endpoints_known", Labels(domain).with("kind", "writer"));
  m.endpoints_known_reader = r.gauge("dds_discovery_endpoints_known", Labels(domain).with("kind", "reader"));
  m.spdp_announcements_sent = r.counter("dds_discovery_spdp_announcements_sent_total", domain);
  m.sedp_updates_publication =
      r.counter("dds_discovery_sedp_updates_total", Labels(domain).with("kind", "publication"));
  m.sedp_updates_subscription =
      r.counter("dds_discovery_sedp_updates_total", Labels(domain).with("kind", "subscription"));
  m.type_lookups = r.counter("dds_discovery_type_lookups_total", domain);
  m.participants_lost = r.counter("dds_discovery_participants_lost_total", domain);
  m.unconfirmed_matches = r.counter("dds_discovery_unconfirmed_matches_total", domain);
  return m;
}

RtpsMetrics register_rtps_metrics(Registry& r) {
  r.set_help("dds_rtps_heartbeats_sent_total", "HEARTBEAT submessages sent by reliable writers");
  r.set_help("dds_rtps_acknacks_received_total", "ACKNACK submessages received by reliable writers");
  r.set_help("dds_rtps_retransmits_total", "Samples and fragments a reliable writer sent again on request");
  r.set_help("dds_rtps_fragmented_samples_total",
             "Samples written that were too large for one datagram and went out in fragments");
  r.set_help("dds_rtps_samples_dropped_total",
             "Samples lost to a history limit: evicted from a keep-last writer history before every reliable "
             "reader acknowledged them, or dropped from a full reader queue");
  r.set_help("dds_rtps_unknown_submessages_total",
             "Received RTPS submessages of a kind this participant does not know");
  const Labels reliable = Labels().with("writer_kind", "reliable");
  RtpsMetrics m;
  m.heartbeats_sent = r.counter("dds_rtps_heartbeats_sent_total", reliable);
  m.acknacks_received = r.counter("dds_rtps_acknacks_received_total", reliable);
  m.retransmits = r.counter("dds_rtps_retransmits_total", reliable);
  m.fragmented_samples = r.counter("dds_rtps_fragmented_samples_total", reliable);
  m.samples_dropped_history_limit =
      r.counter("dds_rtps_samples_dropped_total", Labels(reliable).with("reason", "history_limit"));
  // This series carries a vendor_id label instead of writer_kind.
  m.unknown_submessages =
      r.counter("dds_rtps_unknown_submessages_total", Labels().with("vendor_id", "unknown"));
  return m;
}

const TransportMetrics& transport_metrics() {
  // The first call registers the set. The language makes concurrent first calls wait for that
  // initialisation. The object is never deleted, so the returned reference outlives main.
  static const auto* set = new TransportMetrics(register_transport_metrics(*DEFAULT_REGISTRY));
  return *set;
}

const TransportMetrics& transport_metrics(std::string_view transport) {
  // Both statics are initialised on the first call to this overload, whatever the argument, so the
  // tcp and shm series appear together.
  static const auto* tcp = new TransportMetrics(register_transport_metrics(*DEFAULT_REGISTRY, "tcp"));
  static const auto* shm = new TransportMetrics(register_transport_metrics(*DEFAULT_REGISTRY, "shm"));
  if (transport == "udp") return transport_metrics();
  // "udp" goes to the full set, "tcp" to its own set, and any other name to the shm set.
  return transport == "tcp" ? *tcp : *shm;
}

const DiscoveryMetrics& discovery_metrics(std::uint32_t domain_id) {
  // One set per joined domain, so that two participants of a process in different domains each count
  // under their own label. Callers keep the reference; the lock is taken only on lookup.
  static std::mutex mutex;
  // The map is heap-allocated and never freed, so references into it stay valid during static
  // destruction.
  static auto* sets = new std::map<std::uint32_t, std::unique_ptr<DiscoveryMetrics>>();
  std::lock_guard lock(mutex);
  // operator[] inserts a null slot for a new domain. The check below fills it once, so later calls
  // for the same domain return the same set.
  auto& set = (*sets)[domain_id];
  if (!set)
    set = std::make_unique<DiscoveryMetrics>(register_discovery_metrics(*DEFAULT_REGISTRY, domain_id));
  return *set;
}

// The result is not cached: each call takes the registry's counter lock and finds or creates the
// series. For example, domain 0 and policy p give the labels {domain_id="0",policy="p"}.
std::shared_ptr<Counter> incompatible_qos_counter(Registry& r, std::uint32_t domain_id,
                                                  std::string_view policy) {
  return r.counter("dds_discovery_incompatible_qos_total",
                   Labels().with("domain_id", std::to_string(domain_id)).with("policy", std::string(policy)));
}

const RtpsMetrics& rtps_metrics() {
  static const auto* set = new RtpsMetrics(register_rtps_metrics(*DEFAULT_REGISTRY));
  return *set;
}

}  // namespace vorlane::monitor
