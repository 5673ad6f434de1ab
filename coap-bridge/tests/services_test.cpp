/*
 * Tests three daemon services: the signal watcher, OTLP endpoint parsing and the OTLP flush loop.
 * The signal tests start this same test binary as a child with VORLANE_SIGNAL_HELPER set. A static
 * initializer then diverts that child into signal_helper_main before any test runs, and the parent
 * sends signals and reads the child's stdout lines. The flush-loop tests aim an exporter at
 * TinyCollector, a loopback HTTP listener that records each request line. They count the recorded
 * requests after the loop's thread has been joined.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorlane/bridge/daemon/services.hpp"
#include "vorlane/testing/process.hpp"

namespace vorlane::bridge {
namespace {

using namespace std::chrono_literals;

// ---- signal watcher, exercised in a real child process -------------------------------------------

// When started with VORLANE_SIGNAL_HELPER set, this test program becomes a small process that runs
// the watcher and reports what the flags do; it never reaches the test runner.
int signal_helper_main() {
  // Ordinary worker threads exist before the watcher, as in the daemon; they block nothing.
  std::atomic<bool> workers_done{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back([&] {
      // Each worker stops after at most 2000 sleeps of 5 ms, or as soon as workers_done is set, so
      // the helper can join them quickly on exit.
      for (int k = 0; k < 2000 && !workers_done; ++k) std::this_thread::sleep_for(5ms);
    });
  }
  // The watcher sets stop and reload from its own thread. This loop only reads them.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto reload = std::make_shared<std::atomic<bool>>(false);
  auto handle = install_signal_watcher(stop, reload);
  // Exit code 2 marks a failed install. In that case no ready line is ever printed for the parent
  // to find.
  if (!handle) {
    std::printf("install failed: %s\n", handle.error().message().c_str());
    return 2;
  }
  // The flush matters because stdout is a pipe here and would otherwise stay buffered, leaving the
  // parent waiting for ready.
  std::printf("ready\n");
  std::fflush(stdout);
  bool reported_reload = false;
  // Polls every 10 ms, up to 1000 times. If stop never arrives, the helper exits with code 3.
  for (int i = 0; i < 1000; ++i) {  // at most 10 s
    // reload stays true once set, so reported_reload keeps the reload line to a single print.
    if (reload->load() && !reported_reload) {
      std::printf("reload stop=%d\n", stop->load() ? 1 : 0);
      std::fflush(stdout);
      reported_reload = true;
    }
    if (stop->load()) {
      handle->join();  // the watcher ends once it has set stop
      std::printf("stopped reload=%d\n", reload->load() ? 1 : 0);
      std::fflush(stdout);
      // Still alive for a moment: a further SIGTERM must not kill the process.
      std::this_thread::sleep_for(500ms);
      workers_done = true;
      for (auto& w : workers) w.join();
      return 0;
    }
    std::this_thread::sleep_for(10ms);
  }
  return 3;
}

// Runs during static initialization, before main and the test runner. std::exit then ends the
// child without running any test.
[[maybe_unused]] const bool kIsSignalHelper = [] {
  if (std::getenv("VORLANE_SIGNAL_HELPER") != nullptr) std::exit(signal_helper_main());
  return false;
}();

// Gives the path of the running binary so the test can start itself as the helper, or an empty
// string if readlink fails. readlink does not terminate the buffer, so n bounds the string.
std::string self_exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

testing::ProcessOptions helper_options() {
  testing::ProcessOptions opts;
  opts.env_set["VORLANE_SIGNAL_HELPER"] = "1";
  return opts;
}

TEST(SignalWatcher, SighupSetsOnlyReloadAndSigtermSetsStop) {
  testing::BackgroundProcess p({self_exe()}, helper_options());
  ASSERT_TRUE(p.wait_for_output("ready\n", 10s)) << p.current_out() << p.current_err();
  // Signals are sent only after ready, when the watcher is installed. Before that, SIGHUP's
  // default action would end the child.
  ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);
  ASSERT_TRUE(p.wait_for_output("reload stop=0\n", 5s)) << p.current_out();
  ASSERT_EQ(::kill(p.pid(), SIGHUP), 0);  // a second one is just as harmless
  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  ASSERT_TRUE(p.wait_for_output("stopped reload=1\n", 5s)) << p.current_out();
  const auto res = p.stop(SIGTERM);  // arrives after the watcher ended: ignored
  // Signal 0 and exit code 0 show that the child returned normally from signal_helper_main instead
  // of dying from the late SIGTERM.
  EXPECT_EQ(res.signal, 0);
  EXPECT_EQ(res.exit_code, 0);
}

TEST(SignalWatcher, SigintSetsStop) {
  testing::BackgroundProcess p({self_exe()}, helper_options());
  ASSERT_TRUE(p.wait_for_output("ready\n", 10s)) << p.current_out() << p.current_err();
  // The expected output has no reload line, so SIGINT sets only stop.
  const auto res = p.stop(SIGINT);
  EXPECT_EQ(res.exit_code, 0) << res.out;
  EXPECT_EQ(res.out, "ready\nstopped reload=0\n");
}

// A handler that does nothing. Its address shows that a disposition was put back.
extern "C" void marker_handler(int) {}

// Installs marker handlers first and saves the previous ones. It then makes install_signal_watcher
// fail partway and checks that the markers are in place again.
TEST(SignalWatcher, AFailedInstallRestoresEveryDisposition) {
  struct sigaction marker {};
  marker.sa_handler = marker_handler;
  sigemptyset(&marker.sa_mask);
  struct sigaction saved_term {
  }, saved_int{};
  ASSERT_EQ(::sigaction(SIGTERM, &marker, &saved_term), 0);
  ASSERT_EQ(::sigaction(SIGINT, &marker, &saved_int), 0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto reload = std::make_shared<std::atomic<bool>>(false);
  // SIGKILL cannot be caught: the third installation fails after two have succeeded.
  const int signals[] = {SIGTERM, SIGINT, SIGKILL};
  auto r = install_signal_watcher(stop, reload, signals);
  ASSERT_FALSE(r.has_value());
  // sigaction refuses SIGKILL with EINVAL, and the watcher passes that error code through.
  EXPECT_EQ(r.error().value(), EINVAL);
  for (int sig : {SIGTERM, SIGINT}) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, &marker_handler) << "signal " << sig << " still goes to the failed watcher";
  }
  ::sigaction(SIGTERM, &saved_term, nullptr);
  ::sigaction(SIGINT, &saved_int, nullptr);
  // The failed attempt gave its slot back: the eight slots still take eight watchers' worth of tries.
  for (int i = 0; i < 10; ++i) {
    // Each of the ten attempts, more than the eight slots named above, must fail with the same
    // EINVAL.
    auto again = install_signal_watcher(stop, reload, signals);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().value(), EINVAL) << "attempt " << i;
  }
}

// ---- OTLP configuration --------------------------------------------------------------------------

TEST(OtlpConfig, FromEndpointText) {
  struct Case {
    std::string endpoint, host;
    std::uint16_t port;
  };
  // The table shows that only one scheme prefix is removed and trailing path text is dropped. A
  // port that is missing, empty, negative or above 65535 falls back to 4318, a leading plus is
  // accepted, and IPv6 brackets stay in the host.
  const std::vector<Case> cases = {
      {"http://collector:4318/", "collector", 4318},
      {"collector", "collector", 4318},
      {"https://[::1]:9999", "[::1]", 9999},
      {"http://collector:4318/v1", "collector", 4318},
      {"collector:+4319", "collector", 4319},
      {"collector:-1", "collector", 4318},
      {"collector:70000", "collector", 4318},
      {"collector:", "collector", 4318},
      {"127.0.0.1:4317///", "127.0.0.1", 4317},
      {"http://https://x:1", "https://x", 1},  // only one scheme is stripped
      {"", "", 4318},
  };
  for (const auto& c : cases) {
    const otlp::OtlpConfig cfg = otlp_config_from_endpoint("svc", c.endpoint);
    EXPECT_EQ(cfg.host, c.host) << c.endpoint;
    EXPECT_EQ(cfg.port, c.port) << c.endpoint;
    // Every config also carries a fixed 5 s timeout, the service name passed in, and the same
    // version string.
    EXPECT_EQ(cfg.timeout, std::chrono::seconds(5));
    EXPECT_EQ(cfg.service_name, "svc");
    EXPECT_EQ(cfg.service_version, "1.0.0-rc.6");
  }
}

TEST(OtlpConfig, FromEnvironment) {
  const char* name = "OTEL_EXPORTER_OTLP_ENDPOINT";
  ::unsetenv(name);
  // An unset variable gives nullopt rather than a default endpoint.
  EXPECT_FALSE(otlp_config_from_env("vorlane-coap-bridged").has_value());
  ::setenv(name, "http://127.0.0.1:4319", 1);
  auto cfg = otlp_config_from_env("vorlane-coap-bridged");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_EQ(*cfg, (otlp::OtlpConfig{"127.0.0.1", 4319, std::chrono::seconds(5), "vorlane-coap-bridged",
                                    "1.0.0-rc.6"}));
  ::setenv(name, "http://bad\xff:1", 1);
  // A value that contains an invalid byte is refused as a whole.
  EXPECT_FALSE(otlp_config_from_env("x").has_value());
  ::unsetenv(name);
}

// ---- OTLP flush loop ----------------------------------------------------------------------------

// Answers every request with 200 and remembers the request lines; bounded by its own stop flag.
class TinyCollector {
 public:
  // Binding with a zeroed sin_port picks an ephemeral loopback port, which getsockname reads back
  // before the accept thread starts.
  TinyCollector() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // done_ is set before the join, and run sees it within one 20 ms poll timeout. The socket is
  // closed only after the thread has stopped using it.
  ~TinyCollector() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Checks lines() every 10 ms until at least n requests are recorded. The limit counts nominal
  // sleep steps, not measured time.
  bool wait_for(std::size_t n, std::chrono::milliseconds limit) {
    for (auto t = 0ms; t < limit; t += 10ms) {
      if (lines().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  void run() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout lets the loop notice done_ even when no client ever connects.
      if (::poll(&p, 1, 20) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A 2 s receive timeout keeps a stalled client from blocking this thread, and with it the
      // destructor.
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[4096];
      // Head and body are small; read until the declared body has arrived (bounded reads).
      for (int i = 0; i < 100; ++i) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        const auto end = req.find("\r\n\r\n");
        const auto cl = req.find("Content-Length: ");
        // Reading stops once the header end is found and the body bytes reach Content-Length.
        // Example: a header ending at offset 100 with Content-Length: 50 needs req.size() >= 154.
        if (end != std::string::npos && cl != std::string::npos &&
            req.size() >= end + 4 + std::stoul(req.substr(cl + 16))) {
          break;
        }
      }
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
      // Only the request line is recorded, and only after the reply is sent, so lines() counts
      // completed requests.
      std::lock_guard lock(mutex_);
      lines_.push_back(req.substr(0, req.find("\r\n")));
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

// Builds the exporter through the same endpoint parser the daemon uses, aimed at the collector's
// port.
std::shared_ptr<otlp::OtlpExporter> exporter_for(std::uint16_t port) {
  auto cfg = otlp_config_from_endpoint("vorlane-coap-bridged", "http://127.0.0.1:" + std::to_string(port));
  return std::make_shared<otlp::OtlpExporter>(cfg);
}

foundation::Event event(const char* name) {
  return foundation::Event(foundation::Severity::Info, foundation::Component::Dcps, name);
}

// Expects exactly two POSTs: one periodic flush carrying the first event, and one final flush
// after stop carrying the second.
TEST(OtlpFlushLoop, FlushesPeriodicallyAndOnceMoreAfterStop) {
  TinyCollector collector;
  auto exporter = exporter_for(collector.port());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  exporter->record(event("user_writer.created"));
  auto handle = spawn_otlp_flush_loop(exporter, stop, 400ms);
  ASSERT_TRUE(handle.has_value());
  ASSERT_TRUE(collector.wait_for(1, 5s));
  // The next periodic flush is a whole period away, and a stop is seen within 100 ms, so only the final
  // flush can carry this one.
  exporter->record(event("user_reader.created"));
  const auto stopped_at = std::chrono::steady_clock::now();
  stop->store(true);
  handle->join();
  // The join must finish well under the 400 ms period, which shows the loop wakes on stop instead
  // of sleeping out the period.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 300ms) << "the loop slept out its period";
  const auto lines = collector.lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_EQ(l, "POST /v1/logs HTTP/1.1");
}

TEST(OtlpFlushLoop, StopAlreadySetGivesOnlyTheFinalFlush) {
  TinyCollector collector;
  auto exporter = exporter_for(collector.port());
  auto stop = std::make_shared<std::atomic<bool>>(true);
  // A histogram goes to the metrics path, unlike events, which go to the logs path.
  exporter->record_histogram(monitor::Histogram("h"));
  auto handle = spawn_otlp_flush_loop(exporter, stop, 10s);
  ASSERT_TRUE(handle.has_value());
  handle->join();  // returns at once: no sleep when stop is already set
  // The final flush may land just after the join, so the test still waits for it.
  ASSERT_TRUE(collector.wait_for(1, 2s));
  EXPECT_EQ(collector.lines(), std::vector<std::string>{"POST /v1/metrics HTTP/1.1"});
}

}  // namespace
}  // namespace vorlane::bridge
