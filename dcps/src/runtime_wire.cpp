// User samples on the wire, the tick thread and housekeeping.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorlane/dcps/runtime.hpp"
#include "vorlane/discovery/spdp.hpp"
#include "vorlane/foundation/log.hpp"
#include "vorlane/monitor/dds_metrics.hpp"
#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/message_receiver.hpp"

namespace vorlane::dcps {
namespace {

using namespace std::chrono_literals;
constexpr auto kRecvTimeout = std::chrono::seconds(1);
constexpr auto kIdleTickPeriod = std::chrono::milliseconds(250);
// Writes and received data wake the tick thread early only when its next iteration is further off.
constexpr auto kEventWakeSlack = std::chrono::milliseconds(5);
constexpr auto kDropReportPeriod = std::chrono::seconds(1);

// Linux keeps 15 characters of a thread name.
void set_thread_name(const char* name) {
  char short_name[16] = {};
  std::memcpy(short_name, name, std::min<std::size_t>(std::strlen(name), sizeof short_name - 1));
  pthread_setname_np(pthread_self(), short_name);
}

bool known_encapsulation(std::uint8_t id) {
  switch (id) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
      return true;
    default:
      return false;
  }
}

void saturating_inc(std::uint64_t& v) {
  if (v != UINT64_MAX) ++v;
}

void saturating_add(std::uint64_t& v, std::uint64_t n) {
  v = n > UINT64_MAX - v ? UINT64_MAX : v + n;
}

// A burst of small samples arrives as many small frames: the byte bound (64 MiB) is what limits memory,
// and a frame count of 1024 would drop a burst the reader's reliability can no longer repair once the
// writer's history has moved on.
transport::TcpTransportOptions user_tcp_options() {
  transport::TcpTransportOptions o;
  o.inbound_queue_frames = 65536;
  return o;
}

bool trace_send_errors() {
  const char* v = std::getenv("VORLANE_TRACE_SEND_ERR");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace

PayloadRange user_payload_range(std::span<const std::uint8_t> payload) {
  PayloadRange r{0, payload.size(), false};
  if (payload.size() < 4 || payload[0] != 0 || !known_encapsulation(payload[1])) return r;
  r.start = 4;
  r.xcdr2 = payload[1] >= 6;
  // Writers that pad to a multiple of four record the pad count; a count larger than the body is
  // not padding we can trust, so the body stays whole.
  if (auto view = rtps::strip_payload_padding(payload)) r.end = r.start + view->data.size();
  return r;
}

bool user_path_kind(rtps::LocatorKind kind) {
  switch (kind) {
    case rtps::LocatorKind::UdpV4:
    case rtps::LocatorKind::UdpV6:
    case rtps::LocatorKind::Tcpv4:
    case rtps::LocatorKind::Tcpv6:
    case rtps::LocatorKind::Shm:
    case rtps::LocatorKind::Uds:
    case rtps::LocatorKind::Tsn:
      return true;
    default:
      return false;
  }
}

std::optional<TransportKind> parse_transport_kind(std::string_view name) {
  if (name == "UDPv4") return TransportKind::UdpV4;
  if (name == "UDPv6") return TransportKind::UdpV6;
  if (name == "TCPv4") return TransportKind::TcpV4;
  if (name == "TCPv6") return TransportKind::TcpV6;
  if (name == "SHM") return TransportKind::Shm;
  return std::nullopt;
}

std::string_view transport_kind_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::UdpV4:
      return "UDPv4";
    case TransportKind::UdpV6:
      return "UDPv6";
    case TransportKind::TcpV4:
      return "TCPv4";
    case TransportKind::TcpV6:
      return "TCPv6";
    case TransportKind::Shm:
      return "SHM";
    case TransportKind::NotSet:
      break;
  }
  return "not set";
}

