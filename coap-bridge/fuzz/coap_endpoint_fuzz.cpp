// Arbitrary datagrams into a fresh CoAP endpoint: a sample is held and an observer registered first, so
// that GETs, Block2, uploads and ACK/RST matching are all within reach. The input is split at 0xFE 0xFE
// into several datagrams from two peers, with time moving between them, so sequences are explored too.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "vorlane/bridge/codec.hpp"
#include "vorlane/bridge/daemon/endpoint.hpp"
#include "vorlane/monitor/registry.hpp"

namespace {
using namespace vorlane;
using namespace vorlane::bridge;

class Sink : public SamplePublisher {
 public:
  std::expected<void, std::string> publish(rtps::EntityId, std::span<const std::uint8_t> body) override {
    if (body.size() > 16 * 1024 * 1024) std::abort();
    return {};
  }
};

struct Shared {
  monitor::Registry registry;
  BridgeMetrics metrics = BridgeMetrics::register_in(registry);
  bridge_security::SecurityCtx security = [] {
    bridge_security::SecurityConfig sc;
    sc.mode = "none";
    return *bridge_security::build_ctx(sc);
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
  settings.limits.uploads_per_peer = 2;
  settings.limits.upload_buffer_bytes = 64 * 1024;
  settings.limits.upload_body_bytes = 32 * 1024;
  settings.topics = {EndpointTopic{"a", "a", rtps::EntityId{{0, 0, 1}, rtps::EntityKind{2}}, true, false,
                                   kContentFormatOpaque},
                     EndpointTopic{"b/c", "b", std::nullopt, true, true, 50}};
  CoapEndpoint endpoint(settings, &shared.sink, &shared.security, &shared.metrics, 7);
  Outbox out;
  auto now = Clock::time_point{} + std::chrono::hours(1);
  const PeerAddress one = peer("127.0.0.1:1000"), two = peer("[::1]:2000");
  CoapMessage reg;
  reg.code_detail = kMethodGet;
  reg.token = {1};
  reg.options = {{OptionValue::uint(0), kOptionObserve}, {OptionValue::string("a"), kOptionUriPath}};
  endpoint.on_datagram(one, *encode(reg), now, out);
  dcps::UserSample sample;
  sample.data = rtps::SharedBytes(Bytes(3000, 0x5A));
  sample.range_end = 3000;
  endpoint.on_sample(0, sample, now, out);
  out.clear();

  const std::span<const std::uint8_t> in(data, size);
  std::size_t start = 0, n = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i < in.size() && !(i + 1 < in.size() && in[i] == 0xFE && in[i + 1] == 0xFE)) continue;
    const auto datagram = in.subspan(start, i - start);
    endpoint.on_datagram((n++ % 2) == 0 ? one : two, datagram, now, out);
    if (n % 3 == 0) endpoint.on_sample(1, sample, now, out);
    now += std::chrono::milliseconds(700);
    endpoint.on_timer(now, out);
    for (auto& item : out.items()) {
      // Everything the endpoint sends must itself be a well-formed CoAP message.
      if (!decode(item.bytes)) std::abort();
    }
    out.clear();
    start = i + 2;
    ++i;
  }
  return 0;
}
