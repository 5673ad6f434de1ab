/*
 * Turns what a request presents into an authenticated subject or an AuthError. validate dispatches
 * on the active mode through Validator. Bearer and SASL PLAIN secrets are hashed once when the
 * mode is built, and presented secrets are hashed and compared digest to digest. JWT input goes
 * through strip_bearer, then validate_jwt_rs256, which splits and base64url-decodes the segments,
 * checks the header, verifies the RS256 signature and only then reads the claims. All JSON claim
 * readers share parse_object, so every claim lookup sees the same parse.
 */
#include "vorlane/bridge_security/auth.hpp"

#include "vorlane/foundation/text.hpp"
#include "vorlane/foundation/utf8.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <memory>

namespace vorlane::bridge_security {

// The trailing return covers a kind value outside the enumerators.
std::string AuthError::message() const {
  switch (kind) {
    case Kind::MissingCredential:
      return "missing credential";
    case Kind::Malformed:
      return "malformed credential: " + text;
    case Kind::Rejected:
      return "credential rejected: " + text;
  }
  return "authentication failed";
}

std::optional<Digest> sha256(std::span<const std::uint8_t> data) {
  Digest d{};
  unsigned int len = 0;
  // A digest of any length other than 32 bytes counts as a failure, so a caller never compares a
  // partly filled array.
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr) != 1 || len != d.size())
    return std::nullopt;
  return d;
}

std::optional<Digest> sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace {

std::string_view trim(std::string_view s) {
  return foundation::trim_ascii(s);
}

// ASCII-only folding: a non-ASCII byte never equals a letter of "bearer".
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool valid_utf8(std::string_view s) {
  return foundation::is_valid_utf8(s);
}

std::string_view as_text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// RSASSA-PKCS1-v1_5 with SHA-256; the key is a DER PKCS#1 RSAPublicKey of 2048 to 8192 bits.
bool verify_rs256(std::span<const std::uint8_t> key_der, std::string_view signed_text,
                  std::span<const std::uint8_t> sig) {
  // d2i_PublicKey advances p past what it parsed.
  const unsigned char* p = key_der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key_der.size())));
  // Requiring p at the end refuses DER with trailing bytes after the key.
  if (!key || p != key_der.data() + key_der.size()) return false;
  const int bits = EVP_PKEY_get_bits(key.get());
  // The size bounds are enforced on every verification, not only when the key is configured.
  if (bits < kJwtMinKeyBits || bits > kJwtMaxKeyBits) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(signed_text.data()),
                          signed_text.size()) == 1;
}

// Called only on characters base64url_decode has already checked, with '-' and '_' mapped to '+'
// and '/', so the final fallback yields 63 for '/'.
unsigned sextet(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
  return c == '+' ? 62u : 63u;
}

bool equal_digest(const Digest& a, const Digest& b) {
  // CRYPTO_memcmp's running time does not depend on where the digests first differ.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::expected<std::string, AuthError> strip_bearer(std::string_view text) {
  const std::string_view t = trim(text);
  constexpr std::string_view prefix = "bearer";
  // The prefix must be followed by exactly one space before trimming: "  BeArEr   abc " trims to
  // "BeArEr   abc", position 6 is a space, and the token is "abc"; "Bearer" alone is too short and
  // is malformed.
  bool ok = t.size() >= 7 && t[6] == ' ';
  for (std::size_t i = 0; ok && i < prefix.size(); ++i) ok = lower(t[i]) == prefix[i];
  if (!ok) return std::unexpected(AuthError::malformed("expected `Bearer \u2026`"));
  return std::string(trim(t.substr(7)));
}

