// coaps:// end to end: the daemon binary with a DTLS port beside its plain one, libcoap's OpenSSL and
// GnuTLS clients, a raw UDP socket for ClientHello floods and an OpenSSL DTLS client of the test's own
// for what no libcoap client does on demand (a close_notify while observing), all on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "daemon_process.hpp"
#include "vorlane/bridge/codec.hpp"
#include "vorlane/bridge/daemon/endpoint.hpp"
#include "vorlane/testing/net.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"

#ifdef VORLANE_DTLS

namespace vorlane::bridge {
namespace {

using namespace std::chrono_literals;
constexpr const char* kPlainClient = "coap-client-notls";

// One bidirectional topic that every test here publishes to and observes; sensors/temp is both its
// DDS name and its CoAP path.
const std::string kTopics =
    "topics:\n"
    "  - dds_name: \"sensors/temp\"\n"
    "    dds_type: \"peers::Blob\"\n"
    "    coap_uri_path: \"sensors/temp\"\n"
    "    direction: \"bidir\"\n";

// alice may write, bob may only read; bob's key is given in hex ("bob-key").
const std::string kAcl = "acl:\n  sensors/temp:\n    read: \"*\"\n    write: alice, anonymous\n";
// PSK lines for the dtls section, indented four spaces so they sit under the dtls: key that
// CoapsBridge writes. Alice's key is written as a variable reference whose default is alice-key,
// the key every client here sends.
const std::string kPsk =
    "    psk:\n"
    "      - identity: alice\n"
    "        key: \"${VORLANE_TEST_ALICE_KEY:-alice-key}\"\n"
    "      - identity: bob\n"
    "        key: \"hex:626f622d6b6579\"\n";

// Runs the daemon with a DTLS listener on its own free UDP port beside the plain one.
// DaemonProcess supplies the plain uri(), metric(), err() and dir() used below.
class CoapsBridge : public test::DaemonProcess {
 public:
  // The port is picked once here and handed to the private constructor, so the same number goes
  // into the config text and into dtls_port_.
  explicit CoapsBridge(const std::string& rest, const std::string& dtls = kPsk)
      : CoapsBridge(testing::free_udp_port(), rest, dtls) {}

  std::uint16_t dtls_port() const { return dtls_port_; }
  std::string coaps(const std::string& path) const {
    return "coaps://127.0.0.1:" + std::to_string(dtls_port_) + "/" + path;
  }
  // Runs a libcoap client to completion. The tool name and -B 5 (give up after five seconds) go in
  // front of args, and run_process stops the client if it still runs after 20 seconds.
  static testing::ProcessResult run(const std::string& tool, std::vector<std::string> args) {
    args.insert(args.begin(), {tool, "-B", "5"});
    testing::ProcessOptions opts;
    opts.timeout = 20s;
    return testing::run_process(args, opts);
  }
  // Waits (bounded) until the metric has the value; gives the last value seen.
  std::uint64_t await_metric(const std::string& name, std::uint64_t value) const {
    // Polls up to 100 more times at 50 ms intervals, about five seconds in all. It returns the
    // last reading so a failing EXPECT shows what the metric really held.
    std::uint64_t v = metric(name);
    for (int i = 0; i < 100 && v != value; ++i) {
      std::this_thread::sleep_for(50ms);
      v = metric(name);
    }
    return v;
  }

 private:
  // Writes the bind_dtls and dtls.enabled lines, indented as coap keys, and then appends the
  // caller's dtls text. That text must be indented four spaces to belong under dtls:.
  CoapsBridge(std::uint16_t port, const std::string& rest, const std::string& dtls)
      : DaemonProcess(
            rest, {},
            "  bind_dtls: \"127.0.0.1:" + std::to_string(port) + "\"\n  dtls:\n    enabled: true\n" + dtls),
        dtls_port_(port) {}
  std::uint16_t dtls_port_;
};

// libcoap client flags for a PSK: -u gives the identity and -k the key.
std::vector<std::string> psk(const std::string& identity, const std::string& key) {
  return {"-u", identity, "-k", key};
}

// Joins two argument lists; a is taken by value, so the caller's left operand is never changed.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Deterministic lower-case text: the same n and seed always give the same string, so a failing run
// can be repeated with the same body.
std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, ' ');
  for (auto& c : s) c = static_cast<char>('a' + gen() % 26);
  return s;
}

