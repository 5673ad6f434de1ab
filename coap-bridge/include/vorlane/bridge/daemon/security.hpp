#pragma once
// The bridge's security context from its own configuration.

#include <expected>

#include "vorlane/bridge/daemon/config.hpp"
#include "vorlane/bridge_security/ctx.hpp"

namespace vorlane::bridge {

std::expected<bridge_security::SecurityCtx, bridge_security::SecurityError> ctx_from_daemon_config(
    const DaemonConfig& config);

}  // namespace vorlane::bridge
