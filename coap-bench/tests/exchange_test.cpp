// Retransmission schedule and the matching of received messages to outstanding requests.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "vorlane/bench/exchange.hpp"

namespace vorlane::bench {
namespace {

// Nanoseconds per second; every time in these tests is in nanoseconds.
constexpr std::uint64_t kS = 1'000'000'000;

// Follows a CON that is never answered, returning every retransmission time and the give-up time.
std::vector<std::uint64_t> run_out(const RetransmitPolicy& p, double rand01) {
  // Each step jumps straight to the current deadline, checks that expired() turns true exactly
  // there, and records it. The guard of 100 ends the loop if the timer never gives up.
  RetransmitTimer t;
  t.start_con(p, 0, rand01);
  std::vector<std::uint64_t> times;
  for (int guard = 0; guard < 100; ++guard) {
    const std::uint64_t now = t.deadline();
    EXPECT_FALSE(t.expired(now - 1));
    EXPECT_TRUE(t.expired(now));
    times.push_back(now);
    if (t.expire(p, now) == RetransmitTimer::Expiry::GiveUp) break;
  }
  return times;
}

// The expected values fit a first timeout of ACK_TIMEOUT × (1 + rand01 × 0.5) that then doubles
// each time. At 0.0 this is 2 s, giving 2, 6, 14, 30 and 62 s. At 1.0 it is 3 s, and 3 + 6 + 12 +
// 24 + 48 = 93 s.
TEST(BenchRetransmit, ScheduleFollowsRfc7252) {
  const RetransmitPolicy p;  // ACK_TIMEOUT 2 s, ACK_RANDOM_FACTOR 1.5, MAX_RETRANSMIT 4
  // Shortest draw: 2, 4, 8, 16 s between transmissions, then 32 s until the exchange is given up.
  EXPECT_EQ(run_out(p, 0.0), (std::vector<std::uint64_t>{2 * kS, 6 * kS, 14 * kS, 30 * kS, 62 * kS}));
  // Longest draw ends at MAX_TRANSMIT_WAIT, 93 s.
  const auto longest = run_out(p, 1.0);
  // Five times: four retransmissions and then the give-up.
  ASSERT_EQ(longest.size(), 5u);
  EXPECT_EQ(longest.back(), 93 * kS);
  // At 0.5 the first timeout is 2.5 s, and the doubling intervals sum to 1 + 2 + 4 + 8 + 16 = 31
  // of them, so the run ends at 77.5 s.
  const auto mid = run_out(p, 0.5);
  EXPECT_EQ(mid.front(), 2500 * kS / 1000);
  EXPECT_EQ(mid.back(), 31 * 2500 * kS / 1000);

  // With 10 ms and two retransmissions the deadlines are 10, 10 + 20 = 30 and 30 + 40 = 70 ms.
  RetransmitPolicy quick;
  quick.ack_timeout_ns = 10'000'000;
  quick.max_retransmit = 2;
  EXPECT_EQ(run_out(quick, 0.0), (std::vector<std::uint64_t>{10'000'000, 30'000'000, 70'000'000}));
  RetransmitTimer t;
  t.start_con(quick, 0, 0.0);
  // The first expiry of a CON is a retransmission, and it is counted at once.
  EXPECT_EQ(t.expire(quick, t.deadline()), RetransmitTimer::Expiry::Retransmit);
  EXPECT_EQ(t.retransmissions(), 1u);
}

TEST(BenchRetransmit, NonAndAcknowledgedRequestsAreNeverResent) {
  const RetransmitPolicy p;
  RetransmitTimer non;
  // A NON gets a single deadline of start plus timeout, whose expiry goes straight to GiveUp
  // without any resend.
  non.start_non(100, 5 * kS);
  EXPECT_EQ(non.deadline(), 100 + 5 * kS);
  EXPECT_EQ(non.expire(p, non.deadline()), RetransmitTimer::Expiry::GiveUp);
  EXPECT_EQ(non.retransmissions(), 0u);

  RetransmitTimer con;
  con.start_con(p, 0, 0.0);
  EXPECT_EQ(con.expire(p, con.deadline()), RetransmitTimer::Expiry::Retransmit);
  // The new deadline is now plus the given wait, 3 s + 5 s = 8 s. The one retransmission already
  // made stays counted.
  con.stop_retransmitting(3 * kS, 5 * kS);  // empty ACK: wait for the separate response only
  EXPECT_EQ(con.deadline(), 8 * kS);
  EXPECT_EQ(con.expire(p, con.deadline()), RetransmitTimer::Expiry::GiveUp);
  EXPECT_EQ(con.retransmissions(), 1u);
}

// The view has no options or payload, and its token span refers to the caller's array, which must
// outlive it.
MessageView msg(MsgType type, std::uint8_t code, std::uint16_t mid, std::span<const std::uint8_t> token) {
  MessageView m;
  m.type = type;
  m.code = code;
  m.message_id = mid;
  m.token = token;
  return m;
}

TEST(BenchMatch, ByTokenAndMessageId) {
  // Four slots, 0..3. Each open returns a generation that write_token puts into the token together
  // with the slot number.
  SlotTable t(4);
  const std::uint16_t g0 = t.open(0, MsgType::Con, kCodePost, 100);
  const std::uint16_t g1 = t.open(1, MsgType::Non, kCodePost, 101);
  const std::uint16_t g2 = t.open(2, MsgType::Con, kCodeGet, 102);
  std::array<std::uint8_t, 4> tok0{}, tok1{}, tok2{}, stale0{}, free3{}, beyond{};
  write_token(0, g0, tok0);
  write_token(1, g1, tok1);
  write_token(2, g2, tok2);
  // The previous generation of slot 0 must no longer match.
  write_token(0, static_cast<std::uint16_t>(g0 - 1), stale0);
  // Slot 3 is never opened.
  write_token(3, 1, free3);
  // Slot 9 lies past the four-slot table.
  write_token(9, 1, beyond);
  // Three bytes, while write_token fills four, so the length alone rules it out.
  const std::array<std::uint8_t, 3> short_tok{0, 0, 1};
  const std::uint8_t ok = make_code(2, 4);

  struct Case {
    const char* name;
    MessageView m;
    bool echo;
    MatchKind kind;
    std::uint16_t slot;
  };
  // Responses are found by token, meaning slot plus generation. A piggy-backed ACK must also carry
  // the CON's message id. Empty ACKs and RSTs carry no token and are found by message id alone.
  // The echo flag lets a mirrored request with the same method and id count as the response.
  const Case cases[] = {
      {"piggy-backed ACK", msg(MsgType::Ack, ok, 100, tok0), false, MatchKind::Response, 0},
      {"piggy-backed ACK, other message id", msg(MsgType::Ack, ok, 99, tok0), false, MatchKind::None, 0},
      {"ACK for a NON request", msg(MsgType::Ack, ok, 101, tok1), false, MatchKind::None, 0},
      {"NON response to NON, any message id", msg(MsgType::Non, ok, 7, tok1), false, MatchKind::Response, 1},
      {"separate CON response", msg(MsgType::Con, ok, 5000, tok2), false, MatchKind::Response, 2},
      {"separate NON response", msg(MsgType::Non, make_code(4, 4), 5001, tok0), false, MatchKind::Response,
       0},
      {"empty ACK by message id", msg(MsgType::Ack, kCodeEmpty, 102, {}), false, MatchKind::EmptyAck, 2},
      {"empty ACK for a NON", msg(MsgType::Ack, kCodeEmpty, 101, {}), false, MatchKind::None, 0},
      {"empty ACK, unknown id", msg(MsgType::Ack, kCodeEmpty, 103, {}), false, MatchKind::None, 0},
      {"RST by message id", msg(MsgType::Rst, kCodeEmpty, 101, {}), false, MatchKind::Reset, 1},
      {"stale generation", msg(MsgType::Ack, ok, 100, stale0), false, MatchKind::None, 0},
      {"free slot", msg(MsgType::Non, ok, 1, free3), false, MatchKind::None, 0},
      {"slot beyond the table", msg(MsgType::Non, ok, 1, beyond), false, MatchKind::None, 0},
      {"token of another length", msg(MsgType::Non, ok, 1, short_tok), false, MatchKind::None, 0},
      {"empty CON is no response", msg(MsgType::Con, kCodeEmpty, 100, {}), false, MatchKind::None, 0},
      {"mirrored request without echo", msg(MsgType::Con, kCodePost, 100, tok0), false, MatchKind::None, 0},
      {"mirrored request with echo", msg(MsgType::Con, kCodePost, 100, tok0), true, MatchKind::Response, 0},
      {"echo of another method", msg(MsgType::Con, kCodeGet, 100, tok0), true, MatchKind::None, 0},
      {"echo with another id", msg(MsgType::Con, kCodePost, 1, tok0), true, MatchKind::None, 0},
  };
  for (const auto& c : cases) {
    const Match got = t.match(c.m, c.echo);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    if (c.kind != MatchKind::None) {
      EXPECT_EQ(got.slot, c.slot) << c.name;
    }
  }
  // A closed slot answers nothing, and reopening it makes the old token stale.
  t.close(0);
  EXPECT_EQ(t.match(msg(MsgType::Ack, ok, 100, tok0), false).kind, MatchKind::None);
  const std::uint16_t g0b = t.open(0, MsgType::Con, kCodePost, 104);
  EXPECT_NE(g0b, g0);
  // The new generation rejects the old token even though the message id 104 matches; only a token
  // written with g0b matches.
  EXPECT_EQ(t.match(msg(MsgType::Ack, ok, 104, tok0), false).kind, MatchKind::None);
  write_token(0, g0b, tok0);
  EXPECT_EQ(t.match(msg(MsgType::Ack, ok, 104, tok0), false).kind, MatchKind::Response);
}

}  // namespace
}  // namespace vorlane::bench
