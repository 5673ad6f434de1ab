// The daemon program as an operator meets it: real process, real streams, real exit codes.
#include <gtest/gtest.h>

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

TEST(DaemonEntry, LoadsConfigurationAndAppliesOverridesBeforeStarting) {
  vorlane::testing::TempDir dir;
  std::string cfg = dir.write("ok.yaml", "domain: 3\ncoap:\n  bind: 127.0.0.1:1\ntopics:\n  - dds_name: A\n");
  auto from_file = run({"--config", cfg, "--topic", "B:b"});
  EXPECT_EQ(from_file.exit_code, 0);
  EXPECT_NE(from_file.err.find("bind 127.0.0.1:1, domain 3, 1 topic(s)"), std::string::npos) << from_file.err;

  auto overridden =
      run({"--config=" + cfg, "--bind", "127.0.0.1:9", "--domain", "-1", "--log-level", "warn"});
  EXPECT_EQ(overridden.exit_code, 0);
  EXPECT_NE(overridden.err.find("bind 127.0.0.1:9, domain -1, 1 topic(s)"), std::string::npos)
      << overridden.err;

  auto defaults = run({});
  EXPECT_EQ(defaults.exit_code, 0);
  EXPECT_NE(defaults.err.find("bind 0.0.0.0:5683, domain 0, 0 topic(s)"), std::string::npos) << defaults.err;
  // Until the bridge exists nothing may claim it runs.
  EXPECT_EQ(defaults.err.find("running"), std::string::npos);
  EXPECT_NE(defaults.err.find("not built yet"), std::string::npos);
}

}  // namespace
}  // namespace vorlane::bridge
