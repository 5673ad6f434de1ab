#include "vorlane/transport/tcp_transport.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vorlane/testing/net.hpp"

namespace vorlane::transport {
namespace {

using namespace std::chrono_literals;
using rtps::Locator;
using rtps::LocatorKind;
using Clock = std::chrono::steady_clock;

constexpr std::array<std::uint8_t, 4> kLoopback{127, 0, 0, 1};
std::array<std::uint8_t, 16> loopback6() {
  std::array<std::uint8_t, 16> a{};
  a[15] = 1;
  return a;
}

TcpTransportOptions test_options() {
  TcpTransportOptions o;
  o.accept_timeout = 50ms;
  o.recv_timeout = 3s;
  o.connect_timeout = 1s;
  return o;
}

TcpTransport bind_v4(const TcpTransportOptions& o = test_options()) {
  auto t = TcpTransport::bind_v4(kLoopback, 0, o);
  if (!t) {
    std::fprintf(stderr, "bind failed: %s\n", t.error().message().c_str());
    std::abort();
  }
  return std::move(*t);
}

// Runs accept_one until destroyed, as the runtime's accept thread does.
class AcceptLoop {
 public:
  explicit AcceptLoop(TcpTransport& t)
      : thread_([&t](std::stop_token stop) {
          while (!stop.stop_requested()) (void)t.accept_one();
        }) {}

