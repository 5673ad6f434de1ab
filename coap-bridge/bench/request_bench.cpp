// The CoAP endpoint's hot paths. A 64-byte CON POST to a topic with one local reader: decode,
// deduplicate, authenticate, ACL, DDS write with framing and history, local delivery to the reader's
// channel, the encoded 2.04, and the reader taking the sample. And a sample's fan-out to 1,000
// observers as notifications.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "vorlane/bridge/codec.hpp"
#include "vorlane/bridge/daemon/endpoint.hpp"
#include "vorlane/bridge/daemon/request_telemetry.hpp"
#include "vorlane/dcps/runtime.hpp"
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

class RuntimePublisher : public SamplePublisher {
 public:
  explicit RuntimePublisher(dcps::DcpsRuntime& rt) : rt_(rt) {}
  std::expected<void, std::string> publish(rtps::EntityId writer,
                                           std::span<const std::uint8_t> body) override {
    if (auto r = rt_.write_user_sample(writer, body); !r) return std::unexpected(r.error().debug());
    return {};
  }

 private:
  dcps::DcpsRuntime& rt_;
};

struct Fixture {
  monitor::Registry registry;
  BridgeMetrics metrics = BridgeMetrics::register_in(registry);
  bridge_security::SecurityCtx security = [] {
    bridge_security::SecurityConfig sc;
    sc.mode = "none";
    return *bridge_security::build_ctx(sc);
  }();
};

// Argument: 0 without request telemetry, 1 timed as the daemon does without OTLP, 2 timed and traced
// at the default ratio into an exporter that is never flushed (its bounded buffer fills, then drops).
void BM_EndpointPost64(benchmark::State& state) {
  Fixture f;
  auto runtime = *dcps::DcpsRuntime::start(0, rtps::GuidPrefix{}, loopback_runtime_config());
  dcps::UserWriterConfig wc;
  wc.topic_name = "sensors/temp";
  wc.type_name = "peers::Blob";
  dcps::UserReaderConfig rc;
  rc.topic_name = wc.topic_name;
  rc.type_name = wc.type_name;
  auto reader = runtime->register_user_reader_kind(rc, true);
  const auto writer = *runtime->register_user_writer_kind(wc, true);
  RuntimePublisher publisher(*runtime);
  EndpointSettings settings;
  settings.topics = {
      EndpointTopic{"sensors/temp", "sensors/temp", writer, true, false, kContentFormatOpaque}};
  CoapEndpoint endpoint(settings, &publisher, &f.security, &f.metrics, 1);
  if (state.range(0) > 0) {
    std::shared_ptr<otlp::OtlpExporter> exporter;
    if (state.range(0) == 2) exporter = std::make_shared<otlp::OtlpExporter>(otlp::OtlpConfig{});
    endpoint.set_telemetry(std::make_unique<RequestTelemetry>(f.metrics.request_duration, exporter,
                                                              kDefaultTraceRatio, "udp", 1));
  }
  // 64 clients, as a gateway fleet sends them, each request under a new message id.
  std::vector<PeerAddress> clients(64);
  for (std::size_t i = 0; i < clients.size(); ++i)
    clients[i].address = *SocketAddress::parse("127.0.0." + std::to_string(i + 1) + ":5683");
  CoapMessage req;
  req.message_type = kTypeCon;
  req.code_detail = kMethodPost;
  req.message_id = 7;
  req.token = {1, 2, 3, 4};
  req.options = {{OptionValue::string("sensors"), kOptionUriPath},
                 {OptionValue::string("temp"), kOptionUriPath}};
  req.payload.assign(64, 0x42);
  Bytes wire = *encode(req);
  Outbox out;
  const auto now = Clock::now();
  std::uint32_t n = 0;
  const auto allocs_before = g_allocations.load();
  for (auto _ : state) {
    const auto mid = static_cast<std::uint16_t>(n / clients.size());
    wire[2] = static_cast<std::uint8_t>(mid >> 8);
    wire[3] = static_cast<std::uint8_t>(mid);
    endpoint.on_datagram(clients[n % clients.size()], wire, now, out);
    ++n;
    out.clear();
    auto s = reader->second.try_recv();
    benchmark::DoNotOptimize(s);
  }
  state.counters["allocs/req"] =
      static_cast<double>(g_allocations.load() - allocs_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EndpointPost64)->Arg(0)->Arg(1)->Arg(2);

// One sample of 64 bytes to 1,000 observers (each its own client): the notifications encoded into the
// outbox, ready for one sendmmsg per 64.
void BM_ObserveFanout1000(benchmark::State& state) {
  Fixture f;
  EndpointSettings settings;
  settings.topics = {
      EndpointTopic{"sensors/temp", "sensors/temp", std::nullopt, true, false, kContentFormatOpaque}};
  CoapEndpoint endpoint(settings, nullptr, &f.security, &f.metrics, 1);
  Outbox out;
  const auto now = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    CoapMessage reg;
    reg.code_detail = kMethodGet;
    reg.message_id = static_cast<std::uint16_t>(i);
    reg.token = {1, 2};
    reg.options = {{OptionValue::uint(0), kOptionObserve},
                   {OptionValue::string("sensors"), kOptionUriPath},
                   {OptionValue::string("temp"), kOptionUriPath}};
    PeerAddress p;
    p.address = *SocketAddress::parse("127.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) +
                                      ":5683");
    endpoint.on_datagram(p, *encode(reg), now, out);
  }
  out.clear();
  dcps::UserSample sample;
  sample.data = rtps::SharedBytes(Bytes(64, 0x42));
  sample.range_end = 64;
  const auto allocs_before = g_allocations.load();
  for (auto _ : state) {
    ++sample.sequence_number.value;
    endpoint.on_sample(0, sample, now, out);
    benchmark::DoNotOptimize(out.items().data());
    out.clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
  state.counters["allocs/sample"] =
      static_cast<double>(g_allocations.load() - allocs_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ObserveFanout1000);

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
