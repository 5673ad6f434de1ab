/*
 * Turns a SecurityConfig into a SecurityCtx of three parts: an optional TLS server configuration,
 * an AuthMode chosen by the mode string, and an Acl. Each failure comes back as a SecurityError,
 * whose message() adds a prefix for its kind. TLS settings are checked before the mode, so a TLS
 * error is reported even when the mode is also unknown. authenticate() is then called per request
 * with whatever credentials arrived, and hands them to the shared AuthMode's validate.
 */
#include "vorlane/bridge_security/ctx.hpp"

namespace vorlane::bridge_security {

std::string SecurityError::message() const {
  switch (kind) {
    case Kind::UnknownAuthMode:
      return "unknown auth-mode: " + text;
    case Kind::MissingAuthInput:
      return "missing auth input: " + text;
    case Kind::Tls:
      // A Tls error prefers the nested TlsConfigError's own message and falls back to the plain
      // text only when none is attached.
      return "tls: " + (tls ? tls->message() : text);
    case Kind::JwtKey:
      return "jwt_public_key: " + text;
  }
  return "security error";
}

namespace {
// A key the validator would refuse on every request is refused at start instead, where it can be fixed.
std::expected<Bytes, SecurityError> jwt_key(const SecurityConfig& config) {
  const auto key_error = [](const PublicKeyError& e) {
    return std::unexpected(SecurityError{SecurityError::Kind::JwtKey, e.message(), {}});
  };
  // A DER key given directly wins over a file path; it is only checked for shape and size and then
  // returned unchanged.
  if (config.jwt_pubkey_der) {
    if (auto checked = check_rsa_public_key(*config.jwt_pubkey_der); !checked)
      return key_error(checked.error());
    return *config.jwt_pubkey_der;
  }
  // With neither a DER key nor a path, the error names the jwt_public_key setting as the missing
  // input.
  if (!config.jwt_public_key)
    return std::unexpected(SecurityError{SecurityError::Kind::MissingAuthInput, "jwt_public_key", {}});
  auto read = read_rsa_public_key(*config.jwt_public_key);
  if (!read) return key_error(read.error());
  return std::move(*read);
}
}  // namespace

std::expected<SecurityCtx, SecurityError> build_ctx(const SecurityConfig& config) {
  SecurityCtx ctx;
  const auto tls_error = [](TlsConfigError e) {
    return std::unexpected(SecurityError{SecurityError::Kind::Tls, {}, std::move(e)});
  };
  // Setting exactly one of the two is refused; setting neither leaves ctx.tls empty, meaning plain
  // connections.
  if (config.tls_cert.has_value() != config.tls_key.has_value()) {
    return tls_error(
        TlsConfigError{TlsConfigError::Kind::Build, "tls_cert and tls_key must be set together"});
  }
  if (config.tls_cert) {
    // The client CA path is consulted only when a certificate is set, and its presence picks the
    // loader that also demands client certificates.
    auto tls = config.tls_client_ca ? load_server_config_with_client_auth(*config.tls_cert, *config.tls_key,
                                                                          *config.tls_client_ca)
                                    : load_server_config(*config.tls_cert, *config.tls_key);
    if (!tls) return tls_error(std::move(tls.error()));
    ctx.tls = std::move(*tls);
  }

  AuthMode mode;
  const std::string& m = config.mode;
  // An empty mode string is treated exactly like "none".
  if (m == "none" || m.empty()) {
    mode.mode = AuthMode::None{};
  } else if (m == "bearer") {
    // The token list is taken even when empty; such a mode then rejects every token.
    mode = AuthMode::bearer(config.bearer_tokens);
  } else if (m == "jwt") {
    auto key = jwt_key(config);
    if (!key) return std::unexpected(std::move(key.error()));
    mode.mode =
        AuthMode::Jwt{std::move(*key), config.jwt_issuer, config.jwt_audience, config.jwt_allow_no_exp};
  } else if (m == "mtls") {
    mode.mode = AuthMode::Mtls{};
  } else if (m == "sasl") {
    // SASL without any user could never succeed, so it is refused here rather than at every login.
    if (config.sasl_users.empty()) {
      return std::unexpected(SecurityError{SecurityError::Kind::MissingAuthInput, "sasl_users", {}});
    }
    mode = AuthMode::sasl_plain(config.sasl_users);
  } else {
    return std::unexpected(SecurityError{SecurityError::Kind::UnknownAuthMode, m, {}});
  }

  Acl acl;
  if (config.acl.empty() && !config.default_acl) {
    // Without any list, only the unauthenticated mode is open; every other mode denies all.
    if (std::holds_alternative<AuthMode::None>(mode.mode)) acl.default_acl = AclEntry::allow_all();
  } else {
    // Once any entry or a default is configured it is used as given, whatever the mode: with mode
    // none and a single entry for "T", every other topic is denied.
    acl.entries = config.acl;
    acl.default_acl = config.default_acl;
  }

  // Stored as shared pointers to const, so every copy of the context reads the same mode and list
  // without copying them.
  ctx.auth = std::make_shared<const AuthMode>(std::move(mode));
  ctx.acl = std::make_shared<const Acl>(std::move(acl));
  return ctx;
}

std::expected<AuthSubject, AuthError> authenticate(const SecurityCtx& ctx,
                                                   const std::optional<std::string>& bearer,
                                                   const std::optional<Bytes>& sasl_plain,
                                                   const std::optional<AuthSubject>& peer_subject) {
  AuthInput input{peer_subject, bearer, sasl_plain};
  // Each mode picks which of the three inputs it looks at; the others are ignored.
  return ctx.auth->validate(input);
}

}  // namespace vorlane::bridge_security