std::expected<std::vector<TransportKind>, DdsError> parse_transport_list(std::string_view value) {
  std::vector<TransportKind> out;
  while (true) {
    const auto comma = value.find(',');
    std::string_view name = value.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    const auto kind = parse_transport_kind(name);
    if (!kind)
      return std::unexpected(DdsError::bad_parameter("unknown user transport \"" + std::string(name) +
                                                     "\" (expected UDPv4, UDPv6, TCPv4, TCPv6 or SHM)"));
    // Naming a kind twice would open a second socket nobody sends to.
    if (std::find(out.begin(), out.end(), *kind) == out.end()) out.push_back(*kind);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<UserTransportSelection, DdsError> select_user_transport(TransportKind kind,
                                                                      const rtps::GuidPrefix& prefix,
                                                                      std::uint32_t domain_id,
                                                                      const Ipv4& interface_address) {
  UserTransportSelection out;
  switch (kind) {
    case TransportKind::TcpV4: {
      auto t = transport::TcpTransport::bind_v4(interface_address, 0, user_tcp_options());
      if (!t) return std::unexpected(DdsError::transport_error("user unicast bind (TCPv4)"));
      out.listener = std::make_shared<transport::TcpTransport>(std::move(*t));
      out.transport = out.listener;
      return out;
    }
    case TransportKind::TcpV6: {
      auto t = transport::TcpTransport::bind_v6(std::array<std::uint8_t, 16>{}, 0, user_tcp_options());
      if (!t) return std::unexpected(DdsError::transport_error("user unicast bind (TCPv6)"));
      out.listener = std::make_shared<transport::TcpTransport>(std::move(*t));
      out.transport = out.listener;
      return out;
    }
    case TransportKind::Shm:
      out.shm = std::make_shared<ShmUserTransport>(prefix, domain_id, same_host_shm_config(prefix));
      out.transport = out.shm;
      return out;
    case TransportKind::UdpV6: {
      auto t = transport::UdpTransport::bind_v6_with_config(std::array<std::uint8_t, 16>{}, 0,
                                                            transport::UdpTransportConfig::default_config());
      if (!t) return std::unexpected(DdsError::transport_error("user unicast bind (UDPv6)"));
      auto timed = transport::UdpTransport::with_timeout(std::move(*t), kRecvTimeout);
      if (!timed) return std::unexpected(DdsError::transport_error("user unicast set_timeout (UDPv6)"));
      out.transport = std::make_shared<transport::UdpTransport>(std::move(*timed));
      return out;
    }
    default: {
      auto t = transport::UdpTransport::bind_v4_with_config(interface_address, 0,
                                                            transport::UdpTransportConfig::default_config());
      if (!t) return std::unexpected(DdsError::transport_error("user unicast bind (UDPv4)"));
      auto timed = transport::UdpTransport::with_timeout(std::move(*t), kRecvTimeout);
      if (!timed) return std::unexpected(DdsError::transport_error("user unicast set_timeout (UDPv4)"));
      out.transport = std::make_shared<transport::UdpTransport>(std::move(*timed));
      return out;
    }
  }
}

rtps::Locator announce_locator(const rtps::Locator& local, const Ipv4& interface_address) {
  if ((local.kind != rtps::LocatorKind::UdpV4 && local.kind != rtps::LocatorKind::Tcpv4) || local.port == 0 ||
      local.ipv4() != Ipv4{0, 0, 0, 0})
    return local;
  Ipv4 chosen{127, 0, 0, 1};
  if (interface_address != Ipv4{0, 0, 0, 0}) {
    chosen = interface_address;
  } else if (int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); fd >= 0) {
    // Connecting a UDP socket sends nothing; it only asks the kernel which source address it would use.
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(7);
    inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr);
    sockaddr_in got{};
    socklen_t len = sizeof got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&probe), sizeof probe) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len) == 0 && got.sin_addr.s_addr != 0) {
      std::memcpy(chosen.data(), &got.sin_addr, 4);
    } else {
      // No default route (an isolated plant network): an address peers on a network can reach beats
      // loopback, which only this host can.
      for (const auto& i : transport::multicast_interfaces_v4()) {
        if (i.loopback) continue;
        chosen = i.address;
        break;
      }
    }
    ::close(fd);
  }
  auto out = local;
  std::copy(chosen.begin(), chosen.end(), out.address.begin() + 12);
  return out;
}

