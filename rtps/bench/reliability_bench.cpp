// In-memory writer -> reader throughput without loss: every datagram the writer returns is decoded
// and handed to the reader, as the receive path would.

#include <benchmark/benchmark.h>

#include <deque>
#include <vector>

#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/reliable_reader.hpp"
#include "vorlane/rtps/reliable_writer.hpp"

namespace {

using namespace vorlane::rtps;

GuidPrefix prefix(std::uint8_t id) {
  GuidPrefix p;
  p.bytes.fill(0x22);
  p.bytes[11] = id;
  return p;
}

// range(0): sample size; range(1): delivered samples the application still holds (a notification
// backlog), which keeps their buffers from coming back to the reassembly pool.
void WriterToReader(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const auto backlog = static_cast<std::size_t>(state.range(1));
  std::deque<SharedBytes> held;
  const Guid writer_guid{prefix(1), EntityId{{0, 0, 1}, EntityKind::UserWriterNoKey}};
  const Guid reader_guid{prefix(2), EntityId{{0, 0, 2}, EntityKind::UserReaderNoKey}};

  ReliableWriterConfig wc;  // the runtime's user writer settings
  wc.writer_guid = writer_guid;
  ReaderProxy rp;
  rp.unicast_locators = {Locator::udp_v4({127, 0, 0, 1}, 7411)};
  rp.remote_reader_guid = reader_guid;
  wc.reader_proxies = {rp};
  ReliableWriter writer(wc);

  ReliableReaderConfig rc;  // the runtime's user reader settings
  rc.reader_guid = reader_guid;
  rc.assembler_caps.max_sample_size = 2 << 20;
  WriterProxy wp;
  wp.unicast_locators = {Locator::udp_v4({127, 0, 0, 1}, 7410)};
  wp.remote_writer_guid = writer_guid;
  rc.writer_proxies = {wp};
  ReliableReader reader(rc);

  std::vector<std::uint8_t> payload(size, 0x5A);
  std::size_t delivered = 0;
  auto take = [&](ReliableReader::Samples samples) {
    for (auto& s : samples) {
      ++delivered;
      if (backlog == 0) continue;
      held.push_back(std::move(s.payload));
      if (held.size() > backlog) held.pop_front();
    }
  };
  MonotonicTime now{0};
  for (auto _ : state) {
    auto out = writer.write_stamped(payload, Time{1, 0});
    if (!out) {
      state.SkipWithError("write failed");
      break;
    }
    for (const auto& d : *out) {
      auto decoded = decode_datagram(d.bytes);
      if (!decoded) {
        state.SkipWithError("decode failed");
        return;
      }
      std::optional<Time> ts;
      for (const auto& sub : decoded->submessages) {
        if (const auto* t = std::get_if<InfoTimestamp>(&sub)) {
          ts = t->timestamp;
        } else if (const auto* data = std::get_if<DataSubmessage>(&sub)) {
          take(reader.handle_data(decoded->header.guid_prefix, *data, ts));
        } else if (const auto* frag = std::get_if<DataFragSubmessage>(&sub)) {
          take(reader.handle_data_frag(decoded->header.guid_prefix, *frag, now, ts));
        }
      }
    }
  }
  if (delivered != static_cast<std::size_t>(state.iterations())) state.SkipWithError("samples were lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
  state.SetBytesProcessed(static_cast<std::int64_t>(delivered * size));
}
BENCHMARK(WriterToReader)
    ->ArgNames({"size", "held"})
    ->Args({64, 0})
    ->Args({1024, 0})
    ->Args({64 * 1024, 0})
    ->Args({1024 * 1024, 0})
    ->Args({1024 * 1024, 4})    // within the reassembly pool
    ->Args({1024 * 1024, 16});  // beyond it: fresh buffers again

}  // namespace
