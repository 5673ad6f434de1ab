// The codec against a real CoAP client (libcoap's coap-client-notls) on loopback UDP.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "coap_test_util.hpp"
#include "vorlane/bridge/blockwise.hpp"
#include "vorlane/bridge/codec.hpp"
#include "vorlane/testing/process.hpp"

namespace vorlane::bridge {
namespace {
using test::bytes;

// `REQUIRE_CLIENT` checks for this program at the start of every test.
constexpr const char* kClient = "coap-client-notls";

// A loopback UDP socket with a receive time-out, standing in for the server.
class UdpPeer {
 public:
  // Binding port 0 lets the kernel choose a free port, which `getsockname` reads back for `uri()`.
  // The 5-second receive time-out makes `receive()` return empty instead of blocking when the
  // client never sends.
  UdpPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot bind a loopback UDP socket";
      return;
    }
    port_ = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string uri(const std::string& path) const {
    return "coap://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Next datagram within the time-out, remembering its sender for reply().
  std::optional<Bytes> receive() {
    // Datagrams longer than 2048 bytes would be cut short by `recvfrom`.
    Bytes buf(2048);
    socklen_t len = sizeof from_;
    // `from_` is overwritten on every receive, so `reply()` always answers the last sender.
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from_), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  void reply(const CoapMessage& m) {
    const auto wire = encode(m);
    // A failed encode ends only this call, and nothing is sent.
    ASSERT_TRUE(wire) << wire.error().message();
    ::sendto(fd_, wire->data(), wire->size(), 0, reinterpret_cast<const sockaddr*>(&from_), sizeof from_);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in from_{};
};

// Gathers the Uri-Path option values in order, so "/one/two" gives {"one", "two"}.
std::vector<std::string> uri_path(const CoapMessage& m) {
  std::vector<std::string> out;
  for (const auto* o : m.options_with(kOptionUriPath)) {
    const auto& v = std::get<Bytes>(o->value.data);
    out.emplace_back(v.begin(), v.end());
  }
  return out;
}

// Copies the message ID and token, which the client needs in order to match a piggybacked ACK to
// its request.
CoapMessage response_to(const CoapMessage& req, std::uint8_t type, std::uint8_t cls, std::uint8_t detail) {
  CoapMessage r;
  r.message_type = type;
  r.code_class = cls;
  r.code_detail = detail;
  r.message_id = req.message_id;
  r.token = req.token;
  return r;
}

testing::ProcessOptions client_options() {
  testing::ProcessOptions o;
  // Bounds each client run to 10 seconds in case no usable reply comes.
  o.timeout = std::chrono::seconds(10);
  return o;
}

#define REQUIRE_CLIENT() VORLANE_REQUIRE_PROGRAM(kClient)

// Each case starts the client against a silent peer and checks only its first datagram. With "-b
// 16" and 40 bytes, the first Block1 has num 0, more set and szx 0, which is the single byte 0x08
// carrying the first 16 bytes. "-s 3" registers an Observe option with an empty value.
TEST(CoapClientInterop, LiveRequestsDecode) {
  REQUIRE_CLIENT();
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::uint8_t detail;
    std::vector<std::string> segments;
    std::optional<std::uint16_t> option;  // must be present
    Bytes option_value;
    std::string payload;
  };
  const Case cases[] = {
      {{"-m", "get"}, "/one/two/three/four", kMethodGet, {"one", "two", "three", "four"}, {}, {}, ""},
      {{"-m", "get", "-s", "3"}, "/obs/x", kMethodGet, {"obs", "x"}, kOptionObserve, {}, ""},
      {{"-m", "post", "-b", "16", "-e", std::string(40, 'q')},
       "/up",
       kMethodPost,
       {"up"},
       kOptionBlock1,
       {0x08},
       std::string(16, 'q')},
      {{"-m", "put", "-O", "65000,Bearer tok-123", "-e", "v"},
       "/t",
       kMethodPut,
       {"t"},
       kOptionAuthToken,
       bytes("Bearer tok-123"),
       "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    UdpPeer peer;
    std::vector<std::string> argv{kClient, "-B", "2"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(peer.uri(c.path));
    // The process runs alongside the test so the peer can read its request.
    testing::BackgroundProcess client(argv);
    const auto dg = peer.receive();
    ASSERT_TRUE(dg) << "no datagram from " << kClient;
    const auto m = decode(*dg);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->message_type, kTypeCon);
    EXPECT_EQ(m->code_class, 0);
    EXPECT_EQ(m->code_detail, c.detail);
    EXPECT_LE(m->token.size(), 8u);
    EXPECT_EQ(uri_path(*m), c.segments);
    if (c.option) {
      const auto* o = m->find_option(*c.option);
      ASSERT_NE(o, nullptr) << "option " << *c.option;
      EXPECT_EQ(o->value, OptionValue::opaque(c.option_value));
    }
    EXPECT_EQ(m->payload, bytes(c.payload));
    // Re-encoding the decoded message must reproduce the received bytes exactly.
    EXPECT_EQ(encode(*m).value(), *dg);
  }
}

TEST(CoapClientInterop, ClientAcceptsPiggybackedResponse) {
  REQUIRE_CLIENT();
  UdpPeer peer;
  std::optional<CoapMessage> seen;
  std::jthread responder([&] {
    const auto dg = peer.receive();
    if (!dg) return;
    auto req = decode(*dg);
    if (!req) return;
    seen = *req;
    CoapMessage r = response_to(*req, kTypeAck, 2, 5);
    r.options = {CoapOption{OptionValue::uint(0), kOptionContentFormat}};
    r.payload = bytes("hello from the bridge");
    peer.reply(r);
  });
  const auto res =
      testing::run_process({kClient, "-B", "3", "-m", "get", peer.uri("/greeting")}, client_options());
  responder.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(res.exit_code, 0) << res.err;
  EXPECT_NE(res.out.find("hello from the bridge"), std::string::npos) << res.out << res.err;
}

// The ACK carries Observe 1 and the first sample. A NON notification with the same token, the next
// message ID and Observe 2 follows, and both samples must reach the client's output.
TEST(CoapClientInterop, ClientAcceptsObserveNotifications) {
  REQUIRE_CLIENT();
  UdpPeer peer;
  std::jthread responder([&] {
    const auto dg = peer.receive();
    if (!dg) return;
    auto req = decode(*dg);
    if (!req) return;
    CoapMessage ack = response_to(*req, kTypeAck, 2, 5);
    ack.options = {CoapOption{OptionValue::uint(65000), kOptionContentFormat},
                   CoapOption{OptionValue::uint(1), kOptionObserve}};
    ack.payload = bytes("first-sample");
    peer.reply(ack);
    CoapMessage note = response_to(*req, kTypeNon, 2, 5);
    note.message_id = static_cast<std::uint16_t>(req->message_id + 1);
    note.options = {CoapOption{OptionValue::uint(65000), kOptionContentFormat},
                    CoapOption{OptionValue::uint(2), kOptionObserve}};
    note.payload = bytes("second-sample");
    peer.reply(note);
  });
  const auto res = testing::run_process({kClient, "-B", "3", "-s", "1", "-m", "get", peer.uri("/topic")},
                                        client_options());
  responder.join();
  EXPECT_NE(res.out.find("first-sample"), std::string::npos) << res.out << res.err;
  EXPECT_NE(res.out.find("second-sample"), std::string::npos) << res.out << res.err;
}

// A 45-byte body sent in 16-byte blocks arrives as 16 + 16 + 13 bytes, that is, block numbers 0 to
// 2.
TEST(CoapClientInterop, Block1UploadReassembles) {
  REQUIRE_CLIENT();
  std::string body;
  for (int i = 0; i < 45; ++i) body.push_back(static_cast<char>('a' + i % 26));
  UdpPeer peer;
  Bytes assembled;
  std::string rejection;
  std::jthread responder([&] {
    std::optional<BlockReassembler> reassembler;
    for (int i = 0; i < 16; ++i) {  // 3 blocks expected; the bound covers retransmissions
      const auto dg = peer.receive();
      if (!dg) return;
      auto req = decode(*dg);
      if (!req) return;
      const auto* opt = req->find_option(kOptionBlock1);
      if (opt == nullptr) return;
      const auto& v = std::get<Bytes>(opt->value.data);
      std::uint32_t raw = 0;
      // The Block1 value is a big-endian unsigned integer. For example, 0x18 gives num 1, the more
      // bit (0x08) set and szx 0.
      for (auto b : v) raw = raw << 8 | b;
      const std::uint32_t num = raw >> 4;
      const bool more = raw & 0x08;
      const auto szx = static_cast<std::uint8_t>(raw & 0x07);
      // The reassembler is sized from the first block's szx.
      if (!reassembler) reassembler.emplace(szx);
      if (auto r = reassembler->accept(num, szx, more, req->payload); !r) {
        rejection = r.error();
        return;
      }
      // Intermediate blocks get 2.31 Continue and the last gets 2.04 Changed, each echoing its
      // Block1 option.
      CoapMessage resp = response_to(*req, kTypeAck, 2, more ? 31 : 4);
      resp.options = {CoapOption::block1(num, more, szx)};
      peer.reply(resp);
      if (reassembler->complete()) {
        assembled = reassembler->take_buffer();
        return;
      }
    }
  });
  const auto res = testing::run_process(
      {kClient, "-B", "5", "-m", "post", "-b", "16", "-e", body, peer.uri("/up")}, client_options());
  responder.join();
  // An empty rejection means the reassembler accepted every block the client sent.
  EXPECT_EQ(rejection, "");
  EXPECT_EQ(assembled, bytes(body));
  EXPECT_EQ(res.exit_code, 0) << res.err;
}

}  // namespace
}  // namespace vorlane::bridge
