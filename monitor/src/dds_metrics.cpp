#include "vorlane/monitor/dds_metrics.hpp"

namespace vorlane::monitor {

TransportMetrics register_transport_metrics(Registry& r) {
  r.set_help("dds_transport_packets_sent_total", "RTPS packets sent (vorlane-monitor-1.1 §2.1)");
  r.set_help("dds_transport_packets_received_total", "RTPS packets received (vorlane-monitor-1.1 §2.1)");
  r.set_help("dds_transport_bytes_sent_total", "Bytes sent (vorlane-monitor-1.1 §2.1)");
  r.set_help("dds_transport_bytes_received_total", "Bytes received (vorlane-monitor-1.1 §2.1)");
  r.set_help("dds_transport_send_errors_total", "Send errors (vorlane-monitor-1.1 §2.1)");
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
  m.connected_cache_hits = r.counter("dds_transport_udp_connected_cache_hits_total", udp);
  m.connected_cache_misses = r.counter("dds_transport_udp_connected_cache_misses_total", udp);
  m.connected_cache_evictions = r.counter("dds_transport_udp_connected_cache_evictions_total", udp);
  return m;
}

DiscoveryMetrics register_discovery_metrics(Registry& r) {
  r.set_help("dds_discovery_participants_known", "Bekannte Participants (vorlane-monitor-1.1 §2.4)");
  r.set_help("dds_discovery_endpoints_known", "Bekannte Endpoints (vorlane-monitor-1.1 §2.4)");
  r.set_help("dds_discovery_spdp_announcements_sent_total", "SPDP-Announcements (vorlane-monitor-1.1 §2.4)");
  r.set_help("dds_discovery_sedp_updates_total", "SEDP-Updates (vorlane-monitor-1.1 §2.4)");
  r.set_help("dds_discovery_type_lookups_total", "TypeLookup-Requests (vorlane-monitor-1.1 §2.4)");
  // The label is the fixed text "0" whatever domain the participant joined.
  const Labels domain = Labels().with("domain_id", "0");
  DiscoveryMetrics m;
  m.participants_known = r.gauge("dds_discovery_participants_known", domain);
  m.endpoints_known_writer = r.gauge("dds_discovery_endpoints_known", Labels(domain).with("kind", "writer"));
  m.endpoints_known_reader = r.gauge("dds_discovery_endpoints_known", Labels(domain).with("kind", "reader"));
  m.spdp_announcements_sent = r.counter("dds_discovery_spdp_announcements_sent_total", domain);
  m.sedp_updates_publication =
      r.counter("dds_discovery_sedp_updates_total", Labels(domain).with("kind", "publication"));
  m.sedp_updates_subscription =
      r.counter("dds_discovery_sedp_updates_total", Labels(domain).with("kind", "subscription"));
  m.type_lookups = r.counter("dds_discovery_type_lookups_total", domain);
  return m;
}

RtpsMetrics register_rtps_metrics(Registry& r) {
  r.set_help("dds_rtps_heartbeats_sent_total", "Heartbeats sent (vorlane-monitor-1.1 §2.2)");
  r.set_help("dds_rtps_acknacks_received_total", "Acknacks received (vorlane-monitor-1.1 §2.2)");
  r.set_help("dds_rtps_retransmits_total", "Retransmissions (vorlane-monitor-1.1 §2.2)");
  r.set_help("dds_rtps_fragmented_samples_total", "Fragmentierte Samples (vorlane-monitor-1.1 §2.2)");
  r.set_help("dds_rtps_samples_dropped_total", "Samples gedropped (vorlane-monitor-1.1 §2.2)");
  r.set_help("dds_rtps_unknown_submessages_total", "Unbekannte Submessage-Kinds (vorlane-monitor-1.1 §2.2)");
  const Labels reliable = Labels().with("writer_kind", "reliable");
  RtpsMetrics m;
  m.heartbeats_sent = r.counter("dds_rtps_heartbeats_sent_total", reliable);
  m.acknacks_received = r.counter("dds_rtps_acknacks_received_total", reliable);
  m.retransmits = r.counter("dds_rtps_retransmits_total", reliable);
  m.fragmented_samples = r.counter("dds_rtps_fragmented_samples_total", reliable);
  m.samples_dropped_history_limit =
      r.counter("dds_rtps_samples_dropped_total", Labels(reliable).with("reason", "history_limit"));
  m.unknown_submessages =
      r.counter("dds_rtps_unknown_submessages_total", Labels().with("vendor_id", "unknown"));
  return m;
}

const TransportMetrics& transport_metrics() {
  static const auto* set = new TransportMetrics(register_transport_metrics(*DEFAULT_REGISTRY));
  return *set;
}

const DiscoveryMetrics& discovery_metrics() {
  static const auto* set = new DiscoveryMetrics(register_discovery_metrics(*DEFAULT_REGISTRY));
  return *set;
}

const RtpsMetrics& rtps_metrics() {
  static const auto* set = new RtpsMetrics(register_rtps_metrics(*DEFAULT_REGISTRY));
  return *set;
}

}  // namespace vorlane::monitor
