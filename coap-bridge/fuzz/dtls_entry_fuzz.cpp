// Arbitrary datagrams into the coaps:// port's entry path: a fresh DTLS layer and endpoint per input.
// The input is a sequence of datagrams, each a two-byte big-endian length and its bytes, from one of
// two peers (the length's top bit), with time moving between them so that handshake expiry and idle
// closing are reached too.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorlane/bridge/daemon/dtls_layer.hpp"
#include "vorlane/bridge/daemon/endpoint.hpp"
#include "vorlane/monitor/registry.hpp"

namespace {
using namespace vorlane;
using namespace vorlane::bridge;

class Sink : public SamplePublisher {
 public:
  std::expected<void, std::string> publish(rtps::EntityId, std::span<const std::uint8_t>) override {
    return {};
  }
};

struct Shared {
  monitor::Registry registry;
  BridgeMetrics metrics = BridgeMetrics::register_in(registry);
  DtlsMetrics dtls_metrics = DtlsMetrics::register_in(registry);
  bridge_security::SecurityCtx security = [] {
    bridge_security::SecurityConfig sc;
    sc.mode = "none";
    return *bridge_security::build_ctx(sc);
  }();
  std::shared_ptr<DtlsContext> context = [] {
    DtlsServerOptions o;
    o.psks.emplace_back("fuzz", Bytes{'k', 'e', 'y'});
    return *DtlsContext::create(std::move(o));
  }();
  Sink sink;
};

PeerAddress peer(const char* text) {
  PeerAddress p;
  p.address = *SocketAddress::parse(text);
  return p;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Shared shared;
  EndpointSettings settings;
  settings.topics = {EndpointTopic{"a", "a", rtps::EntityId{{0, 0, 1}, rtps::EntityKind{2}}, true, false,
                                   kContentFormatOpaque}};
  CoapEndpoint endpoint(settings, &shared.sink, &shared.security, &shared.metrics, 7);
  DtlsLimits limits;
  limits.handshakes_per_address = 1;
  DtlsLayer layer(shared.context, limits, shared.dtls_metrics);
  Outbox plain;
  Outbox wire;
  auto now = Clock::time_point{} + std::chrono::hours(1);
  const PeerAddress peers[2] = {peer("127.0.0.1:1000"), peer("[::1]:2000")};
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    const std::size_t word = static_cast<std::size_t>(in[0] << 8 | in[1]);
    in = in.subspan(2);
    const std::size_t len = std::min<std::size_t>(word & 0x7FFF, in.size());
    layer.on_datagram(peers[word >> 15], in.first(len), now, endpoint, plain, wire);
    layer.seal(plain, wire, now);
    in = in.subspan(len);
    now += std::chrono::seconds(7);
    layer.on_timer(now, endpoint, wire);
    wire.clear();
  }
  if (layer.handshakes() > limits.handshakes || layer.sessions() > limits.sessions) std::abort();
  return 0;
}
