#include "vorlane/bridge/daemon/coap_loop.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "vorlane/foundation/thread.hpp"

namespace vorlane::bridge {

namespace {
constexpr std::size_t kBatch = 32;
// Bounded work per readiness so that receiving, samples and timers take turns under load.
constexpr std::size_t kMaxBatchesPerWake = 8;
constexpr std::size_t kMaxSamplesPerWake = 4096;
constexpr auto kIdleWait = std::chrono::milliseconds(500);
}  // namespace

// What the DDS side may touch from its own threads: outlives the loop if a waker fires late.
struct CoapLoop::Wake {
  int fd = -1;
  std::atomic<bool> pending{false};
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  void signal() {
    // One write per round of samples, however many arrive before the loop has taken them.
    if (pending.exchange(true)) return;
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

std::expected<std::unique_ptr<CoapLoop>, std::string> CoapLoop::create(int socket,
                                                                       std::unique_ptr<CoapEndpoint> endpoint,
                                                                       std::vector<LoopReader> readers,
                                                                       LoopOptions options, LogFn log,
                                                                       std::unique_ptr<DtlsLayer> dtls) {
  const std::uint64_t max_message_size = options.max_message_size;
  std::unique_ptr<CoapLoop> loop(new CoapLoop());
  loop->socket_ = socket;
  loop->endpoint_ = std::move(endpoint);
  loop->dtls_ = std::move(dtls);
  loop->readers_ = std::move(readers);
  loop->log_ = std::move(log);
  loop->options_ = options;
  if (options.detect_multicast) {
    // The destination address tells a group's datagram from one sent to us alone.
    const int on = 1;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &len);
    const bool v6 = local.ss_family == AF_INET6;
    if (::setsockopt(socket, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_RECVPKTINFO : IP_PKTINFO, &on,
                     sizeof on) != 0)
      return std::unexpected(foundation::os_error_text(errno));
    loop->control_.resize(kBatch * CMSG_SPACE(sizeof(in6_pktinfo)));
  }
  // One byte more than the largest datagram served, so that a longer one shows as truncated. Under
  // DTLS a handshake flight or a record's overhead makes datagrams longer than the CoAP messages.
  loop->buffer_size_ =
      max_message_size == 0 || loop->dtls_ ? 65536 : std::min<std::uint64_t>(65536, max_message_size + 1);
  loop->buffers_.resize(loop->buffer_size_ * kBatch);
  loop->wake_ = std::make_shared<Wake>();
  loop->wake_->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  loop->epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop->wake_->fd < 0 || loop->epoll_ < 0) return std::unexpected(foundation::os_error_text(errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = socket;
  if (::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, socket, &ev) != 0)
    return std::unexpected(foundation::os_error_text(errno));
  ev.data.fd = loop->wake_->fd;
  if (::epoll_ctl(loop->epoll_, EPOLL_CTL_ADD, loop->wake_->fd, &ev) != 0)
    return std::unexpected(foundation::os_error_text(errno));
  return loop;
}

CoapLoop::~CoapLoop() {
  for (auto& r : readers_) {
    if (!r.waker) continue;
    std::lock_guard lock(r.waker->mutex);
    r.waker->waker = nullptr;
  }
  if (epoll_ >= 0) ::close(epoll_);
  if (socket_ >= 0) ::close(socket_);
}

void CoapLoop::stop() {
  stopping_.store(true);
  const std::uint64_t one = 1;
  (void)!::write(wake_->fd, &one, sizeof one);
}

void CoapLoop::deliver(std::size_t topic, const dcps::UserSample& sample) {
  {
    std::lock_guard lock(inbox_mutex_);
    // A loop that cannot keep up loses its oldest samples, as a DDS reader's channel does.
    if (inbox_.size() >= 16384) inbox_.erase(inbox_.begin());
    inbox_.emplace_back(topic, sample);
  }
  wake_->signal();
}

void CoapLoop::arm_wakers() {
  // The runtime's wakers fire once; each round re-arms them before taking samples, so a sample that
  // lands after the channel was drained still wakes the loop.
  for (auto& r : readers_) {
    if (!r.waker) continue;
    std::lock_guard lock(r.waker->mutex);
    r.waker->waker = [w = wake_] { w->signal(); };
  }
}

void CoapLoop::run() {
  Outbox out;
  arm_wakers();
  take_samples(out);
  flush(out);
  epoll_event events[4];
  while (!stopping_.load()) {
    auto wait = kIdleWait;
    if (const auto next = next_deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), kIdleWait);
    }
    const int n = ::epoll_wait(epoll_, events, 4, static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) break;
    bool samples = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == socket_) receive_batch(out);
      if (events[i].data.fd == wake_->fd) samples = true;
    }
    if (samples) {
      std::uint64_t count = 0;
      (void)!::read(wake_->fd, &count, sizeof count);
      wake_->pending.store(false);
      arm_wakers();
      take_samples(out);
    }
    const auto now = Clock::now();
    endpoint_->on_timer(now, out);
    if (dtls_) dtls_->on_timer(now, *endpoint_, wire_);
    flush(out);
    if (log_) {
      for (const auto& f : endpoint_->failures()) log_(f);
    }
    endpoint_->failures().clear();
  }
}

