#include "vorlane/transport/udp_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "vorlane/testing/net.hpp"

namespace vorlane::transport {
namespace {

using rtps::Locator;
using rtps::LocatorKind;
constexpr std::array<std::uint8_t, 4> kLoopback{127, 0, 0, 1};

// Sets or clears environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  // Saves the current value only on the first call for a name, so repeated set calls within one
  // guard still restore the value from before the guard existed. A null value unsets the variable
  // instead of setting it.
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Restores every saved name, unsetting those that were absent when first touched.
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  // Keyed by variable name; nullopt records that the variable did not exist, which differs from it
  // being set to an empty string.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Default configuration with only the cache capacity changed, for the eviction tests.
UdpTransportConfig config_with_cache(std::uint64_t max) {
  UdpTransportConfig c;
  c.cache_max = max;
  return c;
}

// Port 0 lets the kernel choose a free ephemeral port, so transports in different tests never
// collide. A failed bind is reported with its error message through EXPECT_TRUE.
UdpTransport bind_loopback(const UdpTransportConfig& c = {}) {
  auto t = UdpTransport::bind_v4_with_config(kLoopback, 0, c);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message());
  return std::move(*t);
}

// Wraps a transport in a receive timeout, two seconds by default, so recv fails instead of
// blocking when a datagram never arrives.
UdpTransport with_timeout(UdpTransport t, std::chrono::milliseconds ms = std::chrono::milliseconds(2000)) {
  auto r = UdpTransport::with_timeout(std::move(t), ms);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Copies the characters of s as raw bytes, without a terminating zero.
std::vector<std::uint8_t> bytes_of(std::string_view s) {
  return {s.begin(), s.end()};
}

// Snapshot of the shared UDP counters; other transports in the process move the same counters, so
// tests compare two snapshots rather than absolute values.
struct CounterValues {
  std::uint64_t sent, received, bytes_sent, bytes_received, errors, hits, misses, evictions;
  static CounterValues now() {
    const auto& c = udp_counters();
    return {c.packets_sent->value(),
            c.packets_received->value(),
            c.bytes_sent->value(),
            c.bytes_received->value(),
            c.send_errors->value(),
            c.connected_cache_hits->value(),
            c.connected_cache_misses->value(),
            c.connected_cache_evictions->value()};
  }
  // Field-by-field difference; every caller here subtracts an earlier snapshot from a later one,
  // giving the counts for the action in between.
  CounterValues operator-(const CounterValues& o) const {
    return {sent - o.sent,
            received - o.received,
            bytes_sent - o.bytes_sent,
            bytes_received - o.bytes_received,
            errors - o.errors,
            hits - o.hits,
            misses - o.misses,
            evictions - o.evictions};
  }
};

TEST(UdpTransportConfig, ParsesTheEnvironmentAsDocumented) {
  struct Case {
    const char* value;
    std::uint64_t cache_max;
  };
  // Each case pairs a VORLANE_UDP_CACHE_MAX value with the expected cache_max: unset, empty,
  // non-numeric, negative or space-led values fall back to 16, a leading plus is accepted, 0 is
  // kept as a real capacity, and UINT64_MAX is accepted while one more than it falls back to 16.
  const Case cases[] = {{nullptr, 16},
                        {"abc", 16},
                        {"-1", 16},
                        {"", 16},
                        {"+", 16},
                        {" 8", 16},
                        {"+8", 8},
                        {"0", 0},
                        {"123456789012345678901", 16},
                        {"18446744073709551615", UINT64_MAX},
                        {"18446744073709551616", 16}};
  for (const auto& c : cases) {
    // A fresh guard per iteration restores the variable before the next case runs.
    EnvGuard env;
    env.set("VORLANE_UDP_CACHE_MAX", c.value);
    EXPECT_EQ(UdpTransportConfig::default_config().cache_max, c.cache_max) << (c.value ? c.value : "(unset)");
  }

  EnvGuard env;
  // Only the exact string 0 disables the cache; empty, 00 and words such as true all leave it
  // enabled.
  for (const char* v : {"1", "true", "", "00"}) {
    env.set("VORLANE_UDP_CACHE_ENABLE", v);
    EXPECT_TRUE(UdpTransportConfig::default_config().cache_enable) << v;
  }
  env.set("VORLANE_UDP_CACHE_ENABLE", "0");
  EXPECT_FALSE(UdpTransportConfig::default_config().cache_enable);

  // With both variables unset the defaults are a 1 MiB receive buffer (1048576) and a 256 KiB send
  // buffer (262144) for cached sockets.
  env.set("VORLANE_UDP_RCVBUF", nullptr);
  env.set("VORLANE_UDP_CACHE_SNDBUF", nullptr);
  EXPECT_EQ(UdpTransportConfig::default_config().rcvbuf, 1048576u);
  EXPECT_EQ(UdpTransportConfig::default_config().cache_sndbuf, 262144u);
  // A receive buffer of 0 becomes nullopt, meaning the option is left alone, while an unparsable
  // send buffer falls back to its default rather than to nullopt.
  env.set("VORLANE_UDP_RCVBUF", "0");
  env.set("VORLANE_UDP_CACHE_SNDBUF", "x");
  EXPECT_EQ(UdpTransportConfig::default_config().rcvbuf, std::nullopt);
  EXPECT_EQ(UdpTransportConfig::default_config().cache_sndbuf, 262144u);
  // As with the cache size, a leading plus is accepted.
  env.set("VORLANE_UDP_RCVBUF", "+65536");
  EXPECT_EQ(UdpTransportConfig::default_config().rcvbuf, 65536u);

  // DONTROUTE is the opposite of CACHE_ENABLE: only the exact string 1 turns it on, so true, yes
  // and 01 leave it off.
  for (const char* v : {"true", "yes", "", "01"}) {
    env.set("VORLANE_UDP_DONTROUTE", v);
    EXPECT_FALSE(UdpTransportConfig::default_config().dontroute) << v;
  }
  env.set("VORLANE_UDP_DONTROUTE", "1");
  EXPECT_TRUE(UdpTransportConfig::default_config().dontroute);
}

// Compares a transport built from the defaults against one with no receive buffer request and
// dontroute set.
TEST(UdpTransport, SocketOptionsFollowTheConfiguration) {
  // Reads one integer socket option, failing the test if getsockopt does.
  auto get = [](int fd, int level, int name) {
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
    return v;
  };
  UdpTransportConfig defaults;
  auto a = bind_loopback(defaults);
  UdpTransportConfig plain;
  plain.rcvbuf = std::nullopt;
  plain.dontroute = true;
  auto b = bind_loopback(plain);
  // Linux doubles the requested size; anything above the untouched default shows it was applied.
  EXPECT_GT(get(a.native_handle(), SOL_SOCKET, SO_RCVBUF), get(b.native_handle(), SOL_SOCKET, SO_RCVBUF));
  // Defaults leave SO_DONTROUTE off; the plain configuration turns it on.
  EXPECT_EQ(get(a.native_handle(), SOL_SOCKET, SO_DONTROUTE), 0);
  EXPECT_EQ(get(b.native_handle(), SOL_SOCKET, SO_DONTROUTE), 1);
  // The default configuration enables multicast loopback, so a process on this host can hear its
  // own group traffic.
  EXPECT_EQ(get(a.native_handle(), IPPROTO_IP, IP_MULTICAST_LOOP), 1);
}

// A port-0 bind must report the kernel's real port in local_locator, and the shared counters must
// see exactly one datagram each way.
TEST(UdpTransport, UnicastV4RoundTripReportsEphemeralPortAndSender) {
  auto receiver = with_timeout(bind_loopback());
  auto sender = bind_loopback();
  const Locator at = receiver.local_locator();
  EXPECT_EQ(at.kind, LocatorKind::UdpV4);
  EXPECT_NE(at.port, 0u);
  EXPECT_EQ(at.ipv4(), kLoopback);
  EXPECT_EQ(receiver.local_locators(), std::vector<Locator>{at});

  // The reported port is the one the kernel bound.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(receiver.native_handle(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(ntohs(a.sin_port), at.port);

  // Counters are read just before the send so only this exchange is counted.
  const auto before = CounterValues::now();
  const auto payload = bytes_of("hello over loopback");
  ASSERT_TRUE(sender.send(at, payload).has_value());
  auto got = receiver.recv();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Copies the received span into a vector to compare it with the payload byte for byte.
  EXPECT_EQ(std::vector<std::uint8_t>(got->data.span().begin(), got->data.span().end()), payload);
  EXPECT_EQ(got->source.kind, LocatorKind::UdpV4);
  EXPECT_EQ(got->source.ipv4(), kLoopback);
  EXPECT_NE(got->source.port, 0u);
  const auto d = CounterValues::now() - before;
  EXPECT_EQ(d.sent, 1u);
  EXPECT_EQ(d.received, 1u);
  EXPECT_EQ(d.bytes_sent, payload.size());
  EXPECT_EQ(d.bytes_received, payload.size());
}

// A fixed port is honoured exactly, and a second bind without reuse fails with EADDRINUSE instead
// of picking another port.
TEST(UdpTransport, BindsAFixedPort) {
  const std::uint16_t port = testing::free_udp_port();
  auto t = UdpTransport::bind_v4_with_config(kLoopback, port, {});
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->local_locator().port, port);
  // The same port without reuse is taken.
  auto again = UdpTransport::bind_v4_with_config(kLoopback, port, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().error_number, EADDRINUSE);
}

TEST(UdpTransport, UnicastV6RoundTrip) {
  // ::1, all zero bytes but the last.
  std::array<std::uint8_t, 16> lo6{};
  lo6[15] = 1;
  auto r = UdpTransport::bind_v6_with_config(lo6, 0, {});
  // Hosts without IPv6 loopback skip rather than fail.
  if (!r) GTEST_SKIP() << "no IPv6 loopback on this machine: " << r.error().message();
  auto receiver = with_timeout(std::move(*r));
  auto sender = UdpTransport::bind_v6_with_config(lo6, 0, {});
  ASSERT_TRUE(sender.has_value());
  const Locator at = receiver.local_locator();
  EXPECT_EQ(at.kind, LocatorKind::UdpV6);
  EXPECT_EQ(at.address, lo6);
  EXPECT_NE(at.port, 0u);
  const auto payload = bytes_of("v6");
  auto sent = sender->send(at, payload);
  // A bind can succeed while the stack still drops traffic, so a failed send also skips.
  if (!sent) GTEST_SKIP() << "IPv6 loopback refuses traffic: " << sent.error().message();
  auto got = receiver.recv();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->data.size(), payload.size());
  EXPECT_EQ(got->source.kind, LocatorKind::UdpV6);
  EXPECT_EQ(got->source.address, lo6);
  EXPECT_NE(got->source.port, 0u);  // a cached connected socket, not the bound one
}

