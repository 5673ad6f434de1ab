// Loopback datagrams per second through UdpTransport, beside a plain sendto/recvfrom loop that
// marks the ceiling. Each round sends a burst and then receives it, so the socket buffers never
// overflow and nothing is lost.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <span>
#include <vector>

#include "vorlane/transport/udp_transport.hpp"

namespace {

using namespace vorlane::transport;
// Datagrams per round in every benchmark below. It equals kUdpReceiveBatch, so one recv_many can
// take a whole burst once all of it has arrived.
constexpr int kBurst = 32;

// Measures one send() and one recv() per datagram; range(0) is the payload size in bytes.
void UdpTransportLoopback(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // Port 0 lets the kernel choose. The empty config takes the struct defaults, so no VORLANE_UDP_*
  // variable affects the run, and the sender's connected-socket cache is on.
  auto rx = UdpTransport::bind_v4_with_config({127, 0, 0, 1}, 0, {});
  auto tx = UdpTransport::bind_v4_with_config({127, 0, 0, 1}, 0, {});
  if (!rx || !tx) {
    state.SkipWithError("bind failed");
    return;
  }
  // A one-second receive timeout turns a lost datagram into a skipped benchmark instead of a hang.
  auto receiver = UdpTransport::with_timeout(std::move(*rx), std::chrono::seconds(1));
  if (!receiver) {
    state.SkipWithError("timeout failed");
    return;
  }
  // The locator holds the port the kernel gave rx, read back when it was bound.
  const auto to = receiver->local_locator();
  std::vector<std::uint8_t> payload(size, 0x42);
  std::int64_t datagrams = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      // Only the first send to `to` misses the cache and connects a socket; every later one reuses
      // that socket.
      if (!tx->send(to, payload)) {
        state.SkipWithError("send failed");
        return;
      }
    }
    for (int i = 0; i < kBurst; ++i) {
      auto got = receiver->recv();
      if (!got) {
        state.SkipWithError("receive failed");
        return;
      }
      benchmark::DoNotOptimize(got->data.data());
    }
    // Only complete bursts are counted, because a failing iteration returns before this line.
    datagrams += kBurst;
  }
  state.SetItemsProcessed(datagrams);
  // Example: 1000 iterations at 1400 bytes report 32000 items and 44800000 bytes.
  state.SetBytesProcessed(datagrams * static_cast<std::int64_t>(size));
}
BENCHMARK(UdpTransportLoopback)->Arg(64)->Arg(1400);

// The same bursts through send_many and recv_many: one system call each way per burst.
void UdpTransportBatchLoopback(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto rx = UdpTransport::bind_v4_with_config({127, 0, 0, 1}, 0, {});
  auto tx = UdpTransport::bind_v4_with_config({127, 0, 0, 1}, 0, {});
  if (!rx || !tx) {
    state.SkipWithError("bind failed");
    return;
  }
  auto receiver = UdpTransport::with_timeout(std::move(*rx), std::chrono::seconds(1));
  if (!receiver) {
    state.SkipWithError("timeout failed");
    return;
  }
  const auto to = receiver->local_locator();
  std::vector<std::uint8_t> payload(size, 0x42);
  // Holds kBurst views of the one payload vector, so nothing is copied per datagram.
  const std::vector<std::span<const std::uint8_t>> burst(kBurst, payload);
  std::int64_t datagrams = 0;
  for (auto _ : state) {
    bool failed = false;
    // The sink sets the flag for any failed index; the rest of the burst is still sent before the
    // check.
    tx->send_many(to, burst, [&](std::size_t, const SendError&) { failed = true; });
    if (failed) {
      state.SkipWithError("send failed");
      return;
    }
    // recv_many returns however many datagrams were waiting, so the count adds up across calls
    // until the burst is complete.
    for (int got = 0; got < kBurst;) {
      auto n = receiver->recv_many([](const vorlane::rtps::Locator&, std::span<const std::uint8_t> b) {
        benchmark::DoNotOptimize(b.data());
      });
      if (!n) {
        state.SkipWithError("receive failed");
        return;
      }
      got += static_cast<int>(*n);
    }
    datagrams += kBurst;
  }
  state.SetItemsProcessed(datagrams);
  state.SetBytesProcessed(datagrams * static_cast<std::int64_t>(size));
}
BENCHMARK(UdpTransportBatchLoopback)->Arg(64)->Arg(1400);

// Binds a fresh socket to loopback on port 0 and reads the assigned port back into addr; returns
// -1 if any step fails.
int bound_socket(sockaddr_in& addr) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return -1;
  return fd;
}

void PlainSocketLoopback(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  sockaddr_in rx_addr{}, tx_addr{};
  const int rx = bound_socket(rx_addr);
  const int tx = bound_socket(tx_addr);
  if (rx < 0 || tx < 0) {
    state.SkipWithError("bind failed");
    return;
  }
  // The same 1 MiB receive buffer UdpTransportConfig requests by default, so both benchmarks queue
  // datagrams alike.
  const int rcvbuf = 1 << 20;
  (void)::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  timeval tv{1, 0};
  (void)::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The receive buffer has room for the largest IPv4 payload, so no datagram is cut short.
  std::vector<std::uint8_t> payload(size, 0x42), buffer(65507);
  std::int64_t datagrams = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      if (::sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&rx_addr),
                   sizeof rx_addr) < 0) {
        state.SkipWithError("sendto failed");
        break;
      }
    }
    for (int i = 0; i < kBurst; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      // from and len are fresh on each call, because recvfrom overwrites len with the size of the
      // sender's address.
      if (::recvfrom(rx, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) {
        state.SkipWithError("recvfrom failed");
        break;
      }
    }
    datagrams += kBurst;
  }
  ::close(rx);
  ::close(tx);
  state.SetItemsProcessed(datagrams);
  state.SetBytesProcessed(datagrams * static_cast<std::int64_t>(size));
}
BENCHMARK(PlainSocketLoopback)->Arg(64)->Arg(1400);

}  // namespace
