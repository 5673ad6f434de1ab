/*
 * Builds the OpenSSL DTLS 1.2 client context in PSK or certificate mode, and the per-socket
 * sessions that run over a memory-only BIO instead of a socket. The BIO reads the single datagram
 * that receive() places in in_. It appends every write OpenSSL makes to the outbox as its own
 * record, so the caller sends the outbox after handshake, handle_timeout, seal or close_notify.
 * The context stores a pointer to itself as the SSL_CTX app data, which the PSK callback reads
 * during each handshake. A failure keeps OpenSSL's error text and moves the session to Failed.
 */
#include "vorlane/bench/dtls_client.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

#include "vorlane/bridge_security/tls.hpp"

namespace vorlane::bench {
namespace {

// The suites the daemon offers: CCM_8 as RFC 7252 names them first, GCM and full-tag CCM beside them.
constexpr const char* kPskCiphers =
    "PSK-AES128-CCM8:PSK-AES128-GCM-SHA256:PSK-AES256-GCM-SHA384:PSK-AES128-CCM:PSK-AES256-CCM";
// Certificate mode offers only ECDHE suites: ECDSA with CCM8 and GCM first, then RSA with GCM.
constexpr const char* kCertCiphers =
    "ECDHE-ECDSA-AES128-CCM8:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384";

}  // namespace

// Splits at the first colon, so the identity cannot contain a colon while the key text may. For
// example, "dev:hex:0a0b" gives identity "dev" and key text "hex:0a0b" for parse_psk_key. A key
// error is reported before the identity length is checked.
std::expected<DtlsClientOptions, std::string> parse_dtls_psk(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::unexpected(std::string("--dtls-psk needs IDENTITY:KEY"));
  DtlsClientOptions o;
  o.psk_identity = std::string(text.substr(0, colon));
  auto key = bridge_security::parse_psk_key(text.substr(colon + 1));
  if (!key) return std::unexpected(key.error());
  o.psk_key = std::move(*key);
  // PSK_MAX_IDENTITY_LEN
  if (o.psk_identity.size() > 128)
    return std::unexpected(std::string("the DTLS PSK identity is longer than 128 bytes"));
  return o;
}

unsigned int DtlsClientContext::psk_client(SSL* ssl, const char*, char* identity, unsigned int max_identity,
                                           unsigned char* psk, unsigned int max_psk) {
  const auto* self = static_cast<const DtlsClientContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  // The +1 is needed because the identity is copied with its terminating NUL. Returning 0 supplies
  // no PSK, which makes the handshake fail.
  if (self->identity_.size() + 1 > max_identity || self->key_.size() > max_psk) return 0;
  std::memcpy(identity, self->identity_.c_str(), self->identity_.size() + 1);
  std::memcpy(psk, self->key_.data(), self->key_.size());
  return static_cast<unsigned int>(self->key_.size());
}

std::expected<std::shared_ptr<DtlsClientContext>, std::string> DtlsClientContext::create(
    const DtlsClientOptions& o) {
  const bool psk = !o.psk_identity.empty();
  // The comparison is true both when both modes are given and when neither is, so exactly one mode
  // is required.
  if (psk == !o.ca_file.empty())
    return std::unexpected(std::string("DTLS needs exactly one of a PSK and a CA file"));
  std::shared_ptr<DtlsClientContext> c(new DtlsClientContext());
  // Empties the error queue so that a failure message carries only what the following calls add.
  ERR_clear_error();
  c->ctx_ = SSL_CTX_new(DTLS_client_method());
  if (c->ctx_ == nullptr) return std::unexpected("OpenSSL: " + bridge_security::openssl_error());
  SSL_CTX* ctx = c->ctx_;
  if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1)
    return std::unexpected("OpenSSL: " + bridge_security::openssl_error());
  // Every handshake is a full one: no tickets, no cached sessions to resume.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  // No MTU is queried from the BIO, which has no socket, so the value DtlsSession::create sets is
  // used.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The raw pointer is what psk_client casts back to reach identity_ and key_.
  SSL_CTX_set_app_data(ctx, c.get());
  if (psk) {
    c->identity_ = o.psk_identity;
    c->key_ = o.psk_key;
    SSL_CTX_set_psk_client_callback(ctx, psk_client);
    if (SSL_CTX_set_cipher_list(ctx, kPskCiphers) != 1)
      return std::unexpected("OpenSSL: " + bridge_security::openssl_error());
  } else {
    if (SSL_CTX_load_verify_locations(ctx, o.ca_file.c_str(), nullptr) != 1)
      return std::unexpected("--dtls-cert-ca " + o.ca_file + ": " + bridge_security::openssl_error());
    // Without a verify callback, a chain that does not verify against ca_file fails the handshake.
    // No host name is set here.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_cipher_list(ctx, kCertCiphers) != 1)
      return std::unexpected("OpenSSL: " + bridge_security::openssl_error());
  }
  return c;
}

