// The daemon between CoAP clients and other vendors' DDS programs (Cyclone DDS and Fast DDS peers of
// testing/peers): samples both ways, reliable and best-effort, small and fragmented, transient-local late
// joiners, loss on a veth pair, a best-effort flood, and a keyed peer's dispose and unregister. Every case
// runs inside a private network namespace, so no DDS packet can reach a real interface.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <thread>

#include "daemon_process.hpp"
#include "vorlane/bridge/codec.hpp"
#include "vorlane/dcps/sample_channel.hpp"
#include "vorlane/testing/net.hpp"
#include "vorlane/testing/peers.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::bridge {
namespace {

using namespace std::chrono_literals;
using ::vorlane::testing::eventually;
namespace peers = vorlane::testing::peers;

constexpr const char* kInNamespace = "VORLANE_PEERS_TEST_IN_NETNS";
constexpr const char* kClient = "coap-client-notls";

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void rerun_in_namespace() {
  test::rerun_in_private_netns(kInNamespace);
}

#define RUN_IN_PRIVATE_NETNS()                \
  if (std::getenv(kInNamespace) == nullptr) { \
    VORLANE_REQUIRE_PROGRAM("unshare");       \
    VORLANE_REQUIRE_PROGRAM("ip");            \
    rerun_in_namespace();                     \
    return;                                   \
  }

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// The Blob's CDR body as the bridge carries it in CoAP: u32 little-endian length, then the bytes.
Bytes blob_body(const Bytes& data) {
  const auto n = static_cast<std::uint32_t>(data.size());
  Bytes out(4 + data.size());
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(data.begin(), data.end(), out.begin() + 4);
  return out;
}

// The peers' -s option: a big-endian sample number appended to the payload.
Bytes with_seq(Bytes data, std::uint32_t i) {
  const auto at = data.size();
  data.resize(at + 4);
  for (std::size_t k = 0; k < 4; ++k) data[at + k] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
  return data;
}

std::string hex(const Bytes& b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// "recv <i> len=<n> <hex>" lines of a peer subscriber, hex only, in order. (Parsed by hand: std::regex
// recurses per character and overflows the stack on a 100 KiB sample's line.)
std::vector<std::string> received_hex(const std::string& out) {
  std::vector<std::string> hexes;
  std::size_t at = 0;
  while ((at = out.find("recv ", at)) != std::string::npos) {
    const auto eol = std::min(out.find('\n', at), out.size());
    const auto space = out.rfind(' ', eol);
    if (out.compare(at, 5, "recv ") == 0 && out.find(" len=", at) < space && space > at)
      hexes.push_back(out.substr(space + 1, eol - space - 1));
    at = eol;
  }
  return hexes;
}

enum class VendorKind { Cyclone, FastDds };
void PrintTo(VendorKind k, std::ostream* os) {
  *os << (k == VendorKind::Cyclone ? "Cyclone DDS" : "Fast DDS");
}

// One DDS vendor's Blob programs, with the environment that pins them to a network.
struct Vendor {
  VendorKind kind;
  std::map<std::string, std::string> env;

  static Vendor loopback(VendorKind kind) {
    Vendor v{kind, {}};
    const std::string dir = peers::kConfigDir;
    if (kind == VendorKind::Cyclone)
      v.env["CYCLONEDDS_URI"] = "file://" + dir + "/cyclone/cyclone-lo.xml";
    else
      v.env["FASTRTPS_DEFAULT_PROFILES_FILE"] = dir + "/fastdds/fastdds-lo.xml";
    return v;
  }
  std::vector<std::string> pub(std::vector<std::string> args) const {
    return with_program(kind == VendorKind::Cyclone ? peers::kCyclonePub : peers::kFastddsBlob, "pub",
                        std::move(args));
  }
  std::vector<std::string> sub(std::vector<std::string> args) const {
    return with_program(kind == VendorKind::Cyclone ? peers::kCycloneSub : peers::kFastddsBlob, "sub",
                        std::move(args));
  }
  // The fixtures::Keyed lifecycle publisher.
  std::vector<std::string> keyed_pub(std::vector<std::string> args) const {
    return with_program(keyed_program(), "pub", std::move(args));
  }
  const char* keyed_program() const {
    return kind == VendorKind::Cyclone ? peers::kCycloneKeyedPub : peers::kFastddsKeyed;
  }
  testing::ProcessOptions options(std::chrono::milliseconds timeout = 60s) const {
    testing::ProcessOptions o;
    o.env_set = env;
    o.timeout = timeout;
    return o;
  }

 private:
  std::vector<std::string> with_program(const char* program, const char* mode,
                                        std::vector<std::string> args) const {
    std::vector<std::string> argv{program};
    if (kind == VendorKind::FastDds) argv.emplace_back(mode);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// What an observer gets for a CDR body a peer wrote. Cyclone records its padding in the encapsulation
// options and the bridge strips it; Fast DDS 2.9 pads the DATA submessage to a multiple of 4 without
// recording it, so those zero bytes reach the observer (the README says so).
Bytes as_observed(VendorKind kind, Bytes body) {
  if (kind == VendorKind::FastDds) body.resize((body.size() + 3) / 4 * 4, 0);
  return body;
}

#define REQUIRE_VENDOR(kind)                        \
  do {                                              \
    if ((kind) == VendorKind::Cyclone) {            \
      VORLANE_REQUIRE_PROGRAM(peers::kCyclonePub);  \
      VORLANE_REQUIRE_PROGRAM(peers::kCycloneSub);  \
    } else {                                        \
      VORLANE_REQUIRE_PROGRAM(peers::kFastddsBlob); \
    }                                               \
    VORLANE_REQUIRE_PROGRAM(kClient);               \
  } while (false)

struct Topic {
  std::string name;  // DDS topic and CoAP path
  std::string direction;
  bool best_effort = false;
  bool transient_local = false;
  std::string type = "peers::Blob";
  // A keyed endpoint is announced as such; neither Cyclone DDS nor Fast DDS matches it with a keyless
  // type's endpoint, nor the other way round.
  bool keyed = false;
};

std::string topics_yaml(const std::vector<Topic>& topics) {
  std::string yaml = "topics:\n";
  for (const auto& t : topics) {
    yaml += "  - dds_name: " + t.name + "\n    dds_type: " + t.type + "\n    coap_uri_path: " + t.name +
            "\n    direction: " + t.direction + "\n    keyed: " + (t.keyed ? "true" : "false") +
            "\n    qos:\n      reliability: " + (t.best_effort ? "best_effort" : "reliable") +
            "\n      durability: " + (t.transient_local ? "transient_local" : "volatile") + "\n";
  }
  return yaml;
}

// The real daemon with the given topics, its DDS side pinned to one address.
class Daemon : public test::DaemonProcess {
 public:
  Daemon(const std::vector<Topic>& topics, const std::string& dds_address = "127.0.0.1",
         const std::string& dds_peer = "127.0.0.1")
      : DaemonProcess(topics_yaml(topics), {{"VORLANE_INTERFACE", dds_address}, {"VORLANE_PEERS", dds_peer}},
                      "", 250s) {}
};

// A CoAP endpoint of the test's own: observes a path and collects notification payloads, or posts.
// A sample larger than a block arrives as its first block; the rest is fetched blockwise, as a client
// does (RFC 7959 3.4).
class CoapEndpoint {
 public:
  explicit CoapEndpoint(std::uint16_t server_port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server_.sin_family = AF_INET;
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_.sin_port = htons(server_port);
  }
  ~CoapEndpoint() { ::close(fd_); }
  CoapEndpoint(const CoapEndpoint&) = delete;
  CoapEndpoint& operator=(const CoapEndpoint&) = delete;

  // Whether a notification larger than a block is completed with GETs of its later blocks, or only its
  // first block is taken (a flood, where only what crosses the bridge and its memory matter).
  void fetch_later_blocks(bool on) { fetch_later_blocks_ = on; }

  // Registers as observer; true when the bridge acknowledged with Observe.
  bool observe(const std::string& path) {
    observed_ = path;
    auto m = request(kMethodGet, path);
    m.options.push_back(CoapOption{OptionValue::uint(0), kOptionObserve});
    send(m);
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end) {
      auto r = receive(200ms);
      if (!r) continue;
      if (r->message_type == kTypeAck && r->message_id == m.message_id)
        return r->code_class == 2 && r->code_detail == 5 && r->find_option(kOptionObserve) != nullptr;
      keep(std::move(*r));
    }
    return false;
  }

  // CON POST of one body, waiting for the 2.04; resent a few times since CoAP is on a lossless loopback
  // only in the tests that do not inject loss.
  bool post(const std::string& path, const Bytes& body) {
    auto m = request(kMethodPost, path);
    m.payload = body;
    for (int attempt = 0; attempt < 3; ++attempt) {
      send(m);
      const auto end = std::chrono::steady_clock::now() + 2s;
      while (std::chrono::steady_clock::now() < end) {
        auto r = receive(200ms);
        if (!r) continue;
        if (r->message_type == kTypeAck && r->message_id == m.message_id)
          return r->code_class == 2 && r->code_detail == 4;
        keep(std::move(*r));
      }
    }
    return false;
  }

  // Notification payloads until `count` have arrived or nothing came for `quiet` (after `limit` at most).
  std::vector<Bytes> notifications(std::size_t count, std::chrono::milliseconds limit,
                                   std::chrono::milliseconds quiet = 0ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    auto last = std::chrono::steady_clock::now();
    while (notes_.size() < count && std::chrono::steady_clock::now() < end) {
      if (quiet.count() > 0 && std::chrono::steady_clock::now() - last > quiet) break;
      if (auto r = receive(100ms)) {
        keep(std::move(*r));
        last = std::chrono::steady_clock::now();
      }
    }
    return notes_;
  }
  // Whatever is queued on the socket now (at most `max` messages).
  std::vector<Bytes> drain(std::size_t max = SIZE_MAX) {
    for (std::size_t i = 0; i < max; ++i) {
      auto r = receive(50ms);
      if (!r) break;
      keep(std::move(*r));
    }
    return notes_;
  }

 private:
  CoapMessage request(std::uint8_t detail, const std::string& path) {
    CoapMessage m;
    m.message_type = kTypeCon;
    m.code_detail = detail;
    m.message_id = ++mid_;
    m.token = {static_cast<std::uint8_t>(mid_ >> 8), static_cast<std::uint8_t>(mid_), 0x7E};
    m.options.push_back(CoapOption{OptionValue::string(path), kOptionUriPath});
    return m;
  }
  void send(const CoapMessage& m) {
    const auto wire = encode(m);
    ASSERT_TRUE(wire) << wire.error().message();
    ::sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }
  std::optional<CoapMessage> receive(std::chrono::milliseconds timeout) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    buf_.resize(65536);
    const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n < 0) return std::nullopt;
    auto m = decode(std::span(buf_.data(), static_cast<std::size_t>(n)));
    EXPECT_TRUE(m) << "undecodable datagram from the bridge";
    return m ? std::optional(std::move(*m)) : std::nullopt;
  }
  // A 2.05 carrying Observe is a notification; a confirmable one is acknowledged.
  void keep(CoapMessage m) {
    if (m.code_class != 2 || m.code_detail != 5 || m.find_option(kOptionObserve) == nullptr) return;
    if (m.message_type == kTypeCon) {
      CoapMessage ack;
      ack.message_type = kTypeAck;
      ack.message_id = m.message_id;
      send(ack);
    }
    if (m.message_type == kTypeAck && m.payload.empty()) return;  // the registration's answer
    Bytes payload = std::move(m.payload);
    const CoapOption* etag = m.find_option(4);
    const CoapOption* block2 = m.find_option(23);
    std::uint32_t v = 0;
    if (block2 != nullptr)
      for (auto b : block2->value.to_wire_bytes()) v = (v << 8) | b;
    for (std::uint32_t num = 1; fetch_later_blocks_ && (v & 8) != 0; ++num) {
      auto get = request(kMethodGet, observed_);
      get.options.push_back(CoapOption{OptionValue::uint(num << 4 | (v & 7)), 23});
      std::optional<CoapMessage> block;
      for (int attempt = 0; attempt < 3 && !block; ++attempt) {
        send(get);
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (!block && std::chrono::steady_clock::now() < end) {
          auto r = receive(200ms);
          if (!r) continue;
          if (r->message_type == kTypeAck && r->message_id == get.message_id) {
            block = std::move(*r);
          } else {
            later_.push_back(std::move(*r));
          }
        }
      }
      // Blocks of another representation: this one was superseded (RFC 7959 3.4), and what was read
      // is no sample; a test that needs every sample finds it missing.
      const CoapOption* block_etag = block ? block->find_option(4) : nullptr;
      if (!block || etag == nullptr || block_etag == nullptr || !(block_etag->value == etag->value)) {
        auto queued = std::exchange(later_, {});
        for (auto& q : queued) keep(std::move(q));
        return;
      }
      payload.insert(payload.end(), block->payload.begin(), block->payload.end());
      v = 0;
      if (const CoapOption* b = block->find_option(23))
        for (auto byte : b->value.to_wire_bytes()) v = (v << 8) | byte;
    }
    notes_.push_back(std::move(payload));
    // Notifications that came while the blocks were fetched, in their order.
    auto queued = std::exchange(later_, {});
    for (auto& q : queued) keep(std::move(q));
  }

  int fd_ = -1;
  sockaddr_in server_{};
  std::uint16_t mid_ = 0x2000;
  Bytes buf_;
  std::vector<Bytes> notes_;
  std::string observed_;
  std::vector<CoapMessage> later_;
  bool fetch_later_blocks_ = true;
};

class PeerInterop : public ::testing::TestWithParam<VendorKind> {};

// DDS -> CoAP: a peer publishes five numbered samples; an observer gets each CDR body byte for byte,
// once and in order. coap-client observes the small samples too.
TEST_P(PeerInterop, PeerSamplesReachCoapObservers) {
  REQUIRE_VENDOR(GetParam());
  RUN_IN_PRIVATE_NETNS();
  const Vendor vendor = Vendor::loopback(GetParam());
  struct Case {
    Topic topic;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {{"out_rel_small", "out", false}, 5},
      {{"out_rel_frag", "out", false}, 30 * 1024},
      {{"out_be_small", "out", true}, 5},
      {{"out_be_frag", "out", true}, 30 * 1024},
  };
  std::vector<Topic> topics;
  for (const auto& c : cases) topics.push_back(c.topic);
  Daemon daemon(topics);
  ASSERT_TRUE(daemon.running()) << daemon.err();
  constexpr std::uint32_t kSamples = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic.name);
    const Bytes data = random_bytes(c.size, static_cast<std::uint32_t>(c.size));
    const auto file = daemon.dir().write(c.topic.name + ".bin", std::string(data.begin(), data.end()));
    CoapEndpoint observer(daemon.port());
    ASSERT_TRUE(observer.observe(c.topic.name)) << daemon.err();
    std::optional<testing::BackgroundProcess> client;
    if (c.size < 1000) {
      testing::ProcessOptions o;
      o.timeout = 60s;
      client.emplace(
          std::vector<std::string>{kClient, "-B", "30", "-s", "30", "-w", daemon.uri(c.topic.name)}, o);
    }
    std::vector<std::string> args{"-t",  c.topic.name,   "-n",  std::to_string(kSamples),
                                  "-p",  "file:" + file, "-s",  "-i",
                                  "20",  "-S",           "700", "-L",
                                  "300", "-w",           "30"};
    if (c.topic.best_effort) args.push_back("-b");
    const auto pub = testing::run_process(vendor.pub(args), vendor.options());
    ASSERT_EQ(pub.exit_code, 0) << pub.out << pub.err << daemon.err();
    const auto notes = observer.notifications(kSamples, 15s);
    ASSERT_EQ(notes.size(), kSamples) << daemon.err();
    for (std::uint32_t i = 0; i < kSamples; ++i)
      EXPECT_EQ(hex(notes[i]), hex(as_observed(vendor.kind, blob_body(with_seq(data, i))))) << "sample " << i;
    EXPECT_TRUE(observer.drain().size() == kSamples) << "duplicates";
    if (client) {
      std::this_thread::sleep_for(300ms);
      const auto r = client->stop(SIGTERM);
      std::size_t at = 0;
      for (std::uint32_t i = 0; i < kSamples; ++i) {
        const auto body = as_observed(vendor.kind, blob_body(with_seq(data, i)));
        const auto found = r.out.find(std::string(body.begin(), body.end()) + "\n", at);
        EXPECT_NE(found, std::string::npos) << "coap-client missed sample " << i << ": " << r.out << r.err;
        if (found != std::string::npos) at = found + body.size();
      }
    }
  }
}