 private:
  std::jthread thread_;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed ^ (i * 13));
  return v;
}

Locator tcp4(std::array<std::uint8_t, 4> ip, std::uint32_t port) {
  Locator l = Locator::udp_v4(ip, port);
  l.kind = LocatorKind::Tcpv4;
  return l;
}

// A hand-driven client, for what a well-behaved TcpTransport never sends.
class RawClient {
 public:
  // from picks the loopback source address, to stand for another host.
  explicit RawClient(const Locator& to, std::array<std::uint8_t, 4> from = kLoopback) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    std::memcpy(&source.sin_addr, from.data(), 4);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(to.port));
    std::memcpy(&a.sin_addr, to.address.data() + 12, 4);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  int fd() const { return fd_; }
  void write(std::span<const std::uint8_t> b) {
    ASSERT_EQ(::send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  void write_frame_header(std::uint32_t n) {
    const std::uint8_t h[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    write(h);
  }
  // The next 16 bytes, or nothing when the connection ends first.
  std::optional<tcp::Message> read_message() {
    tcp::Message m{};
    std::size_t got = 0;
    while (got < m.size()) {
      const ssize_t n = ::recv(fd_, m.data() + got, m.size() - got, 0);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return m;
  }
  // True when the other side closes (end of stream or reset) within the read time-out.
  bool closed_by_peer() {
    std::uint8_t b;
    const ssize_t n = ::recv(fd_, &b, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // The same without waiting: true once the end of stream or a reset is already there.
  bool closed_now() {
    std::uint8_t b;
    const ssize_t n = ::recv(fd_, &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
  }
  bool handshake() {
    write(tcp::hello());
    auto m = read_message();
    return m && std::memcmp(m->data(), "VRA+", 4) == 0;
  }

 private:
  int fd_ = -1;
};

// ---- the handshake and framing, without sockets ---------------------------------------------------

TEST(TcpFramingTest, MessagesAndTheirTexts) {
  const auto h = tcp::hello();
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()),
            (std::vector<std::uint8_t>{'V', 'R', 'L', 'N', 1, 0, 1, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}));
  const auto no = tcp::response(false, tcp::RejectReason::VersionMismatch);
  EXPECT_EQ(std::vector<std::uint8_t>(no.begin(), no.end()),
            (std::vector<std::uint8_t>{'V', 'R', 'A', '-', 1, 0, 1, 0x0F, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_TRUE(tcp::check_response(tcp::response(true, tcp::RejectReason::Unknown)));

  struct Case {
    std::uint32_t wire;
    const char* text;
  };
  for (const auto& c :
       {Case{0, "handshake rejected: Unknown"}, Case{1, "handshake rejected: VersionMismatch"},
        Case{2, "handshake rejected: ResourceLimit"}, Case{3, "handshake rejected: LogicalPortConflict"},
        Case{4, "handshake rejected: VendorNotAccepted"}, Case{99, "handshake rejected: Unknown"}}) {
    auto m = tcp::response(false, tcp::RejectReason::Unknown);
    m[12] = static_cast<std::uint8_t>(c.wire >> 24);
    m[15] = static_cast<std::uint8_t>(c.wire);
    auto r = tcp::check_response(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
  }
  auto odd = tcp::hello();
  EXPECT_EQ(tcp::check_response(odd).error().message(),
            "handshake unexpected response magic: [86, 82, 76, 78]");

  tcp::HandshakeError e;
  e.kind = tcp::HandshakeError::Kind::VersionMismatch;
  e.peer_version = {1, 1};
  e.local_version = {1, 0};
  EXPECT_EQ(e.message(), "handshake version mismatch: peer [1, 1], local [1, 0]");
  e.kind = tcp::HandshakeError::Kind::BadMagic;
  e.magic = {'X', 'Y', 'Z', 0};
  EXPECT_EQ(e.message(), "handshake bad magic: [88, 89, 90, 0]");
  e.kind = tcp::HandshakeError::Kind::Io;
  e.io_error = "Connection refused (os error 111)";
  EXPECT_EQ(e.message(), "handshake i/o error: Connection refused (os error 111)");

  EXPECT_EQ(tcp::check_hello(tcp::hello(1, 1)), tcp::HelloVerdict::VersionMismatch);
  EXPECT_EQ(tcp::check_hello(tcp::hello(2, 0)), tcp::HelloVerdict::VersionMismatch);
  EXPECT_EQ(tcp::check_hello(tcp::response(true, {})), tcp::HelloVerdict::BadMagic);
}

TEST(TcpFramingTest, BackoffDoublesUpToFiveSeconds) {
  std::vector<std::uint64_t> steps;
  std::uint64_t b = 0;
  for (int i = 0; i < 10; ++i) steps.push_back(b = tcp::next_backoff_ms(b));
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{50, 100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
}

struct Collect : tcp::InboundSession::Sink {
  std::vector<tcp::Message> responses;
  std::vector<std::vector<std::uint8_t>> frames;
  bool respond(const tcp::Message& r) override {
    responses.push_back(r);
    return true;
  }
  void frame(std::vector<std::uint8_t>&& f) override { frames.push_back(std::move(f)); }
};

TEST(TcpFramingTest, SessionReassemblesWhateverTheReadSizes) {
  std::vector<std::uint8_t> stream;
  const auto h = tcp::hello();
  stream.insert(stream.end(), h.begin(), h.end());
  for (std::size_t size : {0, 5, 300}) {
    const auto n = static_cast<std::uint32_t>(size);
    for (int shift : {24, 16, 8, 0}) stream.push_back(static_cast<std::uint8_t>(n >> shift));
    const auto p = pattern(size, static_cast<std::uint8_t>(size));
    stream.insert(stream.end(), p.begin(), p.end());
  }
  for (std::size_t chunk : {1, 3, 16, 1000}) {
    SCOPED_TRACE(chunk);
    tcp::InboundSession s;
    Collect sink;
    for (std::size_t at = 0; at < stream.size(); at += chunk)
      s.feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)), sink);
    ASSERT_EQ(sink.responses.size(), 1u);
    EXPECT_EQ(std::memcmp(sink.responses[0].data(), "VRA+", 4), 0);
    ASSERT_EQ(sink.frames.size(), 3u);
    EXPECT_EQ(sink.frames[2], pattern(300, 44));
    EXPECT_EQ(s.state(), tcp::InboundSession::State::Framing);
    EXPECT_FALSE(s.inside_frame());
  }
  tcp::InboundSession s;
  Collect sink;
  std::vector<std::uint8_t> big(h.begin(), h.end());
  for (std::uint8_t b : {0x01, 0x00, 0x00, 0x01}) big.push_back(b);  // 16 MiB + 1
  EXPECT_EQ(s.feed(big, sink), tcp::InboundSession::State::Closed);
  EXPECT_EQ(s.close_reason(), tcp::InboundSession::CloseReason::FrameTooLarge);
}

// The sink hears of each frame's length before any payload is kept, and its answer decides the frame.
TEST(TcpFramingTest, SinkDecidesEachFrameFromItsLength) {
  using Room = tcp::InboundSession::FrameRoom;
  struct Deciding final : Collect {
    std::vector<Room> answers;
    std::vector<std::size_t> asked;
    Room begin_frame(std::size_t length) override {
      asked.push_back(length);
      return answers.at(asked.size() - 1);
    }
  };
  struct Case {
    const char* name;
    std::vector<Room> answers;
    std::vector<std::size_t> kept;  // sizes of the frames that reach frame()
    tcp::InboundSession::State state;
  };
  const std::vector<std::size_t> sizes{300, 100000, 7, 0};
  const Case cases[] = {
      {"all kept",
       {Room::Keep, Room::Keep, Room::Keep, Room::Keep},
       {300, 100000, 7, 0},
       tcp::InboundSession::State::Framing},
      {"one skipped",
       {Room::Keep, Room::Skip, Room::Keep, Room::Keep},
       {300, 7, 0},
       tcp::InboundSession::State::Framing},
      {"refused", {Room::Keep, Room::Refuse}, {300}, tcp::InboundSession::State::Closed},
  };
  std::vector<std::uint8_t> stream;
  const auto h = tcp::hello();
  stream.insert(stream.end(), h.begin(), h.end());
  for (std::size_t size : sizes) {
    const auto n = static_cast<std::uint32_t>(size);
    for (int shift : {24, 16, 8, 0}) stream.push_back(static_cast<std::uint8_t>(n >> shift));
    const auto p = pattern(size, static_cast<std::uint8_t>(size));
    stream.insert(stream.end(), p.begin(), p.end());
  }
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1000}, stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      tcp::InboundSession s;
      Deciding sink;
      sink.answers = c.answers;
      std::uint64_t begun_seen = 0;
      for (std::size_t at = 0; at < stream.size() && s.state() != tcp::InboundSession::State::Closed;
           at += chunk) {
        s.feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)), sink);
        EXPECT_GE(s.frames_begun(), begun_seen);
        begun_seen = s.frames_begun();
      }
      EXPECT_EQ(s.state(), c.state);
      if (c.state == tcp::InboundSession::State::Closed) {
        EXPECT_EQ(s.close_reason(), tcp::InboundSession::CloseReason::NoRoom);
      }
      EXPECT_EQ(sink.asked, std::vector<std::size_t>(sizes.begin(), sizes.begin() + c.answers.size()));
      EXPECT_EQ(s.frames_begun(), c.answers.size());
      std::vector<std::size_t> kept;
      for (const auto& f : sink.frames) {
        kept.push_back(f.size());
        EXPECT_EQ(f, pattern(f.size(), static_cast<std::uint8_t>(f.size())));
        // The buffer grew with the bytes that arrived and never past what was announced.
        EXPECT_LE(f.capacity(), f.size());
      }
      EXPECT_EQ(kept, c.kept);
    }
  }
}

// ---- over loopback --------------------------------------------------------------------------------

TEST(TcpTransportTest, FramesCrossOverV4AndV6) {
  struct Family {
    const char* name;
    bool v6;
  };
  for (const auto& f : {Family{"v4", false}, Family{"v6", true}}) {
    SCOPED_TRACE(f.name);
    auto rx = f.v6 ? TcpTransport::bind_v6(loopback6(), 0, test_options())
                   : TcpTransport::bind_v4(kLoopback, 0, test_options());
    ASSERT_TRUE(rx) << rx.error().message();
    auto tx = f.v6 ? TcpTransport::bind_v6(loopback6(), 0, test_options())
                   : TcpTransport::bind_v4(kLoopback, 0, test_options());
    ASSERT_TRUE(tx) << tx.error().message();
    AcceptLoop loop(*rx);
    const Locator to = rx->local_locator();
    EXPECT_EQ(to.kind, f.v6 ? LocatorKind::Tcpv6 : LocatorKind::Tcpv4);
    EXPECT_NE(to.port, 0u);
    const std::vector<std::size_t> sizes{0, 1, 1400, 200000};
    for (std::size_t i = 0; i < sizes.size(); ++i)
      ASSERT_TRUE(tx->send(to, pattern(sizes[i], static_cast<std::uint8_t>(i))));
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto got = rx->recv();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->data, rtps::SharedBytes(pattern(sizes[i], static_cast<std::uint8_t>(i))));
      EXPECT_EQ(got->source.kind, to.kind);
      EXPECT_EQ(got->source.address, to.address);
    }
    EXPECT_EQ(tx->pooled_destinations(), std::vector<Locator>{to});
  }
}

