// handle_request in-process, answering over real loopback sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "vorlane/bridge/codec.hpp"
#include "vorlane/bridge/daemon/server.hpp"
#include "vorlane/monitor/registry.hpp"

namespace {
// The runtime's discovery stays on loopback with unicast only: nothing leaves the host.
vorlane::dcps::RuntimeConfig loopback_runtime_config() {
  auto c = vorlane::dcps::RuntimeConfig::default_config();
  c.interface = {127, 0, 0, 1};
  c.multicast_enabled = false;
  return c;
}
}  // namespace

namespace vorlane::bridge {
namespace {

int bound_udp_socket(SocketAddress& out) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  out.length = sizeof out.storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.storage), &out.length);
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

CoapMessage request(std::uint8_t type, std::uint8_t detail, std::vector<std::string> path,
                    Bytes token = {0xAB}, std::uint16_t mid = 0x1234) {
  CoapMessage m;
  m.message_type = type;
  m.code_class = 0;
  m.code_detail = detail;
  m.message_id = mid;
  m.token = std::move(token);
  for (auto& p : path) m.options.push_back(CoapOption{OptionValue::string(p), kOptionUriPath});
  return m;
}

class HandleRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_fd_ = bound_udp_socket(server_addr_);
    client_fd_ = bound_udp_socket(client_.address);
    auto rt = dcps::DcpsRuntime::start(0, rtps::GuidPrefix{}, loopback_runtime_config());
    ASSERT_TRUE(rt);
    runtime_ = *rt;
    dcps::UserWriterConfig wc;
    wc.topic_name = "temp";
    wc.type_name = "B";
    dcps::UserReaderConfig rc;
    rc.topic_name = "temp";
    rc.type_name = "B";
    auto w = runtime_->register_user_writer_kind(wc, true);
    auto r = runtime_->register_user_reader_kind(rc, true);
    ASSERT_TRUE(w && r);
    rx_ = std::move(r->second);
    writers_["temp"] = *w;
    paths_["sensors/temp"] = "temp";
    paths_["out/only"] = "outonly";
    metrics_ = BridgeMetrics::register_in(registry_);
    use_auth("none");
    ctx_.socket = server_fd_;
    ctx_.path_to_topic = &paths_;
    ctx_.topic_writers = &writers_;
    ctx_.runtime = runtime_.get();
    ctx_.topic_states = &states_;
    ctx_.block_transfers = &blocks_;
    ctx_.metrics = &metrics_;
    ctx_.security = &security_;
    ctx_.next_message_id = &mid_;
  }
  void TearDown() override {
    ::close(server_fd_);
    ::close(client_fd_);
  }

  void use_auth(const std::string& mode) {
    bridge_security::SecurityConfig sc;
    sc.mode = mode;
    sc.bearer_tokens.emplace("tok", "alice");
    sc.default_acl = bridge_security::AclEntry::allow_all();
    auto ctx = bridge_security::build_ctx(sc);
    ASSERT_TRUE(ctx) << ctx.error().message();
    security_ = *ctx;
  }

  std::expected<void, std::string> handle(const CoapMessage& m) {
    auto wire = encode(m);
    EXPECT_TRUE(wire);
    return handle_request(*wire, client_, ctx_);
  }
  std::expected<void, std::string> handle_raw(const Bytes& wire) {
    return handle_request(wire, client_, ctx_);
  }

  // The response the client got, if any within 200 ms.
  std::optional<CoapMessage> answer() {
    Bytes buf(70000);
    const ssize_t n = ::recv(client_fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    auto m = decode(buf);
    EXPECT_TRUE(m);
    return m ? std::optional(*m) : std::nullopt;
  }

  std::vector<Bytes> samples() {
    std::vector<Bytes> out;
    while (auto s = rx_.try_recv()) out.emplace_back(s->payload().begin(), s->payload().end());
    return out;
  }

  std::size_t observers(const std::string& path) {
    std::lock_guard lock(states_.mutex);
    auto it = states_.map.find(path);
    return it == states_.map.end() ? 0 : it->second.observers.size();
  }

  int server_fd_ = -1, client_fd_ = -1;
  SocketAddress server_addr_;
  PeerAddress client_;
  std::shared_ptr<dcps::DcpsRuntime> runtime_;
  dcps::SampleReceiver rx_;
  std::map<std::string, rtps::EntityId, std::less<>> writers_;
  std::map<std::string, std::string, std::less<>> paths_;
  monitor::Registry registry_;
  BridgeMetrics metrics_;
  bridge_security::SecurityCtx security_;
  TopicStates states_;
  BlockTransfers blocks_;
  std::atomic<std::uint16_t> mid_{1};
  RequestContext ctx_;
};