// CoAP -> DDS: coap-client posts a CDR body (Block1 of 1024 bytes above that); the peer subscriber
// prints the Blob's bytes, which must be the posted ones.
TEST_P(PeerInterop, CoapPostsReachPeerSubscribers) {
  REQUIRE_VENDOR(GetParam());
  RUN_IN_PRIVATE_NETNS();
  const Vendor vendor = Vendor::loopback(GetParam());
  struct Case {
    Topic topic;
    std::size_t size;
  };
  const std::vector<Case> cases = {
      {{"in_rel_small", "in", false}, 5},
      {{"in_rel_frag", "in", false}, 30 * 1024},
      {{"in_rel_big", "in", false}, 100 * 1024 - 4},
      {{"in_be_small", "in", true}, 5},
      {{"in_be_big", "in", true}, 100 * 1024 - 4},
  };
  std::vector<Topic> topics;
  for (const auto& c : cases) topics.push_back(c.topic);
  Daemon daemon(topics);
  ASSERT_TRUE(daemon.running()) << daemon.err();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic.name);
    const Bytes data = random_bytes(c.size, static_cast<std::uint32_t>(c.size) + 7);
    const Bytes body = blob_body(data);
    const auto file = daemon.dir().write(c.topic.name + ".cdr", std::string(body.begin(), body.end()));
    std::vector<std::string> args{"-t", c.topic.name, "-n", "1", "-T", "40"};
    if (c.topic.best_effort) args.push_back("-b");
    testing::BackgroundProcess sub(vendor.sub(args), vendor.options());
    ASSERT_TRUE(sub.wait_for_output("matched", 30s)) << sub.current_err() << daemon.err();
    std::this_thread::sleep_for(700ms);  // our writer's match of their reader comes with their SEDP, not ours
    const auto post = testing::run_process(
        {kClient, "-B", "20", "-m", "post", "-b", "1024", "-f", file, daemon.uri(c.topic.name)});
    EXPECT_EQ(post.err.find(" 4."), std::string::npos) << post.out << post.err;
    EXPECT_EQ(post.err.find(" 5."), std::string::npos) << post.out << post.err;
    ASSERT_TRUE(eventually([&] { return sub.current_out().find("summary") != std::string::npos; }, 20s))
        << sub.current_err() << daemon.err();
    const auto got = received_hex(sub.current_out());
    ASSERT_EQ(got.size(), 1u) << sub.current_err();
    EXPECT_EQ(got[0], hex(data));
  }
}

