/*
 * Implements the receive side of a reliable reader. For each matched writer it keeps a
 * WriterProxyState holding the proxy's sequence bookkeeping, a reorder buffer, a fragment
 * assembler and an optional time when an acknowledgement falls due. The handlers for DATA,
 * DATA_FRAG, HEARTBEAT and GAP update that state through accept_change and collect_in_order_for.
 * Each returns the samples that have become deliverable, in sequence order. delivered_up_to only
 * grows, and state at or below it is pruned after every collection. tick_outbound, called with the
 * current time, turns due acknowledgements into NACK_FRAG and ACKNACK datagrams once the
 * configured delay has passed.
 */
#include "vorlane/rtps/reliable_reader.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "vorlane/foundation/log.hpp"

namespace vorlane::rtps {

namespace {

// Keeps next = delivered + 1 and run ends + 1 clear of overflow whatever a writer announces.
constexpr std::int64_t kMaxSequence = std::numeric_limits<std::int64_t>::max() - 1;

// Numbers outside 1 to kMaxSequence are dropped by the data handlers and skipped in GAP bitmaps.
bool valid_sn(SequenceNumber sn) {
  return sn.value >= 1 && sn.value <= kMaxSequence;
}

// Diagnostic counters stop at the maximum instead of wrapping to zero.
void saturating_inc(std::uint64_t& v) {
  if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
}

}  // namespace

ReliableReader::ReliableReader(ReliableReaderConfig config)
    : guid_(config.reader_guid),
      vendor_(config.vendor_id),
      acknack_delay_(config.acknack_response_delay),
      max_samples_(config.max_samples),
      caps_(config.assembler_caps) {
  // A reader configured with a zero pending cap aborts during construction, after logging, instead
  // of running with an assembler that can hold no pending sample.
  if (caps_.max_pending_sns == 0) {
    foundation::log_line(foundation::LogLevel::Error,
                         "assembler_caps.max_pending_sns must be > 0; use a Best-Effort reader or increase "
                         "the cap to actually "
                         "accept fragmented samples");
    std::abort();
  }
  // Proxies given at construction start with no acknowledgement due; unlike with add_writer_proxy,
  // one is first scheduled by a heartbeat that needs it.
  for (auto& proxy : config.writer_proxies) {
    states_.push_back(WriterProxyState{ReorderBuffer(HistoryKind::KeepAll, 0, max_samples_), std::move(proxy),
                                       std::nullopt, FragmentAssembler(caps_)});
  }
}

void ReliableReader::add_writer_proxy(WriterProxy proxy) {
  auto it = std::find_if(states_.begin(), states_.end(), [&](const WriterProxyState& s) {
    return s.proxy.remote_writer_guid == proxy.remote_writer_guid;
  });
  // A known writer keeps its sequence state, buffer and assembler, and only its locators are
  // replaced, so re-adding a writer loses no samples.
  if (it != states_.end()) {
    it->proxy.unicast_locators = std::move(proxy.unicast_locators);
    it->proxy.multicast_locators = std::move(proxy.multicast_locators);
  } else {
    states_.push_back(WriterProxyState{ReorderBuffer(HistoryKind::KeepAll, 0, max_samples_), std::move(proxy),
                                       std::nullopt, FragmentAssembler(caps_)});
    it = std::prev(states_.end());
  }
  // A due time of zero makes the next tick_outbound whose now is at least the delay send an
  // ACKNACK. An already pending due time is left as it is.
  if (!it->acknack_due) it->acknack_due = MonotonicTime{0};
}

bool ReliableReader::remove_writer_proxy(const Guid& writer) {
  // Returns true when a state for that writer was removed, along with its buffered samples and
  // fragments.
  return std::erase_if(states_,
                       [&](const WriterProxyState& s) { return s.proxy.remote_writer_guid == writer; }) > 0;
}

const WriterProxyState* ReliableReader::writer_state(const Guid& writer) const {
  for (const auto& s : states_)
    if (s.proxy.remote_writer_guid == writer) return &s;
  return nullptr;
}

WriterProxyState* ReliableReader::find_state(const GuidPrefix& prefix, EntityId writer) {
  const Guid g{prefix, writer};
  for (auto& s : states_)
    if (s.proxy.remote_writer_guid == g) return &s;
  // Counts each submessage from a writer without a proxy; the calling handler then ignores it.
  saturating_inc(unknown_writer_count_);
  return nullptr;
}

// ---- delivery ----------------------------------------------------------------------------------

void ReliableReader::emit(const WriterProxyState& s, ReceivedChange&& c, Samples& out) const {
  out.push_back(DeliveredSample{std::move(c.payload), c.sequence_number, s.proxy.remote_writer_guid,
                                c.key_hash, c.change_kind, c.timestamp});
}

void ReliableReader::accept_change(WriterProxyState& s, ReceivedChange change, Samples& out) {
  WriterProxy& p = s.proxy;
  const SequenceNumber sn = change.sequence_number;
  // With delivered_up_to at 4, sn 5 goes out here at once, while sn 7 would go to the reorder
  // buffer instead.
  if (sn == p.delivered_up_to + 1) {
    // The next one goes straight out: a reorder buffer full of later samples must never block it.
    p.received.insert(sn);
    if (sn > p.highest_received) p.highest_received = sn;
    emit(s, std::move(change), out);
    p.delivered_up_to = sn;
  } else if (s.reorder_buffer.insert_returning_evicted(std::move(change))) {
    // Marked received only once held: a refused sample stays missing and is asked for again.
    if (sn >= p.first_available) p.received.insert(sn);
    if (sn > p.highest_received) p.highest_received = sn;
  }
  // Runs after a direct delivery too, because delivering 5 may unblock 6 and 7 already held.
  collect_in_order_for(s, out);
}

void ReliableReader::collect_in_order_for(WriterProxyState& s, Samples& out) {
  WriterProxy& p = s.proxy;
  // A lossy proxy lets delivery skip missing numbers up to the lowest held sample.
  const bool lossy = lossy_for(s);
  // Each round delivers a buffered sample or jumps; a jump ends at an irrelevant run's end, below
  // first available, or right before a held sample (then delivered next). So rounds stay below
  // 2 x held + runs + 2 and this bound is never reached.
  std::size_t budget = 2 * s.reorder_buffer.size() + p.irrelevant.run_count() + 4;
  while (budget-- > 0 && p.delivered_up_to.value < kMaxSequence) {
    const SequenceNumber next = p.delivered_up_to + 1;
    const auto lowest_held = s.reorder_buffer.min_sn();
    if (lowest_held && *lowest_held == next) {
      emit(s, std::move(*s.reorder_buffer.take(next)), out);
      p.delivered_up_to = next;
      continue;
    }
    std::optional<SequenceNumber> target;
    // With delivered 3, first_available 10 and nothing held, target is 9. If 6 were held, the
    // guard below lowers the target to 5, and 6 is emitted in the next round.
    if (next < p.first_available) {
      target = p.first_available - 1;
    } else if (auto run = p.irrelevant.run_containing(next)) {
      target = run->second;
    } else if (lossy && lowest_held) {
      target = *lowest_held - 1;
    }
    if (!target) break;
    // Never jump over a sample we hold.
    if (lowest_held && *lowest_held <= *target) *target = *lowest_held - 1;
    if (*target < next) break;
    p.delivered_up_to = *target;
  }
  // Everything at or below delivered_up_to is settled, so its records, buffered copies and partial
  // fragments are released.
  p.received.erase_up_to(p.delivered_up_to);
  p.irrelevant.erase_up_to(p.delivered_up_to);
  s.reorder_buffer.remove_up_to(p.delivered_up_to);
  s.assembler.drop_up_to(p.delivered_up_to);
}

void ReliableReader::mark_irrelevant(WriterProxyState& s, SequenceNumber lo, SequenceNumber hi) {
  WriterProxy& p = s.proxy;
  // Already delivered numbers are not recorded: with delivered 7, a range of 3 to 9 stores 8 to 9.
  lo = std::max(lo, p.delivered_up_to + 1);
  hi = std::min(hi, SequenceNumber{kMaxSequence});
  if (lo > hi) return;
  p.irrelevant.insert(lo, hi);
  s.assembler.drop_range(lo, hi);
  // Over the run cap, the highest runs are removed first, and their numbers lose the irrelevant
  // mark.
  while (p.irrelevant.run_count() > kMaxIrrelevantRuns) {
    const auto top = std::prev(p.irrelevant.runs().end());
    p.irrelevant.erase(SequenceNumber{top->first}, SequenceNumber{top->second});
  }
}

// ---- handlers ----------------------------------------------------------------------------------

ReliableReader::Samples ReliableReader::handle_data(const GuidPrefix& writer_prefix,
                                                    const DataSubmessage& data,
                                                    std::optional<Time> timestamp) {
  Samples out;
  WriterProxyState* s = find_state(writer_prefix, data.writer_id);
  if (!s) return out;
  WriterProxy& p = s->proxy;
  const SequenceNumber sn = data.writer_sn;
  // A number that is invalid, already delivered, already received or irrelevant produces no sample
  // and no state change.
  if (!valid_sn(sn) || sn <= p.delivered_up_to || p.received.contains(sn) || p.irrelevant.contains(sn))
    return out;

  std::uint8_t kind = change_kind::kAlive;
  // Status info counts whenever inline QoS carries it: Fast DDS sends a dispose or unregister as
  // inline QoS alone, without the key flag or a payload. Longer values are read like the codec does.
  const std::uint8_t bits = static_cast<std::uint8_t>(data.status_info().value_or(0) & 0x03);
  if (data.key_flag || bits != 0) {
    if (bits == 0) {
      // Key-only without a lifecycle change: nothing for the application, but it fills its slot.
      if (sn >= p.first_available) mark_irrelevant(*s, sn, sn);
      // When the key-only change is next in line, the counter moves past it here, and collection
      // continues from the following number.
      if (sn == p.delivered_up_to + 1) p.delivered_up_to = sn;
      collect_in_order_for(*s, out);
      return out;
    }
    kind = bits == 0x01   ? change_kind::kDisposed
           : bits == 0x02 ? change_kind::kUnregistered
                          : change_kind::kDisposedUnregistered;
  }
  // The payload is passed on even for lifecycle changes, which may carry none.
  accept_change(*s, ReceivedChange{sn, data.serialized_payload, data.key_hash(), kind, timestamp}, out);
  return out;
}

ReliableReader::Samples ReliableReader::handle_data_frag(const GuidPrefix& writer_prefix,
                                                         const DataFragSubmessage& frag, MonotonicTime,
                                                         std::optional<Time> timestamp) {
  Samples out;
  WriterProxyState* s = find_state(writer_prefix, frag.writer_id);
  if (!s) return out;
  WriterProxy& p = s->proxy;
  const SequenceNumber sn = frag.writer_sn;
  if (!valid_sn(sn)) return out;
  // Late fragments for a settled number are counted separately from unknown-writer traffic.
  if (sn <= p.delivered_up_to || p.received.contains(sn) || p.irrelevant.contains(sn)) {
    saturating_inc(duplicate_data_frag_count_);
    return out;
  }
  // Yields a sample only when this fragment completes it; until then nothing is delivered.
  auto sample = s->assembler.insert_shared(frag);
  if (!sample) return out;
  // Reassembled samples are always delivered as alive with no key hash.
  accept_change(*s, ReceivedChange{sn, std::move(*sample), std::nullopt, change_kind::kAlive, timestamp},
                out);
  return out;
}

ReliableReader::Samples ReliableReader::handle_heartbeat(const GuidPrefix& writer_prefix,
                                                         const HeartbeatSubmessage& hb, MonotonicTime now) {
  Samples out;
  WriterProxyState* s = find_state(writer_prefix, hb.writer_id);
  if (!s || hb.liveliness_flag) return out;
  WriterProxy& p = s->proxy;
  // Clamped so that negative or oversized announcements cannot push state outside 0 to
  // kMaxSequence.
  const SequenceNumber first = std::clamp(hb.first_sn, SequenceNumber{0}, SequenceNumber{kMaxSequence});
  const SequenceNumber last = std::clamp(hb.last_sn, SequenceNumber{0}, SequenceNumber{kMaxSequence});
  // first_available only rises, and records below the new value are dropped.
  if (first > p.first_available) {
    p.first_available = first;
    p.received.erase_up_to(first - 1);
    p.irrelevant.erase_up_to(first - 1);
  }
  if (last > p.last_available) p.last_available = last;
  if (!lossy_for(*s)) {
    bool incomplete = false;
    for (const auto& [sn, buffer] : s->assembler.pending()) incomplete = incomplete || !buffer.complete();
    // An acknowledgement is needed when the final flag is clear, when something is missing, or
    // when a fragmented sample is unfinished. An earlier due time is not moved.
    const bool needed = !hb.final_flag || !p.nothing_missing() || incomplete;
    if (needed && !s->acknack_due) s->acknack_due = now;
  }
  // A raised first_available may release buffered samples now.
  collect_in_order_for(*s, out);
  return out;
}

ReliableReader::Samples ReliableReader::handle_gap(const GuidPrefix& writer_prefix,
                                                   const GapSubmessage& gap) {
  Samples out;
  WriterProxyState* s = find_state(writer_prefix, gap.writer_id);
  if (!s) return out;
  // A list base below the start (a GAP "backwards") contributes no stretch, only its bits.
  if (gap.gap_list.bitmap_base > gap.gap_start)
    mark_irrelevant(*s, gap.gap_start, gap.gap_list.bitmap_base - 1);
  // With start 10 and base 14, the call above marks 10 to 13, and the loop then marks each set bit
  // from 14 on.
  const auto& set = gap.gap_list;
  // Bits are read only up to kMaxBits, whatever num_bits claims.
  for (std::uint32_t i = 0; i < set.num_bits && i < SequenceNumberSet::kMaxBits; ++i) {
    // Stops before base + i would exceed kMaxSequence, which also prevents signed overflow.
    if (set.bitmap_base.value > kMaxSequence - static_cast<std::int64_t>(i)) break;
    const SequenceNumber sn = set.bitmap_base + i;
    if (valid_sn(sn) && set.contains(sn)) mark_irrelevant(*s, sn, sn);
  }
  collect_in_order_for(*s, out);
  return out;
}

// ---- acknowledgements --------------------------------------------------------------------------

WireResult<std::vector<OutboundDatagram>> ReliableReader::tick_outbound(MonotonicTime now) {
  std::vector<OutboundDatagram> out;
  for (auto& s : states_) {
    if (!s.acknack_due) continue;
    // A due time later than now counts as zero elapsed.
    const auto elapsed = now > *s.acknack_due ? now - *s.acknack_due : std::chrono::nanoseconds(0);
    if (elapsed < acknack_delay_) continue;
    // Cleared before the lossy check, so a best-effort proxy's due time is dropped without
    // anything being sent.
    s.acknack_due.reset();
    // Best-effort peers neither expect nor answer acknowledgements.
    if (lossy_for(s)) continue;
    const WriterProxy& p = s.proxy;
    // One shared locator list serves every datagram built for this writer in this tick.
    const auto targets = std::make_shared<const std::vector<Locator>>(p.unicast_locators);
    const GuidPrefix& writer_prefix = p.remote_writer_guid.prefix;

    // Sends one NACK_FRAG per incomplete sample, each with a fresh count.
    for (const auto& [sn, buffer] : s.assembler.pending()) {
      if (buffer.complete()) continue;
      NackFragSubmessage nf;
      nf.reader_id = guid_.entity_id;
      nf.writer_id = p.remote_writer_guid.entity_id;
      nf.writer_sn = sn;
      nf.fragment_number_state = s.assembler.missing_fragments(sn);
      nf.count = ++nackfrag_count_;
      auto bytes =
          wrap_to_writer(guid_.prefix, writer_prefix, submessage_id::kNackFrag, nf.write_body(true), vendor_);
      if (!bytes) return std::unexpected(bytes.error());
      out.push_back(OutboundDatagram{std::move(*bytes), targets});
    }

    AckNackSubmessage ack;
    ack.reader_id = guid_.entity_id;
    ack.writer_id = p.remote_writer_guid.entity_id;
    // Only missing numbers from base to base + kMaxBits - 1 fit in the set; the first number
    // beyond that range ends the loop.
    const SequenceNumber base = p.acknack_base();
    ack.reader_sn_state = SequenceNumberSet::empty_at(base);
    const auto missing = p.missing_changes(SequenceNumberSet::kMaxBits);
    for (SequenceNumber m : missing) {
      if (m - base >= static_cast<std::int64_t>(SequenceNumberSet::kMaxBits)) break;
      // A sample under reassembly was asked for fragment by fragment above: its bit would make the
      // writer send the whole sample again.
      if (s.assembler.pending().contains(m)) continue;
      ack.reader_sn_state.insert(m);
    }
    ack.count = ++acknack_count_;
    // Final only when nothing is missing and the writer has announced at least one sample; a
    // writer that has announced nothing gets a non-final ACKNACK.
    ack.final_flag = missing.empty() && p.last_available > SequenceNumber{0};
    auto bytes =
        wrap_to_writer(guid_.prefix, writer_prefix, submessage_id::kAckNack, ack.write_body(true), vendor_);
    if (!bytes) return std::unexpected(bytes.error());
    out.push_back(OutboundDatagram{std::move(*bytes), targets});
  }
  return out;
}

}  // namespace vorlane::rtps
