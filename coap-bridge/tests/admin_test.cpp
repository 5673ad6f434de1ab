/*
 * Tests the bridge's admin HTTP endpoint: metric registration and Prometheus text, catalog JSON
 * and string escaping, request-line and head parsing, routing and response rendering, and numeric
 * socket address parsing. The pure functions are checked against exact expected strings. The
 * AdminServer fixture runs serve_admin_endpoints on a free loopback port, sharing ready and stop
 * flags with its thread, and drives it with curl and raw sockets. Thread names read from /proc
 * confirm how many serving threads exist.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vorlane/bridge/daemon/admin.hpp"
#include "vorlane/bridge/daemon/bridge_metrics.hpp"
#include "vorlane/bridge/daemon/config.hpp"
#include "vorlane/bridge/daemon/socket_address.hpp"
#include "vorlane/monitor/prometheus.hpp"
#include "vorlane/testing/net.hpp"
#include "vorlane/testing/process.hpp"

namespace vorlane::bridge {
namespace {

using namespace std::chrono_literals;

// Body of the root path; the routing cases expect it whether or not the bridge is ready.
const std::string kIndex = "vorlane-coap-bridged\nendpoints: /catalog /dds /healthz /metrics\n";
// Catalog JSON expected for example_config: topics appear in config order with QoS nested under
// each, and no auth field appears at all.
const std::string kExampleCatalog =
    "{\"service\":\"vorlane-coap-bridged\",\"version\":\"1.0.0-rc.6\",\"topics\":[{\"dds_name\":"
    "\"SensorTemp\","
    "\"dds_type\":\"sensors::Temperature\",\"coap_uri_path\":\"sensors/temp\",\"direction\":\"out\",\"qos\":{"
    "\"reliability\":\"best_effort\",\"durability\":\"transient_local\",\"history_depth\":5}}]}";

// Dev defaults plus bearer auth and one outbound topic. The token is set so the catalog test can
// prove it never appears in the rendered JSON.
DaemonConfig example_config() {
  DaemonConfig cfg = default_for_dev();
  cfg.auth_mode = "bearer";
  cfg.bearer_token = "s3cr3t-t0ken";
  cfg.bearer_subject = "gateway";
  TopicConfig t;
  t.dds_name = "SensorTemp";
  t.dds_type = "sensors::Temperature";
  t.coap_uri_path = "sensors/temp";
  t.direction = "out";
  t.reliability = "best_effort";
  t.durability = "transient_local";
  t.history_depth = 5;
  cfg.topics.push_back(t);
  return cfg;
}

// Checks the full rendered text of a fresh registry, byte for byte, after a few updates.
TEST(BridgeMetrics, RegistersElevenMetricsWithHelpInTheBridgeRegistry) {
  monitor::Registry registry;
  BridgeMetrics m = BridgeMetrics::register_in(registry);
  // Gauges take signed adds, so +2 and then -1 renders as 1 below.
  m.frames_in->add(3);
  m.bytes_in->add(120);
  m.connections_active->add(2);
  m.connections_active->add(-1);
  m.errors->inc();
  m.log_suppressed->add(4);
  // 25'000 lands first in the 1e-4 bucket and sums to 0.000025, so durations are recorded in
  // nanoseconds.
  m.request_duration->record(25'000);
  const std::string text = monitor::render_prometheus(registry.snapshot());
  // Families come out sorted by name with HELP before TYPE. Untouched counters still appear with
  // value 0, and histogram buckets are cumulative up to +Inf.
  EXPECT_EQ(text,
            "# HELP vorlane_coap_bytes_in_total CoAP bytes received\n"
            "# TYPE vorlane_coap_bytes_in_total counter\nvorlane_coap_bytes_in_total 120\n"
            "# HELP vorlane_coap_bytes_out_total CoAP bytes sent\n"
            "# TYPE vorlane_coap_bytes_out_total counter\nvorlane_coap_bytes_out_total 0\n"
            "# HELP vorlane_coap_connections_active Active observe subscriptions\n"
            "# TYPE vorlane_coap_connections_active gauge\nvorlane_coap_connections_active 1\n"
            "# HELP vorlane_coap_connections_total Lifetime observe-setup attempts\n"
            "# TYPE vorlane_coap_connections_total counter\nvorlane_coap_connections_total 0\n"
            "# HELP vorlane_coap_dds_samples_in_total Samples written into DDS\n"
            "# TYPE vorlane_coap_dds_samples_in_total counter\nvorlane_coap_dds_samples_in_total 0\n"
            "# HELP vorlane_coap_dds_samples_out_total Samples emitted from DDS\n"
            "# TYPE vorlane_coap_dds_samples_out_total counter\nvorlane_coap_dds_samples_out_total 0\n"
            "# HELP vorlane_coap_errors_total Wire/codec errors\n"
            "# TYPE vorlane_coap_errors_total counter\nvorlane_coap_errors_total 1\n"
            "# HELP vorlane_coap_frames_in_total CoAP datagrams received\n"
            "# TYPE vorlane_coap_frames_in_total counter\nvorlane_coap_frames_in_total 3\n"
            "# HELP vorlane_coap_frames_out_total CoAP datagrams sent\n"
            "# TYPE vorlane_coap_frames_out_total counter\nvorlane_coap_frames_out_total 0\n"
            "# HELP vorlane_coap_log_suppressed_total Log lines suppressed by the rate limit\n"
            "# TYPE vorlane_coap_log_suppressed_total counter\nvorlane_coap_log_suppressed_total 4\n"
            "# HELP vorlane_coap_request_duration_seconds Time to handle one CoAP request\n"
            "# TYPE vorlane_coap_request_duration_seconds histogram\n"
            "vorlane_coap_request_duration_seconds_bucket{le=\"1e-9\"} 0\n"
            "vorlane_coap_request_duration_seconds_bucket{le=\"1e-8\"} 0\n"
            "vorlane_coap_request_duration_seconds_bucket{le=\"1e-7\"} 0\n"
            "vorlane_coap_request_duration_seconds_bucket{le=\"1e-6\"} 0\n"
            "vorlane_coap_request_duration_seconds_bucket{le=\"1e-5\"} 0\n"
            "vorlane_coap_request_duration_seconds_bucket{le=\"1e-4\"} 1\n"
            "vorlane_coap_request_duration_seconds_bucket{le=\"1e-3\"} 1\n"
            "vorlane_coap_request_duration_seconds_bucket{le=\"1e-2\"} 1\n"
            "vorlane_coap_request_duration_seconds_bucket{le=\"1e-1\"} 1\n"
            "vorlane_coap_request_duration_seconds_bucket{le=\"1e0\"} 1\n"
            "vorlane_coap_request_duration_seconds_bucket{le=\"1e1\"} 1\n"
            "vorlane_coap_request_duration_seconds_bucket{le=\"+Inf\"} 1\n"
            "vorlane_coap_request_duration_seconds_sum 0.000025\n"
            "vorlane_coap_request_duration_seconds_count 1\n");
  // Registering again (a second start in one process) hands out the same handles.
  EXPECT_EQ(BridgeMetrics::register_in(registry).frames_in, m.frames_in);

  // Runs whenever promtool is installed. In CI it runs even without that check, so a missing tool
  // does not quietly skip the test.
  if (testing::have_program("promtool") || testing::running_in_ci()) {
    testing::ProcessOptions opts;
    opts.stdin_text = text;
    auto res = testing::run_process({"promtool", "check", "metrics"}, opts);
    EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
    // Any output counts as a failure, because promtool prints its warnings even when the exit code
    // is 0.
    EXPECT_EQ(res.out + res.err, "");
  }
}

TEST(Catalog, RendersTopicsInOrderAndNeverTheSecrets) {
  const CatalogSnapshot catalog = CatalogSnapshot::from_config(example_config());
  EXPECT_EQ(catalog.render_json(), kExampleCatalog);
  // The bearer token set in example_config must not reach the catalog.
  EXPECT_EQ(catalog.render_json().find("s3cr3t"), std::string::npos);
  // With no topics the array is present and empty, not omitted.
  EXPECT_EQ(CatalogSnapshot::from_config(default_for_dev()).render_json(),
            "{\"service\":\"vorlane-coap-bridged\",\"version\":\"1.0.0-rc.6\",\"topics\":[]}");

  DaemonConfig odd = default_for_dev();
  TopicConfig t;
  t.dds_name = std::string("a\"b\nc\x01", 6);
  // Non-ASCII UTF-8 passes through unchanged while the backslash is doubled.
  t.dds_type = "\xc3\xa9\\";
  // A negative depth is rendered exactly as given, with no clamping.
  t.history_depth = -3;
  // A second topic left at its defaults shows them: empty strings, direction bidir and depth 0.
  TopicConfig second;
  second.dds_name = "second";
  odd.topics = {t, second};
  EXPECT_EQ(
      CatalogSnapshot::from_config(odd).render_json(),
      "{\"service\":\"vorlane-coap-bridged\",\"version\":\"1.0.0-rc.6\",\"topics\":["
      "{\"dds_name\":\"a\\\"b\\nc\\u0001\",\"dds_type\":\"\xc3\xa9\\\\\",\"coap_uri_path\":\"\","
      "\"direction\":\"bidir\",\"qos\":{\"reliability\":\"\",\"durability\":\"\",\"history_depth\":-3}},"
      "{\"dds_name\":\"second\",\"dds_type\":\"\",\"coap_uri_path\":\"\",\"direction\":\"bidir\",\"qos\":{"
      "\"reliability\":\"\",\"durability\":\"\",\"history_depth\":0}}]}");
}

TEST(Catalog, JsonStringEscaping) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"\"\\", "\\\"\\\\"},
      {"\t\n\r", "\\t\\n\\r"},
      {std::string("\x00\x1f", 2), "\\u0000\\u001f"},
      {"\x7f \xe2\x82\xac", "\x7f \xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    // The non-empty prefix proves push_json_str appends to the buffer rather than replacing it.
    std::string b = "x";
    push_json_str(b, c.in);
    EXPECT_EQ(b, "x" + c.out);
  }
}

TEST(AdminRouting, RequestLineToPath) {
  struct Case {
    std::string request, path;
  };
  // The query is dropped, leading blanks are skipped and words may be split by any whitespace,
  // including NO-BREAK SPACE. A missing target gives "/", a bare query gives an empty path, and
  // only the first kAdminHeadLimit bytes are read. That is why a target starting at that offset
  // gives "/" and a long one is cut to limit minus the 5 bytes of "GET /".
  const std::vector<Case> cases = {
      {"GET /healthz?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", "/healthz"},
      {"GET /metrics HTTP/1.1\r\n", "/metrics"},
      {"POST /metrics", "/metrics"},
      {"GET", "/"},
      {"GET\r\n/catalog", "/"},  // the target must be on the request line
      {"", "/"},
      {"\r\n", "/"},
      {"  GET \t /catalog  extra\r\n", "/catalog"},
      {"GET\xc2\xa0/catalog", "/catalog"},  // NO-BREAK SPACE separates words
      {"GET /\xff?q", "/\xef\xbf\xbd"},     // invalid UTF-8 replaced
      {"GET ?only-query", ""},
      {"GET " + std::string(kAdminHeadLimit - 4, ' ') + "/metrics", "/"},  // target beyond the head limit
      {"GET /" + std::string(kAdminHeadLimit + 100, 'a'), "/" + std::string(kAdminHeadLimit - 5, 'a')},
  };
  // Only the first 40 bytes of the request are printed on failure, to keep the long cases
  // readable.
  for (const auto& c : cases) EXPECT_EQ(admin_request_path(c.request), c.path) << c.request.substr(0, 40);
}

TEST(AdminRouting, HeadEndsAtTheFirstBlankLineWithinTheLimit) {
  struct Case {
    std::string received;
    AdminHeadState state;
    std::size_t length;
  };
  // Request line shared by every padded head built below.
  const std::string line = "GET / HTTP/1.1\r\n";
  // A header line that makes the whole head exactly `size` bytes, blank line included.
  const auto head_of = [&line](std::size_t size) {
    // 11 is the 7 bytes of "X-Pad: " plus the closing CRLF CRLF, so the resulting size includes
    // the blank line.
    return line + "X-Pad: " + std::string(size - line.size() - 11, 'p') + "\r\n\r\n";
  };
  // A head ends only at the first CRLF CRLF, and length counts up to it and never past it. A
  // terminated head of exactly kAdminHeadLimit bytes is complete, but kAdminHeadLimit bytes
  // without a terminator are already too large, while one byte fewer is still incomplete. In the
  // POST case, 17 bytes of request line plus 6 of header plus 2 give 25.
  const std::vector<Case> cases = {
      {"", AdminHeadState::kIncomplete, 0},
      {"GET / HTTP/1.1\r\n", AdminHeadState::kIncomplete, 0},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", AdminHeadState::kIncomplete, 0},
      {"GET / HTTP/1.1\n\n", AdminHeadState::kIncomplete, 0},  // bare LF does not end it
      {"GET / HTTP/1.1\r\n\r\n", AdminHeadState::kComplete, 18},
      {"POST / HTTP/1.1\r\nA: b\r\n\r\nbody\r\n\r\n", AdminHeadState::kComplete, 25},
      {"\r\n\r\n", AdminHeadState::kComplete, 4},
      {head_of(kAdminHeadLimit), AdminHeadState::kComplete, kAdminHeadLimit},
      {head_of(kAdminHeadLimit) + "more", AdminHeadState::kComplete, kAdminHeadLimit},
      {head_of(kAdminHeadLimit + 1), AdminHeadState::kTooLarge, 0},
      {std::string(kAdminHeadLimit - 1, 'x'), AdminHeadState::kIncomplete, 0},
      {std::string(kAdminHeadLimit, 'x'), AdminHeadState::kTooLarge, 0},
      {std::string(9 * 1024, 'x') + "\r\n\r\n", AdminHeadState::kTooLarge, 0},
  };
  // Guards the helper's arithmetic so the boundary cases really sit at the limit.
  ASSERT_EQ(head_of(kAdminHeadLimit).size(), kAdminHeadLimit);
  for (const auto& c : cases) {
    const AdminHeadScan scan = scan_admin_head(c.received);
    EXPECT_EQ(scan.state, c.state) << c.received.size() << " " << c.received.substr(0, 40);
    EXPECT_EQ(scan.length, c.length) << c.received.size() << " " << c.received.substr(0, 40);
  }
}

// The routing function is called directly with a registry, a catalog and a readiness flag, without
// any socket.
TEST(AdminRouting, RoutingTable) {
  monitor::Registry registry;
  // The single increment proves /metrics renders this registry live, not a fixed text.
  BridgeMetrics::register_in(registry).frames_in->inc();
  const CatalogSnapshot catalog = CatalogSnapshot::from_config(example_config());
  const std::string metrics = monitor::render_prometheus(registry.snapshot());
  struct Case {
    std::string request;
    bool ready;
    std::string status, type, body;
    std::string allow = "";
    bool omit_body = false;
  };
  const std::string plain = "text/plain; charset=utf-8";
  const std::string prom = "text/plain; version=0.0.4; charset=utf-8";
  // Readiness changes only /healthz, and HEAD on it keeps the 503. Paths match exactly and
  // case-sensitively. Any method other than GET and HEAD, in whatever case, is 405 with Allow. An
  // empty request line is 400.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1", true, "200 OK", plain, kIndex},
      {"GET", false, "200 OK", plain, kIndex},
      {"GET /catalog", true, "200 OK", "application/json", kExampleCatalog},
      {"GET /healthz", true, "200 OK", plain, "OK\n"},
      {"GET /healthz", false, "503 Service Unavailable", plain, "DOWN\n"},
      {"GET /metrics HTTP/1.1\r\n\r\n", true, "200 OK", prom, metrics},
      {"GET /metrics/", true, "404 Not Found", plain, ""},
      {"GET /Catalog", true, "404 Not Found", plain, ""},
      // HEAD: what GET answers, marked so that only the head is sent.
      {"HEAD /metrics HTTP/1.1\r\n\r\n", true, "200 OK", prom, metrics, "", true},
      {"HEAD /healthz", false, "503 Service Unavailable", plain, "DOWN\n", "", true},
      {"HEAD /nothing", true, "404 Not Found", plain, "", "", true},
      // Anything but a read is refused, on known and unknown paths alike.
      {"DELETE /metrics", true, "405 Method Not Allowed", plain, "", "GET, HEAD"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 9\r\n\r\nignored=1", true, "405 Method Not Allowed", plain,
       "", "GET, HEAD"},
      {"PUT /nothing", true, "405 Method Not Allowed", plain, "", "GET, HEAD"},
      {"get /healthz", true, "405 Method Not Allowed", plain, "", "GET, HEAD"},  // methods are case-sensitive
      {"GETX /healthz", true, "405 Method Not Allowed", plain, "", "GET, HEAD"},
      {"", true, "400 Bad Request", plain, ""},
      {"\r\n\r\n", true, "400 Bad Request", plain, ""},
  };
  for (const auto& c : cases) {
    // Each field is compared on its own so a failure names the field that differs.
    const AdminResponse r = route_admin_request(c.request, catalog, registry, c.ready);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.content_type, c.type) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    EXPECT_EQ(r.allow, c.allow) << c.request;
    EXPECT_EQ(r.omit_body, c.omit_body) << c.request;
  }
}

TEST(AdminRouting, RenderedResponses) {
  struct Case {
    AdminResponse response;
    std::string wire;
  };
  const std::string plain = "text/plain; charset=utf-8";
  // Every response states its Content-Length and closes the connection. Allow, when set, goes
  // between Content-Length and Connection. omit_body keeps the length of the body but sends no
  // body bytes.
  const std::vector<Case> cases = {
      {{"404 Not Found", plain, ""},
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {{"200 OK", plain, "OK\n"},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\nOK\n"},
      {{"200 OK", plain, "OK\n", "", true},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\n"},
      {{"405 Method Not Allowed", plain, "", "GET, HEAD"},
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
       "Allow: GET, HEAD\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_admin_response(c.response), c.wire) << c.response.status;
}

TEST(SocketAddress, ParsesNumericAddressesOnly) {
  struct Case {
    std::string text;
    bool ok;
    std::string shown;
  };
  // Accepted forms are dotted-quad IPv4 or bracketed IPv6, each with a decimal port from 0 to
  // 65535. Host names, the shorthand 127.1, a signed port, a missing port and unbracketed IPv6 all
  // fail with the same error text.
  const std::vector<Case> cases = {
      {"127.0.0.1:9090", true, "127.0.0.1:9090"},
      {"0.0.0.0:0", true, "0.0.0.0:0"},
      {"[::1]:65535", true, "[::1]:65535"},
      {"[::ffff:10.0.0.1]:80", true, "[::ffff:10.0.0.1]:80"},
      {"localhost:9090", false, ""},
      {"127.0.0.1", false, ""},
      {"127.0.0.1:65536", false, ""},
      {"127.0.0.1:+80", false, ""},
      {"127.1:80", false, ""},
      {"::1:80", false, ""},
      {"[::1]80", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto a = SocketAddress::parse(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (a) {
      // Accepted addresses print back in the same form they were given in.
      EXPECT_EQ(a->to_string(), c.shown);
    } else {
      EXPECT_EQ(a.error(), "invalid socket address syntax");
    }
  }
}

// Lists the comm name of each thread in this process, skipping the dot entries; an unreadable task
// directory gives an empty list.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    std::getline(in, n);
    names.push_back(n);
  }
  closedir(d);
  return names;
}

// A running admin endpoint on a free loopback port.
class AdminServer : public ::testing::Test {
 protected:
  // Metrics are registered before serving, so the endpoint renders the same handles the tests
  // update.
  void SetUp() override {
    registry_ = std::make_shared<monitor::Registry>();
    metrics_ = BridgeMetrics::register_in(*registry_);
    // The port is chosen up front so address_ and curl's URL both name it.
    port_ = testing::free_tcp_port();
    address_ = "127.0.0.1:" + std::to_string(port_);
    auto addr = SocketAddress::parse(address_);
    ASSERT_TRUE(addr.has_value());
    // ready_ and stop_ are shared with the serving thread, so a test can flip either one while the
    // thread runs.
    auto handle = serve_admin_endpoints(*addr, CatalogSnapshot::from_config(example_config()), registry_,
                                        ready_, stop_);
    // handle.error() is a std::error_code here, hence message().
    ASSERT_TRUE(handle.has_value()) << handle.error().message();
    handle_ = std::move(*handle);
  }
  // Raising stop_ before join lets the serving loop end so the join returns. A test that already
  // stopped and joined leaves the handle joined before TearDown runs.
  void TearDown() override {
    stop_->store(true);
    handle_.join();
  }

  // Five-second limit; -i keeps the status line and headers in the output, so it is compared
  // whole.
  testing::ProcessResult curl(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "-i", "--max-time", "5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://" + address_ + path);
    return testing::run_process(argv);
  }

  // A connected client socket, or -1; reads on it give up after 5 s.
  int connect_client() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // SO_RCVTIMEO bounds every recv on this socket, so a server that never answers fails the test
    // instead of hanging it.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
  }

  // Sends raw bytes (then half-closes when asked) and returns everything the server answers.
  std::string raw_exchange(const std::string& request, bool half_close) {
    const int fd = connect_client();
    std::string out;
    if (fd >= 0) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE.
      if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      // SHUT_WR sends end of stream, which is how a head without a blank line gets answered.
      if (half_close) ::shutdown(fd, SHUT_WR);
      char buf[4096];
      // Reads until close, error or timeout; 1000 reads of 4 KiB bound the total size.
      for (int i = 0; i < 1000; ++i) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (fd >= 0) ::close(fd);
    return out;
  }

  // Expected wire form of a full response, with Content-Length derived from the body.
  static std::string response(const std::string& status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }
  // What HEAD gets for the same resource: the length of the body, not the body.
  static std::string head_only(const std::string& status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  }
  // A 405 carries Allow between Content-Length and Connection, in the same order
  // render_admin_response uses.
  static std::string not_allowed() {
    return "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
           "0\r\n"
           "Allow: GET, HEAD\r\nConnection: close\r\n\r\n";
  }

  // Shared with the serving thread, which renders it on every /metrics request.
  std::shared_ptr<monitor::Registry> registry_;
  BridgeMetrics metrics_;
  // Starts true so /healthz answers 200 until a test clears it.
  std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port_ = 0;
  std::string address_;
  // Joined by TearDown, or earlier by a test that stops the server itself.
  foundation::JoinHandle handle_;
};

TEST_F(AdminServer, CurlGetsEveryRouteExactly) {
  VORLANE_REQUIRE_PROGRAM("curl");
  // These are set before the expected text is rendered, so the /metrics case compares against
  // these values.
  metrics_.frames_in->add(7);
  metrics_.connections_active->set(2);
  const std::string plain = "text/plain; charset=utf-8";
  const std::string prom = "text/plain; version=0.0.4; charset=utf-8";
  const std::string metrics_text = monitor::render_prometheus(registry_->snapshot());
  ASSERT_NE(metrics_text.find("vorlane_coap_frames_in_total 7\n"), std::string::npos);
  struct Case {
    std::string path;
    std::vector<std::string> extra;
    std::string expected;
  };
  // -I makes curl send HEAD, and -X with -d sends a body that must not matter. The 9 KiB header
  // pushes the head past kAdminHeadLimit, which draws 431.
  const std::vector<Case> cases = {
      {"/", {}, response("200 OK", plain, kIndex)},
      {"/?a=b", {}, response("200 OK", plain, kIndex)},
      {"/catalog", {}, response("200 OK", "application/json", kExampleCatalog)},
      {"/healthz", {}, response("200 OK", plain, "OK\n")},
      {"/healthz?x=1", {}, response("200 OK", plain, "OK\n")},
      {"/metrics", {}, response("200 OK", prom, metrics_text)},
      {"/metrics", {"-I"}, head_only("200 OK", prom, metrics_text)},
      {"/catalog", {"-I"}, head_only("200 OK", "application/json", kExampleCatalog)},
      {"/metrics/", {}, response("404 Not Found", plain, "")},
      {"/metrics", {"-X", "POST", "-d", "ignored=1"}, not_allowed()},
      {"/metrics", {"-X", "DELETE"}, not_allowed()},
      {"/nothing", {"-X", "PUT"}, not_allowed()},
      {"/healthz",
       {"-H", "X-Pad: " + std::string(9 * 1024, 'p')},
       response("431 Request Header Fields Too Large", plain, "")},
  };
  for (const auto& c : cases) {
    auto res = curl(c.path, c.extra);
    EXPECT_EQ(res.exit_code, 0) << c.path << ": " << res.err;
    EXPECT_EQ(res.out, c.expected) << c.path;
  }
  // One thread serves every connection.
  EXPECT_EQ(std::ranges::count(thread_names(), std::string("vorlane-coap-ad")), 1);
  // No thread with this second name is running either.
  EXPECT_EQ(std::ranges::count(thread_names(), std::string("vorlane-coap-aw")), 0);

  // Readiness is read on each request, so clearing it turns the live /healthz into 503.
  ready_->store(false);
  EXPECT_EQ(curl("/healthz").out, response("503 Service Unavailable", plain, "DOWN\n"));

  if (testing::have_program("promtool") || testing::running_in_ci()) {
    // The body as a real scraper gets it, straight into the real checker.
    testing::ProcessOptions opts;
    opts.stdin_text =
        testing::run_process({"curl", "-s", "--max-time", "5", "http://" + address_ + "/metrics"}).out;
    // Only the exit code is checked here; the exact body was compared above.
    auto check = testing::run_process({"promtool", "check", "metrics"}, opts);
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  }
}

TEST_F(AdminServer, RawRequestsAreAnsweredOnceTheirHeadIsComplete) {
  const std::string plain = "text/plain; charset=utf-8";
  const std::string healthz = "GET /healthz HTTP/1.1\r\n";
  // Header bytes that bring the head to exactly `size` bytes with the blank line.
  const auto padded = [&healthz](std::size_t size) {
    return healthz + "X-Pad: " + std::string(size - healthz.size() - 11, 'p') + "\r\n\r\n";
  };
  struct Case {
    std::string name, request;
    bool half_close;
    std::string expected;
  };
  // A half-close ends a head that has no blank line, and a connection closed without a byte gets
  // no answer at all. Heads at, over and well past the limit show that the 431 boundary matches
  // scan_admin_head.
  const std::vector<Case> cases = {
      {"no target", "GET\r\n\r\n", false, response("200 OK", plain, kIndex)},
      {"shut without a blank line", "GET /healthz\r\n", true, response("200 OK", plain, "OK\n")},
      {"shut without a byte", "", true, ""},
      {"head at the limit", padded(kAdminHeadLimit), false, response("200 OK", plain, "OK\n")},
      {"head one byte over", padded(kAdminHeadLimit + 1), false,
       response("431 Request Header Fields Too Large", plain, "")},
      {"9 KiB head", padded(9 * 1024), false, response("431 Request Header Fields Too Large", plain, "")},
      {"HEAD", "HEAD /healthz HTTP/1.1\r\n\r\n", false, head_only("200 OK", plain, "OK\n")},
      {"DELETE", "DELETE /healthz HTTP/1.1\r\n\r\n", false, not_allowed()},
      // Answered after the head, while most of the body is still on its way.
      {"POST with a large body",
       "POST /metrics HTTP/1.1\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'b'), false,
       not_allowed()},
      {"empty request line", "\r\n\r\n", false, response("400 Bad Request", plain, "")},
  };
  // The name labels any failure, since the requests themselves can be long.
  for (const auto& c : cases) EXPECT_EQ(raw_exchange(c.request, c.half_close), c.expected) << c.name;
}

TEST_F(AdminServer, SilentClientDoesNotDelayHealthz) {
  VORLANE_REQUIRE_PROGRAM("curl");
  // This connection never sends a byte, so its head stays incomplete until its deadline.
  const int silent = connect_client();
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(100ms);  // let the loop take the silent one first
  // curl's own limit, not a timing assertion: the loop answers while the silent one waits out its deadline.
  auto res = testing::run_process({"curl", "-s", "-S", "--max-time", "1", "http://" + address_ + "/healthz"});
  // A zero exit means curl got its answer within its 1 s limit.
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, "OK\n");
  ::close(silent);
}

TEST_F(AdminServer, StalledHalfHeadIsClosedAtItsDeadlineWithoutDelayingOthers) {
  VORLANE_REQUIRE_PROGRAM("curl");
  const int stalled = connect_client();
  ASSERT_GE(stalled, 0);
  // The clock starts once connect returns, before the partial head is sent.
  const auto connected = std::chrono::steady_clock::now();
  // Headers without the final blank line keep this head incomplete.
  const std::string half = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(stalled, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
  // Three answers while the stalled head is pending show the loop does not wait on it.
  for (int i = 0; i < 3; ++i) {
    auto res =
        testing::run_process({"curl", "-s", "-S", "--max-time", "1", "http://" + address_ + "/healthz"});
    EXPECT_EQ(res.exit_code, 0) << res.err;
    EXPECT_EQ(res.out, "OK\n");
  }
  // The stalled client gets no answer, only the close; its read gives up after 5 s if none comes.
  char buf[256];
  // Blocks until the server closes the connection, or until the 5 s receive timeout set in
  // connect_client.
  const ssize_t n = ::recv(stalled, buf, sizeof buf, 0);
  const auto waited = std::chrono::steady_clock::now() - connected;
  EXPECT_EQ(n, 0) << "expected a close, got "
                  << (n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "a timeout");
  // Not before the deadline, which counts from the accept, after the connect.
  EXPECT_GE(waited, kAdminConnectionDeadline);
  ::close(stalled);
}

TEST_F(AdminServer, ScrapeIsAnsweredWhileMoreIdleConnectionsThanTheCapAreOpen) {
  VORLANE_REQUIRE_PROGRAM("curl");
  // Fifty is more than kAdminMaxConnections, so taking the scrape forces the endpoint to drop idle
  // connections.
  constexpr std::size_t kIdle = 50;
  static_assert(kIdle > kAdminMaxConnections, "the test must push the endpoint past its cap");
  std::vector<int> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    const int fd = connect_client();
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
    // Half of them start a head and stall, the others send nothing at all.
    if (i % 2 == 1) ::send(fd, "GET /metr", 9, MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(100ms);  // let the loop accept them all before the scrape comes
  // curl's --max-time is the bounded functional deadline: the scrape is answered within 1 s.
  auto res = testing::run_process({"curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                   "1", "http://" + address_ + "/metrics"});
  // The output is only the status code, because -o sends the body to /dev/null and -w prints the
  // code.
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, "200");
  // Room was made by closing the oldest idle ones: at least as many as went over the cap. One closed
  // before its bytes were read ends with a reset instead of an end of stream.
  std::size_t closed = 0;
  for (int fd : idle) {
    char byte = 0;
    // MSG_DONTWAIT makes a still-open socket return at once with EAGAIN, and those are not
    // counted.
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ++closed;
  }
  // kIdle idle connections plus the scrape exceed the cap by kIdle + 1 - kAdminMaxConnections, the
  // fewest that had to be closed.
  EXPECT_GE(closed, kIdle + 1 - kAdminMaxConnections);
  for (int fd : idle) ::close(fd);
}

TEST_F(AdminServer, StopEndsTheThreadAndClosesTheListener) {
  // Stops and joins here, so TearDown meets an already joined handle.
  stop_->store(true);
  handle_.join();
  // The serving thread's name is gone from the task list.
  EXPECT_EQ(std::ranges::count(thread_names(), std::string("vorlane-coap-ad")), 0);
  // Nothing comes back: either the connect is refused or the socket yields no bytes.
  EXPECT_EQ(raw_exchange("GET /healthz\r\n", false), "");
}

TEST(AdminBind, SecondListenerOnTheSameAddressFails) {
  auto registry = std::make_shared<monitor::Registry>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto ready = std::make_shared<std::atomic<bool>>(true);
  auto addr = SocketAddress::parse("127.0.0.1:" + std::to_string(testing::free_tcp_port()));
  ASSERT_TRUE(addr.has_value());
  // An empty CatalogSnapshot is enough because only binding is under test.
  auto first = serve_admin_endpoints(*addr, CatalogSnapshot{}, registry, ready, flag);
  ASSERT_TRUE(first.has_value());
  auto second = serve_admin_endpoints(*addr, CatalogSnapshot{}, registry, ready, flag);
  ASSERT_FALSE(second.has_value());
  // Binding an address the live first listener holds fails with address_in_use rather than sharing
  // the port.
  EXPECT_EQ(second.error(), std::errc::address_in_use);
  // The flag is shared by both calls; no handle came back for the second, so only the first is
  // joined.
  flag->store(true);
  first->join();
}

}  // namespace
}  // namespace vorlane::bridge
