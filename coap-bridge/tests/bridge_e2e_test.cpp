// The daemon binary end to end: real CoAP clients (libcoap's coap-client-notls, a raw UDP socket for
// what no client sends) and curl on the admin endpoint, all on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <random>
#include <thread>

#include "vorlane/bridge/codec.hpp"
#include "vorlane/testing/net.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::bridge {
namespace {

using namespace std::chrono_literals;
constexpr const char* kClient = "coap-client-notls";

std::string to_string(const Bytes& b) {
  return {b.begin(), b.end()};
}

// A CoAP endpoint of the test's own on a loopback UDP socket.
class RawClient {
 public:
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

  void send_raw(const Bytes& wire) {
    ::sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }
  void send(const CoapMessage& m) { send_raw(*encode(m)); }

  std::optional<CoapMessage> receive(std::chrono::milliseconds timeout = 2000ms) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes buf(70000);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    auto m = decode(buf);
    EXPECT_TRUE(m) << "undecodable datagram from the bridge";
    return m ? std::optional(*m) : std::nullopt;
  }

  CoapMessage request(std::uint8_t detail, const std::string& path, std::uint8_t type = kTypeCon) {
    CoapMessage m;
    m.message_type = type;
    m.code_detail = detail;
    m.message_id = ++mid_;
    m.token = {static_cast<std::uint8_t>(mid_), 0x5A};
    std::size_t start = 0;
    while (start <= path.size()) {
      const auto slash = path.find('/', start);
      const auto part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      m.options.push_back(CoapOption{OptionValue::string(part), kOptionUriPath});
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return m;
  }

  // Registers as observer and returns the registration's answer.
  std::optional<CoapMessage> observe(const std::string& path) {
    auto m = request(kMethodGet, path);
    m.options.push_back(CoapOption{OptionValue::uint(0), kOptionObserve});
    send(m);
    return receive();
  }

 private:
  int fd_ = -1;
  sockaddr_in server_{};
  std::uint16_t mid_ = 0x100;
};

std::optional<std::uint64_t> option_uint(const CoapMessage& m, std::uint16_t number) {
  const CoapOption* o = m.find_option(number);
  if (o == nullptr) return std::nullopt;
  std::uint64_t v = 0;
  for (auto b : o->value.to_wire_bytes()) v = (v << 8) | b;
  return v;
}

class Bridge {
 public:
  // topics_yaml: the "topics:" list and anything else after the coap and metrics sections.
  explicit Bridge(const std::string& rest_yaml) {
    port_ = testing::free_udp_port();
    admin_port_ = testing::free_tcp_port();
    config_ = dir_.write("bridge.yaml", "coap:\n  bind: \"127.0.0.1:" + std::to_string(port_) +
                                            "\"\nmetrics:\n  enabled: true\n  address: \"127.0.0.1:" +
                                            std::to_string(admin_port_) + "\"\n" + rest_yaml);
    process_.emplace(std::vector<std::string>{testing::binary_path("coap-bridge/vorlane-coap-bridged"),
                                              "--config", config_});
    running_ = process_->wait_for_output("[vorlane-coap-bridged] running\n", 10s);
  }
  bool running() const { return running_; }
  std::uint16_t port() const { return port_; }
  std::string uri(const std::string& path) const {
    return "coap://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  std::string err() { return process_->current_err(); }
  testing::BackgroundProcess& process() { return *process_; }
  const testing::TempDir& dir() const { return dir_; }

  std::uint64_t metric(const std::string& name) {
    auto r = testing::run_process(
        {"curl", "-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(admin_port_) + "/metrics"});
    const auto at = r.out.find("\n" + name + " ");
    if (at == std::string::npos) return UINT64_MAX;
    return std::stoull(r.out.substr(at + name.size() + 2));
  }

  testing::ProcessResult client(std::vector<std::string> args) {
    args.insert(args.begin(), kClient);
    testing::ProcessOptions opts;
    opts.timeout = 20s;
    return testing::run_process(args, opts);
  }

 private:
  testing::TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t admin_port_ = 0;
  std::string config_;
  std::optional<testing::BackgroundProcess> process_;
  bool running_ = false;
};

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
  EXPECT_EQ(r.out,
            "</ledcmd>;rt=\"dds.topic\";ct=65000,</sensors/temp>;rt=\"dds.topic\";ct=65000,"
            "</status>;rt=\"dds.topic\";ct=65000\n");
}

TEST(BridgeEndToEnd, ObserversReceivePostedAndPutBodiesByteForByte) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();

  RawClient raw(bridge.port());
  auto reg = raw.observe("sensors/temp");
  ASSERT_TRUE(reg);
  EXPECT_EQ(option_uint(*reg, kOptionObserve), 0u);

  // libcoap's observer alongside, for as long as the publishing takes.
  testing::ProcessOptions opts;
  opts.timeout = 20s;
  testing::BackgroundProcess observer({kClient, "-s", "4", "-m", "get", bridge.uri("sensors/temp")}, opts);
  std::this_thread::sleep_for(500ms);

  const Bytes binary = random_bytes(200, 7);
  const std::string bin_file = bridge.dir().write("bin", to_string(binary));
  struct Publish {
    const char* method;
    std::vector<std::string> body_args;
    Bytes body;
  };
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
    EXPECT_EQ(r.err, "");
    auto note = raw.receive();
    ASSERT_TRUE(note) << "no notification for " << p.method;
    EXPECT_EQ(note->message_type, kTypeNon);
    EXPECT_EQ(std::pair(int(note->code_class), int(note->code_detail)), std::pair(2, 5));
    EXPECT_EQ(note->token, reg->token);
    EXPECT_EQ(option_uint(*note, kOptionContentFormat), 65000u);
    const auto observe = option_uint(*note, kOptionObserve);
    ASSERT_TRUE(observe);
    EXPECT_GT(*observe, last_observe);
    last_observe = *observe;
    EXPECT_EQ(note->payload, p.body);
    expected_text += to_string(p.body);
  }
  auto seen = observer.stop(SIGTERM, 10s);
  // coap-client ends its output with a line feed of its own.
  EXPECT_EQ(seen.out, expected_text + "\n");
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total"), 3u);
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_out_total"), 3u);
}

TEST(BridgeEndToEnd, Block1UploadArrivesAsOneSample) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  RawClient raw(bridge.port());
  ASSERT_TRUE(raw.observe("sensors/temp"));
  const Bytes body = random_bytes(3000, 11);
  const std::string file = bridge.dir().write("upload", to_string(body));
  auto r = bridge.client({"-m", "post", "-b", "64", "-f", file, bridge.uri("sensors/temp")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto note = raw.receive();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->payload, body);
  EXPECT_FALSE(raw.receive(300ms)) << "one upload, one sample";
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total"), 1u);
}

TEST(BridgeEndToEnd, BearerTokenAndAcl) {
  VORLANE_REQUIRE_PROGRAM(kClient);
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
  for (const auto& c : std::vector<Case>{{"ledcmd", std::nullopt, "4.01 unauthorized\n"},
                                         {"ledcmd", "Bearer wrong", "4.01 unauthorized\n"},
                                         {"ledcmd", "Bearer s3cret", ""},
                                         {"sensors/temp", "Bearer s3cret", "4.03 forbidden\n"}}) {
    std::vector<std::string> args{"-m", "post", "-e", "on"};
    if (c.credential) args.insert(args.end(), {"-O", "65000," + *c.credential});
    args.push_back(bridge.uri(c.path));
    auto r = bridge.client(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, c.err) << c.path << " " << c.credential.value_or("(none)");
  }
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
  big.payload.assign(1152 + 1 - head - 1, 'x');
  ASSERT_EQ(encode(big)->size(), 1153u);
  raw.send(big);
  auto a = raw.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::pair(int(a->code_class), int(a->code_detail)), std::pair(4, 13));
  EXPECT_EQ(a->message_type, kTypeAck);
  EXPECT_EQ(a->message_id, big.message_id);
  EXPECT_EQ(a->token, big.token);
  // Exactly max_message_size is handled normally.
  big.payload.pop_back();
  raw.send(big);
  a = raw.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->code_detail, 4);

  auto del = bridge.client({"-m", "delete", bridge.uri("anything")});
  EXPECT_EQ(del.exit_code, 0);
  EXPECT_EQ(del.err, "");
  raw.send(raw.request(kMethodDelete, "anything"));
  a = raw.receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::pair(int(a->code_class), int(a->code_detail)), std::pair(2, 2));

  const auto errors_before = bridge.metric("vorlane_coap_errors_total");
  raw.send(raw.request(kMethodPost, "nope"));
  raw.send_raw(Bytes{0x00, 0x01, 0x02, 0x03});  // version 0
  raw.send_raw(Bytes{0x40});                    // shorter than a header
  auto block = raw.request(kMethodPost, "sensors/temp");
  block.options.push_back(CoapOption::block1(1, true, 2));  // no block 0 before it
  block.payload.assign(64, 'b');
  raw.send(block);
  // A client cannot write lines of its own into the log.
  raw.send(raw.request(kMethodPost, "evil\n[vorlane-coap-bridged] running"));
  EXPECT_FALSE(raw.receive(500ms)) << "errors are not answered";
  EXPECT_EQ(bridge.metric("vorlane_coap_errors_total"), errors_before + 5);
  const std::string err = bridge.err();
  EXPECT_NE(err.find(": unknown path: nope\n"), std::string::npos) << err;
  EXPECT_NE(err.find(": decode: "), std::string::npos) << err;
  EXPECT_NE(err.find(": block1 reassemble: "), std::string::npos) << err;
  EXPECT_NE(err.find("unknown path: evil\\n[vorlane-coap-bridged] running\n"), std::string::npos) << err;
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total"), 1u);
}

