#pragma once
// The security context the bridge builds once at start and shares read-only.

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "vorlane/bridge_security/acl.hpp"
#include "vorlane/bridge_security/auth.hpp"
#include "vorlane/bridge_security/tls.hpp"

namespace vorlane::bridge_security {

struct SecurityConfig {
  std::string mode;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  std::optional<std::string> tls_client_ca;
  std::optional<Bytes> jwt_pubkey_der;        // PKCS#1; when absent, read from jwt_public_key
  std::optional<std::string> jwt_public_key;  // path of a PEM public key or certificate
  std::optional<std::string> jwt_issuer;
  std::optional<std::string> jwt_audience;
  bool jwt_allow_no_exp = false;
  std::optional<AclEntry> default_acl;
  std::unordered_map<std::string, std::string> bearer_tokens;  // token -> subject name
  std::unordered_map<std::string, std::string> sasl_users;     // user -> password
  std::unordered_map<std::string, AclEntry> acl;               // DDS topic name -> lists
};

struct SecurityError {
  enum class Kind { UnknownAuthMode, MissingAuthInput, Tls, JwtKey };
  Kind kind;
  std::string text;  // UnknownAuthMode: the mode; MissingAuthInput: the input's name; JwtKey: the fault
  std::optional<TlsConfigError> tls;  // Tls only

  std::string message() const;
  bool operator==(const SecurityError&) const = default;
};

struct SecurityCtx {
  std::shared_ptr<const AuthMode> auth;
  std::shared_ptr<const Acl> acl;
  std::optional<TlsServerConfig> tls;
};

std::expected<SecurityCtx, SecurityError> build_ctx(const SecurityConfig& config);

std::expected<AuthSubject, AuthError> authenticate(const SecurityCtx& ctx,
                                                   const std::optional<std::string>& bearer,
                                                   const std::optional<Bytes>& sasl_plain,
                                                   const std::optional<AuthSubject>& peer_subject);

}  // namespace vorlane::bridge_security
