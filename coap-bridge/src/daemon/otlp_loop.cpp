/*
 * Builds OTLP exporter settings from an endpoint string, normally taken from
 * OTEL_EXPORTER_OTLP_ENDPOINT. It also runs a named thread that flushes the exporter once per
 * period until the stop flag is set, then flushes once more before it exits.
 */
#include <cstdlib>
#include <string>
#include <thread>

#include "daemon/text.hpp"
#include "vorlane/bridge/daemon/admin.hpp"
#include "vorlane/bridge/daemon/services.hpp"

namespace vorlane::bridge {
namespace {

constexpr std::uint16_t kDefaultOtlpPort = 4318;

// After an optional '+', any port that is not a decimal number from 0 to 65535 falls back to 4318,
// and so does an empty port. Example: 8080 gives 8080, while 70000 and x1 both give 4318.
std::uint16_t parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultOtlpPort;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return kDefaultOtlpPort;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return kDefaultOtlpPort;
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

otlp::OtlpConfig otlp_config_from_endpoint(std::string_view service_name, std::string_view endpoint) {
  // The exporter speaks plain HTTP whichever scheme is written.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (endpoint.starts_with(scheme)) {
      endpoint.remove_prefix(scheme.size());
      break;
    }
  }
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  otlp::OtlpConfig config;
  if (const auto colon = endpoint.rfind(':'); colon != std::string_view::npos) {
    config.host = std::string(endpoint.substr(0, colon));
    config.port = parse_port(endpoint.substr(colon + 1));
  } else {
    config.host = std::string(endpoint);
    config.port = kDefaultOtlpPort;
  }
  config.timeout = std::chrono::seconds(5);
  config.service_name = std::string(service_name);
  config.service_version = std::string(kServiceVersion);
  return config;
}

std::optional<otlp::OtlpConfig> otlp_config_from_env(std::string_view service_name) {
  const char* value = std::getenv("OTEL_EXPORTER_OTLP_ENDPOINT");
  // An unset variable, or a value that is not UTF-8, means no export at all.
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return otlp_config_from_endpoint(service_name, value);
}

std::expected<foundation::JoinHandle, std::error_code> spawn_otlp_flush_loop(
    std::shared_ptr<otlp::OtlpExporter> exporter, std::shared_ptr<const std::atomic<bool>> stop,
    std::chrono::milliseconds period) {
  return foundation::spawn_named(
      "vorlane-coap-otlp", [exporter = std::move(exporter), stop = std::move(stop), period] {
        // Sleeps in short slices so that a stop is seen within 100 ms, not after a whole period.
        constexpr auto kSlice = std::chrono::milliseconds(100);
        while (!stop->load()) {
          const auto due = std::chrono::steady_clock::now() + period;
          while (!stop->load() && std::chrono::steady_clock::now() < due) {
            std::this_thread::sleep_for(
                std::min<std::chrono::nanoseconds>(kSlice, due - std::chrono::steady_clock::now()));
          }
          // Leaves without flushing here, because the flush after the loop covers it; a stop
          // therefore causes exactly one final flush.
          if (stop->load()) break;
          (void)exporter->flush();  // a failed export loses its records; nobody is waiting for the result
        }
        (void)exporter->flush();
      });
}

}  // namespace vorlane::bridge
