#include "vorlane/bridge/daemon/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include <openssl/crypto.h>
#include "vorlane/bridge/codec.hpp"

#include "vorlane/bridge/daemon/admin.hpp"
#include "vorlane/bridge/daemon/dds_events.hpp"
#include "vorlane/bridge/daemon/dtls_layer.hpp"
#include "vorlane/bridge/daemon/log_limit.hpp"
#include "vorlane/bridge/daemon/request_telemetry.hpp"
#include "vorlane/bridge/daemon/security.hpp"
#include "vorlane/bridge/daemon/services.hpp"
#include "vorlane/foundation/log.hpp"
#include "vorlane/foundation/utf8.hpp"
#include "vorlane/monitor/dds_metrics.hpp"

namespace vorlane::bridge {

using foundation::log_line;
using foundation::LogLevel;

#ifndef VORLANE_DTLS
constexpr std::string_view kDtlsRefusal =
    "dtls.enabled=true but this build has no `dtls` feature (rebuild with --features dtls); refusing to "
    "start so "
    "the bridge never serves plaintext on a port expected to be coaps://. Set dtls.enabled=false to run the "
    "plaintext coap:// bridge.";
#endif

constexpr std::string_view kDtlsState =
#ifdef VORLANE_DTLS
    "enabled";
#else
    "enabled (fail-closed: see below)";
#endif

// What the bridge's threads share; each holds it through shared ownership.
struct BridgeState {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  DaemonConfig config;
  std::shared_ptr<dcps::DcpsRuntime> runtime;
  BridgeMetrics metrics;
  bridge_security::SecurityCtx security;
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
  int release() { return std::exchange(fd_, -1); }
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
Fd udp_socket(int family, bool reuse_port) {
  Fd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() >= 0) {
    // Clients arrive in bursts (a gateway registering a thousand observers at once): with the default
    // buffer of about 200 KiB the kernel dropped a third of such a burst and the clients waited 2 s to
    // resend. Forcing works with CAP_NET_ADMIN; otherwise the kernel caps the size at rmem_max.
    const int receive_buffer = 4 * 1024 * 1024;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) != 0)
      (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    // Linux hands a wildcard-bound socket the datagrams of every group any socket on the host has
    // joined; the bridge must hear only the groups it joined itself, and none unless asked to.
    const int off = 0;
    if (family == AF_INET) {
      (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
    } else {
      (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_ALL, &off, sizeof off);
    }
  }
  if (fd.get() >= 0 && reuse_port) {
    // Several loops share the port; the kernel keeps each client on one of them.
    const int on = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  return fd;
}

std::expected<Fd, DaemonError> bind_udp(const std::string& bind, bool reuse_port) {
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
    Fd fd = udp_socket(a->ai_family, reuse_port);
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

// Joins the CoAP groups (RFC 7252 12.8) on every interface that is up and can multicast; gives how
// many joins succeeded.
int join_coap_groups(int fd, int family) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return 0;
  int joined = 0;
  std::set<unsigned> v6_done;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0)
      continue;
    if (family == AF_INET && i->ifa_addr->sa_family == AF_INET) {
      ip_mreqn m{};
      m.imr_multiaddr.s_addr = htonl(0xE00001BB);  // 224.0.1.187
      m.imr_address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
      m.imr_ifindex = static_cast<int>(::if_nametoindex(i->ifa_name));
      if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) ++joined;
    } else if (family == AF_INET6 && i->ifa_addr->sa_family == AF_INET6) {
      const unsigned index = ::if_nametoindex(i->ifa_name);
      if (!v6_done.insert(index).second) continue;
      for (const char* group : {"ff02::fd", "ff05::fd"}) {
        ipv6_mreq m{};
        ::inet_pton(AF_INET6, group, &m.ipv6mr_multiaddr);
        m.ipv6mr_interface = index;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0) ++joined;
      }
    }
  }
  ::freeifaddrs(list);
  return joined;
}

constexpr std::array<std::string_view, 4> kDurabilityNames{"volatile", "transient_local", "transient",
                                                           "persistent"};

