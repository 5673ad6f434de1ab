// The daemon binary end to end: real CoAP clients (libcoap's coap-client-notls, a raw UDP socket for
// what no client sends) and curl on the admin endpoint, all on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "coap_test_util.hpp"
#include "daemon_process.hpp"
#include "vorlane/bridge/codec.hpp"
#include "vorlane/bridge/daemon/endpoint.hpp"
#include "vorlane/testing/net.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::bridge {
namespace {

using namespace std::chrono_literals;
// Name of libcoap's client program, prepended to the arguments by Bridge::client and run as a
// child process.
constexpr const char* kClient = "coap-client-notls";

// Copies bytes one for one into a string, so binary payloads can be written to files and compared
// with process output.
std::string to_string(const Bytes& b) {
  return {b.begin(), b.end()};
}

// A CoAP endpoint of the test's own on a loopback UDP socket.
class RawClient {
 public:
  // Binds to loopback without setting a port, so the kernel picks an ephemeral one; each RawClient
  // is therefore a distinct endpoint to the bridge.
  explicit RawClient(std::uint16_t server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(server_port);
  }
  ~RawClient() { ::close(fd_); }

  // Sends the bytes exactly as given, which lets tests send datagrams the codec would never
  // produce.
  void send_raw(const Bytes& wire) {
    ::sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }
  // Encodes through the bridge's own codec and sends the result.
  void send(const CoapMessage& m) { send_raw(*encode(m)); }

  // SO_RCVTIMEO is set on every call, so each receive has its own timeout. For example, 2000 ms
  // becomes 2 s and 0 µs, and 300 ms becomes 0 s and 300000 µs. A timeout gives nullopt, which
  // tests read as "nothing came".
  std::optional<CoapMessage> receive(std::chrono::milliseconds timeout = 2000ms) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // 70000 bytes is more than the largest UDP payload, so no datagram is cut short.
    Bytes buf(70000);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    auto m = decode(buf);
    // An undecodable answer fails the test but still yields nullopt, like silence.
    EXPECT_TRUE(m) << "undecodable datagram from the bridge";
    return m ? std::optional(*m) : std::nullopt;
  }

  // Each request gets the next message id and a two-byte token built from the id's low byte.
  // Tokens therefore repeat every 256 requests, and the observer flood sets its own.
  CoapMessage request(std::uint8_t detail, const std::string& path, std::uint8_t type = kTypeCon) {
    CoapMessage m;
    m.message_type = type;
    m.code_detail = detail;
    m.message_id = ++mid_;
    m.token = {static_cast<std::uint8_t>(mid_), 0x5A};
    std::size_t start = 0;
    // Each slash-separated segment becomes one Uri-Path option in order, so "sensors/temp" gives
    // "sensors" then "temp". Because the condition is <=, an empty path or a trailing slash still
    // adds a final empty segment.
    while (start <= path.size()) {
      const auto slash = path.find('/', start);
      const auto part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      m.options.push_back(CoapOption{OptionValue::string(part), kOptionUriPath});
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return m;
  }

  // Sets the next message id, for tests that repeat or choose ids.
  void set_mid(std::uint16_t mid) { mid_ = mid; }
  // Everything received until nothing more comes for quiet.
  std::vector<CoapMessage> drain(std::chrono::milliseconds quiet = 200ms) {
    std::vector<CoapMessage> out;
    while (auto m = receive(quiet)) out.push_back(*m);
    return out;
  }
  // The raw datagram, for byte-for-byte comparisons.
  Bytes receive_raw(std::chrono::milliseconds timeout = 2000ms) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes buf(70000);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  }

  // Registers as observer and returns the registration's answer.
  std::optional<CoapMessage> observe(const std::string& path) {
    // Observe 0 on a GET registers; only the registration's answer is returned here, and later
    // notifications are read with receive.
    auto m = request(kMethodGet, path);
    m.options.push_back(CoapOption{OptionValue::uint(0), kOptionObserve});
    send(m);
    return receive();
  }

 private:
  int fd_ = -1;
  sockaddr_in server_{};
  // Pre-incremented in request, so the first request carries id 0x101.
  std::uint16_t mid_ = 0x100;
};

// The daemon with coap-client at hand.
class Bridge : public test::DaemonProcess {
 public:
  using DaemonProcess::DaemonProcess;
  // Prepends the client name and allows 20 s per run, enough for the many round trips of blockwise
  // transfers.
  testing::ProcessResult client(std::vector<std::string> args) {
    args.insert(args.begin(), kClient);
    testing::ProcessOptions opts;
    opts.timeout = 20s;
    return testing::run_process(args, opts);
  }
};

// Three topics: sensors/temp in both directions; ledcmd only in, which is listed without obs; and
// status in both directions with transient_local durability, the topic used for the newest-sample
// checks.
const std::string kTopics =
    "topics:\n"
    "  - dds_name: \"sensors/temp\"\n"
    "    dds_type: \"peers::Blob\"\n"
    "    coap_uri_path: \"sensors/temp\"\n"
    "    direction: \"bidir\"\n"
    "  - dds_name: \"led\"\n"
    "    dds_type: \"peers::Blob\"\n"
    "    coap_uri_path: \"ledcmd\"\n"
    "    direction: \"in\"\n"
    "  - dds_name: \"status\"\n"
    "    dds_type: \"peers::Blob\"\n"
    "    coap_uri_path: \"status\"\n"
    "    direction: \"bidir\"\n"
    "    qos:\n"
    "      durability: \"transient_local\"\n";

// Deterministic for a given seed, so a failing comparison reproduces; each byte is the low byte of
// one mt19937 draw.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

