// handle_request in-process, answering over real loopback sockets.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "vorlane/bridge/codec.hpp"
#include "vorlane/bridge/daemon/server.hpp"
#include "vorlane/monitor/registry.hpp"

namespace {
// The runtime's discovery stays on loopback with unicast only: nothing leaves the host.
vorlane::dcps::RuntimeConfig loopback_runtime_config() {
  // Keeps discovery off the network: binding the runtime to the loopback interface and disabling
  // multicast means any peers it finds can only be local, unicast ones.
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
  // getsockname needs the buffer capacity in length on entry and overwrites it with the real
  // address size.
  out.length = sizeof out.storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.storage), &out.length);
  // A 200 ms receive timeout makes recv fail instead of blocking, which is how answer() and
  // raw_answer() report that no datagram came.
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Each request takes a fresh message id unless one is given: the bridge deduplicates by id.
CoapMessage request(std::uint8_t type, std::uint8_t detail, std::vector<std::string> path,
                    Bytes token = {0xAB}, std::uint16_t mid = 0) {
  // Function-local static shared by every test in the process, so auto-assigned ids keep rising
  // across tests. An explicit mid of 0 cannot be requested, because 0 means "pick the next one".
  static std::uint16_t next_mid = 0x4000;
  if (mid == 0) mid = next_mid++;
  CoapMessage m;
  m.message_type = type;
  m.code_class = 0;
  m.code_detail = detail;
  m.message_id = mid;
  m.token = std::move(token);
  // Each path element becomes its own Uri-Path option, so {"sensors", "temp"} yields two options
  // in order.
  for (auto& p : path) m.options.push_back(CoapOption{OptionValue::string(p), kOptionUriPath});
  return m;
}

// Fixture wiring handle_request to real fixture-owned state. ctx_ holds raw pointers into these
// members, so it is only valid while the fixture lives. Tests send through handle() and read
// replies from client_fd_.
class HandleRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server socket is what handle_request answers from. The client socket's address is the
    // peer handle_request replies to, and answer() reads from it.
    server_fd_ = bound_udp_socket(server_addr_);
    client_fd_ = bound_udp_socket(client_.address);
    // The bridge writes to "temp" through the registered writer. rx_ is a reader on the same topic
    // and type, so samples() sees exactly what the bridge published.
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
    // "out/only" maps to topic "outonly", for which no writer is registered. Writes to it exercise
    // the "no writer" path, while it still appears in the resource listing.
    paths_["sensors/temp"] = "temp";
    paths_["out/only"] = "outonly";
    metrics_ = BridgeMetrics::register_in(registry_);
    // Must run before ctx_.security is set, because use_auth replaces security_ in place.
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
    ctx_.limits = &limits_;
    ctx_.dedup = &dedup_;
    // The bridge reads time only through this hook, so tests move g_now forward to cross lifetimes
    // and timeouts without sleeping. It is static, so SetUp resets it for every test.
    ctx_.clock = &fake_now;
    g_now = Clock::time_point{} + std::chrono::hours(1);
  }
  void TearDown() override {
    ::close(server_fd_);
    ::close(client_fd_);
  }

  // Builds a security context in the given mode, with a single bearer token "tok" and an ACL that
  // allows everything. Authorization outcomes in these tests therefore depend only on whether the
  // credential is recognized.
  void use_auth(const std::string& mode) {
    bridge_security::SecurityConfig sc;
    sc.mode = mode;
    sc.bearer_tokens.emplace("tok", "alice");
    sc.default_acl = bridge_security::AclEntry::allow_all();
    auto ctx = bridge_security::build_ctx(sc);
    // ASSERT in a void helper only returns from the helper, but gtest still marks the test failed.
    ASSERT_TRUE(ctx) << ctx.error().message();
    security_ = *ctx;
  }

  // Encodes the message to wire bytes first, so every test goes through the same decode path the
  // daemon uses on real datagrams.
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
    // 70000 bytes exceeds the largest possible UDP payload, so no reply is ever truncated.
    Bytes buf(70000);
    const ssize_t n = ::recv(client_fd_, buf.data(), buf.size(), 0);
    // A negative count here normally means the 200 ms timeout expired, so nullopt stands for "no
    // response".
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    auto m = decode(buf);
    EXPECT_TRUE(m);
    return m ? std::optional(*m) : std::nullopt;
  }

  // Drains every sample currently queued on rx_. Each call returns only what arrived since the
  // previous call, which is why later checks count fresh writes.
  std::vector<Bytes> samples() {
    std::vector<Bytes> out;
    while (auto s = rx_.try_recv()) out.emplace_back(s->payload().begin(), s->payload().end());
    return out;
  }

  std::size_t observers(const std::string& path) {
    // TopicStates is guarded by its mutex, the same one notify and retransmissions take, so the
    // map is read under the lock.
    std::lock_guard lock(states_.mutex);
    auto it = states_.map.find(path);
    return it == states_.map.end() ? 0 : it->second.observers.size();
  }

  int server_fd_ = -1, client_fd_ = -1;
  SocketAddress server_addr_;
  PeerAddress client_;
  std::shared_ptr<dcps::DcpsRuntime> runtime_;
  dcps::SampleReceiver rx_;
  // std::less<> enables heterogeneous lookup, so the bridge can search these maps with string
  // views without building std::string keys.
  std::map<std::string, rtps::EntityId, std::less<>> writers_;
  std::map<std::string, std::string, std::less<>> paths_;
  monitor::Registry registry_;
  BridgeMetrics metrics_;
  bridge_security::SecurityCtx security_;
  TopicStates states_;
  BlockTransfers blocks_;
  std::atomic<std::uint16_t> mid_{1};
  CoapLimits limits_;
  // Declared after limits_ on purpose: members initialize in declaration order, so limits_ already
  // exists when dedup_ is built from it.
  DedupCache dedup_{limits_};
  RequestContext ctx_;

  static inline Clock::time_point g_now{};
  static Clock::time_point fake_now() { return g_now; }
  // Sets a limit and rebuilds the deduplication table with it.
  void set_limits(const CoapLimits& limits) {
    limits_ = limits;
    // dedup_ took its limits at construction, so changing limits_ alone would not affect it. A
    // fresh DedupCache is built from the new values instead.
    dedup_ = DedupCache(limits_);
  }
};

