#include "vorlane/bridge/daemon/admin.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>

#include "vorlane/foundation/text.hpp"
#include "vorlane/foundation/utf8.hpp"
#include "vorlane/monitor/prometheus.hpp"

namespace vorlane::bridge {
namespace {

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

using AdminClock = std::chrono::steady_clock;

// The request line as text: invalid UTF-8 replaced, so that words split as they would be shown.
std::string request_line(std::string_view request_bytes) {
  const std::string text = foundation::utf8_lossy(request_bytes.substr(0, kAdminHeadLimit));
  std::string_view line(text);
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

void push_json_str(std::string& buffer, std::string_view text) {
  foundation::push_json_escaped(buffer, text);
}

CatalogSnapshot CatalogSnapshot::from_config(const DaemonConfig& config) {
  CatalogSnapshot snapshot;
  snapshot.topics = config.topics;
  return snapshot;
}

std::string CatalogSnapshot::render_json() const {
  std::string b;
  b.reserve(256 + 128 * topics.size());
  const auto str = [&b](std::string_view key, std::string_view value) {
    b += '"';
    b += key;
    b += "\":\"";
    push_json_str(b, value);
    b += '"';
  };
  b += '{';
  str("service", service);
  b += ',';
  str("version", version);
  b += ",\"topics\":[";
  for (std::size_t i = 0; i < topics.size(); ++i) {
    const TopicConfig& t = topics[i];
    if (i > 0) b += ',';
    b += '{';
    str("dds_name", t.dds_name);
    b += ',';
    str("dds_type", t.dds_type);
    b += ',';
    str("coap_uri_path", t.coap_uri_path);
    b += ',';
    str("direction", t.direction);
    b += ",\"qos\":{";
    str("reliability", t.reliability);
    b += ',';
    str("durability", t.durability);
    b += ",\"history_depth\":";
    b += std::to_string(t.history_depth);
    b += "}}";
  }
  b += "]}";
  return b;
}

AdminHeadScan scan_admin_head(std::string_view received) {
  const std::string_view window = received.substr(0, kAdminHeadLimit);
  if (const auto at = window.find(kHeadEnd);
      at != std::string_view::npos && at + kHeadEnd.size() <= kAdminHeadLimit)
    return {AdminHeadState::kComplete, at + kHeadEnd.size()};
  // The blank line may still come as long as the head could end within the limit.
  if (received.size() < kAdminHeadLimit) return {AdminHeadState::kIncomplete, 0};
  return {AdminHeadState::kTooLarge, 0};
}

std::string admin_request_path(std::string_view request_bytes) {
  const std::string line = request_line(request_bytes);
  std::string_view target = foundation::unicode_word(line, 1).value_or("/");
  if (const auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  return std::string(target);
}

AdminResponse route_admin_request(std::string_view request_bytes, const CatalogSnapshot& catalog,
                                  const monitor::Registry& registry, bool ready, const monitor::Registry* dds,
                                  DdsView* view) {
  const std::string line = request_line(request_bytes);
  const auto method = foundation::unicode_word(line, 0);
  if (!method) return {"400 Bad Request", kPlain, ""};
  const bool head = *method == "HEAD";
  // Every resource here is read-only; anything but a read must not look as if it had an effect.
  if (!head && *method != "GET") return {"405 Method Not Allowed", kPlain, "", "GET, HEAD"};
  AdminResponse response = [&]() -> AdminResponse {
    const std::string path = admin_request_path(request_bytes);
    if (path == "/") {
      return {"200 OK", kPlain, "vorlane-coap-bridged\nendpoints: /catalog /dds /healthz /metrics\n"};
    }
    if (path == "/catalog") return {"200 OK", "application/json", catalog.render_json()};
    if (path == "/dds" && view != nullptr) return {"200 OK", "application/json", view->render_json()};
    if (path == "/healthz") {
      if (ready) return {"200 OK", kPlain, "OK\n"};
      return {"503 Service Unavailable", kPlain, "DOWN\n"};
    }
    if (path == "/metrics") {
      // Metric names of the two registries never overlap, so their expositions simply follow each other.
      std::string body = monitor::render_prometheus(registry.snapshot());
      if (dds != nullptr && dds != &registry) body += monitor::render_prometheus(dds->snapshot());
      return {"200 OK", "text/plain; version=0.0.4; charset=utf-8", std::move(body)};
    }
    return {"404 Not Found", kPlain, ""};
  }();
  // The body is still rendered, since HEAD must announce the length GET would send.
  response.omit_body = head;
  return response;
}

std::string render_admin_response(const AdminResponse& r) {
  std::string out;
  out.reserve(160 + (r.omit_body ? 0 : r.body.size()));
  out += "HTTP/1.1 ";
  out += r.status;
  out += "\r\nContent-Type: ";
  out += r.content_type;
  out += "\r\nContent-Length: ";
  out += std::to_string(r.body.size());
  if (!r.allow.empty()) {
    out += "\r\nAllow: ";
    out += r.allow;
  }
  out += "\r\nConnection: close\r\n\r\n";
  if (!r.omit_body) out += r.body;
  return out;
}

namespace {

// One accepted connection. It reads its head, then writes its answer, then (its write side shut)
// reads and drops whatever the client still sends until the client closes: closing with unread
// bytes would reset the connection and could destroy the answer before the client read it.
struct AdminConnection {
  enum class Phase { kReading, kWriting, kDraining };
  int fd = -1;
  AdminClock::time_point deadline;
  Phase phase = Phase::kReading;
  std::string in;
  std::string out;
  std::size_t sent = 0;
};

class AdminLoop {
 public:
  AdminLoop(int listener, int epoll, const CatalogSnapshot& catalog, const monitor::Registry& registry,
            const monitor::Registry* dds, DdsView* view, const std::atomic<bool>& ready,
            const std::atomic<bool>& stop)
      : listener_(listener),
        epoll_(epoll),
        catalog_(catalog),
        registry_(registry),
        dds_(dds),
        view_(view),
        ready_(ready),
        stop_(stop) {}
  AdminLoop(const AdminLoop&) = delete;
  AdminLoop& operator=(const AdminLoop&) = delete;
  ~AdminLoop() {
    for (auto& [id, c] : connections_) ::close(c.fd);
    ::close(epoll_);
  }

  void run() {
    using namespace std::chrono_literals;
    start_listening();
    std::array<epoll_event, 64> events{};
    while (!stop_.load()) {
      const auto now = AdminClock::now();
      // The stop flag is a plain atomic, so the wait is cut short often enough to notice it.
      std::chrono::milliseconds wait = 100ms;
      if (!connections_.empty()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(connections_.begin()->second.deadline - now);
        wait = std::clamp(left, 0ms, wait);
      }
      if (!listening_)
        wait =
            std::min(wait, std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(resume_accept_ - now)));
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(wait.count()));
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kListenerId) {
          accept_new();
        } else {
          serve_event(events[i].data.u64, events[i].events);
        }
      }
      expire(AdminClock::now());
      if (view_ != nullptr) view_->drain();
    }
  }

