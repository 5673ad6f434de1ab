/*
 * Loads TLS server material and JWT verification keys from PEM files through OpenSSL.
 * read_pem_items is the common reader: it walks a file's PEM blocks in order and hands each one to
 * a visitor, which decides whether to keep it and whether to go on. read_certs, read_private_key
 * and read_rsa_public_key are built on it. The two loaders read certificates and then the key,
 * build an SSL_CTX with new_server_ctx and return it in a shared handle. The client-auth loader
 * also installs a CA store and mandatory peer verification. Buffers that may hold key bytes are
 * wiped before they are freed.
 */
#include "vorlane/bridge_security/tls.hpp"
#include "vorlane/bridge_security/auth.hpp"
#include "vorlane/foundation/text.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace vorlane::bridge_security {

std::string TlsConfigError::message() const {
  switch (kind) {
    case Kind::CertRead:
      return "cert file read: " + text;
    case Kind::KeyRead:
      return "key file read: " + text;
    case Kind::NoCertificate:
      return "PEM had no CERTIFICATE block";
    case Kind::NoPrivateKey:
      return "PEM had no PKCS#8 / RSA / EC private key";
    case Kind::Build:
      return "OpenSSL: " + text;
  }
  return "tls configuration error";
}

std::string PublicKeyError::message() const {
  switch (kind) {
    case Kind::Read:
      return "key file read: " + text;
    case Kind::NoRsaPublicKey:
      return "no RSA public key: " + text;
    case Kind::KeySize:
      return "key size: " + text;
  }
  return "public key error";
}

// Wipes the key bytes before the vector releases its memory, so they do not linger in freed heap.
PrivateKeyDer::~PrivateKeyDer() {
  if (!der.empty()) OPENSSL_cleanse(der.data(), der.size());
}

namespace {
// Deleters that let unique_ptr free the OpenSSL objects on every early return.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

// name is the PEM label (such as "CERTIFICATE") and der the decoded body between the BEGIN and END
// lines.
struct PemItem {
  std::string name;
  Der der;
};

// Reads every PEM item of the file, in order, through an 8 KiB buffered reader. The visitor returns false
// to stop early. Errors are file-open or PEM syntax errors, as text.
template <typename Visit>
std::expected<void, std::string> read_pem_items(const std::string& path, Visit visit) {
  // Stale entries in the error queue would be mistaken for this read's end-of-file test below.
  ERR_clear_error();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(path + ": " + foundation::os_error_message(errno));
  // With BIO_CLOSE the bio closes f when freed; only if the bio cannot be made does f need closing
  // here.
  std::unique_ptr<BIO, BioFree> file(BIO_new_fp(f, BIO_CLOSE));
  if (!file) {
    std::fclose(f);
    return std::unexpected(openssl_error());
  }
  std::unique_ptr<BIO, BioFree> buffered(BIO_new(BIO_f_buffer()));
  if (!buffered || BIO_set_buffer_size(buffered.get(), 8192) != 1) return std::unexpected(openssl_error());
  // BIO_push returns the head of the chain, the buffer, through which every read goes.
  BIO* chain = BIO_push(buffered.get(), file.release());
  // 8 KiB buffer bio now owns the file bio; freeing the chain frees both.
  buffered.release();
  std::unique_ptr<BIO, decltype(&BIO_free_all)> bio(chain, &BIO_free_all);

  // A PEM file holds at most a few items; the bound only guards against a pathological input.
  for (int guard = 0; guard < 100000; ++guard) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Cleared so that read_errno reflects this read alone; EIO is used when the failed read set no
    // errno.
    errno = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const int read_errno = errno;
      // PEM reports a failed read like the end of the file; only the stream knows the difference.
      if (std::ferror(f)) {
        ERR_clear_error();
        return std::unexpected(path + ": " +
                               foundation::os_error_message(read_errno != 0 ? read_errno : EIO));
      }
      // Only the newest error is inspected: a missing start line means no further block, which
      // counts as a normal end; any other error is returned as its text.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();  // the end of the file
        return {};
      }
      return std::unexpected(openssl_error());
    }
    // The body is copied into the item, then OpenSSL's buffer is wiped and freed, since it may
    // hold private key bytes.
    PemItem item{name, Der(data, data + len)};
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!visit(std::move(item))) return {};
  }
  return {};
}

