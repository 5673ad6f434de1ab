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
#include "vorlane/bridge/daemon/dds_view.hpp"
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
  // Methods the resource takes, sent as "Allow" (a 405 must name them); empty sends none.
  std::string_view allow{};
  // A HEAD answer: Content-Length still that of the body, which is not sent.
  bool omit_body = false;
};

// Largest request head (request line and headers, blank line included) the endpoint reads; a longer
// one is answered 431 without being routed.
inline constexpr std::size_t kAdminHeadLimit = 8 * 1024;

// How much of a request head has arrived: the head ends at the first CRLF CRLF.
enum class AdminHeadState { kIncomplete, kComplete, kTooLarge };
struct AdminHeadScan {
  AdminHeadState state = AdminHeadState::kIncomplete;
  std::size_t length = 0;  // bytes of the head, blank line included, when complete
};
AdminHeadScan scan_admin_head(std::string_view received);

// The path a raw request asks for: second word of the request line, cut at "?"; "/" without one.
std::string admin_request_path(std::string_view request_bytes);
// GET and HEAD are served; any other method gets 405 whatever the path, and a request without one 400.
// `/metrics` renders `registry`, then `dds` (the DDS stack's process-wide sets) when given; `/dds` renders
// `view`, and is not found without one.
AdminResponse route_admin_request(std::string_view request_bytes, const CatalogSnapshot& catalog,
                                  const monitor::Registry& registry, bool ready,
                                  const monitor::Registry* dds = nullptr, DdsView* view = nullptr);
std::string render_admin_response(const AdminResponse& response);

// Each connection has this long from its accept to send its head and take its answer, whatever it
// does; then it is closed.
inline constexpr std::chrono::seconds kAdminConnectionDeadline{2};
// Connections open at once. A new one beyond it closes the oldest that is not being answered, so
// idle clients can never lock a scraper out; when every one is being answered the new one is closed.
inline constexpr std::size_t kAdminMaxConnections = 32;

// Binds a TCP listener on address and serves it from the one thread "vorlane-coap-admin", an epoll
// loop over non-blocking sockets, until stop is set. The loop drains `view`'s queues whenever it wakes.
std::expected<foundation::JoinHandle, std::error_code> serve_admin_endpoints(
    const SocketAddress& address, CatalogSnapshot catalog, std::shared_ptr<const monitor::Registry> registry,
    std::shared_ptr<const std::atomic<bool>> ready, std::shared_ptr<const std::atomic<bool>> stop,
    std::shared_ptr<const monitor::Registry> dds = nullptr, std::shared_ptr<DdsView> view = nullptr);

}  // namespace vorlane::bridge
