// Two real daemons that carry user data over the DDS transports their configuration names: what one
// takes in over CoAP, the other serves, and the transport's counters show which way it went.

#include <gtest/gtest.h>

#include <string>

#include "daemon_process.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::bridge {
namespace {

using namespace std::chrono_literals;

constexpr const char* kClient = "coap-client-notls";
// A domain of its own, so that daemons of other tests on 127.0.0.1 never join in.
constexpr int kDomain = 41;

std::string config(const std::string& transports, const char* a_dir, const char* b_dir) {
  return "domain: " + std::to_string(kDomain) + "\ndds:\n  transports: " + transports +
         "\ntopics:\n"
         "  - dds_name: xport_a\n    dds_type: peers::Blob\n    coap_uri_path: a\n    direction: " +
         a_dir +
         "\n"
         "  - dds_name: xport_b\n    dds_type: peers::Blob\n    coap_uri_path: b\n    direction: " +
         b_dir + "\n";
}

const std::map<std::string, std::string> kEnv{
    {"VORLANE_INTERFACE", "127.0.0.1"}, {"VORLANE_PEERS", "127.0.0.1"}, {"VORLANE_NO_MULTICAST", "1"}};

std::string scrape(const test::DaemonProcess& daemon) {
  return testing::run_process({"curl", "-s", "--max-time", "5",
                               "http://127.0.0.1:" + std::to_string(daemon.admin_port()) + "/metrics"})
      .out;
}

std::uint64_t counter(const std::string& metrics, const std::string& series) {
  const auto at = metrics.find(series + " ");
  if (at == std::string::npos) return 0;
  return std::stoull(metrics.substr(at + series.size() + 1));
}

// Posts to `from` until `to` serves the same bytes: samples written before the two matched are gone.
bool crosses(test::DaemonProcess& from, test::DaemonProcess& to, const std::string& path,
             const std::string& payload) {
  const auto file = from.dir().write(path + ".bin", payload);
  std::string last;
  const bool ok = testing::eventually(
      [&] {
        const auto post = testing::run_process(
            {kClient, "-B", "5", "-m", "post", "-b", "1024", "-f", file, from.uri(path)});
        const auto got = testing::run_process({kClient, "-B", "5", "-m", "get", to.uri(path)});
        last = "post: " + post.out + post.err + " get: " + got.out + got.err;
        // coap-client ends what it prints with a newline of its own.
        return got.out == payload || got.out == payload + "\n";
      },
      40s);
  if (!ok) ADD_FAILURE() << last;
  return ok;
}

TEST(DdsTransportsEndToEnd, TwoDaemonsExchangeSamplesBothWaysOverTheTcpTheyShare) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  VORLANE_REQUIRE_PROGRAM("curl");
  struct Case {
    const char* a;
    const char* b;
  };
  // The second daemon of the layered case has no UDP for user data: TCP is all the two share.
  for (const auto& c : {Case{"TCPv4", "TCPv4"}, Case{"UDPv4, TCPv4", "TCPv4"}}) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    test::DaemonProcess a(config(c.a, "in", "out"), kEnv);
    ASSERT_TRUE(a.running()) << a.err();
    test::DaemonProcess b(config(c.b, "out", "in"), kEnv);
    ASSERT_TRUE(b.running()) << b.err();

    std::string large(3000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7) % 26);
    EXPECT_TRUE(crosses(a, b, "a", "over tcp, a to b")) << a.err() << b.err();
    EXPECT_TRUE(crosses(b, a, "b", large)) << a.err() << b.err();

    for (auto* d : {&a, &b}) {
      const auto m = scrape(*d);
      EXPECT_GT(counter(m, "dds_transport_packets_sent_total{transport=\"tcp\"}"), 0u) << m;
      EXPECT_GT(counter(m, "dds_transport_packets_received_total{transport=\"tcp\"}"), 0u) << m;
    }
  }
}

TEST(DdsTransportsEndToEnd, AMisspeltTransportStopsTheStartWithAConfigError) {
  testing::TempDir dir;
  const auto file =
      dir.write("bridge.yaml", "coap:\n  bind: 127.0.0.1:0\n" + config("TCPv4, UPDv4", "in", "out"));
  testing::ProcessOptions opts;
  opts.env_set = kEnv;
  opts.timeout = 10s;
  const auto r = testing::run_process(
      {testing::binary_path("coap-bridge/vorlane-coap-bridged"), "--config", file}, opts);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("dds.transports: UPDv4"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorlane::bridge
