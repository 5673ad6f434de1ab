/*
 * Runs a DTLS 1.2 server over datagrams with OpenSSL, in front of the CoAP endpoint.
 * DtlsContext::create checks the PSK and certificate options and builds one shared SSL_CTX that
 * uses stateless cookies. DtlsLayer keeps a spare listener session that answers strangers through
 * DTLSv1_listen, turns it into a per-peer connection once a cookie is echoed and the caps allow,
 * then drives handshakes and hands decrypted reads to the endpoint. seal encrypts outgoing
 * plaintext per peer, and on_timer retransmits handshake flights and ends slow handshakes and idle
 * sessions. Records go into whichever Outbox a connection's out names, so out is set around every
 * OpenSSL call that may write.
 */
#include "vorlane/bridge/daemon/dtls_layer.hpp"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "vorlane/bridge_security/tls.hpp"

namespace vorlane::bridge {

namespace {
// RFC 7252 9.1.3.1 names TLS_PSK_WITH_AES_128_CCM_8; the AES-GCM and full-tag CCM PSK suites are
// offered beside it for clients that do not have CCM_8.
constexpr const char* kPskCiphers =
    "PSK-AES128-CCM8:PSK-AES128-GCM-SHA256:PSK-AES256-GCM-SHA384:PSK-AES128-CCM:PSK-AES256-CCM";
// RFC 7252 9.1.3.3 names TLS_ECDHE_ECDSA_WITH_AES_128_CCM_8; AES-GCM with ECDSA or RSA keys beside it.
constexpr const char* kCertCiphers =
    "ECDHE-ECDSA-AES128-CCM8:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";
// How often OpenSSL's handshake retransmission timer is given a chance to fire.
constexpr auto kHandshakePoll = std::chrono::milliseconds(200);

using bridge_security::openssl_error;

// The host of an address without its port: the per-source caps count by it.
std::string host_key(const PeerAddress& peer) {
  // The key is a family tag followed by the raw address bytes, so IPv4 and IPv6 keys never
  // collide; every other family shares the key "?".
  const auto& s = peer.address.storage;
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    return std::string("4") + std::string(reinterpret_cast<const char*>(&a.sin_addr), sizeof a.sin_addr);
  }
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    return std::string("6") + std::string(reinterpret_cast<const char*>(&a.sin6_addr), sizeof a.sin6_addr);
  }
  return "?";
}

// Returns the port in host byte order, or 0 for other families.
std::uint16_t port_of(const PeerAddress& peer) {
  const auto& s = peer.address.storage;
  if (s.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(s).sin_port);
  if (s.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(s).sin6_port);
  return 0;
}

// A handshake record of epoch 0 carrying a ClientHello: a client starting over on the same address.
bool is_initial_client_hello(std::span<const std::uint8_t> d) {
  // The offsets follow the 13-byte DTLS record header: content type at byte 0, epoch at bytes 3
  // and 4, then the handshake message type as the first body byte.
  return d.size() > 13 && d[0] == 22 && d[3] == 0 && d[4] == 0 && d[13] == 1;
}
}  // namespace

// The key bytes are wiped before their storage is released.
DtlsPsk::~DtlsPsk() {
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
}

// Holds what the OpenSSL callbacks need. The SSL_CTX's app data points here, so find_psk and the
// cookie callbacks reach the PSK map and the secret through impl_of; the destructor wipes both.
struct DtlsContext::Impl {
  SSL_CTX* ctx = nullptr;
  // std::less<> lets find take the identity as a string_view without building a string.
  std::map<std::string, Bytes, std::less<>> psks;
  std::array<std::uint8_t, 32> cookie_secret{};
  bool verify_clients = false;

  ~Impl() {
    for (auto& [id, key] : psks) OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(cookie_secret.data(), cookie_secret.size());
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }
};

