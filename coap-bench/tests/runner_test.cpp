// The load loop in-process against small scripted peers on loopback: what it counts, how it
// answers the peer, and that a request costs no allocation.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "vorlane/bench/runner.hpp"
#include "vorlane/bridge/codec.hpp"

// The replacements below pair malloc with free; GCC cannot see that once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Relaxed ordering is enough because only the totals before and after a run are compared.
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

// Counts every allocation of the test program, to show that the load loop makes none per request.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, so 0 is raised to 1. A null result then means only a failed
  // allocation, for which operator new must throw bad_alloc rather than return null.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both deletes call free to match the malloc in operator new; the sized form ignores its size.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace vorlane::bench {
namespace {

using bridge::Bytes;
using bridge::CoapMessage;

// A loopback UDP server thread; the handler turns each decoded request into the datagrams to send back.
class ScriptedPeer {
 public:
  using Handler = std::function<std::vector<Bytes>(const CoapMessage&)>;
  // Binding port 0 lets the system choose a free port, which getsockname reads back into port_.
  explicit ScriptedPeer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot bind a loopback UDP socket";
      return;
    }
    port_ = ntohs(a.sin_port);
    // The 50 ms receive timeout makes recvfrom return regularly, so the loop sees a stop request;
    // without it the thread could block forever and the destructor would hang.
    timeval tv{0, 50'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The thread starts last, once fd_ and port_ are set, because serve uses them.
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~ScriptedPeer() {
    // The thread is stopped and joined before the descriptor is closed, so it never reads from a
    // closed socket.
    thread_.request_stop();
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, because serve appends to the vector concurrently.
  std::vector<CoapMessage> received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void serve(std::stop_token st) {
    // Larger than any UDP datagram, so no request is cut short.
    std::vector<std::uint8_t> buf(70000);
    while (!st.stop_requested()) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Failures, including the receive timeout, just go round the loop again.
      if (n < 0) continue;
      auto m = bridge::decode(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)));
      // Datagrams that do not decode are neither recorded nor answered.
      if (!m) continue;
      {
        std::lock_guard lock(mu_);
        received_.push_back(*m);
      }
      // The handler may return several datagrams, such as a duplicate or an ACK plus a separate
      // response, or none; each goes back to the sender's address.
      for (const auto& out : handler_(*m)) {
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<CoapMessage> received_;
  std::jthread thread_;
};

Bytes wire(const CoapMessage& m) {
  return bridge::encode(m).value();
}

// Copies the request's message id and token, as a piggy-backed ACK needs; the type uses the CoAP
// numbers 0 CON, 1 NON, 2 ACK and 3 RST.
CoapMessage reply(const CoapMessage& req, std::uint8_t type, std::uint8_t cls, std::uint8_t detail) {
  CoapMessage r;
  r.message_type = type;
  r.code_class = cls;
  r.code_detail = detail;
  r.message_id = req.message_id;
  r.token = req.token;
  return r;
}

// Two clients with four outstanding requests each, so up to 8 requests are in flight; the 3 s
// drain gives late answers time to arrive.
Options quick(Mode mode, const std::string& target, std::uint64_t requests) {
  Options o;
  o.mode = mode;
  o.target = target;
  o.requests = requests;
  o.quiet = true;
  o.drain_ms = 3000;
  o.clients = 2;
  o.outstanding = 4;
  return o;
}

// Empty messages (ACK, RST) carry neither token nor options.
CoapMessage empty(const CoapMessage& req, std::uint8_t type) {
  CoapMessage r;
  r.message_type = type;
  r.message_id = req.message_id;
  return r;
}

// An ACK (type 2) with code 0.00.
bool is_empty_ack(const CoapMessage& m) {
  return m.message_type == 2 && m.code_class == 0 && m.code_detail == 0;
}

TEST(BenchRunner, CountsWhatTheScriptedPeerDoes) {
  struct Case {
    const char* name;
    ScriptedPeer::Handler handler;
    bool non;
    Counters want;
  };
  const std::uint64_t n = 40;
  // Ids from 30000 on mark the separate responses, so the acknowledgement check below can tell the
  // runner's ACKs of them from anything else.
  std::atomic<std::uint16_t> separate_mid{30000};
  const Case cases[] = {
      {"piggy-backed 2.04",
       [](const CoapMessage& q) { return std::vector<Bytes>{wire(reply(q, 2, 2, 4))}; },
       false,
       {.sent = n, .answered = n}},
      {"4.04 counts as an error",
       [](const CoapMessage& q) { return std::vector<Bytes>{wire(reply(q, 2, 4, 4))}; },
       false,
       {.sent = n, .answered = n, .errors = n}},
      {"RST",
       [](const CoapMessage& q) { return std::vector<Bytes>{wire(empty(q, 3))}; },
       false,
       {.sent = n, .reset = n}},
      {"every answer twice: the second is stale",
       [](const CoapMessage& q) {
         const Bytes r = wire(reply(q, 2, 2, 4));
         return std::vector<Bytes>{r, r};
       },
       false,
       {.sent = n, .answered = n, .invalid = n}},
      {"empty ACK, then a separate CON response",
       [&](const CoapMessage& q) {
         // The runner's own empty ACKs of the separate responses reach this handler too and must
         // get no reply.
         if (is_empty_ack(q)) return std::vector<Bytes>{};
         auto sep = reply(q, 0, 2, 4);
         sep.message_id = separate_mid++;
         return std::vector<Bytes>{wire(empty(q, 2)), wire(sep)};
       },
       false,
       {.sent = n, .answered = n}},
      {"silent peer, CON: every request resent MAX_RETRANSMIT times, then lost",
       [](const CoapMessage&) { return std::vector<Bytes>{}; },
       false,
       {.sent = n, .lost = n, .retransmitted = 2 * n}},
      {"silent peer, NON: lost after the time-out, never resent",
       [](const CoapMessage&) { return std::vector<Bytes>{}; },
       true,
       {.sent = n, .lost = n}},
      {"NON answered NON",
       [](const CoapMessage& q) { return std::vector<Bytes>{wire(reply(q, 1, 2, 4))}; },
       true,
       {.sent = n, .answered = n}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.handler);
    Options o = quick(Mode::Post, peer.target(), n);
    o.non = c.non;
    // With max_retransmit 2, each silent CON is sent 3 times, giving 2n retransmissions.
    if (c.want.lost != 0) {
      // Short time-outs only where nothing answers, so that a slow machine cannot cause a resend.
      o.retransmit.ack_timeout_ns = 20'000'000;
      o.retransmit.max_retransmit = 2;
      o.timeout_ms = 200;
    }
    o.token = "s3cret";
    const auto r = run_load(o);
    ASSERT_TRUE(r.has_value()) << r.error();
    const Counters& got = r->counters;
    EXPECT_EQ(got.sent, c.want.sent);
    EXPECT_EQ(got.answered, c.want.answered);
    EXPECT_EQ(got.lost, c.want.lost);
    EXPECT_EQ(got.retransmitted, c.want.retransmitted);
    EXPECT_EQ(got.reset, c.want.reset);
    EXPECT_EQ(got.errors, c.want.errors);
    // The run ends with the last answer, so a duplicate still in flight then goes uncounted.
    const std::uint64_t in_flight = o.clients * o.outstanding;
    EXPECT_LE(got.invalid, c.want.invalid);
    EXPECT_GE(got.invalid + in_flight, c.want.invalid);
    // One latency sample per answered request; lost and reset requests give none.
    EXPECT_EQ(r->latency.count(), c.want.answered);

    // The last acknowledgements may still be on their way to the peer.
    const bool acked = std::string_view(c.name).starts_with("empty ACK");
    auto seen = peer.received();
    for (int i = 0; acked && i < 200 && std::ranges::count_if(seen, is_empty_ack) < static_cast<long>(n);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      seen = peer.received();
    }
    std::size_t requests = 0;
    std::size_t acks = 0;
    for (const auto& m : seen) {
      if (is_empty_ack(m)) {
        ++acks;
        EXPECT_GE(m.message_id, 30000);  // only the separate responses are acknowledged
        continue;
      }
      ++requests;
      EXPECT_EQ(m.message_type, c.non ? 1 : 0);
      EXPECT_EQ(m.code_detail, 2);
      // 64 bytes is the default size, since quick leaves size unset.
      EXPECT_EQ(m.payload.size(), 64u);
      const auto* auth = m.find_option(bridge::kOptionAuthToken);
      ASSERT_NE(auth, nullptr);
      const auto v = auth->value.to_wire_bytes();
      // --token is sent as the auth-token option with a "Bearer " prefix.
      EXPECT_EQ(std::string(v.begin(), v.end()), "Bearer s3cret");
    }
    // The peer sees every transmission, originals and resends alike; for the silent CON case that
    // is 40 + 80 = 120.
    EXPECT_EQ(requests, c.want.sent + c.want.retransmitted);
    if (acked) {
      EXPECT_EQ(acks, n);
    } else {
      EXPECT_EQ(acks, 0u);
    }
  }
}

// A Block1 server that asks for 16-byte blocks in its first Continue and checks every block.
TEST(BenchRunner, Block1FollowsContinueAndSmallerBlocks) {
  std::mutex mu;
  std::map<Bytes, Bytes> bodies;
  std::vector<Bytes> done;
  std::size_t refused = 0;
  ScriptedPeer peer([&](const CoapMessage& q) {
    const auto* opt = q.find_option(bridge::kOptionBlock1);
    std::uint32_t v = 0;
    // The option value is read big-endian: the block number is v >> 4, bit 3 is the more flag, and
    // the low three bits are SZX, the size exponent, giving a size of 16 << SZX, so SZX 2 means 64
    // bytes.
    if (opt)
      for (auto b : opt->value.to_wire_bytes()) v = v << 8 | b;
    const std::uint32_t num = v >> 4;
    const bool more = v & 8;
    const std::uint32_t szx = v & 7;
    std::lock_guard lock(mu);
    Bytes& body = bodies[q.token];
    const std::size_t size = std::size_t{16} << szx;
    // Block 0 comes in the client's size (64); later blocks must be 16 bytes at offset num * 16.
    const bool ok =
        opt && ((num == 0 && szx == 2 && body.empty()) || (num != 0 && szx == 0 && num * 16 == body.size()));
    // Every block with the more flag set must be exactly full size; only the last block may be
    // short.
    if (!ok || (more && q.payload.size() != size)) {
      ++refused;
      return std::vector<Bytes>{wire(reply(q, 2, 4, 8))};
    }
    body.insert(body.end(), q.payload.begin(), q.payload.end());
    // 2.31 Continue for intermediate blocks and 2.04 for the last. SZX 0 in a Continue asks the
    // client to switch to 16-byte blocks.
    auto r = reply(q, 2, 2, more ? 31 : 4);
    r.options.push_back(bridge::CoapOption::block1(num, more, more ? 0 : static_cast<std::uint8_t>(szx)));
    if (!more) {
      done.push_back(body);
      bodies.erase(q.token);
    }
    return std::vector<Bytes>{wire(r)};
  });
  // One socket: the peer keys uploads by token alone, and tokens are unique per socket only.
  Options o = quick(Mode::Block1, peer.target(), 10);
  o.clients = 1;
  o.size = 150;
  o.block_size = 64;
  const auto r = run_load(o);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->counters.sent, 10u);
  EXPECT_EQ(r->counters.answered, 10u);
  EXPECT_EQ(r->counters.errors, 0u);
  EXPECT_EQ(r->counters.lost, 0u);
  // 64 bytes, then 86 in 16-byte blocks: 1 + 6 blocks per upload.
  EXPECT_EQ(r->counters.blocks, 70u);
  std::lock_guard lock(mu);
  EXPECT_EQ(refused, 0u);
  ASSERT_EQ(done.size(), 10u);
  for (const auto& body : done) {
    ASSERT_EQ(body.size(), 150u);
    // The payload pattern 'a' + i % 26 runs on unbroken across block boundaries.
    for (std::size_t i = 0; i < body.size(); ++i) ASSERT_EQ(body[i], 'a' + i % 26) << i;
  }
}

// Observe against a peer that registers observers and notifies each of them of every POST.
TEST(BenchRunner, ObserveCountsNotificationsAndDeregisters) {
  std::mutex mu;
  std::vector<Bytes> observers;
  std::size_t deregistered = 0;
  ScriptedPeer peer([&](const CoapMessage& q) {
    std::lock_guard lock(mu);
    const auto* obs = q.find_option(bridge::kOptionObserve);
    // Code detail 1 is GET. An empty Observe value, meaning 0, registers; any other value is
    // treated as a deregistration.
    if (q.code_detail == 1 && obs) {
      const auto v = obs->value.to_wire_bytes();
      if (v.empty()) {
        observers.push_back(q.token);
        auto r = reply(q, 2, 2, 5);
        // 2.05 with Observe 0 confirms the registration.
        r.options.push_back({bridge::OptionValue::uint(0), bridge::kOptionObserve});
        return std::vector<Bytes>{wire(r)};
      }
      ++deregistered;
      return std::vector<Bytes>{wire(reply(q, 1, 2, 5))};
    }
    return std::vector<Bytes>{wire(reply(q, 2, 2, 4))};
  });
  // The scripted peer answers only the socket that asked, so it cannot fan out; the counts still
  // show registration and deregistration over several observer sockets.
  Options o = quick(Mode::Observe, peer.target(), 20);
  o.observers = 7;
  o.clients = 3;
  o.drain_ms = 100;
  const auto r = run_load(o);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->counters.observers_registered, 7u);
  EXPECT_EQ(r->counters.sent, 20u);
  EXPECT_EQ(r->counters.answered, 20u);
  EXPECT_EQ(r->counters.notifications, 0u);
  // 7 observers × 20 POSTs = 140 expected, even though this peer delivers none.
  EXPECT_EQ(r->counters.notifications_expected, 140u);
  EXPECT_EQ(r->latency.count(), 0u);  // POST answers are not notification delays
  // Gives the peer thread time to handle deregistrations that are still arriving after the run
  // returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard lock(mu);
  EXPECT_EQ(observers.size(), 7u);
  EXPECT_EQ(deregistered, 7u);
}