TEST_F(HandleRequest, ObserveRegistrationIsReplacedNotDuplicatedAndDeregisterRemovesIt) {
  // A CON GET with Observe 0 registers an observation. The explicit id 0x1234 lets the test check
  // that the ACK echoes it.
  auto get = request(kTypeCon, kMethodGet, {"sensors", "temp"}, {0xAB}, 0x1234);
  get.options.push_back(CoapOption{OptionValue::uint(0), kOptionObserve});
  ASSERT_TRUE(handle(get));
  auto a = answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->message_type, kTypeAck);
  EXPECT_EQ(a->message_id, 0x1234);
  EXPECT_EQ(a->token, Bytes{0xAB});
  EXPECT_EQ(a->code_class, 2);
  // 2.05 Content. The Observe option comes back with an empty value, which is how a uint of 0 is
  // encoded on the wire. Content-Format 0xFD 0xE8 is 65000 big-endian, the same format listed in
  // .well-known/core.
  EXPECT_EQ(a->code_detail, 5);
  ASSERT_EQ(a->options.size(), 2u);
  EXPECT_EQ(a->options[0].number, kOptionObserve);
  EXPECT_TRUE(a->options[0].value.to_wire_bytes().empty());
  EXPECT_EQ(a->options[1].number, kOptionContentFormat);
  EXPECT_EQ(a->options[1].value.to_wire_bytes(), (Bytes{0xFD, 0xE8}));
  EXPECT_EQ(observers("sensors/temp"), 1u);
  // The same token from the same client again (a new message id): the observation is replaced.
  get.message_id = 0x1235;
  ASSERT_TRUE(handle(get));
  ASSERT_TRUE(answer());
  EXPECT_EQ(observers("sensors/temp"), 1u);
  // Re-registering the same token from the same peer replaced the entry without touching the
  // gauges: still one active connection and one connection in total.
  EXPECT_EQ(metrics_.connections_active->value(), 1);
  EXPECT_EQ(metrics_.connections_total->value(), 1u);
  // Another token is another observation.
  auto other = get;
  other.message_id = 0x1236;
  other.token = {0xCD};
  ASSERT_TRUE(handle(other));
  ASSERT_TRUE(answer());
  EXPECT_EQ(observers("sensors/temp"), 2u);
  EXPECT_EQ(metrics_.connections_active->value(), 2);

  // Uses the default token {0xAB}, so Observe 1 deregisters the first observation and leaves the
  // {0xCD} one. The reply is a NON because the request was a NON.
  auto cancel = request(kTypeNon, kMethodGet, {"sensors", "temp"});
  cancel.options.push_back(CoapOption{OptionValue::uint(1), kOptionObserve});
  ASSERT_TRUE(handle(cancel));
  auto c = answer();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->message_type, kTypeNon);
  EXPECT_TRUE(c->options.empty());
  EXPECT_EQ(observers("sensors/temp"), 1u);
  EXPECT_EQ(metrics_.connections_active->value(), 1);
}