// One peer's OpenSSL session and where its output goes while the layer drives it.
struct DtlsLayer::Conn {
  SSL* ssl = nullptr;
  BIO* in = nullptr;  // owned by ssl
  PeerAddress peer;
  std::string host;
  // Set only while the layer calls into OpenSSL; sink_write discards output while it is null.
  Outbox* out = nullptr;
  bool established = false;
  Clock::time_point started{};
  Clock::time_point last_active{};
  // The time at which on_timer next lets OpenSSL's retransmission timer run for an unfinished
  // handshake.
  Clock::time_point next_poll{};
  // Stays empty when neither a PSK identity nor a certificate name was taken; the endpoint then
  // gets a null subject.
  std::optional<bridge_security::AuthSubject> subject;

  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
  }
};

namespace {

// Valid only because create stores the Impl as the context's app data before any session exists.
DtlsContext::Impl& impl_of(SSL* ssl) {
  return *static_cast<DtlsContext::Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}

// HMAC-SHA256 over the peer's address and port under a secret drawn at start: a peer can echo only the
// cookie sent to its own address, and the server needs to remember nothing to check it.
bool cookie_for(SSL* ssl, unsigned char* out, unsigned int* len) {
  // The Conn comes from the session's app data. For the listener, that is the spare Conn whose
  // peer listen sets just before DTLSv1_listen. For IPv4 the hashed input is 7 bytes: the tag,
  // four address bytes and the port, high byte first.
  const auto* conn = static_cast<const DtlsLayer::Conn*>(SSL_get_app_data(ssl));
  if (conn == nullptr) return false;
  std::string data = host_key(conn->peer);
  const std::uint16_t port = port_of(conn->peer);
  data.push_back(static_cast<char>(port >> 8));
  data.push_back(static_cast<char>(port & 0xFF));
  const auto& secret = impl_of(ssl).cookie_secret;
  return HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, len) != nullptr;
}

int generate_cookie(SSL* ssl, unsigned char* cookie, unsigned int* len) {
  return cookie_for(ssl, cookie, len) ? 1 : 0;
}

int verify_cookie(SSL* ssl, const unsigned char* cookie, unsigned int len) {
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int expected_len = 0;
  if (!cookie_for(ssl, expected, &expected_len)) return 0;
  // The lengths are compared first, then the bytes in constant time.
  return len == expected_len && CRYPTO_memcmp(cookie, expected, len) == 0 ? 1 : 0;
}

// A null identity, an unknown one, or a key longer than OpenSSL's buffer all return 0, which means
// no key, so the handshake fails.
unsigned int find_psk(SSL* ssl, const char* identity, unsigned char* psk, unsigned int max_len) {
  if (identity == nullptr) return 0;
  const auto& psks = impl_of(ssl).psks;
  const auto it = psks.find(std::string_view(identity));
  if (it == psks.end() || it->second.size() > max_len) return 0;
  std::memcpy(psk, it->second.data(), it->second.size());
  return static_cast<unsigned int>(it->second.size());
}

// The write side of every session: each write OpenSSL makes is one datagram for the peer. A memory BIO
// would run a flight's datagrams together, and DTLS needs their boundaries.
int sink_write(BIO* bio, const char* data, int len) {
  auto* conn = static_cast<DtlsLayer::Conn*>(BIO_get_data(bio));
  // Each call fills a new Outbox entry for the peer. Output with no outbox set is discarded but
  // still reported as fully written.
  if (conn != nullptr && conn->out != nullptr && len > 0) {
    Bytes& d = conn->out->add(conn->peer);
    d.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + len);
  }
  return len;
}

// A flush succeeds and does nothing; every other control returns 0.
long sink_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int sink_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* sink_method() {
  // The method is built once, on first use, and kept for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorlane datagram sink");
    BIO_meth_set_write(m, sink_write);
    BIO_meth_set_ctrl(m, sink_ctrl);
    BIO_meth_set_create(m, sink_create);
    return m;
  }();
  return method;
}

std::string subject_of_certificate(SSL* ssl) {
  // The common name is used first. Without one, the whole subject is used as a one-line string.
  // With no certificate the result is empty, which drive treats as no subject.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return {};
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) return cn;
  char line[512] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), line, sizeof line);
  return line;
}

}  // namespace

