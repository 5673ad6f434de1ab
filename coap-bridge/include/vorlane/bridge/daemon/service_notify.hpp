#pragma once
// Readiness and stop notices for a service manager that asks for them (systemd's Type=notify): one
// datagram on the AF_UNIX socket named by $NOTIFY_SOCKET, where a leading '@' names the abstract
// namespace.

#include <expected>
#include <string>
#include <string_view>

namespace vorlane::bridge {

// Sends state ("READY=1", "STOPPING=1", newline-separated assignments) as one datagram. Gives true when
// sent, false when no service manager asked ($NOTIFY_SOCKET unset or empty), or the reason it could not
// be sent; the daemon goes on either way.
std::expected<bool, std::string> notify_service_manager(std::string_view state);

}  // namespace vorlane::bridge
