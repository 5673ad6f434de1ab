#include "vorlane/bridge/daemon/cli.hpp"

#include <gtest/gtest.h>

namespace vorlane::bridge::cli {
namespace {

std::expected<CliArgs, CliError> p(std::vector<std::string> args) {
  return parse(args);
}

TEST(CliParse, FlagsTakeInlineOrNextValues) {
  EXPECT_EQ(p({}).value(), CliArgs{});
  EXPECT_EQ(p({"--bind=127.0.0.1:9999"}).value().bind, "127.0.0.1:9999");
  EXPECT_EQ(p({"--bind", "127.0.0.1:9999"}).value(), p({"--bind=127.0.0.1:9999"}).value());
  EXPECT_EQ(p({"--bind="}).value().bind, "");
  EXPECT_EQ(p({"--bind", "--domain"}).value().bind, "--domain");
  EXPECT_EQ(p({"--config=a=b"}).value().config, "a=b");
  EXPECT_EQ(p({"--bind", "a", "--bind", "b"}).value().bind, "b");
  EXPECT_EQ(p({"--topic", "A:a", "--topic=B:b"}).value().topics, (std::vector<std::string>{"A:a", "B:b"}));

  CliArgs all = p({"--config", "c", "--dtls-psk-id", "i", "--dtls-psk", "s", "--dtls-cert", "cert",
                   "--dtls-key", "key", "--log-level", "debug", "--metrics", "m", "--domain", "-1"})
                    .value();
  EXPECT_EQ(all.config, "c");
  EXPECT_EQ(all.dtls_psk_id, "i");
  EXPECT_EQ(all.dtls_psk, "s");
  EXPECT_EQ(all.dtls_cert, "cert");
  EXPECT_EQ(all.dtls_key, "key");
  EXPECT_EQ(all.log_level, "debug");
  EXPECT_EQ(all.metrics, "m");
  EXPECT_EQ(all.domain, -1);
}

TEST(CliParse, HelpAndVersionIgnoreInlineValues) {
  CliArgs a = p({"-h", "--version=x", "-V"}).value();
  EXPECT_TRUE(a.help);
  EXPECT_TRUE(a.version);
  EXPECT_TRUE(p({"--help=1"}).value().help);
}

TEST(CliParse, ErrorsCarryTheExactMessages) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"foo"}, "unknown flag: foo"},
      {{"--frob=1"}, "unknown flag: --frob"},
      {{""}, "unknown flag: "},
      {{"--Config", "x"}, "unknown flag: --Config"},
      {{"--help", "--nope"}, "unknown flag: --nope"},
      {{"--config"}, "flag --config needs a value"},
      {{"--bind", "x", "--topic"}, "flag --topic needs a value"},
      {{"--domain", "2147483648"}, "bad value for --domain: 2147483648"},
      {{"--domain", "-2147483649"}, "bad value for --domain: -2147483649"},
      {{"--domain", "+"}, "bad value for --domain: +"},
      {{"--domain="}, "bad value for --domain: "},
      {{"--domain", "1x"}, "bad value for --domain: 1x"},
      {{"--domain", " 1"}, "bad value for --domain:  1"},
      {{"--domain", "+-1"}, "bad value for --domain: +-1"},
      {{"--domain", "1", "bogus"}, "unknown flag: bogus"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(CliParseI32, AcceptsTheFullSignedRange) {
  EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_i32("2147483647"), INT32_MAX);
  EXPECT_EQ(parse_i32("+0"), 0);
  EXPECT_EQ(parse_i32("-0"), 0);
  EXPECT_EQ(parse_i32("007"), 7);
  EXPECT_FALSE(parse_i32("-"));
  EXPECT_FALSE(parse_i32("1.0"));
  EXPECT_FALSE(parse_i32("0x10"));
}

}  // namespace
}  // namespace vorlane::bridge::cli