std::expected<std::shared_ptr<DtlsContext>, std::string> DtlsContext::create(DtlsServerOptions options) {
  auto impl = std::make_unique<Impl>();
  // Either file alone counts as asking for a certificate, so the next check can name the missing
  // half.
  const bool certificate = options.cert_file.has_value() || options.key_file.has_value();
  if (options.psks.empty() && !certificate)
    return std::unexpected(
        "coap.dtls.enabled needs a PSK (coap.dtls.psk, --dtls-psk) or a certificate "
        "(coap.dtls.cert and coap.dtls.key, --dtls-cert and --dtls-key)");
  if (certificate && (!options.cert_file || !options.key_file))
    return std::unexpected("a DTLS certificate needs both coap.dtls.cert and coap.dtls.key");
  if (options.ca_file && !certificate)
    return std::unexpected("coap.dtls.ca needs a server certificate (coap.dtls.cert and coap.dtls.key)");
  for (auto& p : options.psks) {
    if (p.identity.empty()) return std::unexpected("a DTLS PSK has an empty identity");
    if (p.key.empty()) return std::unexpected("the DTLS PSK of identity '" + p.identity + "' is empty");
    // A repeated identity is an error because the map keeps only one key per identity.
    if (!impl->psks.emplace(p.identity, p.key).second)
      return std::unexpected("DTLS PSK identity '" + p.identity + "' is configured twice");
  }
  // Stale errors are cleared so that openssl_error reports the failure of this call.
  ERR_clear_error();
  impl->ctx = SSL_CTX_new(DTLS_server_method());
  if (impl->ctx == nullptr) return std::unexpected("OpenSSL: " + openssl_error());
  SSL_CTX* ctx = impl->ctx;
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1)
    return std::unexpected("OpenSSL: " + openssl_error());
  // SSL_OP_NO_QUERY_MTU makes OpenSSL use the MTU that new_listener sets on each session. Cookie
  // exchange makes DTLSv1_listen demand an echoed cookie before a session is created.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_COOKIE_EXCHANGE | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  // No session cache: a resumed session would carry no PSK identity or certificate to authorize by.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // impl_of depends on this in every callback, so it must be set before any session is created.
  SSL_CTX_set_app_data(ctx, impl.get());
  SSL_CTX_set_cookie_generate_cb(ctx, generate_cookie);
  SSL_CTX_set_cookie_verify_cb(ctx, verify_cookie);
  // A fresh secret is drawn at each start, so cookies issued before a restart no longer verify.
  if (RAND_bytes(impl->cookie_secret.data(), static_cast<int>(impl->cookie_secret.size())) != 1)
    return std::unexpected("OpenSSL: no random bytes for the cookie secret: " + openssl_error());

  std::string ciphers;
  // The cipher list holds the PSK suites only when PSKs are configured and the certificate suites
  // only with a certificate, joined by a colon when both are present.
  if (!impl->psks.empty()) {
    SSL_CTX_set_psk_server_callback(ctx, find_psk);
    ciphers = kPskCiphers;
  }
  if (certificate) {
    auto chain = bridge_security::read_certs(*options.cert_file);
    if (!chain) return std::unexpected("coap.dtls.cert: " + chain.error().message());
    auto key = bridge_security::read_private_key(*options.key_file);
    if (!key) return std::unexpected("coap.dtls.key: " + key.error().message());
    // The first certificate in the file is the server's own and the rest form its chain. OpenSSL
    // takes its own reference, so each parsed X509 is freed here.
    for (std::size_t i = 0; i < chain->size(); ++i) {
      const unsigned char* p = (*chain)[i].data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>((*chain)[i].size()));
      if (cert == nullptr) return std::unexpected("coap.dtls.cert: not a certificate: " + openssl_error());
      const int ok = i == 0 ? SSL_CTX_use_certificate(ctx, cert) : SSL_CTX_add1_chain_cert(ctx, cert);
      X509_free(cert);
      if (ok != 1) return std::unexpected("coap.dtls.cert: " + openssl_error());
    }
    const unsigned char* p = key->der.data();
    EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key->der.size()));
    if (pkey == nullptr) return std::unexpected("coap.dtls.key: not a usable private key");
    const int used = SSL_CTX_use_PrivateKey(ctx, pkey);
    EVP_PKEY_free(pkey);
    // The queue is cleared on both paths, so a mismatch yields one plain message rather than
    // OpenSSL's.
    ERR_clear_error();
    if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      ERR_clear_error();
      return std::unexpected("coap.dtls.key does not match the certificate of coap.dtls.cert");
    }
    if (options.ca_file) {
      auto cas = bridge_security::read_certs(*options.ca_file);
      if (!cas) return std::unexpected("coap.dtls.ca: " + cas.error().message());
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      // Each CA goes into the verify store and, by subject name, into the list of acceptable CAs
      // sent to clients.
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      for (const auto& der : *cas) {
        const unsigned char* q = der.data();
        X509* ca = d2i_X509(nullptr, &q, static_cast<long>(der.size()));
        if (ca == nullptr || X509_STORE_add_cert(store, ca) != 1) {
          X509_free(ca);
          sk_X509_NAME_pop_free(names, X509_NAME_free);
          return std::unexpected("coap.dtls.ca: " + openssl_error());
        }
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
        X509_free(ca);
      }
      SSL_CTX_set_client_CA_list(ctx, names);
      // With a CA file, a client without a certificate that verifies fails the handshake, and
      // verify_clients lets drive take the certificate name as the subject.
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      impl->verify_clients = true;
    }
    ciphers += ciphers.empty() ? kCertCiphers : std::string(":") + kCertCiphers;
  }
  // A non-empty configured cipher string replaces the built list entirely.
  if (options.ciphers && !options.ciphers->empty()) ciphers = *options.ciphers;
  if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
    ERR_clear_error();
    return std::unexpected("coap.dtls.ciphers: no cipher known to OpenSSL in '" + ciphers + "'");
  }
  std::shared_ptr<DtlsContext> out(new DtlsContext());
  out->impl_ = std::move(impl);
  return out;
}

