// The DDS runtime's warnings and counters as an operator sees them: the real daemon beside a real
// Cyclone DDS participant, both pinned to 127.0.0.1 with unicast discovery.

#include <gtest/gtest.h>

#include <string>

#include "daemon_process.hpp"
#include "vorlane/testing/peers.hpp"
#include "vorlane/testing/process.hpp"

namespace vorlane::bridge {
namespace {

using namespace std::chrono_literals;

constexpr int kDomain = 17;

// A best-effort writer for "telemetry_in": a reliable reader can never match it.
const std::string kConfig = "domain: " + std::to_string(kDomain) +
                            "\n"
                            "topics:\n"
                            "  - dds_name: telemetry_in\n"
                            "    dds_type: peers::Blob\n"
                            "    coap_uri_path: telemetry_in\n"
                            "    direction: in\n"
                            "    qos:\n"
                            "      reliability: best_effort\n";

std::string scrape(const test::DaemonProcess& daemon) {
  return testing::run_process({"curl", "-s", "--max-time", "5",
                               "http://127.0.0.1:" + std::to_string(daemon.admin_port()) + "/metrics"})
      .out;
}

TEST(TelemetryEndToEnd, AnIncompatibleCycloneReaderIsLoggedAndCountedUnderTheConfiguredDomain) {
  VORLANE_REQUIRE_PROGRAM(testing::peers::kCycloneSub);
  VORLANE_REQUIRE_PROGRAM("curl");
  test::DaemonProcess daemon(
      kConfig,
      {{"VORLANE_INTERFACE", "127.0.0.1"}, {"VORLANE_PEERS", "127.0.0.1"}, {"VORLANE_NO_MULTICAST", "1"}});
  ASSERT_TRUE(daemon.running()) << daemon.err();

  testing::ProcessOptions opts;
  opts.env_set["CYCLONEDDS_URI"] =
      "file://" + std::string(testing::peers::kConfigDir) + "/cyclone/cyclone-lo.xml";
  opts.timeout = 30s;
  // A reliable reader (the default of blob_sub) that waits until the daemon has refused it.
  testing::BackgroundProcess reader({testing::peers::kCycloneSub, "-d", std::to_string(kDomain), "-t",
                                     "telemetry_in", "-n", "0", "-T", "20", "-q"},
                                    opts);

  const std::string line =
      "[vorlane-coap-bridged] dds: incompatible QoS on topic 'telemetry_in': remote reader ";
  ASSERT_TRUE(daemon.process().wait_for_output(line, 20s)) << daemon.err();

  const std::string domain = "domain_id=\"" + std::to_string(kDomain) + "\"";
  std::string metrics;
  ASSERT_TRUE(testing::eventually([&] {
    metrics = scrape(daemon);
    return metrics.find("dds_discovery_incompatible_qos_total{" + domain + ",policy=\"RELIABILITY\"} 1\n") !=
           std::string::npos;
  })) << metrics;
  EXPECT_NE(metrics.find("dds_discovery_spdp_announcements_sent_total{" + domain + "} "), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("dds_discovery_participants_known{" + domain + "} 1\n"), std::string::npos)
      << metrics;
  EXPECT_EQ(metrics.find("domain_id=\"0\""), std::string::npos) << metrics;

  const std::string err = daemon.err();
  const auto at = err.find(line);
  const auto end = err.find('\n', at);
  EXPECT_NE(err.substr(at, end - at).find(" not matched, policy RELIABILITY"), std::string::npos) << err;
  // Rematching the same reader on later discovery traffic neither logs nor counts it again.
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << err;
}

}  // namespace
}  // namespace vorlane::bridge