// Returns a bare SSL_CTX that the caller must own; until then the guard frees it on every failure
// path.
std::expected<SSL_CTX*, TlsConfigError> new_server_ctx(const std::vector<Der>& chain,
                                                       const PrivateKeyDer& key) {
  auto build_error = [] {
    return std::unexpected(TlsConfigError{TlsConfigError::Kind::Build, openssl_error()});
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return build_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> guard(ctx, &SSL_CTX_free);
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return build_error();
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const unsigned char* p = chain[i].data();
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(chain[i].size())));
    if (!cert) return build_error();
    // The first certificate is the leaf and the rest form its chain; both calls take their own
    // reference, so the local copy is freed at the end of each pass.
    const int ok =
        i == 0 ? SSL_CTX_use_certificate(ctx, cert.get()) : SSL_CTX_add1_chain_cert(ctx, cert.get());
    if (ok != 1) return build_error();
  }
  const unsigned char* p = key.der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key.der.size())));
  if (!pkey) return build_error();
  // The second call confirms that the key belongs to the leaf certificate, so a mismatched pair
  // fails at start rather than during handshakes.
  if (SSL_CTX_use_PrivateKey(ctx, pkey.get()) != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return build_error();
  return guard.release();
}

// Hands the context to a shared handle that frees it when the last copy goes.
TlsServerConfig share(SSL_CTX* ctx) {
  return TlsServerConfig(ctx, &SSL_CTX_free);
}

// The labels whose body can carry a public key: a bare SubjectPublicKeyInfo, a PKCS#1 RSA key, or
// a certificate.
bool is_public_key_item(const std::string& name) {
  return name == "PUBLIC KEY" || name == "RSA PUBLIC KEY" || name == "CERTIFICATE";
}

// The key of one PEM item, which must be read to its last byte; null when it is not a well-formed key.
std::unique_ptr<EVP_PKEY, PkeyFree> public_key_of(const PemItem& item) {
  const unsigned char* p = item.der.data();
  // end lets the caller confirm that the decoder used every byte; trailing bytes after a valid key
  // make the result null.
  const unsigned char* const end = p + item.der.size();
  const long len = static_cast<long>(item.der.size());
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
  if (item.name == "PUBLIC KEY") {
    key.reset(d2i_PUBKEY(nullptr, &p, len));
  } else if (item.name == "RSA PUBLIC KEY") {
    key.reset(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len));
  } else if (item.name == "CERTIFICATE") {
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, len));
    if (cert) key.reset(X509_get_pubkey(cert.get()));
  }
  // Decoding failures are reported by a null result, so the queue is emptied to keep them out of a
  // later openssl_error().
  ERR_clear_error();
  if (p != end) key.reset();
  return key;
}

// RS256 is RSASSA-PKCS1-v1_5, so an RSA-PSS key (restricted to PSS) is no more usable than an EC one.
std::optional<Der> pkcs1_of(EVP_PKEY* key) {
  // Only the plain RSA type passes; EC keys and RSA-PSS keys have other base ids and give nothing.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  unsigned char* der = nullptr;
  // For an RSA key this writes the PKCS#1 RSAPublicKey form, the same form check_rsa_public_key
  // parses.
  const int n = i2d_PublicKey(key, &der);
  ERR_clear_error();
  if (n <= 0) return std::nullopt;
  Der out(der, der + n);
  OPENSSL_free(der);
  return out;
}
}  // namespace

// Accepts only a DER PKCS#1 RSA public key that fills the whole span and whose size in bits lies
// within the JWT bounds, both ends included; the size error names the key's size and the accepted
// range.
std::expected<void, PublicKeyError> check_rsa_public_key(std::span<const std::uint8_t> pkcs1_der) {
  using K = PublicKeyError::Kind;
  const unsigned char* p = pkcs1_der.data();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(pkcs1_der.size())));
  ERR_clear_error();
  if (!key || p != pkcs1_der.data() + pkcs1_der.size())
    return std::unexpected(PublicKeyError{K::NoRsaPublicKey, "not a DER PKCS#1 RSAPublicKey"});
  const int bits = EVP_PKEY_get_bits(key.get());
  if (bits < kJwtMinKeyBits || bits > kJwtMaxKeyBits) {
    return std::unexpected(PublicKeyError{K::KeySize, "RSA key of " + std::to_string(bits) + " bits; " +
                                                          std::to_string(kJwtMinKeyBits) + " to " +
                                                          std::to_string(kJwtMaxKeyBits) + " accepted"});
  }
  return {};
}

