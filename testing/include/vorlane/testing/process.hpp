#pragma once
// Runs real programs (the daemon, coap-client, curl, ...) from tests.

#include <sys/types.h>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorlane::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::string> env_set;  // added to (or replacing in) the parent's environment
  std::vector<std::string> env_unset;
  std::optional<std::string> stdin_text;  // closed immediately when absent
  std::chrono::milliseconds timeout{30000};
};

// Runs argv[0] (looked up in PATH when it has no '/') to completion, collecting both streams.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// A process left running in the background; killed (SIGKILL) and reaped on destruction.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends sig and waits up to timeout for the exit; returns the collected result.
  ProcessResult stop(int sig, std::chrono::milliseconds timeout = std::chrono::milliseconds{5000});
  // Waits until the given text appears on stderr (or stdout), up to timeout.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);
  // Reads what the process has written so far without returning it, so a chatty child never
  // blocks on a full pipe.
  void collect_output() { pump(std::chrono::milliseconds{0}); }
  // What has been collected so far.
  std::string current_err();
  std::string current_out();

 private:
  void pump(std::chrono::milliseconds wait);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  bool reaped_ = false;
  ProcessResult result_;
};

// True when a program of that name is found in PATH (a name with a slash: when that file is executable).
bool have_program(const std::string& name);

// This test program's own path, for running it again (e.g. inside a private network namespace).
std::string self_exe_path();

// Bounded wait for a condition other threads or processes make true; true as soon as it holds.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(poll);
  }
  return f();
}
// True when the environment variable CI is set: a missing peer tool must then fail, not skip.
bool running_in_ci();

// Path of a built binary, relative to the build tree's top.
std::string binary_path(const std::string& relative);

}  // namespace vorlane::testing

// Skips the test when the peer tool is missing on a developer's machine, fails it under CI so that a
// run without the tool cannot pass unnoticed.
#define VORLANE_REQUIRE_PROGRAM(name)                                                   \
  do {                                                                                  \
    if (!::vorlane::testing::have_program(name)) {                                      \
      if (::vorlane::testing::running_in_ci()) FAIL() << (name) << " is not installed"; \
      GTEST_SKIP() << (name) << " is not installed (scripts/deps.sh test installs it)"; \
    }                                                                                   \
  } while (false)
