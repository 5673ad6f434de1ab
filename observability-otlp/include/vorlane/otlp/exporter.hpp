#pragma once
// OTLP/HTTP exporter with JSON bodies: buffers spans, latency histograms and events and posts them
// to a collector over a plain TCP connection per request.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vorlane/foundation/event.hpp"
#include "vorlane/monitor/registry.hpp"

namespace vorlane::otlp {

using foundation::Event;
using monitor::Histogram;

struct OtlpConfig {
  std::string host;
  std::uint16_t port = 4318;
  std::chrono::nanoseconds timeout{0};  // socket read and write time-out; zero means none
  std::string service_name;
  std::string service_version;
  bool operator==(const OtlpConfig&) const = default;
};

enum class SpanKind : std::uint8_t { Internal = 1, Server = 2, Client = 3 };
enum class StatusCode : std::uint8_t { Unset = 0, Ok = 1, Error = 2 };

// OTLP/JSON writes text as stringValue and integers as intValue (a decimal string).
struct AttributeValue {
  std::variant<std::string, std::int64_t> value;

  AttributeValue(std::string text) : value(std::move(text)) {}
  AttributeValue(std::string_view text) : value(std::string(text)) {}
  AttributeValue(const char* text) : value(std::string(text)) {}
  AttributeValue(std::int64_t number) : value(number) {}
  AttributeValue(int number) : value(std::int64_t{number}) {}
  bool operator==(const AttributeValue&) const = default;
};
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

struct Span {
  std::string name;
  std::array<std::uint8_t, 16> trace_id{};
  std::array<std::uint8_t, 8> span_id{};
  std::optional<std::array<std::uint8_t, 8>> parent_span_id;
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  SpanKind kind = SpanKind::Internal;
  StatusCode status_code = StatusCode::Unset;
  std::optional<std::string> status_message;
  Attributes attributes;
};

// One cumulative data point of a latency histogram. The times are Unix nanoseconds: start_ns when
// counting began, time_ns when the values were read (both 0 when unknown).
struct HistogramPoint {
  Histogram histogram;
  Attributes attributes;
  std::uint64_t start_ns = 0;
  std::uint64_t time_ns = 0;
};

// One data point of a cumulative, monotonic counter.
struct SumPoint {
  std::string name;
  std::string unit = "1";
  Attributes attributes;
  std::uint64_t value = 0;
  std::uint64_t start_ns = 0;
  std::uint64_t time_ns = 0;
};

// An event as buffered: when it was recorded, in Unix nanoseconds.
struct LogRecord {
  Event event;
  std::uint64_t time_ns = 0;
};

struct OtlpError {
  enum class Kind { Io, Http, LockBroken };
  Kind kind = Kind::Io;
  std::string io_text;       // Io: the system error text
  std::uint16_t status = 0;  // Http: 0 when the status line was unreadable
  std::string body;          // Http: at most the first 256 characters of the response body

  static OtlpError io(std::string text) { return OtlpError{Kind::Io, std::move(text), 0, {}}; }
  static OtlpError http(std::uint16_t status, std::string body) {
    return OtlpError{Kind::Http, {}, status, std::move(body)};
  }

  static OtlpError lock_broken() { return OtlpError{Kind::LockBroken, {}, 0, {}}; }

  std::string message() const;
  bool operator==(const OtlpError&) const = default;
};

// The most response bytes kept; a collector that sends more is cut off there.
inline constexpr std::size_t kMaxResponseBytes = 64 * 1024;

class OtlpExporter final : public foundation::Sink {
 public:
  explicit OtlpExporter(OtlpConfig config) : config_(std::move(config)) {}

  const OtlpConfig& config() const { return config_; }

  // Spans beyond this many waiting for a flush are dropped and counted: a burst of sampled requests
  // must not grow the buffer without bound while the collector is slow or away.
  static constexpr std::size_t kDefaultMaxSpans = 4096;

  void record_span(Span span);
  void record_histogram(Histogram histogram);
  void record_histogram(HistogramPoint point);
  void record_sum(SumPoint point);
  // Stamps the event with the wall clock.
  void record(Event event) override;

  void set_max_spans(std::size_t max) { max_spans_.store(max, std::memory_order_relaxed); }
  // Spans dropped because the buffer was full.
  std::uint64_t spans_dropped() const { return spans_dropped_.load(std::memory_order_relaxed); }

  // Called at the start of every flush, outside the buffer lock, to record the current values of
  // cumulative metrics. Set it before the first flush; it is not synchronised with one in progress.
  void set_metric_source(std::function<void(OtlpExporter&)> source) { metric_source_ = std::move(source); }

  // Sends everything buffered (traces, then metrics, then logs) and empties the buffers. The first
  // failing post ends the flush; its records and those not yet sent are dropped.
  std::expected<void, OtlpError> flush();

  // One HTTP/1.1 POST of a JSON body to path; 2xx is success.
  std::expected<void, OtlpError> post(std::string_view path, std::string_view body) const;

 private:
  OtlpConfig config_;
  std::mutex mutex_;
  std::vector<Span> spans_;
  std::vector<HistogramPoint> histograms_;
  std::vector<SumPoint> sums_;
  std::vector<LogRecord> events_;
  std::atomic<std::size_t> max_spans_{kDefaultMaxSpans};
  std::atomic<std::uint64_t> spans_dropped_{0};
  std::function<void(OtlpExporter&)> metric_source_;
};

// Documents, built exactly as posted.
std::string traces_document(const OtlpConfig& config, std::span<const Span> spans);
std::string metrics_document(const OtlpConfig& config, std::span<const Histogram> histograms);
std::string metrics_document(const OtlpConfig& config, std::span<const HistogramPoint> histograms,
                             std::span<const SumPoint> sums);
std::string logs_document(const OtlpConfig& config, std::span<const Event> events);
std::string logs_document(const OtlpConfig& config, std::span<const LogRecord> records);

// Unix time in nanoseconds of the wall clock.
std::uint64_t unix_now_ns();

void push_resource(std::string& buffer, const OtlpExporter& exporter);
void push_resource(std::string& buffer, const OtlpConfig& config);
// JSON string escaping without the surrounding quotes.
void push_str_escaped(std::string& buffer, std::string_view text);
std::string bytes_to_hex(std::span<const std::uint8_t> bytes);

// Status and body excerpt of a raw HTTP response (status 0 when the status line is unreadable).
std::pair<std::uint16_t, std::string> parse_http_response(std::string_view raw);

}  // namespace vorlane::otlp