TEST_F(HandleRequest, ResponsesAndErrors) {
  struct Case {
    const char* name;
    CoapMessage req;
    // A case either expects a response with this code class and detail, or expects no datagram at
    // all.
    std::optional<std::pair<int, int>> code;  // none: no response at all
    std::string error;                        // expected error text, empty for success
  };
  auto with_payload = [](CoapMessage m, std::string p) {
    m.payload.assign(p.begin(), p.end());
    return m;
  };
  // Local ids start at 0x2001 and rise by one per case. NON answers draw from mid_, which starts
  // at 1, so the two ranges cannot collide in this test.
  std::uint16_t mid = 0x2000;
  auto req = [&](std::uint8_t type, std::uint8_t detail, std::vector<std::string> path) {
    return request(type, detail, std::move(path), {0xAB}, ++mid);
  };
  // Method code 5 is outside the methods the bridge serves. It is answered with 4.00, and
  // handle_request still returns success.
  auto fetch = req(kTypeCon, 5, {"sensors", "temp"});
  auto bad_writer = req(kTypeCon, kMethodPost, {"broken"});
  const std::vector<Case> cases = {
      {"POST writes", with_payload(req(kTypeCon, kMethodPost, {"sensors", "temp"}), "0123456789"),
       std::pair{2, 4}, ""},
      {"PUT writes", with_payload(req(kTypeNon, kMethodPut, {"sensors", "temp"}), "x"), std::pair{2, 4}, ""},
      {"DELETE on any path", req(kTypeCon, kMethodDelete, {"no", "where"}), std::pair{2, 2}, ""},
      {"FETCH", fetch, std::pair{4, 0}, ""},
      // Failures are answered, so that a CON client does not retransmit into silence.
      {"unknown path", req(kTypeCon, kMethodPost, {"nope"}), std::pair{4, 4}, "unknown path: nope"},
      {"GET unknown path", req(kTypeNon, kMethodGet, {"nope"}), std::pair{4, 4}, "unknown path: nope"},
      {"POST without writer", req(kTypeCon, kMethodPost, {"out", "only"}), std::pair{4, 5}, "no writer"},
      {"DDS write fails", with_payload(bad_writer, "z"), std::pair{5, 0}, "dds-write: "},
  };
  paths_["broken"] = "broken";
  // This entity id was never registered with the runtime, so the runtime write fails and the
  // bridge answers 5.00. The entries are added after the cases are built but before any case is
  // handled, which is all that matters.
  writers_["broken"] = rtps::EntityId{{0xEE, 0xEE, 0xEE}, {}};  // no such writer in the runtime
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = handle(c.req);
    const std::string error = r ? std::string() : r.error();
    // Compares only the prefix, so "dds-write: " matches whatever detail the runtime appends.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
    EXPECT_EQ(error.empty(), c.error.empty()) << error;
    auto a = answer();
    ASSERT_EQ(a.has_value(), c.code.has_value());
    if (a) {
      EXPECT_EQ(std::pair(int(a->code_class), int(a->code_detail)), *c.code);
      EXPECT_EQ(a->message_type, c.req.message_type == kTypeCon ? kTypeAck : kTypeNon);
      EXPECT_EQ(a->token, c.req.token);
      // A CON is acknowledged under its own id; a NON answer takes one of the bridge's ids.
      if (c.req.message_type == kTypeCon) {
        EXPECT_EQ(a->message_id, c.req.message_id);
      } else {
        EXPECT_NE(a->message_id, c.req.message_id);
      }
    }
  }
  // Only the POST and PUT bodies reach the topic. DELETE, FETCH and every failed case publish
  // nothing, so exactly two samples and two ingress counts are expected.
  EXPECT_EQ(samples(), (std::vector<Bytes>{{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, {'x'}}));
  EXPECT_EQ(metrics_.dds_samples_in->value(), 2u);
}

TEST_F(HandleRequest, ClientAnswersResponsesAndUndecodableDatagramsGetNoResponse) {
  // Empty ACK and RST messages come from a client that is itself answering. handle_request accepts
  // them and returns success, but sends nothing back.
  auto ack = request(kTypeAck, 0, {});
  ack.token.clear();
  auto rst = ack;
  rst.message_type = kTypeRst;
  EXPECT_TRUE(handle(ack));
  EXPECT_TRUE(handle(rst));
  EXPECT_FALSE(answer());
  // A response code arriving as a request, CON or NON, is not answered either.
  for (std::uint8_t type : {kTypeCon, kTypeNon}) {
    auto response = request(type, 5, {"sensors", "temp"});
    // Code class 2 makes this a response code, yet it arrives as if it were a request. It is
    // accepted silently with no reply, whether it came as CON or NON.
    response.code_class = 2;
    EXPECT_TRUE(handle(response));
    EXPECT_FALSE(answer());
  }
  // The version bits of the first byte are 0. Decoding fails, handle_request reports the "decode:
  // " error, and no reply is sent because there is no parsed message to answer.
  auto bad = handle_raw(Bytes{0x00, 0x01, 0x00, 0x00});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("decode: ")) << bad.error();
  EXPECT_FALSE(answer());
}