TEST(BridgeEndToEnd, WellKnownCoreListsTheConfiguredPaths) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  auto r = bridge.client({"-m", "get", bridge.uri(".well-known/core")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // In configuration order; the paths with a DDS reader are observable.
  EXPECT_EQ(r.out,
            "</sensors/temp>;rt=\"dds.topic\";ct=65000;obs,</ledcmd>;rt=\"dds.topic\";ct=65000,"
            "</status>;rt=\"dds.topic\";ct=65000;obs\n");
}

TEST(BridgeEndToEnd, MetricsShowTheDdsStackBesideTheBridge) {
  VORLANE_REQUIRE_PROGRAM("curl");
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  // The participant announces itself from its first tick, so the DDS counters move on their own.
  const std::string announced = "dds_discovery_spdp_announcements_sent_total{domain_id=\"0\"} ";
  std::string body;
  // Polls up to 50 times at 100 ms, about 5 s. It stops once the SPDP counter line exists and the
  // two characters after its label are not "0\n", meaning the value is no longer zero.
  for (int i = 0; i < 50; ++i) {
    body = testing::run_process({"curl", "-s", "--max-time", "5",
                                 "http://127.0.0.1:" + std::to_string(bridge.admin_port()) + "/metrics"})
               .out;
    const auto at = body.find(announced);
    if (at != std::string::npos && body.compare(at + announced.size(), 2, "0\n") != 0) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto at = body.find(announced);
  ASSERT_NE(at, std::string::npos) << body;
  EXPECT_NE(body.compare(at + announced.size(), 2, "0\n"), 0) << body;
  // Only presence is checked. The CoAP frame counter must read exactly 0 since no CoAP traffic was
  // sent, and the two DDS counters must be declared with their type.
  for (const char* name :
       {"vorlane_coap_frames_in_total 0\n", "# TYPE dds_transport_packets_sent_total counter",
        "# TYPE dds_rtps_retransmits_total counter"})
    EXPECT_NE(body.find(name), std::string::npos) << name;
}

TEST(BridgeEndToEnd, ObserversReceivePostedAndPutBodiesByteForByte) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();

  // A raw observer registers first; its registration answer must carry Observe 0.
  RawClient raw(bridge.port());
  auto reg = raw.observe("sensors/temp");
  ASSERT_TRUE(reg);
  EXPECT_EQ(test::option_uint(*reg, kOptionObserve), 0u);

  // libcoap's observer alongside, for as long as the publishing takes.
  testing::ProcessOptions opts;
  opts.timeout = 20s;
  // libcoap's observer runs in the background during the publishes; the 500 ms pause gives its
  // registration time to land before the first POST.
  testing::BackgroundProcess observer({kClient, "-s", "4", "-m", "get", bridge.uri("sensors/temp")}, opts);
  std::this_thread::sleep_for(500ms);

  const Bytes binary = random_bytes(200, 7);
  const std::string bin_file = bridge.dir().write("bin", to_string(binary));
  struct Publish {
    const char* method;
    std::vector<std::string> body_args;
    Bytes body;
  };
  // Text bodies go by -e and the binary body from a file by -f; POST and PUT both publish to the
  // topic.
  const std::vector<Publish> publishes = {
      {"post", {"-e", "hello world"}, Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
      {"put", {"-e", "second"}, Bytes{'s', 'e', 'c', 'o', 'n', 'd'}},
      {"post", {"-f", bin_file}, binary},
  };
  std::string expected_text;
  std::uint64_t last_observe = 0;
  for (const auto& p : publishes) {
    std::vector<std::string> args{"-m", p.method};
    args.insert(args.end(), p.body_args.begin(), p.body_args.end());
    args.push_back(bridge.uri("sensors/temp"));
    auto r = bridge.client(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // coap-client writes error codes to stderr, so empty stderr means a success answer.
    EXPECT_EQ(r.err, "");
    auto note = raw.receive();
    ASSERT_TRUE(note) << "no notification for " << p.method;
    EXPECT_EQ(note->message_type, kTypeNon);
    // Each notification is a NON 2.05 carrying the registration's token and the topic's content
    // format.
    EXPECT_EQ(std::pair(int(note->code_class), int(note->code_detail)), std::pair(2, 5));
    EXPECT_EQ(note->token, reg->token);
    EXPECT_EQ(test::option_uint(*note, kOptionContentFormat), 65000u);
    const auto observe = test::option_uint(*note, kOptionObserve);
    ASSERT_TRUE(observe);
    // Observe numbers must rise strictly from one notification to the next.
    EXPECT_GT(*observe, last_observe);
    last_observe = *observe;
    EXPECT_EQ(note->payload, p.body);
    expected_text += to_string(p.body);
  }
  auto seen = observer.stop(SIGTERM, 10s);
  // coap-client ends its output with a line feed of its own.
  EXPECT_EQ(seen.out, expected_text + "\n");
  // The three publishes are each counted once under both sample metrics.
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total"), 3u);
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_out_total"), 3u);
}

TEST(BridgeEndToEnd, Block1UploadArrivesAsOneSampleAndTravelsOnBlockwise) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  RawClient raw(bridge.port());
  ASSERT_TRUE(raw.observe("sensors/temp"));
  const Bytes body = random_bytes(3000, 11);
  const std::string file = bridge.dir().write("upload", to_string(body));
  // -b 64 makes coap-client upload in 64-byte Block1 blocks, 47 of them for 3000 bytes; the bridge
  // must publish the reassembled body once.
  auto r = bridge.client({"-m", "post", "-b", "64", "-f", file, bridge.uri("sensors/temp")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Larger than a block: the notification is the first block, with the whole size and an ETag, and
  // the observer fetches the rest (RFC 7959 3.4).
  auto note = raw.receive();
  ASSERT_TRUE(note);
  EXPECT_EQ(test::option_uint(*note, kOptionSize2), 3000u);
  // Block2 value 8 | 6 means block 0, more flag set, szx 6 (1024-byte blocks). The 3000 bytes
  // therefore span blocks 0, 1 and 2: 1024 + 1024 + 952.
  EXPECT_EQ(test::option_uint(*note, kOptionBlock2), 8u | 6u);
  const CoapOption* etag = note->find_option(kOptionETag);
  ASSERT_NE(etag, nullptr);
  Bytes whole = note->payload;
  for (std::uint32_t num = 1; num < 3; ++num) {
    auto get = raw.request(kMethodGet, "sensors/temp");
    // num << 4 | 6 asks for block num at szx 6; for example, block 2 is value 38.
    get.options.push_back(CoapOption{OptionValue::uint(num << 4 | 6), kOptionBlock2});
    raw.send(get);
    auto block = raw.receive();
    ASSERT_TRUE(block);
    // The same ETag on every block ties them to one sample.
    EXPECT_EQ(block->find_option(kOptionETag)->value, etag->value);
    whole.insert(whole.end(), block->payload.begin(), block->payload.end());
  }
  EXPECT_EQ(whole, body);
  EXPECT_FALSE(raw.receive(300ms)) << "one upload, one sample";
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total"), 1u);
}

TEST(BridgeEndToEnd, LibcoapObservesAndGetsA100KiBSampleByteForByte) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  const Bytes body = random_bytes(100 * 1024, 12);
  const std::string file = bridge.dir().write("big", to_string(body));
  const std::string observed = (bridge.dir().path() / "observed").string();
  testing::ProcessOptions opts;
  opts.timeout = 30s;
  testing::BackgroundProcess observer(
      {kClient, "-s", "8", "-o", observed, "-m", "get", bridge.uri("sensors/temp")}, opts);
  std::this_thread::sleep_for(500ms);
  // -b 1024 uploads the 100 KiB body in 100 Block1 blocks.
  auto post = bridge.client({"-m", "post", "-b", "1024", "-f", file, bridge.uri("sensors/temp")});
  ASSERT_EQ(post.exit_code, 0) << post.err;
  // libcoap's observer fetches the later blocks of the notification by itself; give it the time.
  const auto file_size = [](const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  EXPECT_TRUE(testing::eventually([&] { return file_size(observed) >= body.size(); }, 20s));
  const std::string got = (bridge.dir().path() / "got").string();
  auto get = bridge.client({"-m", "get", "-o", got, bridge.uri("sensors/temp")});
  EXPECT_EQ(get.exit_code, 0) << get.err;
  std::ifstream g(got, std::ios::binary);
  const std::string fetched((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
  EXPECT_EQ(fetched.size(), body.size());
  // Compares as strings so a mismatch reports once instead of dumping 100 KiB.
  EXPECT_TRUE(fetched == to_string(body)) << "the GET did not reassemble the sample";
  observer.stop(SIGTERM, 10s);
  std::ifstream o(observed, std::ios::binary);
  const std::string notified((std::istreambuf_iterator<char>(o)), std::istreambuf_iterator<char>());
  // The body must appear somewhere in the file, which need not hold only that body.
  EXPECT_NE(notified.find(to_string(body)), std::string::npos)
      << "the observer did not reassemble the notification (" << notified.size() << " bytes)";
}

TEST(BridgeEndToEnd, BearerTokenAndAcl) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  // The bearer token comes from the environment with a default that the cases below send. The ACL
  // grants the bearer subject both read and write on led, while sensors/temp is absent from it.
  Bridge bridge(
      "auth:\n  mode: \"bearer\"\n  bearer_token: \"${VORLANE_TEST_TOKEN:-s3cret}\"\n  bearer_subject: "
      "\"alice\"\n"
      "acl:\n  led:\n    read: alice\n    write: bob, alice\n" +
      kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  struct Case {
    std::string path;
    std::optional<std::string> credential;
    std::string err;  // what coap-client reports; empty for 2.04
  };
  // No credential and a wrong one give 4.01; the right one on ledcmd is accepted; the right one on
  // sensors/temp gives 4.03. coap-client exits 0 each time and reports the code on stderr.
  for (const auto& c : std::vector<Case>{{"ledcmd", std::nullopt, "4.01 unauthorized\n"},
                                         {"ledcmd", "Bearer wrong", "4.01 unauthorized\n"},
                                         {"ledcmd", "Bearer s3cret", ""},
                                         {"sensors/temp", "Bearer s3cret", "4.03 forbidden\n"}}) {
    std::vector<std::string> args{"-m", "post", "-e", "on"};
    // The credential travels in a CoAP option that coap-client adds with -O.
    if (c.credential) args.insert(args.end(), {"-O", "65000," + *c.credential});
    args.push_back(bridge.uri(c.path));
    auto r = bridge.client(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, c.err) << c.path << " " << c.credential.value_or("(none)");
  }
  // Only the one accepted POST became a sample.
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total"), 1u);
  // No credential ever reaches the log.
  EXPECT_EQ(bridge.err().find("s3cret"), std::string::npos);
}

TEST(BridgeEndToEnd, OversizeDeleteUnknownPathAndMalformedInput) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  VORLANE_REQUIRE_PROGRAM("curl");
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  RawClient raw(bridge.port());

  // One byte over max_message_size (1152): 4.13 with the request's id and token, nothing written.
  auto big = raw.request(kMethodPost, "sensors/temp");
  const auto head = encode(big)->size();
  // head is the encoded size with no payload. Adding 1152 + 1 - head - 1 payload bytes plus the
  // one payload-marker byte gives exactly 1153.
  big.payload.assign(1152 + 1 - head - 1, 'x');
  ASSERT_EQ(encode(big)->size(), 1153u);
  raw.send(big);
  auto a = raw.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::pair(int(a->code_class), int(a->code_detail)), std::pair(4, 13));
  EXPECT_EQ(a->message_type, kTypeAck);
  EXPECT_EQ(a->message_id, big.message_id);
  EXPECT_EQ(a->token, big.token);
  // Exactly max_message_size is handled normally (under a new id: the old one is a duplicate now).
  big.payload.pop_back();
  // Dropping one byte gives exactly 1152; the fresh id keeps the bridge from treating it as a
  // retransmission.
  big.message_id = 0x7FFF;
  raw.send(big);
  a = raw.receive();
  ASSERT_TRUE(a);
  // Only the detail is checked; 4 is the success answer a POST gets elsewhere in these tests.
  EXPECT_EQ(a->code_detail, 4);

  // DELETE is no method of a topic (4.05); on a path that is none, the path is what is wrong (4.04).
  auto del = bridge.client({"-m", "delete", bridge.uri("sensors/temp")});
  EXPECT_EQ(del.exit_code, 0);
  EXPECT_EQ(del.err, "4.05\n");
  // A DELETE on a path that is not configured is 4.04, not 4.05.
  raw.send(raw.request(kMethodDelete, "anything"));
  a = raw.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::pair(int(a->code_class), int(a->code_detail)), std::pair(4, 4));
  // The baseline is taken after the 4.13 and 4.05 so that only the next three failures are
  // counted.
  const auto errors_before = bridge.metric("vorlane_coap_errors_total");
  // Undecodable datagrams get nothing.
  raw.send_raw(Bytes{0x00, 0x01, 0x02, 0x03});  // version 0
  raw.send_raw(Bytes{0x40});                    // shorter than a header
  EXPECT_FALSE(raw.receive(300ms)) << "an undecodable datagram is not answered";
  // A client cannot write lines of its own into the log.
  raw.send(raw.request(kMethodPost, "evil\n[vorlane-coap-bridged] running"));
  a = raw.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::pair(int(a->code_class), int(a->code_detail)), std::pair(4, 4));
  // The 3 are the two undecodable datagrams and the unknown path.
  EXPECT_EQ(bridge.metric("vorlane_coap_errors_total"), errors_before + 3);
  const std::string err = bridge.err();
  EXPECT_NE(err.find(": decode: "), std::string::npos) << err;
  // The log shows the newline as a backslash and an n, so the forged text stays inside one log
  // line.
  EXPECT_NE(err.find("unknown path: evil\\n[vorlane-coap-bridged] running\n"), std::string::npos) << err;
  // Only the 1152-byte POST was published; the oversize one wrote nothing.
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total"), 1u);
}

// A flood of one kind of failure writes a bounded number of lines; other kinds still get theirs.
TEST(BridgeEndToEnd, AFloodOfFailuresIsLoggedUnderARateLimitPerCause) {
  VORLANE_REQUIRE_PROGRAM("curl");
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  RawClient raw(bridge.port());
  // 2000 undecodable datagrams with a 20 ms pause after every 200, giving the bridge's socket
  // buffer time to drain.
  for (int i = 0; i < 2000; ++i) {
    raw.send_raw(Bytes{0x00, 0x01, 0x02, 0x03});  // version 0: undecodable
    if (i % 200 == 199) std::this_thread::sleep_for(20ms);
  }
  // A different cause after the flood; its answer also shows the flood has been processed.
  raw.send(raw.request(kMethodGet, "nope"));
  ASSERT_TRUE(raw.receive());
  std::this_thread::sleep_for(300ms);
  const std::string err = bridge.err();
  std::size_t decode_lines = 0;
  // Counts every occurrence of the decode marker in the captured log.
  for (std::size_t at = err.find(": decode: "); at != std::string::npos; at = err.find(": decode: ", at + 1))
    ++decode_lines;
  EXPECT_GE(decode_lines, 1u);
  EXPECT_LE(decode_lines, 20u) << "a burst of 10, then one a second";
  EXPECT_NE(err.find("unknown path: nope"), std::string::npos) << "another cause has its own budget";
  // Every failure still counts (a loaded machine may drop some datagrams before the bridge sees them),
  // and every one not written is counted as suppressed.
  const auto errors = bridge.metric("vorlane_coap_errors_total");
  // At least half must have been counted, leaving room for datagrams the kernel dropped.
  EXPECT_GE(errors, 1000u);
  // Every counted error that wrote no line is suppressed; the 1 is the logged unknown path. For
  // example, 2001 errors with 15 decode lines gives 1985.
  EXPECT_EQ(bridge.metric("vorlane_coap_log_suppressed_total"), errors - decode_lines - 1);
}

// Each failure has its answer, its count in errors and its log line.
TEST(BridgeEndToEnd, FailuresAreAnsweredCountedAndLogged) {
  VORLANE_REQUIRE_PROGRAM("curl");
  // A small sample limit keeps the too-large upload short.
  Bridge bridge(kTopics + "  - dds_name: \"out\"\n    coap_uri_path: \"outonly\"\n    direction: \"out\"\n",
                {{"VORLANE_MAX_SAMPLE_BYTES", "2048"}});
  ASSERT_TRUE(bridge.running()) << bridge.err();
  RawClient raw(bridge.port());
  // A POST to sensors/temp with a Block1 option at szx 6 (1024-byte blocks) and size bytes of
  // payload.
  auto block = [&](std::uint32_t num, bool more, std::size_t size) {
    auto m = raw.request(kMethodPost, "sensors/temp");
    m.options.push_back(CoapOption::block1(num, more, 6));
    m.payload.assign(size, 'u');
    return m;
  };
  struct Case {
    const char* name;
    CoapMessage request;
    std::pair<int, int> code;
    std::string log;
  };
  // Order matters. Block 0 opens the upload, block 2 is then out of order, and block 1 brings it
  // to 2048 bytes. Block 2 would reach 3072, past the limit, so it gets 4.13 and the upload is
  // gone, and the final block 3 finds none.
  std::vector<Case> cases;
  cases.push_back({"unknown path", raw.request(kMethodGet, "nope"), {4, 4}, ": unknown path: nope\n"});
  cases.push_back({"no writer", raw.request(kMethodPut, "outonly"), {4, 5}, ": no writer\n"});
  cases.push_back(
      {"block without upload", block(1, true, 1024), {4, 8}, ": block1 reassemble: no upload in progress"});
  // 2.31 Continue answers accepted intermediate blocks and counts no error.
  cases.push_back({"block 0", block(0, true, 1024), {2, 31}, ""});
  cases.push_back(
      {"block out of order", block(2, true, 1024), {4, 8}, ": block1 reassemble: block out of order\n"});
  cases.push_back({"block 1", block(1, true, 1024), {2, 31}, ""});
  cases.push_back(
      {"body over the sample limit", block(2, true, 1024), {4, 13}, ": block1: body exceeds 2048 bytes\n"});
  cases.push_back({"upload gone", block(3, false, 10), {4, 8}, ": block1 reassemble: no upload in progress"});
  std::uint64_t errors = bridge.metric("vorlane_coap_errors_total");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw.send(c.request);
    auto a = raw.receive();
    ASSERT_TRUE(a);
    EXPECT_EQ(std::pair(int(a->code_class), int(a->code_detail)), c.code);
    EXPECT_EQ(a->message_id, c.request.message_id);
    if (c.code == std::pair(4, 13)) {
      EXPECT_EQ(test::option_uint(*a, 60), 2048u) << "Size1 tells the limit";
    }
    // Only cases that log a line count as errors; the 2.31 answers leave the counter as it was.
    if (!c.log.empty()) ++errors;
    EXPECT_EQ(bridge.metric("vorlane_coap_errors_total"), errors);
    if (!c.log.empty()) {
      EXPECT_NE(bridge.err().find(c.log), std::string::npos) << bridge.err();
    }
  }
  // No upload ever completed, so nothing reached DDS.
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total"), 0u);
}

TEST(BridgeEndToEnd, RetransmittedConIsPublishedOnceAndAnsweredTwice) {
  VORLANE_REQUIRE_PROGRAM("curl");
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  // A separate observer shows how many samples the POSTs actually published.
  RawClient observer(bridge.port());
  ASSERT_TRUE(observer.observe("sensors/temp"));
  RawClient raw(bridge.port());
  auto post = raw.request(kMethodPost, "sensors/temp");
  post.payload = {'o', 'n', 'e'};
  raw.send(post);
  const Bytes first = raw.receive_raw();
  raw.send(post);  // the ACK was lost
  const Bytes second = raw.receive_raw();
  ASSERT_FALSE(first.empty());
  // The retransmission is answered byte for byte as the first time.
  EXPECT_EQ(first, second);
  ASSERT_TRUE(observer.receive());
  EXPECT_FALSE(observer.receive(300ms)) << "one sample for one exchange";
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total"), 1u);
  // A new id is a new exchange, so the same body is published again.
  post.message_id++;
  raw.send(post);
  ASSERT_TRUE(raw.receive());
  ASSERT_TRUE(observer.receive());
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total"), 2u);
}

TEST(BridgeEndToEnd, PingsResetsAndReRegistration) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  VORLANE_REQUIRE_PROGRAM("curl");
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  RawClient raw(bridge.port());
  // An empty CON is a ping: RST with its id. Unsolicited ACK and RST get nothing.
  raw.send_raw(Bytes{0x40, 0x00, 0xAB, 0xCD});
  EXPECT_EQ(raw.receive_raw(), (Bytes{0x70, 0x00, 0xAB, 0xCD}));
  raw.send_raw(Bytes{0x60, 0x00, 0x11, 0x11});
  raw.send_raw(Bytes{0x70, 0x00, 0x11, 0x12});
  EXPECT_TRUE(raw.receive_raw(300ms).empty());
  // libcoap's keep-alive ping finds its RST: the client stays quiet and content.
  auto ping =
      bridge.client({"-v", "7", "-K", "1", "-B", "3", "-m", "get", "-s", "3", bridge.uri("sensors/temp")});
  EXPECT_NE((ping.out + ping.err).find("t:RST c:0.00"), std::string::npos) << ping.out << ping.err;

  // Registering twice with the same token is one observation: one notification per sample.
  auto reg = raw.request(kMethodGet, "sensors/temp");
  reg.options.push_back(CoapOption{OptionValue::uint(0), kOptionObserve});
  raw.send(reg);
  ASSERT_TRUE(raw.receive());
  // Same token under a new id: the second registration must replace the first, not add one.
  reg.message_id++;
  raw.send(reg);
  ASSERT_TRUE(raw.receive());
  ASSERT_EQ(bridge.client({"-m", "post", "-e", "x", bridge.uri("sensors/temp")}).exit_code, 0);
  auto notes = raw.drain(500ms);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].token, reg.token);
  // One observation remains for the one token.
  EXPECT_EQ(bridge.metric("vorlane_coap_connections_active"), 1u);

  // An RST to a notification ends the observation.
  CoapMessage rst;
  rst.message_type = kTypeRst;
  // The RST carries the id of the notification it rejects.
  rst.message_id = notes[0].message_id;
  raw.send(rst);
  // Gives the bridge time to remove the observation before the metric is read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bridge.metric("vorlane_coap_connections_active"), 0u);
  ASSERT_EQ(bridge.client({"-m", "post", "-e", "y", bridge.uri("sensors/temp")}).exit_code, 0);
  EXPECT_TRUE(raw.drain(500ms).empty());
}