TEST(UdpTransport, RefusesOversizedPayloadsAndForeignLocators) {
  // Runs each check with and without the connected-socket cache, so both send paths enforce the
  // same limits.
  for (bool cache : {true, false}) {
    UdpTransportConfig c;
    c.cache_enable = cache;
    auto receiver = with_timeout(bind_loopback());
    auto sender = bind_loopback(c);
    const Locator at = receiver.local_locator();

    // kMaxUdpPayload is the largest IPv4 UDP payload, 65535 minus 20 bytes of IP header and 8 of
    // UDP header, which is 65507; a datagram of exactly that size must still go through.
    std::vector<std::uint8_t> largest(kMaxUdpPayload, 0xAB);
    ASSERT_TRUE(sender.send(at, largest).has_value());
    auto got = receiver.recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data.size(), 65507u);

    const auto before = CounterValues::now();
    // One byte more is refused, with both the size and the limit carried in the error.
    std::vector<std::uint8_t> too_large(65508, 0);
    EXPECT_EQ(sender.send(at, too_large).error(), SendError::payload_too_large(65508, 65507));
    // Every locator kind other than UDP is refused, even with a valid address and port.
    for (auto kind : {LocatorKind::Tcpv4, LocatorKind::Shm, LocatorKind::Invalid, LocatorKind::Uds}) {
      Locator l = at;
      l.kind = kind;
      EXPECT_EQ(sender.send(l, largest).error().kind, SendError::Kind::UnsupportedLocator);
    }
    // 65536 does not fit a 16-bit UDP port, so it is refused as unsupported rather than truncated.
    Locator big_port = at;
    big_port.port = 65536;
    EXPECT_EQ(sender.send(big_port, largest).error().kind, SendError::Kind::UnsupportedLocator);
    // None of the refusals may move any counter, not even a cache hit or miss: they are rejected
    // before a socket is chosen.
    const auto d = CounterValues::now() - before;
    EXPECT_EQ(d.sent + d.errors + d.misses + d.hits + d.bytes_sent, 0u);
  }
  EXPECT_EQ(SendError::payload_too_large(65508, 65507).message(),
            "payload too large: 65508 bytes exceeds the limit of 65507 bytes");
}

