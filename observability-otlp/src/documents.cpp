#include <charconv>

#include "vorlane/foundation/text.hpp"
#include "vorlane/otlp/exporter.hpp"

namespace vorlane::otlp {
namespace {

template <typename T>
void push_int(std::string& b, T value) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  b.append(buf, res.ptr);
}

void push_string(std::string& b, std::string_view text) {
  b += '"';
  push_str_escaped(b, text);
  b += '"';
}

void push_attribute(std::string& b, std::string_view key, std::string_view value) {
  b += "{\"key\":";
  push_string(b, key);
  b += ",\"value\":{\"stringValue\":";
  push_string(b, value);
  b += "}}";
}

void push_scope(std::string& b, const OtlpConfig& config) {
  b += "\"scope\":{\"name\":\"vorlane\",\"version\":";
  push_string(b, config.service_version);
  b += '}';
}

void push_span(std::string& b, const Span& s) {
  b += "{\"traceId\":\"";
  b += bytes_to_hex(s.trace_id);
  b += "\",\"spanId\":\"";
  b += bytes_to_hex(s.span_id);
  b += "\",\"name\":";
  push_string(b, s.name);
  b += ",\"kind\":";
  push_int(b, static_cast<int>(s.kind));
  b += ",\"startTimeUnixNano\":\"";
  push_int(b, s.start_ns);
  b += "\",\"endTimeUnixNano\":\"";
  push_int(b, s.end_ns);
  b += '"';
  if (s.parent_span_id) {
    b += ",\"parentSpanId\":\"";
    b += bytes_to_hex(*s.parent_span_id);
    b += '"';
  }
  b += ",\"status\":{\"code\":";
  push_int(b, static_cast<int>(s.status_code));
  if (s.status_message) {
    b += ",\"message\":";
    push_string(b, *s.status_message);
  }
  b += '}';
  if (!s.attributes.empty()) {
    b += ",\"attributes\":[";
    for (std::size_t i = 0; i < s.attributes.size(); ++i) {
      if (i > 0) b += ',';
      push_attribute(b, s.attributes[i].first, s.attributes[i].second);
    }
    b += ']';
  }
  b += '}';
}

void push_histogram(std::string& b, const Histogram& h) {
  b += "{\"name\":";
  push_string(b, h.name);
  b += ",\"unit\":\"ns\",\"histogram\":{\"aggregationTemporality\":2,\"dataPoints\":[{"
       "\"startTimeUnixNano\":\"0\",\"timeUnixNano\":\"0\",\"count\":\"";
  push_int(b, h.count);
  b += "\",\"sum\":";
  push_int(b, h.sum);
  b += ",\"min\":";
  push_int(b, h.count == 0 ? std::uint64_t{0} : h.min);
  b += ",\"max\":";
  push_int(b, h.max);
  b += ",\"explicitBounds\":[1,10,100,1000,10000,100000,1000000,10000000,100000000,1000000000],"
       "\"bucketCounts\":[";
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    if (i > 0) b += ',';
    b += '"';
    push_int(b, h.buckets[i]);
    b += '"';
  }
  b += "]}]}}";
}

void push_event(std::string& b, const Event& e) {
  using foundation::Severity;
  int number = 9;
  const char* text = "INFO";
  switch (e.severity) {
    case Severity::Info:
      break;
    case Severity::Warn:
      number = 13;
      text = "WARN";
      break;
    case Severity::Error:
      number = 17;
      text = "ERROR";
      break;
  }
  b += "{\"timeUnixNano\":\"0\",\"severityNumber\":";
  push_int(b, number);
  b += ",\"severityText\":\"";
  b += text;
  b += "\",\"body\":{\"stringValue\":";
  push_string(b, e.message);
  b += "},\"attributes\":[";
  push_attribute(b, "component", foundation::component_name(e.component));
  for (const auto& [k, v] : e.attributes) {
    b += ',';
    push_attribute(b, k, v);
  }
  b += "]}";
}

}  // namespace

void push_str_escaped(std::string& b, std::string_view text) {
  foundation::push_json_escaped(b, text);
}

std::string bytes_to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t v : bytes) {
    out += kHex[v >> 4];
    out += kHex[v & 0xF];
  }
  return out;
}

void push_resource(std::string& b, const OtlpConfig& config) {
  b += "{\"attributes\":[";
  push_attribute(b, "service.name", config.service_name);
  b += ',';
  push_attribute(b, "service.version", config.service_version);
  b += "]}";
}

void push_resource(std::string& b, const OtlpExporter& exporter) {
  push_resource(b, exporter.config());
}

std::string traces_document(const OtlpConfig& config, std::span<const Span> spans) {
  std::string b;
  b.reserve(512 + 256 * spans.size());
  b += "{\"resourceSpans\":[{\"resource\":";
  push_resource(b, config);
  b += ",\"scopeSpans\":[{";
  push_scope(b, config);
  b += ",\"spans\":[";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i > 0) b += ',';
    push_span(b, spans[i]);
  }
  b += "]}]}]}";
  return b;
}

std::string metrics_document(const OtlpConfig& config, std::span<const Histogram> histograms) {
  std::string b;
  b.reserve(512 + 256 * histograms.size());
  b += "{\"resourceMetrics\":[{\"resource\":";
  push_resource(b, config);
  b += ",\"scopeMetrics\":[{";
  push_scope(b, config);
  b += ",\"metrics\":[";
  for (std::size_t i = 0; i < histograms.size(); ++i) {
    if (i > 0) b += ',';
    push_histogram(b, histograms[i]);
  }
  b += "]}]}]}";
  return b;
}

std::string logs_document(const OtlpConfig& config, std::span<const Event> events) {
  std::string b;
  b.reserve(512 + 200 * events.size());
  b += "{\"resourceLogs\":[{\"resource\":";
  push_resource(b, config);
  b += ",\"scopeLogs\":[{";
  push_scope(b, config);
  b += ",\"logRecords\":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i > 0) b += ',';
    push_event(b, events[i]);
  }
  b += "]}]}]}";
  return b;
}

}  // namespace vorlane::otlp