TEST(TcpTransportTest, LargestFrameAndOneByteMore) {
  auto rx = bind_v4();
  auto tx = bind_v4();
  AcceptLoop loop(rx);
  const auto to = rx.local_locator();
  const auto largest = pattern(kMaxTcpPayload, 7);
  ASSERT_TRUE(tx.send(to, largest));
  std::vector<std::uint8_t> over(kMaxTcpPayload + 1);
  EXPECT_EQ(tx.send(to, over).error(), SendError::payload_too_large(kMaxTcpPayload + 1, kMaxTcpPayload));
  // Refusing the oversized payload neither throttles nor breaks the link.
  EXPECT_EQ(tx.peer_backoff_ms(to), 0u);
  ASSERT_TRUE(tx.send(to, pattern(3, 1)));
  auto got = rx.recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.size(), kMaxTcpPayload);
  EXPECT_TRUE(std::equal(largest.begin(), largest.end(), got->data.data()));
  EXPECT_EQ(rx.recv()->data, rtps::SharedBytes(pattern(3, 1)));
}

TEST(TcpTransportTest, AnnouncedFrameOverTheLimitEndsTheConnection) {
  auto o = test_options();
  o.recv_timeout = 300ms;
  auto rx = bind_v4(o);
  AcceptLoop loop(rx);
  RawClient c(rx.local_locator());
  ASSERT_TRUE(c.handshake());
  c.write_frame_header(static_cast<std::uint32_t>(kMaxTcpPayload + 1));
  c.write(pattern(100, 0));
  EXPECT_TRUE(c.closed_by_peer());
  EXPECT_EQ(rx.recv().error(), RecvError::timeout());
}