TEST(UdpTransport, ReceiveTimesOutAndRoundsTinyTimeoutsUp) {
  auto t = bind_loopback();
  // A zero timeout is refused, since a zero SO_RCVTIMEO means no timeout at all, the opposite of
  // what was asked.
  auto zero = UdpTransport::with_timeout(std::move(t), std::chrono::nanoseconds(0));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "cannot set a 0 duration timeout");

  // 500 ns is below the microsecond resolution of timeval, so it must round up to at least 1 µs
  // instead of down to zero; the upper bound allows for the kernel's coarser storage.
  auto tiny = UdpTransport::with_timeout(bind_loopback(), std::chrono::nanoseconds(500));
  ASSERT_TRUE(tiny.has_value());
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(tiny->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  EXPECT_GE(tv.tv_usec, 1);
  EXPECT_LE(tv.tv_usec, 4000);  // the kernel keeps it in jiffies

  // A 50 ms timeout must make recv fail with a timeout error and not return much earlier; 40 ms
  // leaves room for clock granularity.
  auto timed = with_timeout(bind_loopback(), std::chrono::milliseconds(50));
  const auto start = std::chrono::steady_clock::now();
  auto r = timed.recv();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), RecvError::timeout());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));

  // Removing the limit again is allowed.
  auto unlimited = UdpTransport::with_timeout(std::move(timed), std::nullopt);
  ASSERT_TRUE(unlimited.has_value());
  ASSERT_EQ(::getsockopt(unlimited->native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  // No limit reads back as a zero timeval, so both fields must be zero.
  EXPECT_EQ(tv.tv_sec + tv.tv_usec, 0);
}

// Capacity two and three destinations: the order of sends shows that eviction follows insertion
// order, not use.
TEST(UdpTransport, ConnectedCacheCountsHitsMissesAndEvictsFirstIn) {
  auto a = with_timeout(bind_loopback());
  auto b = with_timeout(bind_loopback());
  auto c = with_timeout(bind_loopback());
  auto sender = bind_loopback(config_with_cache(2));
  const auto payload = bytes_of("x");

  // Each exchange also reads the datagram back, so a lost one fails the test instead of staying
  // queued.
  auto send_and_receive = [&](UdpTransport& to) {
    ASSERT_TRUE(sender.send(to.local_locator(), payload).has_value());
    ASSERT_TRUE(to.recv().has_value());
  };

  auto before = CounterValues::now();
  // The first send to a misses and opens a socket; the second reuses it.
  send_and_receive(a);
  send_and_receive(a);
  auto d = CounterValues::now() - before;
  EXPECT_EQ(d.misses, 1u);
  EXPECT_EQ(d.hits, 1u);
  EXPECT_EQ(d.evictions, 0u);

  // b misses and fills the second slot, a hits, c misses and evicts a as the oldest inserted even
  // though it was just used: 2 misses, 1 hit, 1 eviction.
  before = CounterValues::now();
  send_and_receive(b);
  send_and_receive(a);  // a hit must not protect a from eviction
  send_and_receive(c);
  d = CounterValues::now() - before;
  EXPECT_EQ(d.misses, 2u);
  EXPECT_EQ(d.hits, 1u);
  EXPECT_EQ(d.evictions, 1u);
  EXPECT_EQ(sender.cached_destinations(), 2u);

  // The queue now holds b then c: b hits, a misses and evicts b, giving one eviction; both
  // datagrams count as sent.
  before = CounterValues::now();
  send_and_receive(b);  // still cached
  send_and_receive(a);  // was evicted
  d = CounterValues::now() - before;
  EXPECT_EQ(d.hits, 1u);
  EXPECT_EQ(d.misses, 1u);
  EXPECT_EQ(d.evictions, 1u);
  EXPECT_EQ(d.sent, 2u);
}

TEST(UdpTransport, CacheOfCapacityZeroKeepsOneSocketAndDisabledCacheCountsNothing) {
  auto a = with_timeout(bind_loopback());
  auto b = with_timeout(bind_loopback());
  // Capacity zero still keeps the latest socket: a misses and is kept, b misses and evicts a, a
  // misses and evicts b, so 3 misses, 2 evictions and one cached destination.
  auto zero = bind_loopback(config_with_cache(0));
  auto before = CounterValues::now();
  for (auto* to : {&a, &b, &a}) {
    ASSERT_TRUE(zero.send(to->local_locator(), bytes_of("z")).has_value());
    ASSERT_TRUE(to->recv().has_value());
  }
  auto d = CounterValues::now() - before;
  EXPECT_EQ(d.misses, 3u);
  EXPECT_EQ(d.evictions, 2u);
  EXPECT_EQ(zero.cached_destinations(), 1u);

  // A disabled cache reports has_cache false, sends from the bound socket and leaves hit, miss and
  // eviction counters untouched.
  UdpTransportConfig off;
  off.cache_enable = false;
  auto uncached = bind_loopback(off);
  EXPECT_FALSE(uncached.has_cache());
  before = CounterValues::now();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(uncached.send(a.local_locator(), bytes_of("u")).has_value());
    auto got = a.recv();
    ASSERT_TRUE(got.has_value());
    // Without a cache the datagram leaves from the bound socket itself.
    EXPECT_EQ(got->source.port, uncached.local_locator().port);
  }
  d = CounterValues::now() - before;
  EXPECT_EQ(d.sent, 3u);
  EXPECT_EQ(d.hits + d.misses + d.evictions, 0u);
}

