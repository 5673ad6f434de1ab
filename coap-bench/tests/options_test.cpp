/*
 * Checks parse_options on argument lists. Values may be given as --opt=value or as the next
 * argument. The file also covers each mode's defaults and its adjustments of clients and threads,
 * the text and hex forms of --dtls-psk, and the exact error text for each rejected input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorlane/bench/options.hpp"

namespace vorlane::bench {
namespace {

// A wrapper so each test can pass a braced list of arguments.
std::expected<Options, std::string> parse(std::vector<std::string_view> args) {
  return parse_options(args);
}

TEST(BenchOptions, ValuesInlineOrNext) {
  // Mixes the inline and next-argument forms; --non, --put, --json and --quiet are flags that take
  // no value.
  const auto o = parse({"post",        "--target=10.0.0.1:5684",
                        "--path",      "sensors/temp",
                        "--size",      "128",
                        "--clients=4", "--outstanding",
                        "16",          "--requests",
                        "1000",        "--token",
                        "s3cret",      "--non",
                        "--put",       "--ack-timeout",
                        "50",          "--max-retransmit=2",
                        "--timeout",   "300",
                        "--drain",     "10",
                        "--threads",   "2",
                        "--rate",      "1000.5",
                        "--json",      "--quiet"});
  ASSERT_TRUE(o.has_value()) << o.error();
  EXPECT_EQ(o->mode, Mode::Post);
  EXPECT_EQ(o->target, "10.0.0.1:5684");
  EXPECT_EQ(o->path, "sensors/temp");
  EXPECT_EQ(o->size, 128u);
  EXPECT_EQ(o->clients, 4u);
  EXPECT_EQ(o->outstanding, 16u);
  EXPECT_EQ(o->requests, 1000u);
  // Setting --requests leaves duration_s at 0, against the 10 s default seen in ModeDefaults.
  EXPECT_EQ(o->duration_s, 0.0);
  EXPECT_EQ(o->token, "s3cret");
  EXPECT_TRUE(o->non);
  EXPECT_TRUE(o->put);
  // --ack-timeout is in milliseconds: 50 becomes 50'000'000 ns.
  EXPECT_EQ(o->retransmit.ack_timeout_ns, 50'000'000u);
  EXPECT_EQ(o->retransmit.max_retransmit, 2u);
  EXPECT_EQ(o->timeout_ms, 300u);
  EXPECT_EQ(o->drain_ms, 10u);
  EXPECT_EQ(o->threads, 2u);
  EXPECT_EQ(o->rate, 1000.5);
  EXPECT_TRUE(o->json);
  EXPECT_TRUE(o->quiet);
}

TEST(BenchOptions, ModeDefaults) {
  const auto post = parse({"post"});
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->duration_s, 10.0);
  EXPECT_EQ(post->clients, 1u);
  EXPECT_EQ(post->retransmit.ack_timeout_ns, 2'000'000'000u);
  EXPECT_EQ(post->retransmit.max_retransmit, 4u);
  EXPECT_EQ(post->retransmit.random_factor, 1.5);
  const auto obs = parse({"observe", "--observers", "1000", "--threads", "4"});
  ASSERT_TRUE(obs.has_value());
  // Observe sets clients to 32 and forces threads to 1, whatever --threads asked for.
  EXPECT_EQ(obs->clients, 32u);
  EXPECT_EQ(obs->threads, 1u);
  const auto few = parse({"observe", "--observers", "3"});
  ASSERT_TRUE(few.has_value());
  // Both observe cases fit clients = min(observers, 32).
  EXPECT_EQ(few->clients, 3u);
  const auto capped = parse({"get", "--clients", "2", "--threads", "8"});
  ASSERT_TRUE(capped.has_value());
  // Threads are capped at the number of clients, so 8 becomes 2.
  EXPECT_EQ(capped->threads, 2u);
  const auto held = parse({"sessions", "--dtls-cert-ca", "ca.pem", "--threads", "4"});
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ(held->sessions, 1000u);
  EXPECT_EQ(held->clients, 32u);  // handshakes at a time
  EXPECT_EQ(held->threads, 1u);
  // --dtls-cert-ca alone fills dtls with a CA file and no PSK identity.
  EXPECT_EQ(held->dtls->ca_file, "ca.pem");
  EXPECT_TRUE(held->dtls->psk_identity.empty());
  // --help and --version parse without a mode.
  EXPECT_TRUE(parse({"--help"})->help);
  EXPECT_TRUE(parse({"--version"})->version);
}

TEST(BenchOptions, DtlsPskKeysAreTextOrHex) {
  struct Case {
    std::string arg;
    std::string identity;
    std::vector<std::uint8_t> key;
  };
  // The identity runs up to the first colon and the rest is the key. A "hex:" prefix switches to
  // hex decoding with digits of either case. "hex" with no colon after it is plain text.
  const Case cases[] = {
      {"bench:bench-key", "bench", {'b', 'e', 'n', 'c', 'h', '-', 'k', 'e', 'y'}},
      {"gw:hex:00Ff10", "gw", {0x00, 0xFF, 0x10}},
      {"id:a:b", "id", {'a', ':', 'b'}},  // the identity ends at the first colon
      {"id:hex", "id", {'h', 'e', 'x'}},
  };
  for (const auto& c : cases) {
    const auto o = parse({"handshake", "--dtls-psk", c.arg, "--sources", "8", "--sessions", "5"});
    ASSERT_TRUE(o.has_value()) << c.arg << ": " << o.error();
    ASSERT_TRUE(o->dtls.has_value());
    EXPECT_EQ(o->dtls->psk_identity, c.identity) << c.arg;
    EXPECT_EQ(o->dtls->psk_key, c.key) << c.arg;
    EXPECT_TRUE(o->dtls->ca_file.empty());
    EXPECT_EQ(o->sources, 8u);
    EXPECT_EQ(o->sessions, 5u);
    // clients stays 1 in handshake mode when it is not given.
    EXPECT_EQ(o->clients, 1u);
  }
}

TEST(BenchOptions, Errors) {
  // 513 bytes of key, one more than the 512-byte limit.
  const std::string long_key = "id:" + std::string(513, 'k');
  // Among these cases, -1 is rejected as an invalid value rather than by the range check, "put" is
  // no mode even though a --put flag exists, and an empty --dtls-cert-ca= value is invalid.
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{}, "missing mode (post, get, observe, block1, echo, handshake or sessions)"},
      {{"put"}, "unknown mode: put"},
      {{"post", "get"}, "unexpected argument: get"},
      {{"post", "--size"}, "option --size needs a value"},
      {{"post", "--size", "-1"}, "invalid value for --size: -1"},
      {{"post", "--size=12x"}, "invalid value for --size: 12x"},
      {{"post", "--non=yes"}, "option --non takes no value"},
      {{"post", "--bogus"}, "unknown option: --bogus"},
      {{"post", "--rate", "nan"}, "invalid value for --rate: nan"},
      {{"post", "--outstanding", "0"}, "--outstanding must be 1..4096"},
      {{"post", "--size", "70000"}, "--size must be at most 65000"},
      {{"observe", "--size", "4"}, "observe needs --size of at least 8 (the POST sequence number)"},
      {{"block1", "--block-size", "100"}, "--block-size must be a power of two in 16..1024"},
      {{"block1", "--block-size", "2048"}, "--block-size must be a power of two in 16..1024"},
      {{"block1", "--echo-peer"}, "--echo-peer works with post and get only"},
      {{"post", "--ack-timeout", "0"}, "--ack-timeout must be positive"},
      {{"handshake"}, "handshake needs --dtls-psk or --dtls-cert-ca"},
      {{"sessions", "--sessions", "10"}, "sessions needs --dtls-psk or --dtls-cert-ca"},
      {{"post", "--dtls-psk", "nokey"}, "--dtls-psk needs IDENTITY:KEY"},
      {{"post", "--dtls-psk", ":key"}, "--dtls-psk needs IDENTITY:KEY"},
      {{"post", "--dtls-psk", "id:"}, "the key is empty"},
      {{"post", "--dtls-psk", "id:hex:abc"}, "a hex: key needs an even number of digits"},
      {{"post", "--dtls-psk", "id:hex:zz"}, "a hex: key holds a character that is not a hex digit"},
      {{"post", "--dtls-psk", long_key}, "the key is longer than 512 bytes"},
      {{"post", "--dtls-psk", "a:b", "--dtls-cert-ca", "ca.pem"},
       "--dtls-psk and --dtls-cert-ca exclude each other"},
      {{"post", "--dtls-cert-ca="}, "invalid value for --dtls-cert-ca: "},
      {{"echo", "--dtls-psk", "a:b"}, "echo serves plain UDP only"},
      {{"post", "--echo-peer", "--dtls-psk", "a:b"}, "--echo-peer works without DTLS only"},
      {{"post", "--sources", "0"}, "--sources must be 1..254"},
      {{"post", "--sources", "255"}, "--sources must be 1..254"},
      {{"sessions", "--dtls-psk", "a:b", "--sessions", "0"}, "--sessions must be 1..1000000"},
  };
  // The error text is compared exactly, so any change to a message's wording must be made here as
  // well.
  for (const auto& [args, want] : cases) {
    const auto o = parse(args);
    ASSERT_FALSE(o.has_value()) << want;
    EXPECT_EQ(o.error(), want);
  }
}

}  // namespace
}  // namespace vorlane::bench