TEST(BridgeEndToEnd, ConfirmableNotificationsAcknowledgedOrIgnored) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  VORLANE_REQUIRE_PROGRAM("curl");
  // Every notification is due to be CON; retransmissions after 200 ms, 400 ms, then removal.
  Bridge bridge(kTopics, {{"VORLANE_TEST_CON_NOTIFY_INTERVAL_MS", "0"}},
                "  ack_timeout_ms: 200\n  max_retransmit: 2\n");
  ASSERT_TRUE(bridge.running()) << bridge.err();
  RawClient polite(bridge.port()), silent(bridge.port());
  ASSERT_TRUE(polite.observe("sensors/temp"));
  ASSERT_TRUE(silent.observe("sensors/temp"));
  ASSERT_EQ(bridge.client({"-m", "post", "-e", "a", bridge.uri("sensors/temp")}).exit_code, 0);
  auto note = polite.receive();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->message_type, kTypeCon);
  CoapMessage ack;
  ack.message_type = kTypeAck;
  ack.message_id = note->message_id;
  // Acknowledging by the notification's id stops its retransmissions.
  polite.send(ack);
  // The silent one gets the same message three times, then is dropped.
  auto copies = silent.drain(1500ms);
  ASSERT_EQ(copies.size(), 3u);
  for (const auto& c : copies) {
    EXPECT_EQ(c.message_type, kTypeCon);
    EXPECT_EQ(c.message_id, copies[0].message_id);
    EXPECT_EQ(to_string(c.payload), "a");
  }
  EXPECT_TRUE(polite.drain(300ms).empty()) << "an acknowledged notification is not sent again";
  // Only the polite observer is left.
  EXPECT_EQ(bridge.metric("vorlane_coap_connections_active"), 1u);
  ASSERT_EQ(bridge.client({"-m", "post", "-e", "b", bridge.uri("sensors/temp")}).exit_code, 0);
  note = polite.receive();
  ASSERT_TRUE(note);
  EXPECT_EQ(to_string(note->payload), "b");
  EXPECT_TRUE(silent.drain(500ms).empty()) << "a removed observer hears nothing more";
}

