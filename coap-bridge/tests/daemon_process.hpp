#pragma once
// The real daemon binary as the end-to-end tests run it: CoAP on a free loopback UDP port, /metrics on
// a free loopback TCP port, the rest of the configuration from the test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorlane/testing/net.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::bridge::test {

class DaemonProcess {
 public:
  // rest_yaml: the "topics:" list and anything else after the coap and metrics sections.
  explicit DaemonProcess(const std::string& rest_yaml, std::map<std::string, std::string> env = {},
                         const std::string& coap_yaml = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(120),
                         const std::string& bind_host = "127.0.0.1") {
    port_ = testing::free_udp_port();
    admin_port_ = testing::free_tcp_port();
    config_ =
        dir_.write("bridge.yaml", "coap:\n  bind: \"" + bind_host + ":" + std::to_string(port_) + "\"\n" +
                                      coap_yaml + "metrics:\n  enabled: true\n  address: \"127.0.0.1:" +
                                      std::to_string(admin_port_) + "\"\n" + rest_yaml);
    testing::ProcessOptions opts;
    opts.env_set = std::move(env);
    opts.timeout = timeout;
    process_.emplace(std::vector<std::string>{testing::binary_path("coap-bridge/vorlane-coap-bridged"),
                                              "--config", config_},
                     opts);
    running_ = process_->wait_for_output("[vorlane-coap-bridged] running\n", std::chrono::seconds(10));
  }

  bool running() const { return running_; }
  std::uint16_t port() const { return port_; }
  std::uint16_t admin_port() const { return admin_port_; }
  std::string uri(const std::string& path) const {
    return "coap://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  std::string err() { return process_->current_err(); }
  testing::BackgroundProcess& process() { return *process_; }
  const testing::TempDir& dir() const { return dir_; }

  // Resident set of the daemon in KiB, from /proc.
  std::uint64_t rss_kib() const {
    std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
    return 0;
  }

  // A sample of /metrics (needs curl); UINT64_MAX when absent or unreachable.
  std::uint64_t metric(const std::string& name) const {
    const auto r = testing::run_process(
        {"curl", "-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(admin_port_) + "/metrics"});
    const auto at = r.out.find("\n" + name + " ");
    if (r.exit_code != 0 || at == std::string::npos) return UINT64_MAX;
    return std::stoull(r.out.substr(at + name.size() + 2));
  }

 private:
  testing::TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t admin_port_ = 0;
  std::string config_;
  std::optional<testing::BackgroundProcess> process_;
  bool running_ = false;
};

// Runs the current test again inside `unshare -rn` with lo up and able to multicast, after the shell
// commands of setup, and reports its result here. The inner run sees `marker` set in its environment.
inline void rerun_in_private_netns(const char* marker, const std::string& setup = "") {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  testing::ProcessOptions opts;
  opts.env_set[marker] = "1";
  opts.timeout = std::chrono::seconds(280);
  const auto r =
      testing::run_process({"unshare", "-rn", "sh", "-c",
                            "ip link set lo up multicast on && " + (setup.empty() ? "" : setup + " && ") +
                                "exec \"$0\" --gtest_filter=\"$1\"",
                            testing::self_exe_path(), name},
                           opts);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
  // The inner run's own lines (peer outputs, figures) stay visible in the outer log.
  std::fprintf(stderr, "%s", r.err.c_str());
}

}  // namespace vorlane::bridge::test
