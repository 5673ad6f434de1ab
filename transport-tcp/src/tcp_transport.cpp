#include "vorlane/transport/tcp_transport.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "vorlane/foundation/thread.hpp"

namespace vorlane::transport {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Fixed by the handshake: the whole exchange within 2 s of the accept, each read or write within 200 ms.
constexpr milliseconds kHandshakeBudget{2000};
constexpr milliseconds kHandshakeStep{200};

TcpTransportError io_error(std::string_view step) {
  return {TcpTransportError::Kind::Io, step, errno};
}

int poll_ms(Clock::duration d) {
  const auto ms = std::chrono::ceil<milliseconds>(d).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, INT32_MAX));
}

void set_nodelay(int fd, bool& ok) {
  const int one = 1;
  ok = ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

rtps::Locator locator_of(const sockaddr_storage& s) {
  rtps::Locator l;
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    l.kind = rtps::LocatorKind::Tcpv6;
    l.port = ntohs(a.sin6_port);
    std::memcpy(l.address.data(), &a.sin6_addr, 16);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    l.kind = rtps::LocatorKind::Tcpv4;
    l.port = ntohs(a.sin_port);
    std::memcpy(l.address.data() + 12, &a.sin_addr, 4);
  }
  return l;
}

// Orders the pool: IPv4 before IPv6, then address bytes, then port.
struct PeerKey {
  std::uint8_t family_rank = 0;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  auto operator<=>(const PeerKey&) const = default;

  socklen_t to_sockaddr(sockaddr_storage& s) const {
    s = {};
    if (family_rank == 0) {
      auto& a = reinterpret_cast<sockaddr_in&>(s);
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      std::memcpy(&a.sin_addr, address.data() + 12, 4);
      return sizeof a;
    }
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    std::memcpy(&a.sin6_addr, address.data(), 16);
    return sizeof a;
  }
  rtps::Locator locator() const {
    rtps::Locator l;
    l.kind = family_rank == 0 ? rtps::LocatorKind::Tcpv4 : rtps::LocatorKind::Tcpv6;
    l.port = port;
    if (family_rank == 0)
      std::memcpy(l.address.data() + 12, address.data() + 12, 4);
    else
      l.address = address;
    return l;
  }
};

enum class KeyError { Unsupported, BadPort };

std::expected<PeerKey, KeyError> key_of(const rtps::Locator& l) {
  PeerKey k;
  if (l.kind == rtps::LocatorKind::Tcpv4) {
    k.family_rank = 0;
    std::memcpy(k.address.data() + 12, l.address.data() + 12, 4);
  } else if (l.kind == rtps::LocatorKind::Tcpv6) {
    k.family_rank = 1;
    k.address = l.address;
  } else {
    return std::unexpected(KeyError::Unsupported);
  }
  if (l.port > 65535) return std::unexpected(KeyError::BadPort);
  k.port = static_cast<std::uint16_t>(l.port);
  return k;
}

