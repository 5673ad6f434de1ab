#include "vorlane/bridge/daemon/server.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "vorlane/bridge/codec.hpp"
#include "vorlane/bridge/daemon/admin.hpp"
#include "vorlane/bridge/daemon/security.hpp"
#include "vorlane/bridge/daemon/services.hpp"
#include "vorlane/foundation/utf8.hpp"
#include "vorlane/monitor/dds_metrics.hpp"

namespace vorlane::bridge {

constexpr std::string_view kPrefix = "[vorlane-coap-bridged] ";
constexpr std::string_view kDtlsRefusal =
    "dtls.enabled=true but this build has no `dtls` feature (rebuild with --features dtls); refusing to "
    "start so "
    "the bridge never serves plaintext on a port expected to be coaps://. Set dtls.enabled=false to run the "
    "plaintext coap:// bridge.";

// What the bridge's threads share; each holds it through shared ownership.
struct BridgeState {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  DaemonConfig config;
  std::map<std::string, std::string, std::less<>> path_to_topic;
  std::map<std::string, rtps::EntityId, std::less<>> topic_writers;
  std::shared_ptr<dcps::DcpsRuntime> runtime;
  TopicStates topic_states;
  BlockTransfers block_transfers;
  std::atomic<std::uint16_t> next_message_id{1};
  BridgeMetrics metrics;
  bridge_security::SecurityCtx security;
  CoapLimits limits;
  std::optional<DedupCache> dedup;  // receive thread only
};

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string os_error() {
  return foundation::os_error_text(errno);
}

// "host:port" or "[v6]:port"; names are resolved, as operators may write "localhost:5683".
std::expected<Fd, DaemonError> bind_udp(const std::string& bind) {
  std::string host;
  std::string port;
  if (!bind.empty() && bind.front() == '[') {
    const auto close = bind.find(']');
    if (close == std::string::npos || close + 1 >= bind.size() || bind[close + 1] != ':') {
      return std::unexpected(DaemonError{DaemonError::Kind::Bind, "invalid socket address"});
    }
    host = bind.substr(1, close - 1);
    port = bind.substr(close + 2);
  } else {
    const auto colon = bind.rfind(':');
    if (colon == std::string::npos) {
      return std::unexpected(DaemonError{DaemonError::Kind::Bind, "invalid socket address"});
    }
    host = bind.substr(0, colon);
    port = bind.substr(colon + 1);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return std::unexpected(DaemonError{DaemonError::Kind::Bind,
                                       rc == EAI_SYSTEM ? os_error() : std::string(::gai_strerror(rc))});
  }
  std::string last_error = "could not resolve to any addresses";
  Fd bound;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last_error = os_error();
      continue;
    }
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      last_error = os_error();
      continue;
    }
    bound = std::move(fd);
    break;
  }
  ::freeaddrinfo(list);
  if (bound.get() < 0) return std::unexpected(DaemonError{DaemonError::Kind::Bind, last_error});
  return bound;
}

std::optional<SocketAddress> local_address(int fd) {
  SocketAddress a;
  a.length = sizeof a.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.length) != 0) return std::nullopt;
  return a;
}

