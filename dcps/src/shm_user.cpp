// Same-host user data through shared memory: the runtime's pairing, its send-side diversion and the
// consumer threads, and the SHM user transport.

#include "vorlane/dcps/shm_user.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "vorlane/dcps/runtime.hpp"
#include "vorlane/foundation/log.hpp"
#include "vorlane/monitor/dds_metrics.hpp"
#include "vorlane/rtps/submessages.hpp"

namespace vorlane::dcps {

namespace {

constexpr std::size_t kInboundLimit = 4096;
constexpr auto kSupervisorPeriod = std::chrono::milliseconds(100);

void name_thread(const char* name) {
  char short_name[16] = {};
  std::memcpy(short_name, name, std::min<std::size_t>(std::strlen(name), sizeof short_name - 1));
  pthread_setname_np(pthread_self(), short_name);
}

rtps::Locator shm_locator(const transport::ShmId& id) {
  rtps::Locator l;
  l.kind = rtps::LocatorKind::Shm;
  l.port = 0;
  l.address = id;
  return l;
}

// The (writer, reader) pairs one outbound datagram serves, as its INFO_DST and writer-side
// submessages name them. Empty when it names none that can be told apart, or carries anything else.
struct Addressed {
  static constexpr std::size_t kMax = 4;
  std::array<ShmPairKey, kMax> pairs{};
  std::size_t count = 0;
};

bool addressed_pairs(std::span<const std::uint8_t> bytes, const rtps::GuidPrefix& own, Addressed& out) {
  namespace id = rtps::submessage_id;
  if (bytes.size() < rtps::kRtpsHeaderSize || std::memcmp(bytes.data(), "RTPS", 4) != 0) return false;
  if (!std::equal(own.bytes.begin(), own.bytes.end(), bytes.begin() + 8)) return false;
  std::optional<rtps::GuidPrefix> dst;
  for (std::size_t at = rtps::kRtpsHeaderSize; at + 4 <= bytes.size();) {
    const std::uint8_t sid = bytes[at];
    const bool le = bytes[at + 1] & 1;
    const std::uint16_t len = le ? static_cast<std::uint16_t>(bytes[at + 2] | bytes[at + 3] << 8)
                                 : static_cast<std::uint16_t>(bytes[at + 2] << 8 | bytes[at + 3]);
    const std::size_t body = at + 4;
    const std::size_t end = len == 0 && sid != id::kPad && sid != id::kInfoTs ? bytes.size() : body + len;
    if (end > bytes.size()) return false;
    std::size_t ids_at = 0;
    switch (sid) {
      case id::kInfoDst:
        if (len < 12) return false;
        dst.emplace();
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(body), 12, dst->bytes.begin());
        break;
      case id::kInfoTs:
      case id::kPad:
        break;
      case id::kData:
      case id::kDataFrag:
        ids_at = body + 4;
        break;
      case id::kHeartbeat:
      case id::kGap:
      case id::kHeartbeatFrag:
        ids_at = body;
        break;
      default:
        return false;
    }
    if (ids_at != 0) {
      if (!dst || ids_at + 8 > end) return false;
      const auto reader =
          rtps::EntityId::from_bytes(std::span<const std::uint8_t, 4>(bytes.data() + ids_at, 4));
      const auto writer =
          rtps::EntityId::from_bytes(std::span<const std::uint8_t, 4>(bytes.data() + ids_at + 4, 4));
      // Addressed to every reader of the participant: which of them are behind the locator is not ours
      // to know here, so the network keeps it.
      if (reader == rtps::entity_ids::kUnknown) return false;
      const ShmPairKey key{rtps::Guid{own, writer}, rtps::Guid{*dst, reader}};
      if (std::find(out.pairs.begin(), out.pairs.begin() + out.count, key) == out.pairs.begin() + out.count) {
        if (out.count == Addressed::kMax) return false;
        out.pairs[out.count++] = key;
      }
    }
    at = end;
  }
  return out.count > 0;
}

}  // namespace

transport::ShmId shm_identity(const rtps::GuidPrefix& prefix, std::uint32_t domain_id) {
  transport::ShmId id{};
  std::copy(prefix.bytes.begin(), prefix.bytes.end(), id.begin());
  id[12] = static_cast<std::uint8_t>(domain_id >> 24);
  id[13] = static_cast<std::uint8_t>(domain_id >> 16);
  id[14] = static_cast<std::uint8_t>(domain_id >> 8);
  id[15] = static_cast<std::uint8_t>(domain_id);
  return id;
}

