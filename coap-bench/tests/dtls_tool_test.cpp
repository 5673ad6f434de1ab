// The real vorlane-coap-bench program over coaps:// against the real daemon: every load mode over
// established DTLS sessions, with a PSK (text and hex keys) and with an ECDSA certificate, the
// handshake-rate and session-holding modes, and handshakes that must fail.

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>

#include "tool_process.hpp"
#include "vorlane/testing/net.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"

#ifdef VORLANE_DTLS

namespace vorlane::bench {
namespace {

using test::bench;
using test::field;
using test::tool;

bool openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  const auto r = testing::run_process(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.exit_code == 0;
}

// A self-signed ECDSA P-256 certificate: its own CA.
bool self_signed(const testing::TempDir& dir, const std::string& name) {
  const std::string base = (dir.path() / name).string();
  return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", base + ".key", "-out", base + ".crt", "-subj", "/CN=127.0.0.1", "-days", "2"});
}

TEST(BenchToolDtls, LoadsOverEstablishedSessionsOfTheDaemon) {
  VORLANE_REQUIRE_PROGRAM("openssl");
  testing::TempDir dir;
  ASSERT_TRUE(self_signed(dir, "bridge"));
  ASSERT_TRUE(self_signed(dir, "stranger"));
  const std::string ca = (dir.path() / "bridge.crt").string();
  const std::uint16_t plain = testing::free_udp_port();
  const std::uint16_t secure = testing::free_udp_port();
  const std::string target = "127.0.0.1:" + std::to_string(secure);
  const std::string config = dir.write(
      "bridge.yaml", "coap:\n  bind: 127.0.0.1:" + std::to_string(plain) + "\n  bind_dtls: " + target +
                         "\n  dtls:\n    enabled: true\n    cert: " + ca +
                         "\n    key: " + (dir.path() / "bridge.key").string() +
                         "\n    psk:\n      - identity: bench\n        key: bench-key\n"
                         "      - identity: binary\n        key: \"hex:00ff10\"\n"
                         "topics:\n  - dds_name: Bench\n    coap_uri_path: bench\n    direction: bidir\n");
  testing::BackgroundProcess daemon(
      {testing::binary_path("coap-bridge/vorlane-coap-bridged"), "--config", config});
  ASSERT_TRUE(daemon.wait_for_output("[vorlane-coap-bridged] running\n", std::chrono::seconds(10)))
      << daemon.current_err();

  const std::vector<std::vector<std::string>> credentials = {
      {"--dtls-psk", "bench:bench-key"}, {"--dtls-psk", "binary:hex:00FF10"}, {"--dtls-cert-ca", ca}};
  struct Case {
    std::vector<std::string> args;
    long long sent, answered;
  };
  const Case cases[] = {
      {{"post", "--requests", "400", "--clients", "3", "--outstanding", "8"}, 400, 400},
      {{"post", "--non", "--requests", "200", "--clients", "2", "--outstanding", "4", "--sources", "2"},
       200,
       200},
      {{"get", "--requests", "100", "--outstanding", "4"}, 100, 100},
      {{"block1", "--size", "300", "--block-size", "64", "--requests", "10"}, 10, 10},
      // Full handshakes, each session closed with close_notify once established; and held sessions.
      {{"handshake", "--requests", "12", "--clients", "3", "--sources", "3"}, 12, 12},
      {{"sessions", "--sessions", "20", "--clients", "4", "--duration", "0.2"}, 20, 20},
  };
  for (const auto& cred : credentials) {
    for (const auto& c : cases) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--target", target});
      args.insert(args.end(), cred.begin(), cred.end());
      const auto r = bench(args);
      SCOPED_TRACE(c.args[0] + " " + cred[1] + ": " + r.out + r.err);
      ASSERT_EQ(r.exit_code, 0);
      EXPECT_EQ(field(r.out, "sent"), c.sent);
      EXPECT_EQ(field(r.out, "answered"), c.answered);
      EXPECT_EQ(field(r.out, "lost"), 0);
      EXPECT_EQ(field(r.out, "errors"), 0);
      EXPECT_EQ(field(r.out, "count"), c.answered);  // one latency sample per answer or handshake
    }
  }
  const auto observe = bench({"observe", "--target", target, "--dtls-psk", "bench:bench-key", "--observers",
                              "6", "--clients", "3", "--requests", "20", "--rate", "200"});
  SCOPED_TRACE(observe.out + observe.err);
  ASSERT_EQ(observe.exit_code, 0);
  EXPECT_EQ(field(observe.out, "observers_registered"), 6);
  EXPECT_EQ(field(observe.out, "notifications"), 120);

  // A wrong key or an untrusted server ends the run before any request; in handshake mode the failures
  // are counted instead.
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  const Refusal refusals[] = {
      {{"post", "--requests", "5", "--dtls-psk", "bench:wrong-key"}, "DTLS handshake failed: "},
      {{"post", "--requests", "5", "--dtls-cert-ca", (dir.path() / "stranger.crt").string()},
       "DTLS handshake failed: "},
      {{"post", "--requests", "5", "--dtls-psk", "bench:bench-key", "--target",
        "127.0.0.1:" + std::to_string(testing::free_udp_port())},
       "DTLS handshake failed: connection refused"},
  };
  for (const auto& f : refusals) {
    std::vector<std::string> args = {tool(), "--timeout", "1500", "--target", target};
    args.insert(args.end(), f.args.begin(), f.args.end());
    const auto r = testing::run_process(args);
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.err.find(f.err), std::string::npos) << r.err;
  }
  const auto failing = bench({"handshake", "--target", target, "--dtls-psk", "bench:wrong-key", "--requests",
                              "3", "--clients", "3", "--timeout", "1500"});
  SCOPED_TRACE(failing.out + failing.err);
  ASSERT_EQ(failing.exit_code, 0);
  EXPECT_EQ(field(failing.out, "sent"), 3);
  EXPECT_EQ(field(failing.out, "answered"), 0);
  // The server drops a Finished it cannot decrypt, as DTLS does with any bad record: no alert, a time-out.
  EXPECT_EQ(field(failing.out, "lost") + field(failing.out, "errors"), 3);
  EXPECT_EQ(daemon.stop(SIGTERM, std::chrono::seconds(5)).exit_code, 0);
}

}  // namespace
}  // namespace vorlane::bench

#endif