namespace {
// Claims are read from a real JSON parse: a text scan would take a key from inside another value.
// Duplicate members keep the last one, as JSON.parse does.
nlohmann::json parse_object(std::string_view json) {
  // With exceptions off, any parse error yields a discarded value instead of throwing.
  auto v = nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  // A valid JSON array, string or number is treated like a parse failure, since claims need an
  // object.
  if (!v.is_object()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return v;
}

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member of any other type, such as a numeric "sub", reads as absent.
std::optional<std::string> string_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get_ref<const std::string&>();
}

std::optional<std::vector<std::string>> groups_member(const nlohmann::json& object) {
  const nlohmann::json* v = member(object, "groups");
  if (v == nullptr || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // Non-string and empty items are skipped without error, so ["a", 5, ""] yields just "a".
    if (item.is_string() && !item.get_ref<const std::string&>().empty())
      out.push_back(item.get_ref<const std::string&>());
  }
  return out;
}

// Absent: nullopt; present but not a finite JSON number: an error.
std::expected<std::optional<double>, AuthError> numeric_date(const nlohmann::json& claims,
                                                             std::string_view key) {
  const nlohmann::json* v = member(claims, key);
  if (v == nullptr) return std::nullopt;
  // Both integer and floating JSON numbers are accepted and read as double.
  if (!v->is_number() || !std::isfinite(v->get<double>()))
    return std::unexpected(AuthError::malformed("jwt: " + std::string(key) + " not a number"));
  return v->get<double>();
}

// RFC 7519 4.1.3: "aud" is one string or an array of strings, and the token is for every one of them.
// Absent: rejected, since a token that names no audience was not minted for this one.
std::expected<bool, AuthError> audience_names(const nlohmann::json& claims, const std::string& audience) {
  const nlohmann::json* v = member(claims, "aud");
  if (v == nullptr) return std::unexpected(AuthError::rejected("jwt: no aud claim"));
  // A single string must equal the audience exactly.
  if (v->is_string()) return v->get_ref<const std::string&>() == audience;
  if (!v->is_array()) return std::unexpected(AuthError::malformed("jwt: aud not a string or array"));
  bool found = false;
  for (const auto& item : *v) {
    if (!item.is_string()) return std::unexpected(AuthError::malformed("jwt: aud item not a string"));
    // Every item is type-checked even after a match, so ["bridge", 5] is malformed rather than
    // accepted.
    found = found || item.get_ref<const std::string&>() == audience;
  }
  return found;
}
}  // namespace

std::optional<std::string> json_field(std::string_view json, std::string_view key) {
  const nlohmann::json object = parse_object(json);
  if (object.is_discarded()) return std::nullopt;
  const nlohmann::json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return v->get_ref<const std::string&>();
  // A number comes back as its JSON text, so 1800000000 gives "1800000000"; booleans, null, arrays
  // and objects give nullopt.
  if (v->is_number()) return v->dump();
  return std::nullopt;
}

bool json_field_eq(std::string_view json, std::string_view key, std::string_view expected) {
  const nlohmann::json object = parse_object(json);
  if (object.is_discarded()) return false;
  const auto v = string_member(object, key);
  return v && *v == expected;
}

std::optional<std::vector<std::string>> json_array(std::string_view json) {
  const nlohmann::json object = parse_object(json);
  if (object.is_discarded()) return std::nullopt;
  return groups_member(object);
}