TEST_F(HandleRequest, ObserveRegistersEachTimeAndDeregisterRemovesAllOfThatClient) {
  auto get = request(kTypeCon, kMethodGet, {"sensors", "temp"});
  get.options.push_back(CoapOption{OptionValue::uint(0), kOptionObserve});
  ASSERT_TRUE(handle(get));
  auto a = answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->message_type, kTypeAck);
  EXPECT_EQ(a->message_id, 0x1234);
  EXPECT_EQ(a->token, Bytes{0xAB});
  EXPECT_EQ(a->code_class, 2);
  EXPECT_EQ(a->code_detail, 5);
  ASSERT_EQ(a->options.size(), 2u);
  EXPECT_EQ(a->options[0].number, kOptionObserve);
  EXPECT_TRUE(a->options[0].value.to_wire_bytes().empty());
  EXPECT_EQ(a->options[1].number, kOptionContentFormat);
  EXPECT_EQ(a->options[1].value.to_wire_bytes(), (Bytes{0xFD, 0xE8}));
  EXPECT_EQ(observers("sensors/temp"), 1u);
  ASSERT_TRUE(handle(get));
  ASSERT_TRUE(answer());
  EXPECT_EQ(observers("sensors/temp"), 2u);
  EXPECT_EQ(metrics_.connections_active->value(), 2);
  EXPECT_EQ(metrics_.connections_total->value(), 2u);

  auto cancel = request(kTypeNon, kMethodGet, {"sensors", "temp"});
  cancel.options.push_back(CoapOption{OptionValue::uint(1), kOptionObserve});
  ASSERT_TRUE(handle(cancel));
  auto c = answer();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->message_type, kTypeNon);
  EXPECT_TRUE(c->options.empty());
  EXPECT_EQ(observers("sensors/temp"), 0u);
  EXPECT_EQ(metrics_.connections_active->value(), 0);
}

TEST_F(HandleRequest, ResponsesAndErrors) {
  struct Case {
    const char* name;
    CoapMessage req;
    std::optional<std::pair<int, int>> code;  // none: no response at all
    std::string error;                        // expected error text, empty for success
  };
  auto with_payload = [](CoapMessage m, std::string p) {
    m.payload.assign(p.begin(), p.end());
    return m;
  };
  auto fetch = request(kTypeCon, 5, {"sensors", "temp"});
  auto empty_code = request(kTypeCon, 0, {"sensors", "temp"});
  auto response_code = request(kTypeCon, 5, {"sensors", "temp"});
  response_code.code_class = 2;
  const std::vector<Case> cases = {
      {"POST writes", with_payload(request(kTypeCon, kMethodPost, {"sensors", "temp"}), "0123456789"),
       std::pair{2, 4}, ""},
      {"PUT writes", with_payload(request(kTypeNon, kMethodPut, {"sensors", "temp"}), "x"), std::pair{2, 4},
       ""},
      {"DELETE on any path", request(kTypeCon, kMethodDelete, {"no", "where"}), std::pair{2, 2}, ""},
      {"FETCH", fetch, std::pair{4, 0}, ""},
      {"code 0.00", empty_code, std::pair{4, 0}, ""},
      {"response code as request", response_code, std::pair{4, 0}, ""},
      {"unknown path", request(kTypeCon, kMethodPost, {"nope"}), std::nullopt, "unknown path: nope"},
      {"GET unknown path", request(kTypeCon, kMethodGet, {"nope"}), std::nullopt, "unknown path: nope"},
      {"POST without writer", request(kTypeCon, kMethodPost, {"out", "only"}), std::nullopt, "no writer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = handle(c.req);
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
    auto a = answer();
    ASSERT_EQ(a.has_value(), c.code.has_value());
    if (a) {
      EXPECT_EQ(std::pair(int(a->code_class), int(a->code_detail)), *c.code);
      EXPECT_EQ(a->message_type, c.req.message_type == kTypeCon ? kTypeAck : kTypeNon);
      EXPECT_EQ(a->message_id, c.req.message_id);
    }
  }
  EXPECT_EQ(samples(), (std::vector<Bytes>{{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, {'x'}}));
  EXPECT_EQ(metrics_.dds_samples_in->value(), 2u);
}

TEST_F(HandleRequest, ClientAnswersAndUndecodableDatagramsGetNoResponse) {
  auto ack = request(kTypeAck, 0, {});
  ack.token.clear();
  auto rst = ack;
  rst.message_type = kTypeRst;
  EXPECT_TRUE(handle(ack));
  EXPECT_TRUE(handle(rst));
  EXPECT_FALSE(answer());
  auto bad = handle_raw(Bytes{0x00, 0x01, 0x00, 0x00});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("decode: ")) << bad.error();
  EXPECT_FALSE(answer());
}

TEST_F(HandleRequest, WellKnownCoreNeedsNoCredential) {
  use_auth("bearer");
  for (auto path :
       {std::vector<std::string>{".well-known", "core"}, std::vector<std::string>{".well-known/core"}}) {
    ASSERT_TRUE(handle(request(kTypeCon, kMethodGet, path)));
    auto a = answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(std::string(a->payload.begin(), a->payload.end()),
              "</out/only>;rt=\"dds.topic\";ct=65000,</sensors/temp>;rt=\"dds.topic\";ct=65000");
    ASSERT_EQ(a->options.size(), 1u);
    EXPECT_EQ(a->options[0].value.to_wire_bytes(), Bytes{40});
  }
}

TEST_F(HandleRequest, BearerCredentialDecidesBeforeTheMethod) {
  use_auth("bearer");
  auto post = request(kTypeCon, kMethodPost, {"sensors", "temp"});
  struct Case {
    std::optional<OptionValue> credential;
    int detail;
  };
  const Bytes bad_utf8{'B', 'e', 'a', 'r', 'e', 'r', ' ', 0xFF};
  for (const auto& c :
       std::vector<Case>{{std::nullopt, 1},
                         {OptionValue::string("Bearer nope"), 1},
                         {OptionValue::opaque(bad_utf8), 1},
                         {OptionValue::string("Bearer tok"), 4},
                         {OptionValue::opaque(Bytes{'B', 'e', 'a', 'r', 'e', 'r', ' ', 't', 'o', 'k'}), 4}}) {
    auto m = post;
    if (c.credential) m.options.push_back(CoapOption{*c.credential, kOptionAuthToken});
    ASSERT_TRUE(handle(m));
    auto a = answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code_detail, c.detail);
    if (c.detail == 1) {
      EXPECT_EQ(std::string(a->payload.begin(), a->payload.end()), "unauthorized");
    }
  }
  EXPECT_EQ(metrics_.errors->value(), 3u);
  // An unauthenticated unsupported method is refused as unauthenticated.
  ASSERT_TRUE(handle(request(kTypeCon, 5, {"sensors", "temp"})));
  EXPECT_EQ(answer()->code_detail, 1);
}

