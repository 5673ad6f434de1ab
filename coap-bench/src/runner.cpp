/*
 * Runs the benchmark once the options are checked. Handshake and sessions modes only drive DTLS
 * handshakes on fresh sockets; every other load mode spreads client sockets over Worker threads,
 * each with its own loop of ppoll, recvmmsg and sendmmsg over connected non-blocking UDP sockets.
 * Inside a Client a request moves from the free stack through open_slot into the pending queue,
 * out through flush, back through receive and handle, and ends in finish, which returns its slot;
 * timers decide retransmission and loss. The main thread only reads each worker's atomic live
 * counters for the progress line, joins the threads and merges Counters and Histograms into a
 * Report, printed by format_summary or format_json. Echo mode is a separate blocking
 * receive-and-reply loop.
 */
#include "vorlane/bench/runner.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "vorlane/bench/dtls_client.hpp"
#include "vorlane/bench/exchange.hpp"
#include "vorlane/bench/wire.hpp"

namespace vorlane::bench {

// Sums every counter field; run_load uses it to fold each worker's counters into the report.
void Counters::add(const Counters& o) {
  sent += o.sent;
  answered += o.answered;
  lost += o.lost;
  reset += o.reset;
  retransmitted += o.retransmitted;
  errors += o.errors;
  blocks += o.blocks;
  invalid += o.invalid;
  observers_registered += o.observers_registered;
  notifications += o.notifications;
  notifications_expected += o.notifications_expected;
}

// Splits "[v6]:port" or "host:port" and resolves it with getaddrinfo; "[::1]:5683" finds ']' at 4,
// giving host "::1" and port "5683". Without brackets the split is at the last colon. The port
// must be numeric.
std::expected<Endpoint, std::string> resolve_endpoint(std::string_view text) {
  std::string host;
  std::string port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::unexpected("invalid address: " + std::string(text));
    host = std::string(text.substr(1, close - 1));
    port = std::string(text.substr(close + 2));
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid address: " + std::string(text));
    host = std::string(text.substr(0, colon));
    port = std::string(text.substr(colon + 1));
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr)
    return std::unexpected("cannot resolve " + std::string(text) + ": " + ::gai_strerror(rc));
  Endpoint e;
  // Only the first result is used, whatever else the name resolves to.
  std::memcpy(&e.addr, res->ai_addr, res->ai_addrlen);
  e.len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return e;
}

// Anything not AF_INET6 is printed as IPv4.
std::string endpoint_text(const Endpoint& e) {
  char host[INET6_ADDRSTRLEN] = {};
  if (e.addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&e.addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&e.addr);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

namespace {

// Monotonic time in nanoseconds; all deadlines and latencies in this file use it, so wall-clock
// jumps do not touch them.
std::uint64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// xorshift64: the retransmission jitter needs no more than this.
struct Rng {
  // State; it must never be zero, since xorshift maps zero to zero forever.
  std::uint64_t s;
  double next01() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // Keeps the top 53 bits and scales by 2^-53, giving a value in [0, 1).
    return static_cast<double>(s >> 11) * 0x1.0p-53;
  }
};

constexpr std::size_t kBatch = 64;     // datagrams per recvmmsg
constexpr std::size_t kCtrlCap = 256;  // empty ACK / RST queue per client
constexpr std::uint64_t kNever = UINT64_MAX;
// 4 MiB asked for each socket's send and receive buffer.
constexpr int kSocketBuffer = 4 << 20;

// The FORCE option can exceed the system maximum but needs privilege on Linux; when refused, the
// plain option is set and the kernel caps it.
void set_buffer(int fd, int opt_force, int opt) {
  int v = kSocketBuffer;
  if (::setsockopt(fd, SOL_SOCKET, opt_force, &v, sizeof v) != 0)
    ::setsockopt(fd, SOL_SOCKET, opt, &v, sizeof v);
}

// index picks the source address among 127.0.0.1 .. 127.0.0.<sources> when there are several.
std::expected<int, std::string> open_client_socket(const Endpoint& target, std::uint64_t index = 0,
                                                   std::uint32_t sources = 1) {
  const int fd = ::socket(target.addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  // Binding to port 0 picks an ephemeral port on the chosen loopback address.
  if (sources > 1) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    // Sources rotate by socket index: with 4 sources, index 6 gives 6 % 4 = 2, so 127.0.0.3.
    src.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<std::uint32_t>(index % sources));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) != 0) {
      const std::string err = std::strerror(errno);
      ::close(fd);
      return std::unexpected("bind source address: " + err);
    }
  }
  // Connected: the kernel filters datagrams from anyone but the target, and send needs no address.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.addr), target.len) != 0) {
    const std::string err = std::strerror(errno);
    ::close(fd);
    return std::unexpected("connect: " + err);
  }
  return fd;
}

// Sends what a session wrote, one datagram per record; a flight the kernel drops is resent by the
// session's own timer.
void send_records(int fd, DtlsSession& s) {
  // send results are ignored and the outbox is cleared either way.
  DtlsOutbox& box = s.outbox();
  for (std::size_t i = 0; i < box.size(); ++i) {
    const iovec r = box.record(i);
    (void)::send(fd, r.iov_base, r.iov_len, 0);
  }
  box.clear();
}

// run_handshakes compares the reason text against this to tell a time-out from a handshake
// failure.
constexpr std::string_view kNoAnswer = "no answer in time";

// The session is borrowed, not owned: the caller of drive_handshakes keeps it alive until done has
// run.
struct HandshakeJob {
  int fd = -1;
  DtlsSession* session = nullptr;
  std::uint64_t started = 0;
  bool ended = false;
};

