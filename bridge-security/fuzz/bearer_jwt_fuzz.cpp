// Authorization texts from the network through strip_bearer, the bearer lookup and RS256 token checks.
// First byte 0: the rest is the raw authorization text. First byte 1: the rest is "header\npayload" JSON,
// which the target signs with its own key, so the claim checks behind the signature are reached too.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vorlane/bridge_security/auth.hpp"

namespace {
using namespace vorlane::bridge_security;

EVP_PKEY* g_key = nullptr;
Bytes g_pub;

std::string b64url(std::string_view in) {
  std::string std_b64(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(std_b64.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  std_b64.resize(static_cast<std::size_t>(n));
  while (!std_b64.empty() && std_b64.back() == '=') std_b64.pop_back();
  for (char& c : std_b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return std_b64;
}

std::string sign(std::string_view input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(512, '\0');
  std::size_t len = sig.size();
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, g_key) != 1 ||
      EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(md);
  sig.resize(len);
  return sig;
}

void check_strip(std::string_view text) {
  const auto token = strip_bearer(text);
  if (!token) return;
  if (token->empty() || token->front() == ' ' || token->back() == ' ') std::abort();
  if (text.find(*token) == std::string_view::npos) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_key = EVP_RSA_gen(2048);
  unsigned char* der = nullptr;
  const int n = i2d_PublicKey(g_key, &der);
  if (g_key == nullptr || n <= 0) std::abort();
  g_pub.assign(der, der + n);
  OPENSSL_free(der);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  const AuthMode jwt{AuthMode::Jwt{g_pub, std::string("issuer"), std::string("bridge"), false}};
  if (data[0] % 2 == 0) {
    check_strip(rest);
    const AuthMode bearer = AuthMode::bearer({{"known-token", "gateway"}});
    const auto b = bearer.validate(AuthInput{{}, std::string(rest), {}});
    if (b && b->name != "gateway") std::abort();
    (void)jwt.validate(AuthInput{{}, std::string(rest), {}}, now);
    (void)jwt.validate(AuthInput{{}, "Bearer " + std::string(rest), {}}, now);
    (void)json_array(rest);
    (void)json_field(rest, "exp");
    if (const auto d = base64url_decode(rest); d && d->size() > rest.size()) std::abort();
    return 0;
  }
  const auto nl = rest.find('\n');
  const std::string_view header = rest.substr(0, nl);
  const std::string_view payload = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  const std::string input = b64url(header) + "." + b64url(payload);
  const std::string token = input + "." + b64url(sign(input));
  const auto r = jwt.validate(AuthInput{{}, "Bearer " + token, {}}, now);
  // The signature is genuine, so only an unusable header may lead to a signature failure.
  if (!r && r.error() == AuthError::rejected("jwt: signature invalid")) std::abort();
  if (r && (r->name != json_field(payload, "sub") || json_field(payload, "iss") != "issuer")) std::abort();
  // Without an exp the token would never lapse, and this mode does not allow that.
  if (r && !json_field(payload, "exp")) std::abort();
  return 0;
}
