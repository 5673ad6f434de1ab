// The shared-memory ring, TCP and UDP side by side on one host: throughput with a window of frames in
// flight, and one-way latency of one frame at a time (sender and receiver share the monotonic clock, so
// the receive time minus the stamp in the payload is the one-way time). Largest frame: 64 KiB for the
// ring and TCP, 65507 bytes (its largest) for UDP.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "vorlane/transport/shm_transport.hpp"
#include "vorlane/transport/tcp_transport.hpp"
#include "vorlane/transport/udp_transport.hpp"

namespace {

using namespace vorlane::transport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kWindow = 8;  // frames per burst: 8 x 64 KiB fits every receive buffer

struct Pair {
  virtual ~Pair() = default;
  virtual bool send(std::span<const std::uint8_t> bytes) = 0;
  virtual Transport& rx() = 0;
  virtual std::size_t limit() const { return 65536; }
};

struct ShmPair final : Pair {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vorlane-bench-" + std::to_string(::getpid()));
  std::optional<PosixShmTransport> owner, consumer;
  ShmPair() {
    static std::uint8_t serial = 0;
    ShmId a{}, b{};
    const auto pid = static_cast<std::uint32_t>(::getpid());
    std::memcpy(a.data(), &pid, 4);
    std::memcpy(b.data(), &pid, 4);
    a[15] = ++serial;
    b[15] = 0xEE;
    PosixShmConfig c;
    c.flink_dir = dir;
    c.capacity = 1 << 20;  // as the shared-memory user transport is configured
    c.max_datagram = 65536;
    c.recv_timeout = 100ms;
    if (auto o = PosixShmTransport::open(a, b, c, ShmRole::Owner)) owner.emplace(std::move(*o));
    if (auto k = PosixShmTransport::open(a, b, c, ShmRole::Consumer)) consumer.emplace(std::move(*k));
  }
  ~ShmPair() override {
    owner.reset();
    consumer.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool ok() const { return owner && consumer; }
  bool send(std::span<const std::uint8_t> bytes) override {
    // A full ring drops the frame; the window keeps it from filling, this only covers a slow start.
    for (int i = 0; i < 1000; ++i)
      if (owner->send(owner->peer_locator(), bytes)) return true;
    return false;
  }
  Transport& rx() override { return *consumer; }
};

struct TcpPair final : Pair {
  std::optional<TcpTransport> receiver, sender;
  std::jthread accept;
  TcpPair() {
    TcpTransportOptions o;
    o.recv_timeout = 100ms;
    o.accept_timeout = 100ms;
    if (auto r = TcpTransport::bind_v4({127, 0, 0, 1}, 0, o)) receiver.emplace(std::move(*r));
    if (auto s = TcpTransport::bind_v4({127, 0, 0, 1}, 0, o)) sender.emplace(std::move(*s));
    if (receiver)
      accept = std::jthread([this](std::stop_token st) {
        while (!st.stop_requested()) (void)receiver->accept_one();
      });
  }
  ~TcpPair() override {
    accept.request_stop();
    if (accept.joinable()) accept.join();
  }
  bool ok() const { return receiver && sender; }
  bool send(std::span<const std::uint8_t> bytes) override {
    return sender->send(receiver->local_locator(), bytes).has_value();
  }
  Transport& rx() override { return *receiver; }
};

struct UdpPair final : Pair {
  std::optional<UdpTransport> receiver, sender;
  UdpPair() {
    auto r = UdpTransport::bind_v4_with_config({127, 0, 0, 1}, 0, {});
    if (r) r = UdpTransport::with_timeout(std::move(*r), 100ms);
    if (r) receiver.emplace(std::move(*r));
    if (auto s = UdpTransport::bind_v4_with_config({127, 0, 0, 1}, 0, {})) sender.emplace(std::move(*s));
  }
  bool ok() const { return receiver && sender; }
  bool send(std::span<const std::uint8_t> bytes) override {
    return sender->send(receiver->local_locator(), bytes).has_value();
  }
  Transport& rx() override { return *receiver; }
  std::size_t limit() const override { return kMaxUdpPayload; }
};

enum class Kind { Shm, Tcp, Udp };

std::unique_ptr<Pair> make(Kind k) {
  switch (k) {
    case Kind::Shm: {
      auto p = std::make_unique<ShmPair>();
      return p->ok() ? std::move(p) : nullptr;
    }
    case Kind::Tcp: {
      auto p = std::make_unique<TcpPair>();
      return p->ok() ? std::move(p) : nullptr;
    }
    case Kind::Udp: {
      auto p = std::make_unique<UdpPair>();
      return p->ok() ? std::move(p) : nullptr;
    }
  }
  return nullptr;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Drains the receiving side on its own thread, noting one-way times from the stamps.
class Receiver {
 public:
  explicit Receiver(Transport& t) {
    latencies_.reserve(1 << 20);
    thread_ = std::jthread([this, &t](std::stop_token st) {
      while (!st.stop_requested()) {
        auto d = t.recv();
        if (!d) continue;
        if (d->data.size() >= 8) {
          std::int64_t stamp;
          std::memcpy(&stamp, d->data.data(), 8);
          if (latencies_.size() < latencies_.capacity()) latencies_.push_back(now_ns() - stamp);
        }
        received.fetch_add(1, std::memory_order_release);
      }
    });
  }
  // Stops the thread; the latencies are then safe to read.
  const std::vector<std::int64_t>& finish() {
    thread_.request_stop();
    thread_.join();
    return latencies_;
  }
  std::atomic<std::uint64_t> received{0};

 private:
  std::vector<std::int64_t> latencies_;
  std::jthread thread_;
};

bool wait_for(const std::atomic<std::uint64_t>& counter, std::uint64_t at_least, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (counter.load(std::memory_order_acquire) < at_least) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Bursts sent and then drained by the same thread: the cost of moving frames, not of waking a thread
// per frame (the latency run below shows that).
void Throughput(benchmark::State& state, Kind kind) {
  auto pair = make(kind);
  if (!pair) {
    state.SkipWithError("transport set-up failed");
    return;
  }
  const std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(state.range(0)), pair->limit());
  std::vector<std::uint8_t> payload(size, 0x5A);
  std::uint64_t sent = 0, got = 0;
  for (auto _ : state) {
    std::uint64_t burst = 0;
    for (std::uint64_t i = 0; i < kWindow; ++i) burst += pair->send(payload) ? 1 : 0;
    sent += burst;
    for (std::uint64_t i = 0; i < burst; ++i) {
      auto d = pair->rx().recv();
      if (!d) break;  // lost: the 100 ms receive time-out ends the burst
      benchmark::DoNotOptimize(d->data.data());
      ++got;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(got));
  state.SetBytesProcessed(static_cast<std::int64_t>(got * size));
  state.counters["lost"] = static_cast<double>(sent - got);
}

void Latency(benchmark::State& state, Kind kind) {
  auto pair = make(kind);
  if (!pair) {
    state.SkipWithError("transport set-up failed");
    return;
  }
  const std::size_t size = std::min<std::size_t>(static_cast<std::size_t>(state.range(0)), pair->limit());
  std::vector<std::uint8_t> payload(std::max<std::size_t>(size, 8), 0x5A);
  Receiver receiver(pair->rx());
  std::uint64_t sent = 0;
  for (auto _ : state) {
    const std::int64_t stamp = now_ns();
    std::memcpy(payload.data(), &stamp, 8);
    if (pair->send(payload)) ++sent;
    (void)wait_for(receiver.received, sent, 100ms);
  }
  auto lat = receiver.finish();
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) {
    return static_cast<double>(lat[static_cast<std::size_t>(p * (lat.size() - 1))]) / 1e3;
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(64)->Arg(1024)->Arg(65536)->UseRealTime()->MinTime(0.5);
}

BENCHMARK_CAPTURE(Throughput, shm, Kind::Shm)->Apply(Sizes);
BENCHMARK_CAPTURE(Throughput, tcp, Kind::Tcp)->Apply(Sizes);
BENCHMARK_CAPTURE(Throughput, udp, Kind::Udp)->Apply(Sizes);
BENCHMARK_CAPTURE(Latency, shm, Kind::Shm)->Apply(Sizes);
BENCHMARK_CAPTURE(Latency, tcp, Kind::Tcp)->Apply(Sizes);
BENCHMARK_CAPTURE(Latency, udp, Kind::Udp)->Apply(Sizes);

}  // namespace