// Reads a whole file as bytes. A missing file gives an empty string, which the size check after a
// failed GET then reports.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A UDP socket of the test's own on loopback.
class Udp {
 public:
  // Binds to loopback with port 0, so every Udp gets its own ephemeral source port. The flood test
  // relies on that for its many source ports.
  Udp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Udp() { ::close(fd_); }
  int fd() const { return fd_; }
  // connect fixes the destination so send and recv need no address. The 2-second receive timeout
  // keeps receive from blocking forever when the bridge stays silent.
  void connect(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const Bytes& b) { (void)::send(fd_, b.data(), b.size(), 0); }
  // Returns an empty buffer on timeout or error; a datagram longer than 2048 bytes is cut to that
  // size.
  Bytes receive() {
    Bytes buf(2048);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
};

// A DTLS 1.2 ClientHello without a cookie, as a client's first flight.
Bytes client_hello(unsigned seed) {
  // The body is two version bytes, 32 bytes from the seeded generator and then eight fixed bytes,
  // so n is 2 + 32 + 8 = 42.
  Bytes body{0xFE, 0xFD};
  std::mt19937 gen(seed);
  for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(gen()));
  body.insert(body.end(),
              {0x00, 0x00, 0x00, 0x02, 0xC0, 0xA8, 0x01, 0x00});  // no session, no cookie, PSK-AES128-CCM8
  const auto n = body.size();
  // n goes big-endian into two places of the 12-byte handshake header; with n = 42 both read 0x00
  // 0x2A.
  Bytes hs{0x01, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0, 0, 0, 0,
           0,    0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  hs.insert(hs.end(), body.begin(), body.end());
  // The 13-byte record header ends with the handshake's size, 12 + 42 = 54. The datagram is
  // therefore 67 bytes, and byte 13 is the first byte of the handshake message.
  Bytes rec{0x16,
            0xFE,
            0xFD,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            0,
            static_cast<std::uint8_t>(hs.size() >> 8),
            static_cast<std::uint8_t>(hs.size())};
  rec.insert(rec.end(), hs.begin(), hs.end());
  return rec;
}

// Each TEST_P below runs once for each libcoap TLS build named in the instantiation.
class CoapsClients : public ::testing::TestWithParam<std::string> {};

INSTANTIATE_TEST_SUITE_P(Libcoap, CoapsClients,
                         ::testing::Values("coap-client-openssl", "coap-client-gnutls"),
                         [](const auto& info) {
                           // Gives the instances readable names, OpenSSL or GnuTLS, instead of an
                           // index.
                           return info.param == "coap-client-openssl" ? "OpenSSL" : "GnuTLS";
                         });

// Publishing over coaps:// reaches a plain observer, and publishing over coap:// reaches a coaps://
// observer: one daemon, both transports, one set of DDS writers and readers.
TEST_P(CoapsClients, PostAndObserveBesidePlainCoap) {
  const std::string tool = GetParam();
  VORLANE_REQUIRE_PROGRAM(tool);
  VORLANE_REQUIRE_PROGRAM(kPlainClient);
  VORLANE_REQUIRE_PROGRAM("curl");
  CoapsBridge bridge(kAcl + kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();

  testing::ProcessOptions opts;
  opts.timeout = 30s;
  testing::BackgroundProcess coaps_observer(std::vector<std::string>{tool, "-s", "15", "-m", "get"} +
                                                psk("alice", "alice-key") +
                                                std::vector<std::string>{bridge.coaps("sensors/temp")},
                                            opts);
  ASSERT_EQ(bridge.await_metric("vorlane_coap_connections_active{transport=\"dtls\"}", 1), 1u)
      << bridge.err();
  testing::BackgroundProcess plain_observer(
      {kPlainClient, "-s", "15", "-m", "get", bridge.uri("sensors/temp")}, opts);
  // Waits in the same way for the plain observer's connection before the first POST.
  ASSERT_EQ(bridge.await_metric("vorlane_coap_connections_active", 1), 1u);

  auto post = CoapsBridge::run(tool, std::vector<std::string>{"-m", "post", "-e", "over-coaps"} +
                                         psk("alice", "alice-key") +
                                         std::vector<std::string>{bridge.coaps("sensors/temp")});
  EXPECT_EQ(post.exit_code, 0) << post.err;
  EXPECT_EQ(post.err, "");
  EXPECT_EQ(bridge.await_metric("vorlane_coap_dds_samples_in_total{transport=\"dtls\"}", 1), 1u);
  auto plain = CoapsBridge::run(kPlainClient, {"-m", "post", "-e", "over-coap", bridge.uri("sensors/temp")});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  // The plain POST's sample is read from the series without a transport label.
  EXPECT_EQ(bridge.await_metric("vorlane_coap_dds_samples_in_total", 1), 1u);
  // Both notifications reach both observers before they are stopped.
  EXPECT_TRUE(coaps_observer.wait_for_output("over-coapsover-coap", 10s));
  EXPECT_TRUE(plain_observer.wait_for_output("over-coapsover-coap", 10s));

  // SIGINT ends each observer once both payloads have arrived. The payloads appear concatenated,
  // with a single newline at the end.
  const auto coaps_seen = coaps_observer.stop(SIGINT, 10s);
  const auto plain_seen = plain_observer.stop(SIGINT, 10s);
  EXPECT_EQ(coaps_seen.out, "over-coapsover-coap\n") << coaps_seen.err;
  EXPECT_EQ(plain_seen.out, "over-coapsover-coap\n") << plain_seen.err;
  // The daemon's stderr must never hold alice's key.
  EXPECT_EQ(bridge.err().find("alice-key"), std::string::npos);
}

// Block1 (RFC 7959) upload in 64-byte blocks and a blockwise GET of the 3000-byte sample, both
// encrypted.
TEST_P(CoapsClients, BlockwiseUploadAndGet) {
  const std::string tool = GetParam();
  VORLANE_REQUIRE_PROGRAM(tool);
  VORLANE_REQUIRE_PROGRAM("curl");
  CoapsBridge bridge(kAcl + kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  // 3000 bytes sent with -b 64 make 46 full blocks of 64 bytes and a last block of 56, so 47
  // Block1 exchanges.
  const std::string body = random_text(3000, 5);
  const std::string file = bridge.dir().write("upload", body);
  auto post = CoapsBridge::run(tool, std::vector<std::string>{"-m", "post", "-b", "64", "-f", file} +
                                         psk("alice", "alice-key") +
                                         std::vector<std::string>{bridge.coaps("sensors/temp")});
  ASSERT_EQ(post.exit_code, 0) << post.err;
  EXPECT_EQ(bridge.await_metric("vorlane_coap_dds_samples_in_total{transport=\"dtls\"}", 1), 1u);
  const std::string got = (bridge.dir().path() / "got").string();
  // The sample comes back from DDS to the bridge's reader; wait until the plain side has seen it.
  EXPECT_GE(bridge.await_metric("vorlane_coap_dds_samples_out_total", 1), 1u);
  // bob may read under the ACL's read "*", so the GET with his key is served; -o writes the
  // reassembled body to the file.
  auto get = CoapsBridge::run(tool, std::vector<std::string>{"-m", "get", "-o", got} + psk("bob", "bob-key") +
                                        std::vector<std::string>{bridge.coaps("sensors/temp")});
  EXPECT_EQ(get.exit_code, 0) << get.err;
  const std::string fetched = read_file(got);
  EXPECT_EQ(fetched.size(), body.size());
  // The sizes are compared first so a short file shows its length. The bodies are then compared
  // with ==, so a mismatch does not print 3000 characters.
  EXPECT_TRUE(fetched == body) << "the blockwise GET over coaps:// did not reassemble the sample";
}

// A wrong key and an unknown identity never get a session; the PSK identity is the subject of the ACL.
TEST_P(CoapsClients, WrongKeyUnknownIdentityAndAcl) {
  const std::string tool = GetParam();
  VORLANE_REQUIRE_PROGRAM(tool);
  VORLANE_REQUIRE_PROGRAM("curl");
  CoapsBridge bridge(kAcl + kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  struct Case {
    std::string identity;
    std::string key;
    bool session;     // whether the handshake completes
    std::string err;  // what the client reports for the POST when it does
  };
  // Only bob completes a handshake. alice with a wrong key, and mallory, who is not in the PSK
  // list, never get a session. bob's POST is refused because the ACL lets only alice and anonymous
  // write.
  const std::vector<Case> cases = {
      {"alice", "not-alices-key", false, ""},
      {"mallory", "alice-key", false, ""},
      {"bob", "bob-key", true, "4.03 forbidden\n"},
  };
  for (const auto& c : cases) {
    auto r =
        CoapsBridge::run(tool, std::vector<std::string>{"-m", "post", "-e", "nope"} + psk(c.identity, c.key) +
                                   std::vector<std::string>{bridge.coaps("sensors/temp")});
    if (c.session) {
      EXPECT_EQ(r.err, c.err) << c.identity;
    } else {
      // Both clients report that no session came up to carry the request.
      EXPECT_NE(r.out.find("cannot send CoAP pdu"), std::string::npos) << c.identity << r.out;
    }
  }
  // The unknown identity fails at once; the wrong key leaves a handshake that its deadline ends.
  EXPECT_GE(bridge.metric("vorlane_coap_dtls_handshake_failures_total"), 1u);
  // None of the three POSTs reaches DDS.
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total{transport=\"dtls\"}"), 0u);
  EXPECT_EQ(bridge.metric("vorlane_coap_errors_total{transport=\"dtls\"}"), 1u) << "bob's 4.03 only";
  const std::string err = bridge.err();
  // Neither the keys nor the hex text of bob's key may appear in the daemon's stderr.
  for (const char* secret : {"alice-key", "bob-key", "not-alices-key", "626f622d6b6579"})
    EXPECT_EQ(err.find(secret), std::string::npos) << secret;
}

// ClientHellos without a cookie from many source ports each get a HelloVerifyRequest and leave no state
// behind, while an established observer goes on being served.
TEST(CoapsFlood, ClientHellosWithoutCookieKeepNoState) {
  const std::string tool = "coap-client-openssl";
  VORLANE_REQUIRE_PROGRAM(tool);
  VORLANE_REQUIRE_PROGRAM(kPlainClient);
  VORLANE_REQUIRE_PROGRAM("curl");
  CoapsBridge bridge(kAcl + kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  testing::ProcessOptions opts;
  opts.timeout = 30s;
  testing::BackgroundProcess observer(std::vector<std::string>{tool, "-s", "15", "-m", "get"} +
                                          psk("alice", "alice-key") +
                                          std::vector<std::string>{bridge.coaps("sensors/temp")},
                                      opts);
  // The session gauge must read 1 before the flood, so the later check of 1 shows the flood added
  // no session.
  ASSERT_EQ(bridge.await_metric("vorlane_coap_dtls_sessions_active", 1), 1u) << bridge.err();

  // The observer's own first ClientHello got a cookie too.
  const std::uint64_t cookies_before = bridge.metric("vorlane_coap_dtls_cookies_sent_total");
  // 64 sockets, each on its own source port, send 4 cookieless hellos with distinct seeds s * 16 +
  // i. Every one of the 256 hellos is expected to draw a cookie.
  constexpr int kSockets = 64;
  constexpr int kHellosEach = 4;
  int verify_requests = 0;
  for (int s = 0; s < kSockets; ++s) {
    Udp udp;
    udp.connect(bridge.dtls_port());
    for (int i = 0; i < kHellosEach; ++i) udp.send(client_hello(static_cast<unsigned>(s * 16 + i)));
    // The first answer is a HelloVerifyRequest (handshake type 3).
    const Bytes answer = udp.receive();
    // Only the first of the four answers is read; the rest are dropped with the socket when udp
    // goes out of scope. answer[13] is the first byte after the 13-byte record header.
    if (answer.size() > 13 && answer[0] == 22 && answer[13] == 3) ++verify_requests;
  }
  EXPECT_EQ(verify_requests, kSockets);
  EXPECT_EQ(
      bridge.await_metric("vorlane_coap_dtls_cookies_sent_total", cookies_before + kSockets * kHellosEach),
      cookies_before + kSockets * kHellosEach);
  // After the flood no handshake is pending, and the observer's session is still the only one.
  EXPECT_EQ(bridge.metric("vorlane_coap_dtls_handshakes_active"), 0u);
  EXPECT_EQ(bridge.metric("vorlane_coap_dtls_sessions_active"), 1u);

  auto plain =
      CoapsBridge::run(kPlainClient, {"-m", "post", "-e", "after-flood", bridge.uri("sensors/temp")});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_TRUE(observer.wait_for_output("after-flood", 10s));
  const auto seen = observer.stop(SIGINT, 10s);
  EXPECT_EQ(seen.out, "after-flood\n") << seen.err;
}

// An OpenSSL DTLS client over a connected UDP socket, PSK alice.
class DtlsClient {
 public:
  // The handshake runs in the constructor over the Udp socket, which connect() has pointed at the
  // bridge with a 2-second receive timeout. connected_ records whether the handshake finished.
  explicit DtlsClient(std::uint16_t port) {
    udp_.connect(port);
    ctx_ = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_set_cipher_list(ctx_, "PSK-AES128-CCM8");
    // The callback always answers with the identity alice and the 9-byte key alice-key.
    SSL_CTX_set_psk_client_callback(
        ctx_,
        [](SSL*, const char*, char* id, unsigned int, unsigned char* key, unsigned int) -> unsigned int {
          std::strcpy(id, "alice");
          std::memcpy(key, "alice-key", 9);
          return 9;
        });
    ssl_ = SSL_new(ctx_);
    // BIO_NOCLOSE leaves the descriptor to Udp. SSL_set_bio hands the BIO to ssl_, so SSL_free
    // frees it.
    BIO* bio = BIO_new_dgram(udp_.fd(), BIO_NOCLOSE);
    const in_addr loopback{htonl(INADDR_LOOPBACK)};
    BIO_ADDR* server = BIO_ADDR_new();
    // The BIO is told its peer is the bridge's loopback port, the same address the socket is
    // connected to.
    BIO_ADDR_rawmake(server, AF_INET, &loopback, sizeof loopback, htons(port));
    BIO_ctrl_set_connected(bio, server);
    BIO_ADDR_free(server);
    SSL_set_bio(ssl_, bio, bio);
    connected_ = SSL_connect(ssl_) == 1;
  }
  // This body runs before the members are destroyed, so the SSL is freed while udp_ still holds an
  // open socket. udp_ is declared first and is therefore destroyed last.
  ~DtlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool connected() const { return connected_; }
  // One request, one reply: a single SSL_write and a single SSL_read. nullopt means the read
  // failed or timed out, or the reply did not decode.
  std::optional<CoapMessage> exchange(const CoapMessage& m) {
    const Bytes wire = *encode(m);
    SSL_write(ssl_, wire.data(), static_cast<int>(wire.size()));
    Bytes buf(4096);
    const int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) return std::nullopt;
    auto d = decode(std::span(buf.data(), static_cast<std::size_t>(n)));
    return d ? std::optional(*d) : std::nullopt;
  }
  // Sends close_notify and waits for the server's.
  bool close() {
    SSL_shutdown(ssl_);
    Bytes buf(4096);
    // Makes up to five reads. It returns true only once a read fails and the server's close_notify
    // has been recorded.
    for (int i = 0; i < 5; ++i) {
      if (SSL_read(ssl_, buf.data(), static_cast<int>(buf.size())) <= 0 &&
          (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0)
        return true;
    }
    return false;
  }

 private:
  Udp udp_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// Registers an observation over a session the test controls, then sends close_notify. Both the
// session and its dtls connection must go away.
TEST(CoapsSession, CloseNotifyEndsTheSessionAndItsObservations) {
  VORLANE_REQUIRE_PROGRAM("curl");
  CoapsBridge bridge(kAcl + kTopics);
  ASSERT_TRUE(bridge.running()) << bridge.err();
  DtlsClient client(bridge.dtls_port());
  ASSERT_TRUE(client.connected());
  CoapMessage reg;
  reg.message_type = kTypeCon;
  reg.code_detail = kMethodGet;
  reg.message_id = 0x1234;
  // A CON GET with Observe 0 registers token 7 as an observer of sensors/temp.
  reg.token = {7};
  reg.options = {{OptionValue::uint(0), kOptionObserve},
                 {OptionValue::string("sensors"), kOptionUriPath},
                 {OptionValue::string("temp"), kOptionUriPath}};
  const auto answer = client.exchange(reg);
  ASSERT_TRUE(answer);
  // Any 2.xx answer counts as the registration being accepted.
  EXPECT_EQ(answer->code_class, 2);
  EXPECT_EQ(bridge.metric("vorlane_coap_connections_active{transport=\"dtls\"}"), 1u);
  EXPECT_EQ(bridge.metric("vorlane_coap_dtls_sessions_active"), 1u);
  EXPECT_TRUE(client.close()) << "the bridge answers a close_notify with its own";
  EXPECT_EQ(bridge.await_metric("vorlane_coap_dtls_sessions_active", 0), 0u);
  EXPECT_EQ(bridge.metric("vorlane_coap_connections_active{transport=\"dtls\"}"), 0u);
}

// Certificates made by the openssl command: two CAs, the bridge's certificate and clients under them.
class Pki {
 public:
  // Runs openssl commands in sequence. ok_ stays true only while every command succeeds, and the
  // && chain skips the rest after the first failure.
  explicit Pki(const testing::TempDir& dir) : dir_(dir.path().string()) {
    for (const char* ca : {"ca1", "ca2"})
      ok_ = ok_ && openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", path(ca, "key"), "-out", path(ca, "crt"), "-subj",
                            std::string("/CN=") + ca, "-days", "2"});
    ok_ = ok_ && sign_certificate("bridge", "127.0.0.1", "ca1") &&
          sign_certificate("one", "client-one", "ca1") && sign_certificate("two", "client-two", "ca1") &&
          sign_certificate("impostor", "client-one", "ca2");
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name, const std::string& ext) const {
    return dir_ + "/" + name + "." + ext;
  }

 private:
  // Each failure is reported through EXPECT with openssl's stderr. The result is also returned so
  // the caller can stop.
  static bool openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    const auto r = testing::run_process(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0;
  }
  // Two steps: a new P-256 key with a signing request for the CN, then the CA signs it for two
  // days. -CAcreateserial creates the CA's serial file on first use.
  bool sign_certificate(const std::string& name, const std::string& cn, const std::string& ca) {
    return openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                    path(name, "key"), "-out", path(name, "csr"), "-subj", "/CN=" + cn}) &&
           openssl({"x509", "-req", "-in", path(name, "csr"), "-CA", path(ca, "crt"), "-CAkey",
                    path(ca, "key"), "-CAcreateserial", "-out", path(name, "crt"), "-days", "2"});
  }
  std::string dir_;
  bool ok_ = true;
};

// Client certificates are required and verified; auth mode mtls takes the subject from the verified
// certificate's CN, and the ACL judges it.
TEST_P(CoapsClients, ClientCertificatesAndMtlsSubject) {
  const std::string tool = GetParam();
  VORLANE_REQUIRE_PROGRAM(tool);
  VORLANE_REQUIRE_PROGRAM("openssl");
  VORLANE_REQUIRE_PROGRAM("curl");
  testing::TempDir keys;
  Pki pki(keys);
  ASSERT_TRUE(pki.ok());
  // Sets auth mode mtls, with only client-one allowed to write. The dtls text gives the bridge its
  // certificate, its key and the CA that client certificates must chain to, and no PSKs.
  CoapsBridge bridge(
      "auth:\n  mode: mtls\nacl:\n  sensors/temp:\n    read: \"*\"\n    write: client-one\n" + kTopics,
      "    cert: " + pki.path("bridge", "crt") + "\n    key: " + pki.path("bridge", "key") +
          "\n    ca: " + pki.path("ca1", "crt") + "\n");
  ASSERT_TRUE(bridge.running()) << bridge.err();
  struct Case {
    std::optional<std::string> client;  // certificate and key name; none: no client certificate
    std::string out;                    // text the client's output contains
    std::string err;
  };
  const std::vector<Case> cases = {
      {"one", "", ""},                             // 2.04
      {"two", "", "4.03 forbidden\n"},             // verified, but may not write
      {"impostor", "cannot send CoAP pdu", ""},    // same CN, another CA
      {std::nullopt, "cannot send CoAP pdu", ""},  // no certificate at all
  };
  for (const auto& c : cases) {
    // -C makes the client verify the bridge against ca1. -c and -j add the client's certificate
    // and key when the case has one.
    std::vector<std::string> args{"-m", "post", "-e", "x", "-C", pki.path("ca1", "crt")};
    if (c.client)
      args =
          args + std::vector<std::string>{"-c", pki.path(*c.client, "crt"), "-j", pki.path(*c.client, "key")};
    args.push_back(bridge.coaps("sensors/temp"));
    const auto r = CoapsBridge::run(tool, args);
    const std::string name = c.client.value_or("(none)");
    EXPECT_EQ(r.err, c.err) << name;
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "") << name;
    } else {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << name << r.out;
    }
  }
  // Only client-one's POST arrives. The two failed handshakes are the impostor's and the one
  // without a certificate.
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total{transport=\"dtls\"}"), 1u);
  EXPECT_EQ(bridge.metric("vorlane_coap_dtls_handshake_failures_total"), 2u);
}