struct PeerConn {
  std::mutex mutex;
  int fd = -1;
  std::optional<Clock::time_point> last_attempt;
  std::uint64_t backoff_ms = 0;
  ~PeerConn() {
    if (fd >= 0) ::close(fd);
  }
  void drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads or writes exactly the buffer, giving up at the deadline.
bool transfer_all(int fd, std::uint8_t* data, std::size_t size, bool reading, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    pollfd p{fd, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&p, 1, poll_ms(deadline - Clock::now()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = reading ? ::recv(fd, data + done, size - done, MSG_DONTWAIT)
                              : ::send(fd, data + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Connects and runs the client side of the handshake within one time limit.
std::expected<int, tcp::HandshakeError> connect_peer(const PeerKey& key, milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  sockaddr_storage to{};
  const socklen_t len = key.to_sockaddr(to);
  auto fail = [](int fd, std::string text) -> std::unexpected<tcp::HandshakeError> {
    if (fd >= 0) ::close(fd);
    tcp::HandshakeError e;
    e.io_error = std::move(text);
    return std::unexpected(e);
  };
  const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(-1, foundation::os_error_text(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), len) != 0) {
    if (errno != EINPROGRESS) return fail(fd, foundation::os_error_text(errno));
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, poll_ms(deadline - Clock::now()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return fail(fd, foundation::os_error_text(ETIMEDOUT));
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0)
      return fail(fd, foundation::os_error_text(errno));
    if (so_error != 0) return fail(fd, foundation::os_error_text(so_error));
  }
  bool nodelay = false;
  set_nodelay(fd, nodelay);
  tcp::Message hello = tcp::hello();
  if (!transfer_all(fd, hello.data(), hello.size(), false, deadline))
    return fail(fd, foundation::os_error_text(errno ? errno : ETIMEDOUT));
  tcp::Message answer{};
  if (!transfer_all(fd, answer.data(), answer.size(), true, deadline))
    return fail(fd, "no complete response");
  if (auto ok = tcp::check_response(answer); !ok) {
    ::close(fd);
    return std::unexpected(ok.error());
  }
  return fd;
}

// One frame, header and payload in one system call where the socket takes it, within one time limit
// for the whole frame: a peer that reads a trickle lets every single call make progress, and a limit
// per call would let it hold the sender for as long as it likes.
bool write_frame(int fd, std::span<const std::uint8_t> payload, Clock::time_point deadline) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::uint8_t header[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  iovec iov[2] = {{header, 4}, {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
  std::size_t first = 0;
  int count = payload.empty() ? 1 : 2;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, poll_ms(deadline - Clock::now()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;  // the frame's time is up: a peer that stopped or slowed reading
      continue;
    }
    if (sent <= 0) return false;
    auto left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
      --count;
    }
    if (count > 0) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

// True when the peer has closed its side: its next write would be lost, so reconnect first.
bool peer_closed(int fd) {
  std::uint8_t probe;
  const ssize_t n = ::recv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

struct TcpTransport::Shared {
  TcpTransportOptions options;
  int listener = -1;
  rtps::Locator local;
  std::atomic<bool> stopping{false};

  mutable std::mutex pool_mutex;
  std::map<PeerKey, std::shared_ptr<PeerConn>> pool;

  mutable std::mutex inbound_mutex;
  std::condition_variable inbound_ready;
  std::deque<ReceivedDatagram> queue;
  std::size_t queued_bytes = 0;
  // Announced lengths of the frames still arriving; with queued_bytes at most inbound_queue_bytes.
  std::size_t arriving_bytes = 0;
  std::atomic<std::uint64_t> dropped{0};

  std::atomic<std::uint64_t> refused_connection_limit{0};
  std::atomic<std::uint64_t> refused_address_limit{0};
  std::atomic<std::uint64_t> closed_no_room{0};
  std::atomic<std::uint64_t> closed_frame_timeout{0};

  struct Conn {
    int fd = -1;  // closed and -1 once done, under conns_mutex
    rtps::Locator peer;
    Clock::time_point accepted;
    std::thread thread;
    bool done = false;  // under conns_mutex
  };
  mutable std::mutex conns_mutex;
  std::list<std::unique_ptr<Conn>> conns;

  ~Shared() {
    stopping = true;
    {
      std::lock_guard lock(conns_mutex);
      for (auto& c : conns)
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    // Each thread closes its own socket on the way out.
    for (auto& c : conns)
      if (c->thread.joinable()) c->thread.join();
    if (listener >= 0) ::close(listener);
  }

  static void count(std::atomic<std::uint64_t>& counter) {
    std::uint64_t v = counter.load();
    while (v != UINT64_MAX && !counter.compare_exchange_weak(v, v + 1)) {
    }
  }
  void count_drop() { count(dropped); }

  // Under inbound_mutex: whether length more bytes fit, once the oldest queued frames have given way.
  bool make_room(std::size_t length) {
    while (!queue.empty() && queued_bytes + arriving_bytes + length > options.inbound_queue_bytes) {
      queued_bytes -= queue.front().data.size();
      queue.pop_front();
      count_drop();
    }
    return queued_bytes + arriving_bytes + length <= options.inbound_queue_bytes;
  }

  // Holds room for a frame from its header on, so that what partial frames collect is bounded too.
  // A frame that finds no room, because frames still arriving on other connections hold it, ends
  // its connection rather than waiting: those frames may never finish, and a waiting connection
  // would keep its slot and its thread meanwhile. The sender sees the closed connection and
  // reconnects.
  tcp::InboundSession::FrameRoom reserve(std::size_t length) {
    std::lock_guard lock(inbound_mutex);
    if (length > options.inbound_queue_bytes) {
      // Could never be queued: read past it, as a queued frame that big would have been dropped.
      count_drop();
      return tcp::InboundSession::FrameRoom::Skip;
    }
    if (!make_room(length)) {
      count(closed_no_room);
      return tcp::InboundSession::FrameRoom::Refuse;
    }
    arriving_bytes += length;
    return tcp::InboundSession::FrameRoom::Keep;
  }

  void release(std::size_t reserved) {
    std::lock_guard lock(inbound_mutex);
    arriving_bytes -= reserved;
  }

  // reserved: what reserve() held for this frame, now handed over to the queue.
  void enqueue(ReceivedDatagram d, std::size_t reserved) {
    const std::size_t size = d.data.size();
    {
      std::lock_guard lock(inbound_mutex);
      arriving_bytes -= reserved;
      if (size > options.inbound_queue_bytes) {
        count_drop();
        return;
      }
      // The oldest frames give way, by count and by bytes.
      while (!queue.empty() && (queue.size() >= options.inbound_queue_frames ||
                                queued_bytes + arriving_bytes + size > options.inbound_queue_bytes)) {
        queued_bytes -= queue.front().data.size();
        queue.pop_front();
        count_drop();
      }
      if (options.inbound_queue_frames == 0) {
        count_drop();
        return;
      }
      queued_bytes += size;
      queue.push_back(std::move(d));
    }
    inbound_ready.notify_one();
  }

  // Joins the threads of ended connections. Only the accept thread calls it, so no connection
  // thread joins itself.
  void reap() {
    std::list<std::unique_ptr<Conn>> finished;
    {
      std::lock_guard lock(conns_mutex);
      for (auto it = conns.begin(); it != conns.end();) {
        if ((*it)->done) {
          finished.splice(finished.end(), conns, it++);
        } else {
          ++it;
        }
      }
    }
    for (auto& c : finished) c->thread.join();
  }

  void serve(Conn& conn);
};

namespace {

class QueueSink final : public tcp::InboundSession::Sink {
 public:
  QueueSink(TcpTransport::Shared& shared, int fd, rtps::Locator peer, Clock::time_point deadline)
      : shared_(shared), fd_(fd), peer_(peer), deadline_(deadline) {}

  QueueSink(const QueueSink&) = delete;
  QueueSink& operator=(const QueueSink&) = delete;
  // A frame cut off by the end of its connection gives its room back.
  ~QueueSink() override { shared_.release(reserved_); }

  bool respond(const tcp::Message& response) override {
    // Past the budget the peer gets no answer: an accepted-looking response would be a lie.
    if (Clock::now() > deadline_) return false;
    tcp::Message copy = response;
    return transfer_all(fd_, copy.data(), copy.size(), false,
                        std::min(deadline_, Clock::now() + kHandshakeStep));
  }
  tcp::InboundSession::FrameRoom begin_frame(std::size_t length) override {
    const auto room = shared_.reserve(length);
    if (room == tcp::InboundSession::FrameRoom::Keep) reserved_ = length;
    return room;
  }
  void frame(std::vector<std::uint8_t>&& payload) override {
    shared_.enqueue(ReceivedDatagram{peer_, rtps::SharedBytes(std::move(payload))},
                    std::exchange(reserved_, 0));
  }

 private:
  TcpTransport::Shared& shared_;
  int fd_;
  rtps::Locator peer_;
  Clock::time_point deadline_;
  std::size_t reserved_ = 0;
};

}  // namespace

void TcpTransport::Shared::serve(Conn& conn) {
  {
    const auto handshake_deadline = conn.accepted + kHandshakeBudget;
    QueueSink sink(*this, conn.fd, conn.peer, handshake_deadline);
    tcp::InboundSession session;
    std::optional<Clock::time_point> frame_deadline;
    std::vector<std::uint8_t> buffer(65536);
    while (!stopping.load(std::memory_order_relaxed)) {
      int wait;
      bool frame_limited = false;
      if (session.state() == tcp::InboundSession::State::AwaitingHello) {
        const auto left = handshake_deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;  // slow-loris: the budget is spent
        wait = poll_ms(std::min<Clock::duration>(left, kHandshakeStep));
      } else {
        Clock::duration left = options.idle_timeout;
        if (frame_deadline && *frame_deadline - Clock::now() <= left) {
          left = *frame_deadline - Clock::now();
          frame_limited = true;
          // Checked before reading: a peer with a byte always pending would never let the poll expire.
          if (left <= Clock::duration::zero()) {
            count(closed_frame_timeout);
            break;
          }
        }
        wait = poll_ms(left);
      }
      pollfd p{conn.fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        // a stalled handshake step, an idle peer, a frame past its time, or a poll failure
        if (ready == 0 && frame_limited) count(closed_frame_timeout);
        break;
      }
      const ssize_t n = ::recv(conn.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) break;  // end of stream (also inside a frame) or a read error
      const std::uint64_t begun = session.frames_begun();
      if (session.feed(std::span(buffer.data(), static_cast<std::size_t>(n)), sink) ==
          tcp::InboundSession::State::Closed)
        break;
      // The time of a frame runs from its first byte, whatever trickles in after it.
      if (!session.inside_frame())
        frame_deadline.reset();
      else if (!frame_deadline || session.frames_begun() != begun)
        frame_deadline = Clock::now() + options.frame_timeout;
    }
  }
  // The slot is free as soon as the connection is over, not when the accept loop next reaps it.
  std::lock_guard lock(conns_mutex);
  ::close(conn.fd);
  conn.fd = -1;
  conn.done = true;
}

std::string TcpTransportError::message() const {
  switch (kind) {
    case Kind::Io:
      return std::string(text) + ": " + foundation::os_error_text(error_number);
    case Kind::WrongFamily:
    case Kind::Timeout:
    case Kind::ResourceLimit:
      return std::string(text);
  }
  return {};
}

TcpTransport::TcpTransport(std::unique_ptr<Shared> shared) : shared_(std::move(shared)) {}
TcpTransport::TcpTransport(TcpTransport&&) noexcept = default;
TcpTransport::~TcpTransport() = default;

namespace {

std::expected<int, TcpTransportError> listen_on(const sockaddr* address, socklen_t len) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(io_error("tcp socket"));
  // A restarted participant must get its port back while old connections sit in TIME_WAIT.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A v6 listener on the wildcard would otherwise take the same port on every v4 address too, so a
  // TCPv4 transport could not bind it, and v4 peers would reach the v6 one.
  if (address->sa_family == AF_INET6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    const auto e = io_error("tcp v6only");
    ::close(fd);
    return std::unexpected(e);
  }
  if (::bind(fd, address, len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const auto e = io_error("tcp bind");
    ::close(fd);
    return std::unexpected(e);
  }
  return fd;
}

}  // namespace

TcpTransport::Result TcpTransport::bind_on(const sockaddr* address, socklen_t length,
                                           const TcpTransportOptions& options) {
  auto fd = listen_on(address, length);
  if (!fd) return std::unexpected(fd.error());
  auto shared = std::make_unique<Shared>();
  shared->listener = *fd;
  shared->options = options;
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&s), &len) != 0)
    return std::unexpected(io_error("getsockname"));
  if (s.ss_family != address->sa_family)
    return std::unexpected(TcpTransportError{
        TcpTransportError::Kind::WrongFamily,
        address->sa_family == AF_INET ? "got V6 address on V4 bind" : "got V4 address on V6 bind"});
  shared->local = locator_of(s);
  return TcpTransport(std::move(shared));
}

TcpTransport::Result TcpTransport::bind_v4(std::array<std::uint8_t, 4> ip, std::uint16_t port,
                                           const TcpTransportOptions& options) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr, ip.data(), 4);
  return bind_on(reinterpret_cast<const sockaddr*>(&a), sizeof a, options);
}

TcpTransport::Result TcpTransport::bind_v6(std::array<std::uint8_t, 16> ip, std::uint16_t port,
                                           const TcpTransportOptions& options) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  std::memcpy(&a.sin6_addr, ip.data(), 16);
  return bind_on(reinterpret_cast<const sockaddr*>(&a), sizeof a, options);
}

rtps::Locator TcpTransport::local_locator() const {
  return shared_->local;
}

std::expected<void, TcpTransportError> TcpTransport::accept_one() {
  Shared& s = *shared_;
  s.reap();
  pollfd p{s.listener, POLLIN, 0};
  const int ready = ::poll(&p, 1, poll_ms(s.options.accept_timeout));
  if (ready == 0 || (ready < 0 && errno == EINTR))
    return std::unexpected(TcpTransportError{TcpTransportError::Kind::Timeout, "accept timed out"});
  if (ready < 0) return std::unexpected(io_error("tcp accept"));
  sockaddr_storage from{};
  socklen_t from_len = sizeof from;
  const int fd = ::accept4(s.listener, reinterpret_cast<sockaddr*>(&from), &from_len, SOCK_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error("tcp accept"));
  bool nodelay = false;
  set_nodelay(fd, nodelay);
  if (!nodelay) {
    const auto e = io_error("TCP_NODELAY");
    ::close(fd);
    return std::unexpected(e);
  }
  auto conn = std::make_unique<Shared::Conn>();
  conn->fd = fd;
  conn->peer = locator_of(from);
  conn->accepted = Clock::now();
  // Threads of connections that ended while this call waited are joined before the new one starts.
  s.reap();
  std::lock_guard lock(s.conns_mutex);
  std::size_t live = 0, from_peer = 0;
  for (const auto& c : s.conns) {
    if (c->done) continue;
    ++live;
    if (c->peer.kind == conn->peer.kind && c->peer.address == conn->peer.address) ++from_peer;
  }
  const bool full = live >= s.options.max_inbound_connections;
  if (full || from_peer >= s.options.max_inbound_per_address) {
    // The peer learns why instead of timing out on a silent socket.
    // Counted before the peer can see the answer, so that whoever it tells finds the count.
    Shared::count(full ? s.refused_connection_limit : s.refused_address_limit);
    const tcp::Message no = tcp::response(false, tcp::RejectReason::ResourceLimit);
    (void)::send(fd, no.data(), no.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
    return std::unexpected(TcpTransportError{
        TcpTransportError::Kind::ResourceLimit,
        full ? "too many inbound connections" : "too many inbound connections from one address"});
  }
  Shared::Conn& c = *conn;
  Shared* shared = &s;
  try {
    c.thread = std::thread([shared, &c] {
      pthread_setname_np(pthread_self(), "vrln-tcp-conn");
      shared->serve(c);
    });
  } catch (const std::system_error&) {
    ::close(fd);
    return std::unexpected(
        TcpTransportError{TcpTransportError::Kind::ResourceLimit, "failed to spawn thread"});
  }
  s.conns.push_back(std::move(conn));
  return {};
}

std::expected<void, SendError> TcpTransport::send(const rtps::Locator& destination,
                                                  std::span<const std::uint8_t> bytes) {
  auto key = key_of(destination);
  if (!key) {
    if (key.error() == KeyError::Unsupported) return std::unexpected(SendError::unsupported_locator());
    return std::unexpected(SendError::io("tcp locator port > u16::MAX"));
  }
  // Refused before touching the connection: a caller's oversized payload must not cost the peer its link.
  if (bytes.size() > kMaxTcpPayload)
    return std::unexpected(SendError::payload_too_large(bytes.size(), kMaxTcpPayload));
  Shared& s = *shared_;
  std::shared_ptr<PeerConn> peer;
  {
    std::lock_guard lock(s.pool_mutex);
    auto it = s.pool.find(*key);
    if (it == s.pool.end()) {
      if (s.pool.size() >= kTcpPoolLimit) s.pool.erase(s.pool.begin());
      it = s.pool.emplace(*key, std::make_shared<PeerConn>()).first;
    }
    peer = it->second;
  }
  std::lock_guard lock(peer->mutex);
  if (peer->fd >= 0 && peer_closed(peer->fd)) peer->drop();
  if (peer->fd < 0) {
    const auto now = Clock::now();
    if (peer->backoff_ms != 0 && peer->last_attempt &&
        now - *peer->last_attempt < milliseconds(peer->backoff_ms))
      return std::unexpected(SendError::io("tcp write failed"));  // reconnect throttled by backoff
    peer->last_attempt = now;
    auto fd = connect_peer(*key, s.options.connect_timeout);
    if (!fd) {
      peer->backoff_ms = tcp::next_backoff_ms(peer->backoff_ms);
      return std::unexpected(SendError::io("tcp write failed"));
    }
    peer->fd = *fd;
    peer->backoff_ms = 0;
  }
  if (!write_frame(peer->fd, bytes, Clock::now() + s.options.write_timeout)) {
    peer->backoff_ms = tcp::next_backoff_ms(peer->backoff_ms);
    peer->drop();
    return std::unexpected(SendError::io("tcp write failed"));
  }
  return {};
}

std::expected<ReceivedDatagram, RecvError> TcpTransport::recv() {
  Shared& s = *shared_;
  std::unique_lock lock(s.inbound_mutex);
  if (s.options.recv_timeout) {
    if (!s.inbound_ready.wait_for(lock, *s.options.recv_timeout, [&] { return !s.queue.empty(); }))
      return std::unexpected(RecvError::timeout());
  } else {
    s.inbound_ready.wait(lock, [&] { return !s.queue.empty(); });
  }
  ReceivedDatagram d = std::move(s.queue.front());
  s.queue.pop_front();
  s.queued_bytes -= d.data.size();
  return d;
}

std::vector<rtps::Locator> TcpTransport::pooled_destinations() const {
  std::lock_guard lock(shared_->pool_mutex);
  std::vector<rtps::Locator> out;
  out.reserve(shared_->pool.size());
  for (const auto& [key, conn] : shared_->pool) out.push_back(key.locator());
  return out;
}

std::optional<std::uint64_t> TcpTransport::peer_backoff_ms(const rtps::Locator& destination) const {
  auto key = key_of(destination);
  if (!key) return std::nullopt;
  std::shared_ptr<PeerConn> peer;
  {
    std::lock_guard lock(shared_->pool_mutex);
    auto it = shared_->pool.find(*key);
    if (it == shared_->pool.end()) return std::nullopt;
    peer = it->second;
  }
  std::lock_guard lock(peer->mutex);
  return peer->backoff_ms;
}

std::size_t TcpTransport::inbound_connections() const {
  std::lock_guard lock(shared_->conns_mutex);
  std::size_t live = 0;
  for (const auto& c : shared_->conns) live += c->done ? 0 : 1;
  return live;
}

std::uint64_t TcpTransport::inbound_dropped() const {
  return shared_->dropped.load();
}

std::size_t TcpTransport::inbound_bytes_in_use() const {
  std::lock_guard lock(shared_->inbound_mutex);
  return shared_->queued_bytes + shared_->arriving_bytes;
}

TcpInboundCounters TcpTransport::inbound_counters() const {
  const Shared& s = *shared_;
  return {s.refused_connection_limit.load(), s.refused_address_limit.load(), s.closed_no_room.load(),
          s.closed_frame_timeout.load()};
}

}  // namespace vorlane::transport
