/*
 * Tests for the daemon's command-line layer. `parse` turns an argument vector into `CliArgs` or a
 * `CliError` with a fixed message, and `parse_i32` reads the `--domain` number. `topic_from_flag`
 * splits a `--topic` value into a `TopicConfig`. `apply_overrides` merges parsed arguments into a
 * `DaemonConfig` that already holds file settings, and refuses bad values with a reason string.
 * The exact error texts are pinned here, and the topic test checks that a flag-built topic equals
 * the one `load_from_str` builds from the same two keys, so both paths keep the same defaults.
 */
#include "vorlane/bridge/daemon/cli.hpp"
#include "vorlane/bridge/daemon/entry.hpp"

#include <gtest/gtest.h>

namespace vorlane::bridge::cli {
namespace {

// Takes the vector by value so a test can pass a braced list such as {"--bind", "x"} straight in.
std::expected<CliArgs, CliError> p(std::vector<std::string> args) {
  return parse(args);
}

TEST(CliParse, FlagsTakeInlineOrNextValues) {
  // No arguments give a default-constructed `CliArgs`.
  EXPECT_EQ(p({}).value(), CliArgs{});
  EXPECT_EQ(p({"--bind=127.0.0.1:9999"}).value().bind, "127.0.0.1:9999");
  EXPECT_EQ(p({"--bind", "127.0.0.1:9999"}).value(), p({"--bind=127.0.0.1:9999"}).value());
  // An empty inline value is kept as an empty string; only `--domain` refuses it, because an empty
  // string is not an integer.
  EXPECT_EQ(p({"--bind="}).value().bind, "");
  // The next argument is taken as the value even when it looks like a flag.
  EXPECT_EQ(p({"--bind", "--domain"}).value().bind, "--domain");
  // Only the first '=' separates name from value, so "--config=a=b" yields "a=b".
  EXPECT_EQ(p({"--config=a=b"}).value().config, "a=b");
  // A repeated scalar flag keeps its last value, while `--topic` (next line) collects every value
  // in order.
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
  // "-1" is consumed as the value of `--domain`, not read as a flag.
  EXPECT_EQ(all.domain, -1);
}

TEST(CliParse, HelpAndVersionIgnoreInlineValues) {
  // Help and version take no value: "--version=x" only sets the flag and drops "x".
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
  // Each case must fail. The expected message is streamed on the assert so a failing case can be
  // told apart. Parsing stops at the first bad argument even after `--help`. Flag names are case
  // sensitive, and only the part before '=' is reported.
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// An optional sign and decimal digits are accepted, leading zeros included. The limits are
// inclusive, so 2147483648 is refused in the error cases above while 2147483647 passes.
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

TEST(CliTopic, SplitsAtTheFirstSingleColonAndTakesTheConfigurationDefaults) {
  struct Case {
    const char* value;
    const char* name;
    const char* path;
  } cases[] = {
      {"SensorTemp:sensors/temp", "SensorTemp", "sensors/temp"},
      {"SensorTemp:/sensors/temp", "SensorTemp", "sensors/temp"},
      {"Sensors::Temp:temp", "Sensors::Temp", "temp"},
      {"a::b::c:x:y", "a::b::c", "x:y"},
  };
  for (const auto& c : cases) {
    // The split is at the first ':' that is not part of "::". For example, "a::b::c:x:y" gives
    // name "a::b::c" and path "x:y". One leading '/' is dropped from the path, and `dds_type`
    // copies the name.
    auto t = topic_from_flag(c.value);
    ASSERT_TRUE(t) << c.value << ": " << t.error();
    TopicConfig expected;
    expected.dds_name = c.name;
    expected.dds_type = c.name;
    expected.coap_uri_path = c.path;
    EXPECT_EQ(*t, expected) << c.value;
    // What a configuration entry with only these two keys gives, QoS and direction included.
    auto loaded = load_from_str(std::string("topics:\n  - dds_name: \"") + c.name +
                                "\"\n    coap_uri_path: \"" + c.path + "\"\n");
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->topics.at(0), expected) << c.value;
  }
}

// Every message starts with the flag and its quoted value, then the reason.
TEST(CliOverrides, BadValuesAreRefusedWithTheirReason) {
  DaemonConfig file = default_for_dev();
  TopicConfig existing;
  existing.dds_name = "Led";
  existing.dds_type = "Led";
  existing.coap_uri_path = "led";
  // The file already maps "led", so a flag reusing that path collides with a file topic. The last
  // case shows that two flags can also collide with each other.
  file.topics.push_back(existing);
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--log-level", "loud"}, "--log-level 'loud': expected error, warn, info, debug or trace"},
      {{"--log-level="}, "--log-level '': expected error, warn, info, debug or trace"},
      {{"--metrics", "localhost:9090"},
       "--metrics 'localhost:9090': invalid socket address syntax (expected IPv4:PORT or [IPv6]:PORT)"},
      {{"--metrics", "127.0.0.1"},
       "--metrics '127.0.0.1': invalid socket address syntax (expected IPv4:PORT or [IPv6]:PORT)"},
      {{"--topic", "Temp"}, "--topic 'Temp': expected DDS:URI, e.g. SensorTemp:sensors/temp"},
      {{"--topic", "A::b"}, "--topic 'A::b': expected DDS:URI, e.g. SensorTemp:sensors/temp"},
      {{"--topic", ":temp"}, "--topic ':temp': the DDS topic name is empty"},
      {{"--topic", "Temp:"},
       "--topic 'Temp:': the CoAP path needs non-empty segments separated by '/', without blanks, '?' or "
       "'#'"},
      {{"--topic", "Temp:a//b"},
       "--topic 'Temp:a//b': the CoAP path needs non-empty segments separated by '/', without blanks, '?' or "
       "'#'"},
      {{"--topic", "Temp:a?x=1"},
       "--topic 'Temp:a?x=1': the CoAP path needs non-empty segments separated by '/', without blanks, '?' "
       "or "
       "'#'"},
      {{"--topic", "Temp:.well-known/core"},
       "--topic 'Temp:.well-known/core': .well-known/core lists the paths"},
      {{"--topic", "Other:/led"}, "--topic 'Other:/led': path led is already mapped to topic Led"},
      {{"--topic", "A:x", "--topic", "B:x"}, "--topic 'B:x': path x is already mapped to topic A"},
  };
  for (const auto& c : cases) {
    auto args = parse(c.args);
    ASSERT_TRUE(args) << c.error;
    // Each case works on a fresh copy so topics added by one case cannot cause a duplicate-path
    // error in the next.
    DaemonConfig config = file;
    auto r = apply_overrides(*args, config);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

// The log level is checked without regard to case but stored as given. A bracketed IPv6 address is
// accepted, and `--metrics` also turns metrics on. The size check shows `default_for_dev` adds no
// topics here, so the two flags form the whole list in flag order. No DTLS flag is given, so DTLS
// stays off.
TEST(CliOverrides, GoodValuesReplaceOrAddToTheConfiguration) {
  DaemonConfig config = default_for_dev();
  config.metrics_address = "127.0.0.1:9090";
  auto args = parse(std::vector<std::string>{"--log-level", "DEBUG", "--metrics", "[::1]:9191", "--topic",
                                             "Temp:temp", "--topic", "Led:led", "--bind", "127.0.0.1:1",
                                             "--domain", "7"});
  ASSERT_TRUE(args);
  ASSERT_TRUE(apply_overrides(*args, config));
  EXPECT_EQ(config.log_level, "DEBUG");
  EXPECT_TRUE(config.metrics_enabled);
  EXPECT_EQ(config.metrics_address, "[::1]:9191");
  ASSERT_EQ(config.topics.size(), 2u);
  EXPECT_EQ(config.topics[0].coap_uri_path, "temp");
  EXPECT_EQ(config.topics[1].dds_name, "Led");
  EXPECT_EQ(config.bind, "127.0.0.1:1");
  EXPECT_EQ(config.domain, 7);
  EXPECT_FALSE(config.dtls_enabled);
}

}  // namespace
}  // namespace vorlane::bridge::cli
