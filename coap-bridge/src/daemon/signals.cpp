#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "vorlane/bridge/daemon/services.hpp"
#include "vorlane/foundation/log.hpp"
#include "vorlane/foundation/text.hpp"
#include "vorlane/foundation/thread.hpp"

namespace vorlane::bridge {
namespace {

// Write ends of the watchers' pipes, stored as fd + 1 so that zero-initialised means empty. The
// handler runs on whatever thread the kernel picks, so it only forwards the signal number; the
// watcher thread does the rest outside signal context.
constexpr std::size_t kMaxWatchers = 8;
constexpr std::size_t kMaxSignals = 8;
std::array<std::atomic<int>, kMaxWatchers> g_watcher_pipes{};

extern "C" void forward_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  for (auto& slot : g_watcher_pipes) {
    const int fd = slot.load() - 1;
    if (fd >= 0) (void)::write(fd, &byte, 1);
  }
  errno = saved;
}

std::unexpected<std::error_code> sys_error(int err) {
  return std::unexpected(std::error_code(err, std::system_category()));
}

}  // namespace

std::expected<foundation::JoinHandle, std::error_code> install_signal_watcher(
    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> reload) {
  static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
  return install_signal_watcher(std::move(stop), std::move(reload), kSignals);
}

std::expected<foundation::JoinHandle, std::error_code> install_signal_watcher(
    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> reload,
    std::span<const int> signals) {
  if (signals.size() > kMaxSignals) return sys_error(EINVAL);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sys_error(errno);
  // A flood of signals must never block the handler; extra bytes are simply dropped.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  std::atomic<int>* slot = nullptr;
  for (auto& s : g_watcher_pipes) {
    int expected = 0;
    if (s.compare_exchange_strong(expected, fds[1] + 1)) {
      slot = &s;
      break;
    }
  }
  if (slot == nullptr) {
    ::close(fds[0]);
    ::close(fds[1]);
    return sys_error(EBUSY);
  }
  // The pipe is never closed: a handler may still hold the write end's number, and a closed read
  // end would turn a late signal into SIGPIPE.
  std::array<struct sigaction, kMaxSignals> previous{};
  std::size_t installed = 0;
  // A watcher that does not run must not leave handlers behind that only feed its pipe: the
  // signals would be swallowed for good.
  const auto undo = [&] {
    for (std::size_t i = installed; i-- > 0;) (void)::sigaction(signals[i], &previous[i], nullptr);
    slot->store(0);
  };
  for (int sig : signals) {
    struct sigaction sa {};
    sa.sa_handler = forward_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, &previous[installed]) != 0) {
      const int err = errno;
      undo();
      return sys_error(err);
    }
    ++installed;
  }
  const int read_fd = fds[0];
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  auto handle = foundation::spawn_named("vorlane-coap-signals", [read_fd, slot, stop, reload, set] {
    // Should the process block these signals everywhere, this thread still takes them.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
      unsigned char sig = 0;
      const ssize_t n = ::read(read_fd, &sig, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) {
        const std::string why = n < 0 ? foundation::os_error_text(errno) : "end of stream";
        foundation::log_line(foundation::LogLevel::Error, "signal wait failed: " + why);
        std::abort();
      }
      if (sig == SIGHUP) {
        reload->store(true);
      } else if (sig == SIGINT || sig == SIGTERM) {
        stop->store(true);
        break;
      }
    }
    slot->store(0);
  });
  if (!handle) undo();
  return handle;
}

}  // namespace vorlane::bridge