TEST_F(HandleRequest, WellKnownCoreNeedsNoCredential) {
  // Bearer mode with no credential attached: discovery still answers, while the bearer test below
  // shows other paths are refused.
  use_auth("bearer");
  for (auto path :
       {std::vector<std::string>{".well-known", "core"}, std::vector<std::string>{".well-known/core"}}) {
    ASSERT_TRUE(handle(request(kTypeCon, kMethodGet, path)));
    auto a = answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(std::string(a->payload.begin(), a->payload.end()),
              "</out/only>;rt=\"dds.topic\";ct=65000,</sensors/temp>;rt=\"dds.topic\";ct=65000");
    ASSERT_EQ(a->options.size(), 1u);
    // The single option is Content-Format 40, the CoAP link-format code.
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
  // The trailing 0xFF makes this invalid UTF-8. It is rejected like an unknown token rather than
  // failing the whole request.
  const Bytes bad_utf8{'B', 'e', 'a', 'r', 'e', 'r', ' ', 0xFF};
  for (const auto& c :
       std::vector<Case>{{std::nullopt, 1},
                         {OptionValue::string("Bearer nope"), 1},
                         {OptionValue::opaque(bad_utf8), 1},
                         {OptionValue::string("Bearer tok"), 4},
                         {OptionValue::opaque(Bytes{'B', 'e', 'a', 'r', 'e', 'r', ' ', 't', 'o', 'k'}), 4}}) {
    auto m = post;
    // Draws a fresh auto id. Reusing post's id would make the dedup cache replay the first 4.01
    // instead of evaluating each credential.
    m.message_id = request(kTypeCon, 0, {}).message_id;
    if (c.credential) m.options.push_back(CoapOption{*c.credential, kOptionAuthToken});
    ASSERT_TRUE(handle(m));
    auto a = answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code_detail, c.detail);
    // Detail 1 is 4.01 and detail 4 is 2.04. The token is accepted whether the option is encoded
    // as a string or as opaque bytes.
    if (c.detail == 1) {
      EXPECT_EQ(std::string(a->payload.begin(), a->payload.end()), "unauthorized");
    }
  }
  // Three cases lack a valid credential, and each refusal increments the error counter exactly
  // once.
  EXPECT_EQ(metrics_.errors->value(), 3u);
  // An unauthenticated unsupported method is refused as unauthenticated.
  ASSERT_TRUE(handle(request(kTypeCon, 5, {"sensors", "temp"})));
  // Method 5 alone would get 4.00, as shown above. Without a credential it gets 4.01, so
  // authentication is checked before the method.
  EXPECT_EQ(answer()->code_detail, 1);
}

TEST_F(HandleRequest, Block1UploadsAreKeyedBySenderAndPathNotToken) {
  const Bytes first(64, 'a');
  const Bytes last(10, 'b');
  auto block = [&](std::uint32_t num, bool more, const Bytes& payload, Bytes token) {
    auto m = request(kTypeCon, kMethodPost, {"sensors", "temp"}, std::move(token));
    // SZX 2 means 64-byte blocks, which matches the 64-byte first block.
    m.options.push_back(CoapOption::block1(num, more, 2));
    m.payload = payload;
    return m;
  };
  ASSERT_TRUE(handle(block(0, true, first, {1})));
  auto a = answer();
  ASSERT_TRUE(a);
  // 2.31 Continue, echoing the Block1 option. Nothing is published until the final block arrives.
  EXPECT_EQ(std::pair(int(a->code_class), int(a->code_detail)), std::pair(2, 31));
  EXPECT_EQ(a->options.at(0), CoapOption::block1(0, true, 2));
  EXPECT_TRUE(samples().empty());
  // libcoap sends each later block with a fresh token.
  ASSERT_TRUE(handle(block(1, false, last, {2})));
  a = answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::pair(int(a->code_class), int(a->code_detail)), std::pair(2, 4));
  // The reassembled 74-byte body is published as one sample, even though the two blocks carried
  // different tokens.
  EXPECT_EQ(a->options.at(0), CoapOption::block1(1, false, 2));
  Bytes whole = first;
  whole.insert(whole.end(), last.begin(), last.end());
  EXPECT_EQ(samples(), std::vector<Bytes>{whole});

  // A block with no upload before it: 4.08 Request Entity Incomplete, nothing written.
  auto r = handle(block(3, false, last, {3}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("block1 reassemble: ")) << r.error();
  a = answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(std::pair(int(a->code_class), int(a->code_detail)), std::pair(4, 8));
  EXPECT_TRUE(samples().empty());
}

TEST_F(HandleRequest, Block1WithSzx7IsIgnoredAndTheBodyWrittenWhole) {
  auto m = request(kTypeCon, kMethodPost, {"sensors", "temp"});
  // The opaque byte 0x0F encodes block 0 with the more flag and SZX 7, a reserved size. The option
  // is ignored, the payload is treated as a complete body, and the reply carries no Block1 option.
  m.options.push_back(CoapOption{OptionValue::opaque(Bytes{0x0F}), kOptionBlock1});
  m.payload = {1, 2, 3};
  ASSERT_TRUE(handle(m));
  auto a = answer();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->options.empty());
  EXPECT_EQ(samples(), (std::vector<Bytes>{{1, 2, 3}}));
}