// With coap.bind empty only coaps:// is served.
TEST(CoapsOnly, EmptyPlainBindServesCoapsAlone) {
  const std::string tool = "coap-client-openssl";
  VORLANE_REQUIRE_PROGRAM(tool);
  testing::TempDir dir;
  // The port is chosen before the config is written, because the daemon is started directly here
  // and not through CoapsBridge.
  const std::uint16_t port = testing::free_udp_port();
  // coap.bind is an empty string. The PSK and topic text follow with no ACL.
  const std::string cfg =
      dir.write("b.yaml", "coap:\n  bind: \"\"\n  bind_dtls: \"127.0.0.1:" + std::to_string(port) +
                              "\"\n  dtls:\n    enabled: true\n" + kPsk + kTopics);
  testing::ProcessOptions opts;
  opts.timeout = 60s;
  testing::BackgroundProcess daemon(
      {testing::binary_path("coap-bridge/vorlane-coap-bridged"), "--config", cfg}, opts);
  ASSERT_TRUE(daemon.wait_for_output("[vorlane-coap-bridged] running\n", 10s)) << daemon.current_err();
  // No "] bound on" line in stderr shows that the plain listener was never opened.
  EXPECT_EQ(daemon.current_err().find("] bound on"), std::string::npos) << daemon.current_err();
  const auto r = CoapsBridge::run(
      tool, std::vector<std::string>{"-m", "get"} + psk("bob", "bob-key") +
                std::vector<std::string>{"coaps://127.0.0.1:" + std::to_string(port) + "/.well-known/core"});
  EXPECT_EQ(r.out, "</sensors/temp>;rt=\"dds.topic\";ct=65000;obs\n") << r.err;
}

}  // namespace
}  // namespace vorlane::bridge

#endif
