#pragma once
// coaps:// (RFC 7252 9): a DTLS 1.2 server session per peer between the socket and a CoapEndpoint.
// OpenSSL does the protocol over memory buffers; this layer owns no socket and reads no clock: the
// loop hands it ciphertext datagrams and the time, and gets back datagrams to send. A peer is given
// state only once it has echoed a cookie bound to its address (RFC 6347 4.2.1), so a flood of
// ClientHellos from forged addresses costs one HelloVerifyRequest each and nothing is kept.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorlane/bridge/daemon/endpoint.hpp"
#include "vorlane/bridge_security/auth.hpp"
#include "vorlane/bridge_security/tls.hpp"
#include "vorlane/monitor/registry.hpp"

namespace vorlane::bridge {

// A pre-shared key; its bytes are wiped when the value goes.
struct DtlsPsk {
  std::string identity;
  Bytes key;

  DtlsPsk(std::string id, Bytes k) : identity(std::move(id)), key(std::move(k)) {}
  DtlsPsk(const DtlsPsk& other) : identity(other.identity), key(other.key) {}
  DtlsPsk& operator=(const DtlsPsk&) = delete;
  DtlsPsk(DtlsPsk&&) = default;
  ~DtlsPsk();
};

using bridge_security::parse_psk_key;

struct DtlsServerOptions {
  std::vector<DtlsPsk> psks;
  std::optional<std::string> cert_file;
  std::optional<std::string> key_file;
  // With a CA, every client must present a certificate issued under it.
  std::optional<std::string> ca_file;
  std::optional<std::string> ciphers;  // OpenSSL cipher list; empty: the RFC 7252 suites
};

// The OpenSSL configuration every session of the daemon shares; immutable once built.
class DtlsContext {
 public:
  // The error is an operator text without key material.
  static std::expected<std::shared_ptr<DtlsContext>, std::string> create(DtlsServerOptions options);
  ~DtlsContext();
  DtlsContext(const DtlsContext&) = delete;
  DtlsContext& operator=(const DtlsContext&) = delete;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  DtlsContext() = default;
  std::unique_ptr<Impl> impl_;
};

struct DtlsLimits {
  // Handshakes under way (peers that echoed a cookie but have not finished), and established sessions.
  std::size_t handshakes = 256;
  std::size_t handshakes_per_address = 16;
  std::size_t sessions = 4096;
  std::size_t sessions_per_address = 256;
  std::chrono::milliseconds handshake_timeout{30000};
  // A session over which nothing has passed either way for this long is closed.
  std::chrono::milliseconds idle_timeout{300000};
  // Handshake messages are cut to fit datagrams of this size (IPv6's minimum link MTU less headers).
  std::size_t mtu = 1232;
};

struct DtlsMetrics {
  std::shared_ptr<monitor::Gauge> handshakes;
  std::shared_ptr<monitor::Gauge> sessions;
  std::shared_ptr<monitor::Counter> cookies_sent;
  std::shared_ptr<monitor::Counter> handshake_failures;
  std::shared_ptr<monitor::Counter> refused;  // valid cookie, but a cap was met
  static DtlsMetrics register_in(monitor::Registry& registry);
};

class DtlsLayer {
 public:
  DtlsLayer(std::shared_ptr<const DtlsContext> context, DtlsLimits limits, DtlsMetrics metrics);
  ~DtlsLayer();
  DtlsLayer(const DtlsLayer&) = delete;
  DtlsLayer& operator=(const DtlsLayer&) = delete;

  // A datagram from the socket: handshake answers go to wire, application data to the endpoint, whose
  // answers go to plain (seal them before sending).
  void on_datagram(const PeerAddress& peer, std::span<const std::uint8_t> datagram, Clock::time_point now,
                   CoapEndpoint& endpoint, Outbox& plain, Outbox& wire);
  // The endpoint's datagrams, encrypted for their peers' sessions; plain is cleared. A datagram for a
  // peer without an established session is dropped: it never leaves unencrypted.
  void seal(Outbox& plain, Outbox& wire, Clock::time_point now);
  // Handshake retransmissions and expiry, idle sessions.
  void on_timer(Clock::time_point now, CoapEndpoint& endpoint, Outbox& wire);
  std::optional<Clock::time_point> next_deadline() const;

  std::size_t handshakes() const { return handshakes_; }
  std::size_t sessions() const { return established_; }

  struct Conn;

 private:
  void listen(const PeerAddress& peer, std::span<const std::uint8_t> datagram, Clock::time_point now,
              CoapEndpoint& endpoint, Outbox& plain, Outbox& wire);
  void drive(Conn& c, Clock::time_point now, CoapEndpoint& endpoint, Outbox& plain, Outbox& wire);
  void close(const PeerAddress& peer, CoapEndpoint& endpoint, Outbox* wire, bool notify);
  bool admit(const std::string& host) const;
  std::unique_ptr<Conn> new_listener();
  void consider_deadline(Clock::time_point t) {
    if (!next_deadline_ || t < *next_deadline_) next_deadline_ = t;
  }

  std::shared_ptr<const DtlsContext> context_;
  DtlsLimits limits_;
  DtlsMetrics metrics_;
  // The session object that answers strangers; it becomes a peer's session once its cookie checks out.
  std::unique_ptr<Conn> listener_;
  std::unordered_map<PeerAddress, std::unique_ptr<Conn>, PeerAddressHash> conns_;
  struct Counts {
    std::size_t handshakes = 0;
    std::size_t sessions = 0;
  };
  std::unordered_map<std::string, Counts> per_address_;
  std::size_t handshakes_ = 0;
  std::size_t established_ = 0;
  std::vector<std::uint8_t> read_buffer_;
  // No later than the earliest handshake poll, handshake expiry or idle expiry.
  std::optional<Clock::time_point> next_deadline_;
};

}  // namespace vorlane::bridge
