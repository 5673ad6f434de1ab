// Datagrams per second read by MessageReceiver against decode_datagram, on the two shapes the user
// data path sees most: a lone 64-byte DATA and a HEARTBEAT followed by a DATA.
#include <benchmark/benchmark.h>

#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/message_builder.hpp"
#include "vorlane/rtps/message_receiver.hpp"

namespace {

using namespace vorlane::rtps;

const GuidPrefix kOwn{{0x01, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
const GuidPrefix kPeer{{0x01, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
const EntityId kWriter = entity_ids::make(0, 0, 2, EntityKind::UserWriterNoKey);
const EntityId kReader = entity_ids::make(0, 0, 7, EntityKind::UserReaderNoKey);

// Builds HEARTBEAT then DATA, or DATA alone, as sent from kPeer, so a receiver created with kOwn
// sees a remote sender.
std::vector<std::uint8_t> datagram(bool with_heartbeat) {
  DataSubmessage data;
  data.reader_id = kReader;
  data.writer_id = kWriter;
  data.writer_sn = SequenceNumber{42};
  // 20 header + 4 + 20 DATA fields + 20 payload = 64 bytes.
  data.serialized_payload =
      SharedBytes(build_padded_payload(encapsulation::kCdrLe, std::vector<std::uint8_t>(16, 0xA5)));
  // last_sn matches the DATA's writer_sn of 42.
  HeartbeatSubmessage hb;
  hb.reader_id = kReader;
  hb.writer_id = kWriter;
  hb.first_sn = SequenceNumber{1};
  hb.last_sn = SequenceNumber{42};
  hb.count = 7;
  // The empty locator list is enough here, since only the bytes are used.
  MessageBuilder b(1400, std::make_shared<const std::vector<Locator>>(), kPeer);
  // The HEARTBEAT goes in first, so the two-submessage shape ends with the DATA.
  if (with_heartbeat) b.try_add(submessage_id::kHeartbeat, hb.write_body(true));
  b.try_add(submessage_id::kData, data.write_body(true));
  return std::move(b).finish()->bytes;
}

// Counts datagrams rather than bytes, so the benchmarks compare in datagrams per second; the byte
// counter records which of the two sizes was measured.
void report(benchmark::State& state, std::size_t bytes) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));  // items = datagrams
  state.counters["datagram_bytes"] = static_cast<double>(bytes);
}

void BM_DecodeDatagram(benchmark::State& state) {
  // range(0) is 0 or 1 from Arg, choosing whether the HEARTBEAT is included.
  const auto bytes = datagram(state.range(0) != 0);
  for (auto _ : state) {
    auto d = decode_datagram(bytes);
    benchmark::DoNotOptimize(d);
  }
  report(state, bytes.size());
}
BENCHMARK(BM_DecodeDatagram)->ArgName("heartbeat")->Arg(0)->Arg(1);

void BM_MessageReceiver(benchmark::State& state) {
  const auto bytes = datagram(state.range(0) != 0);
  const MessageReceiver receiver(kOwn);
  for (auto _ : state) {
    // The callback runs once per submessage the receiver hands over; DoNotOptimize on both
    // addresses keeps that work from being dropped.
    auto s = receiver.receive(bytes, [](const ReceiverState& st, const ParsedSubmessage& m) {
      benchmark::DoNotOptimize(&st);
      benchmark::DoNotOptimize(&m);
    });
    benchmark::DoNotOptimize(s);
  }
  report(state, bytes.size());
}
BENCHMARK(BM_MessageReceiver)->ArgName("heartbeat")->Arg(0)->Arg(1);

// Counts the submessages routed to it and accepts every one.
struct Sink : ReceiveEndpoint {
  std::size_t calls = 0;
  bool on_submessage(const ReceiverState&, const ParsedSubmessage&, std::chrono::nanoseconds) override {
    ++calls;
    return true;
  }
};

void BM_EndpointTableDispatch(benchmark::State& state) {
  const auto bytes = datagram(state.range(0) != 0);
  EndpointTable table(kOwn);
  auto sink = std::make_shared<Sink>();
  table.add(kReader, sink);
  // Sixteen more readers whose first entity-id byte is 1, so none equals kReader and the lookup
  // has entries to pass over.
  for (std::uint8_t i = 0; i < 16; ++i)
    table.add(entity_ids::make(1, 0, i, EntityKind::UserReaderNoKey), std::make_shared<Sink>());
  for (auto _ : state) {
    auto s = table.dispatch(bytes, std::chrono::nanoseconds{1});
    benchmark::DoNotOptimize(s);
  }
  report(state, bytes.size());
  // Marks the run as failed when no submessage reached kReader's sink, since a fast result that
  // routes nothing means nothing.
  if (sink->calls == 0) state.SkipWithError("nothing was routed");
}
BENCHMARK(BM_EndpointTableDispatch)->ArgName("heartbeat")->Arg(0)->Arg(1);

}  // namespace
