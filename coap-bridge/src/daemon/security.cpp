/*
 * Translates the daemon configuration into a SecurityConfig and builds the context from it,
 * passing build_ctx's result or error through unchanged. A set token maps to its subject, or to
 * "anonymous" when there is none. Each topic's read and write lists become one ACL entry.
 */
#include "vorlane/bridge/daemon/security.hpp"

namespace vorlane::bridge {

std::expected<bridge_security::SecurityCtx, bridge_security::SecurityError> ctx_from_daemon_config(
    const DaemonConfig& config) {
  bridge_security::SecurityConfig sc;
  sc.mode = config.auth_mode;
  // The configuration offers one token; a subject without a token means nothing.
  if (config.bearer_token)
    sc.bearer_tokens.emplace(*config.bearer_token, config.bearer_subject.value_or("anonymous"));
  sc.jwt_public_key = config.jwt_public_key;
  sc.jwt_issuer = config.jwt_issuer;
  sc.jwt_audience = config.jwt_audience;
  sc.jwt_allow_no_exp = config.jwt_allow_no_exp;
  for (const auto& [topic, lists] : config.acl)
    sc.acl.emplace(topic, bridge_security::AclEntry{lists.read, lists.write});
  return bridge_security::build_ctx(sc);
}

}  // namespace vorlane::bridge
