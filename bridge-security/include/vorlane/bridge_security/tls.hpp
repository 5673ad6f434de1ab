#pragma once
// TLS server configuration from PEM files, on OpenSSL (an SSL_CTX is the configuration).

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;

namespace vorlane::bridge_security {

using Der = std::vector<std::uint8_t>;
using TlsServerConfig = std::shared_ptr<ssl_ctx_st>;

struct TlsConfigError {
  enum class Kind { CertRead, KeyRead, NoCertificate, NoPrivateKey, Build };
  Kind kind;
  std::string text;

  std::string message() const;
  bool operator==(const TlsConfigError&) const = default;
};

// A private key as found in PEM; the bytes are wiped when the value is destroyed.
struct PrivateKeyDer {
  enum class Format { Pkcs8, Pkcs1, Sec1 };
  Format format;
  Der der;

  PrivateKeyDer(Format f, Der d) : format(f), der(std::move(d)) {}
  PrivateKeyDer(const PrivateKeyDer&) = delete;
  PrivateKeyDer& operator=(const PrivateKeyDer&) = delete;
  PrivateKeyDer(PrivateKeyDer&&) = default;
  PrivateKeyDer& operator=(PrivateKeyDer&&) = default;
  ~PrivateKeyDer();
};

// Why a JWT verification key could not be used; the texts name the file and the fault, never key bytes.
struct PublicKeyError {
  enum class Kind { Read, NoRsaPublicKey, KeySize };
  Kind kind;
  std::string text;

  std::string message() const;
  bool operator==(const PublicKeyError&) const = default;
};

std::expected<std::vector<Der>, TlsConfigError> read_certs(const std::string& path);
std::expected<PrivateKeyDer, TlsConfigError> read_private_key(const std::string& path);
std::expected<TlsServerConfig, TlsConfigError> load_server_config(const std::string& cert_path,
                                                                  const std::string& key_path);
// The RSA public key of a PEM file as PKCS#1 DER, from its first "PUBLIC KEY", "RSA PUBLIC KEY" or
// "CERTIFICATE" item; the key must have 2048 to 8192 bits.
std::expected<Der, PublicKeyError> read_rsa_public_key(const std::string& path);
// The same size and form checks for a PKCS#1 DER key given directly.
std::expected<void, PublicKeyError> check_rsa_public_key(std::span<const std::uint8_t> pkcs1_der);

// Like load_server_config, but every client must present a certificate issued under the CA file.
std::expected<TlsServerConfig, TlsConfigError> load_server_config_with_client_auth(
    const std::string& cert_path, const std::string& key_path, const std::string& client_ca_path);

// The oldest queued OpenSSL error of this thread as text; the queue is emptied so later calls start clean.
std::string openssl_error();

// A DTLS pre-shared key as configured: its text bytes, or binary after "hex:". At most 512 bytes, as
// OpenSSL would refuse a longer one only during the handshake. The error names the problem, never the key.
std::expected<std::vector<std::uint8_t>, std::string> parse_psk_key(std::string_view text);

}  // namespace vorlane::bridge_security
