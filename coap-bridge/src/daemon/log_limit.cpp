/*
 * Rate-limits log lines per cause string. Each cause gets its own bucket until max_causes is
 * reached; every new cause after that shares the overflow bucket. admit locks and lets take
 * decide. A refused line is counted in the bucket, in the total and in the optional counter, and
 * the next admitted line carries that bucket's count for suppressed_note to render.
 */
#include "vorlane/bridge/daemon/log_limit.hpp"

#include <algorithm>

namespace vorlane::bridge {

RateLimitedLog::RateLimitedLog(LogLimitConfig config, std::shared_ptr<monitor::Counter> suppressed)
    : config_(config), sink_(std::move(suppressed)) {
  // A burst of 0 would silence every cause for good, which no caller can mean.
  config_.burst = std::max<std::uint32_t>(config_.burst, 1);
  config_.interval = std::max(config_.interval, std::chrono::nanoseconds(0));
}

RateLimitedLog::Decision RateLimitedLog::admit(std::string_view cause, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(cause);
  if (it == buckets_.end()) {
    if (buckets_.size() >= config_.max_causes) return take(overflow_, now);
    it = buckets_.emplace(std::string(cause), Bucket{}).first;
  }
  return take(it->second, now);
}

// Example with interval 1 s and burst 3: three calls at time 0 pass, moving spent_until to 1, 2
// and 3 s. A fourth call finds 3 s ahead, over the 2 s tolerance, and is suppressed.
RateLimitedLog::Decision RateLimitedLog::take(Bucket& b, Clock::time_point now) {
  if (!b.used) {
    b.used = true;
    b.spent_until = now;
  }
  const auto tolerance = config_.interval * (config_.burst - 1);
  if (b.spent_until - now > tolerance) {
    ++b.suppressed;
    suppressed_total_.fetch_add(1, std::memory_order_relaxed);
    if (sink_) sink_->inc();
    return {};
  }
  // An idle bucket refills only up to the burst, not beyond.
  b.spent_until = std::max(b.spent_until, now) + config_.interval;
  const Decision d{true, b.suppressed};
  b.suppressed = 0;
  return d;
}

std::string RateLimitedLog::suppressed_note(std::uint64_t suppressed) {
  if (suppressed == 0) return {};
  return " (" + std::to_string(suppressed) +
         (suppressed == 1 ? " similar line suppressed)" : " similar lines suppressed)");
}

}  // namespace vorlane::bridge