TEST(BridgeEndToEnd, DurableTopicReplaysItsLastSampleToALaterObserver) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  for (const char* body : {"first", "latest"}) {
    auto r = bridge.client({"-m", "post", "-e", body, bridge.uri("status")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::this_thread::sleep_for(300ms);  // let the notification thread take both samples
  RawClient raw(bridge.port());
  auto reg = raw.observe("status");
  ASSERT_TRUE(reg);
  auto note = raw.receive();
  ASSERT_TRUE(note) << "a late observer of a durable topic gets its newest sample";
  EXPECT_EQ(to_string(note->payload), "latest");
  EXPECT_EQ(option_uint(*note, kOptionObserve), 2u);
  EXPECT_FALSE(raw.receive(300ms));

  // A volatile topic keeps nothing for later observers.
  ASSERT_EQ(bridge.client({"-m", "post", "-e", "gone", bridge.uri("sensors/temp")}).exit_code, 0);
  std::this_thread::sleep_for(300ms);
  RawClient late(bridge.port());
  ASSERT_TRUE(late.observe("sensors/temp"));
  EXPECT_FALSE(late.receive(300ms));
}

TEST(BridgeEndToEnd, SigtermEndsTheProcessCleanlyAndFreesThePort) {
  Bridge bridge(kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  const auto started = std::chrono::steady_clock::now();
  auto r = bridge.process().stop(SIGTERM, 5s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(r.err.ends_with("[vorlane-coap-bridged] stopped\n")) << r.err;
  // Nothing left listening: both ports bind again.
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(bridge.port());
  EXPECT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(udp);
}

}  // namespace
}  // namespace vorlane::bridge