// ---- the runtime's same-host pairs -----------------------------------------------------------------

bool DcpsRuntime::same_host_peer(const rtps::GuidPrefix& remote) const {
  if (!same_host_prefix(remote, guid_prefix_) || remote == guid_prefix_) return false;
  std::lock_guard lock(participants_mutex_);
  const auto* p = participants_.find(remote);
  if (p == nullptr) return false;
  // Another vendor's participant shares neither our segment layout nor our framing: never paired.
  return p->participant.sender_vendor == rtps::kOwnVendorId &&
         p->participant.participant_data.vendor_id == rtps::kOwnVendorId;
}

void DcpsRuntime::pair_same_host(const rtps::Guid& writer, const rtps::Guid& reader,
                                 transport::ShmRole role) {
  if (!config_.same_host_shm || stop_.load()) return;
  const auto& remote = role == transport::ShmRole::Owner ? reader.prefix : writer.prefix;
  if (!same_host_peer(remote)) return;
  if (!same_host_->register_pending(writer, reader)) return;
  open_same_host_pair(writer, reader, role);
}

void DcpsRuntime::open_same_host_pair(const rtps::Guid& writer, const rtps::Guid& reader,
                                      transport::ShmRole role) {
  auto segment = open_pair_segment(writer, reader, role, shm_config_);
  if (!segment) {
    same_host_->mark_failed(writer, reader, std::string(segment.error().text), elapsed());
    const auto history = same_host_->history_of(writer, reader);
    sink()->record(
        foundation::Event(foundation::Severity::Warn, foundation::Component::Transport, "shm.pair_failed")
            .with_attr("error", std::string(segment.error().text))
            .with_attr("cause", segment.error().cause)
            .with_attr("failures_in_a_row", std::to_string(history ? history->failures_in_a_row : 0)));
    return;
  }
  same_host_->mark_bound(writer, reader, std::move(*segment), role);
}

void DcpsRuntime::fail_same_host_pair(const ShmPairKey& key, std::string reason,
                                      foundation::Severity severity) {
  same_host_->mark_failed(key.writer, key.reader, reason, elapsed());
  sink()->record(foundation::Event(severity, foundation::Component::Transport, "shm.pair_failed")
                     .with_attr("error", std::move(reason)));
}

// A datagram goes into the segments of the readers it names when every one of them is bound and has a
// consumer attached; its network locators are then skipped. Each datagram a writer builds names the
// reader it is for (INFO_DST and reader id), and every other reader behind the same locator gets its
// own, so the readers it names are all the readers behind its locators that it serves.
ShmDivert DcpsRuntime::shm_divert(rtps::OutboundDatagram& datagram) {
  if (!config_.same_host_shm || datagram.bytes.size() > shm_config_.max_datagram || same_host_->size() == 0)
    return {};
  Addressed named;
  if (!addressed_pairs(datagram.bytes, guid_prefix_, named)) return {};
  std::array<std::shared_ptr<ShmSegment>, Addressed::kMax> segments;
  for (std::size_t i = 0; i < named.count; ++i) {
    segments[i] = same_host_->ready_owner_segment(named.pairs[i].writer, named.pairs[i].reader);
    if (!segments[i]) return {};
  }
  const auto& metrics = monitor::transport_metrics("shm");
  bool all = true;
  const std::size_t size = datagram.bytes.size();
  for (std::size_t i = 0; i < named.count; ++i) {
    // A datagram for one reader, the usual case, hands its bytes to a backlog that needs them instead of
    // copying them; a failed push leaves them for the network.
    auto r =
        named.count == 1 ? segments[i]->push(std::move(datagram.bytes)) : segments[i]->push(datagram.bytes);
    if (!r) {
      // Full after the bounded spin, or broken: this pair goes back to the network until its retry,
      // and reliability repairs whatever the segment held.
      metrics.send_errors->inc();
      same_host_->mark_failed(named.pairs[i].writer, named.pairs[i].reader,
                              "shm: push failed: " + r.error().message(), elapsed());
      all = false;
      continue;
    }
    metrics.packets_sent->inc();
    metrics.bytes_sent->add(size);
  }
  return ShmDivert{all};
}

