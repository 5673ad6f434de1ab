#include "vorlane/bridge/daemon/admin.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "vorlane/foundation/text.hpp"
#include "vorlane/foundation/utf8.hpp"
#include "vorlane/monitor/prometheus.hpp"

namespace vorlane::bridge {
namespace {

constexpr std::string_view kPlain = "text/plain; charset=utf-8";

using AdminClock = std::chrono::steady_clock;

// Waits for events on fd until deadline; false when the deadline passed or the connection failed.
bool wait_until(int fd, short events, AdminClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - AdminClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & events) != 0;
  }
}

void write_all(int fd, std::string_view data, AdminClock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_until(fd, POLLOUT, deadline)) return;  // too slow a reader: it gets no more
      continue;
    }
    if (n <= 0) return;  // the client is gone
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One connection within one deadline for reading the request and writing the answer, so that a
// client that sends nothing or reads slowly costs one worker for at most that long.
void serve_connection(int fd, const CatalogSnapshot& catalog, const monitor::Registry& registry,
                      const monitor::Registry* dds, const std::atomic<bool>& ready) {
  const auto deadline = AdminClock::now() + kAdminConnectionDeadline;
  char buf[kAdminRequestLimit];
  ssize_t n = -1;
  while (wait_until(fd, POLLIN, deadline)) {
    n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    break;
  }
  if (n < 0) return;
  const AdminResponse response = route_admin_request(std::string_view(buf, static_cast<std::size_t>(n)),
                                                     catalog, registry, ready.load(), dds);
  write_all(fd, render_admin_response(response), deadline);
}

// Accepted connections waiting for a worker; beyond its capacity a connection is closed at once.
struct AdminQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<int> fds;
  bool closed = false;
};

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

std::string admin_request_path(std::string_view request_bytes) {
  const std::string text = foundation::utf8_lossy(request_bytes.substr(0, kAdminRequestLimit));
  std::string_view line(text);
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view target = foundation::unicode_word(line, 1).value_or("/");
  if (const auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  return std::string(target);
}

AdminResponse route_admin_request(std::string_view request_bytes, const CatalogSnapshot& catalog,
                                  const monitor::Registry& registry, bool ready,
                                  const monitor::Registry* dds) {
  const std::string path = admin_request_path(request_bytes);
  if (path == "/") {
    return {"200 OK", kPlain, "vorlane-coap-bridged\nendpoints: /catalog /healthz /metrics\n"};
  }
  if (path == "/catalog") return {"200 OK", "application/json", catalog.render_json()};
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
}

std::string render_admin_response(const AdminResponse& r) {
  std::string out;
  out.reserve(128 + r.body.size());
  out += "HTTP/1.1 ";
  out += r.status;
  out += "\r\nContent-Type: ";
  out += r.content_type;
  out += "\r\nContent-Length: ";
  out += std::to_string(r.body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += r.body;
  return out;
}

std::expected<foundation::JoinHandle, std::error_code> serve_admin_endpoints(
    const SocketAddress& address, CatalogSnapshot catalog, std::shared_ptr<const monitor::Registry> registry,
    std::shared_ptr<const std::atomic<bool>> ready, std::shared_ptr<const std::atomic<bool>> stop,
    std::shared_ptr<const monitor::Registry> dds) {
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
  auto handle = foundation::spawn_named(
      "vorlane-coap-admin", [fd, catalog = std::move(catalog), registry = std::move(registry),
                             ready = std::move(ready), stop = std::move(stop), dds = std::move(dds)] {
        using namespace std::chrono_literals;
        AdminQueue queue;
        std::vector<foundation::JoinHandle> workers;
        for (std::size_t i = 0; i < kAdminWorkers; ++i) {
          auto w = foundation::spawn_named("vorlane-coap-aw", [&] {
            for (;;) {
              int conn = -1;
              {
                std::unique_lock lock(queue.mutex);
                queue.cv.wait(lock, [&] { return queue.closed || !queue.fds.empty(); });
                if (queue.fds.empty()) return;
                conn = queue.fds.front();
                queue.fds.pop_front();
              }
              serve_connection(conn, catalog, *registry, dds.get(), *ready);
              ::close(conn);
            }
          });
          if (w) workers.push_back(std::move(*w));
        }
        while (!stop->load()) {
          const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (conn < 0) {
            std::this_thread::sleep_for(errno == EAGAIN || errno == EWOULDBLOCK ? 50ms : 100ms);
            continue;
          }
          bool queued = false;
          {
            std::lock_guard lock(queue.mutex);
            if (!workers.empty() && queue.fds.size() < kAdminQueuedConnections) {
              queue.fds.push_back(conn);
              queued = true;
            }
          }
          if (queued) {
            queue.cv.notify_one();
          } else {
            ::close(conn);
          }
        }
        {
          std::lock_guard lock(queue.mutex);
          queue.closed = true;
        }
        queue.cv.notify_all();
        for (auto& w : workers) w.join();
        for (int conn : queue.fds) ::close(conn);
        ::close(fd);
      });
  if (!handle) ::close(fd);
  return handle;
}

}  // namespace vorlane::bridge
