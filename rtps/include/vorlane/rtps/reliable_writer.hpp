#pragma once
// The stateful reliable RTPS writer. It does no I/O and reads no clock: operations return the
// datagrams to send and take the current monotonic time as an argument.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "vorlane/rtps/history_cache.hpp"
#include "vorlane/rtps/message_builder.hpp"
#include "vorlane/rtps/payload_pool.hpp"
#include "vorlane/rtps/reader_proxy.hpp"
#include "vorlane/rtps/submessages.hpp"
#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::rtps {

// Monotonic time since an arbitrary origin chosen by the caller.
using MonotonicTime = std::chrono::nanoseconds;

struct ReliableWriterConfig {
  HistoryKind history_kind = HistoryKind::KeepLast;
  std::size_t history_depth = 32;
  std::vector<ReaderProxy> reader_proxies;
  std::chrono::nanoseconds heartbeat_period = std::chrono::milliseconds(100);
  Guid writer_guid;
  std::size_t max_samples = 1024;
  std::size_t mtu = 1472;
  std::size_t fragment_size = 1344;
  VendorId vendor_id = kOwnVendorId;
  // Payload bytes the history may hold, reused buffers included (0: no bound).
  std::size_t history_bytes = 0;
  // Shared with the other writers of the process (none: no such bound).
  std::shared_ptr<HistoryBudget> budget;
  // Repairs answering one ACKNACK end with a HEARTBEAT when they carried at most this many payload
  // bytes, so that the reader asks at once for what it lacks next. Larger rounds keep waiting for the
  // period: a reader losing big samples to a full receive buffer would otherwise be flooded with
  // repairs as fast as it can answer, and lose most of them again.
  std::size_t catch_up_bytes = 64 * 1024;
};

// The sequence numbers whose bits an ACKNACK sets, ascending; bits past the largest sequence number
// a peer could name are dropped rather than wrapped.
std::vector<SequenceNumber> acknack_requested(const SequenceNumberSet& set);

class ReliableWriter {
 public:
  using Datagrams = std::vector<OutboundDatagram>;
  static constexpr std::size_t kPoolCapacity = 8;

  // A fragment size of 0 or an MTU below the RTPS header are programming errors and abort.
  explicit ReliableWriter(ReliableWriterConfig config);

  void set_fragmentation(std::size_t fragment_size, std::size_t mtu);
  // Replaces a proxy of the same remote reader (dropping its state) or appends; the next tick heartbeats.
  void add_reader_proxy(ReaderProxy proxy);
  bool remove_reader_proxy(const Guid& reader);
  // Stops new samples to a reader (heartbeats continue) until its next ACKNACK; false if unknown.
  bool mute_reader(const Guid& reader);
  void set_info_dst(bool on) { info_dst_ = on; }

  WireResult<Datagrams> write_stamped(std::span<const std::uint8_t> payload, std::optional<Time> timestamp);
  WireResult<Datagrams> write_with_heartbeat_stamped(std::span<const std::uint8_t> payload,
                                                     std::optional<Time> timestamp);
  // Repairs requested by readers, then a HEARTBEAT per reader when the period has elapsed. A request
  // that cannot be served (a fragment beyond its sample, ...) is dropped for that reader alone.
  WireResult<Datagrams> tick(MonotonicTime now);

  // `requested`: the sequence numbers whose bits are set in the ACKNACK, ascending.
  void handle_acknack(const Guid& reader, SequenceNumber base, std::span<const SequenceNumber> requested);
  void handle_nackfrag(const GuidPrefix& reader_prefix, const NackFragSubmessage& nackfrag);

  HistoryCache& history() { return history_; }
  const HistoryCache& history() const { return history_; }
  const std::vector<ReaderProxy>& reader_proxies() const { return proxies_; }
  const Guid& guid() const { return guid_; }
  SequenceNumber last_sequence_number() const { return last_sn_; }
  std::uint32_t heartbeat_count() const { return heartbeat_count_; }
  std::uint32_t nackfrag_count() const { return nackfrag_count_; }
  std::uint64_t unknown_reader_count() const { return unknown_reader_count_; }
  std::uint64_t skipped_request_count() const { return skipped_requests_; }
  // Samples the keep-last history evicted while a reliable reader had not yet acknowledged them: lost
  // for that reader, which gets a GAP instead.
  std::uint64_t unacked_eviction_count() const { return unacked_evictions_; }
  std::size_t pool_size() const { return pool_.size(); }
  // What the writer keeps of its samples: the history and the buffers kept for reuse.
  std::size_t held_bytes() const { return history_.bytes() + pool_.held_bytes(); }
  std::size_t pool_capacity() const { return pool_.capacity(); }
  std::size_t fragment_size() const { return fragment_size_; }
  std::size_t mtu() const { return mtu_; }

 private:
  struct Staged {
    SequenceNumber sn;
    CacheChange* change;
  };

  WireResult<Staged> stage_sample(std::span<const std::uint8_t> payload, std::optional<Time> timestamp);
  bool advance_in_sync(ReaderProxy& proxy, SequenceNumber sn);
  const std::vector<bool>& advance_all_in_sync(SequenceNumber sn);
  MessageBuilder open_builder(const ReaderProxy& proxy, const LocatorList& targets) const;
  MessageBuilder open_builder(const ReaderProxy& proxy, const LocatorList& targets, std::size_t mtu) const;
  // How the change goes out: the cut it first went out with, else the current settings, which are
  // then fixed for it; none when it goes whole.
  std::optional<Fragmentation> fragmentation_of(CacheChange& change) const;
  WireResult<void> build_sample_datagrams(CacheChange& change, EntityId reader, const ReaderProxy& proxy,
                                          const LocatorList& targets, Datagrams& out) const;
  WireResult<void> build_data_frag_datagram(const CacheChange& change, const Fragmentation& cut,
                                            FragmentNumber fragment, EntityId reader,
                                            const ReaderProxy& proxy, const LocatorList& targets,
                                            Datagrams& out) const;
  WireResult<void> append_sample(MessageBuilder& builder, const CacheChange& change, EntityId reader,
                                 Datagrams& out) const;
  WireResult<void> append_heartbeat(MessageBuilder& builder, const ReaderProxy& proxy, Datagrams& out);
  WireResult<void> heartbeat_if_filling(SequenceNumber written, Datagrams& out);
  WireResult<void> append_gap(MessageBuilder& builder, EntityId reader, SequenceNumber start,
                              SequenceNumber end, Datagrams& out) const;
  void serve_requests(ReaderProxy& proxy, const LocatorList& targets, MessageBuilder& builder,
                      Datagrams& out);

  Guid guid_;
  VendorId vendor_;
  HistoryCache history_;
  std::vector<ReaderProxy> proxies_;
  std::vector<bool> in_sync_;  // scratch of advance_all_in_sync, kept so a write allocates none
  SequenceNumber last_sn_{0};
  SequenceNumber early_heartbeat_sn_{0};  // the write that last asked for acknowledgements early
  std::chrono::nanoseconds heartbeat_period_;
  std::optional<MonotonicTime> last_heartbeat_;
  std::uint32_t heartbeat_count_ = 0;
  std::uint32_t nackfrag_count_ = 0;
  std::uint64_t unknown_reader_count_ = 0;
  std::uint64_t skipped_requests_ = 0;
  std::uint64_t unacked_evictions_ = 0;
  std::size_t mtu_;
  std::size_t fragment_size_;
  std::size_t catch_up_bytes_;
  bool info_dst_ = false;
  // Buffers of evicted changes, reused for new samples; sized by what the history can hold.
  PayloadPool pool_;
};

}  // namespace vorlane::rtps
