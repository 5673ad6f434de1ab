/*
 * Turns one finished CoAP request into an OTLP server span. record_span names the span from the
 * method, or the raw code, and the joined Uri-Path. It tags the span with the message type,
 * response code, transport and peer, then hands it to the exporter. The constructor turns the
 * sampling ratio into a 64-bit threshold, and tracing is on only with an exporter and a positive
 * ratio. trace_ratio_from_text checks that ratio, and trace_ratio_from_env reads it from the
 * environment.
 */
#include "vorlane/bridge/daemon/request_telemetry.hpp"

#include <netinet/in.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "vorlane/bridge/option.hpp"
#include "vorlane/foundation/utf8.hpp"

namespace vorlane::bridge {
namespace {

// Request codes 0.01 to 0.07 by their detail; any other detail gives an empty view, which
// record_span replaces with the numeric code.
std::string_view method_name(std::uint8_t detail) {
  switch (detail) {
    case 1:
      return "GET";
    case 2:
      return "POST";
    case 3:
      return "PUT";
    case 4:
      return "DELETE";
    case 5:
      return "FETCH";
    case 6:
      return "PATCH";
    case 7:
      return "iPATCH";
    default:
      return {};
  }
}

// Formats the class, a dot and two detail digits: class 4 detail 4 gives "4.04", class 2 detail 5
// gives "2.05". It assumes a single-digit class and a detail below 100.
std::string code_text(std::uint8_t cls, std::uint8_t detail) {
  std::string out(1, static_cast<char>('0' + cls));
  out += '.';
  out += static_cast<char>('0' + detail / 10);
  out += static_cast<char>('0' + detail % 10);
  return out;
}

// Joins the Uri-Path options in order with '/' and no leading slash: "sensors" then "temp" gives
// "sensors/temp". With no Uri-Path the path is empty, and options with other numbers are skipped.
std::string path_of(const CoapMessage& m) {
  std::string path;
  bool first = true;
  for (const auto& o : m.options) {
    if (o.number != kOptionUriPath) continue;
    if (!std::exchange(first, false)) path += '/';
    if (const auto* b = std::get_if<Bytes>(&o.value.data)) {
      path += foundation::utf8_lossy(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
    } else if (const auto* s = std::get_if<std::string>(&o.value.data)) {
      path += foundation::utf8_lossy(*s);
    }
  }
  return path;
}

// Address text without the port, and the port, of a peer.
std::pair<std::string, int> host_and_port(const PeerAddress& peer) {
  std::string text = peer.to_string();
  int port = 0;
  // Splitting at the last colon keeps IPv6 colons in the host: "[::1]:5683" gives "::1" and 5683.
  // Without a colon the whole text is the host and the port stays 0, as it does when the digits
  // fail to parse.
  const auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    (void)std::from_chars(text.data() + colon + 1, text.data() + text.size(), port);
    text.resize(colon);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  }
  return {text, port};
}

}  // namespace

TraceRatio trace_ratio_from_text(const char* text) {
  TraceRatio r;
  if (text == nullptr) return r;
  const std::string_view v(text);
  double value = 0;
  // The whole text must be a number: "0.5" passes, while "0.5x", "nan", "-0.1" and "2" take the
  // warning path and leave r as default-constructed.
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc{} || end != v.data() + v.size() || !std::isfinite(value) || value < 0.0 ||
      value > 1.0) {
    r.warning = "OTEL_TRACES_SAMPLER_ARG '" + std::string(foundation::utf8_lossy(v)) +
                "' is not a ratio from 0 to 1; tracing 1 % of requests";
    return r;
  }
  r.ratio = value;
  return r;
}

TraceRatio trace_ratio_from_env() {
  // An unset variable gives a null pointer, which trace_ratio_from_text answers with a default
  // TraceRatio and no warning.
  return trace_ratio_from_text(std::getenv("OTEL_TRACES_SAMPLER_ARG"));
}

// The threshold is the ratio times 2^64: a ratio of 0.25 gives 2^62, so about a quarter of uniform
// 64-bit draws pass.
RequestTelemetry::RequestTelemetry(std::shared_ptr<monitor::LabeledHistogram> latency,
                                   std::shared_ptr<otlp::OtlpExporter> exporter, double ratio,
                                   std::string transport, std::uint64_t seed)
    : latency_(std::move(latency)),
      exporter_(std::move(exporter)),
      tracing_(exporter_ != nullptr && ratio > 0.0),
      state_(seed),
      transport_(std::move(transport)) {
  // A draw is traced when it is at most the threshold: ratio 1 lets every draw through.
  threshold_ = ratio >= 1.0 ? UINT64_MAX : static_cast<std::uint64_t>(std::ldexp(ratio, 64));
}

// Dereferences exporter_ without a check, so it needs an exporter to have been given.
void RequestTelemetry::record_span(std::uint64_t wall_start_ns, std::uint64_t duration_ns,
                                   const CoapMessage& request,
                                   std::optional<std::pair<std::uint8_t, std::uint8_t>> response,
                                   const PeerAddress& peer) {
  otlp::Span span;
  // All-zero ids are invalid in OTLP; a zero draw is as good as impossible but costs nothing to avoid.
  for (std::size_t i = 0; i < span.trace_id.size(); i += 8) {
    // The draw's bytes are copied in host byte order.
    const std::uint64_t r = next_random() | 1;
    std::memcpy(span.trace_id.data() + i, &r, 8);
  }
  const std::uint64_t id = next_random() | 1;
  std::memcpy(span.span_id.data(), &id, 8);
  span.start_ns = wall_start_ns;
  span.end_ns = wall_start_ns + duration_ns;
  span.kind = otlp::SpanKind::Server;
  const std::string path = path_of(request);
  // A GET to a/b names the span "GET a/b"; an unknown detail such as 0.08 gives "0.08 a/b".
  std::string method(method_name(request.code_detail));
  if (method.empty()) method = code_text(request.code_class, request.code_detail);
  span.name = method + " " + path;
  span.attributes.reserve(8);
  span.attributes.emplace_back("coap.method", method);
  span.attributes.emplace_back("coap.path", path);
  // Any type other than CON is labelled NON.
  span.attributes.emplace_back("coap.type", request.message_type == kTypeCon ? "CON" : "NON");
  // Without a response, no response code attribute is added and the status keeps the span's
  // default.
  if (response) {
    span.attributes.emplace_back("coap.response_code", code_text(response->first, response->second));
    // A server's own failure is an error; a client's mistake (4.xx) is not the server's.
    if (response->first == 5) span.status_code = otlp::StatusCode::Error;
  }
  span.attributes.emplace_back("transport", transport_);
  auto [host, port] = host_and_port(peer);
  span.attributes.emplace_back("client.address", std::move(host));
  span.attributes.emplace_back("client.port", port);
  exporter_->record_span(std::move(span));
}

}  // namespace vorlane::bridge
