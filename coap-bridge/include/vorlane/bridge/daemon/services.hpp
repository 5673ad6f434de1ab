#pragma once
// The bridge's signal watcher and OTLP flush loop.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "vorlane/foundation/thread.hpp"
#include "vorlane/otlp/exporter.hpp"

namespace vorlane::bridge {

// SIGINT and SIGTERM set stop and end the watcher thread ("vorlane-coap-signals"); SIGHUP sets
// reload. The handlers are process-wide, so the signals reach the watcher whichever thread the
// kernel picks; once the watcher has ended, these signals are ignored.
std::expected<foundation::JoinHandle, std::error_code> install_signal_watcher(
    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> reload);
// The same for the given signals (at most 8). On any failure every disposition already changed is
// restored, so a watcher that does not run never swallows a signal.
std::expected<foundation::JoinHandle, std::error_code> install_signal_watcher(
    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> reload,
    std::span<const int> signals);

// From OTEL_EXPORTER_OTLP_ENDPOINT; nothing when it is unset or not UTF-8.
std::optional<otlp::OtlpConfig> otlp_config_from_env(std::string_view service_name);
otlp::OtlpConfig otlp_config_from_endpoint(std::string_view service_name, std::string_view endpoint);

// Flushes every period on the thread "vorlane-coap-otlp" until stop is set, then once more.
std::expected<foundation::JoinHandle, std::error_code> spawn_otlp_flush_loop(
    std::shared_ptr<otlp::OtlpExporter> exporter, std::shared_ptr<const std::atomic<bool>> stop,
    std::chrono::milliseconds period);

}  // namespace vorlane::bridge