// Floods from one or many loopback clients, paced by their answers and bounded in count and time.
// The figures go to the test output; the bounds asserted are the tables' caps, seen from outside.
class Flood {
 public:
  // The 90 s budget starts at construction.
  explicit Flood(Bridge& bridge) : bridge_(bridge), start_(std::chrono::steady_clock::now()) {}
  // A token of its own for every request of the flood.
  Bytes token() {
    ++tokens_;
    return {static_cast<std::uint8_t>(tokens_ >> 24), static_cast<std::uint8_t>(tokens_ >> 16),
            static_cast<std::uint8_t>(tokens_ >> 8), static_cast<std::uint8_t>(tokens_)};
  }
  // Floods stop sending once 90 s have passed; the tests' sent-count checks then fail instead of
  // the test hanging.
  bool time_left() const { return std::chrono::steady_clock::now() - start_ < 90s; }
  // Sends a burst, then collects the answers; the daemon's log is read along so it never blocks.
  std::vector<CoapMessage> burst(RawClient& client, const std::vector<CoapMessage>& requests) {
    for (const auto& r : requests) client.send(r);
    std::vector<CoapMessage> answers;
    // Collecting stops at the first 300 ms of silence, so fewer answers than requests come back
    // when datagrams were dropped.
    while (answers.size() < requests.size()) {
      auto a = client.receive(300ms);
      if (!a) break;
      answers.push_back(*a);
    }
    bridge_.process().collect_output();
    return answers;
  }

