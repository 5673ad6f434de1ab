#pragma once
// Who sent a request: the authentication modes and what each accepts.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace vorlane::bridge_security {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;  // SHA-256

struct AuthSubject {
  std::string name;
  std::vector<std::string> groups;                // claim order
  std::map<std::string, std::string> attributes;  // left empty by this system

  // A subject made from a name alone: no groups, no attributes.
  static AuthSubject new_(std::string name) { return AuthSubject{std::move(name), {}, {}}; }
  bool operator==(const AuthSubject&) const = default;
};

// What one request presents; every part is optional.
struct AuthInput {
  std::optional<AuthSubject> peer_subject;
  std::optional<std::string> bearer;  // "Bearer " + token
  std::optional<Bytes> sasl_plain;    // authzid NUL user NUL password
};

// The texts name the failure and never carry the credential itself.
struct AuthError {
  enum class Kind { MissingCredential, Malformed, Rejected };
  Kind kind;
  std::string text;

  static AuthError missing() { return {Kind::MissingCredential, {}}; }
  static AuthError malformed(std::string t) { return {Kind::Malformed, std::move(t)}; }
  static AuthError rejected(std::string t) { return {Kind::Rejected, std::move(t)}; }

  std::string message() const;
  bool operator==(const AuthError&) const = default;
};

// Accepted clock difference between the token issuer and this host for "exp" and "nbf".
inline constexpr std::int64_t kJwtLeewaySeconds = 60;
// Below 2048 bits RSA is breakable in reach of an attacker; above 8192 a token costs too much to check.
inline constexpr int kJwtMinKeyBits = 2048;
inline constexpr int kJwtMaxKeyBits = 8192;

struct AuthMode {
  struct None {};
  // Tokens are kept only as SHA-256 digests and compared in constant time.
  struct Bearer {
    std::vector<std::pair<Digest, AuthSubject>> tokens;
  };
  struct Jwt {
    Bytes pubkey_der;  // PKCS#1 RSAPublicKey
    std::optional<std::string> issuer;
    // When set, "aud" (a string or an array of strings) must name it: a token minted for another
    // service signed by the same issuer must not open this one.
    std::optional<std::string> audience;
    // A token without "exp" would be valid forever once leaked, so one is required unless allowed here.
    bool allow_no_exp = false;
  };
  struct Mtls {};
  // Passwords are kept only as SHA-256 digests.
  struct SaslPlain {
    std::unordered_map<std::string, Digest> users;
  };

  std::variant<None, Bearer, Jwt, Mtls, SaslPlain> mode;

  static AuthMode bearer(const std::unordered_map<std::string, std::string>& token_to_subject);
  static AuthMode sasl_plain(const std::unordered_map<std::string, std::string>& user_to_password);

  // now is the wall clock, read only by the JWT mode for "exp" and "nbf".
  std::expected<AuthSubject, AuthError> validate(
      const AuthInput& input,
      std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

// "Bearer <token>" (prefix in any letter case, white space trimmed) -> token.
std::expected<std::string, AuthError> strip_bearer(std::string_view text);

// RS256 JSON Web Token check with the mode's PKCS#1 DER public key of 2048 to 8192 bits and its claim rules.
std::expected<AuthSubject, AuthError> validate_jwt_rs256(std::string_view token, const AuthMode::Jwt& rules,
                                                         std::chrono::system_clock::time_point now);

// Claims of a JSON object text, top-level members only; nullopt when the text is not a JSON object
// or the member is missing. json_field gives a string member's value or a number's JSON text;
// json_array gives the string items of the "groups" array, empty strings left out.
std::optional<std::string> json_field(std::string_view json, std::string_view key);
bool json_field_eq(std::string_view json, std::string_view key, std::string_view expected);
std::optional<std::vector<std::string>> json_array(std::string_view json);

// RFC 4648 URL-safe alphabet without padding; the error is a short description.
std::expected<Bytes, std::string> base64url_decode(std::string_view text);

// nullopt when no SHA-256 implementation is available; callers must then refuse, never compare.
std::optional<Digest> sha256(std::span<const std::uint8_t> data);
std::optional<Digest> sha256(std::string_view text);

}  // namespace vorlane::bridge_security
