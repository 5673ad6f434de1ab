#pragma once
// The admin HTTP endpoint: bridge metrics, the topic catalog and a health check.

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "vorlane/bridge/daemon/config.hpp"
#include "vorlane/bridge/daemon/socket_address.hpp"
#include "vorlane/foundation/thread.hpp"
#include "vorlane/monitor/registry.hpp"

namespace vorlane::bridge {

inline constexpr std::string_view kServiceName = "vorlane-coap-bridged";
inline constexpr std::string_view kServiceVersion = "1.0.0-rc.6";

// What /catalog shows: the configured topics and nothing else of the configuration (no secrets).
struct CatalogSnapshot {
  std::string service{kServiceName};
  std::string version{kServiceVersion};
  std::vector<TopicConfig> topics;

  static CatalogSnapshot from_config(const DaemonConfig& config);
  std::string render_json() const;
};

// Appends text JSON-escaped, without the surrounding quotes.
void push_json_str(std::string& buffer, std::string_view text);

struct AdminResponse {
  std::string_view status;
  std::string_view content_type;
  std::string body;
};

// Largest request prefix the admin endpoint reads; the rest is never looked at.
inline constexpr std::size_t kAdminRequestLimit = 1024;

// The path a raw request asks for: second word of the request line, cut at "?"; "/" without one.
std::string admin_request_path(std::string_view request_bytes);
// `/metrics` renders `registry`, then `dds` (the DDS stack's process-wide sets) when given.
AdminResponse route_admin_request(std::string_view request_bytes, const CatalogSnapshot& catalog,
                                  const monitor::Registry& registry, bool ready,
                                  const monitor::Registry* dds = nullptr);
std::string render_admin_response(const AdminResponse& response);

// Each connection has this long to send its request and take its answer, whatever it does.
inline constexpr std::chrono::seconds kAdminConnectionDeadline{2};
// Connections served at once, and accepted ones that may wait for a worker; more are closed.
inline constexpr std::size_t kAdminWorkers = 8;
inline constexpr std::size_t kAdminQueuedConnections = 16;

// Binds a TCP listener on address and serves it from the thread "vorlane-coap-admin", which
// accepts and hands connections to kAdminWorkers workers ("vorlane-coap-aw"), until stop is set.
std::expected<foundation::JoinHandle, std::error_code> serve_admin_endpoints(
    const SocketAddress& address, CatalogSnapshot catalog, std::shared_ptr<const monitor::Registry> registry,
    std::shared_ptr<const std::atomic<bool>> ready, std::shared_ptr<const std::atomic<bool>> stop,
    std::shared_ptr<const monitor::Registry> dds = nullptr);

}  // namespace vorlane::bridge