TEST_F(HandleRequest, Block1UploadsAreKeyedBySenderAndPathNotToken) {
  const Bytes first(64, 'a');
  const Bytes last(10, 'b');
  auto block = [&](std::uint32_t num, bool more, const Bytes& payload, Bytes token) {
    auto m = request(kTypeCon, kMethodPost, {"sensors", "temp"}, std::move(token));
    m.options.push_back(CoapOption::block1(num, more, 2));
    m.payload = payload;
    return m;
  };
  ASSERT_TRUE(handle(block(0, true, first, {1})));
  auto a = answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::pair(int(a->code_class), int(a->code_detail)), std::pair(2, 31));
  EXPECT_EQ(a->options.at(0), CoapOption::block1(0, true, 2));
  EXPECT_TRUE(samples().empty());
  // libcoap sends each later block with a fresh token.
  ASSERT_TRUE(handle(block(1, false, last, {2})));
  a = answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::pair(int(a->code_class), int(a->code_detail)), std::pair(2, 4));
  EXPECT_EQ(a->options.at(0), CoapOption::block1(1, false, 2));
  Bytes whole = first;
  whole.insert(whole.end(), last.begin(), last.end());
  EXPECT_EQ(samples(), std::vector<Bytes>{whole});

  // Out of order: refused, no answer, nothing written.
  auto r = handle(block(3, false, last, {3}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("block1 reassemble: ")) << r.error();
  EXPECT_FALSE(answer());
  EXPECT_TRUE(samples().empty());
}

TEST_F(HandleRequest, Block1WithSzx7IsIgnoredAndTheBodyWrittenWhole) {
  auto m = request(kTypeCon, kMethodPost, {"sensors", "temp"});
  m.options.push_back(CoapOption{OptionValue::opaque(Bytes{0x0F}), kOptionBlock1});
  m.payload = {1, 2, 3};
  ASSERT_TRUE(handle(m));
  auto a = answer();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->options.empty());
  EXPECT_EQ(samples(), (std::vector<Bytes>{{1, 2, 3}}));
}

TEST(Notification, EncoderMatchesTheCodec) {
  for (std::uint32_t observe : {1u, 255u, 256u, 65536u, 0xFFFFFFu, 0x1000000u, 0xFFFFFFFFu}) {
    for (const Bytes& token : {Bytes{}, Bytes{1}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}}) {
      for (const Bytes& payload : {Bytes{}, Bytes{0xFF, 0}, Bytes(3000, 0x42)}) {
        CoapMessage m;
        m.message_type = kTypeNon;
        m.code_class = 2;
        m.code_detail = 5;
        m.message_id = 0xBEEF;
        m.token = token;
        m.options = {CoapOption{OptionValue::uint(observe), kOptionObserve},
                     CoapOption{OptionValue::uint(65000), kOptionContentFormat}};
        m.payload = payload;
        Bytes ours;
        encode_notification(ours, 0xBEEF, token, observe, payload);
        EXPECT_EQ(ours, *encode(m)) << observe << " " << token.size() << " " << payload.size();
      }
    }
  }
}

}  // namespace
}  // namespace vorlane::bridge
