// The CoAP endpoint in-process: requests and samples in, datagrams out, time passed by hand.

#include "vorlane/bridge/daemon/endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <optional>

#include "coap_test_util.hpp"
#include "vorlane/bridge/codec.hpp"
#include "vorlane/bridge/daemon/request_telemetry.hpp"
#include "vorlane/monitor/registry.hpp"

namespace vorlane::bridge {
namespace {

using Code = std::pair<int, int>;

PeerAddress peer(std::uint16_t port, const char* ip = "127.0.0.1") {
  PeerAddress p;
  p.address = *SocketAddress::parse(std::string(ip) + ":" + std::to_string(port));
  return p;
}

// Each request takes a fresh message id unless one is given: the endpoint deduplicates by id.
CoapMessage request(std::uint8_t type, std::uint8_t detail, std::vector<std::string> path,
                    Bytes token = {0xAB}, std::uint16_t mid = 0) {
  static std::uint16_t next_mid = 0x4000;
  if (mid == 0) mid = next_mid++;
  CoapMessage m;
  m.message_type = type;
  m.code_detail = detail;
  m.message_id = mid;
  m.token = std::move(token);
  for (auto& p : path) m.options.push_back(CoapOption{OptionValue::string(p), kOptionUriPath});
  return m;
}

CoapMessage with(CoapMessage m, std::uint16_t number, OptionValue value) {
  m.options.push_back(CoapOption{std::move(value), number});
  return m;
}

CoapMessage observe(std::vector<std::string> path, Bytes token, std::uint32_t value = 0) {
  return with(request(kTypeCon, kMethodGet, std::move(path), std::move(token)), kOptionObserve,
              OptionValue::uint(value));
}

Code code_of(const CoapMessage& m) {
  return {m.code_class, m.code_detail};
}

dcps::UserSample sample_of(Bytes payload, std::int64_t sn) {
  dcps::UserSample s;
  s.data = rtps::SharedBytes(std::move(payload));
  s.range_end = s.data.size();
  s.sequence_number = rtps::SequenceNumber{sn};
  return s;
}

class Publisher : public SamplePublisher {
 public:
  std::expected<void, std::string> publish(rtps::EntityId writer,
                                           std::span<const std::uint8_t> body) override {
    if (writer == kBroken) return std::unexpected("unknown writer");
    bodies.emplace_back(body.begin(), body.end());
    return {};
  }
  static constexpr rtps::EntityId kBroken{{0xEE, 0xEE, 0xEE}, rtps::EntityKind{0x02}};
  std::vector<Bytes> bodies;
};

class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics_ = BridgeMetrics::register_in(registry_);
    use_auth("none");
    make();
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

  // sensors/temp: both ways; out/only: DDS -> CoAP; in/only: CoAP -> DDS; broken: its writer fails.
  void make(CoapLimits limits = {}, std::uint64_t max_message_size = 1152) {
    EndpointSettings s;
    s.limits = limits;
    s.max_message_size = max_message_size;
    s.max_age_secs = 30;
    const rtps::EntityId w{{0, 0, 1}, rtps::EntityKind{0x02}};
    s.topics = {EndpointTopic{"sensors/temp", "temp", w, true, false, kContentFormatOpaque},
                EndpointTopic{"out/only", "outonly", std::nullopt, true, false, 42},
                EndpointTopic{"in/only", "inonly", w, false, false, kContentFormatOpaque},
                EndpointTopic{"broken", "broken", Publisher::kBroken, false, false, kContentFormatOpaque}};
    endpoint_ = std::make_unique<CoapEndpoint>(std::move(s), &publisher_, &security_, &metrics_, 1);
  }

  // Every datagram the endpoint sends in answer, decoded; raw bytes kept in last_raw_.
  std::vector<CoapMessage> send_raw(const Bytes& wire, const PeerAddress& from) {
    endpoint_->on_datagram(from, wire, now_, out_);
    return take();
  }
  std::vector<CoapMessage> send(const CoapMessage& m, const PeerAddress& from) {
    auto wire = encode(m);
    EXPECT_TRUE(wire);
    return send_raw(*wire, from);
  }
  std::vector<CoapMessage> send(const CoapMessage& m) { return send(m, client_); }
  std::vector<CoapMessage> take() {
    std::vector<CoapMessage> got;
    last_raw_.clear();
    last_peers_.clear();
    for (auto& item : out_.items()) {
      last_raw_.push_back(item.bytes);
      last_peers_.push_back(item.peer);
      auto d = decode(item.bytes);
      EXPECT_TRUE(d) << "the endpoint sent something that does not decode";
      if (d) got.push_back(std::move(*d));
    }
    out_.clear();
    return got;
  }
  // The one answer to m.
  CoapMessage answer(const CoapMessage& m) {
    auto got = send(m);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? CoapMessage{} : got[0];
  }
  std::vector<CoapMessage> publish(const std::string& path, Bytes payload) {
    const auto i = endpoint_->topic_index(path);
    EXPECT_TRUE(i);
    endpoint_->on_sample(*i, sample_of(std::move(payload), ++sn_), now_, out_);
    return take();
  }
  std::vector<CoapMessage> tick() {
    endpoint_->on_timer(now_, out_);
    return take();
  }
  std::vector<Bytes> samples() { return std::exchange(publisher_.bodies, {}); }
  std::vector<std::string> failures() {
    std::vector<std::string> out;
    for (auto& f : endpoint_->failures()) out.push_back(f.text);
    endpoint_->failures().clear();
    return out;
  }

