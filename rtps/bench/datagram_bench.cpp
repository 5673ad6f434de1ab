// A user datagram as the data path sees it: INFO_TS, DATA with a 256-byte payload, HEARTBEAT.
#include <benchmark/benchmark.h>

#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/message_builder.hpp"

namespace {

using namespace vorlane::rtps;

// The header prefix given to MessageBuilder in build(), so every datagram this file times carries
// it as its source.
const GuidPrefix kOwn{{0x01, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
const GuidPrefix kPeer{{0x01, 0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
const EntityId kWriter = entity_ids::make(0, 0, 2, EntityKind::UserWriterNoKey);
const EntityId kReader = entity_ids::make(0, 0, 7, EntityKind::UserReaderNoKey);

// Holds the submessage contents built once, so each build() only encodes and frames them; targets
// is a shared pointer handed to every MessageBuilder.
struct Parts {
  std::array<std::uint8_t, 12> info_ts = encode_info_ts(Time{1765620000, 0x40000000});
  DataSubmessage data;
  HeartbeatSubmessage hb;
  LocatorList targets =
      std::make_shared<const std::vector<Locator>>(std::vector{Locator::udp_v4({127, 0, 0, 1}, 7411)});

  Parts() {
    data.reader_id = kReader;
    data.writer_id = kWriter;
    data.writer_sn = SequenceNumber{42};
    // 252 bytes of payload behind the encapsulation header make up the 256-byte payload the
    // datagram carries.
    data.serialized_payload =
        SharedBytes(build_padded_payload(encapsulation::kCdrLe, std::vector<std::uint8_t>(252, 0xA5)));
    hb.reader_id = kReader;
    hb.writer_id = kWriter;
    hb.first_sn = SequenceNumber{1};
    hb.last_sn = SequenceNumber{42};
    hb.count = 7;
  }

  // Builds a fresh MessageBuilder each call with a 1400-byte limit, which the three submessages
  // fit inside.
  OutboundDatagram build() const {
    MessageBuilder b(1400, targets, kOwn);
    // The first four bytes of the encoded INFO_TS are skipped: the builder writes the submessage
    // header itself from the id and flags given.
    b.try_add_submessage_split(submessage_id::kInfoTs, 0x01, std::span(info_ts).subspan(4));
    b.try_add(submessage_id::kData, data.write_body(true));
    b.try_add(submessage_id::kHeartbeat, hb.write_body(true));
    return *std::move(b).finish();
  }
};

void BM_DecodeUserDatagram(benchmark::State& state) {
  Parts parts;
  // Encoded once outside the loop, so only decode_datagram is timed.
  const auto bytes = parts.build().bytes;
  for (auto _ : state) {
    auto d = decode_datagram(bytes);
    benchmark::DoNotOptimize(d);
  }
  // Throughput is iterations times the one datagram's size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["datagram_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeUserDatagram);

void BM_BuildUserDatagram(benchmark::State& state) {
  Parts parts;
  for (auto _ : state) {
    // Each iteration pays for the builder's construction as well as the encoding.
    auto d = parts.build();
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_BuildUserDatagram);

}  // namespace
