/*
 * Tests the TLS side of the bridge security code: reading certificate chains and private keys from
 * PEM files, the error kind and text for bad input, building server configurations with and
 * without client authentication, real handshakes against openssl s_client on loopback, and how
 * build_ctx reacts to each mix of TLS settings. The fixture makes all key and certificate files
 * once per suite in a shared temporary directory, and the tests only read them.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <thread>

#include "openssl_cli.hpp"
#include "vorlane/bridge_security/ctx.hpp"
#include "vorlane/bridge_security/tls.hpp"

namespace vorlane::bridge_security {
namespace {
using test::openssl;
using test::read_file;

// A CA, a server and a client certificate under it, a stranger's self-signed client certificate and keys in
// each PEM form, made once for the suite.
class Tls : public ::testing::Test {
 protected:
  // This runs once before the suite's first test. A failing openssl step records a failure but
  // setup continues, so later tests fail on the missing files.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    // With -nodes each generated P-256 key is written unencrypted, so the readers under test need
    // no passphrase.
    const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> args) {
      // The options go in after the first argument so that "req" stays first, because openssl
      // takes the first argument as the subcommand.
      args.insert(args.begin() + 1, ec.begin(), ec.end());
      openssl(args);
    };
    req({"req", "-x509", "-keyout", p("ca.key"), "-out", p("ca.pem"), "-subj", "/CN=test-ca", "-days", "2"});
    // The server and client requests are both signed by the CA made just above, so that CA must
    // exist first. -CAcreateserial creates the serial file that signing needs.
    for (const std::string who : {"server", "client"}) {
      req({"req", "-keyout", p(who + ".key"), "-out", p(who + ".csr"), "-subj", "/CN=test-" + who});
      openssl({"x509", "-req", "-in", p(who + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
               "-CAcreateserial", "-out", p(who + ".pem"), "-days", "2"});
    }
    // This certificate has the same CN as the real client but is self-signed. Only its issuer
    // differs, so the handshake test shows that the chain is checked, not the name.
    req({"req", "-x509", "-keyout", p("rogue.key"), "-out", p("rogue.pem"), "-subj", "/CN=test-client",
         "-days", "2"});
    // -traditional writes a PKCS#1 RSA key. Together with the SEC1 key below and the PKCS#8 keys
    // from req, this covers each format the key reader accepts.
    openssl({"genrsa", "-traditional", "-out", p("rsa1.key"), "2048"});
    openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", p("sec1.key")});
    // The leaf comes first and the CA second. ReadCertificates checks both positions against these
    // files.
    dir_->write("chain.pem", read_file(p("server.pem")) + read_file(p("ca.pem")));
    dir_->write("two-keys.pem", read_file(p("server.key")) + read_file(p("client.key")));
    // The key comes before the certificate, so each reader has to skip a block of the other kind.
    dir_->write("key-then-cert.pem", read_file(p("sec1.key")) + read_file(p("server.pem")));
    dir_->write("garbled.pem",
                "-----BEGIN CERTIFICATE-----\n!!!!not base64!!!!\n-----END CERTIFICATE-----\n");
    dir_->write("empty.pem", "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // p("") gives the directory itself with a trailing separator. The "Is a directory" cases rely on
  // this.
  static std::string p(const std::string& name) { return (dir_->path() / name).string(); }
  static inline testing::TempDir* dir_ = nullptr;
};

TEST_F(Tls, ReadCertificates) {
  auto one = read_certs(p("server.pem"));
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->size(), 1u);
  auto chain = read_certs(p("chain.pem"));
  ASSERT_TRUE(chain) << chain.error().message();
  ASSERT_EQ(chain->size(), 2u);
  // The chain keeps the file order: the leaf first, then the CA.
  EXPECT_EQ(chain->at(0), one->at(0));
  EXPECT_EQ(chain->at(1), read_certs(p("ca.pem"))->at(0));
  // Other PEM items before a certificate are skipped.
  EXPECT_EQ(read_certs(p("key-then-cert.pem")).value(), *one);

  struct Case {
    std::string file;
    TlsConfigError::Kind kind;
    std::string text_prefix;
  };
  const Case failures[] = {
      {"server.key", TlsConfigError::Kind::NoCertificate, "PEM had no CERTIFICATE block"},
      {"empty.pem", TlsConfigError::Kind::NoCertificate, "PEM had no CERTIFICATE block"},
      {"missing.pem", TlsConfigError::Kind::CertRead,
       "cert file read: " + p("missing.pem") + ": No such file or directory"},
      {"garbled.pem", TlsConfigError::Kind::CertRead, "cert file read: "},
      // Opens, but reading fails: a read error, not an empty file.
      {"", TlsConfigError::Kind::CertRead, "cert file read: " + p("") + ": Is a directory"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.file);
    const auto r = read_certs(p(c.file));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_TRUE(r.error().message().starts_with(c.text_prefix)) << r.error().message();
    // Every failure message must hold more than the bare prefix, even for garbled.pem, whose
    // expected prefix is only "cert file read: ".
    EXPECT_GT(r.error().message().size(), std::string("cert file read: ").size());
  }
}

TEST_F(Tls, ReadPrivateKeys) {
  struct Case {
    std::string file;
    PrivateKeyDer::Format format;
  };
  const Case cases[] = {
      {"server.key", PrivateKeyDer::Format::Pkcs8},
      {"rsa1.key", PrivateKeyDer::Format::Pkcs1},
      {"sec1.key", PrivateKeyDer::Format::Sec1},
      {"key-then-cert.pem", PrivateKeyDer::Format::Sec1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto k = read_private_key(p(c.file));
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ(k->format, c.format);
    EXPECT_FALSE(k->der.empty());
  }
  // When a file holds two keys, the first one is used. Its DER equals server.key's and differs
  // from client.key's.
  const auto first = read_private_key(p("two-keys.pem"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->der, read_private_key(p("server.key"))->der);
  EXPECT_NE(first->der, read_private_key(p("client.key"))->der);

  EXPECT_EQ(read_private_key(p("server.pem")).error().message(), "PEM had no PKCS#8 / RSA / EC private key");
  EXPECT_EQ(read_private_key(p("missing.key")).error().message(),
            "key file read: " + p("missing.key") + ": No such file or directory");
  EXPECT_EQ(read_private_key(p("")).error().message(), "key file read: " + p("") + ": Is a directory");
}

TEST_F(Tls, ServerConfigurationFailures) {
  struct Case {
    std::string cert, key;
    std::optional<std::string> ca;
    std::string text_prefix;
  };
  const Case cases[] = {
      {"server.key", "server.key", {}, "PEM had no CERTIFICATE block"},
      {"server.pem", "server.pem", {}, "PEM had no PKCS#8 / RSA / EC private key"},
      {"server.pem", "missing.key", {}, "key file read: "},
      {"server.pem", "client.key", {}, "OpenSSL: "},  // key does not belong to the certificate
      {"server.pem", "server.key", "server.key", "PEM had no CERTIFICATE block"},
      {"server.pem", "server.key", "missing.pem", "cert file read: "},
      {"missing.pem", "missing.key", "missing.pem", "cert file read: "},  // the certificate is read first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.key + " " + c.ca.value_or(""));
    // Whether a CA file is given decides which loader runs: with one, the loader that demands
    // client certificates; without, the plain one.
    const auto r = c.ca ? load_server_config_with_client_auth(p(c.cert), p(c.key), p(*c.ca))
                        : load_server_config(p(c.cert), p(c.key));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.text_prefix)) << r.error().message();
  }
}

// Accepts one TLS connection with the configuration while openssl s_client connects; returns the peer
// certificate's common name, "" for no certificate, or nullopt when the handshake failed.
std::optional<std::string> handshake(const TlsServerConfig& config,
                                     const std::vector<std::string>& client_args) {
  // The address is value-initialised, so sin_port is 0 and the kernel picks a free port.
  // getsockname then reads that port back for the client command line.
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "cannot listen on loopback";
    return std::nullopt;
  }
  std::optional<std::string> result;
  // The poll waits up to 10 s, so the thread ends even when s_client never connects.
  std::jthread server([&] {
    pollfd pfd{lfd, POLLIN, 0};
    if (::poll(&pfd, 1, 10000) != 1) return;
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    // The receive timeout bounds the reads inside SSL_accept if the client stalls mid-handshake.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(config.get());
    SSL_set_fd(ssl, fd);
    // result is set only after a successful accept, so a refused client leaves it nullopt. ""
    // means the handshake succeeded with no peer certificate.
    if (SSL_accept(ssl) == 1) {
      result = "";
      // SSL_get1_peer_certificate returns a new reference, which X509_free releases.
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        char cn[256] = {};
        // The buffer is zeroed first, so a name without a CN leaves "". A longer CN is cut to fit
        // 256 bytes with its NUL.
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        result = cn;
        X509_free(peer);
      }
      // The server sends a short reply and a close_notify before the socket is closed.
      SSL_write(ssl, "ok\n", 3);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
  });
  std::vector<std::string> argv{"openssl", "s_client", "-connect",
                                "127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
  argv.insert(argv.end(), client_args.begin(), client_args.end());
  testing::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(15);
  // The client's exit status is ignored; only the server side decides the result. The 15 s limit
  // is longer than the server's 10 s poll.
  testing::run_process(argv, opts);
  // The join must come before result is returned, because the server thread writes result by
  // reference.
  server.join();
  ::close(lfd);
  return result;
}

TEST_F(Tls, HandshakesWithOpensslClient) {
  // chain.pem sends the leaf with its CA, while the mutual configuration below sends the leaf
  // alone.
  auto plain = load_server_config(p("chain.pem"), p("server.key"));
  ASSERT_TRUE(plain) << plain.error().message();
  auto mutual = load_server_config_with_client_auth(p("server.pem"), p("server.key"), p("ca.pem"));
  ASSERT_TRUE(mutual) << mutual.error().message();
  // Both flags must be set: the peer is verified, and a peer with no certificate is refused.
  EXPECT_EQ(SSL_CTX_get_verify_mode(mutual->get()), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);

  // -verify_return_error makes s_client abort when the server chain does not verify against
  // ca.pem, so every case also tests the server's certificate.
  const std::vector<std::string> trust{"-CAfile", p("ca.pem"), "-verify_return_error"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), trust.begin(), trust.end());
    return extra;
  };
  struct Case {
    const char* name;
    const TlsServerConfig* config;
    std::vector<std::string> client;
    std::optional<std::string> peer;
  };
  // Only a client certificate issued by the test CA yields its CN. Under mutual auth, a missing
  // certificate and the rogue one with the same CN both fail the handshake.
  const Case cases[] = {
      {"no client auth", &*plain, with({}), ""},
      {"client certificate", &*mutual, with({"-cert", p("client.pem"), "-key", p("client.key")}),
       "test-client"},
      {"no client certificate", &*mutual, with({}), std::nullopt},
      {"certificate of another issuer", &*mutual, with({"-cert", p("rogue.pem"), "-key", p("rogue.key")}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handshake(*c.config, c.client), c.peer);
  }
}

TEST_F(Tls, SecurityContextLoadsTheServerConfiguration) {
  struct Case {
    std::optional<std::string> cert, key, ca;
    std::optional<std::string> error;
  };
  // The cases are: nothing set, cert and key, cert, key and CA, then two half-set pairs, an
  // unreadable key and a CA file without certificates. A CA alone with no key still counts as
  // half-set.
  const Case cases[] = {
      {{}, {}, {}, {}},
      {"server.pem", "server.key", {}, {}},
      {"server.pem", "server.key", "ca.pem", {}},
      {"server.pem", {}, {}, "tls: OpenSSL: tls_cert and tls_key must be set together"},
      {{}, "server.key", "ca.pem", "tls: OpenSSL: tls_cert and tls_key must be set together"},
      {"server.pem",
       "missing.key",
       {},
       "tls: key file read: " + p("missing.key") + ": No such file or directory"},
      {"server.pem", "server.key", "server.key", "tls: PEM had no CERTIFICATE block"},
  };
  // This maps a fixture file name to its full path and keeps an absent setting absent.
  auto path = [&](const std::optional<std::string>& f) { return f ? std::optional(p(*f)) : std::nullopt; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert.value_or("-") + " " + c.key.value_or("-") + " " + c.ca.value_or("-"));
    SecurityConfig config;
    // Each case varies only the three TLS fields.
    config.mode = "none";
    config.tls_cert = path(c.cert);
    config.tls_key = path(c.key);
    config.tls_client_ca = path(c.ca);
    const auto ctx = build_ctx(config);
    if (c.error) {
      ASSERT_FALSE(ctx);
      EXPECT_EQ(ctx.error().kind, SecurityError::Kind::Tls);
      // build_ctx adds "tls: " before the loader's own text. A half-set pair is reported under the
      // "OpenSSL: " prefix.
      EXPECT_EQ(ctx.error().message(), *c.error);
    } else {
      ASSERT_TRUE(ctx) << ctx.error().message();
      // A TLS configuration is built exactly when a certificate was given, because every case with
      // a certificate but no key is expected to fail.
      EXPECT_EQ(ctx->tls.has_value(), c.cert.has_value());
    }
  }
}

}  // namespace
}  // namespace vorlane::bridge_security
