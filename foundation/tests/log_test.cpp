/*
 * Tests the logging front end. The first case checks that level names parse regardless of case and
 * round-trip through their printed names. The second captures standard error and a tap to check
 * which lines the threshold lets through, and that a filtered lazy line is never built.
 */
#include "vorlane/foundation/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorlane::foundation {
namespace {

// Standard error redirected into a temporary file while it lives; the level and tap are restored.
class CapturedLog {
 public:
  // Keeps a duplicate of the real stderr descriptor, then points descriptor 2 at the temporary
  // file so every stderr write lands there.
  CapturedLog() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  // The real stderr is restored before the file is closed, so descriptor 2 never refers to a
  // closed file.
  ~CapturedLog() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
    // Level and tap are process-wide settings, so resetting them here keeps one test's threshold
    // or tap out of later tests.
    set_log_level(kDefaultLogLevel);
    set_log_tap(nullptr);
  }
  std::string text() {
    std::string out;
    // Rewinding first means each call returns everything captured so far, not just what arrived
    // since the last read.
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
  int saved_;
};

TEST(Log, LevelsParseByNameIgnoringCase) {
  struct Case {
    const char* text;
    std::optional<LogLevel> level;
  } cases[] = {
      {"error", LogLevel::Error}, {"warn", LogLevel::Warn},   {"WARNING", LogLevel::Warn},
      {"Info", LogLevel::Info},   {"debug", LogLevel::Debug}, {"TRACE", LogLevel::Trace},
      {"", std::nullopt},         {"info ", std::nullopt},    {"verbose", std::nullopt},
  };
  // Streaming c.text names the failing input; the empty string, a trailing space and an unknown
  // name must all give nullopt.
  for (const auto& c : cases) EXPECT_EQ(parse_log_level(c.text), c.level) << c.text;
  // Every level's printed name must parse back to the same level.
  for (auto l : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace})
    EXPECT_EQ(parse_log_level(log_level_name(l)), l);
}

TEST(Log, ThresholdAdmitsItsLevelAndTheMoreSevereOnes) {
  CapturedLog captured;
  std::vector<std::pair<LogLevel, std::string>> tapped;
  set_log_tap([&](LogLevel l, std::string_view text) { tapped.emplace_back(l, std::string(text)); });
  // Before any change the threshold is Info.
  EXPECT_EQ(log_level(), LogLevel::Info);
  set_log_level(LogLevel::Warn);
  int built = 0;
  log_line(LogLevel::Error, "e1");
  log_line(LogLevel::Warn, "w1");
  log_line(LogLevel::Info, "i1");
  // Debug is below the Warn threshold, so this builder must not run and built stays 0.
  log_lazy(LogLevel::Debug, [&] {
    ++built;
    return std::string("d1");
  });
  // Lowering the threshold to Trace admits the trace line, which is the only builder that runs.
  set_log_level(LogLevel::Trace);
  log_lazy(LogLevel::Trace, [&] {
    ++built;
    return std::string("t1");
  });
  EXPECT_EQ(built, 1) << "a filtered line is never built";
  EXPECT_EQ(captured.text(),
            "[vorlane-coap-bridged] e1\n[vorlane-coap-bridged] w1\n[vorlane-coap-bridged] t1\n");
  const std::vector<std::pair<LogLevel, std::string>> expected{
      {LogLevel::Error, "e1"}, {LogLevel::Warn, "w1"}, {LogLevel::Trace, "t1"}};
  EXPECT_EQ(tapped, expected);
  // With the tap cleared, e2 still reaches stderr, but the tapped list stays at three entries.
  set_log_tap(nullptr);
  log_line(LogLevel::Error, "e2");
  EXPECT_EQ(tapped.size(), 3u);
}

}  // namespace
}  // namespace vorlane::foundation
