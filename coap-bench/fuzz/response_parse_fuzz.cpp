// Every datagram the load tool receives goes through parse_message and the slot matching.

#include <cstddef>
#include <cstdint>
#include <span>

#include "vorlane/bench/exchange.hpp"
#include "vorlane/bench/wire.hpp"

// Feeds arbitrary bytes to parse_message and traps if a parsed token or payload view reaches
// outside the input, or if either matching mode reports a slot beyond the table.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorlane::bench;
  // Built once and shared by every input. open raises each generation from 0 to 1, so token 00 00
  // 00 01 names slot 0 and 00 01 00 01 names slot 1.
  static SlotTable table = [] {
    SlotTable t(4);
    t.open(0, MsgType::Con, kCodePost, 1);
    t.open(1, MsgType::Non, kCodeGet, 2);
    return t;
  }();
  const auto m = parse_message(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  // Views must stay inside the datagram.
  if (m->token.size() > kMaxToken || m->payload.size() > size) __builtin_trap();
  if (!m->payload.empty() &&
      (m->payload.data() < data || m->payload.data() + m->payload.size() > data + size))
    __builtin_trap();
  const Match a = table.match(*m, false);
  const Match b = table.match(*m, true);
  if ((a.kind != MatchKind::None && a.slot >= table.size()) ||
      (b.kind != MatchKind::None && b.slot >= table.size()))
    __builtin_trap();
  return 0;
}
