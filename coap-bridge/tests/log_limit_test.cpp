/*
 * Exercises RateLimitedLog, which decides per cause whether a log line is written. Each cause gets
 * a burst of lines and then one line per interval, and the first line written after a pause
 * reports how many were held back. Every step passes admit a cause and an explicit time, so each
 * decision is deterministic. The table test checks each decision, then checks that
 * suppressed_total and the registry counter both equal the number of lines held back. Further
 * tests cover running without a counter, four threads sharing one budget, and the wording of the
 * suppressed note.
 */
#include "vorlane/bridge/daemon/log_limit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vorlane::bridge {
namespace {

using namespace std::chrono_literals;
using Clock = RateLimitedLog::Clock;

// One call to admit and its expected decision. suppressed_before is the count that a written line
// must report of the lines held back before it, and it stays 0 for held lines.
struct Step {
  std::string cause;
  std::chrono::milliseconds at;
  bool write;
  std::uint64_t suppressed_before = 0;
};

// n lines of cause at the same moment: the first `writes` pass, the rest are held back.
std::vector<Step> burst_of(const std::string& cause, std::chrono::milliseconds at, int n, int writes) {
  std::vector<Step> steps;
  for (int i = 0; i < n; ++i) steps.push_back({cause, at, i < writes});
  return steps;
}

// Concatenates step lists so a case can chain bursts and single steps in time order.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(RateLimitedLog, DecisionsPerCause) {
  struct Case {
    std::string name;
    LogLimitConfig config;
    std::vector<Step> steps;
  };
  const LogLimitConfig standard{};  // burst 10, then 1 per second
  // Tracing the first case: of 13 lines at 0 ms, 10 pass and 3 are held. The line at 999 ms is
  // held too, because a token refills only after a full second. The line at 1000 ms passes and
  // reports the 4 held before it, and the next one at 1000 ms finds the bucket empty again. In the
  // table case, a and b keep buckets of their own while c, d and e share one, so d is held because
  // c spent the shared burst of 1.
  const std::vector<Case> cases = {
      {"a burst passes, then the cause waits a second and reports what it held back", standard,
       burst_of("decode", 0ms, 13, 10) + std::vector<Step>{{"decode", 999ms, false},
                                                           {"decode", 1000ms, true, 4},
                                                           {"decode", 1000ms, false}}},
      {"a flood of one cause leaves another untouched", standard,
       burst_of("decode", 0ms, 20, 10) + burst_of("unknown path", 10ms, 10, 10) +
           std::vector<Step>{{"unknown path", 20ms, false}, {"decode", 1000ms, true, 10}}},
      {"after the burst, one line per interval and none in between", standard,
       burst_of("decode", 0ms, 10, 10) + std::vector<Step>{{"decode", 500ms, false},
                                                           {"decode", 1000ms, true, 1},
                                                           {"decode", 1500ms, false},
                                                           {"decode", 1999ms, false},
                                                           {"decode", 2000ms, true, 2},
                                                           {"decode", 3000ms, true}}},
      {"a long quiet spell refills up to the burst, not beyond", standard,
       burst_of("decode", 0ms, 10, 10) + burst_of("decode", 100s, 12, 10)},
      {"a partly refilled bucket lets as many lines pass as seconds went by", standard,
       burst_of("decode", 0ms, 11, 10) + std::vector<Step>{{"decode", 3000ms, true, 1},
                                                           {"decode", 3000ms, true},
                                                           {"decode", 3000ms, true},
                                                           {"decode", 3000ms, false}}},
      {"causes beyond the table share one bucket",
       {1, 1s, 2},
       {{"a", 0ms, true},
        {"b", 0ms, true},
        {"c", 0ms, true},
        {"d", 0ms, false},
        {"a", 0ms, false},
        {"e", 1000ms, true, 1},
        {"a", 1000ms, true, 1}}},
      {"a burst of 0 still lets the first line of a cause through",
       {0, 1s, 8},
       {{"x", 0ms, true}, {"x", 0ms, false}, {"x", 1000ms, true, 1}}},
      {"an interval of 0 never suppresses", {1, 0s, 8}, burst_of("x", 0ms, 50, 50)},
  };
  for (const auto& c : cases) {
    monitor::Registry registry;
    auto counter = registry.counter("vorlane_coap_log_suppressed_total");
    RateLimitedLog limit(c.config, counter);
    std::uint64_t held_back = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      // Times are offsets from a fixed base an hour past the clock's zero, so only the differences
      // between steps matter.
      const auto d = limit.admit(s.cause, Clock::time_point{} + 1h + s.at);
      EXPECT_EQ(d.write, s.write) << c.name << ", step " << i;
      EXPECT_EQ(d.suppressed_before, s.suppressed_before) << c.name << ", step " << i;
      if (!s.write) ++held_back;
    }
    // Both totals count only held lines, so each must equal the number of steps expected not to
    // write.
    EXPECT_EQ(limit.suppressed_total(), held_back) << c.name;
    EXPECT_EQ(counter->value(), held_back) << c.name;
  }
}

TEST(RateLimitedLog, WorksWithoutACounter) {
  RateLimitedLog limit({1, 1s, 4});
  EXPECT_TRUE(limit.admit("x", Clock::time_point{}).write);
  EXPECT_FALSE(limit.admit("x", Clock::time_point{}).write);
  EXPECT_EQ(limit.suppressed_total(), 1u);
}

TEST(RateLimitedLog, ConcurrentCallersShareOneBudget) {
  // All 8000 calls come at the same instant, so nothing refills. Exactly the burst of 10 is
  // written across the four threads, and the other 7990 are counted as suppressed.
  RateLimitedLog limit;  // burst 10
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::atomic<int> written{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i)
        if (limit.admit("decode", Clock::time_point{}).write) written.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), 10);
  EXPECT_EQ(limit.suppressed_total(), static_cast<std::uint64_t>(kThreads * kLines - 10));
}

TEST(RateLimitedLog, SuppressedNote) {
  struct Case {
    std::uint64_t n;
    std::string note;
  };
  // Zero gives no note, one takes the singular, and the largest 64-bit count is printed in full.
  const std::vector<Case> cases = {
      {0, ""},
      {1, " (1 similar line suppressed)"},
      {2, " (2 similar lines suppressed)"},
      {18446744073709551615u, " (18446744073709551615 similar lines suppressed)"},
  };
  for (const auto& c : cases) EXPECT_EQ(RateLimitedLog::suppressed_note(c.n), c.note) << c.n;
}

}  // namespace
}  // namespace vorlane::bridge