TEST(TcpTransportTest, AcceptingSideHandshake) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> hello;
    Clock::duration trickle;            // pause between single bytes; zero sends at once
    std::optional<std::string> answer;  // magic of the response, if one must come
    std::uint8_t reason;
    bool stays_open;
  };
  auto bytes = [](const tcp::Message& m) { return std::vector<std::uint8_t>(m.begin(), m.end()); };
  auto bad = bytes(tcp::hello());
  bad[0] = 'X';
  auto short_hello = bytes(tcp::hello());
  short_hello.pop_back();
  const Case cases[] = {
      {"accepted", bytes(tcp::hello()), {}, "VRA+", 0, true},
      {"version 1.1", bytes(tcp::hello(1, 1)), {}, "VRA-", 1, false},
      {"bad magic", bad, {}, std::nullopt, 0, false},
      {"15 bytes then silence", short_hello, {}, std::nullopt, 0, false},
      {"slow-loris past the budget", bytes(tcp::hello()), 150ms, std::nullopt, 0, false},
  };
  auto rx = bind_v4();
  AcceptLoop loop(rx);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(rx.local_locator());
    const auto start = Clock::now();
    if (c.trickle == Clock::duration::zero()) {
      client.write(c.hello);
    } else {
      for (std::uint8_t b : c.hello) {
        // The server may give up before the last byte; that is the point.
        (void)::send(client.fd(), &b, 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(c.trickle);
      }
    }
    if (c.answer) {
      auto m = client.read_message();
      ASSERT_TRUE(m);
      EXPECT_EQ(std::string(m->begin(), m->begin() + 4), *c.answer);
      EXPECT_EQ((*m)[15], c.reason);
    }
    if (c.stays_open) {
      client.write_frame_header(2);
      client.write(pattern(2, 5));
      auto got = rx.recv();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->data, rtps::SharedBytes(pattern(2, 5)));
    } else {
      EXPECT_TRUE(client.closed_by_peer());
    }
    if (std::string(c.name) == "15 bytes then silence") {
      EXPECT_LT(Clock::now() - start, 1500ms) << "a stalled hello waits one 200 ms step, not the budget";
    }
  }
}

TEST(TcpTransportTest, BackoffThrottlesThenResets) {
  const std::uint16_t port = testing::free_tcp_port();
  const Locator to = tcp4(kLoopback, port);
  auto tx = bind_v4();
  const auto first = Clock::now();
  ASSERT_FALSE(tx.send(to, pattern(1, 0)));  // refused
  EXPECT_EQ(tx.peer_backoff_ms(to), 50u);
  // Within the wait no attempt is made, so the backoff does not grow. A machine too busy to get here
  // within the 50 ms cannot tell throttling from a new attempt, so only the result is checked then.
  EXPECT_EQ(tx.send(to, pattern(1, 0)).error(), SendError::io("tcp write failed"));
  if (Clock::now() - first < 50ms) {
    EXPECT_EQ(tx.peer_backoff_ms(to), 50u);
  }
  std::this_thread::sleep_for(60ms);
  ASSERT_FALSE(tx.send(to, pattern(1, 0)));
  EXPECT_EQ(tx.peer_backoff_ms(to), 100u);
  std::this_thread::sleep_for(110ms);
  ASSERT_FALSE(tx.send(to, pattern(1, 0)));
  EXPECT_EQ(tx.peer_backoff_ms(to), 200u);

  auto rx = TcpTransport::bind_v4(kLoopback, port, test_options());
  ASSERT_TRUE(rx) << rx.error().message();
  AcceptLoop loop(*rx);
  std::this_thread::sleep_for(210ms);
  ASSERT_TRUE(tx.send(to, pattern(4, 4)));
  EXPECT_EQ(tx.peer_backoff_ms(to), 0u);
  EXPECT_EQ(rx->recv()->data, rtps::SharedBytes(pattern(4, 4)));
}

