// The daemon binary exporting to an OTLP/HTTP receiver of the test's own: spans of requests sent with
// libcoap's coap-client-notls, the request latency and DDS counters as metrics, warnings as log
// records, and a last flush when SIGTERM stops it. The documents are checked as a collector reads
// them: OTLP/JSON field names and value types.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.hpp"
#include "vorlane/testing/process.hpp"

namespace vorlane::bridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
// The libcoap client built without TLS, used both for one-off requests and as a long-running
// observer.
constexpr const char* kClient = "coap-client-notls";

// Accepts OTLP/HTTP posts on a free loopback port and keeps (path, body) of each; answers 200.
class OtlpReceiver {
 public:
  // One received request: the target path and Content-Length bytes of body.
  struct Post {
    std::string path;
    std::string body;
  };

  // Binds port 0 on loopback so the kernel picks a free port, then reads the port back with
  // getsockname. On any failure it returns before starting the thread and leaves port_ at 0, which
  // the tests assert against.
  OtlpReceiver() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ ends serve's loop within one 50 ms poll, or once the connection in hand is done.
  // The socket is closed only after the join, so serve never polls a closed descriptor.
  ~OtlpReceiver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, since serve appends from its own thread.
  std::vector<Post> posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  // The parsed bodies posted to path, in order.
  std::vector<json> documents(const std::string& path) {
    std::vector<json> out;
    for (const auto& p : posts())
      if (p.path == path) out.push_back(json::parse(p.body));
    return out;
  }

 private:
  // Handles one connection at a time and one request per connection. It reads the headers and
  // body, records a POST, replies 200 and closes, with no keep-alive.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop notice stop_. A timeout or a failed poll just goes
      // round again.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A 5 s receive timeout keeps a sender that stalls mid-request from holding the loop
      // forever.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string raw;
      char buf[8192];
      std::size_t head_end = std::string::npos;
      std::size_t length = 0;
      // Reads until the headers and Content-Length bytes of body are in, or until the peer closes
      // or times out. The body starts 4 bytes past head_end, the index of the blank line. With
      // head_end 116 and Content-Length 300, reading stops once raw holds 420 bytes.
      for (;;) {
        if (head_end != std::string::npos && raw.size() >= head_end + 4 + length) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos && (head_end = raw.find("\r\n\r\n")) != std::string::npos) {
          // Matched case-insensitively within the headers only. Without such a header, length
          // stays 0 and the body is taken as empty.
          static const std::regex kLength("Content-Length: *([0-9]+)", std::regex::icase);
          std::smatch m;
          const std::string head = raw.substr(0, head_end);
          if (std::regex_search(head, m, kLength)) length = std::stoul(m[1]);
        }
      }
      // Only POSTs whose headers arrived are recorded. The path is the request target between
      // "POST " and the next space, and the body is cut to length even if more bytes came.
      if (head_end != std::string::npos && raw.starts_with("POST ")) {
        const auto space = raw.find(' ', 5);
        std::lock_guard lock(mutex_);
        posts_.push_back(Post{raw.substr(5, space - 5), raw.substr(head_end + 4, length)});
      }
      // Every connection gets the same 200 with an empty JSON object, whatever it sent, so the
      // exporter always sees success.
      const std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Post> posts_;
};

// sensors/temp runs both ways, so it can be observed and written. ledcmd only feeds the DDS topic
// led.
const std::string kTopics =
    "topics:\n"
    "  - dds_name: \"sensors/temp\"\n"
    "    dds_type: \"peers::Blob\"\n"
    "    coap_uri_path: \"sensors/temp\"\n"
    "    direction: \"bidir\"\n"
    "  - dds_name: \"led\"\n"
    "    dds_type: \"peers::Blob\"\n"
    "    coap_uri_path: \"ledcmd\"\n"
    "    direction: \"in\"\n";

// OTLP/JSON carries 64-bit integers as decimal strings. This accepts only a non-empty string of
// digits, with no sign.
bool is_digits(const json& v) {
  return v.is_string() && !v.get<std::string>().empty() &&
         v.get<std::string>().find_first_not_of("0123456789") == std::string::npos;
}

// Lowercase hex of exactly the given length, rejecting all zeros, which OTLP treats as an invalid
// trace or span id.
bool is_hex(const json& v, std::size_t digits) {
  if (!v.is_string()) return false;
  const auto s = v.get<std::string>();
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string::npos &&
         s.find_first_not_of('0') != std::string::npos;
}