std::vector<rtps::Locator> announce_locators_v6(const rtps::Locator& local, const Ipv4& interface_address) {
  std::vector<rtps::Locator> out;
  if (local.kind != rtps::LocatorKind::UdpV6 || local.address != std::array<std::uint8_t, 16>{}) {
    out.push_back(local);
    return out;
  }
  auto with = [&](const std::array<std::uint8_t, 16>& a) {
    auto l = local;
    l.address = a;
    out.push_back(l);
  };
  // Pinned to loopback, the participant talks to this host only, and so does its IPv6 side.
  if (interface_address[0] == 127) {
    std::array<std::uint8_t, 16> lo{};
    lo[15] = 1;
    with(lo);
    return out;
  }
  for (const auto& a : transport::reachable_addresses_v6()) with(a);
  return out;
}

// ---- sending -------------------------------------------------------------------------------------

rtps::Locator DcpsRuntime::user_locator() const {
  return user_ ? user_->local_locator() : rtps::Locator{};
}

std::vector<rtps::Locator> DcpsRuntime::user_locators() const {
  return announced_user_locators_;
}

void DcpsRuntime::queue_user_datagrams(std::span<rtps::OutboundDatagram> datagrams,
                                       SendQueues::Batch& batch) {
  // Peers in this process get the same datagrams without a socket (inproc.cpp), before shared memory or
  // the queues move the bytes out; kept to this one call. It takes only locks that are held while
  // nothing else is taken, so callers may hold theirs.
  inproc_forward(datagrams);
  if (!send_queues_) return;
  for (auto& d : datagrams) {
    // Same-host readers with a ready segment take the datagram there, and the network does not.
    if (shm_divert(d).served) continue;
    send_queues_->enqueue(std::span(&d, 1), user_path_kind, batch);
  }
}

void DcpsRuntime::flush_user_datagrams(SendQueues::Batch& batch) {
  if (send_queues_) send_queues_->flush(batch);
}

void DcpsRuntime::send_user_datagrams(std::span<const rtps::OutboundDatagram> datagrams) {
  std::vector<rtps::OutboundDatagram> copy(datagrams.begin(), datagrams.end());
  SendQueues::Batch batch;
  queue_user_datagrams(copy, batch);
  flush_user_datagrams(batch);
}

void DcpsRuntime::note_user_send_failure(const rtps::Locator& to, const transport::SendError& error) {
  note_send_failure(error);
  // Asked for by the environment, and only written when the log takes trace lines too.
  if (trace_send_errors())
    foundation::log_line(foundation::LogLevel::Trace,
                         "[TRACE] user_unicast.send(" + to.to_string() + ") failed: " + error.message());
}

void DcpsRuntime::send_meta_to_participants(std::span<const std::vector<std::uint8_t>> datagrams) {
  if (!meta_ || datagrams.empty()) return;
  for (const auto& p : discovered_participants()) {
    const auto target = discovery::unicast_target(p);
    if (!target || target->kind != rtps::LocatorKind::UdpV4) continue;
    for (const auto& d : datagrams)
      if (auto r = meta_->send(*target, d); !r) note_send_failure(r.error());
  }
}

// ---- receiving -----------------------------------------------------------------------------------

void DcpsRuntime::recv_user_data_loop(transport::Transport& transport, const char* label) {
  set_thread_name(label);
  apply_thread_tuning("recv-user", config_.thread_realtime, config_.thread_priority, config_.thread_cpus);
  while (!stop_.load(std::memory_order_relaxed)) {
    auto got = transport.recv_many([&](const rtps::Locator&, std::span<const std::uint8_t> bytes) {
      if (stop_.load(std::memory_order_relaxed)) return;
      handle_user_datagram(bytes, elapsed());
    });
    // Once for the batch: the tick looks at everything the datagrams changed in one pass anyway.
    if (got && !stop_.load(std::memory_order_relaxed)) raise_tick_wake();
  }
}