TEST(TcpTransportTest, PoolEvictsTheLowestAddressBeyond256) {
  auto tx = bind_v4();
  // Nothing listens on port 9 of these loopback addresses, so each attempt is refused at once.
  Locator v6{LocatorKind::Tcpv6, 9, loopback6()};
  (void)tx.send(v6, pattern(1, 0));
  std::vector<Locator> v4;
  for (int i = 0; i < 256; ++i)
    v4.push_back(
        tcp4({127, 1, static_cast<std::uint8_t>(i / 200), static_cast<std::uint8_t>(1 + i % 200)}, 9));
  for (std::size_t i = 0; i < 255; ++i) (void)tx.send(v4[i], pattern(1, 0));
  auto pool = tx.pooled_destinations();
  ASSERT_EQ(pool.size(), 256u);
  EXPECT_EQ(pool.front(), v4[0]);
  EXPECT_EQ(pool.back(), v6);  // IPv6 orders after every IPv4 address
  // Sending to a pooled destination evicts nothing.
  (void)tx.send(v4[100], pattern(1, 0));
  EXPECT_EQ(tx.pooled_destinations().size(), 256u);
  // A new one pushes out the lowest address, not the oldest entry.
  (void)tx.send(v4[255], pattern(1, 0));
  pool = tx.pooled_destinations();
  ASSERT_EQ(pool.size(), 256u);
  EXPECT_EQ(pool.front(), v4[1]);
  EXPECT_EQ(pool.back(), v6);
  EXPECT_FALSE(tx.peer_backoff_ms(v4[0]));
}

TEST(TcpTransportTest, OneStalledPeerDoesNotHoldUpTheOthers) {
  constexpr int kPeers = 12, kFrames = 5;
  auto o = test_options();
  o.idle_timeout = 500ms;
  // All of them connect from 127.0.0.1, standing for as many hosts.
  o.max_inbound_per_address = kPeers + 1;
  auto rx = bind_v4(o);
  AcceptLoop loop(rx);
  const auto to = rx.local_locator();
  // Stalled in the middle of a frame, the case that would block a one-at-a-time server for ever.
  RawClient stalled(to);
  ASSERT_TRUE(stalled.handshake());
  stalled.write_frame_header(1000);
  stalled.write(pattern(10, 0));

  std::vector<TcpTransport> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(bind_v4());
  std::vector<std::jthread> senders;
  for (int i = 0; i < kPeers; ++i)
    senders.emplace_back([&, i] {
      for (int k = 0; k < kFrames; ++k)
        EXPECT_TRUE(
            peers[static_cast<std::size_t>(i)].send(to, pattern(64, static_cast<std::uint8_t>(i * 16 + k))));
    });
  senders.clear();
  // Kept as text: GCC 12 at -O3 warns falsely about comparing sets of byte vectors.
  std::set<std::string> seen;
  for (int n = 0; n < kPeers * kFrames; ++n) {
    auto got = rx.recv();
    ASSERT_TRUE(got) << "frame " << n << ": " << got.error().message();
    seen.emplace(reinterpret_cast<const char*>(got->data.data()), got->data.size());
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPeers * kFrames));
  // The stalled peer is dropped once it has been idle for the configured time.
  EXPECT_TRUE(stalled.closed_by_peer());
}

TEST(TcpTransportTest, InboundConnectionsAreCapped) {
  auto o = test_options();
  o.max_inbound_connections = 2;
  auto rx = bind_v4(o);
  AcceptLoop loop(rx);
  RawClient a(rx.local_locator()), b(rx.local_locator());
  ASSERT_TRUE(a.handshake());
  ASSERT_TRUE(b.handshake());
  RawClient c(rx.local_locator());
  auto m = c.read_message();
  ASSERT_TRUE(m);
  EXPECT_EQ(tcp::check_response(*m).error().message(), "handshake rejected: ResourceLimit");
}

TEST(TcpTransportTest, InboundConnectionsPerAddressAreCapped) {
  auto o = test_options();
  o.max_inbound_per_address = 2;
  auto rx = bind_v4(o);
  AcceptLoop loop(rx);
  const auto to = rx.local_locator();
  std::optional<RawClient> a(std::in_place, to);
  RawClient b(to);
  ASSERT_TRUE(a->handshake());
  ASSERT_TRUE(b.handshake());
  RawClient refused(to);
  auto m = refused.read_message();
  ASSERT_TRUE(m) << "the third connection from 127.0.0.1 was taken";
  EXPECT_EQ(tcp::check_response(*m).error().message(), "handshake rejected: ResourceLimit");
  EXPECT_TRUE(refused.closed_by_peer());
  EXPECT_EQ(rx.inbound_counters(), (TcpInboundCounters{.refused_address_limit = 1}));
  // Another host still gets in, and so does 127.0.0.1 again once one of its connections is gone.
  RawClient other(to, {127, 0, 0, 2});
  EXPECT_TRUE(other.handshake());
  a.reset();
  const auto deadline = Clock::now() + 5s;
  while (rx.inbound_connections() != 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  RawClient again(to);
  EXPECT_TRUE(again.handshake());
  EXPECT_EQ(rx.inbound_counters().refused_address_limit, 1u);
}

// Whichever way a connection ends, its slot is free for the next peer at once, not only after the
// accept loop has come round to clean up.
TEST(TcpTransportTest, EndedConnectionsFreeTheirSlotsAtOnce) {
  auto o = test_options();
  o.max_inbound_connections = 3;
  // Long enough that the accept loop sits in one wait while the connections end and the next arrives.
  o.accept_timeout = 3s;
  auto rx = bind_v4(o);
  AcceptLoop loop(rx);
  const auto to = rx.local_locator();
  enum class End { ClientCloses, OversizedFrame };
  const End ends[] = {End::ClientCloses, End::OversizedFrame, End::ClientCloses};
  std::vector<std::optional<RawClient>> clients(std::size(ends));
  for (auto& c : clients) {
    c.emplace(to);
    ASSERT_TRUE(c->handshake());
  }
  EXPECT_EQ(rx.inbound_connections(), 3u);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (ends[i] == End::OversizedFrame) {
      clients[i]->write_frame_header(static_cast<std::uint32_t>(kMaxTcpPayload + 1));
      EXPECT_TRUE(clients[i]->closed_by_peer());
    }
    clients[i].reset();
  }
  const auto deadline = Clock::now() + 5s;
  while (rx.inbound_connections() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rx.inbound_connections(), 0u);
  RawClient next(to);
  next.write(tcp::hello());
  auto m = next.read_message();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string(m->begin(), m->begin() + 4), "VRA+") << "reject reason " << int{(*m)[15]};
  EXPECT_EQ(rx.inbound_connections(), 1u);
  EXPECT_EQ(rx.inbound_counters(), TcpInboundCounters{});
}