 private:
  static constexpr std::uint64_t kListenerId = 0;

  void start_listening() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerId;
    listening_ = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev) == 0;
  }

  void watch(std::uint64_t id, const AdminConnection& c, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    (void)::epoll_ctl(epoll_, op, c.fd, &ev);
  }

  void close_connection(std::map<std::uint64_t, AdminConnection>::iterator it) {
    ::close(it->second.fd);  // closing also takes it out of the epoll set
    connections_.erase(it);
  }

  void accept_new() {
    using namespace std::chrono_literals;
    // Bounded, so that a flood of connects cannot keep the loop from serving the accepted ones.
    for (int i = 0; i < 64; ++i) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          // Out of descriptors or memory: a level-triggered listener would wake the loop at once
          // again, so it is left out of the wait for a moment.
          (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
          listening_ = false;
          resume_accept_ = AdminClock::now() + 100ms;
        }
        return;
      }
      if (connections_.size() >= kAdminMaxConnections && !make_room()) {
        ::close(fd);
        continue;
      }
      const std::uint64_t id = next_id_++;
      AdminConnection& c = connections_[id];
      c.fd = fd;
      c.deadline = AdminClock::now() + kAdminConnectionDeadline;
      watch(id, c, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
    }
  }

  // Closes the oldest connection that is not being answered; ids grow, so map order is accept order.
  bool make_room() {
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->second.phase != AdminConnection::Phase::kWriting) {
        close_connection(it);
        return true;
      }
    }
    return false;
  }

  void expire(AdminClock::time_point now) {
    if (!listening_ && now >= resume_accept_) start_listening();
    while (!connections_.empty() && connections_.begin()->second.deadline <= now)
      close_connection(connections_.begin());
  }

  void serve_event(std::uint64_t id, std::uint32_t events) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;  // closed earlier in this round
    AdminConnection& c = it->second;
    if ((events & EPOLLERR) != 0) return close_connection(it);
    switch (c.phase) {
      case AdminConnection::Phase::kReading:
        return read_head(it);
      case AdminConnection::Phase::kWriting:
        return write_answer(it);
      case AdminConnection::Phase::kDraining:
        return drain(it);
    }
  }

  void read_head(std::map<std::uint64_t, AdminConnection>::iterator it) {
    AdminConnection& c = it->second;
    bool eof = false;
    while (c.in.size() < kAdminHeadLimit) {
      char buf[4096];
      const std::size_t want = std::min(sizeof buf, kAdminHeadLimit - c.in.size());
      const ssize_t n = ::recv(c.fd, buf, want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) return close_connection(it);
      if (n == 0) {
        eof = true;
        break;
      }
      c.in.append(buf, static_cast<std::size_t>(n));
    }
    const AdminHeadScan scan = scan_admin_head(c.in);
    switch (scan.state) {
      case AdminHeadState::kComplete:
        return answer(it, route_admin_request(std::string_view(c.in).substr(0, scan.length), catalog_,
                                              registry_, ready_.load(), dds_, view_));
      case AdminHeadState::kTooLarge:
        return answer(it, {"431 Request Header Fields Too Large", kPlain, ""});
      case AdminHeadState::kIncomplete:
        break;
    }
    if (!eof) return;
    // A client that shut its side without the blank line still gets an answer to what it sent;
    // one that sent nothing asked nothing.
    if (c.in.empty()) return close_connection(it);
    answer(it, route_admin_request(c.in, catalog_, registry_, ready_.load(), dds_, view_));
  }

  void answer(std::map<std::uint64_t, AdminConnection>::iterator it, const AdminResponse& response) {
    AdminConnection& c = it->second;
    c.out = render_admin_response(response);
    c.in.clear();
    c.in.shrink_to_fit();
    c.phase = AdminConnection::Phase::kWriting;
    watch(it->first, c, EPOLLOUT, EPOLL_CTL_MOD);
    write_answer(it);
  }

  void write_answer(std::map<std::uint64_t, AdminConnection>::iterator it) {
    AdminConnection& c = it->second;
    while (c.sent < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // EPOLLOUT brings it back
      if (n <= 0) return close_connection(it);
      c.sent += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.out.shrink_to_fit();
    (void)::shutdown(c.fd, SHUT_WR);
    c.phase = AdminConnection::Phase::kDraining;
    watch(it->first, c, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_MOD);
    drain(it);
  }

  void drain(std::map<std::uint64_t, AdminConnection>::iterator it) {
    // Bounded per wake-up, so that a client that keeps sending cannot hold the loop; the next
    // wake-up continues, and the deadline ends it.
    for (int i = 0; i < 16; ++i) {
      char buf[4096];
      const ssize_t n = ::recv(it->second.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return close_connection(it);  // the client closed (or failed): nothing left to protect
    }
  }

  int listener_;
  int epoll_;
  const CatalogSnapshot& catalog_;
  const monitor::Registry& registry_;
  const monitor::Registry* dds_;
  DdsView* view_;
  const std::atomic<bool>& ready_;
  const std::atomic<bool>& stop_;
  bool listening_ = false;
  AdminClock::time_point resume_accept_{};
  std::uint64_t next_id_ = kListenerId + 1;
  std::map<std::uint64_t, AdminConnection> connections_;
};

}  // namespace

std::expected<foundation::JoinHandle, std::error_code> serve_admin_endpoints(
    const SocketAddress& address, CatalogSnapshot catalog, std::shared_ptr<const monitor::Registry> registry,
    std::shared_ptr<const std::atomic<bool>> ready, std::shared_ptr<const std::atomic<bool>> stop,
    std::shared_ptr<const monitor::Registry> dds, std::shared_ptr<DdsView> view) {
  const auto sys_error = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return sys_error();
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, address.get(), address.length) != 0 || ::listen(fd, 128) != 0) {
    auto err = sys_error();
    ::close(fd);
    return err;
  }
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) {
    auto err = sys_error();
    ::close(fd);
    return err;
  }
  auto handle = foundation::spawn_named(
      "vorlane-coap-admin",
      [fd, epoll, catalog = std::move(catalog), registry = std::move(registry), ready = std::move(ready),
       stop = std::move(stop), dds = std::move(dds), view = std::move(view)] {
        {
          AdminLoop loop(fd, epoll, catalog, *registry, dds.get(), view.get(), *ready, *stop);
          loop.run();
        }
        ::close(fd);
      });
  if (!handle) {
    ::close(epoll);
    ::close(fd);
  }
  return handle;
}

}  // namespace vorlane::bridge