TEST(UdpTransport, SendErrorsAreCountedAndTheTransportStaysUsable) {
  // Both send paths report the failure as an Io error and keep working afterwards.
  for (bool cache : {true, false}) {
    UdpTransportConfig c;
    c.cache_enable = cache;
    auto sender = bind_loopback(c);
    Locator broadcast = Locator::udp_v4({255, 255, 255, 255}, 9);  // refused without SO_BROADCAST
    const auto before = CounterValues::now();
    auto r = sender.send(broadcast, bytes_of("no"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SendError::Kind::Io);
    // The cached path fails while connecting the new socket, before any send, and leaves
    // send_errors alone; the uncached path fails in send_to and counts one error.
    EXPECT_EQ(r.error().message(), cache ? "udp connect failed" : "udp send_to (cache disabled) failed");
    const auto d = CounterValues::now() - before;
    EXPECT_EQ(d.errors, cache ? 0u : 1u);
    EXPECT_EQ(d.sent, 0u);
    // A fresh receiver shows the same transport still delivers after the failure.
    auto receiver = with_timeout(bind_loopback());
    ASSERT_TRUE(sender.send(receiver.local_locator(), bytes_of("yes")).has_value());
    EXPECT_TRUE(receiver.recv().has_value());
  }
}

// A datagram whose every byte depends on its position in the run, so a swap or a mix-up shows.
std::vector<std::uint8_t> numbered(std::size_t index, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  // Wraps modulo 256: for datagram 2, byte 3 is 2*31 + 3*7 = 83.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(index * 31 + i * 7);
  return out;
}

// The spans view the inner vectors without copying, so the argument must outlive the returned
// views.
std::vector<std::span<const std::uint8_t>> views_of(const std::vector<std::vector<std::uint8_t>>& all) {
  return {all.begin(), all.end()};
}

TEST(UdpTransport, BatchReceiveHandsOnWhatWaitedInOrderByteForByte) {
  auto receiver = with_timeout(bind_loopback());
  auto sender = bind_loopback();
  // More than one batch holds, with the largest datagram UDP carries among small ones.
  constexpr std::size_t kCount = kUdpReceiveBatch + 9;
  std::vector<std::vector<std::uint8_t>> sent;
  // Datagram 5 is the largest payload; the rest grow by 13 bytes each from 40, so every length
  // differs.
  for (std::size_t i = 0; i < kCount; ++i) sent.push_back(numbered(i, i == 5 ? kMaxUdpPayload : 40 + i * 13));
  // Everything is sent before the first receive, so the datagrams are already queued when
  // recv_many runs.
  for (const auto& d : sent) ASSERT_TRUE(sender.send(receiver.local_locator(), d).has_value());

  const auto before = CounterValues::now();
  std::vector<std::vector<std::uint8_t>> got;
  std::size_t calls = 0;
  // Each recv_many call hands between one and kUdpReceiveBatch datagrams to the callback in
  // arrival order and returns how many it handed over.
  while (got.size() < kCount) {
    auto n = receiver.recv_many([&](const Locator& from, std::span<const std::uint8_t> bytes) {
      EXPECT_EQ(from.kind, LocatorKind::UdpV4);
      EXPECT_EQ(from.ipv4(), kLoopback);
      EXPECT_NE(from.port, 0u);
      got.emplace_back(bytes.begin(), bytes.end());
    });
    ASSERT_TRUE(n.has_value()) << "after " << got.size() << " datagrams: " << n.error().message();
    EXPECT_GE(*n, 1u);
    EXPECT_LE(*n, kUdpReceiveBatch);
    ++calls;
  }
  EXPECT_EQ(got.size(), kCount);
  // min keeps indexing in range even if more datagrams arrived than were sent by this test.
  for (std::size_t i = 0; i < std::min(got.size(), kCount); ++i)
    EXPECT_EQ(got[i], sent[i]) << "datagram " << i;
  // Everything waited before the first call: some call took several.
  EXPECT_LT(calls, kCount);
  // Batch receives must update received and bytes_received per datagram, as single receives do.
  const auto d = CounterValues::now() - before;
  std::uint64_t bytes = 0;
  for (const auto& s : sent) bytes += s.size();
  EXPECT_EQ(d.received, kCount);
  EXPECT_EQ(d.bytes_received, bytes);
}

TEST(UdpTransport, BatchReceiveTakesALoneDatagramAndTimesOutWhenNoneCome) {
  auto receiver = with_timeout(bind_loopback(), std::chrono::milliseconds(50));
  auto sender = bind_loopback();
  std::size_t handed = 0;
  // With nothing queued the call times out and the callback is never run.
  auto none = receiver.recv_many([&](const Locator&, std::span<const std::uint8_t>) { ++handed; });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), RecvError::timeout());
  EXPECT_EQ(handed, 0u);

  const auto payload = bytes_of("alone");
  ASSERT_TRUE(sender.send(receiver.local_locator(), payload).has_value());
  std::vector<std::uint8_t> got;
  auto one = receiver.recv_many(
      [&](const Locator&, std::span<const std::uint8_t> b) { got.assign(b.begin(), b.end()); });
  ASSERT_TRUE(one.has_value()) << one.error().message();
  // A lone waiting datagram is handed over with a count of one.
  EXPECT_EQ(*one, 1u);
  EXPECT_EQ(got, payload);

  // The single-datagram path still reads the same socket after a batch.
  ASSERT_TRUE(sender.send(receiver.local_locator(), bytes_of("after")).has_value());
  auto after = receiver.recv();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->data, rtps::SharedBytes(bytes_of("after")));
}

