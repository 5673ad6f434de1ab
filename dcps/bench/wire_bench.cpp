// One runtime writing to another over loopback UDP, and the receive path's cost per sample.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "vorlane/dcps/runtime.hpp"
#include "vorlane/rtps/datagram.hpp"

namespace vorlane::dcps {
namespace {

using namespace std::chrono_literals;

// Fills all 12 bytes with b, so 0x41, 0x42 and 0x43 give distinct participants.
rtps::GuidPrefix prefix(std::uint8_t b) {
  rtps::GuidPrefix p;
  p.bytes.fill(b);
  return p;
}

// With multicast off, discovery travels only to initial_peers over unicast. The 50 ms announce
// period shortens the wait for matching.
RuntimeConfig loopback(std::vector<std::uint16_t> peers = {}) {
  RuntimeConfig c;
  c.interface = {127, 0, 0, 1};
  c.multicast_enabled = false;
  c.initial_announce_period = 50ms;
  for (auto p : peers) c.initial_peers.push_back(rtps::Locator::udp_v4({127, 0, 0, 1}, p));
  return c;
}

// Samples/s from writer call to the remote reader's channel, a window of 16 in flight.
void BM_LoopbackWriteToRemoteReader(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  auto a = *DcpsRuntime::start(0, prefix(0x41), loopback());
  // Only b lists a peer (a's metatraffic port). a has none of its own, so matching depends on b's
  // announcements reaching a.
  auto b = *DcpsRuntime::start(0, prefix(0x42), loopback({a->metatraffic_port()}));
  UserWriterConfig wc;
  wc.topic_name = "Bench";
  wc.type_name = "peers::Blob";
  UserReaderConfig rc;
  rc.topic_name = "Bench";
  rc.type_name = "peers::Blob";
  const auto w = *a->register_user_writer_kind(wc, false);
  auto [r, rx] = *b->register_user_reader_kind(rc, false);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits, up to 10 s, until the writer holds exactly one reader proxy and the reader exactly one
  // writer state. Each side is checked under its own slot mutex.
  for (;;) {
    auto ws = a->writer_slot(w);
    auto rs = b->reader_slot(r);
    bool ok;
    {
      std::lock_guard l(ws->mutex);
      ok = ws->writer.reader_proxies().size() == 1;
    }
    {
      std::lock_guard l(rs->mutex);
      ok = ok && rs->reader.writer_states().size() == 1;
    }
    if (ok) break;
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("no match");
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::uint8_t> payload(size, 0x5A);
  constexpr int kWindow = 16;
  std::uint64_t received = 0;
  UserSample s;
  for (auto _ : state) {
    // Writes 16 samples and then drains 16 before writing again, so at most 16 are in flight.
    // Write results are ignored, and loss shows up as a missing receive.
    for (int i = 0; i < kWindow; ++i) (void)a->write_user_sample(w, payload);
    int got = 0;
    while (got < kWindow && rx.recv_timeout(1000ms, s) == SampleReceiver::Status::Sample) ++got;
    received += static_cast<std::uint64_t>(got);
    // If a sample does not arrive within 1 s, the run stops with an error.
    if (got < kWindow) {
      state.SkipWithError("samples lost");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(received));
  // Counts payload bytes only: received times 64 or 65536.
  state.SetBytesProcessed(static_cast<std::int64_t>(received * size));
}
BENCHMARK(BM_LoopbackWriteToRemoteReader)->Arg(64)->Arg(64 * 1024)->UseRealTime()->MinTime(2.0);

// handle_user_datagram for one DATA of 64 bytes from a matched best-effort writer, up to the channel.
void BM_HandleUserDatagram(benchmark::State& state) {
  RuntimeConfig c = loopback();
  // With no tick thread, only this loop drives the runtime.
  c.no_tick_thread = true;
  auto rt = *DcpsRuntime::start(0, prefix(0x43), c);
  UserReaderConfig rc;
  rc.topic_name = "Bench";
  rc.reliable = false;
  auto [r, rx] = *rt->register_user_reader_kind(rc, false);
  const rtps::EntityId writer_id = rtps::entity_ids::make(0, 0, 1, rtps::EntityKind::UserWriterNoKey);
  {
    // Adds the writer proxy by hand instead of through discovery, so DATA from this writer is
    // accepted as coming from a matched writer.
    rtps::WriterProxy proxy;
    proxy.remote_writer_guid = rtps::Guid{prefix(0x44), writer_id};
    proxy.reliable = false;
    auto slot = rt->reader_slot(r);
    std::lock_guard l(slot->mutex);
    slot->reader.add_writer_proxy(proxy);
  }
  rtps::RtpsHeader h;
  h.guid_prefix = prefix(0x44);
  rtps::DataSubmessage d;
  d.reader_id = r;
  d.writer_id = writer_id;
  d.writer_sn = rtps::SequenceNumber{1};
  std::vector<std::uint8_t> payload(68, 0x33);
  // The first four bytes form the serialized payload's header, leaving 64 bytes of data.
  payload[0] = 0x00;
  payload[1] = 0x07;
  payload[2] = payload[3] = 0x00;
  d.serialized_payload = rtps::SharedBytes(payload);
  const rtps::DataDatagramEntry entry{d, true};
  auto datagram = *rtps::encode_data_datagram(h, std::span(&entry, 1));
  // The sequence number's low word sits after the header, submessage header and ids.
  constexpr std::size_t kSnLow = rtps::kRtpsHeaderSize + 4 + 4 + 8 + 4;
  // kSnLow is kRtpsHeaderSize + 20: a 4-byte submessage header, 4 bytes before the ids, 8 bytes of
  // reader and writer ids, then the 4-byte high word.
  std::uint32_t sn = 1;
  std::chrono::nanoseconds now{0};
  for (auto _ : state) {
    // Each pass patches in a new sequence number, so the reader takes a new sample rather than a
    // repeat.
    std::memcpy(datagram.data() + kSnLow, &sn, 4);
    ++sn;
    // Advances the supplied clock by 1 µs per datagram, so time moves forward without any tick
    // thread.
    now += 1us;
    rt->handle_user_datagram(datagram, now);
    // Drains the channel every iteration so it does not grow during the run.
    auto got = rx.try_recv();
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleUserDatagram);

}  // namespace
}  // namespace vorlane::dcps