void DcpsRuntime::shm_consumer_loop(ShmPairKey key, std::shared_ptr<ShmSegment> segment,
                                    std::shared_ptr<std::atomic<bool>> leave) {
  name_thread("vrln-recv-shm-c");
  const auto& metrics = monitor::transport_metrics("shm");
  // Each datagram is handled before the next is taken, and whatever the handling keeps it copies: one
  // buffer serves them all.
  std::vector<std::uint8_t> frame;
  while (!stop_.load(std::memory_order_relaxed) && !leave->load()) {
    auto got = segment->recv_into(frame);
    if (got) {
      metrics.packets_received->inc();
      metrics.bytes_received->add(frame.size());
      if (stop_.load(std::memory_order_relaxed)) break;
      handle_user_datagram(frame, elapsed());
      raise_tick_wake();
      continue;
    }
    if (got.error().kind == transport::RecvError::Kind::Timeout) continue;
    // The owner ended (closed or died) or the segment cannot be trusted: the writer's data keeps coming
    // over the network.
    fail_same_host_pair(key, got.error().message(), foundation::Severity::Info);
    break;
  }
}

void DcpsRuntime::shm_supervisor_loop() {
  name_thread("vrln-recv-shm");
  struct Consumer {
    std::shared_ptr<ShmSegment> segment;
    std::shared_ptr<std::atomic<bool>> leave = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
  };
  std::map<ShmPairKey, Consumer> consumers;
  auto stop_one = [](Consumer& c) {
    c.leave->store(true);
    c.segment->wake();
    if (c.thread.joinable()) c.thread.join();
  };
  while (!stop_.load()) {
    // Failed pairs whose backoff ran out try again; opening may wait for the pair's lock, which only
    // delays this loop.
    for (const auto& key : same_host_->take_due_retries(elapsed())) {
      if (stop_.load()) break;
      open_same_host_pair(
          key.writer, key.reader,
          key.writer.prefix == guid_prefix_ ? transport::ShmRole::Owner : transport::ShmRole::Consumer);
    }
    std::map<ShmPairKey, std::shared_ptr<ShmSegment>> bound;
    for (auto& e : same_host_->snapshot()) {
      const auto* b = std::get_if<ShmBound>(&e.state);
      if (!b) continue;
      if (b->role == transport::ShmRole::Consumer) {
        bound.emplace(e.key, b->segment);
      } else if (b->segment->consumer_gone()) {
        // A consumer killed without closing leaves its mark set, and the writer would go on skipping
        // the network for a reader nobody serves through the segment: it goes back to the network.
        fail_same_host_pair(e.key, "shm consumer terminated", foundation::Severity::Info);
      } else if (auto failure = b->segment->push_failure()) {
        // Its backlog found no room for too long: the pair would otherwise fail only at the writer's next
        // datagram, and the frames the backlog dropped would wait for that to be repaired.
        monitor::transport_metrics("shm").send_errors->inc();
        fail_same_host_pair(e.key, "shm: push failed: " + failure->message(), foundation::Severity::Warn);
      }
    }
    for (auto it = consumers.begin(); it != consumers.end();) {
      auto still = bound.find(it->first);
      if (still == bound.end() || still->second != it->second.segment) {
        stop_one(it->second);
        it = consumers.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [key, segment] : bound) {
      if (consumers.contains(key)) continue;
      Consumer c;
      c.segment = segment;
      try {
        c.thread =
            std::thread([this, key, segment, leave = c.leave] { shm_consumer_loop(key, segment, leave); });
      } catch (const std::system_error&) {
        fail_same_host_pair(key, "shm: consumer thread failed", foundation::Severity::Warn);
        continue;
      }
      consumers.emplace(key, std::move(c));
    }
    std::unique_lock lock(shm_wake_mutex_);
    shm_wake_cv_.wait_for(lock, kSupervisorPeriod, [this] { return stop_.load(); });
  }
  for (auto& [key, c] : consumers) {
    c.leave->store(true);
    c.segment->wake();
  }
  for (auto& [key, c] : consumers)
    if (c.thread.joinable()) c.thread.join();
}

void DcpsRuntime::shm_add_peer(const rtps::ParticipantBuiltinTopicData& data) {
  if (!shm_user_) return;
  for (const auto& l : {data.default_unicast_locator, data.default_multicast_locator})
    if (l && l->kind == rtps::LocatorKind::Shm) shm_user_->add_peer(*l);
}

// ---- the SHM user transport ----------------------------------------------------------------------

ShmUserTransport::ShmUserTransport(const rtps::GuidPrefix& prefix, std::uint32_t domain_id,
                                   transport::PosixShmConfig config)
    : identity_(shm_identity(prefix, domain_id)),
      local_(shm_locator(identity_)),
      config_(std::move(config)) {}

ShmUserTransport::~ShmUserTransport() {
  close();
}

void ShmUserTransport::close() {
  std::map<transport::ShmId, Receiver> receivers;
  {
    std::lock_guard lock(receivers_mutex_);
    closed_ = true;
    receivers = std::move(receivers_);
  }
  stop_.store(true);
  for (auto& [id, r] : receivers) r.segment->wake();
  for (auto& [id, r] : receivers)
    if (r.thread.joinable()) r.thread.join();
}

std::size_t ShmUserTransport::peers_receiving() const {
  std::lock_guard lock(receivers_mutex_);
  return receivers_.size();
}

void ShmUserTransport::receive_from(std::shared_ptr<ShmSegment> segment,
                                    std::shared_ptr<std::atomic<bool>> done) {
  name_thread("vrln-shm-user");
  while (!stop_.load()) {
    auto got = segment->recv();
    if (got) {
      std::lock_guard lock(inbound_mutex_);
      if (inbound_.size() >= kInboundLimit) continue;
      inbound_.push_back(std::move(*got));
      inbound_ready_.notify_one();
      continue;
    }
    if (got.error().kind == transport::RecvError::Kind::Timeout) continue;
    // The peer ended: a later add_peer or send opens a fresh segment for it.
    break;
  }
  done->store(true);
}

void ShmUserTransport::add_peer(const rtps::Locator& peer) {
  if (peer.kind != rtps::LocatorKind::Shm || peer.address == identity_) return;
  std::lock_guard lock(receivers_mutex_);
  if (closed_) return;
  if (auto it = receivers_.find(peer.address); it != receivers_.end()) {
    if (!it->second.done->load()) return;
    if (it->second.thread.joinable()) it->second.thread.join();
    receivers_.erase(it);
  }
  auto t = transport::PosixShmTransport::open(peer.address, identity_, config_, transport::ShmRole::Consumer);
  if (!t) {
    foundation::log_line(foundation::LogLevel::Warn, "shm: open_consumer failed: " + t.error().message());
    return;
  }
  Receiver r;
  r.segment = std::make_shared<ShmSegment>(std::move(*t));
  try {
    r.thread = std::thread([this, s = r.segment, d = r.done] { receive_from(s, d); });
  } catch (const std::system_error&) {
    return;
  }
  receivers_.emplace(peer.address, std::move(r));
}

std::expected<void, transport::SendError> ShmUserTransport::send(const rtps::Locator& destination,
                                                                 std::span<const std::uint8_t> bytes) {
  if (destination.kind != rtps::LocatorKind::Shm)
    return std::unexpected(transport::SendError::unsupported_locator());
  if (bytes.size() > config_.max_datagram)
    return std::unexpected(transport::SendError::payload_too_large(bytes.size(), config_.max_datagram));
  std::shared_ptr<ShmSegment> segment;
  bool fresh = false;
  {
    std::lock_guard lock(owners_mutex_);
    auto& slot = owners_[destination.address];
    if (!slot) {
      auto t = transport::PosixShmTransport::open(identity_, destination.address, config_,
                                                  transport::ShmRole::Owner);
      if (!t) {
        owners_.erase(destination.address);
        return std::unexpected(transport::SendError::io("shm: open_owner failed"));
      }
      slot = std::make_shared<ShmSegment>(std::move(*t));
      fresh = true;
    }
    segment = slot;
  }
  // Whoever we send to answers us: take its frames too, in case its announcement has not come yet.
  if (fresh) add_peer(destination);
  return segment->push(bytes);
}

std::expected<transport::ReceivedDatagram, transport::RecvError> ShmUserTransport::recv() {
  std::unique_lock lock(inbound_mutex_);
  if (!inbound_ready_.wait_for(lock, std::chrono::seconds(1), [&] { return !inbound_.empty(); }))
    return std::unexpected(transport::RecvError::timeout());
  auto out = std::move(inbound_.front());
  inbound_.pop_front();
  return out;
}

}  // namespace vorlane::dcps