TEST(UdpTransport, BatchSendDeliversInOrderAndCountsEachDatagram) {
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "cached" : "uncached");
    UdpTransportConfig c;
    c.cache_enable = cache;
    auto receiver = with_timeout(bind_loopback());
    auto sender = bind_loopback(c);
    // Two system calls' worth and a bit, with one datagram too large for UDP in the middle.
    constexpr std::size_t kCount = 2 * kUdpSendBatch + 7, kTooLarge = 70;
    std::vector<std::vector<std::uint8_t>> all;
    for (std::size_t i = 0; i < kCount; ++i)
      all.push_back(numbered(i, i == kTooLarge ? kMaxUdpPayload + 1 : 20 + i));
    std::vector<std::pair<std::size_t, SendError>> failures;
    const auto before = CounterValues::now();
    // send_many reports each failed index through the callback and still sends the others.
    sender.send_many(receiver.local_locator(), views_of(all),
                     [&](std::size_t i, const SendError& e) { failures.emplace_back(i, e); });
    const auto d = CounterValues::now() - before;

    // Only the oversized datagram fails, with the same error a single send gives.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, kTooLarge);
    EXPECT_EQ(failures[0].second, SendError::payload_too_large(kMaxUdpPayload + 1, kMaxUdpPayload));
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < kCount; ++i)
      if (i != kTooLarge) bytes += all[i].size();
    // The oversized one is neither sent nor counted as an error.
    EXPECT_EQ(d.sent, kCount - 1);
    EXPECT_EQ(d.bytes_sent, bytes);
    EXPECT_EQ(d.errors, 0u);
    // As many sends one at a time would count: the first opens the connected socket, the rest use it.
    EXPECT_EQ(d.misses, cache ? 1u : 0u);
    // With the cache, datagram 0 misses and the kCount-2 others that are sent hit; the refused one
    // moves no counter.
    EXPECT_EQ(d.hits, cache ? kCount - 2 : 0u);

    for (std::size_t i = 0; i < kCount; ++i) {
      if (i == kTooLarge) continue;
      auto got = receiver.recv();
      ASSERT_TRUE(got.has_value()) << "datagram " << i << ": " << got.error().message();
      EXPECT_EQ(got->data, rtps::SharedBytes(all[i])) << "datagram " << i;
      // Without a cache every datagram leaves from the bound socket's port.
      if (!cache) {
        EXPECT_EQ(got->source.port, sender.local_locator().port);
      }
    }
  }
}