// The idle timeout restarts on every byte; a begun frame must still be whole within frame_timeout, so
// a peer trickling bytes cannot keep its connection, while pauses between frames stay allowed.
TEST(TcpTransportTest, BegunFrameMustBeWholeWithinTheFrameTimeout) {
  struct Step {
    std::vector<std::uint8_t> bytes;
    std::chrono::milliseconds pause;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool closed;
    std::size_t frames;  // to arrive when it stays open
  };
  auto frame = [](std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> f{0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    const auto p = pattern(n, seed);
    f.insert(f.end(), p.begin(), p.end());
    return f;
  };
  // A byte every 100 ms for up to 4 s: four times the frame timeout, far below the idle timeout.
  auto trickle = [](std::vector<std::uint8_t> bytes) {
    std::vector<Step> steps;
    for (std::size_t i = 0; i < std::min<std::size_t>(bytes.size(), 40); ++i)
      steps.push_back({{bytes[i]}, 100ms});
    while (steps.size() < 40) steps.push_back({{0}, 100ms});
    return steps;
  };
  auto body_trickle = trickle(pattern(26, 1));
  const auto f300 = frame(300, 2);
  body_trickle.insert(body_trickle.begin(), Step{{f300.begin(), f300.begin() + 14}, 100ms});
  const auto f2 = frame(2, 3);
  const Case cases[] = {
      {"header at once, body trickled", body_trickle, true, 0},
      {"header trickled", trickle(frame(300, 4)), true, 0},
      {"frames in pieces, pauses between them",
       {{{f300.begin(), f300.begin() + 2}, 100ms},
        {{f300.begin() + 2, f300.end()}, 1500ms},
        {f2, 1500ms},
        {f2, 0ms}},
       false,
       3},
  };
  auto o = test_options();
  o.idle_timeout = 30s;
  o.frame_timeout = 1s;
  auto rx = bind_v4(o);
  AcceptLoop loop(rx);
  std::uint64_t timeouts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(rx.local_locator());
    ASSERT_TRUE(client.handshake());
    bool closed = false;
    for (const auto& s : c.steps) {
      // The server may give up before the last byte; that is the point.
      (void)::send(client.fd(), s.bytes.data(), s.bytes.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(s.pause);
      if ((closed = client.closed_now())) break;
    }
    if (c.closed) {
      EXPECT_TRUE(closed || client.closed_by_peer());
      EXPECT_EQ(rx.inbound_counters().closed_frame_timeout, ++timeouts);
      continue;
    }
    EXPECT_FALSE(closed);
    for (std::size_t i = 0; i < c.frames; ++i) {
      auto got = rx.recv();
      ASSERT_TRUE(got) << "frame " << i << ": " << got.error().message();
    }
    EXPECT_FALSE(client.closed_now());
    EXPECT_EQ(rx.inbound_counters().closed_frame_timeout, timeouts);
  }
}

// Frames still arriving hold their announced length against inbound_queue_bytes, so partial frames
// cannot collect more than the limit; a frame that finds no room ends its connection.
TEST(TcpTransportTest, FramesStillArrivingCountAgainstTheByteLimit) {
  constexpr std::size_t kLimit = 1 << 20;
  constexpr std::uint32_t kAnnounced = 400 * 1024;
  auto o = test_options();
  o.inbound_queue_bytes = kLimit;
  auto rx = bind_v4(o);
  AcceptLoop loop(rx);
  const auto to = rx.local_locator();
  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> most{0};
  std::jthread sampler([&] {
    while (sampling) {
      most = std::max(most.load(), rx.inbound_bytes_in_use());
      std::this_thread::sleep_for(1ms);
    }
  });
  auto wait_for_use = [&](std::size_t expected) {
    const auto deadline = Clock::now() + 5s;
    while (rx.inbound_bytes_in_use() != expected && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return rx.inbound_bytes_in_use();
  };
  // Each announces 400 KiB and sends a quarter of it: two fit within 1 MiB, the third and fourth do not.
  std::vector<std::optional<RawClient>> partial(4);
  for (std::size_t i = 0; i < partial.size(); ++i) {
    SCOPED_TRACE(i);
    partial[i].emplace(to);
    ASSERT_TRUE(partial[i]->handshake());
    std::vector<std::uint8_t> start{0, static_cast<std::uint8_t>(kAnnounced >> 16),
                                    static_cast<std::uint8_t>(kAnnounced >> 8),
                                    static_cast<std::uint8_t>(kAnnounced)};
    const auto quarter = pattern(kAnnounced / 4, static_cast<std::uint8_t>(i));
    start.insert(start.end(), quarter.begin(), quarter.end());
    // A refused one may be cut off while still writing.
    (void)::send(partial[i]->fd(), start.data(), start.size(), MSG_NOSIGNAL);
    if (i < 2) {
      EXPECT_EQ(wait_for_use((i + 1) * kAnnounced), (i + 1) * kAnnounced);
    } else {
      EXPECT_TRUE(partial[i]->closed_by_peer());
      EXPECT_EQ(rx.inbound_bytes_in_use(), 2 * kAnnounced);
    }
  }
  EXPECT_EQ(rx.inbound_counters().closed_no_room, 2u);
  // The two that fit finish their frames; one more gives up half-way and hands its room back.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto whole = pattern(kAnnounced, static_cast<std::uint8_t>(i));
    partial[i]->write(std::span(whole).subspan(kAnnounced / 4));
  }
  for (std::size_t i = 0; i < 2; ++i) {
    auto got = rx.recv();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->data.size(), kAnnounced);
  }
  EXPECT_EQ(wait_for_use(0), 0u);
  {
    RawClient quitter(to);
    ASSERT_TRUE(quitter.handshake());
    quitter.write_frame_header(kAnnounced);
    quitter.write(pattern(1000, 9));
    EXPECT_EQ(wait_for_use(kAnnounced), kAnnounced);
  }
  EXPECT_EQ(wait_for_use(0), 0u);
  // A well-behaved peer gets through; a frame larger than the whole limit is dropped, not kept, and
  // its connection carries on.
  auto tx = bind_v4();
  const auto dropped = rx.inbound_dropped();
  ASSERT_TRUE(tx.send(to, pattern(kLimit + 1, 5)));
  ASSERT_TRUE(tx.send(to, pattern(kAnnounced, 6)));
  auto got = rx.recv();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data, rtps::SharedBytes(pattern(kAnnounced, 6)));
  EXPECT_EQ(rx.inbound_dropped(), dropped + 1);
  sampling = false;
  sampler.join();
  EXPECT_LE(most.load(), kLimit);
  EXPECT_EQ(rx.inbound_counters().closed_no_room, 2u);
}