void DcpsRuntime::tcp_accept_loop(transport::TcpTransport& listener) {
  set_thread_name("vrln-tcp-accept");
  // accept_one waits a bounded time, so the stop flag is seen; refused connections are the transport's
  // business (limits), nothing to do here but go on.
  while (!stop_.load(std::memory_order_relaxed)) (void)listener.accept_one();
}

// Runs one submessage through the reader and hands what it releases to the reader's
// consumer. `f` runs under the slot lock and returns the released samples; with `acknowledge` the
// reader's ACKNACKs go out afterwards. False, and nothing done, when the reader is not matched with the
// writer.
template <typename F>
bool DcpsRuntime::feed_reader(UserReaderSlot& slot, std::chrono::nanoseconds now, bool acknowledge, F&& f) {
  rtps::ReliableReader::Samples released;
  std::vector<rtps::OutboundDatagram> acks;
  std::shared_ptr<SampleListener> listener;
  SampleSender sender;
  std::shared_ptr<AsyncWaker> waker;
  std::int32_t strength = 0;
  {
    std::lock_guard lock(slot.mutex);
    // Every reader is offered what goes to ENTITYID_UNKNOWN; a writer it is not matched with is not its
    // business, and passing says so to the table. The reader counts each such writer as it looks it up,
    // which spares a second search on the path every sample takes.
    const std::uint64_t unknown = slot.reader.unknown_writer_count();
    released = f(slot.reader);
    if (slot.reader.unknown_writer_count() != unknown) return false;
    if (acknowledge) {
      if (auto r = slot.reader.tick_outbound(now)) acks = std::move(*r);
    }
    if (!released.empty()) {
      slot.last_sample = now;
      saturating_add(slot.samples_from_wire, released.size());
      if (!slot.alive) {
        slot.alive = true;
        saturating_inc(slot.alive_count);
      }
      // Everything one submessage releases comes from one writer.
      if (auto it = slot.writer_strengths.find(released.front().writer_guid.to_bytes());
          it != slot.writer_strengths.end())
        strength = it->second;
      listener = slot.listener;
      if (!listener) sender = slot.sender;
      waker = slot.async_waker;
    }
  }
  for (auto& d : released) {
    const bool alive = d.change_kind == rtps::change_kind::kAlive;
    const PayloadRange range = alive ? user_payload_range(d.payload.span()) : PayloadRange{};
    if (listener) {
      // A listener sees payloads only; a dispose or unregister has none to give it.
      if (alive)
        listener->on_sample(d.payload.span().subspan(range.start, range.end - range.start), range.xcdr2);
      continue;
    }
    UserSample s;
    s.data = std::move(d.payload);
    s.range_start = range.start;
    s.range_end = range.end;
    s.writer_guid = d.writer_guid.to_bytes();
    s.strength = strength;
    s.xcdr2 = range.xcdr2;
    if (d.key_hash) s.key_hash = *d.key_hash;
    s.source_timestamp = d.source_timestamp;
    s.sequence_number = d.sequence_number;
    s.sample_state = d.change_kind;
    (void)sender.send(std::move(s));
    wake_async_waker(waker);
  }
  if (!acks.empty()) {
    SendQueues::Batch batch;
    queue_user_datagrams(acks, batch);
    flush_user_datagrams(batch);
  }
  return true;
}

bool DcpsRuntime::user_reader_submessage(UserReaderSlot& slot, const rtps::ReceiverState& state,
                                         const rtps::ParsedSubmessage& sub, std::chrono::nanoseconds now) {
  const rtps::GuidPrefix& src = state.source_prefix;
  const auto& timestamp = state.timestamp;
  if (const auto* data = std::get_if<rtps::DataSubmessage>(&sub))
    return feed_reader(slot, now, false,
                       [&](rtps::ReliableReader& r) { return r.handle_data(src, *data, timestamp); });
  if (const auto* frag = std::get_if<rtps::DataFragSubmessage>(&sub))
    return feed_reader(slot, now, false, [&](rtps::ReliableReader& r) {
      return r.handle_data_frag(src, *frag, now, timestamp);
    });
  if (const auto* hb = std::get_if<rtps::HeartbeatSubmessage>(&sub))
    return feed_reader(slot, now, true,
                       [&](rtps::ReliableReader& r) { return r.handle_heartbeat(src, *hb, now); });
  if (const auto* gap = std::get_if<rtps::GapSubmessage>(&sub))
    return feed_reader(slot, now, false, [&](rtps::ReliableReader& r) { return r.handle_gap(src, *gap); });
  return false;
}

