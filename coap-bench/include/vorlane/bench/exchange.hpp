#pragma once
// Client-side exchange bookkeeping: the CON retransmission schedule of RFC 7252 section 4.2, the
// table of outstanding requests of one client socket, and the matching of received messages to
// them by token and message id (section 5.3.2). No I/O and no clock: times are passed in.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorlane/bench/wire.hpp"

namespace vorlane::bench {

struct RetransmitPolicy {
  std::uint64_t ack_timeout_ns = 2'000'000'000;  // ACK_TIMEOUT
  double random_factor = 1.5;                    // ACK_RANDOM_FACTOR
  std::uint32_t max_retransmit = 4;              // MAX_RETRANSMIT
};

// Timer of one outstanding request. A CON starts with a time-out drawn from
// [ACK_TIMEOUT, ACK_TIMEOUT * ACK_RANDOM_FACTOR], doubled at every retransmission; after
// MAX_RETRANSMIT retransmissions the last time-out ends the exchange. A NON gets one fixed time-out.
class RetransmitTimer {
 public:
  enum class Expiry { Retransmit, GiveUp };

  // rand01 in [0, 1) picks the initial time-out within the random range.
  void start_con(const RetransmitPolicy& p, std::uint64_t now_ns, double rand01);
  void start_non(std::uint64_t now_ns, std::uint64_t timeout_ns);
  // After an empty ACK the request is not resent any more; the response may still take timeout_ns.
  void stop_retransmitting(std::uint64_t now_ns, std::uint64_t timeout_ns);

  std::uint64_t deadline() const { return deadline_; }
  bool expired(std::uint64_t now_ns) const { return now_ns >= deadline_; }
  // Called once the deadline has passed: either resend now (counted) or give the exchange up.
  Expiry expire(const RetransmitPolicy& p, std::uint64_t now_ns);
  std::uint32_t retransmissions() const { return count_; }
  std::uint64_t timeout() const { return timeout_; }

 private:
  std::uint64_t deadline_ = 0;
  std::uint64_t timeout_ = 0;
  std::uint32_t count_ = 0;
  bool resend_ = false;
};

// Tokens are 4 bytes: the slot index and a generation, both big-endian, so a late answer to an
// earlier request that used the same slot never matches the current one.
inline constexpr std::size_t kTokenLen = 4;
inline void write_token(std::uint16_t slot, std::uint16_t gen, std::span<std::uint8_t, kTokenLen> out) {
  out[0] = static_cast<std::uint8_t>(slot >> 8);
  out[1] = static_cast<std::uint8_t>(slot);
  out[2] = static_cast<std::uint8_t>(gen >> 8);
  out[3] = static_cast<std::uint8_t>(gen);
}

struct Slot {
  bool busy = false;
  bool acked = false;  // empty ACK seen: separate response pending
  MsgType type = MsgType::Con;
  std::uint8_t code = kCodePost;
  std::uint16_t message_id = 0;
  std::uint16_t gen = 0;
  std::uint64_t first_sent_ns = 0;  // start of the exchange (of the whole upload for Block1)
  RetransmitTimer timer;
};

enum class MatchKind {
  None,      // not ours (unknown token, stale generation, wrong message id)
  Response,  // a response (piggy-backed or separate) or, with echo accepted, the mirrored request
  EmptyAck,  // the request was received; a separate response follows
  Reset,     // the peer rejected the request
};

struct Match {
  MatchKind kind = MatchKind::None;
  std::uint16_t slot = 0;
};

class SlotTable {
 public:
  explicit SlotTable(std::size_t slots) : slots_(slots) {}
  std::size_t size() const { return slots_.size(); }
  Slot& operator[](std::size_t i) { return slots_[i]; }
  const Slot& operator[](std::size_t i) const { return slots_[i]; }

  // Marks slot i busy for a new request and returns its token generation.
  std::uint16_t open(std::size_t i, MsgType type, std::uint8_t code, std::uint16_t mid);
  void close(std::size_t i) { slots_[i].busy = false; }

  // accept_echo: a datagram equal in type, code, message id and token to the request counts as
  // its answer (the target is a plain UDP echo loop).
  Match match(const MessageView& m, bool accept_echo) const;

 private:
  std::optional<std::uint16_t> slot_of_token(std::span<const std::uint8_t> token) const;
  std::vector<Slot> slots_;
};

}  // namespace vorlane::bench
