#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorlane/otlp/exporter.hpp"
#include "vorlane/testing/net.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::otlp {
namespace {

using foundation::Component;
using foundation::Severity;
using namespace std::chrono_literals;

const std::string kResource =
    "{\"attributes\":[{\"key\":\"service.name\",\"value\":{\"stringValue\":\"svc\"}},"
    "{\"key\":\"service.version\",\"value\":{\"stringValue\":\"1.2.3\"}}]}";
const std::string kScope = "\"scope\":{\"name\":\"vorlane\",\"version\":\"1.2.3\"}";

// The time-out defaults to 2 s; port 1 is used where no collector is expected to answer.
OtlpConfig config_for(std::uint16_t port, std::chrono::nanoseconds timeout = 2s) {
  return OtlpConfig{"127.0.0.1", port, timeout, "svc", "1.2.3"};
}

Span minimal_span() {
  Span s;
  s.name = "op";
  // Trace bytes 0..15 and span bytes a0..a7 give easily checked hex strings in the expected JSON.
  for (int i = 0; i < 16; ++i) s.trace_id[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 8; ++i) s.span_id[i] = static_cast<std::uint8_t>(0xa0 + i);
  s.start_ns = 1;
  s.end_ns = 2;
  return s;
}

// Sets every optional field, so the expected JSON shows parentSpanId, the status message and the
// attributes in their fixed order.
Span full_span() {
  Span s = minimal_span();
  s.name = "full";
  s.parent_span_id = std::array<std::uint8_t, 8>{0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7};
  s.start_ns = 1700000000000000000ULL;
  s.end_ns = 1700000000000000500ULL;
  s.kind = SpanKind::Server;
  s.status_code = StatusCode::Error;
  // The quotes exercise escaping inside the status message.
  s.status_message = "bad \"x\"";
  // Mixes string attributes with integer ones; 5683 and -9000000000 come out as quoted intValue
  // strings, the latter beyond 32 bits.
  s.attributes = {{"k", "v"}, {"peer", "10.0.0.1"}, {"port", 5683}, {"neg", std::int64_t{-9000000000}}};
  return s;
}

// The default kind and status code are written as 1 and 0, and neither parentSpanId nor attributes
// appear.
const std::string kMinimalSpanJson =
    "{\"traceId\":\"000102030405060708090a0b0c0d0e0f\",\"spanId\":\"a0a1a2a3a4a5a6a7\",\"name\":\"op\","
    "\"kind\":1,\"startTimeUnixNano\":\"1\",\"endTimeUnixNano\":\"2\",\"status\":{\"code\":0}}";
const std::string kFullSpanJson =
    "{\"traceId\":\"000102030405060708090a0b0c0d0e0f\",\"spanId\":\"a0a1a2a3a4a5a6a7\",\"name\":\"full\","
    "\"kind\":2,\"startTimeUnixNano\":\"1700000000000000000\",\"endTimeUnixNano\":\"1700000000000000500\","
    "\"parentSpanId\":\"b0b1b2b3b4b5b6b7\",\"status\":{\"code\":2,\"message\":\"bad \\\"x\\\"\"},"
    "\"attributes\":[{\"key\":\"k\",\"value\":{\"stringValue\":\"v\"}},"
    "{\"key\":\"peer\",\"value\":{\"stringValue\":\"10.0.0.1\"}},"
    "{\"key\":\"port\",\"value\":{\"intValue\":\"5683\"}},"
    "{\"key\":\"neg\",\"value\":{\"intValue\":\"-9000000000\"}}]}";

// Worked bucket example: 3 falls in the bucket bounded by 10 (index 1), 5000000 in the one bounded
// by 10000000 (index 7), and 20000000000 lies above 10 s, so it reaches only the count and the
// last entry is 1. The sum is 20005000003.
Histogram sample_histogram() {
  Histogram h("write_latency");
  for (std::uint64_t v : {3ULL, 5000000ULL, 20000000000ULL}) h.record(v);
  return h;
}

const std::string kHistogramJson =
    "{\"name\":\"write_latency\",\"unit\":\"ns\",\"histogram\":{\"aggregationTemporality\":2,\"dataPoints\":["
    "{"
    "\"startTimeUnixNano\":\"0\",\"timeUnixNano\":\"0\",\"count\":\"3\",\"sum\":20005000003,\"min\":3,"
    "\"max\":20000000000,\"explicitBounds\":[1,10,100,1000,10000,100000,1000000,10000000,100000000,"
    "1000000000,10000000000],\"bucketCounts\":[\"0\",\"1\",\"0\",\"0\",\"0\",\"0\",\"0\",\"1\",\"0\",\"0\","
    "\"0\","
    "\"1\"]}]}}";

// The topic value carries quotes and a tab to exercise escaping in attributes.
Event sample_event() {
  return Event(Severity::Warn, Component::Discovery, "qos.incompatible.offered")
      .with_attr("topic", "T\"1\"\t")
      .with_attr("policy", "reliability");
}

// component comes first, then the event's attributes in insertion order; the time is 0 because the
// event has no stamp.
const std::string kEventJson =
    "{\"timeUnixNano\":\"0\",\"severityNumber\":13,\"severityText\":\"WARN\","
    "\"body\":{\"stringValue\":\"qos.incompatible.offered\"},\"attributes\":["
    "{\"key\":\"component\",\"value\":{\"stringValue\":\"discovery\"}},"
    "{\"key\":\"topic\",\"value\":{\"stringValue\":\"T\\\"1\\\"\\t\"}},"
    "{\"key\":\"policy\",\"value\":{\"stringValue\":\"reliability\"}}]}";

// Wraps item JSON in the fixed envelope the document functions write, so whole documents can be
// compared.
std::string traces_json(const std::string& spans) {
  return "{\"resourceSpans\":[{\"resource\":" + kResource + ",\"scopeSpans\":[{" + kScope + ",\"spans\":[" +
         spans + "]}]}]}";
}
std::string metrics_json(const std::string& metrics) {
  return "{\"resourceMetrics\":[{\"resource\":" + kResource + ",\"scopeMetrics\":[{" + kScope +
         ",\"metrics\":[" + metrics + "]}]}]}";
}
std::string logs_json(const std::string& records) {
  return "{\"resourceLogs\":[{\"resource\":" + kResource + ",\"scopeLogs\":[{" + kScope +
         ",\"logRecords\":[" + records + "]}]}]}";
}

TEST(OtlpText, HexAndEscaping) {
  // 0x0f and 0xab check that each nibble maps separately and in lowercase.
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(bytes_to_hex(bytes), "000fabff");
  EXPECT_EQ(bytes_to_hex(std::span<const std::uint8_t>()), "");

  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\t", "\\n\\r\\t"},
      {std::string("\x01\x1b\x1f", 3), "\\u0001\\u001b\\u001f"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x7f\xc3\xa9/", "\x7f\xc3\xa9/"},
  };
  for (const auto& c : cases) {
    // The prefix checks that escaping appends to the buffer instead of replacing it.
    std::string b = "=";
    push_str_escaped(b, c.in);
    EXPECT_EQ(b, "=" + c.out);
  }
  std::string resource;
  push_resource(resource, OtlpExporter(config_for(1)));
  EXPECT_EQ(resource, kResource);
}

TEST(OtlpDocuments, AreByteExact) {
  const OtlpConfig cfg = config_for(1);
  const std::vector<Span> spans = {minimal_span(), full_span()};
  // Two spans check the comma separator as well as both the minimal and full layouts.
  EXPECT_EQ(traces_document(cfg, spans), traces_json(kMinimalSpanJson + "," + kFullSpanJson));

  Histogram empty("idle");
  empty.min = 77;  // a stale minimum must not leak out while nothing was counted
  empty.max = 0;
  // The plain-Histogram overload gives zero times and no attributes; the empty one shows twelve
  // zero counts, one more than the bounds.
  const std::vector<Histogram> histograms = {sample_histogram(), empty};
  EXPECT_EQ(
      metrics_document(cfg, histograms),
      metrics_json(kHistogramJson +
                   ",{\"name\":\"idle\",\"unit\":\"ns\",\"histogram\":{\"aggregationTemporality\":2,"
                   "\"dataPoints\":[{\"startTimeUnixNano\":\"0\",\"timeUnixNano\":\"0\",\"count\":\"0\","
                   "\"sum\":0,\"min\":0,\"max\":0,\"explicitBounds\":[1,10,100,1000,10000,100000,1000000,"
                   "10000000,100000000,1000000000,10000000000],\"bucketCounts\":[\"0\",\"0\",\"0\",\"0\","
                   "\"0\",\"0\",\"0\",\"0\",\"0\",\"0\",\"0\",\"0\"]}]}}"));

  // Cumulative points carry their times and labels; counters are monotonic sums.
  Histogram one("vorlane_coap_request_duration");
  // 50 ns lies above bound 10 and within 100, so bucketCounts has its 1 at index 2.
  one.record(50);
  const std::vector<HistogramPoint> points = {HistogramPoint{one, {{"transport", "dtls"}}, 100, 200}};
  // The first sum has no labels, so its attributes key is left out; the zero value of the second
  // is still written.
  const std::vector<SumPoint> sums = {SumPoint{"writes", "1", {}, 7, 100, 200},
                                      SumPoint{"notes", "1", {{"transport", "dtls"}}, 0, 100, 200}};
  EXPECT_EQ(
      metrics_document(cfg, points, sums),
      metrics_json("{\"name\":\"vorlane_coap_request_duration\",\"unit\":\"ns\",\"histogram\":{"
                   "\"aggregationTemporality\":2,\"dataPoints\":[{\"startTimeUnixNano\":\"100\","
                   "\"timeUnixNano\":\"200\",\"attributes\":[{\"key\":\"transport\",\"value\":{"
                   "\"stringValue\":\"dtls\"}}],\"count\":\"1\",\"sum\":50,\"min\":50,\"max\":50,"
                   "\"explicitBounds\":[1,10,100,1000,10000,100000,1000000,10000000,100000000,1000000000,"
                   "10000000000],\"bucketCounts\":[\"0\",\"0\",\"1\",\"0\",\"0\",\"0\",\"0\",\"0\","
                   "\"0\",\"0\",\"0\",\"0\"]}]}},"
                   "{\"name\":\"writes\",\"unit\":\"1\",\"sum\":{\"aggregationTemporality\":2,"
                   "\"isMonotonic\":true,\"dataPoints\":[{\"startTimeUnixNano\":\"100\",\"timeUnixNano\":"
                   "\"200\",\"asInt\":\"7\"}]}},"
                   "{\"name\":\"notes\",\"unit\":\"1\",\"sum\":{\"aggregationTemporality\":2,"
                   "\"isMonotonic\":true,\"dataPoints\":[{\"startTimeUnixNano\":\"100\",\"timeUnixNano\":"
                   "\"200\",\"attributes\":[{\"key\":\"transport\",\"value\":{\"stringValue\":\"dtls\"}}],"
                   "\"asInt\":\"0\"}]}}"));

  const std::vector<Event> events = {
      sample_event(),
      Event(Severity::Info, Component::Dcps, "user_writer.created"),
      Event(Severity::Error, Component::User, std::string("ctl\x01", 4)),
  };
  EXPECT_EQ(
      logs_document(cfg, events),
      logs_json(kEventJson + ",{\"timeUnixNano\":\"0\",\"severityNumber\":9,\"severityText\":\"INFO\","
                             "\"body\":{\"stringValue\":\"user_writer.created\"},\"attributes\":["
                             "{\"key\":\"component\",\"value\":{\"stringValue\":\"dcps\"}}]}"
                             ",{\"timeUnixNano\":\"0\",\"severityNumber\":17,\"severityText\":\"ERROR\","
                             "\"body\":{\"stringValue\":\"ctl\\u0001\"},\"attributes\":["
                             "{\"key\":\"component\",\"value\":{\"stringValue\":\"user\"}}]}"));

  const std::vector<LogRecord> records = {LogRecord{sample_event(), 1700000000123456789ULL}};
  std::string stamped = kEventJson;
  // The first quoted "0" in kEventJson is the timeUnixNano value, so replacing it gives the
  // expected text for the stamped record.
  stamped.replace(stamped.find("\"0\""), 3, "\"1700000000123456789\"");
  EXPECT_EQ(logs_document(cfg, records), logs_json(stamped));
}

TEST(OtlpExporter, SpansBeyondTheBoundAreDroppedAndCounted) {
  OtlpExporter exporter(config_for(1));
  // With a cap of 2, the last 3 of 5 spans are dropped and counted.
  exporter.set_max_spans(2);
  for (int i = 0; i < 5; ++i) exporter.record_span(minimal_span());
  EXPECT_EQ(exporter.spans_dropped(), 3u);
  // The failed flush empties the buffer, so there is room again.
  EXPECT_FALSE(exporter.flush().has_value());
  exporter.record_span(minimal_span());
  // The drop counter is not reset by flush, and the new span fits.
  EXPECT_EQ(exporter.spans_dropped(), 3u);
}

TEST(OtlpResponse, StatusAndBodyExcerpt) {
  struct Case {
    std::string raw;
    std::uint16_t status;
    std::string body;
  };
  // A body longer than 256 bytes checks the cut.
  const std::string long_body(300, 'x');
  std::string wide;  // 300 two-byte characters: the cut counts characters, not bytes
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";
  // In order: a head with only the status; extra header lines skipped; a cut by characters; no
  // newline, hence no status; a leading plus; out-of-range and negative values giving 0; a missing
  // status word giving 0 while the body still parses; leading spaces and a tab; invalid UTF-8
  // replaced; empty input.
  const std::vector<Case> cases = {
      {"HTTP/1.1 202 Accepted\r\n\r\n", 202, ""},
      {"HTTP/1.1 400 Bad Request\r\nX: y\r\n\r\n" + long_body, 400, long_body.substr(0, 256)},
      {"HTTP/1.0 500 Oops\r\n\r\n" + wide, 500, wide.substr(0, 512)},
      {"HTTP/1.1 202 Accepted", 0, ""},
      {"HTTP/1.1 +204 No Content\r\n\r\n", 204, ""},
      {"HTTP/1.1 65536 Big\r\n\r\n", 0, ""},
      {"HTTP/1.1 -1 Neg\r\n\r\n", 0, ""},
      {"HTTP/1.1\r\n\r\nbody", 0, "body"},
      {"  HTTP/1.1 \t 201\n", 201, ""},
      {"HTTP/1.1 503 X\r\n\r\nbad\xff", 503, "bad\xef\xbf\xbd"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    auto [status, body] = parse_http_response(c.raw);
    EXPECT_EQ(status, c.status) << c.raw;
    EXPECT_EQ(body, c.body) << c.raw;
  }
}

TEST(OtlpError, Messages) {
  // Each kind prefixes its text: "io: ", "http status" with the number, or a fixed lock-broken
  // message.
  EXPECT_EQ(OtlpError::io("Connection refused (os error 111)").message(),
            "io: Connection refused (os error 111)");
  EXPECT_EQ(OtlpError::http(400, "nope").message(), "http status 400: nope");
  EXPECT_EQ(OtlpError::lock_broken().message(), "exporter buffer lock broken");
}

// A loopback listener the test controls directly, for collectors that misbehave.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is left at 0, so the kernel chooses the port; getsockname below reads it back.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The kernel completes handshakes on its own, so a client's connect can succeed without accept
    // ever being called.
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // True when a connection is waiting to be accepted within the wait.
  bool pending(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }
  // Returns -1 on failure, which the caller checks.
  int accept_one() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(OtlpExporterNet, EmptyFlushOpensNoConnection) {
  RawListener listener;
  OtlpExporter exporter(config_for(listener.port()));
  // There are no records, so flush succeeds without posting, and pending confirms no connection
  // arrived within 100 ms.
  EXPECT_TRUE(exporter.flush().has_value());
  EXPECT_FALSE(listener.pending(100ms));
}

TEST(OtlpExporterNet, RefusedConnectionIsIo) {
  // free_tcp_port is expected to give a port with no listener, so connect is refused.
  const std::uint16_t port = testing::free_tcp_port();
  OtlpExporter exporter(config_for(port));
  exporter.record(Event(Severity::Info, Component::Dcps, "user_reader.created"));
  auto r = exporter.flush();
  ASSERT_FALSE(r.has_value());
  // The io text is the OS error text with its number, as os_error_text formats it.
  EXPECT_EQ(r.error(), OtlpError::io("Connection refused (os error 111)"));
  EXPECT_TRUE(exporter.flush().has_value()) << "records of a failed flush are dropped, not kept";
}

TEST(OtlpExporterNet, SilentCollectorTimesOut) {
  RawListener listener;  // the kernel completes the handshake; nobody ever answers
  OtlpExporter exporter(config_for(listener.port(), 300ms));
  const auto t0 = std::chrono::steady_clock::now();
  // post is called directly with a tiny body; the 300 ms receive time-out ends the wait for a
  // reply that never comes.
  auto r = exporter.post("/v1/logs", "{}");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, OtlpError::Kind::Io);
  // The failure shows as EAGAIN's text rather than ETIMEDOUT because it comes from the receive
  // time-out, not from connect.
  EXPECT_EQ(r.error().io_text, "Resource temporarily unavailable (os error 11)");
  // A loose bound that a slow machine still meets, while an unbounded wait would fail it.
  EXPECT_LT(took, 5s);
}

TEST(OtlpExporterNet, EndlessResponseIsCutOff) {
  RawListener listener;
  std::thread hostile([&] {
    // An ASSERT inside the thread only returns from the lambda; the test then fails without
    // aborting.
    const int c = listener.accept_one();
    ASSERT_GE(c, 0);
    const std::string head = "HTTP/1.1 500 Flood\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string chunk(4096, 'y');
    // Bounded: 64 MiB at most, far beyond what the client may keep; it stops when the client hangs up.
    for (int i = 0; i < 16384; ++i) {
      // A send error after the client hangs up at its size cap ends the flood.
      if (::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    }
    ::close(c);
  });
  OtlpExporter exporter(config_for(listener.port(), 2s));
  auto r = exporter.post("/v1/metrics", "{}");
  // post closes its socket before returning, which is what lets the flooding loop stop so join can
  // finish.
  hostile.join();
  ASSERT_FALSE(r.has_value());
  // The excerpt is the first 256 characters of the flooded body, so the cap still leaves the
  // client a parseable response.
  EXPECT_EQ(r.error(), OtlpError::http(500, std::string(256, 'y')));
}

// Reads a whole file as bytes; a missing file gives an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The python3 http.server stand-in for a collector.
class Recorder {
 public:
  // Starts the recorder script with the output directory, the status to answer with and the reply
  // body.
  Recorder(int status, const std::string& reply)
      : process_({"python3", std::string(VORLANE_MODULE_DIR) + "/tests/otlp_recorder.py",
                  dir_.path().string(), std::to_string(status), reply}) {
    // The port is the word after "listening " in the process output; if it does not appear within
    // 10 s, port_ stays 0, which the tests assert against.
    if (process_.wait_for_output("listening ", 10s)) {
      std::istringstream in(process_.current_out());
      std::string word;
      in >> word >> port_;
    }
  }
  std::uint16_t port() const { return port_; }
  // Waits until request n has been fully recorded.
  bool wait_for(int n) {
    // Up to 500 checks 10 ms apart, about 5 s; the path file serves as the sign that request n is
    // complete.
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(file(n, "path"))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string get(int n, const char* part) const { return slurp(file(n, part)); }
  int count() const {
    int n = 0;
    while (std::filesystem::exists(file(n + 1, "path"))) ++n;
    return n;
  }

 private:
  // Request n's parts are files named n.path, n.head, n.body and n.json.
  std::filesystem::path file(int n, const char* part) const {
    return dir_.path() / (std::to_string(n) + "." + part);
  }
  // dir_ is declared before process_ so it is built before its path is passed to the process in
  // the constructor.
  testing::TempDir dir_;
  testing::BackgroundProcess process_;
  std::uint16_t port_ = 0;
};

TEST(OtlpExporterNet, FlushPostsThreeDocumentsToARealHttpServer) {
  VORLANE_REQUIRE_PROGRAM("python3");
  Recorder server(202, "");
  ASSERT_NE(server.port(), 0);
  OtlpExporter exporter(config_for(server.port()));
  exporter.record_span(minimal_span());
  exporter.record_span(full_span());
  exporter.record(sample_event());
  int sourced = 0;
  // The source is called at the start of every flush, but records the histogram only on its first
  // call.
  exporter.set_metric_source([&](OtlpExporter& e) {
    // Cumulative values are read at each flush, so every flush has a metrics document.
    if (++sourced == 1) e.record_histogram(sample_histogram());
  });
  // Taken after the event was stamped in record, so the stamp must not exceed it.
  const std::uint64_t before = unix_now_ns();
  ASSERT_TRUE(exporter.flush().has_value());
  // Three posts are expected: traces, metrics, then logs.
  ASSERT_TRUE(server.wait_for(3));

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/v1/traces", traces_json(kMinimalSpanJson + "," + kFullSpanJson)},
      {"/v1/metrics", metrics_json(kHistogramJson)},
      {"/v1/logs", logs_json(kEventJson)},
  };
  for (int i = 0; i < 3; ++i) {
    const auto& [path, body] = expected[i];
    EXPECT_EQ(server.get(i + 1, "path"), path);
    // The head must match exactly, with Content-Length equal to the recorded body size.
    EXPECT_EQ(server.get(i + 1, "head"),
              "POST " + path +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: vorlane-otlp/0.1\r\n"
                  "Content-Type: application/json\r\nContent-Length: " +
                  std::to_string(server.get(i + 1, "body").size()) + "\r\nConnection: close\r\n\r\n");
    std::string got = server.get(i + 1, "body");
    if (path == "/v1/logs") {
      // Stamped when recorded: put the time back to the 0 of the expected text once it is checked.
      const std::string key = "\"timeUnixNano\":\"";
      const auto at = got.find(key) + key.size();
      const auto end = got.find('"', at);
      ASSERT_NE(end, std::string::npos);
      const std::uint64_t stamp = std::stoull(got.substr(at, end - at));
      EXPECT_LE(stamp, before);
      // The stamp must also be recent: within 60 s before before.
      EXPECT_GT(stamp, before - 60'000'000'000ULL);
      got.replace(at, end - at, "0");
    }
    EXPECT_EQ(got, body);
    // The recorder's json file for the request is expected to read roundtrip-ok.
    EXPECT_EQ(server.get(i + 1, "json"), "roundtrip-ok");
  }
  // The second flush calls the source again, which records nothing, so no post is made; the pause
  // gives any stray request time to show up.
  EXPECT_TRUE(exporter.flush().has_value());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.count(), 3) << "a flush after a successful one has nothing to send";
  EXPECT_EQ(sourced, 2);
}

TEST(OtlpExporterNet, FailedTracesPostDropsTheRestOfTheFlush) {
  VORLANE_REQUIRE_PROGRAM("python3");
  // A 304-character reply checks the 256-character cut of the error excerpt.
  const std::string reply = std::string(300, 'r') + "tail";
  Recorder server(400, reply);
  ASSERT_NE(server.port(), 0);
  OtlpExporter exporter(config_for(server.port()));
  exporter.record_span(minimal_span());
  exporter.record_histogram(sample_histogram());
  exporter.record(sample_event());
  auto r = exporter.flush();
  ASSERT_FALSE(r.has_value());
  // The traces post fails first, so the error is that HTTP 400.
  EXPECT_EQ(r.error(), OtlpError::http(400, reply.substr(0, 256)));
  ASSERT_TRUE(server.wait_for(1));
  EXPECT_EQ(server.get(1, "path"), "/v1/traces");
  // The metrics and logs of the failed flush were already swapped out and are gone, so this flush
  // has nothing to post and the server still saw only one request.
  EXPECT_TRUE(exporter.flush().has_value());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.count(), 1);
}

}  // namespace
}  // namespace vorlane::otlp
