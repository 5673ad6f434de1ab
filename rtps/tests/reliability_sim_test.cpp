// Protocol properties over many seeds of a lossy, duplicating, reordering network.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include "sim_network.hpp"

namespace vorlane::rtps::sim {
namespace {

// Every seed starts with a fresh writer and reader whose buffer pools are still empty, so megabyte
// samples would make glibc map and unmap memory for every seed and the page faults dominate the run
// time. The endpoints themselves reuse their buffers; only this harness keeps the allocator warm.
const bool kAllocatorTuned = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  return true;
}();

struct Scenario {
  std::size_t readers = 1;
  std::size_t samples = 20;
  std::size_t min_size = 16;
  std::size_t max_size = 200;
  HistoryKind history_kind = HistoryKind::KeepAll;
  std::size_t depth = 0;
  std::size_t max_samples = 1024;
  double max_drop = 0.30;
  double duplicate = 0.05;
  double reorder = 0.25;
  std::chrono::nanoseconds write_interval = 2ms;
  std::chrono::nanoseconds heartbeat_period = 20ms;
  std::chrono::nanoseconds tick_period = 5ms;
  std::chrono::nanoseconds limit = 120s;
  // A reader that is much slower to reach (long delays, more loss) than the others.
  std::optional<ChannelProfile> slow_reader;
  // When set, the writer learns of the last reader only after this many samples (the reader knows
  // the writer from the start, so its first ACKNACK reaches a writer that does not know it yet).
  std::size_t late_reader_after = 0;
  // Loss only on the way to the readers; each seed then checks that the writer resent no more data
  // datagrams than were lost (a repair answers a loss, it does not repeat the whole sample).
  bool repairs_bounded_by_loss = false;
};

struct ReaderRecord {
  std::int64_t last = 0;
  std::size_t count = 0;
};

struct Stats {
  std::uint64_t seeds = 0;
  std::uint64_t datagrams = 0;
  std::uint64_t dropped = 0;
  std::int64_t sim_ms_max = 0;
  std::uint64_t seeds_with_skips = 0;  // a reader got fewer samples than were written
  std::uint64_t gaps = 0;              // GAP submessages that reached a reader
  std::uint64_t data_datagrams = 0;    // writer datagrams carrying DATA or DATA_FRAG, per target
  std::uint64_t first_sends = 0;       // of those, the ones a lossless run would have needed
};

bool carries_data(const OutboundDatagram& d) {
  auto decoded = decode_or_fail(d.bytes);
  if (!decoded) return false;
  for (const auto& sub : decoded->submessages)
    if (std::holds_alternative<DataSubmessage>(sub) || std::holds_alternative<DataFragSubmessage>(sub))
      return true;
  return false;
}

// Runs one seed; returns an empty string when every property held.
std::string run_scenario(const Scenario& sc, std::uint64_t seed, Stats& stats) {
  Network net(seed, {});
  auto& rng = net.rng();
  ChannelProfile profile;
  profile.drop = std::uniform_real_distribution<double>(0, sc.max_drop)(rng);
  profile.duplicate = sc.duplicate;
  profile.reorder = sc.reorder;
  net = Network(seed, profile);
  if (sc.slow_reader) net.set_profile(sc.readers, *sc.slow_reader);
  if (sc.repairs_bounded_by_loss) {
    ChannelProfile to_writer = profile;
    to_writer.drop = 0;
    net.set_profile(0, to_writer);
  }
  std::uint64_t data_datagrams = 0, first_sends = 0;
  auto count_writer_output = [&](const std::vector<OutboundDatagram>& ds) {
    if (!sc.repairs_bounded_by_loss) return;
    for (const auto& d : ds)
      if (carries_data(d)) data_datagrams += d.targets->size();
  };

  ReliableWriterConfig wc;
  wc.history_kind = sc.history_kind;
  wc.history_depth = sc.depth;
  wc.max_samples = sc.max_samples;
  wc.heartbeat_period = sc.heartbeat_period;
  wc.writer_guid = writer_guid();
  auto reader_proxy = [](std::size_t i) {
    ReaderProxy p;
    p.unicast_locators = {port_locator(static_cast<std::uint32_t>(1000 + i))};
    p.remote_reader_guid = reader_guid(static_cast<std::uint8_t>(i));
    return p;
  };
  const std::size_t known = sc.late_reader_after > 0 ? sc.readers - 1 : sc.readers;
  for (std::size_t i = 1; i <= known; ++i) wc.reader_proxies.push_back(reader_proxy(i));
  ReliableWriter writer(wc);

  std::vector<std::unique_ptr<ReliableReader>> readers;
  for (std::size_t i = 1; i <= sc.readers; ++i) {
    ReliableReaderConfig rc;
    rc.reader_guid = reader_guid(static_cast<std::uint8_t>(i));
    WriterProxy wp;
    wp.unicast_locators = {port_locator(1000)};
    wp.remote_writer_guid = writer_guid();
    rc.writer_proxies.push_back(wp);
    rc.assembler_caps.max_sample_size = 2 << 20;
    readers.push_back(std::make_unique<ReliableReader>(rc));
  }
  std::vector<ReaderRecord> records(sc.readers);
  std::map<std::int64_t, std::vector<std::uint8_t>> written;
  std::ostringstream failure;

  auto send_all = [&](const std::vector<OutboundDatagram>& ds, MonotonicTime now) {
    for (const auto& d : ds) net.send(d, now);
  };
  auto check_delivery = [&](std::size_t r, const DeliveredSample& s) {
    ReaderRecord& rec = records[r];
    if (s.sequence_number.value <= rec.last) {
      failure << "reader " << r + 1 << " got " << s.sequence_number.value << " after " << rec.last;
      return;
    }
    auto it = written.find(s.sequence_number.value);
    if (it == written.end() ||
        !std::equal(it->second.begin(), it->second.end(), s.payload.span().begin(), s.payload.span().end())) {
      failure << "reader " << r + 1 << " got wrong bytes for " << s.sequence_number.value;
      return;
    }
    if (s.writer_guid != writer_guid() || !s.source_timestamp ||
        s.source_timestamp->seconds != static_cast<std::int32_t>(s.sequence_number.value)) {
      failure << "reader " << r + 1 << " got wrong metadata for " << s.sequence_number.value;
      return;
    }
    rec.last = s.sequence_number.value;
    ++rec.count;
  };
  auto reader_done = [&](std::size_t r) {
    const WriterProxyState* st = readers[r]->writer_states().data();
    return st->delivered_up_to() == writer.last_sequence_number();
  };

  MonotonicTime now{0};
  MonotonicTime next_write{0};
  MonotonicTime next_tick{0};
  std::size_t count = 0;
  std::uniform_int_distribution<std::size_t> size_dist(sc.min_size, sc.max_size);
  while (now <= sc.limit && failure.str().empty()) {
    while (count < sc.samples && next_write <= now) {
      const std::int64_t sn = writer.last_sequence_number().value + 1;
      auto payload = payload_for(seed, sn, size_dist(rng));
      auto ds = writer.write_stamped(payload, Time{static_cast<std::int32_t>(sn), 0});
      if (!ds) return "write failed: " + ds.error().message();
      count_writer_output(*ds);
      first_sends += ds->size();
      written[sn] = std::move(payload);
      send_all(*ds, now);
      ++count;
      next_write += sc.write_interval;
      if (sc.late_reader_after > 0 && count == sc.late_reader_after)
        writer.add_reader_proxy(reader_proxy(sc.readers));
    }
    net.deliver_due(now, [&](std::size_t to, const std::vector<std::uint8_t>& bytes) {
      if (to == 0) {
        feed_writer(writer, bytes);
      } else {
        for (const auto& s : feed_reader(*readers[to - 1], bytes, now, &stats.gaps))
          check_delivery(to - 1, s);
      }
    });
    if (now >= next_tick) {
      auto ds = writer.tick(now);
      if (!ds) return "writer tick failed: " + ds.error().message();
      count_writer_output(*ds);
      send_all(*ds, now);
      for (auto& r : readers) {
        auto out = r->tick_outbound(now);
        if (!out) return "reader tick failed: " + out.error().message();
        send_all(*out, now);
      }
      next_tick += sc.tick_period;
    }
    if (count == sc.samples) {
      bool all = true;
      for (std::size_t r = 0; r < sc.readers; ++r) all = all && reader_done(r);
      if (all) break;
    }
    MonotonicTime next = next_tick;
    if (auto a = net.next_arrival()) next = std::min(next, *a);
    if (count < sc.samples) next = std::min(next, next_write);
    now = std::max(next, now + 1ns);
  }
  if (!failure.str().empty()) return failure.str();

  // Every sample the writer still holds reached every reader, and nothing is stuck.
  for (std::size_t r = 0; r < sc.readers; ++r) {
    if (!reader_done(r)) {
      std::ostringstream o;
      o << "reader " << r + 1 << " stalled at " << readers[r]->writer_states()[0].delivered_up_to().value
        << " of " << writer.last_sequence_number().value << " (drop " << profile.drop << ")";
      return o.str();
    }
    if (sc.history_kind == HistoryKind::KeepAll && records[r].count != sc.samples) {
      return "reader " + std::to_string(r + 1) + " got " + std::to_string(records[r].count) + " samples";
    }
  }
  if (sc.repairs_bounded_by_loss && data_datagrams - first_sends > net.dropped()) {
    std::ostringstream o;
    o << data_datagrams << " data datagrams for " << first_sends << " needed and " << net.dropped()
      << " lost: repairs resent more than was lost";
    return o.str();
  }
  stats.data_datagrams += data_datagrams;
  stats.first_sends += first_sends;
  for (const auto& rec : records) {
    if (rec.count < sc.samples) {
      ++stats.seeds_with_skips;
      break;
    }
  }
  stats.seeds++;
  stats.datagrams += net.sent();
  stats.dropped += net.dropped();
  stats.sim_ms_max = std::max<std::int64_t>(
      stats.sim_ms_max, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  return {};
}

Stats run_seeds(const char* name, const Scenario& sc, std::uint64_t default_seeds) {
  const SeedRange range = seeds(default_seeds);
  Stats stats;
  for (std::uint64_t seed = range.first; seed < range.first + range.count; ++seed) {
    const std::string failure = run_scenario(sc, seed, stats);
    if (!failure.empty()) {
      ADD_FAILURE() << name << " failed for seed " << seed << " (replay with VORLANE_SIM_SEED=" << seed
                    << "): " << failure;
      return stats;
    }
  }
  std::cout << "[ sim      ] " << name << ": " << stats.seeds << " seeds, " << stats.datagrams
            << " datagrams (" << stats.dropped << " dropped), longest run " << stats.sim_ms_max
            << " ms simulated, " << stats.seeds_with_skips << " seeds with samples skipped, " << stats.gaps
            << " GAPs received\n";
  return stats;
}

TEST(ReliabilitySimulation, SmallSamplesReachEveryReaderOnceAndInOrder) {
  Scenario sc;
  sc.readers = 3;
  sc.samples = 30;
  run_seeds("small samples, 3 readers", sc, 1000);
}

TEST(ReliabilitySimulation, FragmentedSamplesOf64KiBAreReassembled) {
  Scenario sc;
  sc.samples = 3;
  sc.min_size = sc.max_size = 64 * 1024;
  run_seeds("64 KiB samples", sc, 1000);
}

TEST(ReliabilitySimulation, FragmentedSamplesOf1MiBAreReassembled) {
  Scenario sc;
  sc.samples = 1;
  sc.min_size = sc.max_size = 1024 * 1024;
  sc.duplicate = 0.01;
  run_seeds("1 MiB samples", sc, 1000);
}

TEST(ReliabilitySimulation, RepairingA1MiBSampleResendsOnlyWhatWasLost) {
  Scenario sc;
  sc.samples = 1;
  sc.min_size = sc.max_size = 1024 * 1024;
  // Neither duplicates nor late originals: every resent datagram must then answer a loss.
  sc.duplicate = 0;
  sc.reorder = 0;
  sc.repairs_bounded_by_loss = true;
  const Stats stats = run_seeds("1 MiB repairs", sc, 200);
  if (stats.seeds > 0) {
    // 1 MiB in 1344-byte fragments, one datagram each.
    EXPECT_EQ(stats.first_sends, stats.seeds * 781);
    std::cout << "[ sim      ] 1 MiB repairs: " << stats.data_datagrams - stats.first_sends
              << " data datagrams resent for " << stats.dropped << " lost\n";
  }
}

TEST(ReliabilitySimulation, AnUndecodableDatagramFailsTheRunInsteadOfPassingAsLoss) {
  ReliableWriterConfig wc;
  wc.writer_guid = writer_guid();
  ReliableWriter writer(wc);
  ReliableReaderConfig rc;
  rc.reader_guid = reader_guid(1);
  ReliableReader reader(rc);
  // A DATA whose length runs past the datagram, as a faulty encoder would produce.
  std::vector<std::uint8_t> broken = {'R', 'T', 'P', 'S', 2, 5, 1, 0xF0, 0,    0,    0,    0, 0,
                                      0,   0,   0,   0,   0, 0, 0, 0x15, 0x05, 0x40, 0x00, 0, 0};
  EXPECT_NONFATAL_FAILURE((void)feed_reader(reader, broken, MonotonicTime{0}), "undecodable datagram");
  EXPECT_NONFATAL_FAILURE(feed_writer(writer, broken), "undecodable datagram");
}

TEST(ReliabilitySimulation, KeepLastEvictionBeforeASlowReaderYieldsGaps) {
  Scenario sc;
  sc.readers = 2;
  sc.samples = 60;
  sc.history_kind = HistoryKind::KeepLast;
  sc.depth = 8;
  sc.write_interval = 1ms;
  ChannelProfile slow;
  slow.drop = 0.3;
  slow.reorder = 1.0;
  slow.base_delay = 30ms;
  slow.max_extra_delay = 80ms;
  sc.slow_reader = slow;
  const Stats stats = run_seeds("keep-last 8, slow reader", sc, 1000);
  // The scenario must really evict ahead of the slow reader, or it proves nothing.
  if (stats.seeds > 20) {
    EXPECT_GT(stats.seeds_with_skips, stats.seeds / 10);
    EXPECT_GT(stats.gaps, stats.seeds);
  }
}

TEST(ReliabilitySimulation, AReaderJoiningLateCatchesUp) {
  for (HistoryKind kind : {HistoryKind::KeepAll, HistoryKind::KeepLast}) {
    Scenario sc;
    sc.readers = 2;
    sc.samples = 40;
    sc.late_reader_after = 15;
    sc.history_kind = kind;
    sc.depth = 8;
    run_seeds(kind == HistoryKind::KeepAll ? "late reader, keep-all" : "late reader, keep-last 8", sc, 500);
  }
}

}  // namespace
}  // namespace vorlane::rtps::sim
