// The real vorlane-coap-bench program against real servers on loopback: libcoap's
// coap-server-notls as a reference CoAP server, and the tool's own echo loop.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>

#include "tool_process.hpp"
#include "vorlane/testing/net.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::bench {
namespace {

constexpr const char* kServer = "coap-server-notls";

// Missing peers skip a local run but fail in CI, where they are installed.
#define REQUIRE_PROGRAM(name) VORLANE_REQUIRE_PROGRAM(name)

using test::bench;
using test::field;
using test::tool;

class LibcoapServer {
 public:
  explicit LibcoapServer(std::vector<std::string> extra = {}) : port_(testing::free_udp_port()) {
    std::vector<std::string> argv = {kServer, "-d", "16", "-A", "127.0.0.1", "-p", std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<testing::BackgroundProcess>(argv);
    // Ready once it answers a GET; the tool itself is the probe.
    for (int i = 0; i < 50; ++i) {
      auto r = bench({"get", "--target", target(), "--path", ".well-known/core", "--requests", "1",
                      "--ack-timeout", "100", "--max-retransmit", "0"});
      if (r.exit_code == 0 && r.out.find("\"answered\":1") != std::string::npos) return;
    }
    ADD_FAILURE() << "coap-server-notls did not come up";
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::uint16_t port_;
  std::unique_ptr<testing::BackgroundProcess> proc_;
};

TEST(BenchTool, LoadsAgainstLibcoap) {
  REQUIRE_PROGRAM(kServer);
  LibcoapServer server;
  struct Case {
    std::vector<std::string> args;
    long long sent, answered, errors, blocks;
  };
  const Case cases[] = {
      // The first POST creates the resource (2.01), the rest change it (2.04).
      {{"post", "--requests", "2000", "--clients", "4", "--outstanding", "16"}, 2000, 2000, 0, -1},
      {{"post", "--non", "--requests", "2000", "--clients", "2", "--outstanding", "4"}, 2000, 2000, 0, -1},
      {{"post", "--put", "--requests", "500", "--size", "700"}, 500, 500, 0, -1},
      {{"get", "--requests", "1000", "--outstanding", "8"}, 1000, 1000, 0, -1},
      {{"get", "--path", "missing", "--requests", "50"}, 50, 50, 50, -1},
      {{"block1", "--size", "1000", "--block-size", "64", "--requests", "100", "--clients", "2",
        "--outstanding", "2"},
       100,
       100,
       0,
       1600},
      {{"block1", "--non", "--size", "100", "--block-size", "16", "--requests", "50"}, 50, 50, 0, 350},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--target", server.target()});
    const auto r = bench(args);
    SCOPED_TRACE(c.args[0] + " " + r.out + r.err);
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(field(r.out, "sent"), c.sent);
    EXPECT_EQ(field(r.out, "answered"), c.answered);
    EXPECT_EQ(field(r.out, "lost"), 0);
    EXPECT_EQ(field(r.out, "errors"), c.errors);
    if (c.blocks >= 0) {
      EXPECT_EQ(field(r.out, "blocks"), c.blocks);
    }
    EXPECT_EQ(field(r.out, "count"), c.answered);  // one latency sample per answer
  }
}

// libcoap keeps one observation per client endpoint, so each observer gets its own socket here.
TEST(BenchTool, ObserveAgainstLibcoap) {
  REQUIRE_PROGRAM(kServer);
  LibcoapServer server;
  ASSERT_EQ(bench({"post", "--target", server.target(), "--requests", "1"}).exit_code, 0);
  const auto r = bench({"observe", "--target", server.target(), "--observers", "10", "--clients", "10",
                        "--requests", "50", "--rate", "200"});
  SCOPED_TRACE(r.out + r.err);
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(field(r.out, "observers_registered"), 10);
  EXPECT_EQ(field(r.out, "answered"), 50);
  // Paced POSTs are each notified to every observer (libcoap sends only the latest state when
  // changes come faster than it notifies, hence the pacing).
  EXPECT_EQ(field(r.out, "notifications_expected"), 500);
  EXPECT_EQ(field(r.out, "notifications"), 500);
  EXPECT_EQ(field(r.out, "count"), 500);  // the latency of each notification, not of the POSTs
}

// libcoap's -l drops a share of its answers: every CON request still completes by retransmission.
// The daemon itself under the tool: every request answered, every sample notified, nothing lost.
TEST(BenchTool, AgainstTheRunningDaemon) {
  testing::TempDir dir;
  const std::uint16_t port = testing::free_udp_port();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const std::string config = dir.write("bridge.yaml", "coap:\n  bind: " + target +
                                                          "\ntopics:\n  - dds_name: Bench\n"
                                                          "    coap_uri_path: bench\n    direction: bidir\n");
  testing::BackgroundProcess daemon(
      {testing::binary_path("coap-bridge/vorlane-coap-bridged"), "--config", config});
  ASSERT_TRUE(daemon.wait_for_output("[vorlane-coap-bridged] running\n", std::chrono::seconds(10)))
      << daemon.current_err();
  struct Case {
    std::vector<std::string> args;
    long long sent, answered;
  };
  // One upload at a time per client: without Request-Tag, concurrent uploads from one endpoint to one
  // path would be one upload to the bridge.
  const Case cases[] = {
      {{"post", "--requests", "2000", "--clients", "4", "--outstanding", "16"}, 2000, 2000},
      {{"post", "--non", "--requests", "2000", "--clients", "2", "--outstanding", "8"}, 2000, 2000},
      {{"get", "--requests", "500", "--outstanding", "8"}, 500, 500},
      {{"block1", "--size", "1000", "--block-size", "64", "--requests", "50", "--clients", "2",
        "--outstanding", "1"},
       50,
       50},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--target", target, "--path", "bench"});
    const auto r = bench(args);
    SCOPED_TRACE(c.args[0] + " " + r.out + r.err);
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(field(r.out, "sent"), c.sent);
    EXPECT_EQ(field(r.out, "answered"), c.answered);
    EXPECT_EQ(field(r.out, "lost"), 0);
    EXPECT_EQ(field(r.out, "errors"), 0);
  }
  const auto r = bench({"observe", "--target", target, "--path", "bench", "--observers", "10", "--clients",
                        "2", "--requests", "50", "--rate", "200"});
  SCOPED_TRACE(r.out + r.err);
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(field(r.out, "observers_registered"), 10);
  EXPECT_EQ(field(r.out, "notifications_expected"), 500);
  EXPECT_EQ(field(r.out, "notifications"), 500);
  EXPECT_EQ(daemon.stop(SIGTERM, std::chrono::seconds(5)).exit_code, 0);
}

TEST(BenchTool, RetransmitsAgainstALossyServer) {
  REQUIRE_PROGRAM(kServer);
  LibcoapServer server({"-l", "20%"});
  // Nine transmissions make losing all answers of one request a one-in-a-million event.
  const auto con =
      bench({"post", "--target", server.target(), "--requests", "200", "--clients", "2", "--outstanding", "4",
             "--ack-timeout", "30", "--max-retransmit", "8", "--drain", "60000"});
  SCOPED_TRACE(con.out + con.err);
  ASSERT_EQ(con.exit_code, 0);
  EXPECT_EQ(field(con.out, "sent"), 200);
  EXPECT_EQ(field(con.out, "answered"), 200);
  EXPECT_EQ(field(con.out, "lost"), 0);
  EXPECT_GT(field(con.out, "retransmitted"), 0);

  const auto non =
      bench({"post", "--non", "--target", server.target(), "--requests", "200", "--timeout", "300"});
  SCOPED_TRACE(non.out + non.err);
  ASSERT_EQ(non.exit_code, 0);
  EXPECT_EQ(field(non.out, "retransmitted"), 0);
  EXPECT_GT(field(non.out, "lost"), 0);
  EXPECT_EQ(field(non.out, "answered") + field(non.out, "lost"), 200);
}

TEST(BenchTool, EchoModeIsTheCeilingPeer) {
  const std::uint16_t port = testing::free_udp_port();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  testing::BackgroundProcess echo({tool(), "echo", "--bind", target});
  ASSERT_TRUE(echo.wait_for_output("echo listening on " + target, std::chrono::seconds(10)));
  for (const char* mode : {"post", "get"}) {
    const auto r = bench({mode, "--echo-peer", "--target", target, "--requests", "5000", "--clients", "2",
                          "--outstanding", "16", "--threads", "2"});
    SCOPED_TRACE(r.out + r.err);
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(field(r.out, "sent"), 5000);
    EXPECT_EQ(field(r.out, "answered"), 5000);
    EXPECT_EQ(field(r.out, "lost"), 0);
  }
  const auto stopped = echo.stop(SIGTERM);
  EXPECT_EQ(stopped.exit_code, 0);
}

TEST(BenchTool, SummaryLineAndErrors) {
  const auto bad = testing::run_process({tool(), "post", "--clients", "5000"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err, "[vorlane-coap-bench] --clients must be 1..4096 (see --help)\n");
  const auto help = testing::run_process({tool(), "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("usage: vorlane-coap-bench MODE"), std::string::npos);
  const auto oversized = testing::run_process(
      {tool(), "post", "--size", "65000", "--token", std::string(600, 'x'), "--requests", "1"});
  EXPECT_EQ(oversized.exit_code, 2);
  EXPECT_EQ(oversized.err, "[vorlane-coap-bench] request larger than a UDP datagram\n");
  const auto unresolved = testing::run_process({tool(), "post", "--target", "no-such-host.invalid:5683"});
  EXPECT_EQ(unresolved.exit_code, 2);
  EXPECT_NE(unresolved.err.find("cannot resolve no-such-host.invalid:5683"), std::string::npos);

  // Against a port nobody serves: the summary still adds up, and the progress line shows on a
  // run longer than two seconds.
  const std::uint16_t port = testing::free_udp_port();
  const auto r =
      testing::run_process({tool(), "post", "--non", "--target", "127.0.0.1:" + std::to_string(port),
                            "--duration", "2.5", "--timeout", "100", "--drain", "200", "--rate", "100"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::regex summary(
      "^post NON POST 64 B to 127\\.0\\.0\\.1:[0-9]+/bench, 1 clients x 1 outstanding: ([0-9]+) sent, 0 "
      "answered, "
      "([0-9]+) lost, 0 retransmitted, 0 reset, 0 errors in [0-9.]+ s = 0 req/s; tool cpu [0-9.]+ s "
      "\\([0-9]+% of "
      "[0-9.]+ s\\); latency us min 0\\.0 p50 0\\.0 p90 0\\.0 p99 0\\.0 p99\\.9 0\\.0 max 0\\.0\n$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, summary)) << r.out;
  EXPECT_EQ(m[1], m[2]);
  EXPECT_GT(std::stoll(m[1]), 0);
  EXPECT_NE(r.err.find("[vorlane-coap-bench]    2.0 s: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorlane::bench
