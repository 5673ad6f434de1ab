#pragma once
// Keys (RSA, and EC to be refused), their PEM forms and RS256 tokens, made in process with OpenSSL's EVP API
// so that tests need no key or token files and no openssl command. Also used by the daemon's end-to-end
// tests.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::bridge_security::test {

inline std::string b64url(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

class TestKey {
 public:
  // A fresh RSA key pair; slow (tens of milliseconds at 2048 bits), so suites make their keys once.
  static TestKey rsa(unsigned bits) { return TestKey(EVP_RSA_gen(bits)); }
  static TestKey ec_p256() { return TestKey(EVP_EC_gen("P-256")); }

  // A public key with an odd modulus of exactly `bits` bits and no private half: enough to present a key
  // size that would take minutes to generate.
  static TestKey rsa_public_only(int bits) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(BN_new(), &BN_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> e(BN_new(), &BN_free);
    BN_set_word(e.get(), 65537);
    BN_set_bit(n.get(), bits - 1);
    BN_set_bit(n.get(), 0);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                        &OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld.get());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
      key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    return TestKey(key);
  }

  bool ok() const { return key_ != nullptr; }

  // PKCS#1 RSAPublicKey (RSA keys only), the form the validator takes.
  std::vector<std::uint8_t> pkcs1_der() const {
    unsigned char* der = nullptr;
    const int n = i2d_PublicKey(key_.get(), &der);
    if (n <= 0) return {};
    std::vector<std::uint8_t> out(der, der + n);
    OPENSSL_free(der);
    return out;
  }

  // "PUBLIC KEY" (SubjectPublicKeyInfo).
  std::string public_pem() const {
    return write([&](BIO* b) { return PEM_write_bio_PUBKEY(b, key_.get()); });
  }
  // "RSA PUBLIC KEY" (PKCS#1, RSA keys only).
  std::string rsa_public_pem() const {
    const auto der = pkcs1_der();
    return write([&](BIO* b) {
      return PEM_write_bio(b, "RSA PUBLIC KEY", "", der.data(), static_cast<long>(der.size())) > 0;
    });
  }
  std::string private_pem() const {
    return write([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, key_.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }
  // A self-signed "CERTIFICATE" for the key.
  std::string certificate_pem() const {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("jwt-signer"),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key_.get());
    if (X509_sign(cert.get(), key_.get(), EVP_sha256()) <= 0) return {};
    return write([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()); });
  }

  // header.payload.signature over the two JSON texts exactly as given (RSASSA-PKCS1-v1_5 with SHA-256
  // for an RSA key); empty when signing fails.
  std::string sign_jwt(std::string_view header_json, std::string_view payload_json) const {
    const std::string input = b64url(header_json) + "." + b64url(payload_json);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::string sig(1024, '\0');
    std::size_t len = sig.size();
    if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
      return {};
    sig.resize(len);
    return input + "." + b64url(sig);
  }

 private:
  explicit TestKey(EVP_PKEY* key) : key_(key, &EVP_PKEY_free) {}

  template <typename Write>
  static std::string write(Write w) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || !w(bio.get())) return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }

  std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace vorlane::bridge_security::test