  monitor::Registry registry_;
  BridgeMetrics metrics_;
  bridge_security::SecurityCtx security_;
  Publisher publisher_;
  std::unique_ptr<CoapEndpoint> endpoint_;
  Outbox out_;
  std::vector<Bytes> last_raw_;
  std::vector<PeerAddress> last_peers_;
  PeerAddress client_ = peer(40000);
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
  std::int64_t sn_ = 0;
};

TEST_F(Endpoint, ResponseCodesOfEveryKindOfRequest) {
  struct Case {
    const char* name;
    CoapMessage req;
    Code code;
    std::string failure;  // logged text, empty when the request succeeded
  };
  auto body = [](CoapMessage m, std::string p) {
    m.payload.assign(p.begin(), p.end());
    return m;
  };
  auto post = [](std::vector<std::string> path) { return request(kTypeCon, kMethodPost, std::move(path)); };
  auto get = [](std::vector<std::string> path) { return request(kTypeCon, kMethodGet, std::move(path)); };
  const std::vector<Case> cases = {
      {"POST writes", body(post({"sensors", "temp"}), "0123456789"), {2, 4}, ""},
      {"PUT writes", body(request(kTypeNon, kMethodPut, {"in", "only"}), "x"), {2, 4}, ""},
      {"DELETE is not a method of a topic",
       request(kTypeCon, kMethodDelete, {"sensors", "temp"}),
       {4, 5},
       ""},
      {"FETCH is not either", request(kTypeCon, 5, {"sensors", "temp"}), {4, 5}, ""},
      {"unknown path", post({"nope"}), {4, 4}, "unknown path: nope"},
      {"GET unknown path", request(kTypeNon, kMethodGet, {"nope"}), {4, 4}, "unknown path: nope"},
      // Segments, not their joined text, name a path.
      {"one segment with a slash", post({"sensors/temp"}), {4, 4}, "unknown path: sensors/temp"},
      {"POST without writer", post({"out", "only"}), {4, 5}, "no writer"},
      {"GET without reader", get({"in", "only"}), {4, 5}, ""},
      {"observe without reader", observe({"in", "only"}, {1}), {4, 5}, ""},
      {"GET before any sample", get({"sensors", "temp"}), {4, 4}, ""},
      {"DDS write fails", body(post({"broken"}), "z"), {5, 0}, "dds-write: unknown writer"},
      // Critical options this server does not know are refused (RFC 7252 5.4.1), elective ones ignored.
      {"OSCORE option",
       with(body(post({"sensors", "temp"}), "o"), 9, OptionValue::opaque(Bytes{1})),
       {4, 2},
       "unrecognized critical option"},
      {"If-None-Match",
       with(post({"sensors", "temp"}), 5, OptionValue::empty()),
       {4, 2},
       "unrecognized critical option"},
      {"elective unknown option",
       with(body(post({"sensors", "temp"}), "e"), 2048, OptionValue::opaque(Bytes{1})),
       {2, 4},
       ""},
      {"Block1 of 4 bytes",
       with(post({"sensors", "temp"}), kOptionBlock1, OptionValue::opaque(Bytes{0, 0, 0, 2})),
       {4, 2},
       "unrecognized critical option"},
      {"Block1 with SZX 7",
       with(body(post({"sensors", "temp"}), "s"), kOptionBlock1, OptionValue::uint(0x0F)),
       {4, 0},
       "block1: reserved block size"},
      {"Proxy-Uri", with(get({}), kOptionProxyUri, OptionValue::string("coap://a/b")), {5, 5}, ""},
      {"Proxy-Scheme",
       with(get({"sensors", "temp"}), kOptionProxyScheme, OptionValue::string("http")),
       {5, 5},
       ""},
      {"Accept the path cannot serve",
       with(get({"out", "only"}), kOptionAccept, OptionValue::uint(65000)),
       {4, 6},
       ""},
      {"Size1 beyond the body limit",
       with(post({"sensors", "temp"}), kOptionSize1, OptionValue::uint(1u << 30)),
       {4, 13},
       "body of 1073741824 bytes exceeds 16777216"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = send(c.req);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(code_of(got[0]), c.code);
    EXPECT_EQ(got[0].message_type, c.req.message_type == kTypeCon ? kTypeAck : kTypeNon);
    EXPECT_EQ(got[0].token, c.req.token);
    // A CON is acknowledged under its own id; a NON answer takes one of the bridge's ids.
    if (c.req.message_type == kTypeCon) {
      EXPECT_EQ(got[0].message_id, c.req.message_id);
    }
    const auto f = failures();
    EXPECT_EQ(f.empty() ? std::string() : f[0], c.failure);
  }
  EXPECT_EQ(samples(),
            (std::vector<Bytes>{{'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}, {'x'}, {'e'}}));
  EXPECT_EQ(metrics_.dds_samples_in->value(), 3u);
  EXPECT_EQ(endpoint_->observers(), 0u);
}

TEST_F(Endpoint, MessagesThatAreNotRequests) {
  // ACK and RST from a stranger, and responses sent to us: never answered with a response.
  CoapMessage ack = request(kTypeAck, 0, {});
  ack.token.clear();
  EXPECT_TRUE(send(ack).empty());
  for (std::uint8_t type : {kTypeCon, kTypeNon}) {
    auto response = request(type, 5, {"sensors", "temp"});
    response.code_class = 2;
    auto got = send(response);
    // A confirmable one is rejected with an RST (RFC 7252 4.2), a non-confirmable one ignored.
    ASSERT_EQ(got.size(), type == kTypeCon ? 1u : 0u);
    if (type == kTypeCon) {
      EXPECT_EQ(got[0].message_type, kTypeRst);
      EXPECT_EQ(got[0].message_id, response.message_id);
    }
  }
  // An empty CON is a ping: an RST; an empty NON nothing.
  send_raw(Bytes{0x40, 0x00, 0x12, 0x34}, client_);
  EXPECT_EQ(last_raw_, (std::vector<Bytes>{{0x70, 0x00, 0x12, 0x34}}));
  EXPECT_TRUE(send_raw(Bytes{0x50, 0x00, 0x12, 0x35}, client_).empty());
  // A CON that cannot be decoded is rejected with an RST; other undecodable datagrams are dropped.
  send_raw(Bytes{0x40, 0x02, 0x55, 0x66, 0xFF}, client_);  // payload marker without payload
  EXPECT_EQ(last_raw_, (std::vector<Bytes>{{0x70, 0x00, 0x55, 0x66}}));
  EXPECT_TRUE(send_raw(Bytes{0x50, 0x02, 0x55, 0x67, 0xFF}, client_).empty());
  EXPECT_TRUE(send_raw(Bytes{0x00, 0x01, 0x00, 0x00}, client_).empty());
  const auto f = failures();
  ASSERT_EQ(f.size(), 3u);
  for (const auto& text : f) EXPECT_TRUE(text.starts_with("decode: ")) << text;
}

TEST_F(Endpoint, WellKnownCoreNeedsNoCredentialAndTakesTwoSegments) {
  use_auth("bearer");
  auto get = request(kTypeCon, kMethodGet, {".well-known", "core"});
  auto a = answer(get);
  EXPECT_EQ(code_of(a), Code(2, 5));
  EXPECT_EQ(std::string(a.payload.begin(), a.payload.end()),
            "</sensors/temp>;rt=\"dds.topic\";ct=65000;obs,</out/only>;rt=\"dds.topic\";ct=42;obs,"
            "</in/only>;rt=\"dds.topic\";ct=65000,</broken>;rt=\"dds.topic\";ct=65000");
  EXPECT_EQ(test::option_uint(a, kOptionContentFormat), 40u);
  EXPECT_EQ(code_of(answer(request(kTypeCon, kMethodGet, {".well-known/core"}))), Code(4, 1));
  get.message_id = 0x6001;
  EXPECT_EQ(code_of(answer(with(get, kOptionAccept, OptionValue::uint(50)))), Code(4, 6));
  get.message_id = 0x6002;
  EXPECT_EQ(code_of(answer(with(get, kOptionAccept, OptionValue::uint(40)))), Code(2, 5));
}

TEST_F(Endpoint, BearerCredentialDecidesBeforeTheMethod) {
  use_auth("bearer");
  struct Case {
    std::optional<OptionValue> credential;
    int detail;
  };
  const Bytes bad_utf8{'B', 'e', 'a', 'r', 'e', 'r', ' ', 0xFF};
  for (const auto& c : std::vector<Case>{{std::nullopt, 1},
                                         {OptionValue::string("Bearer nope"), 1},
                                         {OptionValue::opaque(bad_utf8), 1},
                                         {OptionValue::string("Bearer tok"), 4}}) {
    auto m = request(kTypeCon, kMethodPost, {"sensors", "temp"});
    if (c.credential) m.options.push_back(CoapOption{*c.credential, kOptionAuthToken});
    auto a = answer(m);
    EXPECT_EQ(a.code_detail, c.detail);
    if (c.detail == 1) {
      EXPECT_EQ(std::string(a.payload.begin(), a.payload.end()), "unauthorized");
    }
  }
  EXPECT_EQ(metrics_.errors->value(), 3u);
  // Nothing about paths is told to the unauthenticated: an unknown path is 4.01 too.
  EXPECT_EQ(answer(request(kTypeCon, kMethodPost, {"nope"})).code_detail, 1);
}

TEST_F(Endpoint, ASampleCountsAsEmittedOnlyWhenEveryNotificationLeft) {
  answer(observe({"sensors", "temp"}, {0xAB}));
  answer(observe({"sensors", "temp"}, {0xCD}));
  struct Case {
    const char* name;
    std::vector<bool> refused;  // per notification of the sample, as the socket answered
    std::uint64_t emitted, errors;
  };
  const Case cases[] = {
      {"both notifications sent", {false, false}, 1, 0},
      {"one of two refused", {true, false}, 0, 1},
      {"both refused", {true, true}, 0, 1},
  };
  const auto topic = *endpoint_->topic_index("sensors/temp");
  for (const auto& c : cases) {
    const auto emitted = metrics_.dds_samples_out->value();
    const auto errors = metrics_.errors->value();
    endpoint_->on_sample(topic, sample_of({1, 2}, ++sn_), now_, out_);
    // Not counted before the outbox went out.
    EXPECT_EQ(metrics_.dds_samples_out->value(), emitted) << c.name;
    auto items = out_.items();
    ASSERT_EQ(items.size(), c.refused.size()) << c.name;
    for (std::size_t i = 0; i < items.size(); ++i) items[i].failed = c.refused[i];
    endpoint_->settle_notifications(items);
    out_.clear();
    EXPECT_EQ(metrics_.dds_samples_out->value() - emitted, c.emitted) << c.name;
    EXPECT_EQ(metrics_.errors->value() - errors, c.errors) << c.name;
  }
  // A sample nobody observes has nothing that could fail: emitted at once.
  const auto emitted = metrics_.dds_samples_out->value();
  EXPECT_TRUE(publish("out/only", {3}).empty());
  EXPECT_EQ(metrics_.dds_samples_out->value(), emitted + 1);
}

TEST_F(Endpoint, ObserveRegistrationCarriesTheCurrentNumberAndIsReplacedNotDuplicated) {
  // Before any sample: 2.05 with Observe, no payload; the samples bring the data.
  auto a = answer(observe({"sensors", "temp"}, {0xAB}));
  EXPECT_EQ(code_of(a), Code(2, 5));
  EXPECT_EQ(test::option_uint(a, kOptionObserve), 0u);
  EXPECT_TRUE(a.payload.empty());
  for (int i = 0; i < 5; ++i) publish("sensors/temp", {static_cast<std::uint8_t>(i)});
  // A later registration answers with the current representation and the number its last
  // notification carried, so a client ordering by RFC 7641 3.4 takes the next one.
  auto b = answer(observe({"sensors", "temp"}, {0xCD}));
  EXPECT_EQ(test::option_uint(b, kOptionObserve), 5u);
  EXPECT_EQ(b.payload, Bytes{4});
  EXPECT_EQ(test::option_uint(b, kOptionContentFormat), 65000u);
  EXPECT_EQ(test::option_uint(b, kOptionMaxAge), 30u);
  auto notes = publish("sensors/temp", {9});
  ASSERT_EQ(notes.size(), 2u);
  for (const auto& n : notes) {
    EXPECT_EQ(n.message_type, kTypeNon);
    EXPECT_EQ(test::option_uint(n, kOptionObserve), 6u);
    EXPECT_EQ(test::option_uint(n, kOptionMaxAge), 30u);
    EXPECT_EQ(n.payload, Bytes{9});
  }
  // The same token again (a new message id) replaces; another token is another observation.
  answer(observe({"sensors", "temp"}, {0xAB}));
  EXPECT_EQ(endpoint_->observers_of("sensors/temp"), 2u);
  EXPECT_EQ(metrics_.connections_active->value(), 2);
  EXPECT_EQ(metrics_.connections_total->value(), 2u);
  // Observe 1 deregisters and is answered as a plain GET.
  auto c = answer(observe({"sensors", "temp"}, {0xAB}, 1));
  EXPECT_EQ(code_of(c), Code(2, 5));
  EXPECT_FALSE(c.find_option(kOptionObserve));
  EXPECT_EQ(endpoint_->observers_of("sensors/temp"), 1u);
  EXPECT_EQ(metrics_.connections_active->value(), 1);
  // An Observe option longer than 3 bytes is invalid: a plain GET, no registration.
  auto d = answer(with(request(kTypeCon, kMethodGet, {"sensors", "temp"}, {0xEE}), kOptionObserve,
                       OptionValue::opaque(Bytes{0, 0, 0, 0})));
  EXPECT_FALSE(d.find_option(kOptionObserve));
  EXPECT_EQ(endpoint_->observers_of("sensors/temp"), 1u);
}

TEST(ObserveNumbers, WrapWithin24BitsSkippingZero) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
      {0, 1}, {1, 2}, {0xFFFFFE, 0xFFFFFF}, {0xFFFFFF, 1}, {0x1FFFFFF, 1}};
  for (const auto& [seq, next] : cases) EXPECT_EQ(next_observe_number(seq), next) << seq;
}

TEST_F(Endpoint, GetServesTheNewestSampleWithETagAndValidation) {
  publish("out/only", {1, 2, 3});
  publish("out/only", {4, 5});
  auto a = answer(request(kTypeCon, kMethodGet, {"out", "only"}));
  EXPECT_EQ(code_of(a), Code(2, 5));
  EXPECT_EQ(a.payload, (Bytes{4, 5}));
  EXPECT_EQ(test::option_uint(a, kOptionContentFormat), 42u);
  EXPECT_EQ(test::option_uint(a, kOptionMaxAge), 30u);
  const CoapOption* etag = a.find_option(kOptionETag);
  ASSERT_NE(etag, nullptr);
  // The current ETag validates: 2.03 without payload (RFC 7252 5.10.6.2); an old one gets the data.
  auto valid = answer(with(request(kTypeCon, kMethodGet, {"out", "only"}), kOptionETag, etag->value));
  EXPECT_EQ(code_of(valid), Code(2, 3));
  EXPECT_TRUE(valid.payload.empty());
  EXPECT_EQ(valid.find_option(kOptionETag)->value, etag->value);
  publish("out/only", {6});
  auto changed = answer(with(request(kTypeCon, kMethodGet, {"out", "only"}), kOptionETag, etag->value));
  EXPECT_EQ(code_of(changed), Code(2, 5));
  EXPECT_EQ(changed.payload, Bytes{6});
  EXPECT_NE(changed.find_option(kOptionETag)->value, etag->value);
  // An Accept of the path's own format is served.
  EXPECT_EQ(code_of(answer(
                with(request(kTypeCon, kMethodGet, {"out", "only"}), kOptionAccept, OptionValue::uint(42)))),
            Code(2, 5));
}

TEST_F(Endpoint, Block2CarriesLargeRepresentationsToGetsAndObservers) {
  Bytes big(3000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  auto reg = answer(observe({"sensors", "temp"}, {0x77}));
  auto notes = publish("sensors/temp", big);
  ASSERT_EQ(notes.size(), 1u);
  // The notification carries the first block only, with Size2 and the ETag (RFC 7959 3.4).
  const auto& n = notes[0];
  EXPECT_EQ(n.payload.size(), 1024u);
  EXPECT_EQ(test::option_uint(n, kOptionBlock2), (0u << 4) | 8u | 6u);
  EXPECT_EQ(test::option_uint(n, kOptionSize2), 3000u);
  const auto etag = n.find_option(kOptionETag)->value;
  // A newer sample while the client fetches the rest must not mix two representations.
  publish("sensors/temp", Bytes(10, 0xAA));
  Bytes whole = n.payload;
  for (std::uint32_t num = 1;; ++num) {
    auto b = answer(with(request(kTypeCon, kMethodGet, {"sensors", "temp"}), kOptionBlock2,
                         OptionValue::uint(num << 4 | 6)));
    ASSERT_EQ(code_of(b), Code(2, 5));
    EXPECT_EQ(b.find_option(kOptionETag)->value, etag);
    EXPECT_FALSE(b.find_option(kOptionObserve));
    whole.insert(whole.end(), b.payload.begin(), b.payload.end());
    const auto v = *test::option_uint(b, kOptionBlock2);
    EXPECT_EQ(v >> 4, num);
    if ((v & 8) == 0) break;
    ASSERT_LT(num, 10u);
  }
  EXPECT_EQ(whole, big);

  // Two large notifications in quick succession: a client reading them one after the other gets each
  // whole, under its own ETag.
  Bytes first(2500, 0x01), second(2500, 0x02);
  const auto n1 = publish("sensors/temp", first);
  const auto n2 = publish("sensors/temp", second);
  ASSERT_EQ(n1.size(), 1u);
  ASSERT_EQ(n2.size(), 1u);
  for (const auto* note : {&n1[0], &n2[0]}) {
    Bytes got = note->payload;
    for (std::uint32_t num = 1; num < 3; ++num) {
      auto b = answer(with(request(kTypeCon, kMethodGet, {"sensors", "temp"}), kOptionBlock2,
                           OptionValue::uint(num << 4 | 6)));
      EXPECT_EQ(b.find_option(kOptionETag)->value, note->find_option(kOptionETag)->value) << num;
      got.insert(got.end(), b.payload.begin(), b.payload.end());
    }
    EXPECT_EQ(got, note == &n1[0] ? first : second);
  }

  // A plain GET of a large sample: block 0 at the size the client asks for (early negotiation).
  publish("out/only", big);
  auto g = answer(with(request(kTypeCon, kMethodGet, {"out", "only"}), kOptionBlock2, OptionValue::uint(2)));
  EXPECT_EQ(g.payload.size(), 64u);
  EXPECT_EQ(test::option_uint(g, kOptionBlock2), 8u | 2u);
  EXPECT_EQ(test::option_uint(g, kOptionSize2), 3000u);
  // Without Block2 in the request the server picks a size that fits the message size.
  auto h = answer(request(kTypeCon, kMethodGet, {"out", "only"}));
  EXPECT_EQ(h.payload.size(), 1024u);
  // A block beyond the end is a bad option.
  EXPECT_EQ(code_of(answer(with(request(kTypeCon, kMethodGet, {"out", "only"}), kOptionBlock2,
                                OptionValue::uint(99u << 4 | 6)))),
            Code(4, 2));
  // A 100 KiB sample still goes out as a first block, not as nothing.
  make(CoapLimits{}, 1152);
  answer(observe({"sensors", "temp"}, {0x78}));
  auto huge = publish("sensors/temp", Bytes(100 * 1024, 0x33));
  ASSERT_EQ(huge.size(), 1u);
  EXPECT_EQ(test::option_uint(huge[0], kOptionSize2), 100u * 1024u);
  // Under a flood of newer notifications the one a client has begun to read is kept until it is read.
  make(CoapLimits{}, 1152);
  answer(observe({"sensors", "temp"}, {0x79}));
  const auto a = publish("sensors/temp", Bytes(2500, 0x0A));
  ASSERT_EQ(a.size(), 1u);
  const auto block_of_a = [&](std::uint32_t num) {
    return answer(with(request(kTypeCon, kMethodGet, {"sensors", "temp"}), kOptionBlock2,
                       OptionValue::uint(num << 4 | 6)));
  };
  EXPECT_EQ(block_of_a(1).payload, Bytes(1024, 0x0A));
  for (std::uint8_t i = 0; i < 20; ++i) publish("sensors/temp", Bytes(2500, i));
  const auto last = block_of_a(2);
  EXPECT_EQ(last.payload, Bytes(452, 0x0A));
  EXPECT_EQ(last.find_option(kOptionETag)->value, a[0].find_option(kOptionETag)->value);
}

TEST_F(Endpoint, OversizeDatagramGets413WithSize1) {
  make(CoapLimits{}, 100);
  auto m = request(kTypeCon, kMethodPost, {"sensors", "temp"});
  m.payload.assign(200, 1);
  auto a = answer(m);
  EXPECT_EQ(code_of(a), Code(4, 13));
  EXPECT_EQ(test::option_uint(a, kOptionSize1), 100u);
  // Longer than the receive buffer: the loop hands over only the head.
  const Bytes wire = *encode(m);
  endpoint_->on_oversize(client_, std::span(wire).first(20), now_, out_);
  auto got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(code_of(got[0]), Code(4, 13));
  EXPECT_EQ(got[0].token, m.token);
  EXPECT_EQ(test::option_uint(got[0], kOptionSize1), 100u);
  EXPECT_TRUE(samples().empty());
}

TEST_F(Endpoint, Block1UploadsAreKeyedBySenderAndPathNotToken) {
  const Bytes first(64, 'a');
  const Bytes last(10, 'b');
  auto block = [&](std::uint32_t num, bool more, const Bytes& payload, Bytes token) {
    auto m = request(kTypeCon, kMethodPost, {"sensors", "temp"}, std::move(token));
    m.options.push_back(CoapOption::block1(num, more, 2));
    m.payload = payload;
    return m;
  };
  auto a = answer(block(0, true, first, {1}));
  EXPECT_EQ(code_of(a), Code(2, 31));
  EXPECT_EQ(a.options.at(0), CoapOption::block1(0, true, 2));
  // Another client's block 1 is not part of this upload.
  auto other = send(block(1, false, last, {2}), peer(40001));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(code_of(other[0]), Code(4, 8));
  EXPECT_TRUE(samples().empty());
  // libcoap sends each later block with a fresh token.
  a = answer(block(1, false, last, {2}));
  EXPECT_EQ(code_of(a), Code(2, 4));
  EXPECT_EQ(a.options.at(0), CoapOption::block1(1, false, 2));
  Bytes whole = first;
  whole.insert(whole.end(), last.begin(), last.end());
  EXPECT_EQ(samples(), std::vector<Bytes>{whole});
  EXPECT_EQ(endpoint_->uploads(), 0u);
  EXPECT_EQ(endpoint_->upload_bytes(), 0u);
}

TEST_F(Endpoint, DuplicatesAreAnsweredAgainWithoutBeingProcessedAgain) {
  auto post = request(kTypeCon, kMethodPost, {"sensors", "temp"}, {0x01, 0x02}, 0x7001);
  post.payload = {'o', 'n', 'c', 'e'};
  send(post);
  const auto first = last_raw_;
  ASSERT_EQ(first.size(), 1u);
  send(post);  // the ACK was lost; the client retransmits
  EXPECT_EQ(last_raw_, first);
  EXPECT_EQ(samples().size(), 1u);
  // A NON duplicate is dropped.
  auto non = request(kTypeNon, kMethodPut, {"sensors", "temp"}, {0x03}, 0x7003);
  EXPECT_EQ(send(non).size(), 1u);
  EXPECT_TRUE(send(non).empty());
  EXPECT_EQ(samples().size(), 1u);
  // The same id from another client is that client's own exchange.
  EXPECT_EQ(send(post, peer(40001)).size(), 1u);
  EXPECT_EQ(samples().size(), 1u);
  // After NON_LIFETIME the NON id is new again; the CON stays a duplicate until EXCHANGE_LIFETIME.
  now_ += std::chrono::seconds(146);
  EXPECT_EQ(send(non).size(), 1u);
  send(post);
  EXPECT_EQ(last_raw_, first);
  EXPECT_EQ(samples().size(), 1u);
  now_ += std::chrono::seconds(102);
  send(post);
  EXPECT_EQ(samples().size(), 1u);
}

TEST_F(Endpoint, AFloodFromOneClientNeverEvictsAnotherClientsExchange) {
  auto post = request(kTypeCon, kMethodPost, {"sensors", "temp"}, {0x09}, 0x1111);
  send(post);
  const auto first = last_raw_;
  ASSERT_EQ(samples().size(), 1u);
  // 17,000 NON GETs from another client, each under a new id.
  const PeerAddress flooder = peer(40002);
  for (std::uint32_t i = 0; i < 17000; ++i) {
    endpoint_->on_datagram(
        flooder, *encode(request(kTypeNon, kMethodGet, {"nope"}, {}, static_cast<std::uint16_t>(i))), now_,
        out_);
    out_.clear();
  }
  (void)failures();
  now_ += std::chrono::seconds(200);
  send(post);  // still within EXCHANGE_LIFETIME: the stored answer, not a second sample
  EXPECT_EQ(last_raw_, first);
  EXPECT_TRUE(samples().empty());
}

TEST_F(Endpoint, ResetToANotificationEndsThatObservationOnly) {
  answer(observe({"sensors", "temp"}, {0x51}));
  answer(observe({"out", "only"}, {0x52}));
  auto notes = publish("sensors/temp", {1});
  ASSERT_EQ(notes.size(), 1u);
  CoapMessage rst;
  rst.message_type = kTypeRst;
  rst.message_id = notes[0].message_id;
  // An RST from anyone else, or for another id, changes nothing.
  send(rst, peer(40009));
  rst.message_id++;
  send(rst);
  EXPECT_EQ(endpoint_->observers(), 2u);
  rst.message_id--;
  EXPECT_TRUE(send(rst).empty()) << "an RST is never answered";
  EXPECT_EQ(endpoint_->observers_of("sensors/temp"), 0u);
  EXPECT_EQ(endpoint_->observers_of("out/only"), 1u);
  EXPECT_EQ(metrics_.connections_active->value(), 1);
}

TEST_F(Endpoint, MessageIdsArePerPeerAndUniqueAcrossThousandsOfObservers) {
  // 1,024 observers on two paths: the ids toward any one client never repeat within a run of
  // notifications, and each peer's ids advance independently.
  CoapLimits limits;
  limits.observers_per_path = 2048;
  limits.observers_total = 4096;
  make(limits);
  for (std::uint16_t p = 0; p < 1024; ++p) {
    send(observe({"sensors", "temp"}, {1}), peer(static_cast<std::uint16_t>(20000 + p)));
  }
  send(observe({"out", "only"}, {2}), peer(20000));
  std::map<std::uint16_t, std::set<std::uint16_t>> ids;  // port -> ids seen
  std::size_t sent = 0;
  for (int i = 0; i < 140; ++i) {
    for (const char* path : {"sensors/temp", "out/only"}) {
      endpoint_->on_sample(*endpoint_->topic_index(path), sample_of({1}, ++sn_), now_, out_);
      for (auto& item : out_.items()) {
        const auto port = ntohs(reinterpret_cast<const sockaddr_in*>(&item.peer.address.storage)->sin_port);
        const auto mid = static_cast<std::uint16_t>(item.bytes[2] << 8 | item.bytes[3]);
        EXPECT_TRUE(ids[port].insert(mid).second) << "id repeated toward port " << port;
        ++sent;
      }
      out_.clear();
    }
  }
  EXPECT_EQ(sent, 140u * 1025u);
  EXPECT_EQ(ids[20000].size(), 280u);
}

TEST_F(Endpoint, LateAckKeepsTheObservationWhileOthersAreNotified) {
  // Every notification confirmable, 1,024 other observers, and one client that acknowledges 1 s late.
  CoapLimits limits;
  limits.con_notification_interval = std::chrono::milliseconds(0);
  limits.observers_per_path = 2048;
  make(limits);
  for (std::uint16_t p = 0; p < 1024; ++p)
    send(observe({"sensors", "temp"}, {1}), peer(static_cast<std::uint16_t>(20000 + p)));
  answer(observe({"sensors", "temp"}, {0x42}));
  for (int round = 0; round < 5; ++round) {
    const auto notes = publish("sensors/temp", {static_cast<std::uint8_t>(round)});
    std::optional<std::uint16_t> ours;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (last_peers_[i] == client_ && notes[i].message_type == kTypeCon) ours = notes[i].message_id;
    }
    now_ += std::chrono::seconds(1);
    tick();
    if (ours) {
      CoapMessage ack;
      ack.message_type = kTypeAck;
      ack.message_id = *ours;
      EXPECT_TRUE(send(ack).empty());
    }
  }
  EXPECT_EQ(endpoint_->observers_of("sensors/temp"), 1025u);
}

TEST_F(Endpoint, UnansweredConfirmableNotificationIsRetransmittedThenTheObserverRemoved) {
  CoapLimits limits;
  limits.ack_timeout = std::chrono::milliseconds(1000);
  limits.max_retransmit = 2;
  make(limits);
  answer(observe({"sensors", "temp"}, {0x61}));
  send(observe({"sensors", "temp"}, {0x62}), peer(40001));
  now_ += std::chrono::hours(23);
  for (const auto& n : publish("sensors/temp", {1})) EXPECT_EQ(n.message_type, kTypeNon);
  // A day after registration: CON to both.
  now_ += std::chrono::hours(1);
  auto notes = publish("sensors/temp", {2});
  ASSERT_EQ(notes.size(), 2u);
  ASSERT_EQ(notes[0].message_type, kTypeCon);
  ASSERT_EQ(notes[1].message_type, kTypeCon);
  const std::uint16_t ignored = notes[1].message_id;
  CoapMessage ack;
  ack.message_type = kTypeAck;
  ack.message_id = notes[0].message_id;
  EXPECT_TRUE(send(ack).empty());
  // While one is in flight, further notifications to that observer are NON.
  for (const auto& n : publish("sensors/temp", {3})) EXPECT_EQ(n.message_type, kTypeNon);
  // Retransmissions keep the id and double the wait: 1-1.5 s, then 2-3 s, then 4-6 s; then removal.
  std::vector<std::uint16_t> resent;
  const auto start = now_;
  for (int ms = 0; ms <= 11000; ms += 100) {
    now_ = start + std::chrono::milliseconds(ms);
    for (const auto& m : tick()) {
      EXPECT_EQ(m.message_type, kTypeCon);
      resent.push_back(m.message_id);
    }
  }
  EXPECT_EQ(resent, (std::vector<std::uint16_t>{ignored, ignored}));
  EXPECT_EQ(endpoint_->observers_of("sensors/temp"), 1u);
  ack.message_id = ignored;
  send(ack, peer(40001));  // a late ACK for the removed observer finds nothing
  EXPECT_EQ(endpoint_->observers_of("sensors/temp"), 1u);
}

TEST_F(Endpoint, ObserverCapsHaveAPerPeerShareAndSilentPeersAreProbed) {
  CoapLimits limits;
  limits.observers_per_path = 3;
  limits.observers_total = 4;
  limits.observers_per_peer = 2;
  limits.ack_timeout = std::chrono::milliseconds(1000);
  limits.max_retransmit = 1;
  make(limits);
  const auto observing = [&](std::vector<std::string> path, std::uint8_t token, const PeerAddress& from) {
    auto got = send(observe(std::move(path), {token}), from);
    return !got.empty() && got[0].find_option(kOptionObserve) != nullptr;
  };
  const PeerAddress greedy = peer(41000), quiet = peer(41001), late = peer(41002);
  EXPECT_TRUE(observing({"sensors", "temp"}, 1, greedy));
  EXPECT_TRUE(observing({"out", "only"}, 2, greedy));
  EXPECT_FALSE(observing({"sensors", "temp"}, 3, greedy)) << "the peer's share";
  EXPECT_TRUE(observing({"sensors", "temp"}, 1, quiet));
  EXPECT_TRUE(observing({"sensors", "temp"}, 2, quiet));
  EXPECT_EQ(endpoint_->observers(), 4u);
  // The greedy client goes silent; a newcomer meets the total cap and is served a plain GET, and the
  // peers not heard from for a while are pinged.
  now_ += std::chrono::seconds(31);
  send(request(kTypeCon, kMethodGet, {".well-known", "core"}), quiet);  // quiet is still there
  auto got = send(observe({"out", "only"}, {9}), late);
  ASSERT_GE(got.size(), 2u);
  EXPECT_FALSE(got[0].find_option(kOptionObserve));
  ASSERT_EQ(got.size(), 2u) << "the answer, then a ping to the silent peer only";
  EXPECT_EQ(got[1].message_type, kTypeCon);
  EXPECT_EQ(code_of(got[1]), Code(0, 0));
  EXPECT_EQ(last_peers_.back(), greedy);
  // No answer: the silent peer's observations are gone and the newcomer gets in.
  for (int i = 0; i < 40; ++i) {
    now_ += std::chrono::milliseconds(100);
    tick();
  }
  EXPECT_EQ(endpoint_->observers(), 2u);
  EXPECT_TRUE(observing({"out", "only"}, 9, late));
  // A peer that answers its ping keeps its observations; one that does not loses them.
  now_ += std::chrono::seconds(31);
  EXPECT_TRUE(observing({"sensors", "temp"}, 7, greedy));
  auto refused = send(observe({"out", "only"}, {8}), greedy);
  ASSERT_EQ(refused.size(), 3u) << "the answer and a ping to each of quiet and late";
  std::optional<std::uint16_t> quiet_ping;
  for (std::size_t i = 1; i < refused.size(); ++i) {
    if (last_peers_[i] == quiet) quiet_ping = refused[i].message_id;
  }
  ASSERT_TRUE(quiet_ping);
  CoapMessage rst;
  rst.message_type = kTypeRst;
  rst.message_id = *quiet_ping;
  EXPECT_TRUE(send(rst, quiet).empty());
  for (int i = 0; i < 40; ++i) {
    now_ += std::chrono::milliseconds(100);
    tick();
  }
  EXPECT_EQ(endpoint_->observers(), 3u);
  EXPECT_EQ(endpoint_->observers_of("out/only"), 0u) << "late never answered";
}

TEST_F(Endpoint, UploadLimitsHaveAPerPeerShareAndStalledUploadsGiveWay) {
  CoapLimits limits;
  limits.uploads = 3;
  limits.uploads_per_peer = 2;
  limits.upload_body_bytes = 64;
  limits.upload_buffer_bytes = 96;
  limits.upload_stall = std::chrono::seconds(10);
  make(limits);
  auto block = [&](const PeerAddress& from, std::uint32_t num, bool more, std::size_t size,
                   std::uint8_t tag) {
    auto m = request(kTypeCon, kMethodPost, {"sensors", "temp"}, {0x0C});
    m.options.push_back(CoapOption{OptionValue::opaque(Bytes{tag}), kOptionRequestTag});
    m.options.push_back(CoapOption::block1(num, more, 0));
    m.payload.assign(size, tag);
    auto got = send(m, from);
    return got.empty() ? Code(0, 0) : code_of(got[0]);
  };
  const PeerAddress a = peer(42000), b = peer(42001), c = peer(42002);
  // One upload grows to the body cap of 64 bytes; one block more is 4.13 with Size1, and it is gone.
  for (std::uint32_t n = 0; n < 4; ++n) EXPECT_EQ(block(a, n, true, 16, 1), Code(2, 31));
  EXPECT_EQ(block(a, 4, true, 16, 1), Code(4, 13));
  EXPECT_EQ(block(a, 5, true, 16, 1), Code(4, 8)) << "the dropped upload is incomplete now";
  EXPECT_EQ(endpoint_->upload_bytes(), 0u);
  // A client has two uploads at most; others still get theirs.
  EXPECT_EQ(block(a, 0, true, 16, 2), Code(2, 31));
  EXPECT_EQ(block(a, 0, true, 16, 3), Code(2, 31));
  EXPECT_EQ(block(a, 0, true, 16, 4), Code(5, 3));
  EXPECT_EQ(block(b, 0, true, 16, 5), Code(2, 31));
  EXPECT_EQ(block(c, 0, true, 16, 6), Code(5, 3)) << "the global cap";
  // Out of order: 4.08; a block size that cannot be: 4.00.
  EXPECT_EQ(block(a, 3, true, 16, 2), Code(4, 8));
  EXPECT_EQ(block(a, 1, true, 15, 2), Code(4, 0));
  // Client a stalls; after the stall time its uploads give way to c's.
  now_ += std::chrono::seconds(11);
  EXPECT_EQ(block(b, 1, true, 16, 5), Code(2, 31));
  EXPECT_EQ(block(c, 0, true, 16, 6), Code(2, 31));
  EXPECT_LE(endpoint_->upload_bytes(), 96u);
  for (std::uint32_t n = 1; n < 3; ++n) EXPECT_EQ(block(c, n, true, 16, 6), Code(2, 31));
  EXPECT_EQ(block(c, 3, false, 5, 6), Code(2, 4));
  ASSERT_EQ(samples().size(), 1u);
  EXPECT_LE(endpoint_->upload_bytes(), 96u);
  // An upload idle for longer than EXCHANGE_LIFETIME is dropped; its next block is incomplete.
  now_ += std::chrono::seconds(248);
  EXPECT_EQ(block(b, 2, true, 16, 5), Code(4, 8));
  tick();
  EXPECT_EQ(endpoint_->uploads(), 0u);
  EXPECT_EQ(endpoint_->upload_bytes(), 0u);
}

TEST_F(Endpoint, IdleSessionsAreForgottenAndTheirCountIsCapped) {
  CoapLimits limits;
  limits.sessions = 100;
  make(limits);
  for (std::uint16_t p = 0; p < 300; ++p)
    send(request(kTypeNon, kMethodGet, {"nope"}), peer(static_cast<std::uint16_t>(30000 + p)));
  (void)failures();
  EXPECT_LE(endpoint_->sessions(), 100u);
  answer(observe({"sensors", "temp"}, {1}));
  now_ += std::chrono::seconds(300);
  tick();
  EXPECT_EQ(endpoint_->sessions(), 1u) << "only the observer's session is kept";
}

TEST(RepresentationEncoder, MatchesTheCodec) {
  for (std::uint32_t observe : {0u, 1u, 255u, 256u, 65536u, 0xFFFFFFu}) {
    for (const Bytes& token : {Bytes{}, Bytes{1}, Bytes{1, 2, 3, 4, 5, 6, 7, 8}}) {
      for (const Bytes& payload : {Bytes{}, Bytes{0xFF, 0}, Bytes(3000, 0x42)}) {
        RepresentationOptions o;
        o.type = kTypeNon;
        o.message_id = 0xBEEF;
        o.token = token;
        o.etag = 0x0102030405060708ull;
        o.observe = observe;
        o.content_format = 65000;
        o.max_age = 60;
        o.block2 = 0x1E;
        o.size2 = 3000;
        o.size1 = 1u << 20;
        Bytes ours;
        encode_representation(ours, o, payload);
        auto decoded = decode(ours);
        ASSERT_TRUE(decoded);
        CoapMessage m;
        m.message_type = kTypeNon;
        m.code_class = 2;
        m.code_detail = 5;
        m.message_id = 0xBEEF;
        m.token = token;
        m.options = {CoapOption{OptionValue::opaque(Bytes{1, 2, 3, 4, 5, 6, 7, 8}), kOptionETag},
                     CoapOption{OptionValue::uint(observe), kOptionObserve},
                     CoapOption{OptionValue::uint(65000), kOptionContentFormat},
                     CoapOption{OptionValue::uint(60), kOptionMaxAge},
                     CoapOption{OptionValue::uint(0x1E), kOptionBlock2},
                     CoapOption{OptionValue::uint(3000), kOptionSize2},
                     CoapOption{OptionValue::uint(1u << 20), kOptionSize1}};
        m.payload = payload;
        EXPECT_EQ(ours, *encode(m)) << observe << " " << token.size() << " " << payload.size();
      }
    }
  }
}

// Every answered request is timed; the sampler traces its share of them, none at 0 and all at 1.
TEST_F(Endpoint, TelemetryTimesEveryRequestAndTracesTheSampledShare) {
  struct Case {
    double ratio;
    std::uint64_t min_spans, max_spans;
  };
  constexpr std::uint64_t kRequests = 400;
  for (const auto& c : std::vector<Case>{{0.0, 0, 0}, {1.0, kRequests, kRequests}, {0.25, 60, 140}}) {
    SCOPED_TRACE(c.ratio);
    make();
    auto latency = registry_.histogram("latency_" + std::to_string(c.ratio));
    auto exporter = std::make_shared<otlp::OtlpExporter>(otlp::OtlpConfig{});
    // Nothing is kept: every traced request shows up as a dropped span.
    exporter->set_max_spans(0);
    endpoint_->set_telemetry(std::make_unique<RequestTelemetry>(latency, exporter, c.ratio, "udp", 42));
    for (std::uint64_t i = 0; i < kRequests; ++i) {
      send(request(kTypeNon, i % 2 == 0 ? kMethodPost : kMethodGet,
                   {i % 4 < 2 ? "sensors" : "nowhere", "temp"}));
    }
    EXPECT_EQ(latency->snapshot().count, kRequests);
    EXPECT_GE(exporter->spans_dropped(), c.min_spans);
    EXPECT_LE(exporter->spans_dropped(), c.max_spans);
  }
}

TEST(TraceRatio, FromTheSamplerArgument) {
  struct Case {
    const char* text;
    double ratio;
    bool warned;
  };
  for (const auto& c : std::vector<Case>{{nullptr, 0.01, false},
                                         {"1.0", 1.0, false},
                                         {"0", 0.0, false},
                                         {"0.25", 0.25, false},
                                         {"1e-3", 0.001, false},
                                         {"", 0.01, true},
                                         {"half", 0.01, true},
                                         {"1.5", 0.01, true},
                                         {"-0.1", 0.01, true},
                                         {"0.5x", 0.01, true},
                                         {"nan", 0.01, true}}) {
    SCOPED_TRACE(c.text == nullptr ? "(unset)" : c.text);
    const auto r = trace_ratio_from_text(c.text);
    EXPECT_DOUBLE_EQ(r.ratio, c.ratio);
    EXPECT_EQ(r.warning.has_value(), c.warned);
  }
}

}  // namespace
}  // namespace vorlane::bridge