DtlsClientContext::~DtlsClientContext() {
  // Wipes the key copy before the vector releases its memory.
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

DtlsOutbox::DtlsOutbox(std::size_t reserve_bytes, std::size_t reserve_records) {
  bytes_.reserve(reserve_bytes);
  spans_.reserve(reserve_records);
}

void DtlsOutbox::append(const std::uint8_t* data, std::size_t len) {
  // Stores an offset rather than a pointer because insert may reallocate bytes_. record() turns
  // the offset into an iovec on demand.
  spans_.emplace_back(bytes_.size(), len);
  bytes_.insert(bytes_.end(), data, data + len);
}

// The read side hands OpenSSL the one datagram being received, whole (DTLS needs its boundaries);
// without one it asks OpenSSL to wait for the next.
int DtlsSession::bio_read(BIO* bio, char* data, int len) {
  auto* s = static_cast<DtlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // Returning -1 with retry-read set makes SSL_do_handshake or SSL_read report WANT_READ, which
  // their callers treat as waiting for the next datagram.
  if (s->in_.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const std::size_t n = std::min<std::size_t>(s->in_.size(), static_cast<std::size_t>(len));
  std::memcpy(data, s->in_.data(), n);
  // Emptying in_ makes a second read within the same receive() wait instead of replaying the
  // datagram. A datagram longer than len is cut to len.
  s->in_ = {};
  return static_cast<int>(n);
}

// Each write OpenSSL makes is one datagram for the server.
int DtlsSession::bio_write(BIO* bio, const char* data, int len) {
  auto* s = static_cast<DtlsSession*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // Zero-length writes add no record. Returning len tells OpenSSL the whole write was taken.
  if (len > 0) s->out_.append(reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
  return len;
}

long DtlsSession::bio_ctrl(BIO*, int cmd, long, void*) {
  // Records are already in the outbox, so a flush succeeds as a no-op. Every other control returns
  // 0.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* DtlsSession::bio_method() {
  // Built once and shared by every session's BIO.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorlane bench datagram");
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    // Without setting init, OpenSSL treats the BIO as uninitialised and refuses I/O through it.
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

std::expected<std::unique_ptr<DtlsSession>, std::string> DtlsSession::create(const DtlsClientContext& ctx,
                                                                             std::size_t mtu) {
  std::unique_ptr<DtlsSession> s(new DtlsSession());
  ERR_clear_error();
  s->ssl_ = SSL_new(ctx.get());
  if (s->ssl_ == nullptr) return std::unexpected("OpenSSL: " + bridge_security::openssl_error());
  BIO* bio = BIO_new(bio_method());
  if (bio == nullptr) return std::unexpected("OpenSSL: " + bridge_security::openssl_error());
  // The static callbacks recover the session from this pointer. The unique_ptr keeps the session's
  // address fixed for the SSL's lifetime.
  BIO_set_data(bio, s.get());
  SSL_set_bio(s->ssl_, bio, bio);  // one BIO both ways: ssl owns it once
  SSL_set_mtu(s->ssl_, static_cast<long>(mtu));
  SSL_set_connect_state(s->ssl_);
  // Sized to 65536 so that one SSL_read can hold any record's plaintext that fits in a UDP
  // datagram.
  s->plain_.resize(65536);
  return s;
}

DtlsSession::~DtlsSession() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void DtlsSession::fail() {
  state_ = State::Failed;
  error_ = bridge_security::openssl_error();
}

DtlsSession::State DtlsSession::handshake() {
  if (state_ != State::Handshaking) return state_;
  ERR_clear_error();
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    state_ = State::Established;
    return state_;
  }
  const int e = SSL_get_error(ssl_, r);
  // WANT_READ or WANT_WRITE is the normal pause until the server's next flight. Clearing the queue
  // keeps it out of a later error message.
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return state_;
  }
  fail();
  return state_;
}

std::uint64_t DtlsSession::handle_timeout() {
  if (state_ != State::Handshaking) return 0;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return 0;
  // A zero remaining time means the resend is due now. DTLSv1_handle_timeout puts the flight into
  // the outbox again, and then the time to the following resend is read.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) {
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      fail();
      return 0;
    }
    if (DTLSv1_get_timeout(ssl_, &tv) != 1) return 0;
  }
  const std::uint64_t ns =
      static_cast<std::uint64_t>(tv.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(tv.tv_usec) * 1000u;
  // The conversion works like this: a timer of 1 s 500000 us gives 1500000000. A result of 0 is
  // raised to 1 so that a timer still pending is not taken for "none pending".
  return ns == 0 ? 1 : ns;
}

int DtlsSession::read_plain() {
  ERR_clear_error();
  // Yields one record's plaintext per call. receive() loops until this returns 0.
  const int n = SSL_read(ssl_, plain_.data(), static_cast<int>(plain_.size()));
  if (n > 0) return n;
  const int e = SSL_get_error(ssl_, n);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return 0;
  }
  if (e == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    state_ = State::Closed;  // the server said close_notify
    return 0;
  }
  fail();
  return 0;
}

bool DtlsSession::seal(std::span<const std::uint8_t> plaintext) {
  if (state_ != State::Established) return false;
  ERR_clear_error();
  // Through bio_write, one successful SSL_write becomes exactly one record in the outbox. A
  // failure leaves the state unchanged.
  const int n = SSL_write(ssl_, plaintext.data(), static_cast<int>(plaintext.size()));
  if (n > 0) return true;
  ERR_clear_error();
  return false;
}

void DtlsSession::close_notify() {
  if (state_ == State::Established) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }
  state_ = State::Closed;
}

}  // namespace vorlane::bench
