/*
 * Registers the CoAP bridge's metrics in a monitor registry under one caller-supplied label set,
 * and returns their handles bundled in a BridgeMetrics value for the daemon to update.
 */
#include "vorlane/bridge/daemon/bridge_metrics.hpp"

namespace vorlane::bridge {

// Help text is set for all eleven names first. Each member is then looked up by the same name with
// the caller's labels. The strings in the two halves must match one for one, or a series ends up
// without its help line.
BridgeMetrics BridgeMetrics::register_in(monitor::Registry& r, const monitor::Labels& labels) {
  r.set_help("vorlane_coap_frames_in_total", "CoAP datagrams received");
  r.set_help("vorlane_coap_frames_out_total", "CoAP datagrams sent");
  r.set_help("vorlane_coap_bytes_in_total", "CoAP bytes received");
  r.set_help("vorlane_coap_bytes_out_total", "CoAP bytes sent");
  r.set_help("vorlane_coap_connections_active", "Active observe subscriptions");
  r.set_help("vorlane_coap_connections_total", "Lifetime observe-setup attempts");
  r.set_help("vorlane_coap_dds_samples_in_total", "Samples written into DDS");
  r.set_help("vorlane_coap_dds_samples_out_total", "Samples emitted from DDS");
  r.set_help("vorlane_coap_errors_total", "Wire/codec errors");
  r.set_help("vorlane_coap_log_suppressed_total", "Log lines suppressed by the rate limit");
  r.set_help("vorlane_coap_request_duration_seconds", "Time to handle one CoAP request");
  BridgeMetrics m;
  m.frames_in = r.counter("vorlane_coap_frames_in_total", labels);
  m.frames_out = r.counter("vorlane_coap_frames_out_total", labels);
  m.bytes_in = r.counter("vorlane_coap_bytes_in_total", labels);
  m.bytes_out = r.counter("vorlane_coap_bytes_out_total", labels);
  // This is the only gauge, since active subscriptions go down as well as up; every other value
  // here only counts upward.
  m.connections_active = r.gauge("vorlane_coap_connections_active", labels);
  m.connections_total = r.counter("vorlane_coap_connections_total", labels);
  m.dds_samples_in = r.counter("vorlane_coap_dds_samples_in_total", labels);
  m.dds_samples_out = r.counter("vorlane_coap_dds_samples_out_total", labels);
  m.errors = r.counter("vorlane_coap_errors_total", labels);
  m.log_suppressed = r.counter("vorlane_coap_log_suppressed_total", labels);
  // No bucket bounds are passed here, so the histogram's buckets are whatever the registry uses by
  // default.
  m.request_duration = r.histogram("vorlane_coap_request_duration_seconds", labels);
  return m;
}

}  // namespace vorlane::bridge