DtlsContext::~DtlsContext() = default;

// Sets the help text, then registers the two gauges and three counters that the layer updates.
DtlsMetrics DtlsMetrics::register_in(monitor::Registry& r) {
  r.set_help("vorlane_coap_dtls_handshakes_active", "DTLS handshakes under way (cookie echoed)");
  r.set_help("vorlane_coap_dtls_sessions_active", "Established DTLS sessions");
  r.set_help("vorlane_coap_dtls_cookies_sent_total",
             "HelloVerifyRequests sent to ClientHellos without a valid cookie");
  r.set_help("vorlane_coap_dtls_handshake_failures_total", "DTLS handshakes that failed or timed out");
  r.set_help("vorlane_coap_dtls_refused_total", "DTLS handshakes refused because a session cap was met");
  DtlsMetrics m;
  m.handshakes = r.gauge("vorlane_coap_dtls_handshakes_active");
  m.sessions = r.gauge("vorlane_coap_dtls_sessions_active");
  m.cookies_sent = r.counter("vorlane_coap_dtls_cookies_sent_total");
  m.handshake_failures = r.counter("vorlane_coap_dtls_handshake_failures_total");
  m.refused = r.counter("vorlane_coap_dtls_refused_total");
  return m;
}

DtlsLayer::DtlsLayer(std::shared_ptr<const DtlsContext> context, DtlsLimits limits, DtlsMetrics metrics)
    : context_(std::move(context)), limits_(limits), metrics_(std::move(metrics)) {
  // The buffer is as large as any UDP datagram, so one SSL_read has room for whatever a single
  // record decrypts to.
  read_buffer_.resize(65536);
  // A spare session is ready before the first stranger arrives; listen makes a new one whenever
  // the spare is used or spoiled.
  listener_ = new_listener();
}

DtlsLayer::~DtlsLayer() = default;