namespace {
bool sent_to_group(const msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      return IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
    }
  }
  return false;
}
}  // namespace

void CoapLoop::receive_batch(Outbox& out) {
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  PeerAddress peers[kBatch];
  const std::size_t control = control_.size() / kBatch;
  for (std::size_t round = 0; round < kMaxBatchesPerWake; ++round) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      iov[i] = iovec{buffers_.data() + i * buffer_size_, buffer_size_};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &peers[i].address.storage;
      msgs[i].msg_hdr.msg_namelen = sizeof peers[i].address.storage;
      if (control > 0) {
        msgs[i].msg_hdr.msg_control = control_.data() + i * control;
        msgs[i].msg_hdr.msg_controllen = control;
      }
    }
    const int got = ::recvmmsg(socket_, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    const auto now = Clock::now();
    std::optional<dcps::DcpsRuntime::WriteBatch> writes;
    if (options_.batch_writes) writes.emplace(*options_.batch_writes);
    for (int i = 0; i < got; ++i) {
      peers[i].address.length = msgs[i].msg_hdr.msg_namelen;
      const std::span<const std::uint8_t> bytes(buffers_.data() + static_cast<std::size_t>(i) * buffer_size_,
                                                std::min<std::size_t>(msgs[i].msg_len, buffer_size_));
      if (dtls_) {
        // A truncated datagram cannot hold a whole record; OpenSSL drops what does not authenticate.
        if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) == 0)
          dtls_->on_datagram(peers[i], bytes, now, *endpoint_, out, wire_);
        continue;
      }
      const bool group = control > 0 && sent_to_group(msgs[i].msg_hdr);
      if (group && !options_.answer_multicast) continue;
      if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
        if (!group) endpoint_->on_oversize(peers[i], bytes, now, out);
      } else {
        endpoint_->on_datagram(peers[i], bytes, now, out, group);
      }
    }
    // The samples of this batch's requests are on their way before any answer says they were taken.
    writes.reset();
    // Answers leave before the next batch is read, so a busy socket never delays them by more than one.
    flush(out);
    if (static_cast<std::size_t>(got) < kBatch) return;
  }
}

void CoapLoop::take_samples(Outbox& out) {
  std::size_t taken = 0;
  for (auto& r : readers_) {
    while (taken < kMaxSamplesPerWake) {
      auto sample = r.samples.try_recv();
      if (!sample) break;
      ++taken;
      endpoint_->on_sample(r.topic, *sample, Clock::now(), out);
      for (CoapLoop* sibling : siblings_) sibling->deliver(r.topic, *sample);
      if (out.size() >= 256) flush(out);
    }
  }
  {
    std::lock_guard lock(inbox_mutex_);
    inbox_taken_.swap(inbox_);
  }
  for (auto& [topic, sample] : inbox_taken_) {
    endpoint_->on_sample(topic, sample, Clock::now(), out);
    if (out.size() >= 256) flush(out);
  }
  inbox_taken_.clear();
  // Samples left for the next round: make sure there is one.
  if (taken >= kMaxSamplesPerWake) wake_->signal();
}

std::optional<Clock::time_point> CoapLoop::next_deadline() const {
  auto next = endpoint_->next_deadline();
  if (dtls_) {
    if (const auto d = dtls_->next_deadline(); d && (!next || *d < *next)) next = d;
  }
  return next;
}

void CoapLoop::flush(Outbox& out) {
  if (!dtls_) {
    send(out);
    return;
  }
  // Handshake datagrams already in wire_ leave first, then the endpoint's, encrypted.
  dtls_->seal(out, wire_, Clock::now());
  send(wire_);
}

void CoapLoop::send(Outbox& out) {
  auto items = out.items();
  std::size_t done = 0;
  mmsghdr msgs[64];
  iovec iov[64];
  while (done < items.size()) {
    const std::size_t n = std::min<std::size_t>(64, items.size() - done);
    for (std::size_t i = 0; i < n; ++i) {
      auto& item = items[done + i];
      iov[i] = iovec{item.bytes.data(), item.bytes.size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &item.peer.address.storage;
      msgs[i].msg_hdr.msg_namelen = item.peer.address.length;
    }
    const int sent = ::sendmmsg(socket_, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // One unreachable or refused destination must not hold back the others behind it.
      items[done].failed = true;
      ++done;
      continue;
    }
    done += static_cast<std::size_t>(sent == 0 ? 1 : sent);
  }
  endpoint_->settle_notifications(items);
  out.clear();
}

}  // namespace vorlane::bridge
