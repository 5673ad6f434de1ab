#pragma once
// The stateful reliable RTPS reader: orders, reassembles and acknowledges the samples of each
// matched writer. It does no I/O and reads no clock: handlers return what became deliverable,
// tick_outbound returns datagrams, and time is an argument.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vorlane/rtps/fragment_assembler.hpp"
#include "vorlane/rtps/history_cache.hpp"
#include "vorlane/rtps/message_builder.hpp"
#include "vorlane/rtps/submessages.hpp"
#include "vorlane/rtps/wire_types.hpp"
#include "vorlane/rtps/writer_proxy.hpp"

namespace vorlane::rtps {

using MonotonicTime = std::chrono::nanoseconds;

namespace change_kind {
inline constexpr std::uint8_t kAlive = 0;
inline constexpr std::uint8_t kDisposed = 2;
inline constexpr std::uint8_t kUnregistered = 3;
inline constexpr std::uint8_t kDisposedUnregistered = 4;
}  // namespace change_kind

struct DeliveredSample {
  SharedBytes payload;
  SequenceNumber sequence_number;
  Guid writer_guid;
  std::optional<std::array<std::uint8_t, 16>> key_hash;
  std::uint8_t change_kind = change_kind::kAlive;
  std::optional<Time> source_timestamp;
};

// A received sample waiting in the reorder buffer for the gap before it.
struct ReceivedChange {
  SequenceNumber sequence_number;
  SharedBytes payload;
  std::optional<std::array<std::uint8_t, 16>> key_hash;
  std::uint8_t change_kind = change_kind::kAlive;
  std::optional<Time> timestamp;
};

inline std::size_t history_bytes_of(const ReceivedChange& c) {
  return c.payload.size();
}

using ReorderBuffer = BasicHistoryCache<ReceivedChange>;

struct WriterProxyState {
  ReorderBuffer reorder_buffer;
  WriterProxy proxy;
  std::optional<MonotonicTime> acknack_due;
  FragmentAssembler assembler;

  SequenceNumber delivered_up_to() const { return proxy.delivered_up_to; }
};

struct ReliableReaderConfig {
  std::vector<WriterProxy> writer_proxies;
  std::chrono::nanoseconds acknack_response_delay{0};
  Guid reader_guid;
  std::size_t max_samples = 256;
  AssemblerCaps assembler_caps;
  VendorId vendor_id = kOwnVendorId;
};

class ReliableReader {
 public:
  using Samples = std::vector<DeliveredSample>;
  // GAP stretches from one writer are kept as at most this many runs; past it the highest are
  // forgotten, which only means they are asked for (and declared irrelevant) again.
  static constexpr std::size_t kMaxIrrelevantRuns = 1024;

  // A max pending count of 0 is a programming error and aborts.
  explicit ReliableReader(ReliableReaderConfig config);

  // A known writer keeps its sequence state and only gets the new locators.
  void add_writer_proxy(WriterProxy proxy);
  bool remove_writer_proxy(const Guid& writer);
  // Delivery jumps over missing numbers instead of waiting for repairs (a best-effort reader).
  void set_lossy_delivery(bool on) { lossy_ = on; }
  bool lossy_delivery() const { return lossy_; }

  Samples handle_data(const GuidPrefix& writer_prefix, const DataSubmessage& data,
                      std::optional<Time> timestamp);
  Samples handle_data_frag(const GuidPrefix& writer_prefix, const DataFragSubmessage& frag, MonotonicTime now,
                           std::optional<Time> timestamp);
  Samples handle_heartbeat(const GuidPrefix& writer_prefix, const HeartbeatSubmessage& heartbeat,
                           MonotonicTime now);
  Samples handle_gap(const GuidPrefix& writer_prefix, const GapSubmessage& gap);
  WireResult<std::vector<OutboundDatagram>> tick_outbound(MonotonicTime now);

  const std::vector<WriterProxyState>& writer_states() const { return states_; }
  const WriterProxyState* writer_state(const Guid& writer) const;
  const Guid& guid() const { return guid_; }
  std::uint64_t unknown_writer_count() const { return unknown_writer_count_; }
  std::uint64_t duplicate_data_frag_count() const { return duplicate_data_frag_count_; }
  std::uint32_t acknack_count() const { return acknack_count_; }
  std::uint32_t nackfrag_count() const { return nackfrag_count_; }

 private:
  WriterProxyState* find_state(const GuidPrefix& prefix, EntityId writer);
  bool lossy_for(const WriterProxyState& s) const { return lossy_ || !s.proxy.reliable; }
  void accept_change(WriterProxyState& s, ReceivedChange change, Samples& out);
  void mark_irrelevant(WriterProxyState& s, SequenceNumber lo, SequenceNumber hi);
  void collect_in_order_for(WriterProxyState& s, Samples& out);
  void emit(const WriterProxyState& s, ReceivedChange&& change, Samples& out) const;

  Guid guid_;
  VendorId vendor_;
  std::vector<WriterProxyState> states_;
  std::chrono::nanoseconds acknack_delay_;
  std::size_t max_samples_;
  AssemblerCaps caps_;
  bool lossy_ = false;
  std::uint64_t unknown_writer_count_ = 0;
  std::uint64_t duplicate_data_frag_count_ = 0;
  std::uint32_t acknack_count_ = 0;
  std::uint32_t nackfrag_count_ = 0;
};

}  // namespace vorlane::rtps