// Transient-local both ways: a peer reader that joins after the bridge wrote gets the newest sample,
// and a bridge that starts after a peer wrote hands the peer's sample to its observer.
TEST_P(PeerInterop, TransientLocalLateJoiners) {
  REQUIRE_VENDOR(GetParam());
  RUN_IN_PRIVATE_NETNS();
  const Vendor vendor = Vendor::loopback(GetParam());
  // Each half stands alone: a failure of one still lets the other run.
  [&] {
    SCOPED_TRACE("late peer reader");
    Daemon daemon({{"tl_in", "in", false, true}});
    ASSERT_TRUE(daemon.running()) << daemon.err();
    CoapEndpoint client(daemon.port());
    const Bytes first = random_bytes(40, 1), last = random_bytes(40, 2);
    ASSERT_TRUE(client.post("tl_in", blob_body(first)));
    ASSERT_TRUE(client.post("tl_in", blob_body(last)));
    const auto sub =
        testing::run_process(vendor.sub({"-t", "tl_in", "-l", "-n", "0", "-T", "5"}), vendor.options());
    const auto got = received_hex(sub.out);
    ASSERT_FALSE(got.empty()) << sub.out << sub.err << daemon.err();
    EXPECT_EQ(got.back(), hex(last));
    for (const auto& h : got) EXPECT_TRUE(h == hex(first) || h == hex(last)) << h;
  }();
  [&] {
    SCOPED_TRACE("late bridge");
    const Bytes data = random_bytes(61, 3);  // a body of 65 bytes: Cyclone pads 3 and records it
    testing::BackgroundProcess pub(
        vendor.pub({"-t", "tl_out", "-l", "-n", "1", "-p", "hex:" + hex(data), "-w", "0", "-L", "60000"}),
        vendor.options(90s));
    ASSERT_TRUE(pub.wait_for_output("sent 0", 20s)) << pub.current_err();
    Daemon daemon({{"tl_out", "out", false, true}});
    ASSERT_TRUE(daemon.running()) << daemon.err();
    CoapEndpoint observer(daemon.port());
    ASSERT_TRUE(observer.observe("tl_out"));
    const auto notes = observer.notifications(1, 20s);
    ASSERT_EQ(notes.size(), 1u) << daemon.err();
    EXPECT_EQ(hex(notes[0]), hex(as_observed(vendor.kind, blob_body(data))));
  }();
}