// Drives DTLS handshakes, at most `window` at a time. next(now) gives the next one to start, or
// nothing for now; done(job, established, why, now) learns how each one ended. A handshake still under
// way after timeout_ns has failed. Returns once none is under way and next has nothing.
template <typename Next, typename Done>
void drive_handshakes(std::size_t window, std::uint64_t timeout_ns, Next&& next, Done&& done) {
  std::vector<HandshakeJob> active;
  std::vector<pollfd> pfds;
  std::vector<std::uint8_t> buf(65536);
  // window bounds both vectors, so neither grows during the loop.
  active.reserve(window);
  pfds.reserve(window);
  // ended is set before done runs because done may close the socket; from then on the job is
  // neither polled nor read, and it is erased at the end of the pass.
  auto end = [&](HandshakeJob& j, bool established, std::string_view why, std::uint64_t now) {
    j.ended = true;
    done(j, established, why, now);
  };
  for (;;) {
    std::uint64_t now = now_ns();
    // Every new job's start time is this pass's now, and its first flight goes out before it is
    // polled.
    while (active.size() < window) {
      std::optional<HandshakeJob> j = next(now);
      if (!j) break;
      j->started = now;
      j->session->handshake();
      send_records(j->fd, *j->session);
      active.push_back(*j);
    }
    // Only reached with nothing active and next returning nothing, which is the sole way out.
    if (active.empty()) return;
    // Waits at most 100 ms, so deadlines are checked at least that often.
    std::uint64_t wait_ns = 100'000'000;
    for (auto& j : active) {
      if (now - j.started >= timeout_ns) {
        end(j, false, kNoAnswer, now);
        continue;
      }
      // handle_timeout may resend a flight; a nonzero result is used as the longest wait in
      // nanoseconds before it must run again.
      const std::uint64_t due = j.session->handle_timeout();
      send_records(j.fd, *j.session);
      if (j.session->state() == DtlsSession::State::Failed) {
        end(j, false, j.session->error(), now);
        continue;
      }
      if (due != 0) wait_ns = std::min(wait_ns, due);
      // Time left until this job's deadline; positive, because expired jobs were ended above.
      wait_ns = std::min(wait_ns, j.started + timeout_ns - now);
    }
    pfds.clear();
    // Ended jobs get descriptor -1, which ppoll ignores, and pfds[k] stays matched to active[k]
    // because active only shrinks after the reads.
    for (const auto& j : active) pfds.push_back({j.ended ? -1 : j.fd, POLLIN, 0});
    const timespec ts{static_cast<time_t>(wait_ns / 1'000'000'000),
                      static_cast<long>(wait_ns % 1'000'000'000)};
    if (::ppoll(pfds.data(), pfds.size(), &ts, nullptr) > 0) {
      now = now_ns();
      for (std::size_t k = 0; k < active.size(); ++k) {
        HandshakeJob& j = active[k];
        if (j.ended || (pfds[k].revents & (POLLIN | POLLERR)) == 0) continue;
        for (;;) {
          // Drains the socket; the first EAGAIN leaves the loop.
          const ssize_t n = ::recv(j.fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n < 0) {
            if (errno == EINTR) continue;
            // On a connected UDP socket an ICMP port-unreachable surfaces as ECONNREFUSED on the
            // next read.
            if (errno == ECONNREFUSED) end(j, false, "connection refused: nothing serves the target", now);
            break;
          }
          // Handshake traffic carries no application data, so plaintext is discarded.
          j.session->receive(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)),
                             [](std::span<const std::uint8_t>) {});
          send_records(j.fd, *j.session);
          const auto st = j.session->state();
          if (st == DtlsSession::State::Handshaking) continue;
          // Any state other than Handshaking ends the job: Established succeeds, every other state
          // fails with the session's error text.
          end(j, st == DtlsSession::State::Established, j.session->error(), now);
          break;
        }
      }
    }
    std::erase_if(active, [](const HandshakeJob& j) { return j.ended; });
  }
}

// Handshakes in flight per load thread: the daemon's default cap per source address.
constexpr std::size_t kHandshakeWindow = 16;

// User plus system time of the whole process, every thread included.
double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

// State of one slot's Block1 upload: offset is where the block in flight starts, num its block
// number, and szx the size exponent, log2 of the block size minus 4, so 64 bytes is 2.
struct Upload {
  std::uint32_t offset = 0;
  std::uint32_t num = 0;
  std::uint32_t len = 0;  // bytes of the block in flight
  std::uint8_t szx = 0;
};

// One socket with its own message ids and a fixed number of request slots.
struct Client {
  // Each slot has cap bytes of buf for its encoded request. msgs and iov hold slots + kCtrlCap
  // entries because one flush sends at most every control message plus every slot, and queue lets
  // a slot into pending only once.
  explicit Client(std::size_t slots, std::size_t cap)
      : table(slots),
        buf(slots * cap),
        cap(cap),
        len(slots, 0),
        queued(slots, 0),
        free_list(slots),
        pending(slots),
        msgs(slots + kCtrlCap),
        iov(slots + kCtrlCap),
        uploads(slots),
        registered(slots, 0) {
    // Filled in reverse so the stack pops slot 0 first: 3 slots give [2, 1, 0].
    for (std::size_t i = 0; i < slots; ++i) free_list[i] = static_cast<std::uint16_t>(slots - 1 - i);
    free_n = slots;
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // Not copyable: the destructor closes fd, so copies would close it twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::span<std::uint8_t> slot_buf(std::size_t i) { return {buf.data() + i * cap, cap}; }

  int fd = -1;
  SlotTable table;
  std::vector<std::uint8_t> buf;
  std::size_t cap;
  // Encoded length of each slot's request.
  std::vector<std::uint16_t> len;
  // Set while a slot sits in pending, so a retransmission cannot queue it twice.
  std::vector<std::uint8_t> queued;
  std::vector<std::uint16_t> free_list;
  std::size_t free_n = 0;
  // Slots waiting to be sent, oldest first; flush removes those the kernel took.
  std::vector<std::uint16_t> pending;
  std::size_t pending_n = 0;
  // Empty ACK and RST messages, 4 bytes each, sent ahead of requests on the next flush.
  std::array<std::array<std::uint8_t, 4>, kCtrlCap> ctrl{};
  std::size_t ctrl_n = 0;
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iov;
  std::vector<Upload> uploads;
  std::vector<std::uint8_t> registered;
  // Wraps from 65535 to 0; the first value is random.
  std::uint16_t next_mid = 0;
  // Slots open on this client; finish decrements it.
  std::size_t busy = 0;
  std::unique_ptr<DtlsSession> dtls;  // set: every datagram is sealed into and opened from it
};

class Worker {
 public:
  Worker(const Options& o, const Endpoint& target, std::uint64_t quota, double rate, std::uint64_t seed,
         std::uint64_t first_socket = 0)
      : o_(o), target_(target), quota_(quota), rate_(rate), rng_{seed | 1}, next_socket_(first_socket) {
    auth_ = o.token.empty() ? std::string{} : "Bearer " + o.token;
    type_ = o.non ? MsgType::Non : MsgType::Con;
    code_ = o.mode == Mode::Get ? kCodeGet : (o.put ? kCodePut : kCodePost);
    timeout_ns_ = o.timeout_ms * 1'000'000;
    // GET sends no payload; the others repeat 'a' to 'z'.
    payload_.resize(o.mode == Mode::Get ? 0 : o.size);
    for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<std::uint8_t>('a' + i % 26);
    // Room for a reply about as large as the payload plus headers and options, 2048 bytes at
    // least; min with recv_cap_ in receive bounds the view on larger datagrams.
    recv_cap_ = std::max<std::size_t>(2048, o.size + 512);
    recv_buf_.resize(kBatch * recv_cap_);
    // Each of the 64 batch entries receives into its own region of recv_buf_.
    for (std::size_t i = 0; i < kBatch; ++i) {
      recv_iov_[i] = {recv_buf_.data() + i * recv_cap_, recv_cap_};
      recv_msgs_[i] = {};
      recv_msgs_[i].msg_hdr.msg_iov = &recv_iov_[i];
      recv_msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }

  // Load clients: requests of the mode on every slot.
  std::expected<void, std::string> add_clients(std::size_t n) {
    // 64 bytes are allowed for header, token and options on top of path, auth and payload; Block1
    // datagrams carry one block, so the block size replaces the payload.
    std::size_t cap = 64 + o_.path.size() + auth_.size() + payload_.size();
    if (o_.mode == Mode::Block1) cap = 64 + o_.path.size() + auth_.size() + o_.block_size;
    // 65507 is the largest UDP payload over IPv4.
    if (cap > 65507) return std::unexpected(std::string("request larger than a UDP datagram"));
    for (std::size_t k = 0; k < n; ++k) {
      auto c = std::make_unique<Client>(o_.outstanding, cap);
      if (auto r = init_client(*c); !r) return r;
      // Except in Block1, every slot is encoded once here; later requests only patch message id
      // and token generation into the same bytes.
      if (o_.mode != Mode::Block1) {
        for (std::size_t i = 0; i < c->table.size(); ++i) {
          if (auto r = encode_fixed(*c, i, code_, type_, std::nullopt, payload_); !r) return r;
        }
      }
      clients_.push_back(std::move(c));
    }
    return {};
  }

  // Observe: observer sockets holding the observers, and the publisher socket.
  std::expected<void, std::string> add_observers() {
    // Observers are dealt over k sockets, the first ones taking the remainder: 100 observers on 32
    // sockets give 4 each to sockets 0 to 3 and 3 each to the rest.
    const std::size_t k = o_.clients;
    const std::size_t per = (o_.observers + k - 1) / k;
    // Slot indices are written into tokens as 16 bits, so one socket cannot hold more than 65535
    // observers.
    if (per > 0xFFFF) return std::unexpected(std::string("too many observers per socket: raise --clients"));
    const std::size_t cap = 64 + o_.path.size() + auth_.size();
    if (cap + payload_.size() > 65507)
      return std::unexpected(std::string("request larger than a UDP datagram"));
    for (std::size_t s = 0; s < k; ++s) {
      const std::size_t count = o_.observers / k + (s < o_.observers % k ? 1 : 0);
      if (count == 0) continue;
      auto c = std::make_unique<Client>(count, cap);
      if (auto r = init_client(*c); !r) return r;
      for (std::size_t i = 0; i < count; ++i) {
        // Each observer slot holds a CON GET with Observe 0 and no payload.
        if (auto r = encode_fixed(*c, i, kCodeGet, MsgType::Con, 0u, {}); !r) return r;
      }
      observers_.push_back(std::move(c));
    }
    // The publisher goes into clients_, so the ordinary issue loop in run sends its POSTs.
    auto pub = std::make_unique<Client>(o_.outstanding, 64 + o_.path.size() + auth_.size() + payload_.size());
    if (auto r = init_client(*pub); !r) return r;
    for (std::size_t i = 0; i < pub->table.size(); ++i) {
      if (auto r = encode_fixed(*pub, i, code_, type_, std::nullopt, payload_); !r) return r;
    }
    clients_.push_back(std::move(pub));
    send_times_.assign(kSendRing, 0);
    return {};
  }

  void run();
  // Completes a DTLS handshake on every socket before the load starts.
  std::expected<void, std::string> handshake(const DtlsClientContext& ctx);

  Counters counters;
  Histogram latency;
  std::uint64_t first_send = 0;
  std::uint64_t last_answer = 0;
  std::atomic<std::uint64_t> live_sent{0};
  std::atomic<std::uint64_t> live_answered{0};
  std::atomic<std::uint64_t> live_lost{0};
  std::atomic<std::uint64_t> live_notifications{0};

 private:
  // A power of two, so seq & (kSendRing - 1) is seq modulo the ring size.
  static constexpr std::size_t kSendRing = 1 << 16;

  std::expected<void, std::string> init_client(Client& c) {
    // next_socket_ keeps counting across this worker's sockets from the offset run_load gave it,
    // so source addresses rotate across all workers.
    auto fd = open_client_socket(target_, next_socket_++, o_.sources);
    if (!fd) return std::unexpected(fd.error());
    c.fd = *fd;
    c.next_mid = static_cast<std::uint16_t>(rng_.next01() * 65536.0);
    return {};
  }

  std::expected<void, std::string> encode_fixed(Client& c, std::size_t i, std::uint8_t code, MsgType type,
                                                std::optional<std::uint32_t> observe,
                                                std::span<const std::uint8_t> payload) {
    std::array<std::uint8_t, kTokenLen> tok{};
    // Generation 0 here; patch_header writes the live generation into bytes 6 and 7 of the
    // datagram, so the layout encode_request produces must keep those bytes in the token.
    write_token(static_cast<std::uint16_t>(i), 0, tok);
    RequestShape s;
    s.type = type;
    s.code = code;
    s.token = tok;
    s.observe = observe;
    s.path = o_.path;
    s.auth = auth_;
    s.payload = payload;
    const std::size_t n = encode_request(s, c.slot_buf(i));
    // encode_request reports 0 when the request does not fit cap.
    if (n == 0) return std::unexpected(std::string("request does not fit its buffer"));
    c.len[i] = static_cast<std::uint16_t>(n);
    return {};
  }

  void queue(Client& c, std::size_t i) {
    if (c.queued[i]) return;
    c.queued[i] = 1;
    c.pending[c.pending_n++] = static_cast<std::uint16_t>(i);
  }
  void queue_ctrl(Client& c, MsgType type, std::uint16_t mid) {
    if (c.ctrl_n == kCtrlCap) return;  // the peer retransmits what we could not acknowledge
    encode_empty(type, mid, c.ctrl[c.ctrl_n++]);
  }

  // Opens slot i for a fresh request with a new message id and generation.
  std::uint16_t open_slot(Client& c, std::size_t i, MsgType type, std::uint8_t code, std::uint64_t now) {
    const std::uint16_t mid = c.next_mid++;
    const std::uint16_t gen = c.table.open(i, type, code, mid);
    Slot& s = c.table[i];
    s.first_sent_ns = now;
    start_timer(s, now);
    ++c.busy;
    ++busy_;
    return gen;
  }
  // CON starts retransmission with random jitter; NON gets one deadline of --timeout. Lowering
  // next_timer_ makes sure scan_timers looks at this slot in time.
  void start_timer(Slot& s, std::uint64_t now) {
    if (s.type == MsgType::Con) {
      s.timer.start_con(o_.retransmit, now, rng_.next01());
    } else {
      s.timer.start_non(now, timeout_ns_);
    }
    next_timer_ = std::min(next_timer_, s.timer.deadline());
  }
  void patch_header(Client& c, std::size_t i, std::uint16_t gen) {
    auto b = c.slot_buf(i);
    patch_message_id(b, c.table[i].message_id);
    // Generation in big-endian order.
    b[6] = static_cast<std::uint8_t>(gen >> 8);
    b[7] = static_cast<std::uint8_t>(gen);
  }

  void start_request(Client& c, std::size_t i, std::uint64_t now);
  void send_block(Client& c, std::size_t i);
  // Must run once for each opened slot: it returns the slot to the free stack and keeps busy and
  // busy_ in step.
  void finish(Client& c, std::size_t i) {
    c.table.close(i);
    c.free_list[c.free_n++] = static_cast<std::uint16_t>(i);
    --c.busy;
    --busy_;
  }
  void complete(Client& c, std::size_t i, const MessageView& m, std::uint64_t now) {
    ++counters.answered;
    // Classes 4 and 5 count as errors but still as answered; only 2.xx answers feed answered_ok_,
    // from which observe mode derives the notifications expected.
    if (m.code_class() >= 4) ++counters.errors;
    if (m.code_class() == 2) ++answered_ok_;
    // In observe mode the histogram holds the POST -> notification delays only.
    if (o_.mode != Mode::Observe) latency.record(now - c.table[i].first_sent_ns);
    last_answer = now;
    finish(c, i);
  }

  // Issue budget: quota only with --requests, and with a rate, rate times elapsed seconds plus
  // one. At 1000 per second after 2.5 ms the allowance is 3.5, so a fourth request starts and a
  // fifth waits.
  bool may_issue(std::uint64_t now) const {
    if (stopping_) return false;
    if (o_.requests != 0 && issued_ >= quota_) return false;
    if (rate_ > 0) {
      const double allowed = rate_ * static_cast<double>(now - start_) * 1e-9 + 1.0;
      if (static_cast<double>(issued_) >= allowed) return false;
    }
    return true;
  }

  void flush(Client& c);
  void receive(Client& c, bool observer);
  void handle(Client& c, std::span<const std::uint8_t> d, std::uint64_t now);
  void handle_observer(Client& c, std::span<const std::uint8_t> d, std::uint64_t now);
  bool block_response(Client& c, std::size_t i, const MessageView& m, std::uint64_t now);
  void scan_timers(std::uint64_t now);
  void scan_client_timers(Client& c, std::uint64_t now, bool observer);
  void wait(std::uint64_t now, std::uint64_t until);
  // Relaxed stores are enough: the values only feed the progress line.
  void publish_live() {
    live_sent.store(counters.sent, std::memory_order_relaxed);
    live_answered.store(counters.answered, std::memory_order_relaxed);
    live_lost.store(counters.lost, std::memory_order_relaxed);
    live_notifications.store(counters.notifications, std::memory_order_relaxed);
  }
  void register_observers(std::uint64_t now);
  void deregister_observers();

  const Options& o_;
  Endpoint target_;
  std::uint64_t quota_;
  double rate_;
  Rng rng_;
  std::string auth_;
  MsgType type_;
  std::uint8_t code_;
  std::uint64_t timeout_ns_;
  std::vector<std::uint8_t> payload_;
  std::size_t recv_cap_;
  std::vector<std::uint8_t> recv_buf_;
  std::array<iovec, kBatch> recv_iov_{};
  std::array<mmsghdr, kBatch> recv_msgs_{};
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<Client>> observers_;
  std::vector<pollfd> pfds_;
  // Indexed by sequence modulo kSendRing, so only the last 65536 POSTs can be matched.
  std::vector<std::uint64_t> send_times_;  // observe: POST sequence -> send time
  std::uint64_t next_seq_ = 0;
  // Reset when observer registration ends, so rate and duration count from the publishing phase.
  std::uint64_t start_ = 0;
  std::uint64_t issued_ = 0;
  std::uint64_t answered_ok_ = 0;
  // Open slots over all of this worker's clients and observers.
  std::size_t busy_ = 0;
  // Observer registrations still waiting for an answer.
  std::size_t registering_ = 0;
  // Earliest deadline of any open slot; scan_timers skips its full scan until then.
  std::uint64_t next_timer_ = kNever;
  // Set once the quota or duration is reached: nothing new is issued and the drain starts.
  bool stopping_ = false;
  std::uint64_t next_socket_ = 0;
};

// Handshakes every socket of this worker, 16 at a time, each bounded by --timeout. The first error
// stops new handshakes from starting and is the one returned; the Client owns its session and the
// job only borrows it.
std::expected<void, std::string> Worker::handshake(const DtlsClientContext& ctx) {
  std::vector<Client*> all;
  for (auto& c : clients_) all.push_back(c.get());
  for (auto& c : observers_) all.push_back(c.get());
  std::size_t started = 0;
  std::string error;
  drive_handshakes(
      kHandshakeWindow, timeout_ns_,
      [&](std::uint64_t) -> std::optional<HandshakeJob> {
        if (!error.empty() || started == all.size()) return std::nullopt;
        Client& c = *all[started++];
        auto session = DtlsSession::create(ctx);
        if (!session) {
          error = session.error();
          return std::nullopt;
        }
        c.dtls = std::move(*session);
        return HandshakeJob{c.fd, c.dtls.get()};
      },
      [&](const HandshakeJob&, bool established, std::string_view why, std::uint64_t) {
        if (!established && error.empty()) error = "DTLS handshake failed: " + std::string(why);
      });
  if (!error.empty()) return std::unexpected(error);
  return {};
}

// counters.sent counts requests, or whole uploads in Block1, not blocks; first_send uses 0 as
// "nothing sent yet".
void Worker::start_request(Client& c, std::size_t i, std::uint64_t now) {
  ++issued_;
  ++counters.sent;
  if (first_send == 0) first_send = now;
  const std::uint16_t gen = open_slot(c, i, type_, code_, now);
  if (o_.mode == Mode::Block1) {
    Upload& u = c.uploads[i];
    u.offset = 0;
    u.num = 0;
    // A block size of 64 has 6 trailing zero bits, so szx 2.
    u.szx = static_cast<std::uint8_t>(__builtin_ctz(o_.block_size) - 4);
    send_block(c, i);
    return;
  }
  patch_header(c, i, gen);
  // The payload ends the datagram, so its first 8 bytes start at len minus payload size, and the
  // sequence goes there big-endian.
  if (o_.mode == Mode::Observe) {
    // The POST carries its sequence number so every notification can be traced back to it.
    const std::uint64_t seq = next_seq_++;
    send_times_[seq & (kSendRing - 1)] = now;
    auto b = c.slot_buf(i);
    std::uint8_t* p = b.data() + c.len[i] - payload_.size();
    for (int k = 0; k < 8; ++k) p[k] = static_cast<std::uint8_t>(seq >> (56 - 8 * k));
  }
  queue(c, i);
}

void Worker::send_block(Client& c, std::size_t i) {
  Upload& u = c.uploads[i];
  Slot& s = c.table[i];
  const std::uint32_t size = block_size(u.szx);
  const std::uint32_t left = static_cast<std::uint32_t>(payload_.size()) - u.offset;
  // A 200-byte payload in 64-byte blocks goes out at offsets 0, 64 and 128 with more set, then 8
  // bytes at 192 without it.
  const bool more = left > size;
  u.len = more ? size : left;
  std::array<std::uint8_t, kTokenLen> tok{};
  // Every block of one upload carries the same token: servers key reassembly on it.
  write_token(static_cast<std::uint16_t>(i), s.gen, tok);
  RequestShape shape;
  shape.type = s.type;
  shape.code = s.code;
  shape.message_id = s.message_id;
  shape.token = tok;
  shape.path = o_.path;
  shape.block1 = block_value(u.num, more, u.szx);
  shape.auth = auth_;
  shape.payload = std::span<const std::uint8_t>(payload_).subspan(u.offset, u.len);
  // Each block is encoded afresh into the slot with the slot's current message id; retransmissions
  // resend these bytes as they are.
  c.len[i] = static_cast<std::uint16_t>(encode_request(shape, c.slot_buf(i)));
  ++counters.blocks;
  queue(c, i);
}

// Returns true while the upload goes on or the answer is ignored; false sends the answer to
// complete, which closes the slot.
bool Worker::block_response(Client& c, std::size_t i, const MessageView& m, std::uint64_t now) {
  Upload& u = c.uploads[i];
  // An answer naming another block is a late duplicate of an earlier exchange.
  if (m.block1 && block_num(*m.block1) != u.num && block_szx(*m.block1) == u.szx) return true;
  const bool last_sent = u.offset + u.len >= payload_.size();
  if (m.code != kCodeContinue) {
    if (m.code_class() == 2 && !last_sent) ++counters.errors;  // the server ended the upload early
    return false;
  }
  if (last_sent) {
    ++counters.errors;  // Continue on the final block: the server expects more than there is
    return false;
  }
  std::uint8_t szx = u.szx;
  // The server may ask for smaller blocks in its first Continue (RFC 7959 section 2.3).
  if (m.block1 && block_szx(*m.block1) < szx) szx = block_szx(*m.block1);
  u.offset += u.len;
  u.szx = szx;
  // The number follows the new size: a 1024-byte first block answered with Continue asking for szx
  // 2 moves to offset 1024, which is block 16 of 64 bytes.
  u.num = u.offset / block_size(szx);
  Slot& s = c.table[i];
  // Each block is its own CON exchange, so it needs a new message id and a new acknowledgement.
  s.message_id = c.next_mid++;
  s.acked = false;
  start_timer(s, now);
  send_block(c, i);
  return true;
}

// Sends control messages first and then pending requests in one batch; anything the kernel did not
// take stays queued for the next pass.
void Worker::flush(Client& c) {
  std::size_t n = 0;
  for (std::size_t k = 0; k < c.ctrl_n; ++k, ++n) c.iov[n] = {c.ctrl[k].data(), 4};
  for (std::size_t k = 0; k < c.pending_n; ++k, ++n) {
    const std::size_t i = c.pending[k];
    c.iov[n] = {c.slot_buf(i).data(), c.len[i]};
  }
  if (n == 0) return;
  if (c.dtls) {
    // Sealed afresh on every pass: what the kernel did not take is sealed again with a new record number.
    DtlsOutbox& box = c.dtls->outbox();
    box.clear();
    for (std::size_t k = 0; k < n; ++k) {
      // The outbox is indexed below by message, one record per seal.
      if (!c.dtls->seal({static_cast<const std::uint8_t*>(c.iov[k].iov_base), c.iov[k].iov_len})) {
        // The session is gone: nothing can be sent any more, the requests' timers end them.
        c.ctrl_n = 0;
        for (std::size_t q = 0; q < c.pending_n; ++q) c.queued[c.pending[q]] = 0;
        c.pending_n = 0;
        return;
      }
    }
    for (std::size_t k = 0; k < n; ++k) c.iov[k] = box.record(k);
  }
  for (std::size_t k = 0; k < n; ++k) {
    c.msgs[k] = {};
    c.msgs[k].msg_hdr.msg_iov = &c.iov[k];
    c.msgs[k].msg_hdr.msg_iovlen = 1;
  }
  std::size_t done = 0;
  int refused = 0;
  while (done < n) {
    // sendmmsg takes at most 1024 messages per call on Linux.
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(n - done, 1024));
    const int r = ::sendmmsg(c.fd, c.msgs.data() + done, chunk, 0);
    if (r > 0) {
      done += static_cast<std::size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // A pending ICMP error is reported once on the next call; the datagram itself was not sent.
    if (r < 0 && errno == ECONNREFUSED && ++refused < 3) continue;
    if (r < 0 && (errno == EAGAIN || errno == ENOBUFS)) break;  // retried on the next pass
    // Anything else: give these datagrams up as sent; their timers decide what happens.
    done += 1;
  }
  // Control messages lead the batch, so they are counted first: with 3 control messages, 5 pending
  // and 6 sent, all 3 controls and 3 slots leave and 2 slots stay queued.
  const std::size_t ctrl_done = std::min(done, c.ctrl_n);
  const std::size_t slot_done = done - ctrl_done;
  for (std::size_t k = 0; k < slot_done; ++k) c.queued[c.pending[k]] = 0;
  std::memmove(c.ctrl.data(), c.ctrl.data() + ctrl_done, (c.ctrl_n - ctrl_done) * sizeof c.ctrl[0]);
  c.ctrl_n -= ctrl_done;
  std::memmove(c.pending.data(), c.pending.data() + slot_done,
               (c.pending_n - slot_done) * sizeof(std::uint16_t));
  c.pending_n -= slot_done;
}

void Worker::receive(Client& c, bool observer) {
  // At most 8 batches of 64, 512 datagrams, per call, so one busy socket cannot hold up the
  // others; a batch short of 64 means the socket is drained.
  for (int round = 0; round < 8; ++round) {
    const int r = ::recvmmsg(c.fd, recv_msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (r < 0) {
      // A pending ICMP error is reported once; the read is tried again, using up one round.
      if (errno == EINTR || errno == ECONNREFUSED) continue;
      return;
    }
    const std::uint64_t now = now_ns();
    for (int k = 0; k < r; ++k) {
      const std::span<const std::uint8_t> d(recv_buf_.data() + static_cast<std::size_t>(k) * recv_cap_,
                                            std::min<std::size_t>(recv_msgs_[k].msg_len, recv_cap_));
      if (c.dtls) {
        // Sealed datagrams are opened first; each plaintext message is then handled like a plain
        // datagram.
        c.dtls->receive(d, [&](std::span<const std::uint8_t> plain) {
          if (observer) {
            handle_observer(c, plain, now);
          } else {
            handle(c, plain, now);
          }
        });
        continue;
      }
      if (observer) {
        handle_observer(c, d, now);
      } else {
        handle(c, d, now);
      }
    }
    if (static_cast<std::size_t>(r) < kBatch) return;
  }
}

void Worker::handle(Client& c, std::span<const std::uint8_t> d, std::uint64_t now) {
  const auto m = parse_message(d);
  if (!m) {
    ++counters.invalid;
    return;
  }
  // With --echo-peer, match also accepts a mirrored request as the answer to its slot.
  const Match mt = c.table.match(*m, o_.echo_peer);
  switch (mt.kind) {
    case MatchKind::None:
      ++counters.invalid;
      // A confirmable message we cannot place is rejected, so the peer stops resending it.
      if (m->type == MsgType::Con && m->code != kCodeEmpty) queue_ctrl(c, MsgType::Rst, m->message_id);
      return;
    // An empty ACK ends retransmission; the separate response then has --timeout to arrive.
    case MatchKind::EmptyAck:
      c.table[mt.slot].acked = true;
      c.table[mt.slot].timer.stop_retransmitting(now, timeout_ns_);
      next_timer_ = std::min(next_timer_, c.table[mt.slot].timer.deadline());
      return;
    // A reset closes the slot without an answer or a latency sample.
    case MatchKind::Reset:
      ++counters.reset;
      last_answer = now;
      finish(c, mt.slot);
      return;
    case MatchKind::Response:
      break;
  }
  // A separate response arrives as CON and must be acknowledged, or the server resends it.
  if (m->type == MsgType::Con && !m->is_request()) queue_ctrl(c, MsgType::Ack, m->message_id);
  if (o_.mode == Mode::Block1 && block_response(c, mt.slot, *m, now)) return;
  complete(c, mt.slot, *m, now);
}

void Worker::handle_observer(Client& c, std::span<const std::uint8_t> d, std::uint64_t now) {
  const auto m = parse_message(d);
  if (!m) {
    ++counters.invalid;
    return;
  }
  const Match mt = c.table.match(*m, false);
  if (mt.kind == MatchKind::None) {
    ++counters.invalid;
    if (m->type == MsgType::Con && m->code != kCodeEmpty) queue_ctrl(c, MsgType::Rst, m->message_id);
    return;
  }
  const std::size_t i = mt.slot;
  Slot& s = c.table[i];
  // The registration was acknowledged; the 2.05 may still come separately.
  if (mt.kind == MatchKind::EmptyAck) {
    s.acked = true;
    s.timer.stop_retransmitting(now, timeout_ns_);
    next_timer_ = std::min(next_timer_, s.timer.deadline());
    return;
  }
  if (m->type == MsgType::Con) queue_ctrl(c, MsgType::Ack, m->message_id);
  // A reset or a non-response fails only a registration still under way; once registered, such
  // messages leave the observer in place.
  if (mt.kind == MatchKind::Reset || !m->is_response()) {
    if (!c.registered[i]) {
      ++counters.errors;
      --registering_;
      finish(c, i);
    }
    return;
  }
  if (!c.registered[i]) {
    // The registration's answer: 2.05 with Observe means the server keeps us as an observer.
    --registering_;
    if (m->code_class() == 2 && m->observe) {
      c.registered[i] = 1;
      ++counters.observers_registered;
      // Registered observers stay busy for the rest of the run.
      s.timer.start_non(now, kNever - now);  // no time-out while observing
    } else {
      ++counters.errors;
      finish(c, i);
    }
    return;
  }
  ++counters.notifications;
  last_answer = now;
  if (m->payload.size() >= 8) {
    std::uint64_t seq = 0;
    for (int k = 0; k < 8; ++k) seq = seq << 8 | m->payload[static_cast<std::size_t>(k)];
    // Only sequences already issued and still in the ring are matched: with next_seq_ at 70000,
    // sequence 4000 is 66000 back and its slot already holds 69536.
    if (seq < next_seq_ && next_seq_ - seq <= kSendRing)
      latency.record(now - send_times_[seq & (kSendRing - 1)]);
  }
}

// Expired CON slots are resent until their timer gives up; anything else that expires is lost, and
// an expiring observer also leaves the registering count. next_timer_ is rebuilt from the slots
// still open.
void Worker::scan_client_timers(Client& c, std::uint64_t now, bool observer) {
  if (c.busy == 0) return;
  for (std::size_t i = 0; i < c.table.size(); ++i) {
    Slot& s = c.table[i];
    if (!s.busy) continue;
    if (s.timer.expired(now)) {
      if (s.timer.expire(o_.retransmit, now) == RetransmitTimer::Expiry::Retransmit) {
        ++counters.retransmitted;
        queue(c, i);
      } else {
        ++counters.lost;
        if (observer) --registering_;
        finish(c, i);
        continue;
      }
    }
    next_timer_ = std::min(next_timer_, s.timer.deadline());
  }
}

void Worker::scan_timers(std::uint64_t now) {
  // Until the earliest deadline nothing can have expired, so the full scan is skipped.
  if (now < next_timer_) return;
  next_timer_ = kNever;
  for (auto& c : clients_) scan_client_timers(*c, now, false);
  for (auto& c : observers_) scan_client_timers(*c, now, true);
}

// Sleeps until readiness, the earliest timer or until, then receives from every readable socket.
// pfds_ is filled and read back in the same order, clients then observers.
void Worker::wait(std::uint64_t now, std::uint64_t until) {
  bool want_out = false;
  std::size_t n = 0;
  auto add = [&](Client& c) {
    const bool out = c.pending_n + c.ctrl_n > 0;
    want_out |= out;
    pfds_[n++] = {c.fd, static_cast<short>(POLLIN | (out ? POLLOUT : 0)), 0};
  };
  for (auto& c : clients_) add(*c);
  for (auto& c : observers_) add(*c);
  until = std::min(until, next_timer_);
  std::uint64_t wait_ns = until > now ? until - now : 0;
  // Waking every 100 ms at most keeps the progress line fresh.
  wait_ns = std::min<std::uint64_t>(wait_ns, 100'000'000);  // refresh the live counters
  // With anything queued the wait drops to 1 ms, so flush soon retries what the kernel refused;
  // POLLOUT itself is not read back.
  if (want_out) wait_ns = std::min<std::uint64_t>(wait_ns, 1'000'000);
  timespec ts{static_cast<time_t>(wait_ns / 1'000'000'000), static_cast<long>(wait_ns % 1'000'000'000)};
  const int r = ::ppoll(pfds_.data(), n, &ts, nullptr);
  if (r <= 0) return;
  std::size_t k = 0;
  for (auto& c : clients_) {
    if (pfds_[k++].revents & (POLLIN | POLLERR)) receive(*c, false);
  }
  for (auto& c : observers_) {
    if (pfds_[k++].revents & (POLLIN | POLLERR)) receive(*c, true);
  }
}

void Worker::register_observers(std::uint64_t now) {
  for (auto& c : observers_) {
    // Every slot is opened below, so the free stack is emptied; finish puts failed registrations
    // back.
    c->free_n = 0;
    for (std::size_t i = 0; i < c->table.size(); ++i) {
      const std::uint16_t gen = open_slot(*c, i, MsgType::Con, kCodeGet, now);
      patch_header(*c, i, gen);
      queue(*c, i);
      ++registering_;
    }
    flush(*c);
  }
}

void Worker::deregister_observers() {
  // Observe 1 tells the server to drop each observation; NON, nobody waits for the answer.
  for (auto& c : observers_) {
    for (std::size_t i = 0; i < c->table.size(); ++i) {
      if (!c->registered[i]) continue;
      // Same token as the registration, with the slot's generation patched in, and a new message
      // id; a failed encoding leaves that observer unsent.
      if (encode_fixed(*c, i, kCodeGet, MsgType::Non, 1u, {})) {
        c->table[i].message_id = c->next_mid++;
        patch_header(*c, i, c->table[i].gen);
        queue(*c, i);
      }
    }
    flush(*c);
  }
}

// Observe mode first registers its observers; then the loop issues, times, flushes and waits until
// the quota or duration ends, and drains for at most --drain. What is still open afterwards counts
// as lost.
void Worker::run() {
  pfds_.resize(clients_.size() + observers_.size());
  std::uint64_t now = now_ns();
  start_ = now;
  if (o_.mode == Mode::Observe) {
    register_observers(now);
    const std::uint64_t reg_end = now + timeout_ns_;
    // Waits until every registration is answered or --timeout passes.
    while (registering_ > 0 && now < reg_end) {
      scan_timers(now);
      for (auto& c : observers_) flush(*c);
      wait(now, reg_end);
      now = now_ns();
      publish_live();
    }
    // Registrations still unanswered are given up, so that the publishing phase sees only observers.
    for (auto& c : observers_) {
      for (std::size_t i = 0; i < c->table.size(); ++i) {
        if (c->table[i].busy && !c->registered[i]) {
          ++counters.lost;
          finish(*c, i);
        }
      }
    }
    registering_ = 0;
    // Registered observers have no deadline, so the earliest deadline starts over from the
    // publishing requests.
    next_timer_ = kNever;
    start_ = now;
  }
  // With --requests the run ends by count only, so there is no time limit.
  const std::uint64_t end =
      o_.requests != 0 ? kNever : start_ + static_cast<std::uint64_t>(o_.duration_s * 1e9);
  std::uint64_t drain_end = kNever;
  for (;;) {
    if (!stopping_ && (now >= end || (o_.requests != 0 && issued_ >= quota_))) {
      stopping_ = true;
      drain_end = now + o_.drain_ms * 1'000'000;
    }
    for (auto& c : clients_) {
      while (c->free_n > 0 && may_issue(now)) start_request(*c, c->free_list[--c->free_n], now);
    }
    scan_timers(now);
    for (auto& c : clients_) flush(*c);
    for (auto& c : observers_) flush(*c);
    if (stopping_) {
      // Each successful POST should notify every registered observer: 100 observers and 500 POSTs
      // expect 50000 notifications.
      const std::uint64_t expected = counters.observers_registered * answered_ok_;
      // Registered observers keep their slots open, so they are subtracted before asking whether
      // any request is still open.
      const bool settled = busy_ - (o_.mode == Mode::Observe ? counters.observers_registered : 0) == 0 &&
                           counters.notifications >= expected;
      if (settled || now >= drain_end) break;
    }
    std::uint64_t until = stopping_ ? drain_end : end;
    // With a rate limit the loop wakes at least once per request interval: 2000 per second on this
    // worker gives 500 µs.
    if (rate_ > 0 && !stopping_) until = std::min(until, now + static_cast<std::uint64_t>(1e9 / rate_));
    wait(now, until);
    now = now_ns();
    publish_live();
  }
  // What is still open after the drain never got its answer.
  for (auto& c : clients_) counters.lost += c->busy;
  if (o_.mode == Mode::Observe) {
    counters.notifications_expected = counters.observers_registered * answered_ok_;
    deregister_observers();
  }
  // The server keeps a session until it hears close_notify or it idles out: end each one here.
  for (auto* list : {&clients_, &observers_}) {
    for (auto& c : *list) {
      if (!c->dtls) continue;
      c->dtls->close_notify();
      send_records(c->fd, *c->dtls);
    }
  }
  publish_live();
}

// Nanoseconds to microseconds with one decimal: 1234 gives "1.2".
std::string us(std::uint64_t ns) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", static_cast<double>(ns) / 1000.0);
  return b;
}

}  // namespace

namespace {

// Enough descriptors for a socket per session.
void raise_fd_limit() {
  // Raises the soft limit to the hard limit; failure is ignored.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Handshake mode: --clients lanes, each running full handshakes one after another on fresh sockets,
// every session closed with close_notify once established. Sessions mode: --sessions handshakes,
// --clients at a time, the established sessions held for --duration seconds, then closed.
Report run_handshakes(const Options& o, const Endpoint& target, const DtlsClientContext& ctx,
                      std::string& error) {
  Report rep;
  Counters& c = rep.counters;
  const bool hold = o.mode == Mode::Sessions;
  const std::uint64_t timeout_ns = o.timeout_ms * 1'000'000;
  // Owns every session under way or held, keyed by its socket; the jobs only borrow them.
  std::map<int, std::unique_ptr<DtlsSession>> live;  // by socket
  std::string first_failure;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t end = kNever;
  // Only handshake mode without --requests is bounded by time; sessions mode ends when its target
  // or its tries are used up.
  if (!hold && o.requests == 0) end = now_ns() + static_cast<std::uint64_t>(o.duration_s * 1e9);
  // Sessions mode replaces a failed handshake until --sessions are held, within twice as many tries.
  const std::uint64_t total = hold ? 2ull * o.sessions : (o.requests != 0 ? o.requests : kNever);
  // Sends close_notify first when asked, then drops the session and closes its socket.
  auto drop = [&](int fd, bool notify) {
    const auto it = live.find(fd);
    if (notify) {
      it->second->close_notify();
      send_records(fd, *it->second);
    }
    live.erase(it);
    ::close(fd);
  };
  drive_handshakes(
      o.clients, timeout_ns,
      [&](std::uint64_t now) -> std::optional<HandshakeJob> {
        if (!error.empty() || c.sent >= total || now >= end) return std::nullopt;
        // Sessions still handshaking count toward the target; a failure drops one and makes room
        // for a replacement.
        if (hold && live.size() >= o.sessions) return std::nullopt;
        // The count of handshakes started also picks the source address, so they rotate over
        // --sources.
        auto fd = open_client_socket(target, c.sent, o.sources);
        if (!fd) {
          error = fd.error();
          return std::nullopt;
        }
        auto session = DtlsSession::create(ctx);
        if (!session) {
          ::close(*fd);
          error = session.error();
          return std::nullopt;
        }
        if (first == 0) first = now;
        ++c.sent;
        DtlsSession* p = session->get();
        live.emplace(*fd, std::move(*session));
        return HandshakeJob{*fd, p};
      },
      [&](const HandshakeJob& j, bool established, std::string_view why, std::uint64_t now) {
        if (established) {
          ++c.answered;
          // Latency runs from the first flight to the established state.
          rep.latency.record(now - j.started);
          last = now;
          if (!hold) drop(j.fd, true);
          return;
        }
        if (why == kNoAnswer) {
          ++c.lost;
        } else {
          ++c.errors;
          if (first_failure.empty()) first_failure = std::string(why);
        }
        drop(j.fd, false);
      });
  // Elapsed runs from the first handshake started to the last one established, 0 if none was.
  rep.elapsed_s = last > first ? static_cast<double>(last - first) * 1e-9 : 0.0;
  if (!first_failure.empty())
    std::fprintf(stderr, "[vorlane-coap-bench] first failed handshake: %s\n", first_failure.c_str());
  if (hold) {
    std::fprintf(stderr, "[vorlane-coap-bench] %zu sessions established, holding them for %.1f s\n",
                 live.size(), o.duration_s);
    // Held sessions stay idle for --duration seconds, then each is closed with close_notify.
    std::this_thread::sleep_for(std::chrono::duration<double>(o.duration_s));
    while (!live.empty()) drop(live.begin()->first, true);
  }
  return rep;
}

}  // namespace

std::expected<Report, std::string> run_load(const Options& o) {
  if (o.mode == Mode::Echo) return std::unexpected(std::string("echo is not a load mode"));
  auto target = resolve_endpoint(o.target);
  if (!target) return std::unexpected(target.error());
  // Source addresses are IPv4 loopback addresses.
  if (o.sources > 1 && target->addr.ss_family != AF_INET)
    return std::unexpected(std::string("--sources needs an IPv4 target"));
  std::shared_ptr<DtlsClientContext> dtls;
  if (o.dtls) {
    auto ctx = DtlsClientContext::create(*o.dtls);
    if (!ctx) return std::unexpected(ctx.error());
    dtls = std::move(*ctx);
  }

  // parse_options requires DTLS settings for these modes, so dtls is set here.
  if (o.mode == Mode::Handshake || o.mode == Mode::Sessions) {
    if (o.mode == Mode::Sessions) raise_fd_limit();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::string error;
    Report rep = run_handshakes(o, *target, *dtls, error);
    if (!error.empty()) return std::unexpected(error);
    rep.cpu_s = cpu_seconds() - cpu0;
    rep.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rep.options = o;
    rep.target = endpoint_text(*target);
    return rep;
  }

  std::vector<std::unique_ptr<Worker>> workers;
  std::random_device rd;
  const std::uint32_t threads = o.mode == Mode::Observe ? 1 : std::min(o.threads, o.clients);
  std::uint64_t sockets = 0;
  for (std::uint32_t t = 0; t < threads; ++t) {
    // Requests and clients are split with the remainder to the first threads: 10 requests over 3
    // threads give 4, 3 and 3. The rate is split evenly.
    const std::uint64_t quota = o.requests / threads + (t < o.requests % threads ? 1 : 0);
    const double rate = o.rate / threads;
    const std::uint32_t clients = o.clients / threads + (t < o.clients % threads ? 1 : 0);
    // Seeded from two 32-bit draws; sockets hands each worker the index of its first socket.
    auto w = std::make_unique<Worker>(o, *target, quota, rate, (std::uint64_t{rd()} << 32) | rd(), sockets);
    sockets += clients;
    std::expected<void, std::string> r;
    if (o.mode == Mode::Observe) {
      r = w->add_observers();
    } else {
      r = w->add_clients(clients);
    }
    if (!r) return std::unexpected(r.error());
    workers.push_back(std::move(w));
  }
  // Workers handshake one after another, before any thread starts.
  if (dtls) {
    // The handshakes stay outside the measured time and CPU: the load figures are those of the sessions.
    for (auto& w : workers) {
      if (auto r = w->handshake(*dtls); !r) return std::unexpected(r.error());
    }
  }

  auto cpu_now = cpu_seconds;
  const double cpu0 = cpu_now();
  std::atomic<std::size_t> running{workers.size()};
  std::vector<std::jthread> pool;
  for (auto& w : workers) {
    // w refers to the unique_ptr inside workers, which does not change while the threads run.
    pool.emplace_back([&running, &w] {
      w->run();
      running.fetch_sub(1);
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  // The first progress line comes after 2 s, then one per second.
  auto next_line = t0 + std::chrono::seconds(2);
  const bool tty = ::isatty(STDERR_FILENO) != 0;
  bool printed = false;
  while (running.load() > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto now = std::chrono::steady_clock::now();
    if (o.quiet || now < next_line) continue;
    next_line += std::chrono::seconds(1);
    std::uint64_t sent = 0, answered = 0, lost = 0, notes = 0;
    for (auto& w : workers) {
      sent += w->live_sent.load(std::memory_order_relaxed);
      answered += w->live_answered.load(std::memory_order_relaxed);
      lost += w->live_lost.load(std::memory_order_relaxed);
      notes += w->live_notifications.load(std::memory_order_relaxed);
    }
    const double secs = std::chrono::duration<double>(now - t0).count();
    std::fprintf(stderr, "[vorlane-coap-bench] %6.1f s: %llu sent, %llu answered, %llu lost", secs,
                 static_cast<unsigned long long>(sent), static_cast<unsigned long long>(answered),
                 static_cast<unsigned long long>(lost));
    if (o.mode == Mode::Observe)
      std::fprintf(stderr, ", %llu notifications", static_cast<unsigned long long>(notes));
    // On a terminal, clearing to the end of the line and returning the carriage lets the next line
    // overwrite this one.
    std::fputs(tty ? "\x1b[K\r" : "\n", stderr);
    printed = true;
  }
  // Clearing the jthreads joins them.
  pool.clear();
  if (printed && tty) std::fputs("\n", stderr);

  Report rep;
  rep.cpu_s = cpu_now() - cpu0;
  rep.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rep.options = o;
  // Reports the thread count actually used, which may be lower than --threads.
  rep.options.threads = threads;
  rep.target = endpoint_text(*target);
  std::uint64_t first = UINT64_MAX;
  std::uint64_t last = 0;
  for (auto& w : workers) {
    rep.counters.add(w->counters);
    rep.latency.merge(w->latency);
    if (w->first_send != 0) first = std::min(first, w->first_send);
    last = std::max(last, w->last_answer);
  }
  // Elapsed runs from the first send to the last answer over all workers, so drain time without
  // answers is not counted.
  rep.elapsed_s = last > first && first != UINT64_MAX ? static_cast<double>(last - first) * 1e-9 : 0.0;
  return rep;
}

std::string format_summary(const Report& r) {
  const Options& o = r.options;
  const Counters& c = r.counters;
  char line[1024];
  std::string s;
  if (o.mode == Mode::Handshake || o.mode == Mode::Sessions) {
    const Histogram& h = r.latency;
    std::snprintf(line, sizeof line, "%s %s to %s, %u at a time", std::string(mode_name(o.mode)).c_str(),
                  o.dtls && !o.dtls->psk_identity.empty() ? "PSK" : "certificate", r.target.c_str(),
                  o.clients);
    s += line;
    std::snprintf(
        line, sizeof line,
        ": %llu started, %llu established, %llu timed out, %llu failed in %.3f s = %.0f handshakes/s",
        static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.answered),
        static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.errors), r.elapsed_s,
        r.elapsed_s > 0 ? static_cast<double>(c.answered) / r.elapsed_s : 0.0);
    s += line;
    std::snprintf(line, sizeof line, "; tool cpu %.2f s (%.0f%% of %.2f s)", r.cpu_s,
                  r.wall_s > 0 ? 100.0 * r.cpu_s / r.wall_s : 0.0, r.wall_s);
    s += line;
    s += "; handshake latency us min " + us(h.min()) + " p50 " + us(h.percentile(50)) + " p90 " +
         us(h.percentile(90)) + " p99 " + us(h.percentile(99)) + " max " + us(h.max());
    return s;
  }
  const char* method = o.mode == Mode::Get ? "GET" : (o.put ? "PUT" : "POST");
  std::snprintf(line, sizeof line, "%s %s %s %zu B to %s/%s, %u clients x %u outstanding",
                std::string(mode_name(o.mode)).c_str(), o.non ? "NON" : "CON", method,
                o.mode == Mode::Get ? std::size_t{0} : o.size, r.target.c_str(), o.path.c_str(), o.clients,
                o.outstanding);
  s += line;
  if (o.mode == Mode::Block1) {
    std::snprintf(line, sizeof line, " (blocks of %u B, %llu blocks sent)", o.block_size,
                  static_cast<unsigned long long>(c.blocks));
    s += line;
  }
  if (o.mode == Mode::Observe) {
    std::snprintf(line, sizeof line, ", %u observers (%llu registered)", o.observers,
                  static_cast<unsigned long long>(c.observers_registered));
    s += line;
  }
  const double secs = r.elapsed_s;
  std::snprintf(
      line, sizeof line,
      ": %llu sent, %llu answered, %llu lost, %llu retransmitted, %llu reset, %llu errors in %.3f s",
      static_cast<unsigned long long>(c.sent), static_cast<unsigned long long>(c.answered),
      static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.retransmitted),
      static_cast<unsigned long long>(c.reset), static_cast<unsigned long long>(c.errors), secs);
  s += line;
  if (o.mode == Mode::Observe) {
    std::snprintf(line, sizeof line, "; %llu of %llu notifications = %.0f notifications/s",
                  static_cast<unsigned long long>(c.notifications),
                  static_cast<unsigned long long>(c.notifications_expected),
                  secs > 0 ? static_cast<double>(c.notifications) / secs : 0.0);
  } else {
    // Throughput counts answered requests, errors included, over elapsed time.
    std::snprintf(line, sizeof line, " = %.0f req/s",
                  secs > 0 ? static_cast<double>(c.answered) / secs : 0.0);
  }
  s += line;
  const Histogram& h = r.latency;
  std::snprintf(line, sizeof line, "; tool cpu %.2f s (%.0f%% of %.2f s)", r.cpu_s,
                r.wall_s > 0 ? 100.0 * r.cpu_s / r.wall_s : 0.0, r.wall_s);
  s += line;
  s += o.mode == Mode::Observe ? "; POST->notification latency us" : "; latency us";
  s += " min " + us(h.min()) + " p50 " + us(h.percentile(50)) + " p90 " + us(h.percentile(90)) + " p99 " +
       us(h.percentile(99)) + " p99.9 " + us(h.percentile(99.9)) + " max " + us(h.max());
  return s;
}

std::string format_json(const Report& r) {
  const Options& o = r.options;
  const Counters& c = r.counters;
  const Histogram& h = r.latency;
  auto esc = [](std::string_view v) {
    std::string out;
    for (char ch : v) {
      if (ch == '"' || ch == '\\') {
        out += '\\';
        out += ch;
      } else if (static_cast<unsigned char>(ch) < 0x20) {
        char b[8];
        std::snprintf(b, sizeof b, "\\u%04x", ch);
        out += b;
      } else {
        out += ch;
      }
    }
    return out;
  };
  auto u = [](std::uint64_t v) { return std::to_string(v); };
  auto f = [](double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.3f", v);
    return std::string(b);
  };
  const double secs = r.elapsed_s;
  std::string s = "{";
  s += "\"mode\":\"" + std::string(mode_name(o.mode)) + "\"";
  s += ",\"target\":\"" + esc(r.target) + "\"";
  s += ",\"path\":\"" + esc(o.path) + "\"";
  s += ",\"type\":\"" + std::string(o.non ? "NON" : "CON") + "\"";
  s += ",\"method\":\"" + std::string(o.mode == Mode::Get ? "GET" : (o.put ? "PUT" : "POST")) + "\"";
  s += ",\"payload_bytes\":" + u(o.mode == Mode::Get ? 0 : o.size);
  s += ",\"clients\":" + u(o.clients) + ",\"outstanding\":" + u(o.outstanding) +
       ",\"threads\":" + u(o.threads);
  if (o.mode == Mode::Block1) s += ",\"block_size\":" + u(o.block_size) + ",\"blocks\":" + u(c.blocks);
  s += ",\"sent\":" + u(c.sent) + ",\"answered\":" + u(c.answered) + ",\"lost\":" + u(c.lost);
  s += ",\"retransmitted\":" + u(c.retransmitted) + ",\"reset\":" + u(c.reset) + ",\"errors\":" + u(c.errors);
  s += ",\"invalid\":" + u(c.invalid);
  s += ",\"elapsed_s\":" + f(secs) + ",\"tool_cpu_s\":" + f(r.cpu_s) + ",\"wall_s\":" + f(r.wall_s);
  // Present in every mode; in handshake modes it equals handshakes_per_s.
  s += ",\"requests_per_s\":" + f(secs > 0 ? static_cast<double>(c.answered) / secs : 0.0);
  if (o.dtls) s += ",\"dtls\":\"" + std::string(o.dtls->psk_identity.empty() ? "certificate" : "psk") + "\"";
  if (o.mode == Mode::Handshake || o.mode == Mode::Sessions)
    s += ",\"handshakes_per_s\":" + f(secs > 0 ? static_cast<double>(c.answered) / secs : 0.0);
  if (o.mode == Mode::Observe) {
    s += ",\"observers\":" + u(o.observers) + ",\"observers_registered\":" + u(c.observers_registered);
    s += ",\"notifications\":" + u(c.notifications) +
         ",\"notifications_expected\":" + u(c.notifications_expected);
    s += ",\"notifications_per_s\":" + f(secs > 0 ? static_cast<double>(c.notifications) / secs : 0.0);
  }
  // Percentiles go through us with one decimal; the mean, in nanoseconds, is divided by 1000 and
  // printed with three.
  s += ",\"latency_us\":{\"count\":" + u(h.count()) + ",\"min\":" + us(h.min()) +
       ",\"mean\":" + f(h.mean() / 1000.0) + ",\"p50\":" + us(h.percentile(50)) +
       ",\"p90\":" + us(h.percentile(90)) + ",\"p99\":" + us(h.percentile(99)) +
       ",\"p99_9\":" + us(h.percentile(99.9)) + ",\"max\":" + us(h.max()) + "}";
  s += "}";
  return s;
}

// Serves plain UDP on one thread: each datagram is sent back unchanged to its sender until stop is
// set.
std::expected<void, std::string> run_echo(const Endpoint& bind, const std::atomic<bool>& stop,
                                          void (*on_bound)(const Endpoint&)) {
  const int fd = ::socket(bind.addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  Endpoint bound = bind;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bind.addr), bind.len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound.addr), &bound.len) != 0) {
    const std::string err = std::strerror(errno);
    ::close(fd);
    return std::unexpected("bind " + endpoint_text(bind) + ": " + err);
  }
  // A 200 ms receive time-out makes the loop look at stop even when nothing arrives.
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (on_bound != nullptr) on_bound(bound);
  // 65536 bytes hold any UDP datagram, so nothing is cut short.
  std::array<std::uint8_t, 65536> buf;
  while (!stop.load(std::memory_order_relaxed)) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;  // time-out (to look at stop) or a signal
    ::sendto(fd, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), len);
  }
  ::close(fd);
  return {};
}

}  // namespace vorlane::bench