// Attributes as OTLP/JSON has them: key and a value holding exactly one of stringValue or intValue.
// Checks their shape and gives them as a flat map of texts.
std::map<std::string, std::string> attributes(const json& list) {
  std::map<std::string, std::string> out;
  EXPECT_TRUE(list.is_array()) << list;
  for (const auto& a : list) {
    EXPECT_TRUE(a.at("key").is_string()) << a;
    const auto& v = a.at("value");
    // A value object must hold exactly one kind of value.
    EXPECT_EQ(v.size(), 1u) << a;
    if (v.contains("stringValue")) {
      EXPECT_TRUE(v["stringValue"].is_string()) << a;
      out[a["key"]] = v["stringValue"].get<std::string>();
    } else {
      EXPECT_TRUE(v.contains("intValue")) << a;
      // int64 travels as a decimal string in OTLP/JSON.
      EXPECT_TRUE(is_digits(v["intValue"])) << a;
      // The int: prefix keeps integer values apart from strings in the flat map, which the
      // client.port check relies on.
      out[a["key"]] = "int:" + v["intValue"].get<std::string>();
    }
  }
  return out;
}

// The one scope's list of a document (spans, metrics or logRecords), after checking the resource.
json scope_items(const json& doc, const char* resource_key, const char* scope_key, const char* items_key) {
  // at throws when a key is missing, so a document lacking the expected structure fails the test.
  const auto& resources = doc.at(resource_key);
  EXPECT_EQ(resources.size(), 1u);
  const auto res = attributes(resources[0].at("resource").at("attributes"));
  EXPECT_EQ(res.at("service.name"), "vorlane-coap-bridged");
  const auto& scopes = resources[0].at(scope_key);
  EXPECT_EQ(scopes.size(), 1u);
  EXPECT_EQ(scopes[0].at("scope").at("name"), "vorlane");
  return scopes[0].at(items_key);
}

// Flattens the items of all documents, periodic flushes and the last one alike, into one list.
std::vector<json> all_items(const std::vector<json>& docs, const char* resource_key, const char* scope_key,
                            const char* items_key) {
  std::vector<json> out;
  for (const auto& d : docs)
    for (const auto& item : scope_items(d, resource_key, scope_key, items_key)) out.push_back(item);
  return out;
}

