/*
 * Implements the writer side of reliable RTPS delivery: samples are numbered and stored in a
 * history cache, then encoded as DATA or DATA_FRAG datagrams for each reader proxy, with HEARTBEAT
 * and GAP submessages telling readers what is held. A write goes through stage_sample, which
 * numbers and inserts the change and recycles buffers of evicted changes through a pool. It then
 * moves each proxy's highest_sent, so only proxies that were just below the new number get it at
 * once. ACKNACK and NACKFRAG handling records acknowledgements and queues repairs on the proxy,
 * which tick later serves along with periodic heartbeats. Fragmentation is chosen once per change,
 * at its first send, and kept on the change so repairs cut the same fragments.
 */
#include "vorlane/rtps/reliable_writer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vorlane/foundation/log.hpp"
#include "vorlane/monitor/dds_metrics.hpp"

namespace vorlane::rtps {

namespace {

constexpr std::uint8_t kFlagsData = 0x01 | DataSubmessage::kFlagData;  // E | D
// Fixed DATA header after the submessage header: extraFlags and octetsToInlineQos (2 bytes each),
// reader and writer entity ids (4 each), and the 8-byte writer sequence number.
constexpr std::size_t kDataHead = 20;
// DATA_FRAG header: the 20 bytes of the DATA header plus fragmentStartingNum (4),
// fragmentsInSubmessage (2), fragmentSize (2) and sampleSize (4).
constexpr std::size_t kDataFragHead = 32;

// Configuration errors cannot be reported to a caller here, so they are logged and the process
// aborts.
[[noreturn]] void fatal(const char* text) {
  foundation::log_line(foundation::LogLevel::Error, text);
  std::abort();
}

// A zero fragment size would divide by zero in fragment_count, and an MTU below the RTPS header
// leaves no room for any submessage.
void check_fragmentation(std::size_t fragment_size, std::size_t mtu) {
  if (fragment_size == 0) fatal("fragment_size must be > 0");
  if (mtu < kRtpsHeaderSize) fatal("mtu must accommodate RTPS header");
}

// Counters stop at the maximum instead of wrapping back to zero.
void saturating_inc(std::uint64_t& v) {
  if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
}

const monitor::RtpsMetrics& metrics() {
  return monitor::rtps_metrics();
}

template <std::size_t N>
void put_ids(std::array<std::uint8_t, N>& head, std::size_t at, EntityId reader, EntityId writer) {
  const auto r = reader.to_bytes(), w = writer.to_bytes();
  std::memcpy(head.data() + at, r.data(), 4);
  std::memcpy(head.data() + at + 4, w.data(), 4);
}

void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The high 32 bits go first, then the low 32 bits, each little-endian to match the E flag set on
// the submessages.
void put_le_sn(std::uint8_t* p, SequenceNumber sn) {
  put_le32(p, static_cast<std::uint32_t>(sn.high()));
  put_le32(p + 4, sn.low());
}

// More pooled buffers than the history can hold would never be used.
std::size_t pool_capacity_for(const ReliableWriterConfig& c) {
  // Example: keep-last with depth 10 and max_samples 100 holds at most 10 changes, so 10 buffers;
  // the clamp keeps at least one and never more than kPoolCapacity.
  std::size_t held = c.max_samples;
  if (c.history_kind == HistoryKind::KeepLast) held = std::min(held, c.history_depth);
  return std::clamp<std::size_t>(held, 1, ReliableWriter::kPoolCapacity);
}

std::uint64_t fragment_count(std::size_t length, std::size_t fragment_size) {
  // Ceiling division in 64 bits: 2500 bytes in fragments of 1000 gives 3, and an empty payload
  // gives 0.
  return (std::uint64_t{length} + fragment_size - 1) / fragment_size;
}

}  // namespace

// Lists the sequence numbers whose bits are set in an ACKNACK set, in ascending order, reading no
// more than kMaxBits bits.
std::vector<SequenceNumber> acknack_requested(const SequenceNumberSet& set) {
  std::vector<SequenceNumber> out;
  const std::uint32_t bits = std::min(set.num_bits, SequenceNumberSet::kMaxBits);
  for (std::uint32_t i = 0; i < bits; ++i) {
    // Stops before bitmap_base + i would overflow int64, so a base near the maximum yields only
    // the numbers that can exist.
    if (set.bitmap_base.value > std::numeric_limits<std::int64_t>::max() - static_cast<std::int64_t>(i))
      break;
    const SequenceNumber sn = set.bitmap_base + i;
    if (set.contains(sn)) out.push_back(sn);
  }
  return out;
}

ReliableWriter::ReliableWriter(ReliableWriterConfig config)
    : guid_(config.writer_guid),
      vendor_(config.vendor_id),
      history_(config.history_kind, config.history_depth, config.max_samples),
      proxies_(std::move(config.reader_proxies)),
      heartbeat_period_(config.heartbeat_period),
      mtu_(config.mtu),
      fragment_size_(config.fragment_size),
      catch_up_bytes_(config.catch_up_bytes),
      pool_(pool_capacity_for(config)) {
  // Aborts on a zero fragment size or an MTU smaller than the RTPS header, before any sample is
  // written.
  check_fragmentation(fragment_size_, mtu_);
  history_.limit_bytes(config.history_bytes, std::move(config.budget));
}

// Applies only to changes not yet cut: a change fragmented earlier keeps its stored Fragmentation.
void ReliableWriter::set_fragmentation(std::size_t fragment_size, std::size_t mtu) {
  check_fragmentation(fragment_size, mtu);
  fragment_size_ = fragment_size;
  mtu_ = mtu;
}

void ReliableWriter::add_reader_proxy(ReaderProxy proxy) {
  auto it = std::find_if(proxies_.begin(), proxies_.end(), [&](const ReaderProxy& p) {
    return p.remote_reader_guid == proxy.remote_reader_guid;
  });
  // A proxy with the same reader GUID is replaced, so each reader has one proxy.
  if (it != proxies_.end())
    *it = std::move(proxy);
  else
    proxies_.push_back(std::move(proxy));
  // Clearing the last heartbeat time makes the next tick with a non-empty history send a heartbeat
  // to every proxy, including the new one.
  last_heartbeat_.reset();
}

bool ReliableWriter::remove_reader_proxy(const Guid& reader) {
  const auto n =
      std::erase_if(proxies_, [&](const ReaderProxy& p) { return p.remote_reader_guid == reader; });
  // True when at least one proxy had that GUID.
  return n > 0;
}

// ---- staging and writing -----------------------------------------------------------------------

WireResult<ReliableWriter::Staged> ReliableWriter::stage_sample(std::span<const std::uint8_t> payload,
                                                                std::optional<Time> timestamp) {
  // The number is checked before anything is stored, so an exhausted sequence leaves history and
  // pool untouched.
  if (last_sn_.value == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(WireError::out_of_range("sequence number overflow"));
  const SequenceNumber sn = last_sn_ + 1;

  // A buffer of an evicted change when one is free and about the right size.
  std::shared_ptr<std::vector<std::uint8_t>> buffer = pool_.take(payload.size());
  if (buffer) {
    if (!payload.empty()) std::memcpy(buffer->data(), payload.data(), payload.size());
  } else {
    buffer = std::make_shared<std::vector<std::uint8_t>>(payload.begin(), payload.end());
  }

  const std::size_t bound = history_.max_bytes();
  // The callback runs for each change the insert evicts to make room.
  auto inserted = history_.insert(CacheChange{sn, buffer, timestamp}, [&](CacheChange&& evicted) {
    if (std::any_of(proxies_.begin(), proxies_.end(), [&](const ReaderProxy& p) {
          // An eviction counts as lost only if some reliable reader has not yet acknowledged that
          // number.
          return p.reliable && p.highest_acked < evicted.sequence_number;
        })) {
      saturating_inc(unacked_evictions_);
      metrics().samples_dropped_history_limit->inc();
    }
    // A change without a payload has no buffer to keep.
    if (!evicted.payload) return;
    // A buffer kept for reuse still holds its bytes: with a byte bound, only while the history
    // leaves room for it beside the new sample.
    if (bound != 0 &&
        history_.bytes() + payload.size() + pool_.held_bytes() + evicted.payload->capacity() > bound)
      return;
    // The history created every buffer it holds as mutable; only our view of it is const.
    pool_.give_back(std::const_pointer_cast<std::vector<std::uint8_t>>(std::move(evicted.payload)));
  });
  // A refused insert returns before last_sn_ moves, so the number is used again by the next write.
  if (!inserted) {
    switch (inserted.error().kind) {
      case HistoryError::Kind::TooLarge:
        return std::unexpected(WireError::out_of_range("sample larger than the history's byte bound"));
      case HistoryError::Kind::OverBudget:
        return std::unexpected(WireError::out_of_range("history byte budget of the process spent"));
      default:
        return std::unexpected(WireError::out_of_range("history cache full or duplicate"));
    }
  }
  // The number is committed only after the change is in the history.
  last_sn_ = sn;
  // Counted once when written; its fragments are cut when it is first sent.
  if (payload.size() > fragment_size_) metrics().fragmented_samples->inc();
  // Points into the history; it stays usable only until the history changes again.
  CacheChange* change = history_.find(sn);
  // Kept buffers of another size than the samples now written would hold bytes beyond the bound.
  if (bound != 0 && history_.bytes() + pool_.held_bytes() > bound) pool_.clear();
  return Staged{sn, change};
}

bool ReliableWriter::advance_in_sync(ReaderProxy& proxy, SequenceNumber sn) {
  // highest_sent moves by one per write. Example: at 4 with sn 5 it becomes 5 and the proxy is in
  // sync; at 2 with sn 5 it becomes 3, and the gap of two stays on every later write.
  if (proxy.highest_sent < sn) proxy.highest_sent = proxy.highest_sent + 1;
  return proxy.highest_sent == sn;
}

// Every proxy moves on before anything is built: a build error ends the write, and a proxy left
// one behind would never be in sync again.
const std::vector<bool>& ReliableWriter::advance_all_in_sync(SequenceNumber sn) {
  // in_sync_ is a member reused on each call, so the returned reference holds only until the next
  // call; its entries line up with proxies_ by index.
  in_sync_.clear();
  for (auto& proxy : proxies_) in_sync_.push_back(advance_in_sync(proxy, sn));
  return in_sync_;
}

MessageBuilder ReliableWriter::open_builder(const ReaderProxy& proxy, const LocatorList& targets) const {
  return open_builder(proxy, targets, mtu_);
}

MessageBuilder ReliableWriter::open_builder(const ReaderProxy& proxy, const LocatorList& targets,
                                            std::size_t mtu) const {
  // With info_dst_ set, each datagram is addressed to the reader's GUID prefix as well as the
  // writer's own.
  if (info_dst_) return MessageBuilder(mtu, targets, guid_.prefix, proxy.remote_reader_guid.prefix, vendor_);
  return MessageBuilder(mtu, targets, guid_.prefix, vendor_);
}

std::optional<Fragmentation> ReliableWriter::fragmentation_of(CacheChange& change) const {
  // Cut once, with the fragment size and MTU in force at first send. Example: with fragment_size
  // 1024 a 1024-byte payload goes whole and a 1025-byte one is fragmented.
  if (!change.fragmentation && change.payload->size() > fragment_size_)
    change.fragmentation = Fragmentation{fragment_size_, mtu_};
  return change.fragmentation;
}

WireResult<ReliableWriter::Datagrams> ReliableWriter::write_stamped(std::span<const std::uint8_t> payload,
                                                                    std::optional<Time> timestamp) {
  // Staging fails without touching any proxy, so a refused sample leaves highest_sent unchanged.
  auto staged = stage_sample(payload, timestamp);
  if (!staged) return std::unexpected(staged.error());
  const std::vector<bool>& in_sync = advance_all_in_sync(staged->sn);
  Datagrams out;
  for (std::size_t i = 0; i < proxies_.size(); ++i) {
    // Out-of-sync proxies get this sample only through repairs after their next ACKNACK, and muted
    // ones not at all.
    if (!in_sync[i] || proxies_[i].muted) continue;
    const ReaderProxy& proxy = proxies_[i];
    const auto& targets = proxy.shared_targets();
    if (auto r =
            build_sample_datagrams(*staged->change, proxy.remote_reader_guid.entity_id, proxy, targets, out);
        !r)
      return std::unexpected(r.error());
  }
  // Runs after the sample datagrams, so any early HEARTBEAT already covers the new number.
  if (auto r = heartbeat_if_filling(staged->sn, out); !r) return std::unexpected(r.error());
  return out;
}

// Readers acknowledge when a heartbeat asks them to. A writer that waited for its period with half its
// history unacknowledged would evict what a slow reader still needs (keep-last) or stall its caller
// (keep-all), so a fast writer asks early: once half the depth is outstanding, and again every quarter.
WireResult<void> ReliableWriter::heartbeat_if_filling(SequenceNumber written, Datagrams& out) {
  // The number of changes the history can hold: the depth for keep-last when smaller than
  // max_samples, max_samples otherwise.
  const std::size_t capacity = history_.kind() == HistoryKind::KeepLast
                                   ? std::min(history_.depth(), history_.max_samples())
                                   : history_.max_samples();
  // Example: capacity 20 gives half 10; heartbeats start once the slowest reader is 10 behind and
  // repeat every 5 writes.
  const auto half = static_cast<std::int64_t>(std::max<std::size_t>(capacity / 2, 1));
  const auto since_last = static_cast<std::int64_t>(written.value - early_heartbeat_sn_.value);
  // At most one early round per quarter of the capacity since the previous one.
  if (since_last < std::max<std::int64_t>(half / 2, 1)) return {};
  std::optional<SequenceNumber> slowest;
  for (const auto& p : proxies_)
    if (p.reliable && !p.muted && (!slowest || p.highest_acked < *slowest)) slowest = p.highest_acked;
  if (!slowest || static_cast<std::int64_t>(written.value - slowest->value) < half) return {};
  for (const auto& proxy : proxies_) {
    if (!proxy.reliable || proxy.muted) continue;
    // Each proxy's HEARTBEAT goes in its own datagram, with its own first_sn from what that proxy
    // acknowledged.
    MessageBuilder builder = open_builder(proxy, proxy.shared_targets());
    if (auto r = append_heartbeat(builder, proxy, out); !r) return r;
    if (auto d = std::move(builder).finish()) out.push_back(std::move(*d));
  }
  // last_heartbeat_ is not touched, so early rounds do not delay the periodic heartbeat in tick.
  early_heartbeat_sn_ = written;
  return {};
}

WireResult<ReliableWriter::Datagrams> ReliableWriter::write_with_heartbeat_stamped(
    std::span<const std::uint8_t> payload, std::optional<Time> timestamp) {
  auto staged = stage_sample(payload, timestamp);
  if (!staged) return std::unexpected(staged.error());
  CacheChange& change = *staged->change;
  // Cutting here, before any proxy is served, makes all proxies see the same fragments.
  const bool whole = !fragmentation_of(change);
  const std::vector<bool>& synced = advance_all_in_sync(staged->sn);
  Datagrams out;
  for (std::size_t i = 0; i < proxies_.size(); ++i) {
    ReaderProxy& proxy = proxies_[i];
    const bool in_sync = synced[i] && !proxy.muted;
    const auto& targets = proxy.shared_targets();
    const EntityId reader = proxy.remote_reader_guid.entity_id;
    MessageBuilder builder = open_builder(proxy, targets);
    // A whole sample and the HEARTBEAT share one builder; a fragmented one is sent as separate
    // DATA_FRAG datagrams and the HEARTBEAT goes alone.
    if (in_sync && whole) {
      if (auto r = append_sample(builder, change, reader, out); !r) return std::unexpected(r.error());
      // The HEARTBEAT rides along only where it starts 4-aligned, as the wire requires.
      if (builder.size() % 4 != 0) {
        MessageBuilder fresh = builder.fresh_like();
        if (auto d = std::move(builder).finish()) out.push_back(std::move(*d));
        builder = std::move(fresh);
      }
    } else if (in_sync) {
      if (auto r = build_sample_datagrams(change, reader, proxy, targets, out); !r)
        return std::unexpected(r.error());
    }
    // Every proxy gets a HEARTBEAT here, whether it was in sync or not.
    if (auto r = append_heartbeat(builder, proxy, out); !r) return std::unexpected(r.error());
    if (auto d = std::move(builder).finish()) out.push_back(std::move(*d));
  }
  return out;
}

// ---- building ----------------------------------------------------------------------------------

WireResult<void> ReliableWriter::append_sample(MessageBuilder& builder, const CacheChange& change,
                                               EntityId reader, Datagrams& out) const {
  const auto payload = std::span<const std::uint8_t>(*change.payload);
  // 4 bytes of submessage header, the 20-byte DATA header and the payload.
  const std::size_t data_size = 4 + kDataHead + payload.size();
  const std::size_t fresh_size = kRtpsHeaderSize + (info_dst_ && mtu_ > 35 ? 16 : 0);
  // The submessage length field is 16 bits, so header and payload must stay below 65536; a DATA
  // that could not fit even in a fresh datagram is refused at once.
  if (kDataHead + payload.size() >= 65536 || fresh_size + data_size > builder.mtu())
    return std::unexpected(WireError::out_of_range("DATA submessage does not fit into MTU"));
  // INFO_TS takes 12 bytes: a 4-byte submessage header and an 8-byte time.
  const std::size_t ts_size = change.timestamp ? 12 : 0;
  // The timestamp must stay in the datagram of its DATA, so both move on together.
  if (builder.submessage_count() > 0 && builder.size() + ts_size + data_size > builder.mtu()) {
    MessageBuilder fresh = builder.fresh_like();
    if (auto d = std::move(builder).finish()) out.push_back(std::move(*d));
    builder = std::move(fresh);
  }
  // If even a fresh datagram cannot hold both, the DATA goes without its timestamp.
  if (change.timestamp && builder.size() + ts_size + data_size <= builder.mtu()) {
    const auto ts = encode_info_ts(*change.timestamp);
    (void)builder.try_add_submessage_split(submessage_id::kInfoTs, ts[1], std::span(ts).subspan(4));
  }
  std::array<std::uint8_t, kDataHead> head{};
  put_le16(head.data(), 0);
  // Inline QoS would start 16 bytes after this field: the entity ids and the sequence number; this
  // writer sends none.
  put_le16(head.data() + 2, 16);
  put_ids(head, 4, reader, guid_.entity_id);
  put_le_sn(head.data() + 12, change.sequence_number);
  auto added = builder.try_add_submessage_split(submessage_id::kData, kFlagsData, head, payload);
  if (!std::holds_alternative<MessageBuilder::Added>(added))
    return std::unexpected(WireError::out_of_range("DATA submessage does not fit into MTU"));
  return {};
}

WireResult<void> ReliableWriter::build_sample_datagrams(CacheChange& change, EntityId reader,
                                                        const ReaderProxy& proxy, const LocatorList& targets,
                                                        Datagrams& out) const {
  const std::size_t length = change.payload->size();
  const auto cut = fragmentation_of(change);
  // A whole sample is one DATA in a datagram of its own, or more if append_sample rolls over.
  if (!cut) {
    MessageBuilder builder = open_builder(proxy, targets);
    if (auto r = append_sample(builder, change, reader, out); !r) return r;
    if (auto d = std::move(builder).finish()) out.push_back(std::move(*d));
    return {};
  }
  // sampleSize in DATA_FRAG is 32 bits and fragmentSize 16 bits, so larger values cannot be
  // encoded.
  if (length >= (std::uint64_t{1} << 32))
    return std::unexpected(WireError::out_of_range("sample size exceeds u32::MAX"));
  if (cut->fragment_size > 65535)
    return std::unexpected(WireError::out_of_range("fragment_size exceeds u16::MAX"));
  const std::uint64_t count = fragment_count(length, cut->fragment_size);
  // Fragment numbers run from 1. Example: 2500 bytes cut at 1000 give fragments 1, 2 and 3.
  for (std::uint64_t i = 1; i <= count; ++i) {
    if (i > std::numeric_limits<FragmentNumber>::max())
      return std::unexpected(WireError::out_of_range("fragment number overflow"));
    if (auto r = build_data_frag_datagram(change, *cut, static_cast<FragmentNumber>(i), reader, proxy,
                                          targets, out);
        !r)
      return r;
  }
  return {};
}

WireResult<void> ReliableWriter::build_data_frag_datagram(const CacheChange& change, const Fragmentation& cut,
                                                          FragmentNumber fragment, EntityId reader,
                                                          const ReaderProxy& proxy,
                                                          const LocatorList& targets, Datagrams& out) const {
  const auto payload = std::span<const std::uint8_t>(*change.payload);
  const std::size_t fragment_size = cut.fragment_size;
  if (fragment == 0) return std::unexpected(WireError::out_of_range("fragment number must be >= 1"));
  if (payload.size() >= (std::uint64_t{1} << 32))
    return std::unexpected(WireError::out_of_range("sample size exceeds u32::MAX"));
  if (fragment_size > 65535)
    return std::unexpected(WireError::out_of_range("fragment_size exceeds u16::MAX"));
  // Example: fragment 3 of 1000 bytes in a 2500-byte sample starts at 2000 and carries min(1000,
  // 500) = 500 bytes.
  const std::uint64_t start = (std::uint64_t{fragment} - 1) * fragment_size;
  if (start >= payload.size())
    return std::unexpected(WireError::out_of_range("fragment number beyond sample"));
  const std::size_t len =
      static_cast<std::size_t>(std::min<std::uint64_t>(fragment_size, payload.size() - start));

  // The MTU of the first cut too: fragments that fitted it are not refused for a smaller one now.
  MessageBuilder builder = open_builder(proxy, targets, cut.mtu);
  std::array<std::uint8_t, kDataFragHead> head{};
  put_le16(head.data(), 0);
  // 28 bytes from this field to the fragment data: ids, sequence number and the four fragment
  // fields.
  put_le16(head.data() + 2, 28);
  put_ids(head, 4, reader, guid_.entity_id);
  put_le_sn(head.data() + 12, change.sequence_number);
  put_le32(head.data() + 20, fragment);
  // One fragment per DATA_FRAG, so each fragment is repaired on its own.
  put_le16(head.data() + 24, 1);
  put_le16(head.data() + 26, static_cast<std::uint16_t>(fragment_size));
  put_le32(head.data() + 28, static_cast<std::uint32_t>(payload.size()));
  const std::size_t needed = 4 + head.size() + len;
  // The timestamp is added only when it fits beside the fragment, otherwise the fragment goes
  // without it.
  if (change.timestamp && builder.size() + 12 + needed <= builder.mtu()) {
    const auto ts = encode_info_ts(*change.timestamp);
    (void)builder.try_add_submessage_split(submessage_id::kInfoTs, ts[1], std::span(ts).subspan(4));
  }
  auto added =
      builder.try_add_submessage_split(submessage_id::kDataFrag, 0x01, head, payload.subspan(start, len));
  if (!std::holds_alternative<MessageBuilder::Added>(added))
    return std::unexpected(WireError::out_of_range("DATA_FRAG submessage does not fit into MTU"));
  if (auto d = std::move(builder).finish()) out.push_back(std::move(*d));
  return {};
}

WireResult<void> ReliableWriter::append_heartbeat(MessageBuilder& builder, const ReaderProxy& proxy,
                                                  Datagrams& out) {
  HeartbeatSubmessage hb;
  hb.reader_id = proxy.remote_reader_guid.entity_id;
  hb.writer_id = guid_.entity_id;
  // With an empty history the range becomes last_sn_ + 1 to last_sn_, which announces nothing
  // held.
  const SequenceNumber lowest = history_.min_sn().value_or(last_sn_ + 1);
  // Never announces what this reader already acknowledged. Example: history 5 to 9 and acked 6
  // give first 7, last 9.
  hb.first_sn = std::max(lowest, proxy.highest_acked + 1);
  hb.last_sn = history_.max_sn().value_or(last_sn_);
  // The count rises on every HEARTBEAT to every proxy, so each one carries a newer count than the
  // one before.
  hb.count = ++heartbeat_count_;
  const EncodedBody body = hb.write_body(true);
  if (auto r = append_or_roll(builder, out, submessage_id::kHeartbeat, body.flags, body.body, {},
                              "HEARTBEAT body exceeds u16::MAX");
      !r)
    return r;
  metrics().heartbeats_sent->inc();
  return {};
}

WireResult<void> ReliableWriter::append_gap(MessageBuilder& builder, EntityId reader, SequenceNumber start,
                                            SequenceNumber end, Datagrams& out) const {
  GapSubmessage gap;
  gap.reader_id = reader;
  gap.writer_id = guid_.entity_id;
  gap.gap_start = start;
  // An empty set based at end marks every number from start up to end - 1 as irrelevant. Example:
  // start 5 and end 8 cover 5, 6 and 7.
  gap.gap_list = SequenceNumberSet::empty_at(end);
  const EncodedBody body = gap.write_body(true);
  return append_or_roll(builder, out, submessage_id::kGap, body.flags, body.body, {},
                        "GAP body exceeds u16::MAX");
}

// ---- tick --------------------------------------------------------------------------------------

void ReliableWriter::serve_requests(ReaderProxy& proxy, const LocatorList& targets, MessageBuilder& builder,
                                    Datagrams& out) {
  const auto& m = metrics();
  const EntityId reader = proxy.remote_reader_guid.entity_id;
  // Lets the end of the function tell whether any datagram was produced for this proxy.
  const std::size_t first = out.size();

  // Fragment repairs: one datagram per fragment.
  while (!proxy.requested_fragments.empty()) {
    // Extracting the entry first means a failed repair is dropped, not retried forever.
    auto node = proxy.requested_fragments.extract(proxy.requested_fragments.begin());
    const SequenceNumber sn = node.key();
    CacheChange* change = history_.find(sn);
    if (!change) {
      MessageBuilder gap_builder = open_builder(proxy, targets);
      // A fragment request for a change no longer held gets a GAP for that one number, in its own
      // datagram.
      if (append_gap(gap_builder, reader, sn, sn + 1, out)) {
        if (auto d = std::move(gap_builder).finish()) out.push_back(std::move(*d));
      } else {
        saturating_inc(skipped_requests_);
      }
      continue;
    }
    const auto cut = fragmentation_of(*change);
    // Each fragment gets its own datagram; a failed one only raises skipped_requests_.
    for (FragmentNumber f : node.mapped()) {
      m.retransmits->inc();
      if (!cut || !build_data_frag_datagram(*change, *cut, f, reader, proxy, targets, out))
        saturating_inc(skipped_requests_);
      else
        proxy.repaired_bytes += cut->fragment_size;
    }
  }

  // Change repairs, lowest first; numbers no longer held are answered by one GAP per stretch.
  while (auto lowest = proxy.requested_changes.lowest()) {
    const SequenceNumber w = *lowest;
    m.retransmits->inc();
    if (CacheChange* change = history_.find(w)) {
      proxy.requested_changes.erase(w);
      WireResult<void> r;
      // A fragmented change needs whole datagrams of its own, so the shared builder is finished
      // first to keep repairs in ascending order.
      if (fragmentation_of(*change)) {
        MessageBuilder fresh = builder.fresh_like();
        if (auto d = std::move(builder).finish()) out.push_back(std::move(*d));
        builder = std::move(fresh);
        r = build_sample_datagrams(*change, reader, proxy, targets, out);
      } else {
        r = append_sample(builder, *change, reader, out);
      }
      if (!r)
        saturating_inc(skipped_requests_);
      else
        proxy.repaired_bytes += change->payload->size();
      continue;
    }
    // The GAP spans the requested stretch but stops before the next change still held. Example:
    // requests 3 to 8 with 6 held give GAP 3 to 5, and 6 is sent in the next round.
    const auto run = proxy.requested_changes.run_containing(w);
    SequenceNumber end = run->second;
    if (auto next = history_.lower_bound(w); next != history_.end() && next->first <= end)
      end = next->first - 1;
    proxy.requested_changes.erase(w, end);
    if (!append_gap(builder, reader, w, end + 1, out)) saturating_inc(skipped_requests_);
  }
  // Marks the proxy as repaired whether the output went into finished datagrams or is still in the
  // builder.
  if (out.size() != first || builder.submessage_count() != 0) proxy.repaired_since_heartbeat = true;
}

WireResult<ReliableWriter::Datagrams> ReliableWriter::tick(MonotonicTime now) {
  bool due = false;
  // An empty history has nothing to announce, so no periodic heartbeat is due.
  if (!history_.empty()) {
    if (!last_heartbeat_) {
      due = true;
    } else {
      // A clock that seems to go backward counts as no time elapsed.
      const auto elapsed = now > *last_heartbeat_ ? now - *last_heartbeat_ : std::chrono::nanoseconds(0);
      due = elapsed >= heartbeat_period_;
    }
  }
  Datagrams out;
  bool heartbeat_sent = false;
  for (auto& proxy : proxies_) {
    const bool pending =
        !proxy.requested_fragments.empty() || !proxy.requested_changes.empty() || proxy.acknack_unanswered;
    // A proxy with no repairs queued, no ACKNACK to answer and no heartbeat due is skipped.
    if (!pending && !due) continue;
    const auto& targets = proxy.shared_targets();
    MessageBuilder builder = open_builder(proxy, targets);
    serve_requests(proxy, targets, builder, out);
    // Small repairs to a reader still short of the last write ask it at once what it lacks next.
    // Waiting for the period instead let one loss cost a period per round, and a reader whose reorder
    // buffer overflowed behind a loss needs many rounds while the writer's window stays shut.
    const bool catching_up = proxy.acknack_unanswered && proxy.repaired_since_heartbeat &&
                             proxy.repaired_bytes <= catch_up_bytes_ && proxy.reliable &&
                             proxy.highest_acked < last_sn_;
    // Cleared here so an ACKNACK gets at most one catch-up heartbeat.
    proxy.acknack_unanswered = false;
    if (due || catching_up) {
      if (auto r = append_heartbeat(builder, proxy, out); !r) return std::unexpected(r.error());
      proxy.repaired_since_heartbeat = false;
      proxy.repaired_bytes = 0;
      // Only a periodic heartbeat restarts the period; catch-up heartbeats leave last_heartbeat_
      // unchanged.
      heartbeat_sent = heartbeat_sent || due;
    }
    if (auto d = std::move(builder).finish()) out.push_back(std::move(*d));
  }
  // With no proxies nothing is sent, so the heartbeat stays due on the following ticks.
  if (heartbeat_sent) last_heartbeat_ = now;
  return out;
}

// ---- acknowledgements --------------------------------------------------------------------------

bool ReliableWriter::mute_reader(const Guid& reader) {
  auto it = std::find_if(proxies_.begin(), proxies_.end(),
                         [&](const ReaderProxy& p) { return p.remote_reader_guid == reader; });
  if (it == proxies_.end()) return false;
  // Muting lasts until the reader's next ACKNACK, which handle_acknack clears.
  it->muted = true;
  return true;
}

void ReliableWriter::handle_acknack(const Guid& reader, SequenceNumber base,
                                    std::span<const SequenceNumber> requested) {
  metrics().acknacks_received->inc();
  auto it = std::find_if(proxies_.begin(), proxies_.end(),
                         [&](const ReaderProxy& p) { return p.remote_reader_guid == reader; });
  // ACKNACKs from readers without a proxy are only counted.
  if (it == proxies_.end()) {
    saturating_inc(unknown_reader_count_);
    return;
  }
  ReaderProxy& proxy = *it;
  proxy.acknowledged = true;
  proxy.muted = false;
  proxy.acknack_unanswered = true;
  // Nothing above what was written can be acknowledged or repaired: such numbers are ignored, never
  // answered with a GAP that would make the reader drop the real sample later.
  if (base.value > 0) {
    // base is the lowest number the reader still lacks. Example: base 7 with last_sn_ 10
    // acknowledges 6, and base 15 is clamped to 10; highest_acked never moves backward.
    const SequenceNumber acked = std::min(base - 1, last_sn_);
    if (acked > proxy.highest_acked) proxy.highest_acked = acked;
  }
  // Requests now covered by the acknowledgement are dropped from both repair queues.
  proxy.requested_changes.erase_up_to(proxy.highest_acked);
  proxy.requested_fragments.erase(proxy.requested_fragments.begin(),
                                  proxy.requested_fragments.upper_bound(proxy.highest_acked));
  // Only the numbers whose bits are set are asked for. An empty bitmap acknowledges and asks for
  // nothing: a reader reassembling a sample says so with NACK_FRAG, and resending the whole history
  // would repeat a megabyte sample on every acknowledgement round.
  for (SequenceNumber sn : requested) {
    if (sn > proxy.highest_acked && sn <= last_sn_) proxy.requested_changes.insert(sn);
  }
}

void ReliableWriter::handle_nackfrag(const GuidPrefix& reader_prefix, const NackFragSubmessage& nackfrag) {
  // A NACKFRAG addressed to another writer is ignored.
  if (nackfrag.writer_id != guid_.entity_id) return;
  const Guid reader{reader_prefix, nackfrag.reader_id};
  auto it = std::find_if(proxies_.begin(), proxies_.end(),
                         [&](const ReaderProxy& p) { return p.remote_reader_guid == reader; });
  if (it == proxies_.end()) {
    saturating_inc(unknown_reader_count_);
    return;
  }
  ++nackfrag_count_;
  ReaderProxy& proxy = *it;
  const SequenceNumber sn = nackfrag.writer_sn;
  // Numbers already acknowledged or never written are ignored.
  if (sn <= proxy.highest_acked || sn > last_sn_) return;
  CacheChange* change = history_.find(sn);
  if (!change) {
    // Gone from the history: the change path answers it with a GAP.
    proxy.requested_changes.insert(sn);
    return;
  }
  const auto cut = fragmentation_of(*change);
  if (!cut) return;  // a sample that goes whole has no fragments to repair
  // Only fragments that exist are kept: one bad request must not poison the repairs of others.
  const std::uint64_t total = fragment_count(change->payload->size(), cut->fragment_size);
  std::set<FragmentNumber>* wanted = nullptr;
  const auto& set = nackfrag.fragment_number_state;
  // Reads at most kMaxBits bits. Example: 3 fragments and bits set for 2, 3 and 4 keep 2 and 3 and
  // drop 4.
  for (std::uint32_t i = 0; i < set.num_bits && i < FragmentNumberSet::kMaxBits; ++i) {
    const std::uint64_t f = std::uint64_t{set.bitmap_base} + i;
    if (f == 0 || f > total || !set.contains(static_cast<FragmentNumber>(f))) continue;
    // The map entry is created only when a valid fragment is found, so a request with none leaves
    // no empty entry.
    if (!wanted) wanted = &proxy.requested_fragments[sn];
    wanted->insert(static_cast<FragmentNumber>(f));
  }
}

}  // namespace vorlane::rtps