int dup_cloexec(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

std::uint32_t durability_of(const std::string& text) {
  if (text == "transient_local") return 1;
  if (text == "transient") return 2;
  if (text == "persistent") return 3;
  return 0;
}

void receive_loop(std::shared_ptr<BridgeState> state, Fd socket) {
  std::vector<std::uint8_t> buffer(65535);
  RequestContext ctx;
  ctx.socket = socket.get();
  ctx.path_to_topic = &state->path_to_topic;
  ctx.topic_writers = &state->topic_writers;
  ctx.runtime = state->runtime.get();
  ctx.topic_states = &state->topic_states;
  ctx.block_transfers = &state->block_transfers;
  ctx.metrics = &state->metrics;
  ctx.security = &state->security;
  ctx.next_message_id = &state->next_message_id;
  ctx.dedup = &*state->dedup;
  ctx.limits = &state->limits;
  ctx.max_message_size = state->config.max_message_size;
  const auto& m = state->metrics;
  while (!state->stop->load()) {
    PeerAddress sender;
    sender.address.length = sizeof sender.address.storage;
    const ssize_t n =
        ::recvfrom(socket.get(), buffer.data(), buffer.size(), 0,
                   reinterpret_cast<sockaddr*>(&sender.address.storage), &sender.address.length);
    if (n < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT || err == EINTR) continue;
      if (!state->stop->load())
        log_line(std::string(kPrefix) + "recv err: " + foundation::os_error_text(err));
      continue;
    }
    // The datagram that shutdown sends to wake this thread is not a request.
    if (state->stop->load()) break;
    m.frames_in->inc();
    m.bytes_in->add(static_cast<std::uint64_t>(n));
    const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
    if (auto r = handle_request(datagram, sender, ctx); !r) {
      m.errors->inc();
      log_line(std::string(kPrefix) + "handle err from " + sender.to_string() + ": " +
               foundation::escape_for_log(r.error()));
    }
  }
}

void send_notifications(int socket, std::span<const OutgoingNotification> notes,
                        std::vector<std::uint8_t>& datagram) {
  for (const auto& n : notes) {
    encode_notification(datagram, n.message_id, n.token, n.observe, n.sample.payload(), n.confirmable);
    const auto& peer = n.peer.address;
    (void)::sendto(socket, datagram.data(), datagram.size(), MSG_NOSIGNAL, peer.get(), peer.length);
  }
}

void notification_loop(std::shared_ptr<BridgeState> state, Fd socket, std::string path, bool durable,
                       dcps::SampleReceiver rx) {
  // Reused across samples: after the first few, a notification costs no allocation.
  std::vector<OutgoingNotification> notes;
  std::size_t count = 0;
  std::vector<std::uint8_t> datagram;
  dcps::UserSample sample;
  std::mt19937_64 random(std::random_device{}());
  const auto& limits = state->limits;
  while (!state->stop->load()) {
    const auto status = rx.recv_timeout(std::chrono::milliseconds(200), sample);
    if (status == dcps::SampleReceiver::Status::Closed) return;
    if (status == dcps::SampleReceiver::Status::Sample) {
      // A dispose or unregister carries no data an observer could use; it is not a notification.
      if (sample.sample_state == dcps::kSampleAlive) {
        state->metrics.dds_samples_out->inc();
        state->topic_states.notify(path, sample, durable, Clock::now(), limits, state->next_message_id, notes,
                                   count, random());
        send_notifications(socket.get(), std::span(notes.data(), count), datagram);
        for (std::size_t i = 0; i < count; ++i) notes[i].sample = dcps::UserSample{};
      }
      sample = dcps::UserSample{};  // release the payload before waiting again
    }
    count = 0;
    const std::size_t gone = state->topic_states.retransmissions(path, Clock::now(), limits, notes, count);
    if (gone > 0) state->metrics.connections_active->add(-static_cast<std::int64_t>(gone));
    send_notifications(socket.get(), std::span(notes.data(), count), datagram);
    for (std::size_t i = 0; i < count; ++i) notes[i].sample = dcps::UserSample{};
  }
}

void connect_and_close(const SocketAddress& address) {
  Fd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return;
  if (::connect(fd.get(), address.get(), address.length) == 0) return;
  if (errno != EINPROGRESS) return;
  pollfd p{fd.get(), POLLOUT, 0};
  (void)::poll(&p, 1, 200);
}