// The locator kind is checked per datagram, so every index is reported and nothing reaches a
// socket.
TEST(UdpTransport, BatchSendRefusesForeignLocatorsPerDatagram) {
  auto sender = bind_loopback();
  std::vector<std::vector<std::uint8_t>> all{bytes_of("a"), bytes_of("b"), bytes_of("c")};
  // A UDP locator relabelled as TCP keeps a valid address and port, so only the kind is wrong.
  Locator tcp = Locator::udp_v4(kLoopback, 9);
  tcp.kind = LocatorKind::Tcpv4;
  std::vector<std::size_t> failed;
  const auto before = CounterValues::now();
  sender.send_many(tcp, views_of(all), [&](std::size_t i, const SendError& e) {
    EXPECT_EQ(e.kind, SendError::Kind::UnsupportedLocator);
    failed.push_back(i);
  });
  EXPECT_EQ(failed, (std::vector<std::size_t>{0, 1, 2}));
  const auto d = CounterValues::now() - before;
  EXPECT_EQ(d.sent + d.errors + d.hits + d.misses, 0u);
}

TEST(UdpTransport, BatchSendToAClosedPortAccountsForEveryDatagramOnce) {
  // Nobody listens there: over a connected socket the kernel answers a datagram with a refusal of a
  // later one, as it does for single sends; an unconnected socket never hears of it.
  const Locator closed = Locator::udp_v4(kLoopback, testing::free_udp_port());
  constexpr std::size_t kCount = 20;
  std::vector<std::vector<std::uint8_t>> all;
  for (std::size_t i = 0; i < kCount; ++i) all.push_back(numbered(i, 32));
  for (bool cache : {true, false}) {
    SCOPED_TRACE(cache ? "cached" : "uncached");
    UdpTransportConfig c;
    c.cache_enable = cache;
    auto sender = bind_loopback(c);
    std::uint64_t refused = 0;
    // The kernel limits how fast it answers with refusals; a few rounds see one whatever else runs.
    for (int round = 0; round < (cache ? 100 : 3); ++round) {
      std::vector<std::size_t> failed;
      const auto before = CounterValues::now();
      // Each failed index must be reported once, in ascending order, with ECONNREFUSED as the
      // error.
      sender.send_many(closed, views_of(all), [&](std::size_t i, const SendError& e) {
        EXPECT_EQ(e.kind, SendError::Kind::Io);
        EXPECT_EQ(e.os_error, ECONNREFUSED);
        failed.push_back(i);
      });
      const auto d = CounterValues::now() - before;
      EXPECT_TRUE(std::is_sorted(failed.begin(), failed.end()));
      EXPECT_EQ(std::adjacent_find(failed.begin(), failed.end()), failed.end());
      // Every datagram is either sent or counted as an error, never both and never neither.
      EXPECT_EQ(d.errors, failed.size());
      EXPECT_EQ(d.sent + d.errors, kCount);
      // Only the very first send of the first round misses; every datagram that goes out after
      // that counts as a hit.
      EXPECT_EQ(d.hits, cache ? d.sent - (round == 0 ? 1 : 0) : 0u);
      refused += failed.size();
      // One refusal is enough for the cached path; the uncached path runs all three rounds and
      // must see none.
      if (cache && refused > 0) break;
      // Waiting between rounds gives the kernel's rate limit on refusals time to allow another.
      if (cache) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (cache)
      EXPECT_GT(refused, 0u);
    else
      EXPECT_EQ(refused, 0u);
  }
}

TEST(UdpTransport, TwoReuseSocketsShareOnePort) {
  const std::uint16_t port = testing::free_udp_port();
  // Both reuse binds on the same port succeed and report identical locators.
  auto first = UdpTransport::bind_v4_reuse(kLoopback, port);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = UdpTransport::bind_v4_reuse(kLoopback, port);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(first->local_locator(), second->local_locator());
  EXPECT_EQ(first->local_locator().port, port);
  // A plain bind on the shared port is still refused.
  EXPECT_FALSE(UdpTransport::bind_v4_with_config(kLoopback, port, {}).has_value());

  // Unicast to a reuse-port group reaches exactly one member.
  auto a = with_timeout(std::move(*first), std::chrono::milliseconds(200));
  auto b = with_timeout(std::move(*second), std::chrono::milliseconds(200));
  auto sender = bind_loopback();
  ASSERT_TRUE(sender.send(a.local_locator(), bytes_of("one")).has_value());
  // Short timeouts let the member that got nothing return quickly; exactly one of the two recv
  // calls may succeed.
  const int got = (a.recv().has_value() ? 1 : 0) + (b.recv().has_value() ? 1 : 0);
  EXPECT_EQ(got, 1);
}

TEST(UdpTransport, MulticastJoinOverLoopback) {
  const std::uint16_t port = testing::free_udp_port();
  auto joined = UdpTransport::bind_multicast_v4({239, 255, 0, 1}, port, kLoopback);
  if (!joined) GTEST_SKIP() << "kernel refuses a multicast join on loopback: " << joined.error().message();
  // The locator of a multicast transport is the group address and port, not the interface.
  EXPECT_EQ(joined->local_locator(), Locator::udp_v4({239, 255, 0, 1}, port));
  auto receiver = with_timeout(std::move(*joined), std::chrono::milliseconds(500));

  // The probe is pinned to loopback with TTL 0, so it can never leave this host.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  in_addr lo{};
  lo.s_addr = htonl(INADDR_LOOPBACK);
  // TTL 0 and the loopback interface keep the probe on this host; loop 1 lets a socket on this
  // host receive it.
  const int ttl = 0, loop = 1;
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo), 0);
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl), 0);
  ASSERT_EQ(::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop), 0);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(port);
  group.sin_addr.s_addr = inet_addr("239.255.0.1");
  const char msg[] = "mc";
  const auto sent = ::sendto(fd, msg, 2, 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  // errno is read at once because close can overwrite it.
  const int send_errno = errno;
  ::close(fd);
  // A host whose loopback carries no multicast skips instead of failing.
  if (sent != 2)
    GTEST_SKIP() << "joined, but loopback carries no multicast here: " << std::strerror(send_errno);
  auto got = receiver.recv();
  if (!got) GTEST_SKIP() << "joined, but loopback delivered no multicast datagram (no MULTICAST flag on lo)";
  EXPECT_EQ(got->data.size(), 2u);
}