std::uint32_t durability_of(const std::string& text) {
  if (text == "transient_local") return 1;
  if (text == "transient") return 2;
  if (text == "persistent") return 3;
  return 0;
}

void connect_and_close(const SocketAddress& address) {
  Fd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return;
  if (::connect(fd.get(), address.get(), address.length) == 0) return;
  if (errno != EINPROGRESS) return;
  pollfd p{fd.get(), POLLOUT, 0};
  (void)::poll(&p, 1, 200);
}

// Published bodies go to the topic's DDS writer.
class DdsPublisher : public SamplePublisher {
 public:
  explicit DdsPublisher(std::shared_ptr<dcps::DcpsRuntime> runtime) : runtime_(std::move(runtime)) {}
  std::expected<void, std::string> publish(rtps::EntityId writer,
                                           std::span<const std::uint8_t> body) override {
    if (auto r = runtime_->write_user_sample(writer, body); !r) return std::unexpected(r.error().debug());
    return {};
  }

 private:
  std::shared_ptr<dcps::DcpsRuntime> runtime_;
};

constexpr std::string_view kRequestDurationName = "vorlane_coap_request_duration_seconds";

otlp::Attributes attributes_of(const monitor::Labels& labels) {
  otlp::Attributes out;
  for (const auto& [k, v] : labels.pairs()) out.emplace_back(k, v);
  return out;
}

// The exporter with its two feeds: warning and error lines as they are logged, and the cumulative
// request latency and DDS write and notification counts at every flush.
std::shared_ptr<otlp::OtlpExporter> start_otlp_exporter(const otlp::OtlpConfig& config,
                                                        std::shared_ptr<monitor::Registry> registry) {
  auto exporter = std::make_shared<otlp::OtlpExporter>(config);
  const std::uint64_t start_ns = otlp::unix_now_ns();
  // The exporter must not keep itself alive through its own callback: the source gets it by reference.
  exporter->set_metric_source([registry = std::move(registry), start_ns](otlp::OtlpExporter& e) {
    const std::uint64_t now = otlp::unix_now_ns();
    const auto snapshot = registry->snapshot();
    for (const auto& [key, h] : snapshot.histograms) {
      if (key.name != kRequestDurationName) continue;
      otlp::HistogramPoint point{h, attributes_of(key.labels), start_ns, now};
      // Prometheus shows seconds, named so; OTLP carries nanoseconds and says so in its unit.
      point.histogram.name = "vorlane_coap_request_duration";
      e.record_histogram(std::move(point));
    }
    for (const auto& [key, value] : snapshot.counters) {
      if (key.name != "vorlane_coap_dds_samples_in_total" && key.name != "vorlane_coap_dds_samples_out_total")
        continue;
      // OTLP names counters without Prometheus's "_total", which exporters to Prometheus add back.
      e.record_sum(otlp::SumPoint{key.name.substr(0, key.name.size() - 6), "1", attributes_of(key.labels),
                                  value, start_ns, now});
    }
    e.record_sum(
        otlp::SumPoint{"vorlane_coap_otlp_spans_dropped", "1", {}, e.spans_dropped(), start_ns, now});
  });
  std::weak_ptr<otlp::OtlpExporter> weak = exporter;
  foundation::set_log_tap([weak](LogLevel level, std::string_view line) {
    if (level != LogLevel::Warn && level != LogLevel::Error) return;
    auto e = weak.lock();
    if (!e) return;
    e->record(
        foundation::Event(level == LogLevel::Warn ? foundation::Severity::Warn : foundation::Severity::Error,
                          foundation::Component::User, line));
  });
  return exporter;
}

