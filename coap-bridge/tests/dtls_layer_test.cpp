// The DTLS layer in-process: an OpenSSL DTLS client of the test's own talks to a DtlsLayer in front of
// a CoapEndpoint over buffers, with time passed by hand.

#include "vorlane/bridge/daemon/dtls_layer.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "vorlane/bridge/codec.hpp"
#include "vorlane/monitor/registry.hpp"

namespace vorlane::bridge {
namespace {

// Builds a peer address from ip and port. The parse result is dereferenced, so the text must
// always form a valid address.
PeerAddress peer(std::uint16_t port, const char* ip = "127.0.0.1") {
  PeerAddress p;
  p.address = *SocketAddress::parse(std::string(ip) + ":" + std::to_string(port));
  return p;
}

// Records every body the endpoint publishes, so tests can see exactly which requests got through.
class Publisher : public SamplePublisher {
 public:
  std::expected<void, std::string> publish(rtps::EntityId, std::span<const std::uint8_t> body) override {
    bodies.emplace_back(body.begin(), body.end());
    return {};
  }
  std::vector<Bytes> bodies;
};

// Writer entity id given to the one topic; publish here ignores it.
constexpr rtps::EntityId kWriter{{0, 0, 1}, rtps::EntityKind{2}};

// A DTLS client with a PSK, its datagrams kept in memory.
class Client {
 public:
  // The SSL reads from in_ and writes to out_, two memory BIOs, so the test moves each datagram by
  // hand. An empty memory BIO reads as retry (-1) rather than end of file, so SSL calls just
  // return when nothing is queued.
  Client(std::string identity, std::string key, PeerAddress address)
      : identity_(std::move(identity)), key_(std::move(key)), address_(std::move(address)) {
    ctx_ = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(ctx_, "PSK-AES128-CCM8");
    SSL_CTX_set_psk_client_callback(ctx_, &Client::psk);
    ssl_ = SSL_new(ctx_);
    // The PSK callback finds this object through the SSL's app data.
    SSL_set_app_data(ssl_, this);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    SSL_set_bio(ssl_, in_, out_);
    // The SSL acts as the client; nothing is written until handshake() is first called.
    SSL_set_connect_state(ssl_);
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  const PeerAddress& address() const { return address_; }
  // What the client has written since the last call, as one datagram (records may share one).
  std::optional<Bytes> take() {
    const std::size_t n = BIO_ctrl_pending(out_);
    if (n == 0) return std::nullopt;
    std::optional<Bytes> b(std::in_place, n);
    BIO_read(out_, b->data(), static_cast<int>(n));
    return b;
  }
  void give(const Bytes& datagram) { BIO_write(in_, datagram.data(), static_cast<int>(datagram.size())); }
  // Clears the error queue first so an earlier failure does not linger. It returns true only once
  // the handshake has completed, and keeps returning true after that.
  bool handshake() {
    ERR_clear_error();
    return SSL_do_handshake(ssl_) == 1;
  }
  void write(const CoapMessage& m) {
    const auto wire = *encode(m);
    SSL_write(ssl_, wire.data(), static_cast<int>(wire.size()));
  }
  // Reads until the SSL has no more plaintext, keeping each record that decodes as CoAP. A
  // close_notify that arrives is processed here too, and that is what sets peer_closed().
  std::vector<CoapMessage> read() {
    std::vector<CoapMessage> got;
    Bytes buf(70000);
    for (;;) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      if (auto m = decode(std::span(buf.data(), static_cast<std::size_t>(n)))) got.push_back(*m);
    }
    return got;
  }
  bool peer_closed() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }
  void shutdown() { SSL_shutdown(ssl_); }

