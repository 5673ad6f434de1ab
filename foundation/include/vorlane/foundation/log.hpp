#pragma once
// The daemon's operator log: one line per call on standard error, each with the program's prefix and a
// level. Every line of every module passes through log_line, so that the level filter, and whatever an
// exporter taps off, sits in one place.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace vorlane::foundation {

// Ordered from the most to the least severe: a threshold admits its own level and those before it.
enum class LogLevel : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

inline constexpr std::string_view kLogPrefix = "[vorlane-coap-bridged] ";
inline constexpr LogLevel kDefaultLogLevel = LogLevel::Info;
// What an operator may write, for error texts.
inline constexpr std::string_view kLogLevelNames = "error, warn, info, debug or trace";

// "error", "warn", "info", "debug", "trace", ASCII case ignored; "warning" is taken for warn.
std::optional<LogLevel> parse_log_level(std::string_view text);
std::string_view log_level_name(LogLevel level);

namespace log_detail {
extern std::atomic<std::uint8_t> threshold;
}

// Whether a line of this level would be written. Callers on hot paths ask this before they format.
inline bool log_enabled(LogLevel level) {
  return static_cast<std::uint8_t>(level) <= log_detail::threshold.load(std::memory_order_relaxed);
}

void set_log_level(LogLevel level);
LogLevel log_level();

// Writes kLogPrefix + text + "\n" in one write, so that lines of different threads never mix, when the
// level is enabled; then hands the line (without prefix and newline) to the tap, if one is set.
void log_line(LogLevel level, std::string_view text);

// For lines that cost something to build: make() runs only when the level is enabled.
template <typename Make>
void log_lazy(LogLevel level, Make&& make) {
  if (log_enabled(level)) log_line(level, std::forward<Make>(make)());
}

// Sees every line that passes the filter, from whichever thread wrote it; it must not log itself.
// Replacing or clearing the tap is safe while other threads log.
using LogTap = std::function<void(LogLevel level, std::string_view text)>;
void set_log_tap(LogTap tap);

}  // namespace vorlane::foundation