 private:
  Bridge& bridge_;
  std::chrono::steady_clock::time_point start_;
  std::uint32_t tokens_ = 0;
};

// RSS bounds are only asserted without AddressSanitizer, whose bookkeeping inflates resident
// memory.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

TEST(BridgeEndToEnd, HundredThousandUploadsStayWithinTheUploadCap) {
  VORLANE_REQUIRE_PROGRAM("curl");
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  const auto rss_before = bridge.rss_kib();
  RawClient raw(bridge.port());
  Flood flood(bridge);
  std::size_t continued = 0, unavailable = 0, sent = 0;
  std::uint32_t tag = 0;
  while (sent < 100000 && flood.time_left()) {
    // Bursts small enough for the daemon's socket buffer to hold, as 1 KiB datagrams.
    std::vector<CoapMessage> requests;
    // Each of the 50 requests starts a new upload: its own four-byte Request-Tag, and Block1 block
    // 0 with more set.
    for (int i = 0; i < 50; ++i, ++tag) {
      auto m = raw.request(kMethodPost, "sensors/temp");
      m.options.push_back(CoapOption{
          OptionValue::opaque(Bytes{static_cast<std::uint8_t>(tag >> 24),
                                    static_cast<std::uint8_t>(tag >> 16), static_cast<std::uint8_t>(tag >> 8),
                                    static_cast<std::uint8_t>(tag)}),
          292});  // Request-Tag
      m.options.push_back(CoapOption::block1(0, true, 6));
      m.payload.assign(1024, 'u');
      requests.push_back(std::move(m));
    }
    sent += requests.size();
    for (const auto& a : flood.burst(raw, requests)) {
      // 2.31 means an upload was opened; 5.03 means it was refused.
      if (a.code_class == 2 && a.code_detail == 31) ++continued;
      if (a.code_class == 5 && a.code_detail == 3) ++unavailable;
    }
  }
  const auto rss_after = bridge.rss_kib();
  std::cout << "[ figures  ] 100000 uploads (" << sent << " sent): daemon RSS " << rss_before << " KiB -> "
            << rss_after << " KiB\n";
  EXPECT_EQ(sent, 100000u);
  // Every upload stays unfinished, so after the first four every block 0 from this client is
  // refused.
  EXPECT_EQ(continued, 4u) << "4 uploads open at most per client";
  // Above 90000 rather than exact, allowing for dropped datagrams.
  EXPECT_GT(unavailable, 90000u);
  if (!sanitized()) {
    // 64 * 1024 KiB is 64 MiB of growth at most.
    EXPECT_LT(rss_after, rss_before + 64 * 1024)
        << "the open uploads and the deduplication table are bounded";
  }
  // Others are still served, uploads included: the flood used up its own share only.
  RawClient other(bridge.port());
  // A new port is a new client, with its own budget.
  auto post = other.request(kMethodPost, "ledcmd");
  other.send(post);
  auto a = other.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code_detail, 4);
  auto block = other.request(kMethodPost, "sensors/temp");
  block.options.push_back(CoapOption::block1(0, true, 6));
  block.payload.assign(1024, 'o');
  other.send(block);
  a = other.receive();
  ASSERT_TRUE(a);
  // The other client can still open an upload while the flood's four remain.
  EXPECT_EQ(std::pair(int(a->code_class), int(a->code_detail)), std::pair(2, 31));
}