// Returns null if OpenSSL cannot allocate; listen then tries again on the next handshake datagram.
std::unique_ptr<DtlsLayer::Conn> DtlsLayer::new_listener() {
  auto conn = std::make_unique<Conn>();
  conn->ssl = SSL_new(context_->impl().ctx);
  if (conn->ssl == nullptr) return nullptr;
  conn->in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(sink_method());
  if (conn->in == nullptr || out == nullptr) {
    BIO_free(conn->in);
    BIO_free(out);
    conn->in = nullptr;
    return nullptr;
  }
  // An empty input is "no datagram yet", not the end of the stream.
  BIO_set_mem_eof_return(conn->in, -1);
  // The sink BIO and the SSL app data both point at this Conn. It lives behind a unique_ptr, so
  // its address stays the same when it moves into conns_.
  BIO_set_data(out, conn.get());
  SSL_set_bio(conn->ssl, conn->in, out);
  SSL_set_app_data(conn->ssl, conn.get());
  SSL_set_mtu(conn->ssl, static_cast<long>(limits_.mtu));
  return conn;
}

// Globally, handshakes count against limits_.handshakes, and handshakes plus sessions against
// limits_.sessions; the per-host counts are checked the same way. With sessions at 10, 3
// handshakes and 7 sessions refuse a new peer.
bool DtlsLayer::admit(const std::string& host) const {
  if (handshakes_ >= limits_.handshakes || handshakes_ + established_ >= limits_.sessions) return false;
  const auto it = per_address_.find(host);
  if (it == per_address_.end()) return true;
  return it->second.handshakes < limits_.handshakes_per_address &&
         it->second.handshakes + it->second.sessions < limits_.sessions_per_address;
}

void DtlsLayer::on_datagram(const PeerAddress& peer, std::span<const std::uint8_t> datagram,
                            Clock::time_point now, CoapEndpoint& endpoint, Outbox& plain, Outbox& wire) {
  if (datagram.empty()) return;
  const auto it = conns_.find(peer);
  // An established peer that sends a fresh epoch-0 ClientHello goes back through the cookie check
  // instead of into its old session.
  if (it == conns_.end() || (it->second->established && is_initial_client_hello(datagram))) {
    listen(peer, datagram, now, endpoint, plain, wire);
    return;
  }
  Conn& c = *it->second;
  c.last_active = now;
  (void)BIO_reset(c.in);
  if (BIO_write(c.in, datagram.data(), static_cast<int>(datagram.size())) <= 0) return;
  drive(c, now, endpoint, plain, wire);
}

void DtlsLayer::listen(const PeerAddress& peer, std::span<const std::uint8_t> datagram, Clock::time_point now,
                       CoapEndpoint& endpoint, Outbox& plain, Outbox& wire) {
  // Only a handshake record can start a session; everything else from a stranger costs nothing.
  if (datagram.size() < 13 || datagram[0] != 22) return;
  if (!listener_) {
    listener_ = new_listener();
    if (!listener_) return;
  }
  Conn& l = *listener_;
  // peer is set before DTLSv1_listen so the cookie callbacks hash this sender's address.
  l.peer = peer;
  (void)BIO_reset(l.in);
  if (BIO_write(l.in, datagram.data(), static_cast<int>(datagram.size())) <= 0) return;
  // Comparing the wire size before and after shows whether the listener wrote anything, such as a
  // HelloVerifyRequest.
  const std::size_t before = wire.size();
  l.out = &wire;
  ERR_clear_error();
  BIO_ADDR* client = BIO_ADDR_new();
  // DTLSv1_listen returns above 0 only for a ClientHello with a valid cookie. The client address
  // it fills in is not used, because the peer is already known.
  const int r = DTLSv1_listen(l.ssl, client);
  BIO_ADDR_free(client);
  l.out = nullptr;
  (void)BIO_reset(l.in);
  ERR_clear_error();
  if (r <= 0) {
    // Any output from a failed listen is counted as a cookie sent.
    if (wire.size() > before && metrics_.cookies_sent) metrics_.cookies_sent->inc();
    return;
  }
  const std::string host = host_key(peer);
  if (const auto old = conns_.find(peer); old != conns_.end()) {
    // The same address and port proved itself with a fresh cookie: the client started over.
    close(peer, endpoint, nullptr, false);
  }
  // After a successful listen the spare has already begun this client's handshake, so a refusal
  // replaces it instead of reusing it.
  if (!admit(host)) {
    if (metrics_.refused) metrics_.refused->inc();
    listener_ = new_listener();
    return;
  }
  // The listener's session becomes the peer's connection, keeping the state DTLSv1_listen left it
  // in, and a new spare takes its place.
  std::unique_ptr<Conn> conn = std::move(listener_);
  listener_ = new_listener();
  conn->host = host;
  conn->started = now;
  conn->last_active = now;
  conn->next_poll = now + kHandshakePoll;
  ++handshakes_;
  ++per_address_[host].handshakes;
  if (metrics_.handshakes) metrics_.handshakes->add(1);
  Conn& c = *conn;
  conns_.emplace(peer, std::move(conn));
  // The timer is asked to wake at the earlier of the first poll and the handshake timeout.
  consider_deadline(std::min(c.next_poll, now + limits_.handshake_timeout));
  drive(c, now, endpoint, plain, wire);
}