TEST(BenchRunner, EchoLoopAndNoAllocationPerRequest) {
  std::atomic<bool> stop{false};
  // Static so that the capture-less callback passed to run_echo can write it.
  static std::atomic<std::uint16_t> port{0};
  const auto bind = resolve_endpoint("127.0.0.1:0");
  ASSERT_TRUE(bind.has_value());
  std::jthread echo([&] {
    auto r = run_echo(*bind, stop, [](const Endpoint& e) {
      port = ntohs(reinterpret_cast<const sockaddr_in*>(&e.addr)->sin_port);
    });
    EXPECT_TRUE(r.has_value());
  });
  // Polls up to 200 × 5 ms = 1 s for the echo server to report its port.
  for (int i = 0; i < 200 && port.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(port.load(), 0);
  const std::string target = "127.0.0.1:" + std::to_string(port.load());

  auto allocations_for = [&](Mode mode, std::uint64_t requests) -> std::uint64_t {
    Options o = quick(mode, target, requests);
    // echo_peer makes the runner accept the echoed copy of its own request as the answer.
    o.echo_peer = true;
    o.threads = 2;
    o.outstanding = 8;
    const std::uint64_t before = g_allocations.load();
    auto r = run_load(o);
    const std::uint64_t used = g_allocations.load() - before;
    EXPECT_TRUE(r.has_value());
    if (r) {
      EXPECT_EQ(r->counters.sent, requests);
      EXPECT_EQ(r->counters.answered, requests);
      EXPECT_EQ(r->counters.lost, 0u);
      EXPECT_EQ(r->counters.retransmitted, 0u);
      EXPECT_EQ(r->latency.count(), requests);
    }
    return used;
  };
  for (Mode mode : {Mode::Post, Mode::Get}) {
    const std::uint64_t small = allocations_for(mode, 1000);
    const std::uint64_t large = allocations_for(mode, 20000);
    // Equal counts for 1000 and 20000 requests mean that allocations come only from per-run setup;
    // any allocation per request would make the larger run's count higher.
    EXPECT_EQ(small, large) << "allocations grow with the number of requests";
  }
  // Ends run_echo's loop; the jthread joins it when it goes out of scope.
  stop = true;
}

}  // namespace
}  // namespace vorlane::bench
