/*
 * Builds the OTLP/JSON request bodies for traces, metrics and logs by appending text straight into
 * one std::string through the push_* helpers, with no JSON library or intermediate tree. Each
 * public *_document function writes the same envelope of a resource (service name and version) and
 * a scope, then one entry per item. The overloads taking plain Histogram or Event values wrap them
 * into points or records with zero times and no labels, then delegate. Output is byte-exact with a
 * fixed field order, so the tests compare whole strings. Counts and timestamps are quoted decimal
 * strings; kind, status code, severity number, bounds and histogram sum, min and max are bare
 * numbers.
 */
#include <charconv>
#include <chrono>
#include <utility>
#include <vector>

#include "vorlane/foundation/text.hpp"
#include "vorlane/otlp/exporter.hpp"

namespace vorlane::otlp {
namespace {

template <typename T>
void push_int(std::string& b, T value) {
  // 24 bytes hold any 64-bit value (at most 20 digits, plus a sign for int64), so to_chars has
  // room and res.ptr marks the end of the written digits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  b.append(buf, res.ptr);
}

void push_string(std::string& b, std::string_view text) {
  b += '"';
  // Only the content is escaped; the surrounding quotes are added here.
  push_str_escaped(b, text);
  b += '"';
}

// Writes one OTLP KeyValue whose value is always a stringValue.
void push_attribute(std::string& b, std::string_view key, std::string_view value) {
  b += "{\"key\":";
  push_string(b, key);
  b += ",\"value\":{\"stringValue\":";
  push_string(b, value);
  b += "}}";
}

// A string alternative reuses push_attribute; anything else is read with std::get<std::int64_t>.
void push_typed_attribute(std::string& b, std::string_view key, const AttributeValue& value) {
  if (const auto* text = std::get_if<std::string>(&value.value)) {
    push_attribute(b, key, *text);
    return;
  }
  b += "{\"key\":";
  push_string(b, key);
  // int64 is a decimal string in OTLP/JSON, as JavaScript numbers cannot hold every value.
  b += ",\"value\":{\"intValue\":\"";
  push_int(b, std::get<std::int64_t>(value.value));
  b += "\"}}";
}

void push_attributes(std::string& b, const Attributes& attributes) {
  // Attributes keep their given order, and duplicate keys are written as they come.
  b += '[';
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) b += ',';
    push_typed_attribute(b, attributes[i].first, attributes[i].second);
  }
  b += ']';
}

void push_scope(std::string& b, const OtlpConfig& config) {
  // The scope name is fixed; its version is the service version from the config.
  b += "\"scope\":{\"name\":\"vorlane\",\"version\":";
  push_string(b, config.service_version);
  b += '}';
}

void push_span(std::string& b, const Span& s) {
  b += "{\"traceId\":\"";
  // IDs go out as lowercase hex: 16 trace bytes give 32 characters, 8 span bytes give 16.
  b += bytes_to_hex(s.trace_id);
  b += "\",\"spanId\":\"";
  b += bytes_to_hex(s.span_id);
  b += "\",\"name\":";
  push_string(b, s.name);
  b += ",\"kind\":";
  // Kind and status code are the enums' integer values, written unquoted.
  push_int(b, static_cast<int>(s.kind));
  b += ",\"startTimeUnixNano\":\"";
  push_int(b, s.start_ns);
  b += "\",\"endTimeUnixNano\":\"";
  push_int(b, s.end_ns);
  b += '"';
  // parentSpanId, the status message and the attributes key are left out entirely when absent or
  // empty rather than written as empty values; kMinimalSpanJson in the tests relies on this.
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
    b += ",\"attributes\":";
    push_attributes(b, s.attributes);
  }
  b += '}';
}

void push_times(std::string& b, std::uint64_t start_ns, std::uint64_t time_ns) {
  b += "\"startTimeUnixNano\":\"";
  push_int(b, start_ns);
  b += "\",\"timeUnixNano\":\"";
  push_int(b, time_ns);
  b += '"';
}

// The bounds are those of the stored buckets (10^i ns, i = 0..10), the ones Prometheus shows as "le";
// the last count holds what lies above 10 s, which no stored bucket keeps.
void push_histogram(std::string& b, const HistogramPoint& p) {
  const Histogram& h = p.histogram;
  b += "{\"name\":";
  push_string(b, h.name);
  // The unit is always ns, and aggregationTemporality 2 is OTLP's cumulative temporality.
  b += ",\"unit\":\"ns\",\"histogram\":{\"aggregationTemporality\":2,\"dataPoints\":[{";
  push_times(b, p.start_ns, p.time_ns);
  if (!p.attributes.empty()) {
    b += ",\"attributes\":";
    push_attributes(b, p.attributes);
  }
  b += ",\"count\":\"";
  push_int(b, h.count);
  b += "\",\"sum\":";
  push_int(b, h.sum);
  b += ",\"min\":";
  // With count zero, min may hold a stale value (the tests set 77), so 0 is written instead; max
  // is written as stored.
  push_int(b, h.count == 0 ? std::uint64_t{0} : h.min);
  b += ",\"max\":";
  push_int(b, h.max);
  b += ",\"explicitBounds\":[";
  // Bounds come from Histogram::bucket_bound, not from the data, so every histogram carries the
  // same list.
  for (std::size_t i = 0; i < Histogram::kBuckets; ++i) {
    if (i > 0) b += ',';
    push_int(b, Histogram::bucket_bound(i));
  }
  b += "],\"bucketCounts\":[";
  // Each stored count is followed by a comma, leaving room for the overflow count after the loop,
  // so the list has one entry more than the stored buckets.
  std::uint64_t bucketed = 0;
  for (std::size_t i = 0; i < h.buckets.size(); ++i) {
    b += '"';
    push_int(b, h.buckets[i]);
    b += "\",";
    bucketed += h.buckets[i];
  }
  b += '"';
  // The overflow entry is count minus what the buckets hold, clamped at 0. Example from the tests:
  // values 3, 5000000 and 20000000000 give count 3 and a bucket total of 2, so the last entry is
  // 1.
  push_int(b, h.count > bucketed ? h.count - bucketed : 0);
  b += "\"]}]}}";
}