// Wall-clock nanoseconds since the Unix epoch, the base of OTLP timestamps. t0 and t1 taken with
// it bracket every timestamp the daemon exports.
std::uint64_t unix_now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(OtlpEndToEnd, RequestsBecomeSpansMetricsAndLogsUpToTheLastFlushAtSigterm) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  VORLANE_REQUIRE_PROGRAM("curl");
  OtlpReceiver receiver;
  ASSERT_NE(receiver.port(), 0);
  const std::uint64_t t0 = unix_now_ns();
  // The endpoint is a base URL, and the receiver sees the daemon's posts under /v1/traces,
  // /v1/metrics and /v1/logs. The sampler argument 1.0 makes every request traced.
  test::DaemonProcess daemon(
      kTopics, {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:" + std::to_string(receiver.port())},
                {"OTEL_TRACES_SAMPLER_ARG", "1.0"}});
  ASSERT_TRUE(daemon.running()) << daemon.err();

  // An observer, so that a sample is notified.
  testing::ProcessOptions observer_opts;
  observer_opts.timeout = 60s;
  // Observes sensors/temp for 50 s. Its registration GET is a request of its own, answered 2.05.
  // Waiting for one active connection makes sure the observer is registered before the POST it
  // must be notified of.
  testing::BackgroundProcess observer({kClient, "-s", "50", "-m", "get", daemon.uri("sensors/temp")},
                                      observer_opts);
  ASSERT_TRUE(testing::eventually([&] { return daemon.metric("vorlane_coap_connections_active") == 1; }));

  struct Case {
    std::string method, path, code;
    auto operator<=>(const Case&) const = default;
  };
  // Before the first periodic flush, and one more after it that the flush at SIGTERM carries.
  const std::vector<Case> early = {
      {"post", "sensors/temp", "2.04"}, {"put", "ledcmd", "2.04"}, {"get", "nowhere", "4.04"}};
  const Case last = {"post", "ledcmd", "2.04"};
  // Non-GET methods carry the payload hello. Only a timeout fails here; response codes are checked
  // later through the spans.
  auto send = [&](const Case& c) {
    testing::ProcessOptions opts;
    opts.timeout = 20s;
    std::vector<std::string> args{kClient, "-m", c.method};
    if (c.method != "get") args.insert(args.end(), {"-e", "hello"});
    args.push_back(daemon.uri(c.path));
    const auto r = testing::run_process(args, opts);
    EXPECT_FALSE(r.timed_out) << c.method << " " << c.path;
  };
  for (const auto& c : early) send(c);
  // The first periodic flush must arrive before the last request is sent, so that request can
  // reach the receiver only through the flush at SIGTERM.
  ASSERT_TRUE(testing::eventually([&] { return !receiver.documents("/v1/traces").empty(); }, 30s))
      << "no periodic flush; stderr:\n"
      << daemon.err();
  ASSERT_TRUE(testing::eventually([&] { return !receiver.documents("/v1/logs").empty(); }, 10s));
  // Counted now so the check below can prove that the stop added a traces document.
  const std::size_t traces_before_stop = receiver.documents("/v1/traces").size();
  send(last);
  const auto stopped = daemon.process().stop(SIGTERM, 30s);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  const std::uint64_t t1 = unix_now_ns();

  // Traces: one server span per request, the last one included.
  const auto traces = receiver.documents("/v1/traces");
  EXPECT_GT(traces.size(), traces_before_stop) << "the flush at SIGTERM sent no traces";
  const auto spans = all_items(traces, "resourceSpans", "scopeSpans", "spans");
  std::vector<Case> seen;
  std::set<std::string> trace_ids;
  for (const auto& s : spans) {
    // 32 and 16 hex digits: a 16-byte trace id and an 8-byte span id.
    EXPECT_TRUE(is_hex(s.at("traceId"), 32)) << s;
    EXPECT_TRUE(is_hex(s.at("spanId"), 16)) << s;
    trace_ids.insert(s["traceId"].get<std::string>());
    // 2 is the server kind in OTLP's span kind numbering.
    EXPECT_EQ(s.at("kind"), 2) << s;
    ASSERT_TRUE(is_digits(s.at("startTimeUnixNano")) && is_digits(s.at("endTimeUnixNano"))) << s;
    const auto start = std::stoull(s["startTimeUnixNano"].get<std::string>());
    const auto end = std::stoull(s["endTimeUnixNano"].get<std::string>());
    EXPECT_LE(t0, start);
    EXPECT_LE(start, end);
    EXPECT_LE(end, t1);
    EXPECT_TRUE(s.at("status").at("code").is_number_integer()) << s;
    const auto a = attributes(s.at("attributes"));
    EXPECT_EQ(a.at("transport"), "udp");
    EXPECT_EQ(a.at("client.address"), "127.0.0.1");
    EXPECT_TRUE(a.at("client.port").starts_with("int:")) << s;
    // The span name is the method and the path joined by a space. The method is then lowered to
    // match the -m spelling used in Case.
    EXPECT_EQ(s.at("name"), a.at("coap.method") + " " + a.at("coap.path"));
    std::string method = a.at("coap.method");
    for (auto& ch : method) ch = static_cast<char>(std::tolower(ch));
    seen.push_back(Case{method, a.at("coap.path"), a.at("coap.response_code")});
  }
  EXPECT_EQ(trace_ids.size(), spans.size()) << "every request is a trace of its own";
  std::vector<Case> expected = early;
  expected.push_back(last);
  // Five requests in all: the three early ones, the last one, and the observer's registration.
  expected.push_back(Case{"get", "sensors/temp", "2.05"});  // the observer's registration
  std::sort(expected.begin(), expected.end());
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, expected);

  // Metrics: cumulative, so the newest document holds the totals of the whole run.
  const auto metric_docs = receiver.documents("/v1/metrics");
  ASSERT_GE(metric_docs.size(), 2u) << "a periodic flush and the one at SIGTERM";
  std::map<std::string, json> metrics;
  // Indexed by name, so a metric missing from the last document fails the contains checks below.
  for (const auto& m : scope_items(metric_docs.back(), "resourceMetrics", "scopeMetrics", "metrics"))
    metrics[m.at("name")] = m;
  ASSERT_TRUE(metrics.contains("vorlane_coap_request_duration"));
  const auto& h = metrics["vorlane_coap_request_duration"];
  EXPECT_EQ(h.at("unit"), "ns");
  EXPECT_EQ(h.at("histogram").at("aggregationTemporality"), 2);
  const auto& point = h["histogram"].at("dataPoints").at(0);
  ASSERT_TRUE(is_digits(point.at("count")));
  // One observation per request, so the count equals the five expected spans.
  EXPECT_EQ(std::stoull(point["count"].get<std::string>()), expected.size());
  EXPECT_TRUE(point.at("sum").is_number());
  // Eleven bounds, powers of ten from 1 ns to 10 s. bucketCounts has one more entry for values
  // above the last bound.
  const json bounds = {1ULL,       10ULL,       100ULL,       1000ULL,       10000ULL,      100000ULL,
                       1000000ULL, 10000000ULL, 100000000ULL, 1000000000ULL, 10000000000ULL};
  EXPECT_EQ(point.at("explicitBounds"), bounds) << "the le bounds of /metrics, in ns";
  ASSERT_EQ(point.at("bucketCounts").size(), bounds.size() + 1);
  std::uint64_t bucketed = 0;
  for (const auto& b : point["bucketCounts"]) {
    ASSERT_TRUE(is_digits(b)) << b;
    bucketed += std::stoull(b.get<std::string>());
  }
  EXPECT_EQ(bucketed, expected.size());
  ASSERT_TRUE(is_digits(point.at("startTimeUnixNano")) && is_digits(point.at("timeUnixNano")));
  EXPECT_LE(std::stoull(point["startTimeUnixNano"].get<std::string>()),
            std::stoull(point["timeUnixNano"].get<std::string>()));
  // Each counter is checked as a cumulative, monotonic sum with an integer point. samples_in
  // counts the POST to sensors/temp, the PUT and the last POST to ledcmd; samples_out counts the
  // one notification to the observer.
  struct CounterCase {
    std::string name;
    std::uint64_t value;
  };
  // Three bodies written to DDS, one of them to the observed path.
  for (const auto& c : std::vector<CounterCase>{{"vorlane_coap_dds_samples_in", 3},
                                                {"vorlane_coap_dds_samples_out", 1},
                                                {"vorlane_coap_otlp_spans_dropped", 0}}) {
    ASSERT_TRUE(metrics.contains(c.name)) << c.name;
    const auto& sum = metrics[c.name].at("sum");
    EXPECT_EQ(sum.at("aggregationTemporality"), 2) << c.name;
    EXPECT_EQ(sum.at("isMonotonic"), true) << c.name;
    const auto& p = sum.at("dataPoints").at(0);
    ASSERT_TRUE(is_digits(p.at("asInt"))) << c.name;
    EXPECT_EQ(std::stoull(p["asInt"].get<std::string>()), c.value) << c.name;
  }

  // Logs: the warning about the unknown path, and no info lines.
  const auto records = all_items(receiver.documents("/v1/logs"), "resourceLogs", "scopeLogs", "logRecords");
  bool unknown_path = false;
  for (const auto& r : records) {
    // 13 and 17 are the OTLP severity numbers of WARN and ERROR, so any info record fails here.
    EXPECT_TRUE(r.at("severityNumber") == 13 || r.at("severityNumber") == 17) << r;
    EXPECT_TRUE(r.at("severityText") == "WARN" || r.at("severityText") == "ERROR") << r;
    ASSERT_TRUE(is_digits(r.at("timeUnixNano"))) << r;
    const auto t = std::stoull(r["timeUnixNano"].get<std::string>());
    EXPECT_LE(t0, t);
    EXPECT_LE(t, t1);
    const std::string body = r.at("body").at("stringValue");
    // The GET of nowhere was answered 4.04 and produced this warning, prefixed with the client's
    // address and port.
    if (body.find("unknown path: nowhere") != std::string::npos) {
      unknown_path = true;
      EXPECT_EQ(r["severityText"], "WARN");
      EXPECT_TRUE(body.starts_with("handle err from 127.0.0.1:")) << body;
    }
  }
  EXPECT_TRUE(unknown_path) << "no log record of the unknown path";
}

