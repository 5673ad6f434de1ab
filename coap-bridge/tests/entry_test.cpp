// The daemon program as an operator meets it: real process, real streams, real exit codes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vorlane/bridge/daemon/cli.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::bridge {
namespace {

using vorlane::testing::ProcessResult;

ProcessResult run(std::vector<std::string> args) {
  args.insert(args.begin(), vorlane::testing::binary_path("coap-bridge/vorlane-coap-bridged"));
  return vorlane::testing::run_process(args);
}

const std::string kUsage(cli::kUsage);

TEST(DaemonEntry, VersionAndHelpGoToStandardOutput) {
  for (const char* flag : {"--version", "-V"}) {
    auto r = run({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "vorlane-coap-bridged 1.0\n");
    EXPECT_EQ(r.err, "");
  }
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"-h", "--version"}, {"--version", "--help"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kUsage + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(DaemonEntry, CommandLineErrorsPrintMessageAndUsageAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--domain", "1x"}, "bad value for --domain: 1x"}, {{"--domain="}, "bad value for --domain: "},
      {{"--config"}, "flag --config needs a value"},      {{"foo"}, "unknown flag: foo"},
      {{"--help", "--frob=1"}, "unknown flag: --frob"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + std::string(c.message) + "\n" + kUsage + "\n");
  }
}

TEST(DaemonEntry, ConfigurationErrorsPrintOneIoLineAndExitOne) {
  vorlane::testing::TempDir dir;
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {dir.write("indent.yaml", "coap:\n    bind: x\n  oops: 1\n"),
       "[vorlane-coap-bridged] io error: config: syntax: unexpected indent at: oops: 1\n"},
      {(dir.path() / "absent.yaml").string(),
       "[vorlane-coap-bridged] io error: config: io: No such file or directory\n"},
      {dir.write("domain.yaml", "domain: many\n"),
       "[vorlane-coap-bridged] io error: config: bad value domain: many\n"},
      {dir.write("topic.yaml", "topics:\n  - direction: in\n"),
       "[vorlane-coap-bridged] io error: config: missing: topics[].dds_name\n"},
      {dir.write("utf8.yaml", "log_level: \xc3\x28\n"),
       "[vorlane-coap-bridged] io error: config: io: stream did not contain valid UTF-8\n"},
      // An endless file is refused at the cap rather than read until memory runs out.
      {"/dev/zero",
       "[vorlane-coap-bridged] io error: config: io: configuration file larger than 1048576 bytes\n"},
  };
  for (const auto& c : cases) {
    auto r = run({"--config", c.path});
    EXPECT_EQ(r.exit_code, 1) << c.path;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line);
  }
}

TEST(DaemonEntry, InvalidUtf8ArgumentIsAnOperatorErrorNotACrash) {
  auto r = run({"--bind", "\xff\xfe"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.err, "[vorlane-coap-bridged] error: argument 2 is not valid UTF-8\n");
}

// A UDP port held by the test, so that the daemon's bind fails after the configuration is applied.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(DaemonEntry, LoadsConfigurationAndAppliesOverridesBeforeStarting) {
  vorlane::testing::TempDir dir;
  HeldPort held;
  std::string cfg =
      dir.write("ok.yaml", "domain: 3\ncoap:\n  bind: " + held.address() + "\ntopics:\n  - dds_name: A\n");
  const std::string in_use = "[vorlane-coap-bridged] bind error: Address already in use (os error 98)\n";
  auto from_file = run({"--config", cfg, "--topic", "B:b"});
  EXPECT_EQ(from_file.exit_code, 2);
  EXPECT_EQ(from_file.err, "[vorlane-coap-bridged] starting bind=" + held.address() + " domain=3 topics=1\n" +
                               "[vorlane-coap-bridged] auth-mode=none acl-entries=0 dtls=off\n" + in_use);

  HeldPort other;
  auto overridden =
      run({"--config=" + cfg, "--bind", other.address(), "--domain", "-1", "--log-level", "warn"});
  EXPECT_EQ(overridden.exit_code, 2);
  EXPECT_NE(overridden.err.find("starting bind=" + other.address() + " domain=-1 topics=1\n"),
            std::string::npos)
      << overridden.err;

  auto empty_bind = run({"--config", cfg, "--bind="});
  EXPECT_EQ(empty_bind.exit_code, 2) << empty_bind.err;
}

