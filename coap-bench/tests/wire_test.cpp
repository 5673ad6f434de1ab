// The load tool's encoder and parser, cross-checked against the bridge's own codec.

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "vorlane/bench/wire.hpp"
#include "vorlane/bridge/codec.hpp"

namespace vorlane::bench {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects the Uri-Path values in the order the bridge codec returns them, as strings, so a test
// can compare the segment list directly; empty segments from stray slashes would show up here as
// "" entries.
std::vector<std::string> paths_of(const bridge::CoapMessage& m) {
  std::vector<std::string> out;
  for (const auto* o : m.options_with(bridge::kOptionUriPath)) {
    const auto w = o->value.to_wire_bytes();
    out.emplace_back(w.begin(), w.end());
  }
  return out;
}

// Reads an option value as a big-endian unsigned integer: bytes {0x01, 0x02, 0x03} give 0x010203,
// and an empty value gives 0.
std::uint32_t uint_of(const bridge::CoapOption* o) {
  std::uint32_t v = 0;
  for (auto b : o->value.to_wire_bytes()) v = v << 8 | b;
  return v;
}

// Each shape is encoded by the tool, decoded by the bridge and checked field by field, then read
// back by the tool's own parser.
TEST(BenchWire, RequestsDecodeWithTheBridgeCodec) {
  const std::string long13(13, 'x');
  const std::string long300(300, 'y');
  // A 13-byte segment is the shortest that needs CoAP's one-byte length extension, and 300 bytes
  // needs the two-byte extension, so both forms are exercised.
  const std::string two_long = long13 + "/" + long300;
  const Bytes pay300(300, 0x5A);
  const std::array<std::uint8_t, 4> tok{1, 2, 3, 4};
  struct Case {
    const char* name;
    RequestShape shape;
    std::vector<std::string> segments;
  };
  // Every case starts from the same message id and 4-byte token; the blocks below override only
  // what they test.
  auto shape = [&](MsgType t, std::uint8_t code, std::string_view path) {
    RequestShape s;
    s.type = t;
    s.code = code;
    s.message_id = 0xBEEF;
    s.token = tok;
    s.path = path;
    return s;
  };
  std::vector<Case> cases;
  cases.push_back({"plain post", shape(MsgType::Con, kCodePost, "bench"), {"bench"}});
  {
    // Leading, doubled and trailing slashes are expected to vanish, leaving just "sensors" and
    // "temp".
    auto s = shape(MsgType::Non, kCodePost, "/sensors//temp/");
    s.auth = "Bearer s3cret";
    s.payload = pay300;
    cases.push_back({"non post, auth, long payload, stray slashes", s, {"sensors", "temp"}});
  }
  {
    auto s = shape(MsgType::Con, kCodeGet, "a");
    s.observe = 0;
    cases.push_back({"observe 0", s, {"a"}});
  }
  {
    auto s = shape(MsgType::Non, kCodeGet, two_long);
    s.observe = 1;
    // An empty token checks the zero token-length case.
    s.token = {};
    cases.push_back({"observe 1, extended lengths, no token", s, {long13, long300}});
  }
  // In the Block1 layout NUM<<4|M<<3|SZX, these numbers straddle the points where the value grows
  // from one to two to three bytes (15/16, 4095/4096), and 70000 needs three; even numbers set the
  // more flag.
  for (std::uint32_t num : {0u, 1u, 15u, 16u, 4095u, 4096u, 70000u}) {
    auto s = shape(MsgType::Con, kCodePut, "up");
    s.block1 = block_value(num, num % 2 == 0, 2);
    s.auth = long300;
    s.payload = std::span(pay300).first(64);
    cases.push_back({"block1", s, {"up"}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<std::uint8_t, 1024> buf{};
    const std::size_t n = encode_request(c.shape, buf);
    ASSERT_GT(n, 0u);
    const auto m = bridge::decode(std::span(buf).first(n));
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(m->message_type, static_cast<std::uint8_t>(c.shape.type));
    // The code byte is rebuilt from class (top 3 bits) and detail (low 5 bits): class 2, detail 5
    // gives 2<<5|5 = 69.
    EXPECT_EQ(m->code_class << 5 | m->code_detail, c.shape.code);
    EXPECT_EQ(m->message_id, c.shape.message_id);
    EXPECT_EQ(m->token, Bytes(c.shape.token.begin(), c.shape.token.end()));
    EXPECT_EQ(paths_of(*m), c.segments);
    EXPECT_EQ(m->payload, Bytes(c.shape.payload.begin(), c.shape.payload.end()));
    const auto* obs = m->find_option(bridge::kOptionObserve);
    // Presence must match exactly; the ASSERT ends the case before a null option could be
    // dereferenced.
    ASSERT_EQ(obs != nullptr, c.shape.observe.has_value());
    if (obs) {
      EXPECT_EQ(uint_of(obs), *c.shape.observe);
    }
    const auto* blk = m->find_option(bridge::kOptionBlock1);
    ASSERT_EQ(blk != nullptr, c.shape.block1.has_value());
    if (blk) {
      EXPECT_EQ(uint_of(blk), *c.shape.block1);
    }
    const auto* auth = m->find_option(bridge::kOptionAuthToken);
    // An empty auth string means no Auth-Token option at all.
    ASSERT_EQ(auth != nullptr, !c.shape.auth.empty());
    if (auth) {
      const auto w = auth->value.to_wire_bytes();
      EXPECT_EQ(std::string(w.begin(), w.end()), c.shape.auth);
    }
    // And our parser reads back what we wrote.
    const auto v = parse_message(std::span<const std::uint8_t>(buf).first(n));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->observe, c.shape.observe);
    EXPECT_EQ(v->block1, c.shape.block1);
    EXPECT_EQ(v->payload.size(), c.shape.payload.size());
  }
}

// encode_request signals failure by returning 0: a 100-byte payload cannot fit 64 bytes, a 9-byte
// token exceeds CoAP's limit of 8, and an empty message needs a 4-byte header.
TEST(BenchWire, EncodeRefusesWhatDoesNotFit) {
  const Bytes pay(100, 1);
  RequestShape s;
  s.path = "bench";
  s.payload = pay;
  std::array<std::uint8_t, 64> small{};
  EXPECT_EQ(encode_request(s, small), 0u);
  std::array<std::uint8_t, 9> tok9{};
  s.payload = {};
  s.token = tok9;
  std::array<std::uint8_t, 64> buf{};
  EXPECT_EQ(encode_request(s, buf), 0u);
  std::array<std::uint8_t, 3> tiny{};
  EXPECT_EQ(encode_empty(MsgType::Ack, 1, tiny), 0u);
}

// Messages built with the bridge's codec check that parse_message reads what the bridge actually
// emits: a piggybacked ACK carrying 2.31 with Block1, and a NON 2.05 notification whose
// Content-Format the parser must step over.
TEST(BenchWire, ParsesWhatTheBridgeSends) {
  bridge::CoapMessage piggy;
  piggy.message_type = 2;
  piggy.code_class = 2;
  piggy.code_detail = 31;
  piggy.message_id = 0x1234;
  piggy.token = {9, 8, 7, 6};
  piggy.options.push_back(bridge::CoapOption::block1(5000, true, 2));

  bridge::CoapMessage note;
  note.message_type = 1;
  note.code_class = 2;
  note.code_detail = 5;
  note.message_id = 7;
  note.token = {1};
  note.options.push_back({bridge::OptionValue::uint(65000), bridge::kOptionContentFormat});
  note.options.push_back({bridge::OptionValue::uint(0x10203), bridge::kOptionObserve});
  note.payload = {0xAA, 0xBB};

  // Each tuple pairs a message with the type, code, Observe and Block1 the parser must report; an
  // empty optional means the option must be absent.
  for (const auto& [msg, type, code, observe, block] :
       {std::tuple{piggy, MsgType::Ack, kCodeContinue, std::optional<std::uint32_t>{},
                   std::optional<std::uint32_t>{block_value(5000, true, 2)}},
        std::tuple{note, MsgType::Non, make_code(2, 5), std::optional<std::uint32_t>{0x10203u},
                   std::optional<std::uint32_t>{}}}) {
    const auto wire = bridge::encode(msg);
    ASSERT_TRUE(wire.has_value());
    const auto v = parse_message(*wire);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->type, type);
    EXPECT_EQ(v->code, code);
    EXPECT_EQ(v->message_id, msg.message_id);
    EXPECT_EQ(Bytes(v->token.begin(), v->token.end()), msg.token);
    EXPECT_EQ(v->observe, observe);
    EXPECT_EQ(v->block1, block);
    EXPECT_EQ(Bytes(v->payload.begin(), v->payload.end()), msg.payload);
    EXPECT_TRUE(v->is_response());
    EXPECT_FALSE(v->is_request());
  }
  // Four bytes is exactly an empty message, so the buffer size is also checked here.
  std::array<std::uint8_t, 4> ack{};
  ASSERT_EQ(encode_empty(MsgType::Rst, 0xABCD, ack), 4u);
  const auto e = parse_message(ack);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->type, MsgType::Rst);
  EXPECT_EQ(e->code, kCodeEmpty);
  EXPECT_EQ(e->message_id, 0xABCD);
}

