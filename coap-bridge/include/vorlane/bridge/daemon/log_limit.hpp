#pragma once
// Keeps a flood of one kind of failure (a client sending garbage, a path scanned) from drowning the log
// and the disk, while a line of every other kind still gets through and a quiet kind stays fully logged.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vorlane/monitor/registry.hpp"

namespace vorlane::bridge {

struct LogLimitConfig {
  // Lines of one cause written back to back before the limit bites.
  std::uint32_t burst = 10;
  // Then one more line of that cause per interval.
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  // Causes with a bucket of their own; the lines of any further cause share one bucket, so that memory
  // stays bounded and no cause ever goes unlimited.
  std::size_t max_causes = 32;
};

class RateLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;

  struct Decision {
    bool write = false;
    // When write: lines of the same bucket suppressed since its last written line, to be told with
    // this one (see suppressed_note); 0 otherwise.
    std::uint64_t suppressed_before = 0;
  };

  // Every suppressed line is also added to `suppressed` when given (the daemon's
  // vorlane_coap_log_suppressed_total).
  explicit RateLimitedLog(LogLimitConfig config = {}, std::shared_ptr<monitor::Counter> suppressed = nullptr);

  // Whether a line of `cause` may be written at `now`. Safe to call from several threads.
  Decision admit(std::string_view cause, Clock::time_point now);

  // Lines suppressed since construction, all causes together.
  std::uint64_t suppressed_total() const { return suppressed_total_.load(std::memory_order_relaxed); }

  // " (N similar lines suppressed)", or "" for 0: appended to the line that is written.
  static std::string suppressed_note(std::uint64_t suppressed);

 private:
  // A bucket as the time its credit is spent up to (the generic cell rate algorithm): a line may
  // pass while that time is at most burst - 1 intervals ahead of now.
  struct Bucket {
    Clock::time_point spent_until{};
    std::uint64_t suppressed = 0;
    bool used = false;
  };

  Decision take(Bucket& bucket, Clock::time_point now);

  LogLimitConfig config_;
  std::shared_ptr<monitor::Counter> sink_;
  std::mutex mutex_;
  std::map<std::string, Bucket, std::less<>> buckets_;
  Bucket overflow_;
  std::atomic<std::uint64_t> suppressed_total_{0};
};

}  // namespace vorlane::bridge