// Sends everything OpenSSL writes to wire; decrypted datagrams go to the endpoint with plain as
// the outbox for its replies.
void DtlsLayer::drive(Conn& c, Clock::time_point now, CoapEndpoint& endpoint, Outbox& plain, Outbox& wire) {
  c.out = &wire;
  ERR_clear_error();
  if (!c.established) {
    const int r = SSL_do_handshake(c.ssl);
    if (r != 1) {
      const int e = SSL_get_error(c.ssl, r);
      ERR_clear_error();
      c.out = nullptr;
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.next_poll = now + kHandshakePoll;
        return;
      }
      // A wrong key or an unknown identity: the alert OpenSSL wrote has gone to wire already.
      if (metrics_.handshake_failures) metrics_.handshake_failures->inc();
      close(c.peer, endpoint, nullptr, false);
      return;
    }
    // Completion moves one count from handshakes to sessions, both globally and for the host, and
    // starts the idle deadline.
    c.established = true;
    --handshakes_;
    auto& counts = per_address_[c.host];
    --counts.handshakes;
    ++counts.sessions;
    ++established_;
    if (metrics_.handshakes) metrics_.handshakes->add(-1);
    if (metrics_.sessions) metrics_.sessions->add(1);
    consider_deadline(now + limits_.idle_timeout);
    // A non-empty PSK identity wins; a certificate name is taken only when the context verifies
    // clients.
    if (const char* identity = SSL_get_psk_identity(c.ssl); identity != nullptr && *identity != '\0') {
      c.subject = bridge_security::AuthSubject::new_(identity);
    } else if (context_->impl().verify_clients) {
      if (std::string s = subject_of_certificate(c.ssl); !s.empty())
        c.subject = bridge_security::AuthSubject::new_(s);
    }
  }
  // Reads every record the current datagram yields, handing each to the endpoint with the
  // session's subject.
  for (;;) {
    const int n = SSL_read(c.ssl, read_buffer_.data(), static_cast<int>(read_buffer_.size()));
    if (n > 0) {
      endpoint.on_datagram(c.peer,
                           std::span<const std::uint8_t>(read_buffer_.data(), static_cast<std::size_t>(n)),
                           now, plain, false, c.subject ? &*c.subject : nullptr);
      continue;
    }
    const int e = SSL_get_error(c.ssl, n);
    ERR_clear_error();
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
    // close_notify answers with one of ours; a fatal alert or error ends the session without.
    const PeerAddress peer = c.peer;
    // SSL_ERROR_ZERO_RETURN means the peer sent close_notify.
    close(peer, endpoint, e == SSL_ERROR_ZERO_RETURN ? &wire : nullptr, e == SSL_ERROR_ZERO_RETURN);
    return;
  }
  c.out = nullptr;
}

