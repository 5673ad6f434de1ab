/*
 * Benchmarks the monitor registry on its hot and cold paths. One benchmark measures a single
 * shared counter incremented from one and from two threads. The other two render a registry of
 * 1,000 series as Prometheus text: one reuses a snapshot taken once, the other takes a fresh
 * snapshot on every iteration. The gap between those two is the cost of snapshotting.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "vorlane/monitor/prometheus.hpp"
#include "vorlane/monitor/registry.hpp"

namespace {

using vorlane::monitor::Counter;
using vorlane::monitor::Labels;
using vorlane::monitor::Registry;

// One counter hammered by every benchmark thread: the cost of a hot-path update under contention.
void BM_CounterIncrementContended(benchmark::State& state) {
  // Function-local statics are shared by all benchmark threads, so every thread increments the
  // same atomic; the lookup runs once, outside the timed loop.
  static Registry registry;
  static const std::shared_ptr<Counter> counter = registry.counter("bench_hits_total");
  for (auto _ : state) counter->inc();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterIncrementContended)->Threads(1)->Threads(2)->UseRealTime();

// 1,000 series: 10 counter families and 10 gauge families with 50 label values each.
void fill(Registry& r) {
  for (int f = 0; f < 10; ++f) {
    const std::string counter = "bench_family_" + std::to_string(f) + "_total";
    const std::string gauge = "bench_gauge_" + std::to_string(f);
    r.set_help(counter, "A benchmark counter family");
    for (int v = 0; v < 50; ++v) {
      const Labels labels = Labels().with("peer", "10.0.0." + std::to_string(v)).with("transport", "udp");
      r.counter(counter, labels)->add(static_cast<std::uint64_t>(f * 1000 + v));
      r.gauge(gauge, labels)->set(-v);
    }
  }
}

void BM_Render1000Series(benchmark::State& state) {
  Registry registry;
  fill(registry);
  const auto snapshot = registry.snapshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = vorlane::monitor::render_prometheus(snapshot);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  // The size comes from the last render, and every iteration renders the same snapshot, so one
  // size stands for all of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Render1000Series);

// What one /metrics scrape costs: snapshot plus rendering.
void BM_SnapshotAndRender1000Series(benchmark::State& state) {
  Registry registry;
  fill(registry);
  for (auto _ : state) {
    const std::string text = vorlane::monitor::render_prometheus(registry.snapshot());
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_SnapshotAndRender1000Series);

}  // namespace
