/*
 * Sends OTLP/JSON documents to a collector over plain HTTP/1.1, one fresh TCP connection per
 * request, and buffers spans, metric points and log records between flushes. The record_* calls
 * append to vectors under mutex_. flush first lets the metric source add points, swaps all buffers
 * out under the lock, then posts traces, metrics and logs in that order, stopping at the first
 * failure. post resolves and connects within the configured time-out, writes head and body, reads
 * until the peer closes or the size cap is hit, and turns any status outside 200..299 into an HTTP
 * error carrying a short body excerpt.
 */
#include "vorlane/otlp/exporter.hpp"
#include "vorlane/foundation/text.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "vorlane/foundation/thread.hpp"
#include "vorlane/foundation/utf8.hpp"

namespace vorlane::otlp {
namespace {

using foundation::os_error_text;

// Owns a descriptor and closes it on scope exit, so every early return in post releases the
// socket; copying is deleted so it is never closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Connects within the time-out (none when zero), surviving a signal arriving mid-way. Bounded because
// the bridge's last flush runs while it shuts down: a collector behind a dropping firewall must not
// hold the process for the kernel's minutes of SYN retries.
int connect_fd(int fd, const sockaddr* addr, socklen_t len, std::chrono::nanoseconds timeout) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Non-blocking mode lets connect return at once so that poll can bound the wait.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  if (::connect(fd, addr, len) != 0) {
    // After EINTR the connect keeps going in the background, so it is waited for like EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
      int wait_ms = -1;
      // A zero or negative time-out leaves wait_ms at -1, so poll waits without limit.
      if (timeout > std::chrono::nanoseconds::zero()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ETIMEDOUT;
        // Each poll is capped at 60 s so the millisecond count fits in an int; the loop then
        // recomputes what is left.
        wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
      }
      const int r = ::poll(&p, 1, wait_ms);
      if (r > 0) break;
      // A poll interrupted by a signal, or one returning 0 after a partial wait, goes round again
      // and rechecks the deadline.
      if (r < 0 && errno != EINTR) return errno;
    }
    int err = 0;
    socklen_t el = sizeof err;
    // Writability only says the attempt finished; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return errno;
    if (err != 0) return err;
  }
  // Blocking mode is restored because the later sends and receives rely on SO_SNDTIMEO and
  // SO_RCVTIMEO rather than poll.
  if (::fcntl(fd, F_SETFL, flags) != 0) return errno;
  return 0;
}

std::expected<int, OtlpError> open_connection(const OtlpConfig& config) {
  // "[::1]" is how an IPv6 literal arrives from an endpoint URL; the resolver wants it bare.
  std::string host = config.host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is passed as digits, so no service-name lookup is done.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(config.port);
  const int gai = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) {
    // EAI_SYSTEM means the cause is in errno, so it is reported like any other OS error.
    if (gai == EAI_SYSTEM) return std::unexpected(OtlpError::io(os_error_text(errno)));
    return std::unexpected(
        OtlpError::io(std::string("failed to lookup address information: ") + ::gai_strerror(gai)));
  }
  int last_error = 0;
  int connected = -1;
  // Addresses are tried in resolver order until one connects; only the error of the last failed
  // attempt is kept for the report.
  for (addrinfo* ai = list; ai != nullptr && connected < 0; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    const int err = connect_fd(fd, ai->ai_addr, ai->ai_addrlen, config.timeout);
    if (err == 0) {
      connected = fd;
    } else {
      last_error = err;
      ::close(fd);
    }
  }
  ::freeaddrinfo(list);
  if (connected >= 0) return connected;
  // last_error stays 0 only when the resolver returned an empty list.
  if (last_error == 0) return std::unexpected(OtlpError::io("could not resolve to any addresses"));
  return std::unexpected(OtlpError::io(os_error_text(last_error)));
}

