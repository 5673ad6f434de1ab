#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

const std::string kIndex = "vorlane-coap-bridged\nendpoints: /catalog /healthz /metrics\n";
const std::string kExampleCatalog =
    "{\"service\":\"vorlane-coap-bridged\",\"version\":\"1.0.0-rc.6\",\"topics\":[{\"dds_name\":"
    "\"SensorTemp\","
    "\"dds_type\":\"sensors::Temperature\",\"coap_uri_path\":\"sensors/temp\",\"direction\":\"out\",\"qos\":{"
    "\"reliability\":\"best_effort\",\"durability\":\"transient_local\",\"history_depth\":5}}]}";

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

TEST(BridgeMetrics, RegistersTenMetricsWithHelpInTheBridgeRegistry) {
  monitor::Registry registry;
  BridgeMetrics m = BridgeMetrics::register_in(registry);
  m.frames_in->add(3);
  m.bytes_in->add(120);
  m.connections_active->add(2);
  m.connections_active->add(-1);
  m.errors->inc();
  m.log_suppressed->add(4);
  const std::string text = monitor::render_prometheus(registry.snapshot());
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
            "# TYPE vorlane_coap_log_suppressed_total counter\nvorlane_coap_log_suppressed_total 4\n");
  // Registering again (a second start in one process) hands out the same handles.
  EXPECT_EQ(BridgeMetrics::register_in(registry).frames_in, m.frames_in);

  if (testing::have_program("promtool") || testing::running_in_ci()) {
    testing::ProcessOptions opts;
    opts.stdin_text = text;
    auto res = testing::run_process({"promtool", "check", "metrics"}, opts);
    EXPECT_EQ(res.exit_code, 0) << res.out << res.err;
    EXPECT_EQ(res.out + res.err, "");
  }
}

TEST(Catalog, RendersTopicsInOrderAndNeverTheSecrets) {
  const CatalogSnapshot catalog = CatalogSnapshot::from_config(example_config());
  EXPECT_EQ(catalog.render_json(), kExampleCatalog);
  EXPECT_EQ(catalog.render_json().find("s3cr3t"), std::string::npos);
  EXPECT_EQ(CatalogSnapshot::from_config(default_for_dev()).render_json(),
            "{\"service\":\"vorlane-coap-bridged\",\"version\":\"1.0.0-rc.6\",\"topics\":[]}");

  DaemonConfig odd = default_for_dev();
  TopicConfig t;
  t.dds_name = std::string("a\"b\nc\x01", 6);
  t.dds_type = "\xc3\xa9\\";
  t.history_depth = -3;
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
    std::string b = "x";
    push_json_str(b, c.in);
    EXPECT_EQ(b, "x" + c.out);
  }
}

TEST(AdminRouting, RequestLineToPath) {
  struct Case {
    std::string request, path;
  };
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
      {"GET " + std::string(1020, ' ') + "/metrics", "/"},  // target beyond the first 1024 bytes
      {"GET /" + std::string(2000, 'a'), "/" + std::string(1019, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(admin_request_path(c.request), c.path) << c.request.substr(0, 40);
}

TEST(AdminRouting, RoutingTable) {
  monitor::Registry registry;
  BridgeMetrics::register_in(registry).frames_in->inc();
  const CatalogSnapshot catalog = CatalogSnapshot::from_config(example_config());
  const std::string metrics = monitor::render_prometheus(registry.snapshot());
  struct Case {
    std::string request;
    bool ready;
    std::string status, type, body;
  };
  const std::string plain = "text/plain; charset=utf-8";
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1", true, "200 OK", plain, kIndex},
      {"GET", false, "200 OK", plain, kIndex},
      {"GET /catalog", true, "200 OK", "application/json", kExampleCatalog},
      {"GET /healthz", true, "200 OK", plain, "OK\n"},
      {"GET /healthz", false, "503 Service Unavailable", plain, "DOWN\n"},
      {"DELETE /metrics", true, "200 OK", "text/plain; version=0.0.4; charset=utf-8", metrics},
      {"GET /metrics/", true, "404 Not Found", plain, ""},
      {"GET /Catalog", true, "404 Not Found", plain, ""},
  };
  for (const auto& c : cases) {
    const AdminResponse r = route_admin_request(c.request, catalog, registry, c.ready);
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.content_type, c.type) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
  }
  EXPECT_EQ(render_admin_response({"404 Not Found", plain, ""}),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

TEST(SocketAddress, ParsesNumericAddressesOnly) {
  struct Case {
    std::string text;
    bool ok;
    std::string shown;
  };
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
      EXPECT_EQ(a->to_string(), c.shown);
    } else {
      EXPECT_EQ(a.error(), "invalid socket address syntax");
    }
  }
}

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
  void SetUp() override {
    registry_ = std::make_shared<monitor::Registry>();
    metrics_ = BridgeMetrics::register_in(*registry_);
    port_ = testing::free_tcp_port();
    address_ = "127.0.0.1:" + std::to_string(port_);
    auto addr = SocketAddress::parse(address_);
    ASSERT_TRUE(addr.has_value());
    auto handle = serve_admin_endpoints(*addr, CatalogSnapshot::from_config(example_config()), registry_,
                                        ready_, stop_);
    ASSERT_TRUE(handle.has_value()) << handle.error().message();
    handle_ = std::move(*handle);
  }
  void TearDown() override {
    stop_->store(true);
    handle_.join();
  }

  testing::ProcessResult curl(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "-i", "--max-time", "5"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://" + address_ + path);
    return testing::run_process(argv);
  }

  // Sends raw bytes (then half-closes when asked) and returns everything the server answers.
  std::string raw_exchange(const std::string& request, bool half_close) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      if (half_close) ::shutdown(fd, SHUT_WR);
      char buf[4096];
      for (int i = 0; i < 1000; ++i) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return out;
  }

  static std::string response(const std::string& status, const std::string& type, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  }

  std::shared_ptr<monitor::Registry> registry_;
  BridgeMetrics metrics_;
  std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port_ = 0;
  std::string address_;
  foundation::JoinHandle handle_;
};