// A sampler argument that is not a ratio is reported, on standard error and as an OTLP log record.
TEST(OtlpEndToEnd, ABadSamplerArgumentIsReportedAsAWarning) {
  OtlpReceiver receiver;
  ASSERT_NE(receiver.port(), 0);
  // half cannot be read as a ratio. The daemon is only started and stopped, with no request in
  // between.
  test::DaemonProcess daemon(
      kTopics, {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://127.0.0.1:" + std::to_string(receiver.port())},
                {"OTEL_TRACES_SAMPLER_ARG", "half"}});
  ASSERT_TRUE(daemon.running()) << daemon.err();
  const auto stopped = daemon.process().stop(SIGTERM, 30s);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  const std::string warning =
      "[vorlane-coap-bridged] OTEL_TRACES_SAMPLER_ARG 'half' is not a ratio from 0 to 1; tracing 1 % of "
      "requests\n";
  EXPECT_NE(stopped.err.find(warning), std::string::npos) << stopped.err;
  const auto records = all_items(receiver.documents("/v1/logs"), "resourceLogs", "scopeLogs", "logRecords");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("severityText"), "WARN");
  // 23 is the length of the "[vorlane-coap-bridged] " prefix, and the extra 1 drops the trailing
  // newline, so the record body is the bare message.
  EXPECT_EQ(records[0].at("body").at("stringValue"), warning.substr(23, warning.size() - 24));
  EXPECT_TRUE(receiver.documents("/v1/traces").empty()) << "no request, no span";
}

}  // namespace
}  // namespace vorlane::bridge