// A second namespace joined to ours by a veth pair with 10 % random loss each way: the bridge on
// 10.77.0.1 here, the peer on 10.77.0.2 there.
class LossyLink {
 public:
  LossyLink() : holder_({"unshare", "-n", "sleep", "250"}) {
    const std::string own = ns_of("self");
    ready_ = eventually([&] { return ns_of(std::to_string(holder_.pid())) != own; }, 5s);
    if (!ready_) return;
    const std::string pid = std::to_string(holder_.pid());
    ready_ = sh("ip link add va type veth peer name vb netns /proc/" + pid +
                "/ns/net && ip addr add 10.77.0.1/24 dev va && ip link set va up") &&
             in_peer("ip link set lo up && ip addr add 10.77.0.2/24 dev vb && ip link set vb up");
    if (!ready_) return;
    // The kernel marks a veth running only when its link watcher next runs, up to a second after both
    // ends came up; Fast DDS skips an interface not yet running and so finds none for its whitelist.
    const auto t0 = std::chrono::steady_clock::now();
    ready_ = eventually([&] { return running("va", false) && running("vb", true); }, 10s);
    std::fprintf(stderr, "[interop] veth running after %lld ms\n",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - t0)
                                            .count()));
    if (!ready_) return;
    // netem where the kernel has it; otherwise the same random 10 % dropped on arrival by nftables.
    if (sh("tc qdisc add dev va root netem loss 10%") && in_peer("tc qdisc add dev vb root netem loss 10%")) {
      method_ = "tc netem";
    } else if (sh(nft_rule("va")) && in_peer(nft_rule("vb"))) {
      method_ = "nftables numgen";
    } else {
      ready_ = false;
    }
  }
  bool ready() const { return ready_; }
  const std::string& method() const { return method_; }
  // argv run inside the peer's namespace.
  std::vector<std::string> enter(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(holder_.pid()), "-n", "--"});
    return argv;
  }
  // The peer vendor's environment for 10.77.0.2 with unicast discovery towards 10.77.0.1.
  Vendor vendor(VendorKind kind, const testing::TempDir& dir) const {
    Vendor v{kind, {}};
    if (kind == VendorKind::Cyclone) {
      v.env["CYCLONEDDS_URI"] =
          "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface address=\"10.77.0.2\"/>"
          "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto"
          "</ParticipantIndex><MaxAutoParticipantIndex>20</MaxAutoParticipantIndex><Peers><Peer "
          "address=\"10.77.0.1\"/></Peers></Discovery></Domain></CycloneDDS>";
    } else {
      const std::string loc = "<locator><udpv4><address>10.77.0.2</address></udpv4></locator>";
      v.env["FASTRTPS_DEFAULT_PROFILES_FILE"] = dir.write(
          "fastdds-veth.xml",
          "<?xml version=\"1.0\" "
          "encoding=\"UTF-8\"?><dds><profiles><transport_descriptors><transport_descriptor>"
          "<transport_id>udp_veth</transport_id><type>UDPv4</type><maxInitialPeersRange>20</"
          "maxInitialPeersRange>"
          "<interfaceWhiteList><address>10.77.0.2</address></interfaceWhiteList></transport_descriptor>"
          "</transport_descriptors><participant profile_name=\"veth\" is_default_profile=\"true\"><rtps>"
          "<useBuiltinTransports>false</useBuiltinTransports><userTransports><transport_id>udp_veth"
          "</transport_id></userTransports><builtin><metatrafficUnicastLocatorList>" +
              loc +
              "</metatrafficUnicastLocatorList><initialPeersList><locator><udpv4><address>10.77.0.1</address>"
              "</udpv4></locator></initialPeersList></builtin><defaultUnicastLocatorList>" +
              loc +
              "</defaultUnicastLocatorList></rtps></participant>"
              // Fast DDS heartbeats every 3 s by default: through the loss a lost sample would wait
              // rounds of that, longer than the writer lives after its last write.
              "<data_writer profile_name=\"veth_writer\" is_default_profile=\"true\"><times><heartbeatPeriod>"
              "<sec>0</sec><nanosec>100000000</nanosec></heartbeatPeriod></times></data_writer>"
              "</profiles></dds>");
    }
    return v;
  }

 private:
  static std::string ns_of(const std::string& pid) {
    char buf[128];
    const auto n = readlink(("/proc/" + pid + "/ns/net").c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  static std::string nft_rule(const std::string& dev) {
    return "nft add table inet vorlane_loss && nft 'add chain inet vorlane_loss in { type filter hook input "
           "priority 0; }' && nft add rule inet vorlane_loss in iifname " +
           dev + " numgen random mod 10 0 drop";
  }
  // Whether the interface's operational state is up (IFF_RUNNING), here or in the peer's namespace.
  bool running(const std::string& dev, bool in_peer_ns) const {
    std::vector<std::string> argv{"ip", "-o", "link", "show", "dev", dev};
    if (in_peer_ns) argv.insert(argv.begin(), {"nsenter", "-t", std::to_string(holder_.pid()), "-n", "--"});
    const auto r = testing::run_process(argv);
    return r.exit_code == 0 && r.out.find(" state UP ") != std::string::npos;
  }
  static bool run(const std::vector<std::string>& argv) {
    const auto r = testing::run_process(argv);
    if (r.exit_code != 0) std::fprintf(stderr, "[interop] %s: %s", argv.back().c_str(), r.err.c_str());
    return r.exit_code == 0;
  }
  static bool sh(const std::string& cmd) { return run({"sh", "-c", cmd}); }
  bool in_peer(const std::string& cmd) const {
    return run({"nsenter", "-t", std::to_string(holder_.pid()), "-n", "sh", "-c", cmd});
  }
  testing::BackgroundProcess holder_;
  bool ready_ = false;
  std::string method_;
};

// The sample number at the end of the Blob's bytes (the length prefix says where, padding or not).
std::uint32_t seq_of(const Bytes& body) {
  if (body.size() < 8) return UINT32_MAX;
  const std::size_t len = body[0] | body[1] << 8 | body[2] << 16 | static_cast<std::size_t>(body[3]) << 24;
  if (len < 4 || body.size() < 4 + len) return UINT32_MAX;
  std::uint32_t seq = 0;
  for (std::size_t k = len; k < len + 4; ++k) seq = seq << 8 | body[k];
  return seq;
}

// Reliable samples all arrive, once and in order, through 10 % loss each way; best-effort ones keep
// arriving. Both directions.
TEST_P(PeerInterop, ThroughTenPercentLoss) {
  REQUIRE_VENDOR(GetParam());
  VORLANE_REQUIRE_PROGRAM("nsenter");
  RUN_IN_PRIVATE_NETNS();
  LossyLink link;
  ASSERT_TRUE(link.ready()) << "neither tc netem nor nftables can drop packets here";
  std::fprintf(stderr, "[interop] loss injected with %s\n", link.method().c_str());
  const std::uint32_t n = kSanitized ? 20 : 100;
  // The reliable DDS -> CoAP topic is transient-local on both ends: a volatile reader misses what the
  // writer sent before the reader's own match completed, which loss makes likely; durability closes it.
  Daemon daemon({{"loss_out_rel", "out", false, true},
                 {"loss_out_be", "out", true},
                 {"loss_in_rel", "in", false},
                 {"loss_in_be", "in", true}},
                "10.77.0.1", "10.77.0.2");
  ASSERT_TRUE(daemon.running()) << daemon.err();
  const Vendor vendor = link.vendor(GetParam(), daemon.dir());
  const Bytes data = random_bytes(200, 9);

  for (const bool best_effort : {false, true}) {
    SCOPED_TRACE(best_effort ? "peer -> CoAP, best-effort" : "peer -> CoAP, reliable");
    const std::string topic = best_effort ? "loss_out_be" : "loss_out_rel";
    CoapEndpoint observer(daemon.port());
    ASSERT_TRUE(observer.observe(topic));
    std::vector<std::string> args{"-t", topic,
                                  "-n", std::to_string(n),
                                  "-p", "hex:" + hex(data),
                                  "-s", "-q",
                                  "-i", "10",
                                  "-S", best_effort ? "4000" : "1000",
                                  "-L", "500",
                                  "-w", "60"};
    // The peer matches on our subscription while its own publication may still be lost on the way to
    // us (Fast DDS repairs discovery only every few seconds): a best-effort sample written before we
    // know the writer is gone, so that writer waits longer before writing.
    args.push_back(best_effort ? "-b" : "-l");
    const auto pub = testing::run_process(link.enter(vendor.pub(args)), vendor.options(120s));
    ASSERT_EQ(pub.exit_code, 0) << pub.out << pub.err;
    const auto notes = observer.notifications(n, best_effort ? 5s : 60s, best_effort ? 2000ms : 0ms);
    std::vector<std::uint32_t> seqs;
    for (const auto& b : notes) seqs.push_back(seq_of(b));
    if (best_effort) {
      std::fprintf(stderr, "[interop] best-effort peer -> CoAP: %zu of %u through the loss\n", notes.size(),
                   n);
      EXPECT_GE(notes.size(), n / 4);
      EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    } else {
      observer.drain();
      std::string missing;
      for (std::uint32_t i = 0; i < n; ++i)
        if (std::find(seqs.begin(), seqs.end(), i) == seqs.end()) missing += " " + std::to_string(i);
      ASSERT_EQ(notes.size(), n) << "missing:" << missing << "\n" << daemon.err();
      for (std::uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(seqs[i], i);
        EXPECT_EQ(hex(notes[i]), hex(as_observed(vendor.kind, blob_body(with_seq(data, i)))));
      }
      EXPECT_EQ(observer.drain().size(), n) << "duplicates";
    }
  }
  for (const bool best_effort : {false, true}) {
    SCOPED_TRACE(best_effort ? "CoAP -> peer, best-effort" : "CoAP -> peer, reliable");
    const std::string topic = best_effort ? "loss_in_be" : "loss_in_rel";
    std::vector<std::string> args{"-t", topic, "-n", "0", "-T", best_effort ? "20" : "100"};
    if (best_effort) args.push_back("-b");
    testing::BackgroundProcess sub(link.enter(vendor.sub(args)), vendor.options(120s));
    ASSERT_TRUE(sub.wait_for_output("matched", 60s)) << sub.current_err() << daemon.err();
    CoapEndpoint client(daemon.port());
    // The peer's match of our writer is not ours of its reader (a writer skips a reader it does not know
    // yet): marker samples go first until one arrives, then the numbered ones.
    const Bytes marker = random_bytes(16, 77);
    ASSERT_TRUE(eventually(
        [&] {
          EXPECT_TRUE(client.post(topic, blob_body(marker)));
          return sub.wait_for_output("recv ", 500ms);
        },
        60s))
        << sub.current_err() << daemon.err();
    // A volatile reader that got a sample before our first heartbeat takes that heartbeat as its start
    // and never asks for what it covers: a numbered sample lost on the link before it would be skipped.
    // Ten heartbeat periods make sure one got through first.
    std::this_thread::sleep_for(1s);
    // The bridge's writer keeps only its last 32 samples and heartbeats every 100 ms: at 10 ms a sample
    // lost with its first repairs left the history (and was skipped by a GAP) before the loss let
    // another heartbeat, NACK and repair through; 30 ms leaves it about ten rounds.
    for (std::uint32_t i = 0; i < n; ++i) {
      ASSERT_TRUE(client.post(topic, blob_body(with_seq(data, i))));
      std::this_thread::sleep_for(30ms);
    }
    const auto last = hex(with_seq(data, n - 1));
    std::string out;
    if (best_effort) {
      ASSERT_TRUE(eventually([&] { return sub.current_out().find("summary") != std::string::npos; }, 30s));
      out = sub.current_out();
    } else {
      eventually([&] { return sub.current_out().find(last) != std::string::npos; }, 60s);
      out = sub.stop(SIGINT).out;
    }
    std::vector<std::string> got;
    for (auto& h : received_hex(out))
      if (h != hex(marker)) got.push_back(std::move(h));
    if (best_effort) {
      std::fprintf(stderr, "[interop] best-effort CoAP -> peer: %zu of %u through the loss\n", got.size(), n);
      EXPECT_GE(got.size(), n / 4);
    } else {
      std::string missing;
      for (std::uint32_t i = 0; i < n; ++i)
        if (std::find(got.begin(), got.end(), hex(with_seq(data, i))) == got.end())
          missing += " " + std::to_string(i);
      ASSERT_EQ(got.size(), n) << "missing:" << missing << "\n" << sub.current_err();
      for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(got[i], hex(with_seq(data, i))) << "sample " << i;
    }
  }
}

// A peer floods best-effort samples at observers that never read: the bridge drops what it cannot
// pass on instead of queueing it. Sixteen stalled observers slow the CoAP loop enough that the DDS
// reader's channel fills to its byte bound (measured: 68 MiB of growth with the bound, 154 MiB
// without it), so resident memory must stay within that bound plus a margin for everything else.
TEST_P(PeerInterop, BestEffortFloodKeepsMemoryBounded) {
  REQUIRE_VENDOR(GetParam());
  RUN_IN_PRIVATE_NETNS();
  const Vendor vendor = Vendor::loopback(GetParam());
  Daemon daemon({{"flood", "out", true}});
  ASSERT_TRUE(daemon.running()) << daemon.err();
  std::vector<std::unique_ptr<CoapEndpoint>> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(std::make_unique<CoapEndpoint>(daemon.port(), 4096));
    ASSERT_TRUE(stalled.back()->observe("flood"));
  }
  CoapEndpoint reader(daemon.port(), 4 << 20);
  reader.fetch_later_blocks(false);
  ASSERT_TRUE(reader.observe("flood"));
  const Bytes data = random_bytes(4096, 11);
  const auto file = daemon.dir().write("flood.bin", std::string(data.begin(), data.end()));
  const std::uint64_t base = daemon.rss_kib();
  const int count = kSanitized ? 20000 : 100000;
  std::atomic<bool> done{false};
  testing::ProcessResult pub;
  std::jthread runner([&] {
    pub = testing::run_process(vendor.pub({"-t", "flood", "-b", "-q", "-n", std::to_string(count), "-i", "0",
                                           "-p", "file:" + file, "-S", "500", "-w", "30"}),
                               vendor.options(90s));
    done = true;
  });
  std::uint64_t peak = base;
  std::size_t seen = 0;
  // Sampled while the publisher runs and a second after, bounded in time either way.
  const auto end = std::chrono::steady_clock::now() + 100s;
  auto stop_at = end;
  while (std::chrono::steady_clock::now() < stop_at) {
    peak = std::max(peak, daemon.rss_kib());
    seen = reader.drain(64).size();
    if (done && stop_at == end) stop_at = std::chrono::steady_clock::now() + 1s;
  }
  runner.join();
  EXPECT_EQ(pub.exit_code, 0) << pub.out << pub.err;
  std::fprintf(
      stderr, "[interop] flood of %d x %zu B: RSS %llu KiB before, peak %llu KiB; %zu notifications read\n",
      count, data.size(), static_cast<unsigned long long>(base), static_cast<unsigned long long>(peak), seen);
  EXPECT_GT(seen, 0u) << "nothing crossed the bridge: " << daemon.err();
  // The sanitizer's quarantine keeps freed memory resident, so only a gross leak shows there.
  const std::uint64_t bound_kib =
      kSanitized ? 256u * 1024 : dcps::ChannelLimits{}.max_bytes / 1024 + 16u * 1024;
  EXPECT_LT(peak - base, bound_kib) << "KiB of growth";
}