#ifdef VORLANE_DTLS
// The coaps:// configuration checked and its socket bound. Every failure is a DTLS error (exit 4) except
// the bind; no text carries key material.
std::expected<std::pair<std::shared_ptr<DtlsContext>, Fd>, DaemonError> dtls_setup(DaemonConfig& config) {
  auto dtls_error = [](std::string text) {
    return std::unexpected(DaemonError{DaemonError::Kind::Dtls, text});
  };
  DtlsServerOptions options;
  for (std::size_t i = 0; i < config.dtls.psk.size(); ++i) {
    auto& p = config.dtls.psk[i];
    auto key = parse_psk_key(p.key);
    // The configuration's copy of the key is not needed past this point.
    OPENSSL_cleanse(p.key.data(), p.key.size());
    p.key.clear();
    if (!key)
      return dtls_error("coap.dtls.psk[" + std::to_string(i) + "] (identity '" +
                        foundation::escape_for_log(p.identity) + "'): " + key.error());
    options.psks.emplace_back(p.identity, std::move(*key));
  }
  options.cert_file = config.dtls.cert;
  options.key_file = config.dtls.key;
  options.ca_file = config.dtls.ca;
  options.ciphers = config.dtls.ciphers;
  auto context = DtlsContext::create(std::move(options));
  if (!context) return dtls_error(context.error());
  const std::string bind = config.bind_dtls.value_or("0.0.0.0:5684");
  auto socket = bind_udp(bind, false);
  if (!socket) return std::unexpected(socket.error());
  const auto local = local_address(socket->get());
  log_line(LogLevel::Info, std::string("coaps:// (DTLS 1.2) bound on ") +
                               (local ? local->to_string() : bind) +
                               " psk-identities=" + std::to_string(config.dtls.psk.size()) +
                               " certificate=" + (config.dtls.cert ? "yes" : "no") +
                               " client-certificates=" + (config.dtls.ca ? "required" : "no"));
  return std::pair{std::move(*context), std::move(*socket)};
}
#endif

}  // namespace