TEST(TcpTransportTest, InboundQueueIsBoundedInFramesAndBytes) {
  struct Case {
    const char* name;
    std::size_t frames_limit, bytes_limit, frame_size, sent;
  };
  for (const auto& c : {Case{"frames", 1024, 64u << 20, 8, 1025}, Case{"bytes", 1024, 10000, 4000, 3}}) {
    SCOPED_TRACE(c.name);
    auto o = test_options();
    o.inbound_queue_frames = c.frames_limit;
    o.inbound_queue_bytes = c.bytes_limit;
    auto rx = bind_v4(o);
    auto tx = bind_v4();
    AcceptLoop loop(rx);
    for (std::size_t i = 0; i < c.sent; ++i) {
      auto frame = pattern(c.frame_size, 0);
      std::memcpy(frame.data(), &i, std::min(sizeof i, frame.size()));
      ASSERT_TRUE(tx.send(rx.local_locator(), frame));
    }
    const auto deadline = Clock::now() + 5s;
    while (rx.inbound_dropped() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(rx.inbound_dropped(), 1u);
    auto first = rx.recv();
    ASSERT_TRUE(first);
    std::size_t index = 0;
    std::memcpy(&index, first->data.data(), std::min(sizeof index, c.frame_size));
    EXPECT_EQ(index, 1u) << "the oldest frame gives way";
  }
}

TEST(TcpTransportTest, StoppedReaderFailsTheSendInsteadOfBlockingIt) {
  // A peer that completes the handshake and then never reads.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::atomic<bool> done{false};
  std::jthread peer([listener, &done] {
    const int fd = ::accept(listener, nullptr, nullptr);
    tcp::Message hello{};
    (void)::recv(fd, hello.data(), hello.size(), MSG_WAITALL);
    const auto yes = tcp::response(true, {});
    (void)::send(fd, yes.data(), yes.size(), MSG_NOSIGNAL);
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
    ::close(fd);
  });
  auto o = test_options();
  o.write_timeout = 200ms;
  auto tx = bind_v4(o);
  const Locator to = tcp4(kLoopback, ntohs(a.sin_port));
  const auto frame = pattern(1 << 20, 1);
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) failed = !tx.send(to, frame);
  EXPECT_TRUE(failed);
  EXPECT_EQ(tx.peer_backoff_ms(to), 50u);
  done = true;
  peer.join();
  ::close(listener);
}