TEST_F(AdminServer, CurlGetsEveryRouteExactly) {
  VORLANE_REQUIRE_PROGRAM("curl");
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
  const std::vector<Case> cases = {
      {"/", {}, response("200 OK", plain, kIndex)},
      {"/?a=b", {}, response("200 OK", plain, kIndex)},
      {"/catalog", {}, response("200 OK", "application/json", kExampleCatalog)},
      {"/healthz", {}, response("200 OK", plain, "OK\n")},
      {"/healthz?x=1", {}, response("200 OK", plain, "OK\n")},
      {"/metrics", {}, response("200 OK", prom, metrics_text)},
      {"/metrics", {"-X", "POST", "-d", "ignored=1"}, response("200 OK", prom, metrics_text)},
      {"/metrics/", {}, response("404 Not Found", plain, "")},
      {"/nothing", {"-X", "PUT"}, response("404 Not Found", plain, "")},
  };
  for (const auto& c : cases) {
    auto res = curl(c.path, c.extra);
    EXPECT_EQ(res.exit_code, 0) << c.path << ": " << res.err;
    EXPECT_EQ(res.out, c.expected) << c.path;
  }
  EXPECT_TRUE(std::ranges::count(thread_names(), std::string("vorlane-coap-ad")) == 1);
  EXPECT_EQ(std::ranges::count(thread_names(), std::string("vorlane-coap-aw")), kAdminWorkers);

  ready_->store(false);
  EXPECT_EQ(curl("/healthz").out, response("503 Service Unavailable", plain, "DOWN\n"));

  if (testing::have_program("promtool") || testing::running_in_ci()) {
    // The body as a real scraper gets it, straight into the real checker.
    testing::ProcessOptions opts;
    opts.stdin_text =
        testing::run_process({"curl", "-s", "--max-time", "5", "http://" + address_ + "/metrics"}).out;
    auto check = testing::run_process({"promtool", "check", "metrics"}, opts);
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  }
}

TEST_F(AdminServer, RawRequestsWithoutTargetOrOverTheLimit) {
  const std::string plain = "text/plain; charset=utf-8";
  EXPECT_EQ(raw_exchange("GET\r\n\r\n", false), response("200 OK", plain, kIndex));
  EXPECT_EQ(raw_exchange("", true), response("200 OK", plain, kIndex));
  // Only the first 1024 bytes count; a larger request is still answered.
  EXPECT_EQ(raw_exchange("GET /healthz HTTP/1.1\r\nX-Pad: " + std::string(8000, 'p') + "\r\n\r\n", false),
            response("200 OK", plain, "OK\n"));
  EXPECT_EQ(raw_exchange("GET " + std::string(1100, ' ') + "/healthz\r\n", false),
            response("200 OK", plain, kIndex));
}

TEST_F(AdminServer, SilentClientDoesNotDelayHealthz) {
  VORLANE_REQUIRE_PROGRAM("curl");
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::this_thread::sleep_for(100ms);  // let a worker pick the silent one first
  // curl's own limit, not a timing assertion: another worker answers while the silent one waits out
  // its 2 s deadline.
  auto res = testing::run_process({"curl", "-s", "-S", "--max-time", "2", "http://" + address_ + "/healthz"});
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.out, "OK\n");
  ::close(silent);
}

TEST_F(AdminServer, StopEndsTheThreadAndClosesTheListener) {
  stop_->store(true);
  handle_.join();
  EXPECT_EQ(std::ranges::count(thread_names(), std::string("vorlane-coap-ad")), 0);
  EXPECT_EQ(std::ranges::count(thread_names(), std::string("vorlane-coap-aw")), 0);
  EXPECT_EQ(raw_exchange("GET /healthz\r\n", false), "");
}

TEST(AdminBind, SecondListenerOnTheSameAddressFails) {
  auto registry = std::make_shared<monitor::Registry>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto ready = std::make_shared<std::atomic<bool>>(true);
  auto addr = SocketAddress::parse("127.0.0.1:" + std::to_string(testing::free_tcp_port()));
  ASSERT_TRUE(addr.has_value());
  auto first = serve_admin_endpoints(*addr, CatalogSnapshot{}, registry, ready, flag);
  ASSERT_TRUE(first.has_value());
  auto second = serve_admin_endpoints(*addr, CatalogSnapshot{}, registry, ready, flag);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), std::errc::address_in_use);
  flag->store(true);
  first->join();
}

}  // namespace
}  // namespace vorlane::bridge