std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
  // One trailing character carries only 6 bits and cannot complete a byte, so such lengths can
  // never decode.
  if (text.size() % 4 == 1) return std::unexpected(std::string("invalid base64url length"));
  std::string std_b64;
  std_b64.reserve(text.size() + 3);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return std::unexpected("invalid base64url byte at offset " + std::to_string(i));
    }
    std_b64.push_back(c);
  }
  // The bits of the last character beyond the final byte must be zero: otherwise several texts would
  // decode to the same bytes, and a token would have more than one spelling.
  if (!text.empty()) {
    const unsigned last = sextet(std_b64.back());
    // Two trailing characters carry 12 bits of which 8 are used, so the low 4 must be zero; three
    // carry 18 with 16 used, so the low 2 must be zero. "QQ" decodes to "A", while "QR" is
    // refused.
    if ((text.size() % 4 == 2 && (last & 0x0F) != 0) || (text.size() % 4 == 3 && (last & 0x03) != 0))
      return std::unexpected(std::string("non-canonical base64url text"));
  }
  // Padding restores the standard length: 6 characters get 2 '=' and become 8.
  const std::size_t pad = (4 - text.size() % 4) % 4;
  std_b64.append(pad, '=');
  // EVP_DecodeBlock writes 3 bytes per 4-character group, padding included, so the buffer is sized
  // for whole groups and the pad count is removed afterwards.
  Bytes out(std_b64.size() / 4 * 3);
  // Empty text decodes to no bytes without calling OpenSSL.
  if (std_b64.empty()) return out;
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(std_b64.data()),
                                static_cast<int>(std_b64.size()));
  if (n < 0 || static_cast<std::size_t>(n) < pad)
    return std::unexpected(std::string("invalid base64url text"));
  // "QQ" becomes "QQ==", OpenSSL reports 3 bytes, and subtracting the pad of 2 leaves the single
  // real byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::expected<AuthSubject, AuthError> validate_jwt_rs256(std::string_view token, const AuthMode::Jwt& rules,
                                                         std::chrono::system_clock::time_point now) {
  std::vector<std::string_view> parts;
  // Splitting stops once four parts exist, so a token full of dots is not split further; a fourth
  // part is enough to refuse it.
  for (std::size_t start = 0;;) {
    const auto dot = token.find('.', start);
    parts.push_back(
        token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
    if (parts.size() > 3) break;
  }
  if (parts.empty()) return std::unexpected(AuthError::malformed("jwt: no header"));
  if (parts.size() < 2) return std::unexpected(AuthError::malformed("jwt: no payload"));
  if (parts.size() < 3) return std::unexpected(AuthError::malformed("jwt: no sig"));
  if (parts.size() > 3) return std::unexpected(AuthError::malformed("jwt: too many segments"));

  // All three segments must decode before any JSON is read, so a bad signature encoding fails as
  // malformed.
  auto header = base64url_decode(parts[0]);
  if (!header) return std::unexpected(AuthError::malformed("jwt header b64: " + header.error()));
  auto payload = base64url_decode(parts[1]);
  if (!payload) return std::unexpected(AuthError::malformed("jwt payload b64: " + payload.error()));
  auto sig = base64url_decode(parts[2]);
  if (!sig) return std::unexpected(AuthError::malformed("jwt sig b64: " + sig.error()));

  const std::string_view header_text = as_text(*header);
  if (!valid_utf8(header_text)) return std::unexpected(AuthError::malformed("jwt header utf8"));
  const nlohmann::json header_json = parse_object(header_text);
  if (header_json.is_discarded()) return std::unexpected(AuthError::malformed("jwt header json"));
  // Exactly RS256: any other spelling is refused before the signature is looked at.
  if (string_member(header_json, "alg") != "RS256")
    return std::unexpected(AuthError::rejected("jwt: alg must be RS256"));
  // RFC 7515 4.1.11: a token that names header extensions as critical must be refused by a verifier
  // that does not implement them, and this one implements none; an empty or ill-formed list is
  // refused as well, since producers must not send one.
  if (member(header_json, "crit") != nullptr)
    return std::unexpected(AuthError::rejected("jwt: crit header not understood"));

  // The signed text is the token's own encoded header, dot and payload, never a re-encoding,
  // because that is the exact byte string the signature covers.
  const std::string_view signed_text = token.substr(0, parts[0].size() + 1 + parts[1].size());
  // The signature is checked before the payload is parsed, so no claim from an unsigned payload is
  // ever read.
  if (!verify_rs256(rules.pubkey_der, signed_text, *sig))
    return std::unexpected(AuthError::rejected("jwt: signature invalid"));

  const std::string_view claims_text = as_text(*payload);
  if (!valid_utf8(claims_text)) return std::unexpected(AuthError::malformed("jwt payload utf8"));
  const nlohmann::json claims = parse_object(claims_text);
  if (claims.is_discarded()) return std::unexpected(AuthError::malformed("jwt payload json"));
  // A token without a string "sub" is refused even when every other claim passes.
  auto sub = string_member(claims, "sub");
  if (!sub) return std::unexpected(AuthError::rejected("jwt: no sub claim"));
  if (rules.issuer) {
    const auto iss = string_member(claims, "iss");
    if (!iss) return std::unexpected(AuthError::rejected("jwt: no iss claim"));
    // The issuer comparison is exact and case-sensitive.
    if (*iss != *rules.issuer) return std::unexpected(AuthError::rejected("jwt: iss != " + *rules.issuer));
  }
  if (rules.audience) {
    const auto named = audience_names(claims, *rules.audience);
    if (!named) return std::unexpected(named.error());
    if (!*named) return std::unexpected(AuthError::rejected("jwt: aud does not include " + *rules.audience));
  }
  // The clock is turned into fractional seconds since the epoch to compare with the double-valued
  // claims.
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  const auto exp = numeric_date(claims, "exp");
  if (!exp) return std::unexpected(exp.error());
  if (!*exp && !rules.allow_no_exp) return std::unexpected(AuthError::rejected("jwt: no exp claim"));
  // With exp at 1000, the token is accepted up to just before 1060 and refused from 1060 on.
  if (*exp && now_s >= **exp + kJwtLeewaySeconds) return std::unexpected(AuthError::rejected("jwt: expired"));
  const auto nbf = numeric_date(claims, "nbf");
  if (!nbf) return std::unexpected(nbf.error());
  // With nbf at 1000, the token is accepted from 940 on.
  if (*nbf && now_s + kJwtLeewaySeconds < **nbf)
    return std::unexpected(AuthError::rejected("jwt: not yet valid"));
  AuthSubject subject = AuthSubject::new_(std::move(*sub));
  // A missing or non-array "groups" leaves the subject without groups instead of failing.
  if (auto groups = groups_member(claims)) subject.groups = std::move(*groups);
  return subject;
}

AuthMode AuthMode::bearer(const std::unordered_map<std::string, std::string>& token_to_subject) {
  Bearer b;
  // A token whose digest cannot be made is left out, so it is refused rather than matched by a failed digest.
  for (const auto& [token, subject] : token_to_subject) {
    // Keys of the map are distinct, so each token is stored once, though several tokens may name
    // the same subject.
    if (const auto d = sha256(token)) b.tokens.emplace_back(*d, AuthSubject::new_(subject));
  }
  return AuthMode{std::move(b)};
}

AuthMode AuthMode::sasl_plain(const std::unordered_map<std::string, std::string>& user_to_password) {
  SaslPlain s;
  for (const auto& [user, password] : user_to_password) {
    // A user whose password digest cannot be made is left out, so that user's login ends as
    // "unknown user".
    if (const auto d = sha256(password)) s.users.emplace(user, *d);
  }
  return AuthMode{std::move(s)};
}

namespace {
struct Validator {
  const AuthInput& input;
  std::chrono::system_clock::time_point now;

  std::expected<AuthSubject, AuthError> operator()(const AuthMode::None&) const {
    // Any input, even an empty one, is accepted under this fixed name.
    return AuthSubject::new_("anonymous");
  }

  std::expected<AuthSubject, AuthError> operator()(const AuthMode::Bearer& mode) const {
    if (!input.bearer) return std::unexpected(AuthError::missing());
    auto token = strip_bearer(*input.bearer);
    if (!token) return std::unexpected(token.error());
    // Every configured digest is compared, so the time taken says nothing about the guess.
    const auto presented = sha256(*token);
    const AuthSubject* found = nullptr;
    for (const auto& [digest, subject] : mode.tokens) {
      const bool eq = presented && equal_digest(*presented, digest);
      // The first matching entry wins, and the loop still runs to the end.
      if (eq && found == nullptr) found = &subject;
    }
    // Only this local copy of the token is wiped; the caller's input.bearer is left as it is.
    OPENSSL_cleanse(token->data(), token->size());
    if (found == nullptr) return std::unexpected(AuthError::rejected("unknown bearer token"));
    return *found;
  }

  std::expected<AuthSubject, AuthError> operator()(const AuthMode::Jwt& mode) const {
    if (!input.bearer) return std::unexpected(AuthError::missing());
    auto token = strip_bearer(*input.bearer);
    if (!token) return std::unexpected(token.error());
    // The clock given to validate reaches only this mode.
    return validate_jwt_rs256(*token, mode, now);
  }

  std::expected<AuthSubject, AuthError> operator()(const AuthMode::Mtls&) const {
    // The subject is whatever the caller put in the input; no further check is made here.
    if (!input.peer_subject) return std::unexpected(AuthError::rejected("mTLS expected client cert"));
    return *input.peer_subject;
  }

  std::expected<AuthSubject, AuthError> operator()(const AuthMode::SaslPlain& mode) const {
    if (!input.sasl_plain) return std::unexpected(AuthError::missing());
    const std::string_view msg = as_text(*input.sasl_plain);
    // The message is authzid NUL user NUL password; the authzid is ignored, so "\0alice\0pw" gives
    // user "alice" and password "pw", and any later NUL stays part of the password.
    const auto first = msg.find('\0');
    if (first == std::string_view::npos) return std::unexpected(AuthError::malformed("sasl-plain no user"));
    const auto second = msg.find('\0', first + 1);
    if (second == std::string_view::npos) return std::unexpected(AuthError::malformed("sasl-plain no pass"));
    const std::string_view user = msg.substr(first + 1, second - first - 1);
    const std::string_view pass = msg.substr(second + 1);
    if (!valid_utf8(user)) return std::unexpected(AuthError::malformed("sasl-plain user utf8"));
    if (!valid_utf8(pass)) return std::unexpected(AuthError::malformed("sasl-plain pass utf8"));
    // An empty user is refused only after both UTF-8 checks pass.
    if (user.empty()) return std::unexpected(AuthError::malformed("sasl-plain empty user"));
    const auto it = mode.users.find(std::string(user));
    // An unknown user is refused before any password is hashed.
    if (it == mode.users.end()) return std::unexpected(AuthError::rejected("unknown user"));
    const auto presented = sha256(pass);
    if (!presented || !equal_digest(*presented, it->second))
      return std::unexpected(AuthError::rejected("password mismatch"));
    return AuthSubject::new_(std::string(user));
  }
};
}  // namespace

std::expected<AuthSubject, AuthError> AuthMode::validate(const AuthInput& input,
                                                         std::chrono::system_clock::time_point now) const {
  // std::visit calls the Validator overload for whichever mode alternative is active.
  return std::visit(Validator{input, now}, mode);
}

}  // namespace vorlane::bridge_security
