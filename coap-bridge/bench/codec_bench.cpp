// decode and encode of a typical request: four Uri-Path segments, Observe, a 4-byte token and 64 bytes of
// body.

#include <benchmark/benchmark.h>

#include "vorlane/bridge/codec.hpp"

namespace {
using namespace vorlane::bridge;

// Builds the message both benchmarks share, so decode and encode are measured on identical
// content.
CoapMessage typical_request() {
  CoapMessage m;
  m.message_type = kTypeCon;
  m.code_class = 0;
  m.code_detail = kMethodPost;
  m.message_id = 0x2A2A;
  m.token = {0xDE, 0xAD, 0xBE, 0xEF};
  for (const char* seg : {"sensors", "building-7", "room-12", "temperature"}) {
    m.options.push_back({OptionValue::string(seg), kOptionUriPath});
  }
  m.options.push_back({OptionValue::uint(0), kOptionObserve});
  m.payload.assign(64, 0x42);
  return m;
}

void BM_Decode(benchmark::State& state) {
  // Encoding once before the loop keeps only decode inside the timed region; value() would throw
  // before timing starts if encoding failed.
  const Bytes wire = encode(typical_request()).value();
  for (auto _ : state) {
    auto m = decode(wire);
    benchmark::DoNotOptimize(m);
  }
  // Bytes processed is iterations times the encoded size, so the report shows decode throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
  state.counters["bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
  const CoapMessage m = typical_request();
  for (auto _ : state) {
    auto wire = encode(m);
    benchmark::DoNotOptimize(wire);
  }
}
BENCHMARK(BM_Encode);

}  // namespace
