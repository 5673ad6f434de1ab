// Decode and encode cost of the largest idlc fixture object, and of its hash.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "../tests/fixtures/idlc_fixtures.hpp"
#include "vorlane/types/type_object.hpp"

using namespace vorlane;

namespace {

// The largest type object of all fixture type maps, as idlc wrote it.
std::vector<std::uint8_t> largest_object() {
  // best starts empty, so the first object decoded replaces it; if nothing decodes, every
  // benchmark runs on an empty buffer.
  std::vector<std::uint8_t> best;
  for (const auto& f : types::fixtures::kIdlcFixtures) {
    cdr::BufferReader r(f.type_map, 8, 0, true);
    // Each type map is read as up to two delimited bodies in turn; a body that fails to read ends
    // that fixture.
    for (int s = 0; s < 2; ++s) {
      auto body = cdr::read_delimited_body(r);
      if (!body) break;
      cdr::BufferReader in(*body, 8, 0, true);
      auto n = in.read_u32();
      // The check n && stops when the count cannot be read; each entry is an identifier, then
      // padding to 4 bytes, then the object whose span is measured.
      for (std::uint32_t i = 0; n && i < *n; ++i) {
        if (!types::TypeIdentifier::decode_with_depth(in, 0) || !in.align(4)) break;
        const std::size_t start = in.position();
        if (!types::TypeObject::decode_from(in)) break;
        // Only a strictly longer object replaces best, so among equal lengths the first one seen
        // is kept.
        if (in.position() - start > best.size())
          best.assign(body->begin() + static_cast<std::ptrdiff_t>(start),
                      body->begin() + static_cast<std::ptrdiff_t>(in.position()));
      }
    }
  }
  return best;
}

void BM_DecodeLargest(benchmark::State& state) {
  const auto bytes = largest_object();
  for (auto _ : state) {
    cdr::BufferReader r(bytes, 8, 0, true);
    auto t = types::TypeObject::decode_from(r);
    benchmark::DoNotOptimize(t);
  }
  // Throughput is the object's encoded length times the iteration count.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["object_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeLargest);

void BM_EncodeLargest(benchmark::State& state) {
  const auto bytes = largest_object();
  cdr::BufferReader r(bytes, 8, 0, true);
  const auto t = types::TypeObject::decode_from(r);
  for (auto _ : state) {
    auto out = t->to_bytes_le();
    benchmark::DoNotOptimize(out);
  }
  // This counts the decoded input's length, not the length of the bytes produced.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_EncodeLargest);

void BM_HashLargest(benchmark::State& state) {
  const auto bytes = largest_object();
  cdr::BufferReader r(bytes, 8, 0, true);
  const auto t = types::TypeObject::decode_from(r);
  for (auto _ : state) {
    // This benchmark sets no byte count, so it reports only time per hash.
    auto h = types::compute_equivalence_hash(*t);
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_HashLargest);

}  // namespace