void push_sum(std::string& b, const SumPoint& p) {
  b += "{\"name\":";
  push_string(b, p.name);
  b += ",\"unit\":";
  push_string(b, p.unit);
  // Sums are always written as cumulative and monotonic, with an integer value.
  b += ",\"sum\":{\"aggregationTemporality\":2,\"isMonotonic\":true,\"dataPoints\":[{";
  push_times(b, p.start_ns, p.time_ns);
  if (!p.attributes.empty()) {
    b += ",\"attributes\":";
    push_attributes(b, p.attributes);
  }
  b += ",\"asInt\":\"";
  push_int(b, p.value);
  b += "\"}]}}";
}

void push_event(std::string& b, const Event& e, std::uint64_t time_ns) {
  using foundation::Severity;
  // The defaults are INFO's severity number 9; WARN is 13 and ERROR 17. A severity outside the
  // three cases keeps INFO.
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
  b += "{\"timeUnixNano\":\"";
  push_int(b, time_ns);
  b += "\",\"severityNumber\":";
  push_int(b, number);
  b += ",\"severityText\":\"";
  b += text;
  b += "\",\"body\":{\"stringValue\":";
  push_string(b, e.message);
  b += "},\"attributes\":[";
  // component is always the first attribute, followed by the event's own string attributes in
  // order, so the array is never empty.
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
  // High nibble first, so 0xab becomes "ab"; an empty span gives an empty string.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t v : bytes) {
    out += kHex[v >> 4];
    out += kHex[v & 0xF];
  }
  return out;
}

std::uint64_t unix_now_ns() {
  // system_clock is wall-clock time and can jump if the clock is set, which suits timestamps but
  // not durations.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

void push_resource(std::string& b, const OtlpConfig& config) {
  b += "{\"attributes\":[";
  push_attribute(b, "service.name", config.service_name);
  b += ',';
  push_attribute(b, "service.version", config.service_version);
  b += "]}";
}

// Writes the exporter's current config, giving the same bytes as the config overload.
void push_resource(std::string& b, const OtlpExporter& exporter) {
  push_resource(b, exporter.config());
}

std::string traces_document(const OtlpConfig& config, std::span<const Span> spans) {
  std::string b;
  // The reserve is only an estimate to cut reallocations; longer output still grows the string.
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
  std::vector<HistogramPoint> points;
  points.reserve(histograms.size());
  // Plain histograms get no labels and start and time values of 0.
  for (const auto& h : histograms) points.push_back(HistogramPoint{h, {}, 0, 0});
  return metrics_document(config, points, {});
}

std::string metrics_document(const OtlpConfig& config, std::span<const HistogramPoint> histograms,
                             std::span<const SumPoint> sums) {
  std::string b;
  b.reserve(512 + 256 * (histograms.size() + sums.size()));
  b += "{\"resourceMetrics\":[{\"resource\":";
  push_resource(b, config);
  b += ",\"scopeMetrics\":[{";
  push_scope(b, config);
  b += ",\"metrics\":[";
  // first is shared by both loops so the first sum after any histograms still gets its comma.
  bool first = true;
  for (const auto& h : histograms) {
    if (!std::exchange(first, false)) b += ',';
    push_histogram(b, h);
  }
  for (const auto& sum : sums) {
    if (!std::exchange(first, false)) b += ',';
    push_sum(b, sum);
  }
  b += "]}]}]}";
  return b;
}

std::string logs_document(const OtlpConfig& config, std::span<const Event> events) {
  std::vector<LogRecord> records;
  records.reserve(events.size());
  // Events without a stamp get time 0, as kEventJson in the tests expects.
  for (const auto& e : events) records.push_back(LogRecord{e, 0});
  return logs_document(config, records);
}

std::string logs_document(const OtlpConfig& config, std::span<const LogRecord> records) {
  std::string b;
  b.reserve(512 + 200 * records.size());
  b += "{\"resourceLogs\":[{\"resource\":";
  push_resource(b, config);
  b += ",\"scopeLogs\":[{";
  push_scope(b, config);
  b += ",\"logRecords\":[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) b += ',';
    push_event(b, records[i].event, records[i].time_ns);
  }
  b += "]}]}]}";
  return b;
}

}  // namespace vorlane::otlp