void send_wakeup(const SocketAddress& target) {
  const bool v6 = target.family() == AF_INET6;
  auto from = SocketAddress::parse(v6 ? "[::1]:0" : "127.0.0.1:0");
  if (!from) return;
  Fd fd(::socket(target.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::bind(fd.get(), from->get(), from->length) != 0) return;
  // The wildcard address is not a destination everywhere; loopback reaches the same socket.
  SocketAddress to = target;
  if (!v6) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to.storage);
    if (a->sin_addr.s_addr == htonl(INADDR_ANY)) a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to.storage);
    if (IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr)) a->sin6_addr = in6addr_loopback;
  }
  const std::uint8_t zeros[4] = {};
  (void)::sendto(fd.get(), zeros, sizeof zeros, MSG_NOSIGNAL, to.get(), to.length);
}

}  // namespace

void log_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

void encode_notification(std::vector<std::uint8_t>& out, std::uint16_t message_id,
                         std::span<const std::uint8_t> token, std::uint32_t observe,
                         std::span<const std::uint8_t> payload, bool confirmable) {
  out.clear();
  out.push_back(static_cast<std::uint8_t>(0x40 | ((confirmable ? kTypeCon : kTypeNon) << 4) | token.size()));
  out.push_back(static_cast<std::uint8_t>((2 << 5) | 5));
  out.push_back(static_cast<std::uint8_t>(message_id >> 8));
  out.push_back(static_cast<std::uint8_t>(message_id));
  out.insert(out.end(), token.begin(), token.end());
  std::uint8_t obs[4];
  std::size_t obs_len = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto b = static_cast<std::uint8_t>(observe >> shift);
    if (obs_len > 0 || b != 0) obs[obs_len++] = b;
  }
  out.push_back(static_cast<std::uint8_t>((kOptionObserve << 4) | obs_len));  // delta 6 from 0
  out.insert(out.end(), obs, obs + obs_len);
  // Content-Format 65000 (0xFDE8): delta 12 - 6 = 6, two bytes.
  out.push_back(static_cast<std::uint8_t>(((kOptionContentFormat - kOptionObserve) << 4) | 2));
  out.push_back(static_cast<std::uint8_t>(kContentFormatOpaque >> 8));
  out.push_back(static_cast<std::uint8_t>(kContentFormatOpaque & 0xFF));
  if (!payload.empty()) {
    out.push_back(0xFF);
    out.insert(out.end(), payload.begin(), payload.end());
  }
}

DaemonHandle::DaemonHandle(DaemonHandle&&) noexcept = default;
DaemonHandle& DaemonHandle::operator=(DaemonHandle&& other) noexcept {
  if (this != &other) {
    shutdown();
    notification_threads_ = std::move(other.notification_threads_);
    local_address_ = std::move(other.local_address_);
    admin_address_ = std::move(other.admin_address_);
    stop_ = std::move(other.stop_);
    reload_ = std::move(other.reload_);
    ready_ = std::move(other.ready_);
    receive_thread_ = std::move(other.receive_thread_);
    admin_thread_ = std::move(other.admin_thread_);
    otlp_thread_ = std::move(other.otlp_thread_);
    metrics_ = std::move(other.metrics_);
    runtime_ = std::move(other.runtime_);
  }
  return *this;
}

DaemonHandle::~DaemonHandle() {
  shutdown();
}

void DaemonHandle::shutdown() {
  if (!stop_) return;
  stop_->store(true);
  if (ready_) ready_->store(false);
  if (admin_address_) {
    if (auto a = SocketAddress::parse(*admin_address_)) connect_and_close(*a);
  }
  if (auto a = SocketAddress::parse(local_address_)) send_wakeup(*a);
  receive_thread_.join();
  for (auto& t : notification_threads_) t.join();
  notification_threads_.clear();
  if (admin_thread_) admin_thread_->join();
  if (otlp_thread_) otlp_thread_->join();
  admin_thread_.reset();
  otlp_thread_.reset();
  stop_.reset();
}