std::expected<Der, PublicKeyError> read_rsa_public_key(const std::string& path) {
  using K = PublicKeyError::Kind;
  std::optional<std::string> first_name;  // of the first item that could have held the key
  std::optional<Der> der;
  bool private_key = false;
  // Items that cannot hold a public key are skipped and wiped; the first one that can stops the
  // scan.
  auto r = read_pem_items(path, [&](PemItem item) {
    if (!is_public_key_item(item.name)) {
      // Pointing at the private key by mistake is common enough to be worth naming.
      private_key = private_key || item.name.find("PRIVATE KEY") != std::string::npos;
      OPENSSL_cleanse(item.der.data(), item.der.size());
      return true;
    }
    // The first candidate decides: in a certificate chain that is the signer's own certificate.
    first_name = item.name;
    // A candidate that does not decode, or is not RSA, leaves der empty but still ends the scan,
    // so later items are never tried.
    if (auto key = public_key_of(item)) der = pkcs1_of(key.get());
    return false;
  });
  if (!r) return std::unexpected(PublicKeyError{K::Read, std::move(r.error())});
  if (!first_name) {
    return std::unexpected(PublicKeyError{
        K::NoRsaPublicKey, path + ": no PEM PUBLIC KEY, RSA PUBLIC KEY or CERTIFICATE" +
                               (private_key ? " (only a private key; give its public key)" : "")});
  }
  if (!der) {
    return std::unexpected(
        PublicKeyError{K::NoRsaPublicKey, path + ": its " + *first_name + " holds no usable RSA key"});
  }
  // The file path is put in front of the check's text so the message names the file.
  if (auto checked = check_rsa_public_key(*der); !checked) {
    checked.error().text = path + ": " + checked.error().text;
    return std::unexpected(std::move(checked.error()));
  }
  return std::move(*der);
}

// Keeps every CERTIFICATE item in file order and ignores the rest; that order matters, because
// new_server_ctx treats the first one as the leaf.
std::expected<std::vector<Der>, TlsConfigError> read_certs(const std::string& path) {
  std::vector<Der> certs;
  auto r = read_pem_items(path, [&](PemItem item) {
    if (item.name == "CERTIFICATE") certs.push_back(std::move(item.der));
    return true;
  });
  if (!r) return std::unexpected(TlsConfigError{TlsConfigError::Kind::CertRead, std::move(r.error())});
  if (certs.empty()) return std::unexpected(TlsConfigError{TlsConfigError::Kind::NoCertificate, {}});
  return certs;
}

std::expected<PrivateKeyDer, TlsConfigError> read_private_key(const std::string& path) {
  std::optional<PrivateKeyDer> key;
  auto r = read_pem_items(path, [&](PemItem item) {
    // Only the PKCS#8, PKCS#1 and SEC1 labels count as keys; items of any other label are wiped
    // and skipped.
    std::optional<PrivateKeyDer::Format> format;
    if (item.name == "PRIVATE KEY") format = PrivateKeyDer::Format::Pkcs8;
    if (item.name == "RSA PRIVATE KEY") format = PrivateKeyDer::Format::Pkcs1;
    if (item.name == "EC PRIVATE KEY") format = PrivateKeyDer::Format::Sec1;
    if (!format) {
      OPENSSL_cleanse(item.der.data(), item.der.size());
      return true;
    }
    key.emplace(*format, std::move(item.der));
    return false;  // the first key wins
  });
  if (!r) return std::unexpected(TlsConfigError{TlsConfigError::Kind::KeyRead, std::move(r.error())});
  if (!key) return std::unexpected(TlsConfigError{TlsConfigError::Kind::NoPrivateKey, {}});
  return std::move(*key);
}

std::expected<TlsServerConfig, TlsConfigError> load_server_config(const std::string& cert_path,
                                                                  const std::string& key_path) {
  auto certs = read_certs(cert_path);
  if (!certs) return std::unexpected(certs.error());
  auto key = read_private_key(key_path);
  if (!key) return std::unexpected(key.error());
  auto ctx = new_server_ctx(*certs, *key);
  if (!ctx) return std::unexpected(ctx.error());
  return share(*ctx);
}