 private:
  // Returns 0, which fails the handshake, when the identity plus its NUL or the key does not fit
  // the sizes OpenSSL offers. Otherwise it fills both and returns the key's length.
  static unsigned int psk(SSL* ssl, const char*, char* identity, unsigned int max_identity,
                          unsigned char* key, unsigned int max_key) {
    auto* self = static_cast<Client*>(SSL_get_app_data(ssl));
    if (self->identity_.size() + 1 > max_identity || self->key_.size() > max_key) return 0;
    std::memcpy(identity, self->identity_.c_str(), self->identity_.size() + 1);
    std::memcpy(key, self->key_.data(), self->key_.size());
    return static_cast<unsigned int>(self->key_.size());
  }
  std::string identity_;
  std::string key_;
  PeerAddress address_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

// Builds a CON request to a one-segment path. The token is the low byte of the message id, so
// replies can be told apart by either.
CoapMessage request(std::uint8_t detail, const std::string& path, std::uint16_t mid, std::string body = {}) {
  CoapMessage m;
  m.message_type = kTypeCon;
  m.code_detail = detail;
  m.message_id = mid;
  m.token = {static_cast<std::uint8_t>(mid)};
  m.options.push_back(CoapOption{OptionValue::string(path), kOptionUriPath});
  m.payload.assign(body.begin(), body.end());
  return m;
}

class DtlsLayerTest : public ::testing::Test {
 protected:
  // ACL for topic t: anyone may read and only alice may write. The PSK list holds alice with the
  // key secret and bob with three raw bytes; mallory is in neither.
  DtlsLayerTest() {
    bridge_security::SecurityConfig sc;
    sc.mode = "none";
    sc.acl.emplace("t", bridge_security::AclEntry{{"*"}, {"alice"}});
    security_ = *bridge_security::build_ctx(sc);
    metrics_ = BridgeMetrics::register_in(registry_);
    dtls_metrics_ = DtlsMetrics::register_in(registry_);
    EndpointSettings settings;
    settings.topics = {EndpointTopic{"t", "t", kWriter, true, false, kContentFormatOpaque}};
    // The endpoint publishes to publisher_ and is checked by security_. It is shared by every
    // layer a test makes.
    endpoint_ = std::make_unique<CoapEndpoint>(settings, &publisher_, &security_, &metrics_, 1);
    DtlsServerOptions options;
    options.psks.emplace_back("alice", Bytes{'s', 'e', 'c', 'r', 'e', 't'});
    options.psks.emplace_back("bob", Bytes{0x01, 0x02, 0x03});
    context_ = *DtlsContext::create(std::move(options));
  }

  void make_layer(DtlsLimits limits = {}) {
    // A test may call this again. The new layer shares the context and metrics and starts with no
    // handshakes or sessions.
    layer_ = std::make_unique<DtlsLayer>(context_, limits, dtls_metrics_);
  }

  // Datagrams both ways until neither side has anything more to say; gives what the layer sent.
  std::size_t pump(Client& c, int rounds = 12) {
    std::size_t sent = 0;
    for (int i = 0; i < rounds; ++i) {
      // Each round the client advances its handshake and its pending bytes go to the layer as one
      // datagram. seal then encrypts what the endpoint queued in plain_, and every datagram in
      // wire_ goes back to the client. The loop ends early once the client has nothing to send,
      // and at most after 12 rounds.
      c.handshake();
      auto d = c.take();
      if (!d) break;
      layer_->on_datagram(c.address(), *d, now_, *endpoint_, plain_, wire_);
      layer_->seal(plain_, wire_, now_);
      for (auto& item : wire_.items()) {
        EXPECT_EQ(item.peer, c.address());
        c.give(item.bytes);
        ++sent;
      }
      wire_.clear();
    }
    return sent;
  }