bool DcpsRuntime::user_writer_submessage(UserWriterSlot& slot, const rtps::ReceiverState& state,
                                         const rtps::ParsedSubmessage& sub, std::chrono::nanoseconds now) {
  const rtps::GuidPrefix& src = state.source_prefix;
  // Both requests end alike: what the writer owes now is queued under its lock and sent after it.
  auto answer = [&](auto&& handle) {
    SendQueues::Batch batch;
    {
      std::lock_guard lock(slot.mutex);
      handle(slot.writer);
      if (auto r = slot.writer.tick(now)) queue_user_datagrams(*r, batch);
    }
    flush_user_datagrams(batch);
    return true;
  };
  if (const auto* ack = std::get_if<rtps::AckNackSubmessage>(&sub)) {
    const auto requested = rtps::acknack_requested(ack->reader_sn_state);
    return answer([&](rtps::ReliableWriter& w) {
      w.handle_acknack(rtps::Guid{src, ack->reader_id}, ack->reader_sn_state.bitmap_base, requested);
    });
  }
  if (const auto* nf = std::get_if<rtps::NackFragSubmessage>(&sub))
    return answer([&](rtps::ReliableWriter& w) { w.handle_nackfrag(src, *nf); });
  return false;
}

void DcpsRuntime::handle_user_datagram(std::span<const std::uint8_t> bytes, std::chrono::nanoseconds now) {
  const auto summary = dispatch_datagram(bytes, now);
  if (summary.receive.unknown != 0) monitor::rtps_metrics().unknown_submessages->add(summary.receive.unknown);
}

void DcpsRuntime::note_send_failure(const transport::SendError& error) {
  send_failures_.fetch_add(1, std::memory_order_relaxed);
  last_send_error_.store(error.os_error, std::memory_order_relaxed);
}

void DcpsRuntime::report_send_failures() {
  const std::uint64_t now = send_failures_.load(std::memory_order_relaxed);
  if (now == send_failures_reported_) return;
  const std::uint64_t count = now - send_failures_reported_;
  send_failures_reported_ = now;
  const int error = last_send_error_.load(std::memory_order_relaxed);
  sink()->record(
      foundation::Event(foundation::Severity::Warn, foundation::Component::Transport, "transport.send_failed")
          .with_attr("count", std::to_string(count))
          .with_attr("error", error != 0 ? std::strerror(error) : "unknown"));
}