TEST(BridgeEndToEnd, OneUploadGrowingPastTheSampleLimitIsCut) {
  VORLANE_REQUIRE_PROGRAM("curl");
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  const auto rss_before = bridge.rss_kib();
  RawClient raw(bridge.port());
  const auto start = std::chrono::steady_clock::now();
  std::optional<CoapMessage> last;
  std::uint64_t rss_peak = 0;
  std::uint32_t num = 0;
  // Blocks of one upload are sent one at a time, each waiting for its answer, for at most 20000
  // blocks or 90 s.
  for (; num < 20000 && std::chrono::steady_clock::now() - start < 90s; ++num) {
    auto m = raw.request(kMethodPost, "sensors/temp");
    m.options.push_back(CoapOption::block1(num, true, 6));
    // The fill byte is the low byte of the block number, so neighbouring blocks differ.
    m.payload.assign(1024, static_cast<std::uint8_t>(num));
    raw.send(m);
    last = raw.receive();
    ASSERT_TRUE(last) << "block " << num;
    // RSS is sampled every 4096 blocks, at 4095, 8191 and so on.
    if (num % 4096 == 4095) rss_peak = std::max(rss_peak, bridge.rss_kib());
    // The first answer that is not 2.31 ends the upload; num then names the refused block.
    if (!(last->code_class == 2 && last->code_detail == 31)) break;
  }
  const auto rss_after = bridge.rss_kib();
  std::cout << "[ figures  ] one 16 MiB upload: daemon RSS " << rss_before << " KiB, peak " << rss_peak
            << " KiB, after the cut " << rss_after << " KiB\n";
  // 16 MiB in 1024-byte blocks is blocks 0..16383; block 16384 is one too many.
  EXPECT_EQ(num, 16384u);
  EXPECT_EQ(std::pair(int(last->code_class), int(last->code_detail)), std::pair(4, 13));
  // Size1 reports the 16 MiB limit, 16777216 bytes.
  EXPECT_EQ(test::option_uint(*last, 60), 16u * 1024 * 1024);
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total"), 0u);
}

TEST(BridgeEndToEnd, HundredThousandObserversFromManyPortsStayWithinTheObserverCap) {
  VORLANE_REQUIRE_PROGRAM("curl");
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  const auto rss_before = bridge.rss_kib();
  Flood flood(bridge);
  std::size_t observing = 0, plain = 0, sent = 0;
  // All ports stay open, so that none comes back as a new client with the same address.
  std::vector<std::unique_ptr<RawClient>> clients;
  // 200 ports times 2 rounds of 250 registrations gives the 100000 sent.
  for (int port = 0; port < 200 && flood.time_left(); ++port) {
    RawClient& raw = *clients.emplace_back(std::make_unique<RawClient>(bridge.port()));
    for (int round = 0; round < 2; ++round) {
      std::vector<CoapMessage> requests;
      for (int i = 0; i < 250; ++i) {
        auto m = raw.request(kMethodGet, "sensors/temp");
        // Each registration carries its own token, so none replaces an earlier one.
        m.token = flood.token();
        m.options.push_back(CoapOption{OptionValue::uint(0), kOptionObserve});
        requests.push_back(std::move(m));
      }
      sent += requests.size();
      for (const auto& a : flood.burst(raw, requests)) {
        if (a.find_option(kOptionObserve) != nullptr) {
          ++observing;
        } else if (a.code_class == 4 && a.code_detail == 4) {
          ++plain;  // served as a plain GET, and the path has no sample yet
        }
      }
    }
  }
  const auto rss_after = bridge.rss_kib();
  std::cout << "[ figures  ] 100000 observers (" << sent << " sent): daemon RSS " << rss_before << " KiB -> "
            << rss_after << " KiB\n";
  EXPECT_EQ(sent, 100000u);
  EXPECT_EQ(observing, 1024u) << "1024 observers per path, 256 per client";
  EXPECT_GT(plain, 90000u) << "beyond the cap a plain GET answer, without Observe";
  // Active connections equal the observers kept.
  EXPECT_EQ(bridge.metric("vorlane_coap_connections_active"), 1024u);
  if (!sanitized()) {
    EXPECT_LT(rss_after, rss_before + 64 * 1024);
  }
  // A new client is still served, on another path as on this one.
  RawClient other(bridge.port());
  ASSERT_TRUE(other.observe("status"));
  EXPECT_EQ(bridge.metric("vorlane_coap_connections_active"), 1025u);
}