DaemonHandle::DaemonHandle(DaemonHandle&&) noexcept = default;
DaemonHandle& DaemonHandle::operator=(DaemonHandle&& other) noexcept {
  if (this != &other) {
    shutdown();
    local_address_ = std::move(other.local_address_);
    admin_address_ = std::move(other.admin_address_);
    stop_ = std::move(other.stop_);
    reload_ = std::move(other.reload_);
    ready_ = std::move(other.ready_);
    loops_ = std::move(other.loops_);
    loop_threads_ = std::move(other.loop_threads_);
    admin_thread_ = std::move(other.admin_thread_);
    otlp_thread_ = std::move(other.otlp_thread_);
    otlp_stop_ = std::move(other.otlp_stop_);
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
  for (auto& loop : loops_) loop->stop();
  for (auto& t : loop_threads_) t.join();
  loop_threads_.clear();
  loops_.clear();
  if (admin_thread_) admin_thread_->join();
  if (otlp_stop_) otlp_stop_->store(true);
  if (otlp_thread_) {
    otlp_thread_->join();
    // Nothing flushes the exporter any more: warnings from here on stay on standard error only.
    foundation::set_log_tap({});
  }
  admin_thread_.reset();
  otlp_thread_.reset();
  otlp_stop_.reset();
  stop_.reset();
}

std::expected<DaemonHandle, DaemonError> start(DaemonConfig config) {
  log_line(LogLevel::Info, "starting bind=" + config.bind + " domain=" + std::to_string(config.domain) +
                               " topics=" + std::to_string(config.topics.size()));
  auto registry = std::make_shared<monitor::Registry>();
  auto state = std::make_shared<BridgeState>();
  state->metrics = BridgeMetrics::register_in(*registry);
  auto ready = std::make_shared<std::atomic<bool>>(true);
  auto reload = std::make_shared<std::atomic<bool>>(false);

  auto security = ctx_from_daemon_config(config);
  if (!security)
    return std::unexpected(DaemonError{DaemonError::Kind::Dtls, "security: " + security.error().message()});
  state->security = std::move(*security);
  log_line(LogLevel::Info, "auth-mode=" + config.auth_mode +
                               " acl-entries=" + std::to_string(config.acl.size()) +
                               " dtls=" + std::string(config.dtls_enabled ? kDtlsState : "off"));

  // With coaps:// enabled an empty coap.bind means no plaintext port at all.
  const bool plain = !(config.dtls_enabled && config.bind.empty());
  const unsigned loops = plain ? std::clamp<unsigned>(config.coap_threads, 1, 64) : 0;
  std::vector<Fd> sockets;
  std::optional<SocketAddress> local;
  std::string local_text;
  if (plain) {
    auto socket = bind_udp(config.bind, loops > 1);
    if (!socket) return std::unexpected(socket.error());
    local = local_address(socket->get());
    if (!local) return std::unexpected(DaemonError{DaemonError::Kind::Io, "local address: " + os_error()});
    local_text = local->to_string();
    sockets.push_back(std::move(*socket));
    for (unsigned i = 1; i < loops; ++i) {
      // Bound to the address the first one got, so an ephemeral port is shared too.
      Fd fd = udp_socket(local->family(), true);
      if (fd.get() < 0 || ::bind(fd.get(), local->get(), local->length) != 0)
        return std::unexpected(DaemonError{DaemonError::Kind::Bind, os_error()});
      sockets.push_back(std::move(fd));
    }
    log_line(LogLevel::Info, "bound on " + local_text);
  }
  if (plain && config.coap_multicast) {
    int joined = 0;
    for (auto& fd : sockets) joined += join_coap_groups(fd.get(), local->family());
    if (joined == 0) {
      log_line(LogLevel::Warn, "multicast discovery: no interface could join the CoAP group");
    } else {
      log_line(LogLevel::Info, std::string("multicast discovery on ") +
                                   (local->family() == AF_INET6 ? "ff02::fd ff05::fd" : "224.0.1.187"));
    }
  }
#ifdef VORLANE_DTLS
  std::shared_ptr<DtlsContext> dtls_context;
  Fd dtls_socket;
  if (config.dtls_enabled) {
    auto dtls = dtls_setup(config);
    if (!dtls) return std::unexpected(dtls.error());
    dtls_context = std::move(dtls->first);
    dtls_socket = std::move(dtls->second);
    if (!plain) {
      local = local_address(dtls_socket.get());
      if (local) local_text = local->to_string();
    }
  }
#else
  if (config.dtls_enabled)
    return std::unexpected(DaemonError{DaemonError::Kind::Dtls, std::string(kDtlsRefusal)});
#endif

  // Unique per host and start: peers must not take a restarted bridge for its predecessor.
  const rtps::GuidPrefix prefix = dcps::make_participant_guid_prefix();
  dcps::RuntimeConfig runtime_config = dcps::RuntimeConfig::default_config();
  for (const auto& name : config.dds_transports)
    if (auto kind = dcps::parse_transport_kind(name)) runtime_config.user_transports.push_back(*kind);
  // The runtime's warnings go to the log through the daemon's own line writer, limited per kind.
  runtime_config.sink = std::make_shared<DdsEventLog>(
      std::make_shared<RateLimitedLog>(LogLimitConfig{}, state->metrics.log_suppressed),
      [](std::string_view line) { log_line(LogLevel::Warn, line); });
  // The admin endpoint's /dds view is fed from the first discovery on, so it misses no peer that was
  // quicker than the admin thread; without the endpoint nothing would drain the queues, so none are made.
  const bool admin_enabled = config.metrics_enabled || !config.metrics_address.empty();
  std::optional<dcps::BuiltinSinks> builtin_sinks;
  if (admin_enabled) {
    builtin_sinks.emplace();
    runtime_config.builtin_sinks = std::make_shared<const dcps::BuiltinSinks>(*builtin_sinks);
  }
  auto runtime =
      dcps::DcpsRuntime::start(static_cast<std::uint32_t>(config.domain), prefix, std::move(runtime_config));
  if (!runtime) return std::unexpected(DaemonError{DaemonError::Kind::Dds, runtime.error().debug()});
  state->runtime = *runtime;
  std::shared_ptr<DdsView> dds_view;
  if (builtin_sinks) dds_view = std::make_shared<DdsView>(*builtin_sinks, state->runtime);

  EndpointSettings settings;
  std::vector<LoopReader> readers;
  std::map<std::string, std::size_t, std::less<>> path_index;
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
    // A later topic with the same path replaces the earlier one, as the path table always did.
    std::size_t index = settings.topics.size();
    if (const auto it = path_index.find(t.coap_uri_path); it != path_index.end()) {
      index = it->second;
      std::erase_if(readers, [&](const LoopReader& r) { return r.topic == index; });
      settings.topics[index] = EndpointTopic{};
    } else {
      settings.topics.emplace_back();
      path_index.emplace(t.coap_uri_path, index);
    }
    EndpointTopic& topic = settings.topics[index];
    topic.path = t.coap_uri_path;
    topic.dds_name = t.dds_name;
    topic.durable = durability != 0;
    topic.content_format = t.content_format;
    if (wants_reader) {
      dcps::UserReaderConfig rc;
      static_cast<dcps::EndpointConfig&>(rc) = endpoint;
      auto r = state->runtime->register_user_reader_kind(std::move(rc), t.keyed);
      if (!r) return std::unexpected(DaemonError{DaemonError::Kind::Dds, "reader: " + r.error().debug()});
      const auto slot = state->runtime->reader_slot(r->first);
      readers.push_back(LoopReader{index, std::move(r->second), slot ? slot->async_waker : nullptr});
      topic.has_reader = true;
    }
    if (wants_writer) {
      dcps::UserWriterConfig wc;
      static_cast<dcps::EndpointConfig&>(wc) = endpoint;
      // The topic's keep-last depth and byte bound; unset or nonsensical values keep the defaults.
      if (t.history_depth > 0) wc.history_depth = static_cast<std::size_t>(t.history_depth);
      if (t.history_bytes > 0) wc.history_bytes = t.history_bytes;
      auto w = state->runtime->register_user_writer_kind(std::move(wc), t.keyed);
      if (!w) return std::unexpected(DaemonError{DaemonError::Kind::Dds, "writer: " + w.error().debug()});
      topic.writer = *w;
    }
    foundation::log_lazy(LogLevel::Debug, [&] {
      return "topic " + foundation::escape_for_log(t.dds_name) + " type " +
             foundation::escape_for_log(t.dds_type) + " at " + foundation::escape_for_log(t.coap_uri_path) +
             " direction=" + foundation::escape_for_log(t.direction) +
             " reader=" + (wants_reader ? "yes" : "no") + " writer=" + (wants_writer ? "yes" : "no") +
             " reliability=" + (endpoint.reliable ? "reliable" : "best_effort") +
             " durability=" + std::string(kDurabilityNames[durability]);
    });
  }
  state->config = config;
  CoapLimits& limits = settings.limits;
  limits.ack_timeout = std::chrono::milliseconds(config.ack_timeout_ms);
  limits.max_retransmit = config.max_retransmit;
  limits.upload_body_bytes =
      std::min<std::uint64_t>(limits.upload_body_bytes, state->runtime->config().max_sample_bytes);
  // Lets tests see the daily confirmable notification without waiting a day.
  if (const char* v = std::getenv("VORLANE_TEST_CON_NOTIFY_INTERVAL_MS")) {
    std::uint64_t ms = 0;
    const std::string_view text(v);
    if (std::from_chars(text.data(), text.data() + text.size(), ms).ec == std::errc{})
      limits.con_notification_interval = std::chrono::milliseconds(ms);
  }
  settings.max_message_size = config.max_message_size;
  settings.max_age_secs = config.observe_max_age_secs;
  settings.multicast_leisure = std::chrono::milliseconds(config.coap_multicast_leisure_ms);

  std::random_device seed;
  // The coaps:// endpoint's metric handles, alive as long as its loop's thread.
  std::shared_ptr<BridgeMetrics> dtls_metrics_keepalive;
  DaemonHandle handle;
  handle.stop_ = state->stop;
  handle.ready_ = ready;
  handle.reload_ = reload;
  handle.local_address_ = local_text;
  handle.metrics_ = state->metrics;
  handle.runtime_ = state->runtime;

  // Telemetry is set up before the loops, which hand it every request; a start that fails after this
  // point takes the log hook away again.
  std::shared_ptr<otlp::OtlpExporter> exporter;
  double trace_ratio = 0.0;
  struct ForgetLogObserver {
    bool armed = false;
    ~ForgetLogObserver() {
      if (armed) foundation::set_log_tap({});
    }
  } forget_log_observer;
  if (auto otlp = otlp_config_from_env("vorlane-coap-bridged")) {
    exporter = start_otlp_exporter(*otlp, registry);
    forget_log_observer.armed = true;
    const TraceRatio ratio = trace_ratio_from_env();
    if (ratio.warning) log_line(LogLevel::Warn, *ratio.warning);
    trace_ratio = ratio.ratio;
  }
  auto telemetry_for = [&](const BridgeMetrics& m, std::string transport) {
    return std::make_unique<RequestTelemetry>(m.request_duration, exporter, trace_ratio, std::move(transport),
                                              (std::uint64_t{seed()} << 32) | seed());
  };

  auto publisher = std::make_shared<DdsPublisher>(state->runtime);
  // A flood of one kind of failure must not drown the log: each cause has its own budget of lines.
  auto limiter = std::make_shared<RateLimitedLog>(LogLimitConfig{}, state->metrics.log_suppressed);
  auto log = [limiter](const RequestFailure& f) {
    // A filtered line spends none of its cause's budget and is not counted as suppressed.
    if (!foundation::log_enabled(LogLevel::Warn)) return;
    const auto decision = limiter->admit(f.cause, RateLimitedLog::Clock::now());
    if (!decision.write) return;
    log_line(LogLevel::Warn, "handle err from " + f.peer.to_string() + ": " +
                                 foundation::escape_for_log(f.text) +
                                 RateLimitedLog::suppressed_note(decision.suppressed_before));
  };
  // Loop 0 takes every DDS sample and hands a copy to the others, so that each loop's observers hear it.
  std::vector<std::shared_ptr<CoapLoop>> all;
#ifdef VORLANE_DTLS
  if (dtls_context) {
    // The coaps:// side has its own endpoint and loop on the same paths, ACLs and writers; its metrics
    // carry transport="dtls". One loop: a session's state lives in the loop that shook hands with it.
    auto metrics = std::make_shared<BridgeMetrics>(
        BridgeMetrics::register_in(*registry, monitor::Labels().with("transport", "dtls")));
    auto endpoint = std::make_unique<CoapEndpoint>(settings, publisher.get(), &state->security, metrics.get(),
                                                   (std::uint64_t{seed()} << 32) | seed());
    endpoint->set_telemetry(telemetry_for(*metrics, "dtls"));
    DtlsLimits dl;
    dl.handshakes = std::max<std::uint32_t>(1, config.dtls.max_handshakes);
    dl.handshakes_per_address = std::max<std::uint32_t>(1, config.dtls.max_handshakes_per_address);
    dl.sessions = std::max<std::uint32_t>(1, config.dtls.max_sessions);
    dl.sessions_per_address = std::max<std::uint32_t>(1, config.dtls.max_sessions_per_address);
    dl.handshake_timeout =
        std::chrono::seconds(std::max<std::uint32_t>(1, config.dtls.handshake_timeout_secs));
    dl.idle_timeout = std::chrono::seconds(std::max<std::uint32_t>(1, config.dtls.idle_timeout_secs));
    auto layer = std::make_unique<DtlsLayer>(dtls_context, dl, DtlsMetrics::register_in(*registry));
    LoopOptions options;
    options.max_message_size = config.max_message_size;
    options.batch_writes = state->runtime.get();
    auto loop = CoapLoop::create(dtls_socket.get(), std::move(endpoint),
                                 loops == 0 ? std::move(readers) : std::vector<LoopReader>{}, options, log,
                                 std::move(layer));
    if (!loop) return std::unexpected(DaemonError{DaemonError::Kind::Io, "coaps loop: " + loop.error()});
    (void)dtls_socket.release();
    all.push_back(std::shared_ptr<CoapLoop>(std::move(*loop)));
    dtls_metrics_keepalive = metrics;
  }
#endif
  for (unsigned i = 0; i < loops; ++i) {
    auto endpoint = std::make_unique<CoapEndpoint>(settings, publisher.get(), &state->security,
                                                   &state->metrics, (std::uint64_t{seed()} << 32) | seed());
    endpoint->set_telemetry(telemetry_for(state->metrics, "udp"));
    LoopOptions options;
    options.max_message_size = config.max_message_size;
    options.detect_multicast = config.coap_multicast;
    options.answer_multicast = config.coap_multicast && i == 0;
    options.batch_writes = state->runtime.get();
    auto loop = CoapLoop::create(sockets[i].get(), std::move(endpoint),
                                 i == 0 ? std::move(readers) : std::vector<LoopReader>{}, options, log);
    if (!loop) return std::unexpected(DaemonError{DaemonError::Kind::Io, "coap loop: " + loop.error()});
    (void)sockets[i].release();
    all.push_back(std::shared_ptr<CoapLoop>(std::move(*loop)));
  }
  // The loop holding the readers forwards to every other one, the coaps:// loop included.
  if (plain && all.size() > loops) std::rotate(all.begin(), all.begin() + 1, all.end());
  std::vector<CoapLoop*> siblings;
  for (std::size_t i = 1; i < all.size(); ++i) siblings.push_back(all[i].get());
  all[0]->forward_to(std::move(siblings));
  for (auto& loop : all) {
    auto lt = foundation::spawn_named("vorlane-coap-io",
                                      [state, publisher, loop, dtls_metrics_keepalive]() { loop->run(); });
    if (!lt) {
      log_line(LogLevel::Error, "failed to spawn thread");
      std::abort();
    }
    handle.loops_.push_back(loop);
    handle.loop_threads_.push_back(std::move(*lt));
  }

  if (admin_enabled) {
    const std::string address = config.metrics_address.empty() ? "127.0.0.1:9090" : config.metrics_address;
    auto parsed = SocketAddress::parse(address);
    if (!parsed) {
      log_line(LogLevel::Error, "admin addr parse error: " + parsed.error());
    } else {
      // The DDS sets register on first use; touching them here shows them at zero from the start.
      (void)monitor::transport_metrics();
      (void)monitor::discovery_metrics(static_cast<std::uint32_t>(config.domain));
      (void)monitor::rtps_metrics();
      auto admin = serve_admin_endpoints(*parsed, CatalogSnapshot::from_config(config), registry, ready,
                                         state->stop, monitor::DEFAULT_REGISTRY.shared(), dds_view);
      if (!admin) {
        log_line(LogLevel::Error, "admin bind error: " + foundation::os_error_text(admin.error().value()));
      } else {
        log_line(LogLevel::Info, "admin endpoint on " + address + " (/metrics /catalog /dds /healthz)");
        handle.admin_thread_ = std::move(*admin);
        handle.admin_address_ = address;
      }
    }
  }

  if (auto w = install_signal_watcher(state->stop, reload); !w) {
    log_line(LogLevel::Error, "signal watcher init failed: " + foundation::os_error_text(w.error().value()));
  } else {
    w->detach();
  }

  if (exporter) {
    auto otlp_stop = std::make_shared<std::atomic<bool>>(false);
    auto loop = spawn_otlp_flush_loop(exporter, otlp_stop, std::chrono::seconds(5));
    if (!loop) {
      log_line(LogLevel::Error, "OTLP spawn failed: " + foundation::os_error_text(loop.error().value()));
    } else {
      handle.otlp_thread_ = std::move(*loop);
      handle.otlp_stop_ = std::move(otlp_stop);
    }
  }
  forget_log_observer.armed = false;
  return handle;
}

}  // namespace vorlane::bridge
