#pragma once
// How long each CoAP request took, and a sampled share of them as OTLP spans. One per endpoint, used
// from that endpoint's thread only: the sampler's state needs no lock, and an unsampled request costs
// two clock reads and a few atomic adds.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vorlane/bridge/daemon/endpoint.hpp"
#include "vorlane/bridge/message.hpp"
#include "vorlane/monitor/registry.hpp"
#include "vorlane/otlp/exporter.hpp"

namespace vorlane::bridge {

// One request in a hundred: enough to see what a busy bridge does without the spans costing more
// than the requests.
inline constexpr double kDefaultTraceRatio = 0.01;

struct TraceRatio {
  double ratio = kDefaultTraceRatio;
  // Set when the text was not a ratio and the default is used instead.
  std::optional<std::string> warning;
};

// OTEL_TRACES_SAMPLER_ARG: a decimal number from 0 to 1. Unset gives the default silently; anything
// else that is not such a number gives the default and a warning.
TraceRatio trace_ratio_from_text(const char* text);
TraceRatio trace_ratio_from_env();

class RequestTelemetry {
 public:
  using SteadyClock = std::chrono::steady_clock;

  struct Mark {
    SteadyClock::time_point start{};
    std::uint64_t wall_start_ns = 0;  // not 0 only when the request is traced
  };

  // latency may be null (nothing timed), exporter may be null (nothing traced). transport is written
  // into every span ("udp", "dtls").
  RequestTelemetry(std::shared_ptr<monitor::LabeledHistogram> latency,
                   std::shared_ptr<otlp::OtlpExporter> exporter, double ratio, std::string transport,
                   std::uint64_t seed);

  Mark begin() {
    Mark m{SteadyClock::now(), 0};
    if (tracing_ && next_random() <= threshold_) m.wall_start_ns = otlp::unix_now_ns();
    return m;
  }

  // The request as it was answered; response is the code of the answer sent, if any.
  void end(const Mark& mark, const CoapMessage& request,
           std::optional<std::pair<std::uint8_t, std::uint8_t>> response, const PeerAddress& peer) {
    const auto elapsed = SteadyClock::now() - mark.start;
    const auto ns =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    if (latency_) latency_->record(ns);
    if (mark.wall_start_ns != 0) record_span(mark.wall_start_ns, ns, request, response, peer);
  }

 private:
  // splitmix64: a few instructions per draw, and the draws of one endpoint need no lock.
  std::uint64_t next_random() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  void record_span(std::uint64_t wall_start_ns, std::uint64_t duration_ns, const CoapMessage& request,
                   std::optional<std::pair<std::uint8_t, std::uint8_t>> response, const PeerAddress& peer);

  std::shared_ptr<monitor::LabeledHistogram> latency_;
  std::shared_ptr<otlp::OtlpExporter> exporter_;
  bool tracing_ = false;
  std::uint64_t threshold_ = 0;
  std::uint64_t state_;
  std::string transport_;
};

}  // namespace vorlane::bridge