TEST(BridgeEndToEnd, StalledAdminClientsDoNotHoldUpHealthz) {
  VORLANE_REQUIRE_PROGRAM("curl");
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  const std::uint16_t admin = static_cast<std::uint16_t>(
      std::stoi(bridge.err().substr(bridge.err().find("admin endpoint on 127.0.0.1:") + 28)));
  // Three clients connect and say nothing; one asks for /metrics and never reads. Before the workers,
  // each held the only connection being served for its full timeout.
  std::vector<int> stalled;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(admin);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (i == 3) {
      // The last client shrinks its receive buffer and asks for /metrics without ever reading, so
      // the answer backs up in its socket.
      const int small = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      const std::string req = "GET /metrics HTTP/1.1\r\n\r\n";
      ASSERT_EQ(::send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    }
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(100ms);
  // Within the 2 s connection deadline, as it would be with no stalled client at all.
  for (int i = 0; i < 3; ++i) {
    auto r = testing::run_process(
        {"curl", "-s", "--max-time", "2", "http://127.0.0.1:" + std::to_string(admin) + "/healthz"});
    EXPECT_EQ(r.exit_code, 0) << "attempt " << i;
    EXPECT_EQ(r.out, "OK\n");
  }
  for (int fd : stalled) ::close(fd);
}

TEST(BridgeEndToEnd, LaterObserversAndGetsReceiveTheNewestSample) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  VORLANE_REQUIRE_PROGRAM("curl");
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  RawClient raw(bridge.port());
  // Before any sample, a GET on status is 4.04 with a text body.
  auto get = raw.request(kMethodGet, "status");
  raw.send(get);
  auto none = raw.receive();
  ASSERT_TRUE(none);
  EXPECT_EQ(std::pair(int(none->code_class), int(none->code_detail)), std::pair(4, 4));
  EXPECT_EQ(to_string(none->payload), "no sample yet");
  for (const char* body : {"first", "latest"}) {
    auto r = bridge.client({"-m", "post", "-e", body, bridge.uri("status")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::this_thread::sleep_for(300ms);  // let the loop take both samples
  // The registration's answer is the current representation, with the number of the newest sample.
  auto reg = raw.observe("status");
  ASSERT_TRUE(reg);
  EXPECT_EQ(to_string(reg->payload), "latest");
  // Two samples were published, so the newest carries number 2.
  EXPECT_EQ(test::option_uint(*reg, kOptionObserve), 2u);
  EXPECT_EQ(test::option_uint(*reg, kOptionMaxAge), 60u);
  EXPECT_FALSE(raw.receive(300ms));
  // coap-client's GET gets it too, and a GET with its ETag is answered 2.03 Valid.
  auto r = bridge.client({"-m", "get", bridge.uri("status")});
  EXPECT_EQ(r.out, "latest\n");
  get = raw.request(kMethodGet, "status");
  raw.send(get);
  auto full = raw.receive();
  ASSERT_TRUE(full);
  const CoapOption* etag = full->find_option(kOptionETag);
  ASSERT_NE(etag, nullptr);
  get = raw.request(kMethodGet, "status");
  // Sending the ETag back asks whether the held copy is still current.
  get.options.push_back(*etag);
  raw.send(get);
  auto valid = raw.receive();
  ASSERT_TRUE(valid);
  EXPECT_EQ(std::pair(int(valid->code_class), int(valid->code_detail)), std::pair(2, 3));
  EXPECT_TRUE(valid->payload.empty());
}

// Set in the environment of the re-run inside a private network namespace; its presence means the
// test is already there.
constexpr const char* kInNetns = "VORLANE_E2E_TEST_IN_NETNS";

// A datagram to the All-CoAP-Nodes group, from a socket of the test's own; what comes back within wait.
std::vector<std::pair<CoapMessage, std::string>> ask_group(std::uint16_t port, const CoapMessage& m,
                                                           std::chrono::milliseconds wait) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_addr.s_addr = htonl(0xE00001BB);
  group.sin_port = htons(port);
  const auto wire = *encode(m);
  ::sendto(fd, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
  std::vector<std::pair<CoapMessage, std::string>> got;
  const auto end = std::chrono::steady_clock::now() + wait;
  // Reads in 100 ms slices until wait has passed, collecting every answer, so a second responder
  // would show in the count.
  while (std::chrono::steady_clock::now() < end) {
    timeval tv{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes buf(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    buf.resize(static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    // Replies that do not decode are left out.
    if (auto d = decode(buf)) got.emplace_back(*d, text);
  }
  ::close(fd);
  return got;
}

TEST(BridgeEndToEnd, MulticastDiscoveryAnswersWellKnownCoreOnlyAndOnlyWhenSwitchedOn) {
  // Outside the namespace, the test re-runs itself in a private network namespace with a multicast
  // route on loopback and returns; the checks run in that re-run.
  if (std::getenv(kInNetns) == nullptr) {
    VORLANE_REQUIRE_PROGRAM("unshare");
    VORLANE_REQUIRE_PROGRAM("ip");
    test::rerun_in_private_netns(kInNetns, "ip route add 224.0.0.0/4 dev lo");
    return;
  }
  VORLANE_REQUIRE_PROGRAM(kClient);
  VORLANE_REQUIRE_PROGRAM("curl");
  // Binds all addresses with multicast on, and a 300 ms leisure that the 1500 ms of listening
  // below covers.
  Bridge bridge(kTopics, {}, "  multicast: true\n  multicast_leisure_ms: 300\n", 120s, "0.0.0.0");
  ASSERT_TRUE(bridge.running()) << bridge.err();
  EXPECT_NE(bridge.err().find("multicast discovery on 224.0.1.187"), std::string::npos) << bridge.err();
  // libcoap asks the group and takes the answer.
  auto r = bridge.client({"-N", "-B", "2", "-m", "get",
                          "coap://224.0.1.187:" + std::to_string(bridge.port()) + "/.well-known/core"});
  EXPECT_NE(r.out.find("</sensors/temp>;rt=\"dds.topic\";ct=65000;obs"), std::string::npos) << r.out << r.err;
  RawClient raw(bridge.port());
  auto discovery = raw.request(kMethodGet, ".well-known/core", kTypeNon);
  auto answers = ask_group(bridge.port(), discovery, 1500ms);
  // Exactly one answer to one NON discovery request.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first.token, discovery.token);
  EXPECT_EQ(answers[0].first.message_type, kTypeNon);
  EXPECT_EQ(answers[0].second, "127.0.0.1") << "answered from the unicast address, never the group's";
  // Anything else sent to the group is dropped without a word, errors included.
  auto post = raw.request(kMethodPost, "sensors/temp", kTypeNon);
  post.payload = {'m'};
  EXPECT_TRUE(ask_group(bridge.port(), post, 800ms).empty());
  EXPECT_TRUE(ask_group(bridge.port(), raw.request(kMethodGet, "nope", kTypeNon), 800ms).empty());
  // Even a .well-known/core request is dropped when it is CON.
  EXPECT_TRUE(ask_group(bridge.port(), raw.request(kMethodGet, ".well-known/core", kTypeCon), 800ms).empty());
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total"), 0u);
  // Unicast is served as ever.
  raw.send(raw.request(kMethodGet, ".well-known/core"));
  auto a = raw.receive();
  ASSERT_TRUE(a);
  // 2.05 on unicast.
  EXPECT_EQ(a->code_detail, 5);

  // Off by default: the group hears nothing from a bridge that was not asked to join it.
  Bridge quiet(kTopics, {}, "", 120s, "0.0.0.0");
  ASSERT_TRUE(quiet.running()) << quiet.err();
  EXPECT_TRUE(ask_group(quiet.port(), raw.request(kMethodGet, ".well-known/core", kTypeNon), 800ms).empty());
}

TEST(BridgeEndToEnd, SeveralLoopsShareThePortAndEveryObserverHearsEverySample) {
  VORLANE_REQUIRE_PROGRAM("curl");
  // Three loops share the one UDP port.
  Bridge bridge(kTopics, {}, "  threads: 3\n");
  ASSERT_TRUE(bridge.running()) << bridge.err();
  // Enough clients that the kernel spreads them over the three loops.
  std::vector<std::unique_ptr<RawClient>> observers;
  for (int i = 0; i < 12; ++i) {
    observers.push_back(std::make_unique<RawClient>(bridge.port()));
    ASSERT_TRUE(observers.back()->observe("sensors/temp")) << i;
  }
  RawClient poster(bridge.port());
  for (std::uint8_t i = 0; i < 5; ++i) {
    auto post = poster.request(kMethodPost, "sensors/temp");
    post.payload = {i};
    poster.send(post);
    auto a = poster.receive();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code_detail, 4);
    // A retransmission reaches the same loop, which knows it for a duplicate.
    poster.send(post);
    ASSERT_TRUE(poster.receive());
  }
  for (auto& o : observers) {
    auto notes = o->drain(300ms);
    ASSERT_EQ(notes.size(), 5u);
    // Each observer hears the five samples in publish order.
    for (std::uint8_t i = 0; i < 5; ++i) EXPECT_EQ(notes[i].payload, Bytes{i});
  }
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total"), 5u);
  EXPECT_EQ(bridge.metric("vorlane_coap_connections_active"), 12u);
}

TEST(BridgeEndToEnd, SigtermEndsTheProcessCleanlyAndFreesThePort) {
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  const auto started = std::chrono::steady_clock::now();
  auto r = bridge.process().stop(SIGTERM, 5s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  // Shutdown must take under 2 s.
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(r.err.ends_with("[vorlane-coap-bridged] stopped\n")) << r.err;
  // Nothing left listening: both ports bind again.
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(bridge.port());
  // Binding the same UDP port again succeeds only once the daemon has released it.
  EXPECT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(udp);
}

// Without a configuration file: --metrics starts the admin endpoint, each --topic adds a bidir topic
// with the defaults of a configuration entry, served, listed and carried through DDS.
TEST(BridgeEndToEnd, MetricsAndTopicFlagsServeWithoutAConfigurationFile) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  VORLANE_REQUIRE_PROGRAM("curl");
  const auto port = testing::free_udp_port();
  const auto admin = testing::free_tcp_port();
  // Both spellings of --topic. A type containing "::" is split from the path at the last colon,
  // and the leading slash of "/sensors/blob" is dropped in the listing, as the expected links
  // show.
  testing::BackgroundProcess daemon({testing::binary_path("coap-bridge/vorlane-coap-bridged"), "--bind",
                                     "127.0.0.1:" + std::to_string(port), "--metrics",
                                     "127.0.0.1:" + std::to_string(admin), "--topic", "Blob:/sensors/blob",
                                     "--topic=Sensors::Temp:temp"});
  // Requests wait until the daemon reports running, so none is sent before it serves.
  ASSERT_TRUE(daemon.wait_for_output("[vorlane-coap-bridged] running\n", 10s)) << daemon.current_err();
  const std::string base = "coap://127.0.0.1:" + std::to_string(port) + "/";
  testing::ProcessOptions opts;
  opts.timeout = 20s;
  auto links = testing::run_process({kClient, "-m", "get", base + ".well-known/core"}, opts);
  EXPECT_EQ(links.out,
            "</sensors/blob>;rt=\"dds.topic\";ct=65000;obs,</temp>;rt=\"dds.topic\";ct=65000;obs\n")
      << links.err;

  RawClient raw(port);
  const auto reg = raw.observe("sensors/blob");
  ASSERT_TRUE(reg);
  EXPECT_EQ(std::pair(int(reg->code_class), int(reg->code_detail)), std::pair(2, 5));
  auto post = testing::run_process({kClient, "-m", "post", "-e", "over dds", base + "sensors/blob"}, opts);
  EXPECT_EQ(post.exit_code, 0) << post.err;
  EXPECT_EQ(post.err, "");
  const auto note = raw.receive();
  ASSERT_TRUE(note) << daemon.current_err();
  EXPECT_EQ(to_string(note->payload), "over dds");

  const std::string http = "http://127.0.0.1:" + std::to_string(admin);
  const auto metrics = testing::run_process({"curl", "-s", "--max-time", "5", http + "/metrics"});
  EXPECT_EQ(metrics.exit_code, 0) << metrics.err;
  // The leading line feed anchors the exact metric name at the start of a line.
  EXPECT_NE(metrics.out.find("\nvorlane_coap_dds_samples_in_total 1\n"), std::string::npos) << metrics.out;
  const auto catalog = testing::run_process({"curl", "-s", "--max-time", "5", http + "/catalog"});
  // The catalog lists the type named on the command line.
  EXPECT_NE(catalog.out.find("\"Sensors::Temp\""), std::string::npos) << catalog.out;
  EXPECT_NE(daemon.current_err().find("[vorlane-coap-bridged] admin endpoint on 127.0.0.1:" +
                                      std::to_string(admin) + " (/metrics /catalog /dds /healthz)\n"),
            std::string::npos);
  EXPECT_EQ(daemon.stop(SIGTERM, 10s).exit_code, 0);
}

}  // namespace
}  // namespace vorlane::bridge