// Drops are counted where they happen (dds_rtps_samples_dropped_total); the event tells per topic
// how many since the last report.
void DcpsRuntime::check_unconfirmed_matches(std::chrono::nanoseconds now) {
  std::vector<std::pair<std::string, rtps::Guid>> silent;
  for (const auto& [id, slot] : writer_slots_snapshot()) {
    std::lock_guard lock(slot->mutex);
    for (auto it = slot->awaiting_ack.begin(); it != slot->awaiting_ack.end();) {
      const auto& proxies = slot->writer.reader_proxies();
      const auto p = std::find_if(proxies.begin(), proxies.end(), [&](const rtps::ReaderProxy& r) {
        return r.remote_reader_guid == it->first;
      });
      if (p == proxies.end() || p->acknowledged) {
        it = slot->awaiting_ack.erase(it);
      } else if (slot->writer.last_sequence_number() <= p->highest_acked) {
        // Nothing to acknowledge yet: without a heartbeat a reader has no reason to speak, so silence
        // counts only from the first sample it owes an answer for.
        it->second = now;
        ++it;
      } else if (now - it->second >= config_.unconfirmed_match_after) {
        slot->writer.mute_reader(it->first);
        silent.emplace_back(slot->topic_name, it->first);
        it = slot->awaiting_ack.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [topic, reader] : silent) {
    discovery_metrics_->unconfirmed_matches->inc();
    sink()->record(
        foundation::Event(foundation::Severity::Warn, foundation::Component::Dcps, "match.unconfirmed")
            .with_attr("topic", topic)
            .with_attr("remote_reader", reader.to_string()));
  }
}

void DcpsRuntime::report_dropped_samples() {
  struct Drop {
    std::string topic;
    const char* where;
    std::uint64_t count;
  };
  std::vector<Drop> drops;
  for (const auto& [id, slot] : writer_slots_snapshot()) {
    std::lock_guard lock(slot->mutex);
    const std::uint64_t total = slot->writer.unacked_eviction_count();
    if (total == slot->evictions_reported) continue;
    drops.push_back({slot->topic_name, "writer_history", total - slot->evictions_reported});
    slot->evictions_reported = total;
  }
  for (const auto& [id, slot] : reader_slots_snapshot()) {
    std::lock_guard lock(slot->mutex);
    const std::uint64_t total = slot->sender.dropped();
    if (total == slot->drops_reported) continue;
    drops.push_back({slot->topic_name, "reader_queue", total - slot->drops_reported});
    slot->drops_reported = total;
  }
  if (drops.empty()) return;
  const auto events = sink();
  for (const auto& d : drops)
    events->record(
        foundation::Event(foundation::Severity::Warn, foundation::Component::Rtps, "samples.dropped")
            .with_attr("topic", d.topic)
            .with_attr("where", d.where)
            .with_attr("count", std::to_string(d.count)));
}

// ---- tick ----------------------------------------------------------------------------------------

void DcpsRuntime::set_scheduler_handle(std::optional<SchedulerHandle> handle) {
  std::lock_guard lock(scheduler_mutex_);
  scheduler_.reset();
  if (handle) scheduler_.emplace(std::move(*handle));
}

void DcpsRuntime::raise_tick_wake() {
  if (tick_wake_pending_.exchange(true)) return;
  const auto now = Clock::now();
  // A busy runtime's next iteration is at most this far off and handles the event then (with a
  // housekeeping pass). Waking the thread for every sample cost a context switch each and, on a
  // small machine, took the core the peer or the sample's consumer was about to run on.
  const auto slack = std::min<Clock::duration>(
      std::chrono::duration_cast<Clock::duration>(config_.tick_period), kEventWakeSlack);
  if (next_iteration_at_.load(std::memory_order_relaxed) <= (now + slack).time_since_epoch().count()) return;
  std::lock_guard lock(scheduler_mutex_);
  if (!scheduler_) return;
  scheduler_->send(RaiseMsg::at(now, TickEvent::Iteration));
  scheduler_->send(RaiseMsg::at(now, TickEvent::Housekeep));
  tick_wakes_sent_.fetch_add(1, std::memory_order_relaxed);
}

void DcpsRuntime::run_tick_iteration(TickState& state) {
  const auto now = elapsed();
  flush_batched_writes();
  if (now >= state.next_announce) {
    send_spdp_announcement();
    if (state.announcements != UINT32_MAX) ++state.announcements;
    spdp_announcements_.fetch_add(1, std::memory_order_relaxed);
    bool lonely;
    {
      std::lock_guard lock(participants_mutex_);
      lonely = participants_.size() == 0;
    }
    state.next_announce = now + (state.announcements < config_.initial_announce_count && lonely
                                     ? config_.initial_announce_period
                                     : config_.spdp_period);
  }
  if (security_) {
    std::vector<rtps::OutboundDatagram> out;
    {
      std::lock_guard lock(security_mutex_);
      out = security_->poll(now);
    }
    send_meta(out);
  }
  std::vector<rtps::GuidPrefix> expired;
  {
    std::lock_guard lock(participants_mutex_);
    expired = participants_.expire(now);
  }
  for (const auto& p : expired) {
    discovery_metrics_->participants_lost->inc();
    sink()->record(
        foundation::Event(foundation::Severity::Warn, foundation::Component::Discovery, "participant.lost")
            .with_attr("participant", p.to_string()));
    forget_participant(p);
  }
  report_send_failures();
  // Counted where they happen; telling of them visits every endpoint under its lock, which a tick every
  // few milliseconds need not do.
  if (now >= state.next_drop_report) {
    report_dropped_samples();
    check_unconfirmed_matches(now);
    state.next_drop_report = now + kDropReportPeriod;
  }

  if (sedp_) {
    std::vector<rtps::OutboundDatagram> out;
    {
      std::lock_guard lock(sedp_mutex_);
      if (auto d = sedp_->tick(now)) out = std::move(*d);
    }
    send_meta(out);
  }
  if (wlp_) {
    std::optional<std::vector<std::uint8_t>> pulse;
    {
      std::lock_guard lock(wlp_mutex_);
      pulse = wlp_->tick(now);
    }
    if (pulse) send_meta_to_participants(std::span(&*pulse, 1));
  }
  if (type_lookup_) {
    TypeLookupOutput out;
    {
      std::lock_guard lock(type_lookup_mutex_);
      type_lookup_->tick(now, out);
      note_type_lookups();
    }
    finish_type_lookup(std::move(out));
  }
  for (const auto& [id, slot] : writer_slots_snapshot()) {
    SendQueues::Batch batch;
    {
      std::lock_guard lock(slot->mutex);
      if (slot->writer.reader_proxies().empty()) continue;
      if (auto r = slot->writer.tick(now)) queue_user_datagrams(*r, batch);
    }
    flush_user_datagrams(batch);
  }
  for (const auto& [id, slot] : reader_slots_snapshot()) {
    SendQueues::Batch batch;
    {
      std::lock_guard lock(slot->mutex);
      if (slot->reader.writer_states().empty()) continue;
      if (auto r = slot->reader.tick_outbound(now)) queue_user_datagrams(*r, batch);
    }
    flush_user_datagrams(batch);
  }
}

std::optional<std::chrono::nanoseconds> DcpsRuntime::tick_housekeep(std::chrono::nanoseconds now) {
  using ns = std::chrono::nanoseconds;
  std::optional<ns> next;
  auto contribute = [&](ns t) { next = next ? std::min(*next, t) : t; };

  for (const auto& [id, slot] : writer_slots_snapshot()) {
    std::lock_guard lock(slot->mutex);
    auto& w = *slot;
    if (w.deadline_ns != 0 && w.last_write) {
      const ns deadline(w.deadline_ns);
      if (now - *w.last_write >= deadline) {
        saturating_inc(w.offered_deadline_missed);
        w.last_write = now;
      }
      contribute(*w.last_write + deadline);
    }
    if (w.lifespan_ns != 0) {
      const ns lifespan(w.lifespan_ns);
      std::optional<rtps::SequenceNumber> newest_expired;
      while (!w.lifespan_log.empty() && now - w.lifespan_log.front().second >= lifespan) {
        newest_expired = w.lifespan_log.front().first;
        w.lifespan_log.pop_front();
      }
      if (newest_expired) w.writer.history().remove_up_to(*newest_expired);
      if (!w.lifespan_log.empty()) contribute(w.lifespan_log.front().second + lifespan);
    }
    if (w.liveliness_lease_ns != 0) {
      const ns lease(w.liveliness_lease_ns);
      std::optional<ns> reference =
          w.liveliness_kind == 0 ? w.last_write : std::optional<ns>(w.last_liveliness_assertion);
      if (reference) {
        if (now - *reference >= lease) {
          saturating_inc(w.liveliness_lost);
          w.last_write = now;
          w.last_liveliness_assertion = now;
          reference = now;
        }
        contribute(*reference + lease);
      }
    }
  }
  for (const auto& [id, slot] : reader_slots_snapshot()) {
    std::lock_guard lock(slot->mutex);
    auto& r = *slot;
    if (r.deadline_ns != 0 && r.last_sample) {
      const ns deadline(r.deadline_ns);
      if (now - *r.last_sample >= deadline) {
        saturating_inc(r.requested_deadline_missed);
        r.last_sample = now;
      }
      contribute(*r.last_sample + deadline);
    }
    if (r.liveliness_lease_ns != 0 && r.last_sample && r.alive) {
      const ns lease(r.liveliness_lease_ns);
      if (now - *r.last_sample >= lease) {
        r.alive = false;
        saturating_inc(r.liveliness_lost);
      } else {
        contribute(*r.last_sample + lease);
      }
    }
  }
  return next;
}

void DcpsRuntime::tick_sched_loop() {
  set_thread_name("vrln-tick-sched");
  apply_thread_tuning("tick", config_.thread_realtime, config_.thread_priority, config_.thread_cpus);
  std::unique_ptr<Scheduler> sched = std::move(owned_scheduler_);
  if (!sched) return;
  TickState state{elapsed(), 0};
  sched->schedule(Clock::now(), TickEvent::Iteration);
  sched->schedule(Clock::now(), TickEvent::Housekeep);
  next_iteration_at_.store(Clock::now().time_since_epoch().count());
  while (true) {
    if (sched->drain_channel()) break;
    auto now = Clock::now();
    auto due = sched->drain_due(now);
    if (due.empty()) {
      if (!sched->wait(now)) break;
      if (sched->drain_channel()) break;
      now = Clock::now();
      due = sched->drain_due(now);
    }
    if (stop_.load()) break;
    const bool iterate = std::find(due.begin(), due.end(), TickEvent::Iteration) != due.end();
    bool housekeep = std::find(due.begin(), due.end(), TickEvent::Housekeep) != due.end();
    if (iterate) {
      // Writes and data since the last iteration may have started or moved housekeeping's timers.
      if (tick_wake_pending_.exchange(false)) housekeep = true;
      run_tick_iteration(state);
      // A wake raised meanwhile already waits in the heap; one periodic entry per kind is enough,
      // else every wake would start a chain of its own.
      if (sched->pending(TickEvent::Iteration) == 0) {
        now = Clock::now();
        bool busy;
        {
          std::shared_lock wl(writers_mutex_);
          busy = !user_writers_.empty();
        }
        if (!busy) {
          std::shared_lock rl(readers_mutex_);
          busy = !user_readers_.empty();
        }
        auto next = now + (busy ? std::chrono::duration_cast<Clock::duration>(config_.tick_period)
                                : std::chrono::duration_cast<Clock::duration>(kIdleTickPeriod));
        next = std::min(next, started_at_ + std::chrono::duration_cast<Clock::duration>(state.next_announce));
        next = std::max(next, now);
        sched->schedule(next, TickEvent::Iteration);
        next_iteration_at_.store(next.time_since_epoch().count(), std::memory_order_relaxed);
      }
    }
    if (housekeep && sched->pending(TickEvent::Housekeep) == 0) {
      const auto again = tick_housekeep(elapsed());
      sched->schedule(again ? started_at_ + std::chrono::duration_cast<Clock::duration>(*again)
                            : Clock::now() + kIdleTickPeriod,
                      TickEvent::Housekeep);
    } else if (housekeep) {
      (void)tick_housekeep(elapsed());
    }
  }
}

void DcpsRuntime::tick_fixed_loop() {
  set_thread_name("vrln-tick");
  apply_thread_tuning("tick", config_.thread_realtime, config_.thread_priority, config_.thread_cpus);
  TickState state{elapsed(), 0};
  while (!stop_.load(std::memory_order_relaxed)) {
    run_tick_iteration(state);
    (void)tick_housekeep(elapsed());
    std::unique_lock lock(tick_wake_mutex_);
    tick_wake_cv_.wait_for(lock, config_.tick_period, [this] { return stop_.load(); });
  }
}

// ---- writer liveliness on the metatraffic path ---------------------------------------------------

std::map<rtps::GuidPrefix, WlpReceived> DcpsRuntime::liveliness_heard() const {
  if (!wlp_) return {};
  std::lock_guard lock(wlp_mutex_);
  return wlp_->received();
}

}  // namespace vorlane::dcps
