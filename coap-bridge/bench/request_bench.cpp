// handle_request for a 64-byte CON POST to a topic with one local reader: decode, authenticate, ACL,
// DDS write with framing and history, local delivery to the reader's channel, the 2.04 answer on a
// real loopback socket, and the reader taking the sample.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "vorlane/bridge/codec.hpp"
#include "vorlane/bridge/daemon/server.hpp"
#include "vorlane/monitor/registry.hpp"

namespace {
// The runtime's discovery stays on loopback with unicast only: nothing leaves the host.
vorlane::dcps::RuntimeConfig loopback_runtime_config() {
  auto c = vorlane::dcps::RuntimeConfig::default_config();
  c.interface = {127, 0, 0, 1};
  c.multicast_enabled = false;
  return c;
}
}  // namespace

namespace {
using namespace vorlane;
using namespace vorlane::bridge;

// Counts heap allocations so the report shows what the path still allocates per request.
std::atomic<std::uint64_t> g_allocations{0};

int udp_socket(SocketAddress& out) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  out.length = sizeof out.storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.storage), &out.length);
  return fd;
}

void BM_HandlePost64(benchmark::State& state) {
  SocketAddress server_addr;
  PeerAddress client;
  const int server_fd = udp_socket(server_addr);
  const int client_fd = udp_socket(client.address);
  auto runtime = *dcps::DcpsRuntime::start(0, rtps::GuidPrefix{}, loopback_runtime_config());
  dcps::UserWriterConfig wc;
  wc.topic_name = "sensors/temp";
  wc.type_name = "peers::Blob";
  dcps::UserReaderConfig rc;
  rc.topic_name = wc.topic_name;
  rc.type_name = wc.type_name;
  auto reader = runtime->register_user_reader_kind(rc, true);
  const auto writer = *runtime->register_user_writer_kind(wc, true);
  std::map<std::string, std::string, std::less<>> paths{{"sensors/temp", "sensors/temp"}};
  std::map<std::string, rtps::EntityId, std::less<>> writers{{"sensors/temp", writer}};
  monitor::Registry registry;
  BridgeMetrics metrics = BridgeMetrics::register_in(registry);
  bridge_security::SecurityConfig sc;
  sc.mode = "none";
  auto security = *bridge_security::build_ctx(sc);
  TopicStates states;
  BlockTransfers blocks;
  std::atomic<std::uint16_t> mid{1};
  // Arg 0 sends no answer (the socket is invalid), to show the cost of the path without the system calls;
  // arg 2 sends answers and deduplicates, each request under a new message id as a client sends them.
  const bool send_answers = state.range(0) != 0;
  const bool dedup_on = state.range(0) == 2;
  RequestContext ctx{send_answers ? server_fd : -1,
                     &paths,
                     &writers,
                     runtime.get(),
                     &states,
                     &blocks,
                     &metrics,
                     &security,
                     &mid};
  DedupCache dedup{CoapLimits{}};
  if (dedup_on) ctx.dedup = &dedup;

  CoapMessage req;
  req.message_type = kTypeCon;
  req.code_detail = kMethodPost;
  req.message_id = 7;
  req.token = {1, 2, 3, 4};
  req.options = {{OptionValue::string("sensors"), kOptionUriPath},
                 {OptionValue::string("temp"), kOptionUriPath}};
  req.payload.assign(64, 0x42);
  Bytes wire = *encode(req);
  std::vector<std::uint8_t> sink(2048);

  const auto allocs_before = g_allocations.load();
  std::uint16_t next_mid = 7;
  for (auto _ : state) {
    if (dedup_on) {
      ++next_mid;
      wire[2] = static_cast<std::uint8_t>(next_mid >> 8);
      wire[3] = static_cast<std::uint8_t>(next_mid);
    }
    auto r = handle_request(wire, client, ctx);
    benchmark::DoNotOptimize(r);
    auto s = reader->second.try_recv();
    benchmark::DoNotOptimize(s);
    if (send_answers) (void)::recv(client_fd, sink.data(), sink.size(), MSG_DONTWAIT);
  }
  state.counters["allocs/req"] =
      static_cast<double>(g_allocations.load() - allocs_before) / static_cast<double>(state.iterations());
  ::close(server_fd);
  ::close(client_fd);
}
BENCHMARK(BM_HandlePost64)->Arg(1)->Arg(0)->Arg(2);

// The deduplication table at its cap, as under a steady stream of requests from many clients: one
// lookup and one insertion (which drops the oldest entry) per request.
void BM_DedupFullTable(benchmark::State& state) {
  CoapLimits limits;
  DedupCache dedup{limits};
  std::vector<PeerAddress> clients(64);
  for (std::size_t i = 0; i < clients.size(); ++i)
    clients[i].address = *SocketAddress::parse("127.0.0." + std::to_string(i + 1) + ":5683");
  const auto now = Clock::now();
  std::uint32_t n = 0;
  for (; n < limits.dedup_entries; ++n)
    dedup.remember(clients[n % clients.size()], static_cast<std::uint16_t>(n / clients.size()), false, {},
                   now);
  const auto allocs_before = g_allocations.load();
  for (auto _ : state) {
    const auto& client = clients[n % clients.size()];
    const auto mid = static_cast<std::uint16_t>(n / clients.size());
    benchmark::DoNotOptimize(dedup.find(client, mid, now));
    dedup.remember(client, mid, false, {}, now);
    ++n;
  }
  state.counters["allocs/req"] =
      static_cast<double>(g_allocations.load() - allocs_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DedupFullTable);

}  // namespace

// GCC pairs the replaced operators with its own built-ins and warns falsely.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