// Each datagram is labelled with the single framing rule it breaks, and parse_message must reject
// every one.
TEST(BenchWire, RejectsMalformedDatagrams) {
  const std::vector<std::pair<const char*, Bytes>> bad = {
      {"short header", {0x40, 0x01, 0x00}},
      {"version 2", {0x80, 0x01, 0x00, 0x01}},
      {"token length 9", {0x49, 0x01, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"token truncated", {0x44, 0x45, 0x00, 0x01, 1, 2}},
      {"delta extension missing", {0x40, 0x45, 0x00, 0x01, 0xD1}},
      {"length extension missing", {0x40, 0x45, 0x00, 0x01, 0x1E, 0x00}},
      {"delta 15", {0x40, 0x45, 0x00, 0x01, 0xF1, 0x00}},
      {"length 15", {0x40, 0x45, 0x00, 0x01, 0x1F}},
      {"value truncated", {0x40, 0x45, 0x00, 0x01, 0x13, 0x00}},
      {"marker without payload", {0x40, 0x45, 0x00, 0x01, 0xFF}},
      {"option number past 65535", {0x40, 0x45, 0x00, 0x01, 0xE0, 0xFF, 0xFF, 0xE0, 0xFF, 0xFF}},
      {"empty message with token", {0x61, 0x00, 0x00, 0x01, 0x05}},
      {"empty message with payload", {0x60, 0x00, 0x00, 0x01, 0xFF, 0x01}},
  };
  for (const auto& [name, bytes] : bad) {
    EXPECT_FALSE(parse_message(bytes).has_value()) << name;
  }
  // The smallest well-formed response still parses.
  EXPECT_TRUE(parse_message(Bytes{0x60, 0x44, 0x00, 0x01}).has_value());
}

}  // namespace
}  // namespace vorlane::bench