// Raw bytes of the next datagram the client gets, if any within 200 ms.
Bytes raw_answer(int fd) {
  Bytes buf(70000);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  if (n < 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

TEST_F(HandleRequest, DuplicateConIsAnsweredAgainWithoutBeingProcessedAgain) {
  auto post = request(kTypeCon, kMethodPost, {"sensors", "temp"}, {0x01, 0x02}, 0x7001);
  post.payload = {'o', 'n', 'c', 'e'};
  ASSERT_TRUE(handle(post));
  const Bytes first = raw_answer(client_fd_);
  ASSERT_FALSE(first.empty());
  // The ACK was lost; the client retransmits the same message.
  ASSERT_TRUE(handle(post));
  // The retransmitted CON is answered with byte-identical stored bytes. It is not published again,
  // but it does count as a second outgoing frame.
  EXPECT_EQ(raw_answer(client_fd_), first);
  EXPECT_EQ(samples().size(), 1u);
  EXPECT_EQ(metrics_.dds_samples_in->value(), 1u);
  EXPECT_EQ(metrics_.frames_out->value(), 2u);
  // The same body under a new message id is a new request.
  post.message_id = 0x7002;
  ASSERT_TRUE(handle(post));
  ASSERT_TRUE(answer());
  // The new sample is the 0x7002 request. The 0x7001 sample was already drained by the earlier
  // samples() call.
  EXPECT_EQ(samples().size(), 1u);

  // A NON duplicate is dropped.
  auto non = request(kTypeNon, kMethodPut, {"sensors", "temp"}, {0x03}, 0x7003);
  non.payload = {'n'};
  ASSERT_TRUE(handle(non));
  ASSERT_TRUE(answer());
  ASSERT_TRUE(handle(non));
  // A NON duplicate gets neither a reply nor a write. Only the first copy's sample is counted.
  EXPECT_FALSE(answer());
  EXPECT_EQ(samples().size(), 1u);

  // The same id from another client is that client's own exchange.
  PeerAddress other = client_;
  // Changing only the port makes a different peer. The dedup key includes the sender, so id 0x7001
  // from this address is processed as new and publishes once.
  reinterpret_cast<sockaddr_in*>(&other.address.storage)->sin_port = htons(9);  // discard port
  auto wire = encode(post);
  ASSERT_TRUE(handle_request(*wire, other, ctx_));
  EXPECT_EQ(samples().size(), 1u);

  // After EXCHANGE_LIFETIME (247 s) the id may come back as a new request; a NON after NON_LIFETIME.
  g_now += std::chrono::seconds(146);
  ASSERT_TRUE(handle(non));
  ASSERT_TRUE(answer());
  ASSERT_TRUE(handle(post));
  EXPECT_TRUE(raw_answer(client_fd_).size() > 0);
  EXPECT_EQ(samples().size(), 1u) << "one sample: the NON again; the CON is still a duplicate";
  g_now += std::chrono::seconds(102);
  ASSERT_TRUE(handle(post));
  ASSERT_TRUE(answer());
  EXPECT_EQ(samples().size(), 1u);
}

TEST_F(HandleRequest, DuplicateBlockIsAnsweredAgainAndTheBodyStaysWhole) {
  // SZX 0 means 16-byte blocks. All blocks share one token and path, so they belong to one upload.
  auto block = [&](std::uint16_t mid, std::uint32_t num, bool more, Bytes payload) {
    auto m = request(kTypeCon, kMethodPost, {"sensors", "temp"}, {0x0B}, mid);
    m.options.push_back(CoapOption::block1(num, more, 0));
    m.payload = std::move(payload);
    return m;
  };
  const Bytes a(16, 'a'), b(16, 'b'), c(3, 'c');
  ASSERT_TRUE(handle(block(0x7101, 0, true, a)));
  const Bytes first = raw_answer(client_fd_);
  ASSERT_TRUE(handle(block(0x7101, 0, true, a)));  // same message id: the stored 2.31
  EXPECT_EQ(raw_answer(client_fd_), first);
  ASSERT_TRUE(handle(block(0x7102, 1, true, b)));
  auto r = answer();
  ASSERT_TRUE(r);
  // Block 1 again under a new id: its 2.31 again, nothing appended.
  ASSERT_TRUE(handle(block(0x7103, 1, true, b)));
  auto again = answer();
  ASSERT_TRUE(again);
  EXPECT_EQ(std::pair(int(again->code_class), int(again->code_detail)), std::pair(2, 31));
  EXPECT_EQ(again->options, r->options);
  ASSERT_TRUE(handle(block(0x7104, 2, false, c)));
  ASSERT_TRUE(answer());
  Bytes whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  whole.insert(whole.end(), c.begin(), c.end());
  EXPECT_EQ(samples(), std::vector<Bytes>{whole});
}

TEST_F(HandleRequest, DedupTableIsBoundedAndDropsTheOldestFirst) {
  CoapLimits limits;
  limits.dedup_entries = 4;
  set_limits(limits);
  // Ten CON DELETEs with a four-entry cap. Oldest entries are evicted first, so only 0x7206 to
  // 0x7209 remain.
  for (std::uint16_t mid = 0x7200; mid < 0x7200 + 10; ++mid) {
    ASSERT_TRUE(handle(request(kTypeCon, kMethodDelete, {"x"}, {}, mid)));
    ASSERT_TRUE(answer());
  }
  EXPECT_EQ(dedup_.size(), 4u);
  // The newest is still known (answered from the table: 2.02 again); the oldest was forgotten and
  // is processed again, which for DELETE is just as harmless.
  ASSERT_TRUE(handle(request(kTypeCon, kMethodDelete, {"x"}, {}, 0x7209)));
  ASSERT_TRUE(answer());
  EXPECT_EQ(dedup_.size(), 4u);

  limits.dedup_entries = 1000;
  // With a byte cap of 100, eviction is driven by stored answer size rather than count. The bound
  // holds after every request, and fewer than the 50 answers sent stay cached.
  limits.dedup_bytes = 100;  // room for a few small answers only
  set_limits(limits);
  for (std::uint16_t mid = 0x7300; mid < 0x7300 + 50; ++mid) {
    ASSERT_TRUE(handle(request(kTypeCon, kMethodDelete, {"x"}, {0xAA, 0xBB}, mid)));
    ASSERT_TRUE(answer());
    EXPECT_LE(dedup_.bytes(), 100u);
  }
  EXPECT_LT(dedup_.size(), 50u);
}

TEST_F(HandleRequest, EmptyConIsAPingAnsweredWithReset) {
  // Only the type bits differ between 0x40 and 0x70, which turns CON into RST. The id is echoed,
  // and the reset counts as one outgoing frame.
  ASSERT_TRUE(handle_raw(Bytes{0x40, 0x00, 0x12, 0x34}));  // CON, 0.00, id 0x1234
  EXPECT_EQ(raw_answer(client_fd_), (Bytes{0x70, 0x00, 0x12, 0x34}));
  EXPECT_EQ(metrics_.frames_out->value(), 1u);
  ASSERT_TRUE(handle_raw(Bytes{0x50, 0x00, 0x12, 0x35}));  // an empty NON is not answered
  EXPECT_TRUE(raw_answer(client_fd_).empty());
}

TEST_F(HandleRequest, ObserversAreCappedPerPathAndInTotal) {
  CoapLimits limits;
  limits.observers_per_path = 2;
  limits.observers_total = 3;
  set_limits(limits);
  // A second path mapped to the same topic, so the per-path cap and the total cap can be told
  // apart.
  paths_["other"] = "temp";
  auto observe = [&](std::vector<std::string> path, std::uint8_t token) {
    auto m = request(kTypeCon, kMethodGet, std::move(path), {token});
    m.options.push_back(CoapOption{OptionValue::uint(0), kOptionObserve});
    EXPECT_TRUE(handle(m));
    auto a = answer();
    EXPECT_TRUE(a);
    // A registration counts as accepted only if the reply carries Observe. A refused observer
    // still gets a plain 2.05 reply.
    return a && a->find_option(kOptionObserve) != nullptr;
  };
  EXPECT_TRUE(observe({"sensors", "temp"}, 1));
  EXPECT_TRUE(observe({"sensors", "temp"}, 2));
  // Beyond the path's cap: a plain 2.05 without Observe, and no observer.
  EXPECT_FALSE(observe({"sensors", "temp"}, 3));
  EXPECT_EQ(observers("sensors/temp"), 2u);
  // A re-registration of an existing observation is a replacement, not a new entry: allowed at the cap.
  EXPECT_TRUE(observe({"sensors", "temp"}, 2));
  EXPECT_TRUE(observe({"other"}, 1));
  // "other" holds one observer, under its per-path cap of 2, but the total across paths is already
  // 3.
  EXPECT_FALSE(observe({"other"}, 2)) << "the total cap";
  EXPECT_EQ(metrics_.connections_active->value(), 3);
  EXPECT_EQ(states_.observer_count, 3u);
}

TEST_F(HandleRequest, ResetToANotificationEndsThatObservationOnly) {
  auto observe = request(kTypeCon, kMethodGet, {"sensors", "temp"}, {0x51});
  observe.options.push_back(CoapOption{OptionValue::uint(0), kOptionObserve});
  ASSERT_TRUE(handle(observe));
  ASSERT_TRUE(answer());
  ASSERT_EQ(metrics_.connections_active->value(), 1);

  std::vector<OutgoingNotification> out;
  std::size_t count = 0;
  dcps::UserSample sample;
  // A single NON notification goes to the one observer. Its message id, taken from mid_, is what a
  // client RST must match.
  states_.notify("sensors/temp", sample, false, g_now, limits_, mid_, out, count, 0);
  ASSERT_EQ(count, 1u);
  EXPECT_FALSE(out[0].confirmable);
  const std::uint16_t note_mid = out[0].message_id;

  // An RST from anyone else, or for another id, changes nothing.
  CoapMessage rst;
  rst.message_type = kTypeRst;
  rst.message_id = note_mid;
  PeerAddress stranger = client_;
  reinterpret_cast<sockaddr_in*>(&stranger.address.storage)->sin_port = htons(9);
  // Sent with the right id but from a different port, so the sender does not match and the
  // observation survives.
  ASSERT_TRUE(handle_request(*encode(rst), stranger, ctx_));
  rst.message_id = static_cast<std::uint16_t>(note_mid + 1);
  ASSERT_TRUE(handle(rst));
  EXPECT_EQ(observers("sensors/temp"), 1u);
  rst.message_id = note_mid;
  ASSERT_TRUE(handle(rst));
  EXPECT_EQ(observers("sensors/temp"), 0u);
  EXPECT_EQ(metrics_.connections_active->value(), 0);
  EXPECT_FALSE(answer()) << "an RST is never answered";
}

TEST_F(HandleRequest, ObserveNumbersWrapWithin24BitsSkippingZero) {
  {
    std::lock_guard lock(states_.mutex);
    // Starts just below the 24-bit limit. Each notify advances the sequence, which goes from
    // 0xFFFFFF to 1, never to 0.
    states_.map["sensors/temp"].observe_seq = 0xFFFFFE;
  }
  std::vector<OutgoingNotification> out;
  std::size_t count = 0;
  std::vector<std::uint32_t> seen;
  for (int i = 0; i < 3; ++i) {
    states_.notify("sensors/temp", dcps::UserSample{}, false, g_now, limits_, mid_, out, count, 0);
    std::lock_guard lock(states_.mutex);
    seen.push_back(states_.map["sensors/temp"].observe_seq);
  }
  // This is the sequence stored on the path, read under the lock after each notify.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0xFFFFFF, 1, 2}));
}

TEST_F(HandleRequest, DailyConfirmableNotificationIsRetransmittedAndAnUnansweredObserverRemoved) {
  CoapLimits limits;
  limits.ack_timeout = std::chrono::milliseconds(1000);
  // With a 1 s ACK timeout and 2 retransmits, waits of 1-1.5 s, 2-3 s and 4-6 s add up to at most
  // 10.5 s. The 11 s scan below therefore always reaches removal.
  limits.max_retransmit = 2;
  set_limits(limits);
  for (std::uint8_t token : {0x61, 0x62}) {
    auto observe = request(kTypeCon, kMethodGet, {"sensors", "temp"}, {token});
    observe.options.push_back(CoapOption{OptionValue::uint(0), kOptionObserve});
    ASSERT_TRUE(handle(observe));
    ASSERT_TRUE(answer());
  }
  std::vector<OutgoingNotification> out;
  std::size_t count = 0;
  // Within the day: NON.
  g_now += std::chrono::hours(23);
  states_.notify("sensors/temp", dcps::UserSample{}, false, g_now, limits_, mid_, out, count, 0);
  ASSERT_EQ(count, 2u);
  EXPECT_FALSE(out[0].confirmable || out[1].confirmable);
  // A day after registration: CON to both.
  g_now += std::chrono::hours(1);
  states_.notify("sensors/temp", dcps::UserSample{}, false, g_now, limits_, mid_, out, count, 0);
  ASSERT_EQ(count, 2u);
  ASSERT_TRUE(out[0].confirmable && out[1].confirmable);
  const std::uint16_t acked = out[0].message_id, ignored = out[1].message_id;
  CoapMessage ack;
  ack.message_type = kTypeAck;
  ack.message_id = acked;
  // Acknowledges only the first observer's CON. It clears that exchange and produces no reply.
  ASSERT_TRUE(handle(ack));
  EXPECT_FALSE(answer());
  // While one is in flight, further notifications to that observer are NON.
  states_.notify("sensors/temp", dcps::UserSample{}, false, g_now, limits_, mid_, out, count, 0);
  EXPECT_FALSE(out[0].confirmable) << "acknowledged: the next CON is a day away";
  EXPECT_FALSE(out[1].confirmable) << "one CON in flight at a time";

  // Retransmissions keep the id and double the wait: 1-1.5 s, then 2-3 s, then 4-6 s; then removal.
  std::vector<std::uint16_t> resent;
  std::size_t removed = 0;
  // Steps simulated time in 100 ms increments, relative to the CON send time. The scan stops as
  // soon as an observer is removed, and records every message id resent along the way.
  for (int ms = 0; ms <= 11000 && removed == 0; ms += 100) {
    count = 0;
    removed =
        states_.retransmissions("sensors/temp", g_now + std::chrono::milliseconds(ms), limits_, out, count);
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_TRUE(out[i].confirmable);
      resent.push_back(out[i].message_id);
    }
  }
  // Only the unacknowledged notification is resent, twice, under its original id, before its
  // observer is dropped. The acknowledged observer remains.
  EXPECT_EQ(resent, (std::vector<std::uint16_t>{ignored, ignored}));
  EXPECT_EQ(removed, 1u);
  EXPECT_EQ(observers("sensors/temp"), 1u);
  // A late ACK for the removed observer finds nothing.
  ack.message_id = ignored;
  ASSERT_TRUE(handle(ack));
  EXPECT_EQ(observers("sensors/temp"), 1u);
}

TEST_F(HandleRequest, Block1LimitsAndTheirAnswers) {
  CoapLimits limits;
  limits.uploads = 3;
  limits.upload_body_bytes = 64;
  limits.upload_buffer_bytes = 80;
  set_limits(limits);
  // Each upload is told apart by its Request-Tag byte, since the token, path and sender are all
  // the same. Each block is 16 bytes (SZX 0), and the payload bytes equal the tag.
  auto block = [&](std::uint32_t num, bool more, std::size_t size, std::uint8_t tag) {
    auto m = request(kTypeCon, kMethodPost, {"sensors", "temp"}, {0x0C});
    m.options.push_back(CoapOption{OptionValue::opaque(Bytes{tag}), kOptionRequestTag});
    m.options.push_back(CoapOption::block1(num, more, 0));
    m.payload.assign(size, tag);
    (void)handle(m);
    auto a = answer();
    EXPECT_TRUE(a);
    return a ? std::pair(int(a->code_class), int(a->code_detail)) : std::pair(0, 0);
  };
  using Code = std::pair<int, int>;
  // Upload 1 grows to the body cap of 64 bytes; one block more is 4.13 and the upload is gone.
  for (std::uint32_t n = 0; n < 4; ++n) EXPECT_EQ(block(n, true, 16, 1), Code(2, 31));
  {
    auto m = request(kTypeCon, kMethodPost, {"sensors", "temp"}, {0x0C});
    m.options.push_back(CoapOption{OptionValue::opaque(Bytes{1}), kOptionRequestTag});
    m.options.push_back(CoapOption::block1(4, true, 0));
    m.payload.assign(16, 1);
    auto r = handle(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "block1: body exceeds 64 bytes");
    auto a = answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(Code(a->code_class, a->code_detail), Code(4, 13));
    const CoapOption* size1 = a->find_option(kOptionSize1);
    ASSERT_NE(size1, nullptr);
    // Size1 reports the 64-byte body limit in the 4.13 reply.
    EXPECT_EQ(size1->value.to_wire_bytes(), Bytes{64});
  }
  // Block 5 finds no upload, because the 4.13 removed it. The buffer total falls back to 0.
  EXPECT_EQ(block(5, true, 16, 1), Code(4, 8)) << "the dropped upload is incomplete now";
  EXPECT_EQ(blocks_.buffered, 0u);
  // Three open uploads at most; a fourth is refused with 5.03.
  EXPECT_EQ(block(0, true, 16, 2), Code(2, 31));
  EXPECT_EQ(block(0, true, 16, 3), Code(2, 31));
  EXPECT_EQ(block(0, true, 16, 4), Code(2, 31));
  // Tags 2, 3 and 4 fill the three upload slots, so tag 5 is refused with 5.03 and the map still
  // holds 3.
  EXPECT_EQ(block(0, true, 16, 5), Code(5, 3));
  EXPECT_EQ(blocks_.map.size(), 3u);
  // Out of order: 4.08; a block size that cannot be: 4.00.
  EXPECT_EQ(block(3, true, 16, 2), Code(4, 8));
  // A 15-byte block with the more flag set cannot be a full 16-byte block of this size.
  EXPECT_EQ(block(1, true, 15, 2), Code(4, 0));
  // All open uploads together hold at most 80 bytes.
  EXPECT_EQ(block(1, true, 16, 2), Code(2, 31));
  EXPECT_EQ(block(1, true, 16, 3), Code(2, 31));
  // The arithmetic: 3 × 16 = 48 after block 0s, plus 16 for tag 2 makes 64, plus 16 for tag 3
  // makes 80. Tag 4's block 1 would reach 96, so it is refused with 5.03.
  EXPECT_EQ(blocks_.buffered, 80u);
  EXPECT_EQ(block(1, true, 16, 4), Code(5, 3));
  // Block 3 is out of order for tag 4, which expects block 1. It gets 4.08 even though the buffer
  // is full, so order is checked before room.
  EXPECT_EQ(block(3, true, 16, 4), Code(4, 8)) << "a block that could never be taken is not a matter of room";
  // An upload idle for longer than EXCHANGE_LIFETIME is dropped; its next block is incomplete.
  g_now += std::chrono::seconds(248);
  EXPECT_EQ(block(2, true, 16, 3), Code(4, 8));
  EXPECT_TRUE(blocks_.map.empty());
  EXPECT_EQ(blocks_.buffered, 0u);
  EXPECT_TRUE(samples().empty());
}

// Checks that the specialised encoder produces the same bytes as the general codec. The observe
// values span uint lengths and go beyond 24 bits, tokens are 0, 1 and 8 bytes, and payloads are
// empty, contain 0xFF, and are 3000 bytes long.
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
        m.message_type = kTypeCon;
        // The trailing true requests the CON form, compared against the same message with only its
        // type changed.
        encode_notification(ours, 0xBEEF, token, observe, payload, true);
        EXPECT_EQ(ours, *encode(m));
      }
    }
  }
}

}  // namespace
}  // namespace vorlane::bridge
