#pragma once
// Helpers of the tests that run DDS peers: each such test re-executes its own program inside
// `unshare -rn` with only lo (multicast on), so that no DDS packet can reach a real interface.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "vorlane/dcps/runtime.hpp"
#include "vorlane/testing/process.hpp"

namespace vorlane::dcps::netns {

using namespace std::chrono_literals;
using ::vorlane::testing::eventually;

inline constexpr const char* kInNamespace = "VORLANE_TEST_IN_NETNS";

inline bool inside() {
  return std::getenv(kInNamespace) != nullptr;
}

// Unicast discovery on loopback: Cyclone sends SPDP to the well-known ports of indices 0..20.
inline constexpr const char* kCycloneUnicast =
    "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface "
    "address=\"127.0.0.1\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</ParticipantIndex>"
    "<MaxAutoParticipantIndex>20</MaxAutoParticipantIndex><Peers><Peer address=\"127.0.0.1\"/></Peers>"
    "</Discovery><Tracing><Verbosity>none</Verbosity></Tracing></Domain></CycloneDDS>";
inline constexpr const char* kCycloneMulticast =
    "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\" multicast=\"true\"/>"
    "</Interfaces></General></Domain></CycloneDDS>";

// Bytes as lower-case hex, as the peer programs print them.
inline std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char b[3];
  for (auto v : bytes) {
    std::snprintf(b, sizeof b, "%02x", v);
    out += b;
  }
  return out;
}

// A peers::Blob body holding `i` as four big-endian bytes, which the peer programs print as 8 hex digits.
inline std::vector<std::uint8_t> numbered_blob(std::uint32_t i) {
  return {4,
          0,
          0,
          0,
          static_cast<std::uint8_t>(i >> 24),
          static_cast<std::uint8_t>(i >> 16),
          static_cast<std::uint8_t>(i >> 8),
          static_cast<std::uint8_t>(i)};
}

inline long long ms_since(std::chrono::steady_clock::time_point t) {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// Runs this very test again inside `unshare -rn` with lo up (multicast on) and checks its result.
// `setup` runs first inside the namespace (e.g. creating a veth pair).
inline void run_in_namespace(const std::string& test_name, std::chrono::milliseconds timeout = 90s,
                             const std::string& setup = "") {
  VORLANE_REQUIRE_PROGRAM("unshare");
  VORLANE_REQUIRE_PROGRAM("ip");
  testing::ProcessOptions opts;
  opts.env_set[kInNamespace] = "1";
  opts.timeout = timeout;
  const auto r =
      testing::run_process({"unshare", "-rn", "sh", "-c",
                            "ip link set lo up multicast on && " + (setup.empty() ? "" : setup + " && ") +
                                "exec \"$0\" --gtest_filter=\"$1\"",
                            testing::self_exe_path(), test_name},
                           opts);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out;
  // The figures the inner run printed (time to first match, time to forget) belong in this log too.
  std::size_t at = 0;
  while ((at = r.err.find("[interop]", at)) != std::string::npos) {
    const auto end = r.err.find('\n', at);
    std::fprintf(stderr, "%s\n", r.err.substr(at, end - at).c_str());
    at = end == std::string::npos ? r.err.size() : end;
  }
}

// A runtime pinned to loopback: multicast on lo, or unicast to the first 20 participant indices.
inline RuntimeConfig loopback_config(bool multicast) {
  RuntimeConfig cfg;
  cfg.interface = {127, 0, 0, 1};
  cfg.multicast_enabled = multicast;
  if (!multicast) {
    for (std::uint32_t i = 0; i < 20; ++i)
      cfg.initial_peers.push_back(rtps::Locator::udp_v4({127, 0, 0, 1}, metatraffic_unicast_port(0, i)));
  }
  return cfg;
}

}  // namespace vorlane::dcps::netns
