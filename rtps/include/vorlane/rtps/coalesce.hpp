#pragma once
// Several outbound RTPS messages to one destination as one datagram. A system call and a receive per
// message cost far more than the bytes of a small sample, so a sender that finds several messages
// queued for one destination hands them over together; a message that starts fresh is read as it
// would have been on its own, because the receiver state an earlier one set (INFO_DST, INFO_TS) is
// reset in between.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::rtps {

// Cyclone DDS's default largest message: over a real network such a datagram travels as IP fragments,
// which every DDS peer already sends and takes.
inline constexpr std::size_t kDefaultCoalesceLimit = 14720;

class MessageCoalescer {
 public:
  explicit MessageCoalescer(std::size_t limit = kDefaultCoalesceLimit) : limit_(limit) {}

  // Starts a new datagram at the end of `into` with the whole of `first`, so that one buffer can hold
  // several joined datagrams back to back. False when `first` is not a message another could follow
  // (see append); `first` is appended all the same.
  bool start(std::vector<std::uint8_t>& into, std::span<const std::uint8_t> first);
  // Appends `next`'s submessages to the datagram started last when the two share their RTPS header and fit
  // within the limit together; false, with `into` unchanged, otherwise (the caller sends `next` by itself or
  // starts anew with it). Messages with source or reply redirections (INFO_SRC, INFO_REPLY*), a header
  // extension, or a submessage running to the end of the message are never joined.
  bool append(std::vector<std::uint8_t>& into, std::span<const std::uint8_t> next);

  std::size_t limit() const { return limit_; }

 private:
  struct State {
    bool joinable = false;
    bool destination_set = false;
    GuidPrefix destination{};
    bool timestamp_set = false;
  };
  // The state a receiver is left in after reading `message` from `from`; joinable false when the
  // message must stand alone.
  static State scan(std::span<const std::uint8_t> message, State from);

  std::size_t limit_;
  std::size_t begin_ = 0;  // where the datagram started last begins in `into`
  State state_{};
};

}  // namespace vorlane::rtps