void set_timeouts(int fd, std::chrono::nanoseconds timeout) {
  // Zero or less leaves the socket without time-outs.
  if (timeout <= std::chrono::nanoseconds::zero()) return;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  // A time-out under 1 µs would truncate to 0, which for these options means no time-out, so it is
  // raised to 1. Example: 300 ms gives tv_sec 0 and tv_usec 300000.
  if (us == 0) us = 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  // Failing to set a time-out is not worth failing the export for.
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::expected<void, OtlpError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes writing to a closed peer an EPIPE error instead of raising SIGPIPE; a
    // send time-out also comes back as an errno error.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(OtlpError::io(os_error_text(errno)));
    }
    if (n == 0) return std::unexpected(OtlpError::io("failed to write whole buffer"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, OtlpError> read_response(int fd) {
  std::string raw;
  char buf[4096];
  // Reading stops at kMaxResponseBytes without error, so an endless response still ends; whatever
  // is left unread is dropped with the connection.
  while (raw.size() < kMaxResponseBytes) {
    const std::size_t want = std::min(sizeof buf, kMaxResponseBytes - raw.size());
    const ssize_t n = ::recv(fd, buf, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A receive time-out from SO_RCVTIMEO surfaces here as EAGAIN and is reported as an io
      // error.
      return std::unexpected(OtlpError::io(os_error_text(errno)));
    }
    // 0 means the peer closed, the normal end of a response under Connection: close.
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return raw;
}

std::uint16_t parse_status(std::string_view token) {
  // One leading '+' is allowed. Any other non-digit, an empty token or a value above 65535 gives
  // 0, which the caller treats as a failing status. Example: for "65536" the running value passes
  // 65535 at the last digit, so 0 is returned.
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return 0;
  std::uint32_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return 0;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string OtlpError::message() const {
  switch (kind) {
    case Kind::Io:
      return "io: " + io_text;
    case Kind::Http:
      return "http status " + std::to_string(status) + ": " + body;
    case Kind::LockBroken:
      return "exporter buffer lock broken";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "io: " + io_text;
}

std::pair<std::uint16_t, std::string> parse_http_response(std::string_view raw) {
  // Invalid UTF-8 is replaced before parsing, so the excerpt is always valid text.
  const std::string text = foundation::utf8_lossy(raw);
  std::uint16_t status = 0;
  // Without any newline no status line is recognised and the status stays 0.
  if (const auto lf = text.find('\n'); lf != std::string::npos) {
    std::string_view line(text.data(), lf);
    // Second whitespace-separated word of the status line.
    std::size_t i = 0;
    auto next_word = [&]() -> std::string_view {
      while (i < line.size() && foundation::is_ascii_white_space(line[i])) ++i;
      const std::size_t start = i;
      while (i < line.size() && !foundation::is_ascii_white_space(line[i])) ++i;
      return line.substr(start, i - start);
    };
    // Skips the protocol word; the word after it is parsed as the status.
    next_word();
    status = parse_status(next_word());
  }
  std::string body;
  if (const auto sep = text.find("\r\n\r\n"); sep != std::string::npos) {
    // The excerpt is the first 256 characters after the first blank line, counted as UTF-8
    // characters, not bytes; with no blank line the body stays empty.
    body = std::string(foundation::utf8_prefix_chars(std::string_view(text).substr(sep + 4), 256));
  }
  return {status, std::move(body)};
}

void OtlpExporter::record_span(Span span) {
  std::lock_guard lock(mutex_);
  // Only spans are capped; once full, each new span is discarded and counted rather than replacing
  // an older one.
  if (spans_.size() >= max_spans_.load(std::memory_order_relaxed)) {
    spans_dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  spans_.push_back(std::move(span));
}

void OtlpExporter::record_histogram(Histogram histogram) {
  record_histogram(HistogramPoint{std::move(histogram), {}, 0, 0});
}

void OtlpExporter::record_histogram(HistogramPoint point) {
  std::lock_guard lock(mutex_);
  histograms_.push_back(std::move(point));
}

void OtlpExporter::record_sum(SumPoint point) {
  std::lock_guard lock(mutex_);
  sums_.push_back(std::move(point));
}

void OtlpExporter::record(Event event) {
  // The time is taken before locking, so the stamp reflects the record call and the lock covers
  // only the push.
  LogRecord record{std::move(event), unix_now_ns()};
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(record));
}

std::expected<void, OtlpError> OtlpExporter::flush() {
  // The metric source runs before the lock is taken because it may call record_histogram or
  // record_sum, which lock mutex_ themselves.
  if (metric_source_) metric_source_(*this);
  std::vector<Span> spans;
  std::vector<HistogramPoint> histograms;
  std::vector<SumPoint> sums;
  std::vector<LogRecord> events;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the buffers under the lock, so new records go to the next flush and nothing
    // is kept if a post below fails.
    spans.swap(spans_);
    histograms.swap(histograms_);
    sums.swap(sums_);
    events.swap(events_);
  }
  // Empty categories post nothing, so an empty flush opens no connection. The order is traces,
  // metrics, logs, and the first failed post returns at once, dropping the later documents.
  if (!spans.empty()) {
    if (auto r = post("/v1/traces", traces_document(config_, spans)); !r) return r;
  }
  if (!histograms.empty() || !sums.empty()) {
    if (auto r = post("/v1/metrics", metrics_document(config_, histograms, sums)); !r) return r;
  }
  if (!events.empty()) {
    if (auto r = post("/v1/logs", logs_document(config_, events)); !r) return r;
  }
  return {};
}

std::expected<void, OtlpError> OtlpExporter::post(std::string_view path, std::string_view body) const {
  // Each post uses its own connection, closed by fd when the function returns.
  auto fd_or = open_connection(config_);
  if (!fd_or) return std::unexpected(fd_or.error());
  Fd fd(*fd_or);
  // Time-outs are set after connecting and bound every later send and recv.
  set_timeouts(fd.get(), config_.timeout);

  std::string head;
  head.reserve(160 + path.size() + config_.host.size());
  head += "POST ";
  head += path;
  head += " HTTP/1.1\r\nHost: ";
  // The Host header is config_.host exactly as configured, brackets included for an IPv6 literal.
  head += config_.host;
  head += "\r\nUser-Agent: vorlane-otlp/0.1\r\nContent-Type: application/json\r\nContent-Length: ";
  head += std::to_string(body.size());
  // Connection: close makes the collector end its response by closing, which is how read_response
  // knows it has everything.
  head += "\r\nConnection: close\r\n\r\n";
  if (auto r = write_all(fd.get(), head); !r) return r;
  if (auto r = write_all(fd.get(), body); !r) return r;

  auto raw = read_response(fd.get());
  if (!raw) return std::unexpected(raw.error());
  auto [status, excerpt] = parse_http_response(*raw);
  // A status of 0 from an unparseable response falls outside 2xx and is reported as an http error.
  if (status >= 200 && status <= 299) return {};
  return std::unexpected(OtlpError::http(status, std::move(excerpt)));
}

}  // namespace vorlane::otlp