std::expected<DaemonHandle, DaemonError> start(DaemonConfig config) {
  log_line(std::string(kPrefix) + "starting bind=" + config.bind +
           " domain=" + std::to_string(config.domain) + " topics=" + std::to_string(config.topics.size()));
  auto registry = std::make_shared<monitor::Registry>();
  auto state = std::make_shared<BridgeState>();
  state->metrics = BridgeMetrics::register_in(*registry);
  auto ready = std::make_shared<std::atomic<bool>>(true);
  auto reload = std::make_shared<std::atomic<bool>>(false);

  auto security = ctx_from_daemon_config(config);
  if (!security)
    return std::unexpected(DaemonError{DaemonError::Kind::Dtls, "security: " + security.error().message()});
  state->security = std::move(*security);
  log_line(std::string(kPrefix) + "auth-mode=" + config.auth_mode +
           " acl-entries=" + std::to_string(config.acl.size()) +
           " dtls=" + (config.dtls_enabled ? "enabled (fail-closed: see below)" : "off"));

  auto socket = bind_udp(config.bind);
  if (!socket) return std::unexpected(socket.error());
  const auto local = local_address(socket->get());
  if (!local) return std::unexpected(DaemonError{DaemonError::Kind::Io, "local address: " + os_error()});
  const std::string local_text = local->to_string();
  timeval tv{};
  tv.tv_usec = 500000;
  if (::setsockopt(socket->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(DaemonError{DaemonError::Kind::Io, "set timeout: " + os_error()});
  }
  log_line(std::string(kPrefix) + "bound on " + local_text);
  if (config.dtls_enabled)
    return std::unexpected(DaemonError{DaemonError::Kind::Dtls, std::string(kDtlsRefusal)});

  // Unique per host and start: peers must not take a restarted bridge for its predecessor.
  const rtps::GuidPrefix prefix = dcps::make_participant_guid_prefix();
  auto runtime = dcps::DcpsRuntime::start(static_cast<std::uint32_t>(config.domain), prefix,
                                          dcps::RuntimeConfig::default_config());
  if (!runtime) return std::unexpected(DaemonError{DaemonError::Kind::Dds, runtime.error().debug()});
  state->runtime = *runtime;

  struct Outbound {
    std::string path;
    bool durable;
    dcps::SampleReceiver rx;
  };
  std::vector<Outbound> outbound;
  for (const auto& t : config.topics) {
    const std::uint32_t durability = durability_of(t.durability);
    // Everything else keeps the defaults: no partitions, infinite deadline and lease, shared ownership.
    dcps::EndpointConfig endpoint;
    endpoint.topic_name = t.dds_name;
    endpoint.type_name = t.dds_type;
    endpoint.durability = durability;
    endpoint.reliable = t.reliability != "best_effort";
    const bool wants_reader = t.direction == "out" || t.direction == "bidir";
    const bool wants_writer = t.direction == "in" || t.direction == "bidir";
    if (wants_reader) {
      dcps::UserReaderConfig rc;
      static_cast<dcps::EndpointConfig&>(rc) = endpoint;
      auto r = state->runtime->register_user_reader_kind(std::move(rc), t.keyed);
      if (!r) return std::unexpected(DaemonError{DaemonError::Kind::Dds, "reader: " + r.error().debug()});
      outbound.push_back({t.coap_uri_path, durability != 0, std::move(r->second)});
    }
    if (wants_writer) {
      dcps::UserWriterConfig wc;
      static_cast<dcps::EndpointConfig&>(wc) = endpoint;
      auto w = state->runtime->register_user_writer_kind(std::move(wc), t.keyed);
      if (!w) return std::unexpected(DaemonError{DaemonError::Kind::Dds, "writer: " + w.error().debug()});
      state->topic_writers.insert_or_assign(t.dds_name, *w);
    }
    state->path_to_topic.insert_or_assign(t.coap_uri_path, t.dds_name);
  }
  state->config = config;
  state->limits.ack_timeout = std::chrono::milliseconds(config.ack_timeout_ms);
  state->limits.max_retransmit = config.max_retransmit;
  state->limits.upload_body_bytes =
      std::min<std::uint64_t>(state->limits.upload_body_bytes, state->runtime->config().max_sample_bytes);
  // Lets tests see the daily confirmable notification without waiting a day.
  if (const char* v = std::getenv("VORLANE_TEST_CON_NOTIFY_INTERVAL_MS")) {
    std::uint64_t ms = 0;
    const std::string_view text(v);
    if (std::from_chars(text.data(), text.data() + text.size(), ms).ec == std::errc{})
      state->limits.con_notification_interval = std::chrono::milliseconds(ms);
  }
  state->dedup.emplace(state->limits);

  DaemonHandle handle;
  handle.stop_ = state->stop;
  handle.ready_ = ready;
  handle.reload_ = reload;
  handle.local_address_ = local_text;
  handle.metrics_ = state->metrics;
  handle.runtime_ = state->runtime;

  for (auto& o : outbound) {
    Fd dup(dup_cloexec(socket->get()));
    if (dup.get() < 0) return std::unexpected(DaemonError{DaemonError::Kind::Io, os_error()});
    auto t = foundation::spawn_named(
        "vorlane-coap-notify",
        [state, fd = std::make_shared<Fd>(std::move(dup)), path = std::move(o.path), durable = o.durable,
         rx = std::make_shared<dcps::SampleReceiver>(std::move(o.rx))]() mutable {
          notification_loop(state, std::move(*fd), std::move(path), durable, std::move(*rx));
        });
    if (!t) {
      log_line("failed to spawn thread");
      std::abort();
    }
    handle.notification_threads_.push_back(std::move(*t));
  }

  auto recv_fd = std::make_shared<Fd>(std::move(*socket));
  auto rt = foundation::spawn_named("vorlane-coap-recv",
                                    [state, recv_fd]() mutable { receive_loop(state, std::move(*recv_fd)); });
  if (!rt) {
    log_line("failed to spawn thread");
    std::abort();
  }
  handle.receive_thread_ = std::move(*rt);

  if (config.metrics_enabled || !config.metrics_address.empty()) {
    const std::string address = config.metrics_address.empty() ? "127.0.0.1:9090" : config.metrics_address;
    auto parsed = SocketAddress::parse(address);
    if (!parsed) {
      log_line(std::string(kPrefix) + "admin addr parse error: " + parsed.error());
    } else {
      // The DDS sets register on first use; touching them here shows them at zero from the start.
      (void)monitor::transport_metrics();
      (void)monitor::discovery_metrics();
      (void)monitor::rtps_metrics();
      auto admin = serve_admin_endpoints(*parsed, CatalogSnapshot::from_config(config), registry, ready,
                                         state->stop, monitor::DEFAULT_REGISTRY.shared());
      if (!admin) {
        log_line(std::string(kPrefix) +
                 "admin bind error: " + foundation::os_error_text(admin.error().value()));
      } else {
        log_line(std::string(kPrefix) + "admin endpoint on " + address + " (/metrics /catalog /healthz)");
        handle.admin_thread_ = std::move(*admin);
        handle.admin_address_ = address;
      }
    }
  }

  if (auto w = install_signal_watcher(state->stop, reload); !w) {
    log_line(std::string(kPrefix) +
             "signal watcher init failed: " + foundation::os_error_text(w.error().value()));
  } else {
    w->detach();
  }

  if (auto otlp = otlp_config_from_env("vorlane-coap-bridged")) {
    auto exporter = std::make_shared<otlp::OtlpExporter>(*otlp);
    auto loop = spawn_otlp_flush_loop(exporter, state->stop, std::chrono::seconds(5));
    if (!loop) {
      log_line(std::string(kPrefix) +
               "OTLP spawn failed: " + foundation::os_error_text(loop.error().value()));
    } else {
      handle.otlp_thread_ = std::move(*loop);
    }
  }
  return handle;
}

}  // namespace vorlane::bridge