  monitor::Registry registry_;
  BridgeMetrics metrics_;
  DtlsMetrics dtls_metrics_;
  bridge_security::SecurityCtx security_;
  Publisher publisher_;
  std::unique_ptr<CoapEndpoint> endpoint_;
  std::shared_ptr<DtlsContext> context_;
  std::unique_ptr<DtlsLayer> layer_;
  Outbox plain_;
  Outbox wire_;
  // Time starts one hour past the clock's epoch and moves only when a test passes a later time to
  // on_timer.
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
};

TEST_F(DtlsLayerTest, ClientHellosWithoutCookieGetAHelloVerifyRequestAndLeaveNoState) {
  make_layer();
  Client first("alice", "secret", peer(5000));
  first.handshake();
  // The same cookieless hello is replayed from 200 ports. Each copy is answered with exactly one
  // datagram and counted as one cookie sent.
  const Bytes hello = *first.take();
  Bytes other_port_hvr;
  for (std::uint16_t port = 6000; port < 6200; ++port) {
    layer_->on_datagram(peer(port), hello, now_, *endpoint_, plain_, wire_);
    ASSERT_EQ(wire_.size(), 1u);
    const Bytes& hvr = wire_.items()[0].bytes;
    // A handshake record whose message is a HelloVerifyRequest (RFC 6347 4.2.1).
    ASSERT_GT(hvr.size(), 13u);
    EXPECT_EQ(hvr[0], 22);
    EXPECT_EQ(hvr[13], 3);
    // Keeps the answer sent to port 6000 so its cookie can be echoed from another port.
    if (port == 6000) other_port_hvr = hvr;
    wire_.clear();
  }
  EXPECT_EQ(layer_->handshakes(), 0u);
  EXPECT_EQ(layer_->sessions(), 0u);
  EXPECT_EQ(dtls_metrics_.cookies_sent->value(), 200u);
  EXPECT_FALSE(layer_->next_deadline()) << "nothing to wait for without state";
  // The cookie is bound to the address: one sent to another port, echoed from 5000, starts nothing.
  first.give(other_port_hvr);
  first.handshake();
  // The client's second hello carries port 6000's cookie but comes from 5000. It draws one more
  // HelloVerifyRequest (201 cookies in all) and creates no handshake state.
  layer_->on_datagram(first.address(), *first.take(), now_, *endpoint_, plain_, wire_);
  EXPECT_EQ(layer_->handshakes(), 0u);
  EXPECT_EQ(dtls_metrics_.cookies_sent->value(), 201u);
  wire_.clear();
  // A fresh client on port 5001 still completes through pump().
  Client c("alice", "secret", peer(5001));
  pump(c);
  EXPECT_TRUE(c.handshake());
  EXPECT_EQ(layer_->sessions(), 1u);
}

TEST_F(DtlsLayerTest, PskIdentityIsTheSubjectTheAclJudges) {
  make_layer();
  struct Case {
    std::string identity;
    std::string key;
    std::uint16_t port;
    int code_detail;  // of class 2 or 4
    int code_class;
  };
  // alice may write and gets 2.04. bob's key is right, but the ACL refuses his write with 4.03.
  const std::vector<Case> cases = {{"alice", "secret", 7000, 4, 2},
                                   {"bob", std::string("\x01\x02\x03", 3), 7001, 3, 4}};
  for (const auto& k : cases) {
    Client c(k.identity, k.key, peer(k.port));
    pump(c);
    ASSERT_TRUE(c.handshake()) << k.identity;
    c.write(request(kMethodPost, "t", 0x100, "body of " + k.identity));
    // The second pump carries the encrypted request in and the sealed reply back.
    pump(c);
    const auto got = c.read();
    ASSERT_EQ(got.size(), 1u) << k.identity;
    EXPECT_EQ(std::pair(int(got[0].code_class), int(got[0].code_detail)),
              std::pair(k.code_class, k.code_detail))
        << k.identity;
  }
  // Only alice's body was published, and both sessions stay open after their requests.
  ASSERT_EQ(publisher_.bodies.size(), 1u);
  EXPECT_EQ(std::string(publisher_.bodies[0].begin(), publisher_.bodies[0].end()), "body of alice");
  EXPECT_EQ(layer_->sessions(), 2u);
}

TEST_F(DtlsLayerTest, WrongKeyOrUnknownIdentityNeverReachesTheEndpoint) {
  make_layer();
  const std::vector<std::pair<std::string, std::string>> cases = {{"alice", "wrong"}, {"mallory", "secret"}};
  std::uint16_t port = 7100;
  for (const auto& [identity, key] : cases) {
    Client c(identity, key, peer(port++));
    pump(c);
    EXPECT_FALSE(c.handshake()) << identity;
    c.write(request(kMethodPost, "t", 0x100, "x"));
    pump(c);
    EXPECT_TRUE(c.read().empty());
  }
  EXPECT_TRUE(publisher_.bodies.empty());
  EXPECT_EQ(layer_->sessions(), 0u);
  // An unknown identity fails at once; a wrong key shows only as a Finished that does not
  // authenticate, which DTLS drops without a word, so that handshake ends at its deadline.
  EXPECT_EQ(layer_->handshakes(), 1u);
  EXPECT_EQ(dtls_metrics_.handshake_failures->value(), 1u);
  // The remaining handshake ends exactly the default handshake_timeout after it began.
  layer_->on_timer(now_ + DtlsLimits{}.handshake_timeout, *endpoint_, wire_);
  EXPECT_EQ(layer_->handshakes(), 0u);
  EXPECT_EQ(dtls_metrics_.handshake_failures->value(), 2u);
  EXPECT_EQ(endpoint_->sessions(), 0u);
}

TEST_F(DtlsLayerTest, SessionEndsWithItsObservations) {
  // How the session ends, and whether the layer answers with a close_notify of its own.
  enum class End { CloseNotify, Idle };
  // Runs once for each way of ending. make_layer gives each run a fresh layer, while the endpoint
  // keeps its state across both runs.
  for (End end : {End::CloseNotify, End::Idle}) {
    DtlsLimits limits;
    limits.idle_timeout = std::chrono::seconds(300);
    make_layer(limits);
    Client c("alice", "secret", peer(7200));
    pump(c);
    auto reg = request(kMethodGet, "t", 0x200);
    reg.options.insert(reg.options.begin(), CoapOption{OptionValue::uint(0), kOptionObserve});
    c.write(reg);
    pump(c);
    ASSERT_EQ(endpoint_->observers(), 1u);
    if (end == End::CloseNotify) {
      // The client's close_notify goes in through pump(), and read() takes in the layer's answer
      // so peer_closed() can see it.
      c.shutdown();
      pump(c);
      c.read();
    } else {
      // Not yet idle a second before the time, idle at it.
      layer_->on_timer(now_ + std::chrono::seconds(299), *endpoint_, wire_);
      EXPECT_EQ(layer_->sessions(), 1u);
      ASSERT_TRUE(layer_->next_deadline());
      layer_->on_timer(now_ + std::chrono::seconds(300), *endpoint_, wire_);
      for (auto& item : wire_.items()) c.give(item.bytes);
      wire_.clear();
      c.read();
    }
    EXPECT_EQ(endpoint_->observers(), 0u) << int(end);
    EXPECT_EQ(endpoint_->sessions(), 0u) << int(end);
    EXPECT_EQ(layer_->sessions(), 0u) << int(end);
    EXPECT_TRUE(c.peer_closed()) << int(end);
    // The endpoint's datagrams for a peer without a session are dropped, never sent in the clear.
    plain_.add(c.address()) = Bytes{0x40, 0x01, 0, 1};
    layer_->seal(plain_, wire_, now_);
    EXPECT_TRUE(wire_.empty());
  }
}

TEST_F(DtlsLayerTest, CapsAndHandshakeDeadline) {
  DtlsLimits limits;
  // Allows at most two handshakes in progress per host, each ended after 10 seconds.
  limits.handshakes_per_address = 2;
  limits.handshake_timeout = std::chrono::seconds(10);
  make_layer(limits);
  // Three clients of one host each echo their cookie and then go silent.
  std::vector<std::unique_ptr<Client>> clients;
  for (std::uint16_t port = 7300; port < 7303; ++port) {
    clients.push_back(std::make_unique<Client>("alice", "secret", peer(port)));
    Client& c = *clients.back();
    // The first flight draws the HelloVerifyRequest. The second, carrying the cookie, is the one
    // that needs handshake state, so the third client's second hello is refused and counted as
    // refused.
    c.handshake();
    layer_->on_datagram(c.address(), *c.take(), now_, *endpoint_, plain_, wire_);
    c.give(wire_.items()[0].bytes);
    wire_.clear();
    c.handshake();
    layer_->on_datagram(c.address(), *c.take(), now_, *endpoint_, plain_, wire_);
    wire_.clear();
  }
  EXPECT_EQ(layer_->handshakes(), 2u);
  EXPECT_EQ(dtls_metrics_.refused->value(), 1u);
  // Another host is not held back by the first one's share.
  Client other("alice", "secret", peer(7400, "127.0.0.2"));
  pump(other);
  EXPECT_EQ(layer_->sessions(), 1u);
  layer_->on_timer(now_ + std::chrono::seconds(10), *endpoint_, wire_);
  EXPECT_EQ(layer_->handshakes(), 0u);
  EXPECT_EQ(dtls_metrics_.handshake_failures->value(), 2u);
  EXPECT_EQ(layer_->sessions(), 1u);
}

TEST(DtlsConfig, KeysAndContextErrorsNameTheProblemNotTheKey) {
  struct Case {
    std::string text;
    std::optional<Bytes> key;
    std::string error;
  };
  // hex: keys decode digit pairs in upper or lower case. Every error message names what is wrong
  // and never echoes the key.
  const std::vector<Case> cases = {
      {"secret", Bytes{'s', 'e', 'c', 'r', 'e', 't'}, ""},
      {"hex:00fF10", Bytes{0x00, 0xFF, 0x10}, ""},
      {"", std::nullopt, "the key is empty"},
      {"hex:", std::nullopt, "the key is empty"},
      {"hex:abc", std::nullopt, "a hex: key needs an even number of digits"},
      {"hex:zz11", std::nullopt, "a hex: key holds a character that is not a hex digit"},
  };
  for (const auto& c : cases) {
    auto got = parse_psk_key(c.text);
    if (c.key) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.key);
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // A bad cipher list fails context creation with a message that names the coap.dtls.ciphers
  // setting and does not contain the key bytes.
  DtlsServerOptions bad_ciphers;
  bad_ciphers.psks.emplace_back("a", Bytes{'k', 'e', 'y', '1'});
  bad_ciphers.ciphers = "NO-SUCH-CIPHER";
  auto r = DtlsContext::create(std::move(bad_ciphers));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("coap.dtls.ciphers"), std::string::npos) << r.error();
  EXPECT_EQ(r.error().find("key1"), std::string::npos);
  // Options with no PSK at all are refused.
  auto none = DtlsContext::create(DtlsServerOptions{});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("needs a PSK"), std::string::npos);
}

}  // namespace
}  // namespace vorlane::bridge
