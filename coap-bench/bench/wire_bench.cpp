// Per-request costs of the load tool outside the system calls: encoding, parsing, matching, recording.

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "vorlane/bench/exchange.hpp"
#include "vorlane/bench/histogram.hpp"
#include "vorlane/bench/wire.hpp"

namespace {
using namespace vorlane::bench;

void BM_EncodePost64(benchmark::State& state) {
  std::vector<std::uint8_t> payload(64, 'a');
  std::array<std::uint8_t, 4> tok{0, 1, 0, 2};
  std::array<std::uint8_t, 256> out{};
  RequestShape s;
  s.token = tok;
  s.path = "sensors/temp";
  s.auth = "Bearer s3cret";
  s.payload = payload;
  for (auto _ : state) {
    // The message id changes on every iteration, so each encoding has a different header.
    s.message_id++;
    benchmark::DoNotOptimize(encode_request(s, out));
  }
}
BENCHMARK(BM_EncodePost64);

void BM_PatchHeader(benchmark::State& state) {
  std::array<std::uint8_t, 128> buf{};
  std::uint16_t mid = 0;
  for (auto _ : state) {
    patch_message_id(buf, ++mid);
    // mid is also stored by hand, big-endian, in bytes 6 and 7, so the timing covers both writes.
    buf[6] = static_cast<std::uint8_t>(mid >> 8);
    buf[7] = static_cast<std::uint8_t>(mid);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_PatchHeader);

void BM_ParseAndMatch(benchmark::State& state) {
  SlotTable table(64);
  const std::uint16_t gen = table.open(17, MsgType::Con, kCodePost, 4242);
  std::array<std::uint8_t, 4> tok{};
  write_token(17, gen, tok);
  // Only the first 8 bytes are parsed: a 4-byte header and the token written from slot 17 and its
  // generation.
  std::array<std::uint8_t, 16> ack{0x64, 0x44, 0x10, 0x92, tok[0], tok[1], tok[2], tok[3]};
  for (auto _ : state) {
    const auto m = parse_message(std::span<const std::uint8_t>(ack.data(), 8));
    benchmark::DoNotOptimize(table.match(*m, false));
  }
}
BENCHMARK(BM_ParseAndMatch);

void BM_HistogramRecord(benchmark::State& state) {
  Histogram h;
  std::uint64_t v = 12345;
  for (auto _ : state) {
    // A 64-bit linear congruential step keeps the recorded values varied. The top 24 bits plus
    // 10000 give values from 10000 to 10000 + 2^24 - 1.
    v = v * 6364136223846793005ULL + 1442695040888963407ULL;
    h.record((v >> 40) + 10000);
  }
  // The count is used after the loop so that the recording cannot be optimised away.
  benchmark::DoNotOptimize(h.count());
}
BENCHMARK(BM_HistogramRecord);

}  // namespace
