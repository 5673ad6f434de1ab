/*
 * Implements the retransmission timer and the slot table. Every timer deadline is derived from the
 * time passed in. expire doubles the time-out until max_retransmit resends have happened and then
 * gives up. open gives a slot a new generation for each request. match resolves empty ACK and RST
 * messages by message id and everything else by the 4-byte token, returning None for anything not
 * tied to a busy slot.
 */
#include "vorlane/bench/exchange.hpp"

namespace vorlane::bench {

void RetransmitTimer::start_con(const RetransmitPolicy& p, std::uint64_t now_ns, double rand01) {
  const double spread = (p.random_factor - 1.0) * rand01;
  // For example, with a 2 s ACK_TIMEOUT, a factor of 1.5 and rand01 of 0.5, spread is 0.25 and the
  // time-out is 2.5 s.
  timeout_ = p.ack_timeout_ns + static_cast<std::uint64_t>(static_cast<double>(p.ack_timeout_ns) * spread);
  deadline_ = now_ns + timeout_;
  count_ = 0;
  resend_ = true;
}

void RetransmitTimer::start_non(std::uint64_t now_ns, std::uint64_t timeout_ns) {
  timeout_ = timeout_ns;
  deadline_ = now_ns + timeout_ns;
  count_ = 0;
  resend_ = false;
}

void RetransmitTimer::stop_retransmitting(std::uint64_t now_ns, std::uint64_t timeout_ns) {
  resend_ = false;
  timeout_ = timeout_ns;
  deadline_ = now_ns + timeout_ns;
}

RetransmitTimer::Expiry RetransmitTimer::expire(const RetransmitPolicy& p, std::uint64_t now_ns) {
  // Starting from 2.5 s with max_retransmit 4, time-outs grow to 5, 10, 20 and 40 s, and the fifth
  // expiry gives up. A NON request, or a CON after an empty ACK, gives up at its first expiry.
  if (!resend_ || count_ >= p.max_retransmit) return Expiry::GiveUp;
  ++count_;
  timeout_ *= 2;
  deadline_ = now_ns + timeout_;
  return Expiry::Retransmit;
}

std::uint16_t SlotTable::open(std::size_t i, MsgType type, std::uint8_t code, std::uint16_t mid) {
  Slot& s = slots_[i];
  s.busy = true;
  s.acked = false;
  s.type = type;
  s.code = code;
  s.message_id = mid;
  // The uint16 generation wraps from 65535 to 0.
  ++s.gen;
  return s.gen;
}

std::optional<std::uint16_t> SlotTable::slot_of_token(std::span<const std::uint8_t> token) const {
  if (token.size() != kTokenLen) return std::nullopt;
  // For example, token 00 01 00 07 decodes to slot 1, generation 7.
  const auto idx = static_cast<std::uint16_t>(token[0] << 8 | token[1]);
  const auto gen = static_cast<std::uint16_t>(token[2] << 8 | token[3]);
  if (idx >= slots_.size() || !slots_[idx].busy || slots_[idx].gen != gen) return std::nullopt;
  return idx;
}

Match SlotTable::match(const MessageView& m, bool accept_echo) const {
  if (m.code == kCodeEmpty) {
    // Empty ACK and RST carry no token: the message id names the request.
    if (m.type != MsgType::Ack && m.type != MsgType::Rst) return {};
    // Returns the first busy slot with that message id. An empty ACK matching only a NON slot ends
    // in None.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const Slot& s = slots_[i];
      if (!s.busy || s.message_id != m.message_id) continue;
      if (m.type == MsgType::Rst) return {MatchKind::Reset, static_cast<std::uint16_t>(i)};
      if (s.type == MsgType::Con) return {MatchKind::EmptyAck, static_cast<std::uint16_t>(i)};
    }
    return {};
  }
  const auto idx = slot_of_token(m.token);
  if (!idx) return {};
  const Slot& s = slots_[*idx];
  if (m.is_request()) {
    // Only a byte-for-byte mirror of the request counts, and only when echo is accepted. Any other
    // request carrying our token is None.
    const bool mirror = accept_echo && m.type == s.type && m.code == s.code && m.message_id == s.message_id;
    return mirror ? Match{MatchKind::Response, *idx} : Match{};
  }
  if (!m.is_response()) return {};
  switch (m.type) {
    case MsgType::Ack:
      // Piggy-backed: only on the ACK of this very transmission of a CON.
      if (s.type != MsgType::Con || s.message_id != m.message_id) return {};
      return {MatchKind::Response, *idx};
    case MsgType::Con:
    case MsgType::Non:
      // A separate response is matched by token alone, with no message id check.
      return {MatchKind::Response, *idx};
    case MsgType::Rst:
      return {};
  }
  return {};
}

}  // namespace vorlane::bench
