/*
 * Merges consecutive RTPS messages that carry byte-identical headers into one message, keeping the
 * first header and appending only the submessages of the later ones. scan walks a message's
 * submessages, records the destination set by INFO_DST and whether INFO_TS leaves a timestamp in
 * force, and marks the message unjoinable on bad framing or on a submessage whose effect cannot be
 * undone. start copies the first message and stores its scan in state_. Each append then checks
 * the header and the size cap limit_, and inserts INFO_DST/INFO_TS resets before the new
 * submessages so that they are read as they would be alone.
 */
#include "vorlane/rtps/coalesce.hpp"

#include <algorithm>
#include <cstring>

#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/submessages.hpp"

namespace vorlane::rtps {

namespace {
constexpr std::uint8_t kFlagInvalidate = 0x02;  // INFO_TS: no timestamp from here on

// Reads the 16-bit length at bytes 2..3 of the submessage header, in the byte order given by its
// endianness flag. The caller must make sure four bytes exist at at.
std::uint16_t length_of(std::span<const std::uint8_t> m, std::size_t at) {
  const bool little = (m[at + 1] & kFlagEndianness) != 0;
  return little ? static_cast<std::uint16_t>(m[at + 2] | (m[at + 3] << 8))
                : static_cast<std::uint16_t>((m[at + 2] << 8) | m[at + 3]);
}

// True only if the first submessage after the header has this id; the size check guarantees its
// 4-byte header exists.
bool starts_with(std::span<const std::uint8_t> m, std::uint8_t id) {
  return m.size() >= kRtpsHeaderSize + 4 && m[kRtpsHeaderSize] == id;
}
}  // namespace

// Works on a copy of s and clears joinable first, so every early return reports an unjoinable
// message. A message whose size is not a multiple of 4 fails at once.
MessageCoalescer::State MessageCoalescer::scan(std::span<const std::uint8_t> m, State s) {
  s.joinable = false;
  if (m.size() < kRtpsHeaderSize + 4 || m.size() % 4 != 0) return s;
  std::size_t at = kRtpsHeaderSize;
  while (at < m.size()) {
    if (m.size() - at < 4) return s;
    const std::uint8_t id = m[at];
    const std::size_t length = length_of(m, at);
    // A zero length on anything but PAD and INFO_TS means "to the end of the message": nothing can follow.
    if (length == 0 && id != submessage_id::kPad && id != submessage_id::kInfoTs) return s;
    // The length must keep 4-byte alignment and fit in what remains; with 12 bytes left at at, a
    // length of 12 fails because 4 + 12 > 12.
    if (length % 4 != 0 || length > m.size() - at - 4) return s;
    switch (id) {
      case submessage_id::kInfoDst:
        if (length < 12) return s;
        std::memcpy(s.destination.bytes.data(), &m[at + 4], 12);
        // A prefix equal to GuidPrefix{} is the unknown destination that append writes as a reset,
        // so it leaves destination_set false.
        s.destination_set = s.destination != GuidPrefix{};
        break;
      case submessage_id::kInfoTs:
        // An INFO_TS with the invalidate flag clears the timestamp; any other INFO_TS sets it.
        s.timestamp_set = (m[at + 1] & kFlagInvalidate) == 0;
        break;
      case submessage_id::kInfoSrc:
      case submessage_id::kInfoReply:
      case submessage_id::kInfoReplyIp4:
      case submessage_id::kHeaderExtension:
        // append can reset only destination and timestamp, so a message holding one of these kinds
        // is never merged with a later one.
        return s;
      default:
        break;
    }
    at += 4 + length;
  }
  s.joinable = true;
  return s;
}

// begin_ marks where this merged message starts in into, which may already hold earlier bytes. The
// first message is copied even when it turns out unjoinable.
bool MessageCoalescer::start(std::vector<std::uint8_t>& into, std::span<const std::uint8_t> first) {
  begin_ = into.size();
  into.insert(into.end(), first.begin(), first.end());
  state_ = scan(first, State{});
  return state_.joinable;
}

bool MessageCoalescer::append(std::vector<std::uint8_t>& into, std::span<const std::uint8_t> next) {
  // Refuses when the message so far is unjoinable, when into no longer holds a full header at
  // begin_, or when next has nothing after its header.
  if (!state_.joinable || into.size() < begin_ + kRtpsHeaderSize || next.size() <= kRtpsHeaderSize)
    return false;
  // Demands byte-for-byte equal headers, because only the first header is kept.
  if (!std::equal(next.begin(), next.begin() + kRtpsHeaderSize,
                  into.begin() + static_cast<std::ptrdiff_t>(begin_)))
    return false;
  // Whatever the earlier messages set is reset below, so `next` leaves the state it leaves alone.
  const State after = scan(next, State{});
  if (!after.joinable) return false;

  std::span<const std::uint8_t> body = next.subspan(kRtpsHeaderSize);
  // If an earlier message set a destination, the appended submessages would inherit it. A reset
  // INFO_DST is therefore needed unless next opens with its own INFO_DST.
  bool reset_destination = state_.destination_set;
  if (starts_with(next, submessage_id::kInfoDst)) {
    reset_destination = false;
    // The same participant named again: the state already says so.
    if (state_.destination_set &&
        std::equal(next.begin() + kRtpsHeaderSize + 4, next.begin() + kRtpsHeaderSize + 16,
                   state_.destination.bytes.begin()))
      body = body.subspan(16);
  }
  const bool sets_timestamp = !body.empty() && body[0] == submessage_id::kInfoTs;
  // Looks for INFO_TS at body offset 16, directly after a leading 16-byte INFO_DST.
  const bool after_dst_sets_timestamp =
      body.size() >= 20 && body[0] == submessage_id::kInfoDst && body[16] == submessage_id::kInfoTs;
  // The invalidating INFO_TS is needed only if a timestamp is in force and next does not set its
  // own before its other submessages.
  const bool reset_timestamp = state_.timestamp_set && !sets_timestamp && !after_dst_sets_timestamp;

  // Worked case: a 100-byte body with both resets adds 100 + 16 + 4 = 120 bytes.
  const std::size_t added = body.size() + (reset_destination ? 16 : 0) + (reset_timestamp ? 4 : 0);
  // limit_ caps the merged message measured from begin_. When the cap would be passed, nothing is
  // written and state_ is unchanged, so the caller can start a new message.
  if (into.size() - begin_ + added > limit_) return false;
  if (reset_destination) {
    // GUIDPREFIX_UNKNOWN: addressed to whoever receives it, as a message on its own is.
    const std::uint8_t info_dst[16] = {submessage_id::kInfoDst, kFlagEndianness, 12, 0};
    into.insert(into.end(), std::begin(info_dst), std::end(info_dst));
  }
  if (reset_timestamp) {
    // Length 0 with the invalidate flag means an INFO_TS with no time field, which scan accepts at
    // zero length.
    const std::uint8_t info_ts[4] = {submessage_id::kInfoTs, kFlagEndianness | kFlagInvalidate, 0, 0};
    into.insert(into.end(), std::begin(info_ts), std::end(info_ts));
  }
  into.insert(into.end(), body.begin(), body.end());
  // Taking next's scan alone is right because the resets just written cancel whatever the earlier
  // messages had set.
  state_ = after;
  return true;
}

}  // namespace vorlane::rtps