// A peer that reads, but only a trickle: every system call of the send makes progress, yet the frame
// would take seconds. The write time-out bounds the whole frame, so the send fails instead.
TEST(TcpTransportTest, TricklingReaderFailsTheSendWithinOneFrameLimit) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A fixed receive buffer, so that the kernel cannot absorb the frame on the reader's behalf.
  const int buffer = 256 * 1024;
  ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::atomic<bool> sender_done{false};
  std::atomic<std::size_t> read_total{0};
  std::jthread peer([listener, &read_total, &sender_done] {
    const int fd = ::accept(listener, nullptr, nullptr);
    tcp::Message hello{};
    (void)::recv(fd, hello.data(), hello.size(), MSG_WAITALL);
    const auto yes = tcp::response(true, {});
    (void)::send(fd, yes.data(), yes.size(), MSG_NOSIGNAL);
    // At most 64 KiB every 10 ms, until the send returns or 30 s have passed.
    std::vector<std::uint8_t> chunk(64 * 1024);
    for (int i = 0; i < 3000 && !sender_done; ++i) {
      std::this_thread::sleep_for(10ms);
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      if (n > 0) read_total += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  auto o = test_options();
  o.write_timeout = 300ms;
  auto tx = bind_v4(o);
  const Locator to = tcp4(kLoopback, ntohs(a.sin_port));
  // Far more than the socket buffers hold, so most of it has to pass the trickle.
  const auto frame = pattern(kMaxTcpPayload, 3);
  const auto sent = tx.send(to, frame);
  sender_done = true;
  EXPECT_FALSE(sent.has_value()) << "the frame went through a trickle of " << read_total.load() << " bytes";
  if (!sent) {
    EXPECT_EQ(sent.error(), SendError::io("tcp write failed"));
  }
  peer.join();
  ::close(listener);
}

// The v6 wildcard listener keeps to v6: the same port stays free for a TCPv4 transport.
TEST(TcpTransportTest, V6ListenerLeavesTheV4PortFree) {
  auto v6 = TcpTransport::bind_v6(std::array<std::uint8_t, 16>{}, 0, test_options());
  ASSERT_TRUE(v6) << v6.error().message();
  const auto port = static_cast<std::uint16_t>(v6->local_locator().port);
  auto v4 = TcpTransport::bind_v4(kLoopback, port, test_options());
  ASSERT_TRUE(v4) << "a v6 listener took v4 port " << port << ": " << v4.error().message();
  // A v4 peer's frame reaches the v4 transport, not the v6 one.
  AcceptLoop loop(*v4);
  auto tx = bind_v4();
  ASSERT_TRUE(tx.send(tcp4(kLoopback, port), pattern(10, 5)));
  auto got = v4->recv();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->data, rtps::SharedBytes(pattern(10, 5)));
}

TEST(TcpTransportTest, DestinationsItCannotServe) {
  auto tx = bind_v4();
  EXPECT_EQ(tx.send(Locator::udp_v4(kLoopback, 7400), pattern(1, 0)).error(),
            SendError::unsupported_locator());
  Locator shm{LocatorKind::Shm, 0, {}};
  EXPECT_EQ(tx.send(shm, pattern(1, 0)).error(), SendError::unsupported_locator());
  EXPECT_EQ(tx.send(tcp4(kLoopback, 70000), pattern(1, 0)).error(),
            SendError::io("tcp locator port > u16::MAX"));
  auto o = test_options();
  o.recv_timeout = 10ms;
  auto rx = bind_v4(o);
  EXPECT_EQ(rx.recv().error(), RecvError::timeout());
  o.accept_timeout = 10ms;
  EXPECT_EQ(rx.accept_one().error().kind, TcpTransportError::Kind::Timeout);
}

}  // namespace
}  // namespace vorlane::transport
