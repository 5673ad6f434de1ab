// A reader facing a hostile writer keeps memory within its caps and keeps serving an honest one.

#include <gtest/gtest.h>

#include <iostream>
#include <limits>
#include <random>

#include "sim_network.hpp"

namespace vorlane::rtps::sim {
namespace {

// Built from prefix_of(66) and entity key {0,0,9}, distinct from the honest writer_guid(), so the
// reader keeps a separate WriterProxyState for it.
Guid hostile_guid() {
  return {prefix_of(66), EntityId{{0, 0, 9}, EntityKind::UserWriterNoKey}};
}

// Hostile values may sit at the ends of the range; the test itself must not overflow on them.
std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // On overflow the result saturates on the side of b's sign: add(max, 5) gives max, add(min, -5)
  // gives min.
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Three of the six cases land in [near-100, near+499]; the others give any 64-bit value, about
// 2^40, or within 2 of the maximum.
std::int64_t pick_sn(std::mt19937_64& rng, std::int64_t near) {
  switch (rng() % 6) {
    case 0:
      // Reinterpreting the unsigned draw reaches negative sequence numbers too.
      return static_cast<std::int64_t>(rng());  // anything, negative included
    case 1:
      return (std::int64_t{1} << 40) + static_cast<std::int64_t>(rng() % 1000);
    case 2:
      return std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(rng() % 3);
    default:
      return add(near, static_cast<std::int64_t>(rng() % 600) - 100);
  }
}

// One hostile submessage: inconsistent fragments, numbers far ahead, GAPs backwards, ...
ReliableReader::Samples hostile_step(ReliableReader& reader, std::mt19937_64& rng, MonotonicTime now) {
  const GuidPrefix prefix = hostile_guid().prefix;
  const EntityId writer = hostile_guid().entity_id;
  // Anchors the picks at what the reader has delivered for this writer, so some submessages land
  // right around its real position rather than only far away.
  const std::int64_t near = reader.writer_state(hostile_guid())->delivered_up_to().value;
  switch (rng() % 4) {
    case 0: {
      DataSubmessage d;
      d.writer_id = writer;
      d.writer_sn = SequenceNumber{pick_sn(rng, near)};
      d.key_flag = rng() % 4 == 0;
      d.serialized_payload = SharedBytes(std::vector<std::uint8_t>(rng() % 64, 0xEE));
      return reader.handle_data(prefix, d, std::nullopt);
    }
    case 1: {
      // Fragment sizes include 0 and the 16-bit maximum, sample sizes 0 and the 32-bit maximum, so
      // edge values reach the assembler's arithmetic.
      static constexpr std::uint16_t kSizes[] = {0, 1, 7, 100, 1344, 65535};
      static constexpr std::uint32_t kSamples[] = {0, 1, 1000, 100000, 2u << 20, 0xFFFFFFFFu};
      DataFragSubmessage f;
      f.writer_id = writer;
      // Two thirds of the time the number is 1 to 8 past delivered, so fragments pile up as
      // pending samples the assembler has to cap.
      f.writer_sn = SequenceNumber{rng() % 3 == 0 ? pick_sn(rng, near)
                                                  : add(near, 1 + static_cast<std::int64_t>(rng() % 8))};
      f.fragment_size = kSizes[rng() % 6];
      f.sample_size = rng() % 2 ? kSamples[rng() % 6] : static_cast<std::uint32_t>(rng() % 300000);
      f.fragment_starting_num =
          rng() % 5 == 0 ? static_cast<FragmentNumber>(rng()) : static_cast<FragmentNumber>(rng() % 300);
      // Zero to three fragments claimed, with up to 2999 bytes that need not agree with
      // fragment_size times that count.
      f.fragments_in_submessage = static_cast<std::uint16_t>(rng() % 4);
      f.fragment_bytes = SharedBytes(std::vector<std::uint8_t>(rng() % 3000, 0xAB));
      return reader.handle_data_frag(prefix, f, now, std::nullopt);
    }
    case 2: {
      HeartbeatSubmessage h;
      h.writer_id = writer;
      h.first_sn = SequenceNumber{pick_sn(rng, near)};
      // Half the time first equals last; otherwise last is drawn separately and may fall below
      // first.
      h.last_sn = SequenceNumber{rng() % 2 ? pick_sn(rng, near) : h.first_sn.value};
      h.final_flag = rng() % 2;
      h.liveliness_flag = rng() % 8 == 0;
      return reader.handle_heartbeat(prefix, h, now);
    }
    default: {
      GapSubmessage g;
      g.writer_id = writer;
      g.gap_start = SequenceNumber{pick_sn(rng, near)};
      // A third of the time the bitmap base sits up to 49 below gap_start, running backwards
      // against the gap.
      const std::int64_t base = rng() % 3 == 0
                                    ? add(g.gap_start.value, -static_cast<std::int64_t>(rng() % 50))
                                    : pick_sn(rng, near);
      g.gap_list = SequenceNumberSet::empty_at(SequenceNumber{base});
      const int bits = static_cast<int>(rng() % 40);
      // Up to 39 offsets, each up to 255 past base; whether each insert succeeds is ignored.
      for (int i = 0; i < bits; ++i)
        (void)g.gap_list.insert(SequenceNumber{add(base, static_cast<std::int64_t>(rng() % 256))});
      return reader.handle_gap(prefix, g);
    }
  }
}

// Returns an empty string on success, otherwise a description of the first failure.
std::string run_hostile(std::uint64_t seed) {
  ChannelProfile profile;
  profile.drop = 0.2;
  profile.duplicate = 0.05;
  profile.reorder = 0.2;
  // Only honest traffic crosses this lossy network; hostile submessages go straight into the
  // reader.
  Network net(seed, profile);
  auto& rng = net.rng();

  ReliableWriterConfig wc;
  wc.writer_guid = writer_guid();
  // KeepAll keeps every honest sample available for resending after the 20% drop.
  wc.history_kind = HistoryKind::KeepAll;
  wc.heartbeat_period = std::chrono::milliseconds(20);
  ReaderProxy rp;
  rp.unicast_locators = {port_locator(1001)};
  rp.remote_reader_guid = reader_guid(1);
  wc.reader_proxies = {rp};
  ReliableWriter writer(wc);

  ReliableReaderConfig rc;
  rc.reader_guid = reader_guid(1);
  rc.max_samples = 32;
  rc.assembler_caps = {4, 200000, 65535};
  WriterProxy honest;
  honest.unicast_locators = {port_locator(1000)};
  honest.remote_writer_guid = writer_guid();
  WriterProxy hostile;
  hostile.unicast_locators = {port_locator(1000)};  // its ACKNACKs go nowhere useful
  hostile.remote_writer_guid = hostile_guid();
  rc.writer_proxies = {honest, hostile};
  ReliableReader reader(rc);

  const std::size_t samples = 20;
  std::int64_t honest_last = 0, hostile_last = 0;
  std::string failure;
  // Per-writer ordering check: sequence numbers delivered from the same writer must strictly
  // increase.
  auto take = [&](const ReliableReader::Samples& got) {
    for (const auto& s : got) {
      // Anything not from the honest writer is checked against hostile_last.
      std::int64_t& last = s.writer_guid == writer_guid() ? honest_last : hostile_last;
      if (s.sequence_number.value <= last)
        failure = "delivered out of order: " + std::to_string(s.sequence_number.value);
      last = s.sequence_number.value;
    }
  };
  // Run after every step, so a cap exceeded even briefly between ticks is caught.
  auto check_caps = [&]() {
    const WriterProxyState* h = reader.writer_state(hostile_guid());
    if (h->reorder_buffer.size() > rc.max_samples) failure = "reorder buffer over its cap";
    if (h->assembler.pending().size() > rc.assembler_caps.max_pending_sns)
      failure = "too many pending samples";
    // Allows each pending sample its max size plus 8192 bytes of slack: 4 × (200000 + 8192) =
    // 832768 with these caps.
    if (h->assembler.pending_bytes() >
        rc.assembler_caps.max_pending_sns * (rc.assembler_caps.max_sample_size + 8192))
      failure = "pending fragment bytes over the cap";
    if (h->proxy.irrelevant.run_count() > ReliableReader::kMaxIrrelevantRuns)
      failure = "irrelevant runs over the cap";
    // Received runs may exceed max_samples by one before counting as growth without bound.
    if (h->proxy.received.run_count() > rc.max_samples + 1) failure = "received runs grow without bound";
  };

  MonotonicTime now{0};
  std::size_t written = 0;
  // At most 4000 one-millisecond steps, ending early on the first failure.
  for (int step = 0; step < 4000 && failure.empty(); ++step) {
    now += std::chrono::milliseconds(1);
    // One honest write every third step until 20 are written.
    if (written < samples && step % 3 == 0) {
      auto ds =
          writer.write_stamped(payload_for(seed, writer.last_sequence_number().value + 1, 64), std::nullopt);
      if (!ds) return "write failed";
      for (const auto& d : *ds) net.send(d, now);
      ++written;
    }
    // Three hostile submessages per step, fed without loss; what they deliver still goes through
    // the ordering check.
    for (int k = 0; k < 3; ++k) take(hostile_step(reader, rng, now));
    net.deliver_due(now, [&](std::size_t to, const std::vector<std::uint8_t>& bytes) {
      // Destination 0 is the writer; anything else goes to the reader.
      if (to == 0)
        feed_writer(writer, bytes);
      else
        take(feed_reader(reader, bytes, now));
    });
    // Every fifth step both sides run their timers and their output is sent.
    if (step % 5 == 0) {
      auto w = writer.tick(now);
      auto r = reader.tick_outbound(now);
      if (!w || !r) return "tick failed";
      for (const auto& d : *w) net.send(d, now);
      for (const auto& d : *r)
        if ((*d.targets)[0].port == 1000) net.send(d, now);
    }
    check_caps();
    // Keeps going until past step 500 even after all honest samples arrived, so hostile traffic
    // keeps pressing on the caps.
    if (written == samples && honest_last == static_cast<std::int64_t>(samples) && step > 500) break;
  }
  if (!failure.empty()) return failure;
  // Caps held, but the honest writer did not reach all 20 samples.
  if (honest_last != static_cast<std::int64_t>(samples))
    return "honest writer stalled at " + std::to_string(honest_last);
  return {};
}

TEST(ReliabilitySimulation, HostileWriterStaysWithinCapsAndDoesNotHurtOthers) {
  const SeedRange range = seeds(1000);
  for (std::uint64_t seed = range.first; seed < range.first + range.count; ++seed) {
    const std::string failure = run_hostile(seed);
    if (!failure.empty()) {
      ADD_FAILURE() << "hostile writer failed for seed " << seed << " (replay with VORLANE_SIM_SEED=" << seed
                    << "): " << failure;
      // Stops at the first failing seed so the output names one seed to replay.
      return;
    }
  }
  std::cout << "[ sim      ] hostile writer: " << range.count << " seeds\n";
}

}  // namespace
}  // namespace vorlane::rtps::sim