std::expected<TlsServerConfig, TlsConfigError> load_server_config_with_client_auth(
    const std::string& cert_path, const std::string& key_path, const std::string& client_ca_path) {
  auto certs = read_certs(cert_path);
  if (!certs) return std::unexpected(certs.error());
  auto key = read_private_key(key_path);
  if (!key) return std::unexpected(key.error());
  // The CA file is read only after the server certificate and key, so errors in those are reported
  // first.
  auto cas = read_certs(client_ca_path);
  if (!cas) return std::unexpected(cas.error());

  using K = TlsConfigError::Kind;
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return std::unexpected(TlsConfigError{K::Build, "client verifier: " + openssl_error()});
  std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); })> names(
      sk_X509_new_null());
  if (!names) return std::unexpected(TlsConfigError{K::Build, "client verifier: " + openssl_error()});
  for (const auto& der : *cas) {
    const unsigned char* p = der.data();
    std::unique_ptr<X509, X509Free> ca(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!ca || X509_STORE_add_cert(store.get(), ca.get()) != 1) {
      return std::unexpected(TlsConfigError{K::Build, "client CA add: " + openssl_error()});
    }
    // Each CA goes both into the verification store and, owned by names, into the list of names
    // offered to clients.
    sk_X509_push(names.get(), ca.release());
  }

  auto ctx = new_server_ctx(*certs, *key);
  if (!ctx) return std::unexpected(ctx.error());
  // Wrapped at once so that every return below frees the context through the shared handle.
  TlsServerConfig shared = share(*ctx);
  // The context takes ownership of the store, so it is released from the local guard.
  SSL_CTX_set_cert_store(*ctx, store.release());
  // Tell clients which issuers are acceptable, then insist on a certificate from one of them.
  STACK_OF(X509_NAME)* ca_names = sk_X509_NAME_new_null();
  if (ca_names == nullptr)
    return std::unexpected(TlsConfigError{K::Build, "client verifier: " + openssl_error()});
  // Subject names are duplicated because the list owns its own copies; on failure the partly built
  // list is freed.
  for (int i = 0; i < sk_X509_num(names.get()); ++i) {
    X509_NAME* n = X509_NAME_dup(X509_get_subject_name(sk_X509_value(names.get(), i)));
    if (n == nullptr || sk_X509_NAME_push(ca_names, n) <= 0) {
      X509_NAME_free(n);
      sk_X509_NAME_pop_free(ca_names, X509_NAME_free);
      return std::unexpected(TlsConfigError{K::Build, "client verifier: " + openssl_error()});
    }
  }
  // The context takes ownership of ca_names.
  SSL_CTX_set_client_CA_list(*ctx, ca_names);
  // With no callback, OpenSSL's own chain check against the CA store decides, and a client with no
  // certificate fails the handshake.
  SSL_CTX_set_verify(*ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return shared;
}

std::string openssl_error() {
  // Takes the oldest queued error and discards the rest, so the queue is empty for the next
  // operation.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  // Writes the library's text for the code, cut to fit the buffer and ending in a NUL.
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Parses a pre-shared key: after a "hex:" prefix each pair of hex digits becomes one byte, so
// "hex:0aFF" yields two bytes; any other text is taken byte for byte, so "abc" yields three.
std::expected<std::vector<std::uint8_t>, std::string> parse_psk_key(std::string_view text) {
  std::vector<std::uint8_t> key;
  if (text.starts_with("hex:")) {
    text.remove_prefix(4);
    if (text.size() % 2 != 0) return std::unexpected("a hex: key needs an even number of digits");
    auto digit = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 2) {
      const int hi = digit(text[i]);
      const int lo = digit(text[i + 1]);
      if (hi < 0 || lo < 0) {
        OPENSSL_cleanse(key.data(), key.size());
        return std::unexpected("a hex: key holds a character that is not a hex digit");
      }
      // High digit in the upper four bits: "4f" gives 4 * 16 + 15 = 79.
      key.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
  } else {
    key.assign(text.begin(), text.end());
  }
  // Both "" and "hex:" alone end up here.
  if (key.empty()) return std::unexpected("the key is empty");
  // PSK_MAX_PSK_LEN: OpenSSL refuses longer keys during the handshake, so refuse them at start instead.
  if (key.size() > 512) {
    // Wiped before the vector frees it, since the refused bytes are still key material.
    OPENSSL_cleanse(key.data(), key.size());
    return std::unexpected("the key is longer than 512 bytes");
  }
  return key;
}

}  // namespace vorlane::bridge_security