#ifdef VORLANE_DTLS
// Every DTLS configuration error stops the start with exit code 4, a text that names the setting, and
// no key material anywhere in the output.
TEST(DaemonEntry, DtlsConfigurationErrorsExitWithFour) {
  VORLANE_REQUIRE_PROGRAM("openssl");
  vorlane::testing::TempDir dir;
  const std::string d = dir.path().string();
  for (const char* name : {"a", "b"}) {
    const auto r = vorlane::testing::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                                  d + "/" + name + ".key", "-out", d + "/" + name + ".crt",
                                                  "-subj", "/CN=bridge", "-days", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const std::string secret = "Sup3rS3cretKey";
  const std::string psk = "    psk:\n      - identity: dev\n        key: \"" + secret + "\"\n";
  struct Case {
    std::string dtls_yaml;  // under coap.dtls
    std::vector<std::string> flags;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", {}, "coap.dtls.enabled needs a PSK"},
      {"    psk:\n      - identity: dev\n        key: \"\"\n",
       {},
       "coap.dtls.psk[0] (identity 'dev'): the key is empty"},
      {"    psk:\n      - identity: dev\n        key: \"hex:zz" + secret + "\"\n",
       {},
       "coap.dtls.psk[0] (identity 'dev'): a hex: key"},
      {psk + "    ciphers: NO-SUCH-SUITE\n", {}, "coap.dtls.ciphers: no cipher known to OpenSSL"},
      {"    cert: " + d + "/a.crt\n    key: " + d + "/missing.key\n", {}, "coap.dtls.key: key file read: "},
      {"    cert: " + d + "/a.crt\n    key: " + d + "/b.key\n",
       {},
       "coap.dtls.key does not match the certificate of coap.dtls.cert"},
      {"    cert: " + d + "/a.crt\n", {}, "needs both coap.dtls.cert and coap.dtls.key"},
      {psk, {"--dtls-psk-id", "cli", "--dtls-psk", "hex:0" + secret}, "(identity 'cli'): a hex: key"},
      {psk, {"--dtls-psk", secret}, "a DTLS PSK has an empty identity"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string cfg = dir.write(
        "dtls" + std::to_string(i) + ".yaml",
        "coap:\n  bind: 127.0.0.1:0\n  bind_dtls: 127.0.0.1:0\n  dtls:\n    enabled: true\n" + c.dtls_yaml);
    std::vector<std::string> args{"--config", cfg};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 4) << i << r.err;
    EXPECT_NE(r.err.find("[vorlane-coap-bridged] dtls error: "), std::string::npos) << i << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << i << r.err;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << i << r.err;
    EXPECT_EQ(r.err.find("running"), std::string::npos) << i;
  }
}
#else
TEST(DaemonEntry, DtlsRequestRefusesToStartAfterBinding) {
  vorlane::testing::TempDir dir;
  std::string cfg = dir.write("dtls.yaml", "coap:\n  bind: 127.0.0.1:0\n  dtls:\n    enabled: true\n");
  auto r = run({"--config", cfg});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(r.err.find("dtls=enabled (fail-closed: see below)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[vorlane-coap-bridged] bound on 127.0.0.1:"), std::string::npos) << r.err;
  EXPECT_NE(
      r.err.find("[vorlane-coap-bridged] dtls error: dtls.enabled=true but this build has no `dtls` feature"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("running"), std::string::npos);
}
#endif

TEST(DaemonEntry, DevelopmentDefaultsRunUntilSigterm) {
  vorlane::testing::BackgroundProcess daemon(
      {vorlane::testing::binary_path("coap-bridge/vorlane-coap-bridged")});
  ASSERT_TRUE(daemon.wait_for_output("[vorlane-coap-bridged] running\n", std::chrono::seconds(10)))
      << daemon.current_err();
  EXPECT_NE(daemon.current_err().find("starting bind=0.0.0.0:5683 domain=0 topics=0\n"), std::string::npos);
  EXPECT_NE(daemon.current_err().find("bound on 0.0.0.0:5683\n"), std::string::npos);
  auto r = daemon.stop(SIGTERM, std::chrono::seconds(5));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
}

TEST(DaemonEntry, ShippedExampleConfigurationStarts) {
  vorlane::testing::BackgroundProcess daemon(
      {vorlane::testing::binary_path("coap-bridge/vorlane-coap-bridged"), "--config",
       std::string(VORLANE_SOURCE_DIR) + "/examples/bridge.yaml", "--bind", "127.0.0.1:0"});
  ASSERT_TRUE(daemon.wait_for_output("[vorlane-coap-bridged] running\n", std::chrono::seconds(10)))
      << daemon.current_err();
  EXPECT_NE(daemon.current_err().find("starting bind=127.0.0.1:0 domain=0 topics=2\n"), std::string::npos);
  EXPECT_EQ(daemon.stop(SIGTERM, std::chrono::seconds(5)).exit_code, 0);
}

TEST(DaemonEntry, InstallPutsProgramExampleAndUnitInPlace) {
  vorlane::testing::TempDir prefix;
  auto r = vorlane::testing::run_process(
      {"cmake", "--install", VORLANE_BINARY_DIR, "--prefix", prefix.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto root = prefix.path();
  EXPECT_TRUE(std::filesystem::exists(root / "bin/vorlane-coap-bridged"));
  EXPECT_TRUE(std::filesystem::exists(root / "share/vorlane-coap-bridged/bridge.yaml"));
  std::ifstream unit(root / "lib/systemd/system/vorlane-coap-bridged.service");
  std::stringstream text;
  text << unit.rdbuf();
  // The unit names the installed program, not a placeholder.
  EXPECT_NE(text.str().find("ExecStart=/"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("/vorlane-coap-bridged --config /etc/vorlane-coap-bridged/bridge.yaml"),
            std::string::npos);
  EXPECT_EQ(text.str().find('@'), std::string::npos) << text.str();
}

}  // namespace
}  // namespace vorlane::bridge