// The CDR body of fixtures::Keyed { @key long id; long value; } as an observer gets it (8 bytes: no
// padding from either vendor).
Bytes keyed_body(std::uint32_t id, std::uint32_t value) {
  Bytes out(8);
  for (int i = 0; i < 4; ++i) {
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id >> (8 * i));
    out[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return out;
}

// A keyed peer writes instance 7, disposes it, writes instance 8 and unregisters it. The dispose and the
// unregister reach the bridge as changes without data; observers get the two writes, byte for byte and
// in order, and nothing else: no empty notification.
TEST_P(PeerInterop, PeerDisposeAndUnregisterNeverReachObservers) {
  REQUIRE_VENDOR(GetParam());
  VORLANE_REQUIRE_PROGRAM(Vendor::loopback(GetParam()).keyed_program());
  VORLANE_REQUIRE_PROGRAM("curl");
  RUN_IN_PRIVATE_NETNS();
  const Vendor vendor = Vendor::loopback(GetParam());
  Topic topic{"keyed_out", "out"};
  topic.type = "fixtures::Keyed";
  topic.keyed = true;
  Daemon daemon({topic});
  ASSERT_TRUE(daemon.running()) << daemon.err();
  CoapEndpoint observer(daemon.port());
  ASSERT_TRUE(observer.observe(topic.name)) << daemon.err();

  // The peer leaves with 0 only once the bridge's reader acknowledged all four changes: by then the
  // dispose and the unregister have reached the bridge.
  const auto pub = testing::run_process(
      vendor.keyed_pub({"-t", topic.name, "-T", "40", "-S", "700", "-L", "300"}), vendor.options(90s));
  ASSERT_EQ(pub.exit_code, 0) << pub.out << pub.err << daemon.err();
  std::size_t at = 0;
  for (const char* step :
       {"sent write id=7", "sent dispose id=7", "sent write id=8", "sent unregister id=8"}) {
    at = pub.out.find(step, at);
    ASSERT_NE(at, std::string::npos) << "peer skipped \"" << step << "\": " << pub.out << pub.err;
  }

  const std::vector<Bytes> live = {keyed_body(7, 1), keyed_body(8, 2)};
  observer.notifications(live.size(), 20s);
  // Anything the bridge made of the dispose or the unregister would come with or after the writes; all
  // that arrives within the grace period is kept, so that a failure shows it.
  const auto notes = observer.notifications(live.size() + 8, kSanitized ? 4s : 2s);
  std::vector<std::string> got;
  for (const auto& n : notes) got.push_back(hex(n));
  EXPECT_EQ(got, (std::vector<std::string>{hex(live[0]), hex(live[1])})) << daemon.err();
  EXPECT_EQ(daemon.metric("vorlane_coap_dds_samples_out_total"), live.size());
  EXPECT_EQ(daemon.metric("vorlane_coap_errors_total"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerInterop, ::testing::Values(VendorKind::Cyclone, VendorKind::FastDds),
                         [](const auto& info) {
                           return info.param == VendorKind::Cyclone ? "Cyclone" : "FastDds";
                         });

}  // namespace
}  // namespace vorlane::bridge
