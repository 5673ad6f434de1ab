// The packaged Grafana dashboard against the real daemon: every series its queries name must be one
// that a live /metrics scrape serves, and every query must be valid PromQL.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_process.hpp"
#include "vorlane/testing/net.hpp"
#include "vorlane/testing/process.hpp"

namespace vorlane::bridge {
namespace {

const std::string kDashboard =
    std::string(VORLANE_SOURCE_DIR) + "/packaging/vorlane-coap-bridged.grafana.json";

// Every PromQL text of the dashboard: panel targets (rows nest panels) and template variable queries.
void collect_queries(const nlohmann::json& node, std::vector<std::string>& out) {
  if (node.is_object()) {
    for (const auto& [key, value] : node.items()) {
      if ((key == "expr" || key == "definition") && value.is_string())
        out.push_back(value.get<std::string>());
      collect_queries(value, out);
    }
  } else if (node.is_array()) {
    for (const auto& item : node) collect_queries(item, out);
  }
}

std::vector<std::string> dashboard_queries() {
  std::ifstream in(kDashboard);
  const auto doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> queries;
  if (!doc.is_discarded()) collect_queries(doc, queries);
  return queries;
}

// Series names a query reads. Every family of the daemon is prefixed, which keeps PromQL functions,
// label names and Grafana variables out of the set; a histogram is read through its _bucket, _sum or
// _count series, and those are the names a scrape shows, so no suffix needs stripping.
std::set<std::string> referenced_names(const std::vector<std::string>& queries) {
  static const std::regex name(R"(\b(?:vorlane|dds)_[a-z0-9_]+\b)");
  std::set<std::string> names;
  for (const auto& q : queries)
    for (auto it = std::sregex_iterator(q.begin(), q.end(), name); it != std::sregex_iterator(); ++it)
      names.insert(it->str());
  return names;
}

// Names of the sample lines of a Prometheus text exposition.
std::set<std::string> served_names(const std::string& exposition) {
  std::set<std::string> names;
  std::istringstream lines(exposition);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    names.insert(line.substr(0, line.find_first_of("{ ")));
  }
  return names;
}

std::string missing_from(const std::set<std::string>& wanted, const std::set<std::string>& have) {
  std::string missing;
  for (const auto& n : wanted)
    if (!have.contains(n)) missing += n + " ";
  return missing;
}

// Grafana's variables replaced by what Prometheus would see, so promtool can parse the query.
std::string as_promql(std::string q) {
  static const std::vector<std::pair<std::regex, std::string>> vars = {
      {std::regex(R"(\$__rate_interval)"), "1m"},
      {std::regex(R"(\$(job|instance)\b)"), ".*"},
  };
  for (const auto& [from, to] : vars) q = std::regex_replace(q, from, to);
  // label_values() is Grafana's, not PromQL: its first argument is the selector Prometheus evaluates.
  static const std::regex label_values(R"(^label_values\((.*), *[a-z_]+\)$)");
  return std::regex_replace(q, label_values, "$1");
}

TEST(Dashboard, EveryQueriedSeriesIsServedByTheRunningDaemon) {
  VORLANE_REQUIRE_PROGRAM("curl");
  const auto queries = dashboard_queries();
  const auto wanted = referenced_names(queries);
  // Request rates, observers, errors, transport and discovery each need several families.
  ASSERT_GE(wanted.size(), 25u) << kDashboard;
  for (const std::string family :
       {"vorlane_coap_frames_in_total", "vorlane_coap_connections_active", "vorlane_coap_errors_total",
        "dds_transport_packets_sent_total", "dds_discovery_participants_known"})
    EXPECT_TRUE(wanted.contains(family)) << family;

  // coaps:// on as well: its families exist only while DTLS is served.
  test::DaemonProcess daemon(
      "topics:\n  - dds_name: Probe\n    dds_type: peers::Blob\n    keyed: false\n",
      {{"VORLANE_INTERFACE", "127.0.0.1"}, {"VORLANE_PEERS", "127.0.0.1"}, {"VORLANE_NO_MULTICAST", "1"}},
      "  bind_dtls: \"127.0.0.1:" + std::to_string(testing::free_udp_port()) +
          "\"\n  dtls:\n    enabled: true\n    psk:\n      - identity: probe\n        key: probe-key\n");
  ASSERT_TRUE(daemon.running()) << daemon.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(daemon.admin_port()) + "/metrics";
  std::set<std::string> served;
  // The DDS families appear once the stack has sent and received its first datagrams.
  const bool all_served = testing::eventually(
      [&] {
        const auto r = testing::run_process({"curl", "-s", "-S", "--max-time", "2", url});
        served = served_names(r.out);
        return r.exit_code == 0 && missing_from(wanted, served).empty();
      },
      std::chrono::seconds(20), std::chrono::milliseconds(200));
  EXPECT_TRUE(all_served) << "queried but not served: " << missing_from(wanted, served);
}

TEST(Dashboard, EveryQueryIsValidPromql) {
  VORLANE_REQUIRE_PROGRAM("promtool");
  const auto queries = dashboard_queries();
  ASSERT_FALSE(queries.empty()) << kDashboard;
  // promtool parses expressions only inside a rules file; one recording rule per query.
  std::string rules = "groups:\n  - name: dashboard\n    rules:\n";
  for (std::size_t i = 0; i < queries.size(); ++i)
    rules += "      - record: dashboard:q" + std::to_string(i) +
             "\n        expr: " + nlohmann::json(as_promql(queries[i])).dump() + "\n";
  testing::TempDir dir;
  const auto file = dir.write("rules.yaml", rules);
  const auto check = testing::run_process({"promtool", "check", "rules", file});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err << rules;
  EXPECT_NE(check.out.find("SUCCESS: " + std::to_string(queries.size()) + " rules found"), std::string::npos)
      << check.out;
}

}  // namespace
}  // namespace vorlane::bridge