// Does nothing for a peer with no connection. The wire and notify arguments only matter for an
// established session.
void DtlsLayer::close(const PeerAddress& peer, CoapEndpoint& endpoint, Outbox* wire, bool notify) {
  const auto it = conns_.find(peer);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  // Our close_notify goes out only when asked, given an outbox, and the session is established.
  if (notify && wire != nullptr && c.established) {
    c.out = wire;
    ERR_clear_error();
    (void)SSL_shutdown(c.ssl);
    ERR_clear_error();
    c.out = nullptr;
  }
  auto counts = per_address_.find(c.host);
  if (c.established) {
    --established_;
    if (counts != per_address_.end()) --counts->second.sessions;
    if (metrics_.sessions) metrics_.sessions->add(-1);
    // Observations, uploads and retransmissions belong to the session: a new one starts clean.
    endpoint.forget_peer(peer);
  } else {
    --handshakes_;
    if (counts != per_address_.end()) --counts->second.handshakes;
    if (metrics_.handshakes) metrics_.handshakes->add(-1);
  }
  // A host entry is removed once both of its counts reach zero, so per_address_ holds only hosts
  // that are in use.
  if (counts != per_address_.end() && counts->second.handshakes == 0 && counts->second.sessions == 0)
    per_address_.erase(counts);
  conns_.erase(it);
}

// Plaintext for a peer without an established session is dropped, since plain is cleared in every
// case.
void DtlsLayer::seal(Outbox& plain, Outbox& wire, Clock::time_point now) {
  for (auto& item : plain.items()) {
    const auto it = conns_.find(item.peer);
    if (it == conns_.end() || !it->second->established) continue;
    Conn& c = *it->second;
    c.out = &wire;
    c.last_active = now;
    // The records of a notification carry its sample's mark, so that the sender can settle it.
    wire.mark(item.sample);
    ERR_clear_error();
    (void)SSL_write(c.ssl, item.bytes.data(), static_cast<int>(item.bytes.size()));
    ERR_clear_error();
    // The mark goes back to 0 so later records carry none.
    wire.mark(0);
    c.out = nullptr;
  }
  plain.clear();
}

void DtlsLayer::on_timer(Clock::time_point now, CoapEndpoint& endpoint, Outbox& wire) {
  // Returns early until the stored deadline has passed; with no deadline set, nothing runs.
  if (const auto next = next_deadline(); !next || now < *next) return;
  std::vector<std::pair<PeerAddress, bool>> ending;  // peer, idle (else a failed handshake)
  // The deadline is cleared and rebuilt from what each remaining connection still waits for.
  next_deadline_.reset();
  auto consider = [&](Clock::time_point t) { consider_deadline(t); };
  for (auto& [peer, conn] : conns_) {
    Conn& c = *conn;
    if (c.established) {
      // With a 60 s idle_timeout and last_active 50 s ago, the session stays and offers a deadline
      // 10 s from now.
      if (now - c.last_active >= limits_.idle_timeout) {
        ending.emplace_back(peer, true);
      } else {
        consider(c.last_active + limits_.idle_timeout);
      }
      continue;
    }
    if (now - c.started >= limits_.handshake_timeout) {
      ending.emplace_back(peer, false);
      continue;
    }
    if (now >= c.next_poll) {
      // OpenSSL keeps the retransmission timer of its last flight; this gives it the chance to fire.
      c.out = &wire;
      ERR_clear_error();
      const int r = DTLSv1_handle_timeout(c.ssl);
      ERR_clear_error();
      c.out = nullptr;
      // A negative result is a fatal handshake error and is handled like a timeout.
      if (r < 0) {
        ending.emplace_back(peer, false);
        continue;
      }
      c.next_poll = now + kHandshakePoll;
    }
    consider(std::min(c.next_poll, c.started + limits_.handshake_timeout));
  }
  // Closing happens after the loop because close erases from conns_, which the loop walks.
  for (const auto& [peer, idle] : ending) {
    if (!idle && metrics_.handshake_failures) metrics_.handshake_failures->inc();
    // Idle sessions are closed with a close_notify; failed handshakes are counted and closed
    // without one.
    close(peer, endpoint, &wire, idle);
  }
}

std::optional<Clock::time_point> DtlsLayer::next_deadline() const {
  return next_deadline_;
}

}  // namespace vorlane::bridge
