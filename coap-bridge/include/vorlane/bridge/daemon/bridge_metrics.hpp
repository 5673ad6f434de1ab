#pragma once
// The bridge's own counters, updated lock-free by the CoAP threads and served at /metrics.

#include <memory>

#include "vorlane/monitor/registry.hpp"

namespace vorlane::bridge {

struct BridgeMetrics {
  std::shared_ptr<monitor::Counter> frames_in;
  std::shared_ptr<monitor::Counter> frames_out;
  std::shared_ptr<monitor::Counter> bytes_in;
  std::shared_ptr<monitor::Counter> bytes_out;
  std::shared_ptr<monitor::Gauge> connections_active;
  std::shared_ptr<monitor::Counter> connections_total;
  std::shared_ptr<monitor::Counter> dds_samples_in;
  std::shared_ptr<monitor::Counter> dds_samples_out;
  std::shared_ptr<monitor::Counter> errors;
  // Log lines a RateLimitedLog held back; a rising count means the log no longer shows every failure.
  std::shared_ptr<monitor::Counter> log_suppressed;
  // Time to handle one request, from its decoded datagram to the encoded answer.
  std::shared_ptr<monitor::LabeledHistogram> request_duration;

  // Registers help texts and the eleven metrics in the given registry, with the given labels (none for
  // plain CoAP, transport="dtls" for coaps://). ("register" itself is a reserved word.)
  static BridgeMetrics register_in(monitor::Registry& registry, const monitor::Labels& labels = {});
};

}  // namespace vorlane::bridge