TEST(UdpTransport, MulticastBindRetriesWhileThePortIsHeld) {
  const std::uint16_t port = testing::free_udp_port();
  // Held without reuse: every attempt fails with "address in use".
  auto holder = UdpTransport::bind_v4_with_config({0, 0, 0, 0}, port, {});
  ASSERT_TRUE(holder.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto r = UdpTransport::bind_multicast_v4({239, 255, 0, 1}, port, kLoopback);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().error_number, EADDRINUSE);
  // The bind must keep retrying for over 1.1 s before giving up with EADDRINUSE, and must give up
  // within 3 s.
  EXPECT_GE(took, std::chrono::milliseconds(1100));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST(UdpTransport, ConcurrentSendersShareTheCacheWhileItEvicts) {
  constexpr int kThreads = 4, kPerThread = 150;
  std::vector<UdpTransport> receivers;
  for (int i = 0; i < 3; ++i)
    receivers.push_back(with_timeout(bind_loopback(), std::chrono::milliseconds(500)));
  auto sender = bind_loopback(config_with_cache(2));  // three destinations, room for two: constant eviction
  const auto before = CounterValues::now();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // Threads rotate destinations, so the cache sees inserts and evictions from several threads at
    // once.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // (t + i) % 3 spreads each thread's 150 sends evenly, 50 to each receiver, so 4 threads
        // make 200 per receiver.
        const auto& to = receivers[static_cast<std::size_t>((t + i) % 3)];
        if (!sender.send(to.local_locator(), bytes_of("c"))) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  int received = 0;
  for (auto& r : receivers) {  // every thread sends a third of its datagrams to each receiver
    // Reads at most the expected 200 per receiver and stops at the first timeout.
    for (int i = 0; i < kThreads * kPerThread / 3 && r.recv().has_value(); ++i) ++received;
  }
  EXPECT_EQ(received, kThreads * kPerThread);
  const auto d = CounterValues::now() - before;
  EXPECT_EQ(d.sent, static_cast<std::uint64_t>(kThreads * kPerThread));
  // Every send must count exactly one hit or one miss, even while another thread evicts.
  EXPECT_EQ(d.hits + d.misses, static_cast<std::uint64_t>(kThreads * kPerThread));
  EXPECT_LE(sender.cached_destinations(), 2u);
}

TEST(ConnectedSocketCache, ReplacingADestinationKeepsItsPlaceInTheQueue) {
  // A cache of capacity two, used directly without a transport.
  ConnectedSocketCache cache(2, std::nullopt);
  auto addr = [](std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return SocketAddress::from_v4(a);
  };
  // Each call opens a new UDP socket whose ownership passes to the cache on insert.
  auto sock = [] { return Socket(::socket(AF_INET, SOCK_DGRAM, 0)); };
  // insert returns whether it evicted another destination; find returns the cached descriptor or
  // -1.
  EXPECT_FALSE(cache.insert(addr(1), sock()));
  const int first_fd = cache.find(addr(1));
  EXPECT_FALSE(cache.insert(addr(2), sock()));
  EXPECT_FALSE(cache.insert(addr(1), sock()));  // replacement, no eviction
  EXPECT_NE(cache.find(addr(1)), -1);
  EXPECT_NE(cache.find(addr(1)), first_fd);
  EXPECT_EQ(::fcntl(first_fd, F_GETFD), -1);   // the replaced socket was closed
  EXPECT_TRUE(cache.insert(addr(3), sock()));  // evicts 1, the oldest by insertion
  EXPECT_EQ(cache.find(addr(1)), -1);
  EXPECT_NE(cache.find(addr(2)), -1);
  EXPECT_NE(cache.find(addr(3)), -1);
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace vorlane::transport
