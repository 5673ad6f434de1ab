/*
 * Holds the process-wide threshold and tap, converts level names to and from LogLevel, and writes
 * lines to standard error. log_enabled reads the threshold as a relaxed atomic before every line.
 * The tap sits in an atomic shared_ptr, so a thread already calling the old tap keeps it alive
 * while set_log_tap swaps or clears it.
 */
#include "vorlane/foundation/log.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace vorlane::foundation {

namespace log_detail {
std::atomic<std::uint8_t> threshold{static_cast<std::uint8_t>(kDefaultLogLevel)};
}

namespace {

// Indexed by LogLevel value, so parse_log_level and log_level_name both rely on this order
// matching the enum.
constexpr std::array<std::string_view, 5> kNames{"error", "warn", "info", "debug", "trace"};

std::atomic<std::shared_ptr<const LogTap>>& tap_slot() {
  static std::atomic<std::shared_ptr<const LogTap>> slot;
  return slot;
}

// Folds only a to lower case, so b must already be lower case, as every name passed here is.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<LogLevel> parse_log_level(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (equal_ignoring_case(text, kNames[i])) return static_cast<LogLevel>(i);
  if (equal_ignoring_case(text, "warning")) return LogLevel::Warn;
  return std::nullopt;
}

std::string_view log_level_name(LogLevel level) {
  const auto i = static_cast<std::size_t>(level);
  return i < kNames.size() ? kNames[i] : "trace";
}

void set_log_level(LogLevel level) {
  log_detail::threshold.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

LogLevel log_level() {
  return static_cast<LogLevel>(log_detail::threshold.load(std::memory_order_relaxed));
}

void log_line(LogLevel level, std::string_view text) {
  if (!log_enabled(level)) return;
  std::string line;
  line.reserve(kLogPrefix.size() + text.size() + 1);
  line.append(kLogPrefix).append(text).push_back('\n');
  std::size_t off = 0;
  // Retries when a signal interrupts the write and carries on after a partial write; any other
  // error, or a write of zero bytes, drops the rest of the line.
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // Runs after the write, even when the write failed, with the caller's text and no prefix or
  // newline.
  if (const auto tap = tap_slot().load(std::memory_order_acquire)) (*tap)(level, text);
}

void set_log_tap(LogTap tap) {
  tap_slot().store(tap ? std::make_shared<const LogTap>(std::move(tap)) : nullptr, std::memory_order_release);
}

}  // namespace vorlane::foundation
