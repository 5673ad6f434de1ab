/*
 * Tests for loading the daemon's YAML configuration. `load_from_str` fills a `DaemonConfig`
 * starting from `default_for_dev()`. Unparseable CoAP numbers fall back to their defaults, while a
 * bad domain, log level, transport name or missing topic name fails the whole load with a
 * `ConfigError`. `load_from_file` adds OS errors, a size cap and UTF-8 checks on top of the string
 * loader. `parse_bool` and `default_coap_path` are also tested directly, since the loader uses
 * them for booleans and topic paths.
 */
#include "vorlane/bridge/daemon/config.hpp"

#include <gtest/gtest.h>
#include <cstdlib>

#include "vorlane/testing/temp.hpp"

namespace vorlane::bridge {
namespace {

// A failed load is reported together with the text and its error, and the default config is
// returned so the calling test can continue to its own checks.
DaemonConfig load_ok(const std::string& text) {
  auto r = load_from_str(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().message());
  return r.value_or(DaemonConfig{});
}

TEST(ConfigDefaults, DevelopmentDefaultsAreTheDocumentedOnes) {
  DaemonConfig d = default_for_dev();
  EXPECT_EQ(d.log_level, "info");
  EXPECT_EQ(d.bind, "0.0.0.0:5683");
  EXPECT_FALSE(d.bind_dtls.has_value());
  EXPECT_EQ(d.max_message_size, 1152u);
  EXPECT_EQ(d.ack_timeout_ms, 2000u);
  EXPECT_EQ(d.max_retransmit, 4u);
  EXPECT_EQ(d.observe_max_age_secs, 60u);
  EXPECT_FALSE(d.dtls_enabled);
  EXPECT_EQ(d.domain, 0);
  EXPECT_TRUE(d.topics.empty());
  EXPECT_EQ(d.auth_mode, "none");
  EXPECT_FALSE(d.bearer_token.has_value());
  EXPECT_FALSE(d.bearer_subject.has_value());
  EXPECT_TRUE(d.acl.empty());
  EXPECT_FALSE(d.metrics_enabled);
  EXPECT_EQ(d.metrics_address, "");
  // Empty text and comment-only text must both produce exactly the development defaults.
  EXPECT_EQ(load_ok(""), d);
  EXPECT_EQ(load_ok("# nothing\n\n"), d);
}

TEST(ConfigLoad, TheDocumentedExampleLoadsCompletely) {
  ::setenv("BRIDGE_TOKEN", "s3cret", 1);
  DaemonConfig c = load_ok(R"(log_level: debug
domain: 3
coap:
  bind: 0.0.0.0:5683
  max_message_size: 4096
  threads: 2
  multicast: yes
  multicast_leisure_ms: 250
  dtls:
    enabled: false
auth:
  mode: bearer
  bearer_token: ${BRIDGE_TOKEN}
  bearer_subject: gateway
acl:
  SensorTemp:
    read: gateway
  LedCmd:
    read: gateway
    write: gateway
metrics:
  enabled: yes
topics:
  - dds_name: SensorTemp
    dds_type: sensors::Temperature
    coap_uri_path: sensors/temp
    direction: out
    qos:
      reliability: best_effort
      durability: transient_local
      history:
        depth: 5
        bytes: 1048576
    content_format: 60
  - dds_name: LedCmd
    direction: in
)");
  EXPECT_EQ(c.log_level, "debug");
  EXPECT_EQ(c.domain, 3);
  EXPECT_EQ(c.max_message_size, 4096u);
  EXPECT_FALSE(c.dtls_enabled);
  EXPECT_EQ(c.auth_mode, "bearer");
  EXPECT_EQ(c.bearer_token, "s3cret");
  EXPECT_EQ(c.bearer_subject, "gateway");
  EXPECT_TRUE(c.metrics_enabled);
  ASSERT_EQ(c.acl.size(), 2u);
  EXPECT_EQ(c.acl.at("SensorTemp"), (AclLists{{"gateway"}, {}}));
  EXPECT_EQ(c.acl.at("LedCmd"), (AclLists{{"gateway"}, {"gateway"}}));
  ASSERT_EQ(c.topics.size(), 2u);
  EXPECT_EQ(c.coap_threads, 2u);
  EXPECT_TRUE(c.coap_multicast);
  EXPECT_EQ(c.coap_multicast_leisure_ms, 250u);
  EXPECT_EQ(c.topics[0], (TopicConfig{"SensorTemp", "sensors::Temperature", "sensors/temp", "out",
                                      "best_effort", "transient_local", 5, 1048576, true, 60}));
  // The second topic gives only a name and a direction. Its type defaults to the name and its path
  // to `default_coap_path("LedCmd")`.
  EXPECT_EQ(c.topics[1], (TopicConfig{"LedCmd", "LedCmd", "ledcmd", "in", "", "", 0}));
}

TEST(ConfigLoad, TopicsAreKeyedUnlessExplicitlyNot) {
  struct Case {
    const char* value;
    bool keyed;
  } cases[] = {{nullptr, true}, {"false", false}, {"No", false}, {"0", false},
               {"true", true},  {"maybe", true},  {"", true}};
  for (const auto& c : cases) {
    std::string text = "topics:\n  - dds_name: Blob\n";
    if (c.value != nullptr) text += std::string("    keyed: '") + c.value + "'\n";
    auto cfg = load_from_str(text);
    ASSERT_TRUE(cfg.has_value()) << text;
    ASSERT_EQ(cfg->topics.size(), 1u);
    EXPECT_EQ(cfg->topics[0].keyed, c.keyed) << text;
  }
}

// Each row expects the defaults except where the value fits its field. 300 does not fit the 8-bit
// retransmit count, -1 and 2^32 do not fit the 32-bit timeout, and 2^64 does not fit the 64-bit
// size. A leading sign "+" is accepted, a leading space is not, and a nested map is treated as
// unparseable rather than as an error.
TEST(ConfigLoad, NumbersThatDoNotParseFallBackToDefaults) {
  struct Case {
    const char* text;
    std::uint64_t max_message_size;
    std::uint32_t ack_timeout_ms;
    std::uint8_t max_retransmit;
    std::uint32_t observe_max_age_secs;
  } cases[] = {
      {"coap:\n  max_message_size: big\n", 1152, 2000, 4, 60},
      {"coap:\n  max_retransmit: 300\n", 1152, 2000, 4, 60},
      {"coap:\n  max_retransmit: 255\n", 1152, 2000, 255, 60},
      {"coap:\n  max_retransmit: +7\n", 1152, 2000, 7, 60},
      {"coap:\n  ack_timeout_ms: -1\n", 1152, 2000, 4, 60},
      {"coap:\n  ack_timeout_ms: 4294967296\n", 1152, 2000, 4, 60},
      {"coap:\n  observe_max_age_secs: 4294967295\n", 1152, 2000, 4, 4294967295u},
      {"coap:\n  max_message_size: 18446744073709551615\n", 18446744073709551615ull, 2000, 4, 60},
      {"coap:\n  max_message_size: 18446744073709551616\n", 1152, 2000, 4, 60},
      {"coap:\n  max_message_size: ' 12'\n", 1152, 2000, 4, 60},
      {"coap:\n  max_message_size:\n    nested: 1\n", 1152, 2000, 4, 60},
  };
  for (const auto& c : cases) {
    DaemonConfig d = load_ok(c.text);
    EXPECT_EQ(d.max_message_size, c.max_message_size) << c.text;
    EXPECT_EQ(d.ack_timeout_ms, c.ack_timeout_ms) << c.text;
    EXPECT_EQ(d.max_retransmit, c.max_retransmit) << c.text;
    EXPECT_EQ(d.observe_max_age_secs, c.observe_max_age_secs) << c.text;
  }
}

// Unlike the coap numbers, a bad domain fails the load. It must fit a signed 32-bit value, so
// 2147483648 is rejected, and an empty value is reported with nothing after the colon.
TEST(ConfigLoad, DomainMustBeASignedDecimalScalar) {
  EXPECT_EQ(load_ok("domain: -7\n").domain, -7);
  EXPECT_EQ(load_ok("domain: +12\n").domain, 12);
  EXPECT_EQ(load_ok("domain: 2147483647\n").domain, 2147483647);
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"domain: abc\n", "bad value domain: abc"},
      {"domain: 2147483648\n", "bad value domain: 2147483648"},
      {"domain:\n", "bad value domain: "},
      {"domain:\n  x: 1\n", "syntax: expected scalar"},
      {"log_level:\n  - a\n", "syntax: expected scalar"},
      // Keys are visited in sorted order: the domain error is found before the topic error.
      {"topics:\n  - direction: in\ndomain: x\n", "bad value domain: x"},
  };
  for (const auto& c : cases) {
    auto r = load_from_str(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// Levels are matched without regard to case and stored as written, so "WARN" stays "WARN", and
// "warning" is also accepted. Anything else fails with the list of expected levels.
TEST(ConfigLoad, LogLevelMustBeAKnownLevel) {
  for (const char* level : {"error", "warn", "info", "debug", "trace", "WARN", "Debug", "warning"})
    EXPECT_EQ(load_ok(std::string("log_level: ") + level + "\n").log_level, level);
  for (const char* level : {"verbose", "", "info2", "0"}) {
    auto r = load_from_str(std::string("log_level: \"") + level + "\"\n");
    ASSERT_FALSE(r.has_value()) << level;
    EXPECT_EQ(r.error().message(),
              std::string("bad value log_level: ") + level + " (expected error, warn, info, debug or trace)");
  }
}

// Transports can be a YAML list or one comma-separated scalar, and order is kept. Names must match
// exactly, so "tcp" fails as a bad value, while a map inside the list is a syntax error.
TEST(ConfigLoad, DdsTransportsAreExactKindNamesInOrder) {
  EXPECT_EQ(load_ok("dds:\n  transports:\n    - TCPv4\n    - UDPv4\n").dds_transports,
            (std::vector<std::string>{"TCPv4", "UDPv4"}));
  EXPECT_EQ(load_ok("dds:\n  transports: SHM, UDPv6\n").dds_transports,
            (std::vector<std::string>{"SHM", "UDPv6"}));
  EXPECT_TRUE(load_ok("dds:\n  other: 1\n").dds_transports.empty());
  for (const char* bad :
       {"dds:\n  transports:\n    - TCPv4\n    - tcp\n", "dds:\n  transports: UDPv4, UPDv6\n"}) {
    auto r = load_from_str(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, ConfigError::Kind::BadValue) << bad;
    EXPECT_NE(r.error().message().find("dds.transports"), std::string::npos) << r.error().message();
    EXPECT_NE(r.error().message().find("(expected UDPv4, UDPv6, TCPv4, TCPv6 or SHM)"), std::string::npos);
  }
  EXPECT_EQ(load_from_str("dds:\n  transports:\n    - a: b\n").error().kind, ConfigError::Kind::Syntax);
}

// One topic without a name fails the whole load, and an empty string or a list counts as missing.
// A scalar list item is skipped. A depth that does not parse becomes 10, while -3 is kept as
// written.
TEST(ConfigLoad, TopicsNeedANameAndTakeDefaultsOtherwise) {
  auto missing = load_from_str("topics:\n  - dds_name: A\n  - direction: in\n");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ConfigError::missing("topics[].dds_name"));
  EXPECT_EQ(missing.error().message(), "missing: topics[].dds_name");
  EXPECT_EQ(load_from_str("topics:\n  - dds_name: ''\n").error().message(), "missing: topics[].dds_name");
  EXPECT_EQ(load_from_str("topics:\n  - dds_name:\n      - x\n").error().message(),
            "missing: topics[].dds_name");

  DaemonConfig c = load_ok(
      "topics:\n  - scalar item is skipped\n  - dds_name: Sensor::Temp.x\n    qos:\n      history:\n        "
      "depth: "
      "many\n  - dds_name: B\n    qos:\n      history:\n        depth: -3\n");
  ASSERT_EQ(c.topics.size(), 2u);
  EXPECT_EQ(c.topics[0].coap_uri_path, "sensor/temp_x");
  EXPECT_EQ(c.topics[0].dds_type, "Sensor::Temp.x");
  EXPECT_EQ(c.topics[0].history_depth, 10);
  EXPECT_EQ(c.topics[1].history_depth, -3);
}

// Sections of the wrong shape and unknown keys are ignored without error. Keys are case-sensitive,
// so "Coap" leaves the bind address at its default.
TEST(ConfigLoad, SectionsOfTheWrongShapeAndUnknownKeysAreIgnored) {
  DaemonConfig d = default_for_dev();
  EXPECT_EQ(load_ok("coap: scalar\ntopics:\n  a: b\nauth:\n  - x\nunknown: 1\nCoap:\n  bind: 1.2.3.4:1\n"),
            d);
  EXPECT_EQ(load_ok("coap:\n  bind:\n    deep: 1\n  unknown: 2\n"), d);
  EXPECT_EQ(load_ok("acl:\n  T: just-a-scalar\n").acl.size(), 0u);
}

// Every comma splits and each piece is trimmed, so "a,,b" keeps an empty middle entry. An empty
// write value gives one empty name, while an absent read key gives an empty list.
TEST(ConfigLoad, AclListsAreSplitAtEveryCommaAndTrimmed) {
  DaemonConfig c = load_ok("acl:\n  T:\n    read: a,,b\n    write: ' x , y '\n  U:\n    write:\n");
  EXPECT_EQ(c.acl.at("T").read, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(c.acl.at("T").write, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(c.acl.at("U").read, std::vector<std::string>{});
  EXPECT_EQ(c.acl.at("U").write, std::vector<std::string>{""});

  // The reader splits at the first colon, so a topic name with "::" cannot be an ACL key.
  auto r = load_from_str("acl:\n  Sensors::Temp:\n    read: x\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "syntax: unexpected indent at: read: x");
}

// `parse_bool` accepts "TRUE" but not "on", so metrics stay disabled even though their address is
// stored.
TEST(ConfigLoad, OptionalTextsAndBooleans) {
  DaemonConfig c = load_ok(
      "coap:\n  bind_dtls: 0.0.0.0:5684\n  dtls:\n    enabled: TRUE\nmetrics:\n  enabled: on\n"
      "  address: 127.0.0.1:9100\n");
  EXPECT_EQ(c.bind_dtls, "0.0.0.0:5684");
  EXPECT_TRUE(c.dtls_enabled);
  EXPECT_FALSE(c.metrics_enabled);
  EXPECT_EQ(c.metrics_address, "127.0.0.1:9100");
}

// With only enabled set, every DTLS field equals a default-built `DtlsConfig`. A PSK list item
// that is not a map is skipped, and key text such as "hex:0102" is kept unconverted.
TEST(ConfigLoad, DtlsKeysAndTheirDefaults) {
  const DtlsConfig defaults;
  EXPECT_EQ(load_ok("coap:\n  dtls:\n    enabled: true\n").dtls, defaults);
  DaemonConfig c = load_ok(
      "coap:\n  dtls:\n    enabled: true\n    psk:\n      - identity: a\n        key: \"k1\"\n"
      "      - identity: b\n        key: hex:0102\n      - not a map\n    cert: /c.pem\n    key: /k.pem\n"
      "    ca: /ca.pem\n    ciphers: PSK-AES128-CCM8\n    idle_timeout_secs: 60\n    handshake_timeout_secs: "
      "5\n"
      "    max_handshakes: 10\n    max_handshakes_per_address: 2\n    max_sessions: 100\n"
      "    max_sessions_per_address: x\n");
  const std::vector<DtlsConfig::Psk> psk = {{"a", "k1"}, {"b", "hex:0102"}};
  EXPECT_EQ(c.dtls.psk, psk);
  EXPECT_EQ(c.dtls.cert, "/c.pem");
  EXPECT_EQ(c.dtls.key, "/k.pem");
  EXPECT_EQ(c.dtls.ca, "/ca.pem");
  EXPECT_EQ(c.dtls.ciphers, "PSK-AES128-CCM8");
  EXPECT_EQ(c.dtls.idle_timeout_secs, 60u);
  EXPECT_EQ(c.dtls.handshake_timeout_secs, 5u);
  EXPECT_EQ(c.dtls.max_handshakes, 10u);
  EXPECT_EQ(c.dtls.max_handshakes_per_address, 2u);
  EXPECT_EQ(c.dtls.max_sessions, 100u);
  // A number that does not parse falls back to its default, as elsewhere in coap.
  EXPECT_EQ(c.dtls.max_sessions_per_address, defaults.max_sessions_per_address);
}

// Surrounding spaces and letter case are ignored. Only 1, yes and true count as true, and every
// other word, including "on" and "y", is false.
TEST(ConfigParseBool, AcceptsOnlyTheTrueWords) {
  for (const char* t : {"1", "yes", "Yes", "TRUE", " true ", "yEs"}) EXPECT_TRUE(parse_bool(t)) << t;
  for (const char* f : {"0", "no", "false", "", "on", "y", "2", "truee"}) EXPECT_FALSE(parse_bool(f)) << f;
}

// Letters are lowercased, "::" becomes "/", and any other character outside letters, digits, '/',
// '-' and '_' becomes '_'. In "a:::b" the first two colons form "/" and the third becomes "_".
// Each byte of the two-byte "é" becomes its own '_'.
TEST(ConfigDefaultCoapPath, MapsNamesToPaths) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Sensor::Temp.x", "sensor/temp_x"},
      {"A:B", "a_b"},
      {"LedCmd", "ledcmd"},
      {"a:::b", "a/_b"},
      {"x y", "x_y"},
      {"caf\xc3\xa9", "caf__"},
      {"a/b-c_d9", "a/b-c_d9"},
      {"", ""},
      {"::", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_coap_path(c.in), c.out) << c.in;
}

// A missing file, a directory and bytes that are not UTF-8 all fail with kind Io, and the OS
// failures carry the system's error text.
TEST(ConfigLoadFromFile, ReportsOsErrorsAndInvalidUtf8AsIo) {
  vorlane::testing::TempDir dir;
  auto missing = load_from_file((dir.path() / "absent.yaml").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "io: No such file or directory");

  auto is_dir = load_from_file(dir.path().string());
  ASSERT_FALSE(is_dir.has_value());
  EXPECT_EQ(is_dir.error().message(), "io: Is a directory");

  auto bad = load_from_file(dir.write("bad.yaml", "domain: 1\n\xff\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ConfigError::Kind::Io);

  auto good = load_from_file(dir.write("good.yaml", "domain: 9\n"));
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->domain, 9);
}

// The loop grows the text to at least the cap. The resize and the final newline then make it
// exactly `kMaxConfigFileBytes` long, ending in a complete line.
TEST(ConfigLoadFromFile, SizeIsCappedAtOneMebibyte) {
  vorlane::testing::TempDir dir;
  // Comment lines: at the cap the file still loads, one byte over it does not.
  std::string text = "domain: 4\n";
  while (text.size() < kMaxConfigFileBytes) text += "# " + std::string(77, 'x') + "\n";
  text.resize(kMaxConfigFileBytes - 1);
  text += '\n';
  auto at_cap = load_from_file(dir.write("at_cap.yaml", text));
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error().message();
  EXPECT_EQ(at_cap->domain, 4);
  auto over = load_from_file(dir.write("over.yaml", text + "\n"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "io: configuration file larger than 1048576 bytes");
  // /dev/zero never ends, so the read must stop at the cap and report the same error as the
  // oversized file.
  auto endless = load_from_file("/dev/zero");
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error(), over.error());
}

}  // namespace
}  // namespace vorlane::bridge
