/*
 * Builds and checks the fixed-size handshake messages and splits an inbound byte stream into
 * length-prefixed frames. A hello carries a four-byte magic and the local version. Its answer
 * carries an accept or reject magic, with a big-endian reason in bytes 12 to 15.
 * InboundSession::feed accepts bytes in any chunking: it first collects the whole hello, then
 * alternates a four-byte big-endian length header with its payload. For each frame it asks the
 * Sink whether to keep, skip or refuse it, and hands kept payloads to the Sink whole.
 */
#include "vorlane/transport/tcp_framing.hpp"

#include <algorithm>
#include <cstring>

namespace vorlane::transport::tcp {

namespace {

// Renders bytes as a decimal list for error texts, e.g. {86, 1} gives "[86, 1]".
std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string s = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) s += ", ";
    s += std::to_string(bytes[i]);
  }
  return s + "]";
}

std::array<std::uint8_t, 4> first_four(const Message& m) {
  return {m[0], m[1], m[2], m[3]};
}

// Only the four magic characters are copied, not the terminator. Bytes 8 to 11 stay zero, and the
// reason goes in big-endian, so 3 becomes 00 00 00 03.
Message message_with(const char (&magic)[5], std::uint32_t reason) {
  Message m{};
  std::memcpy(m.data(), magic, 4);
  m[4] = kVersionMajor;
  m[5] = kVersionMinor;
  m[6] = 0x01;
  m[7] = 0x0F;
  m[12] = static_cast<std::uint8_t>(reason >> 24);
  m[13] = static_cast<std::uint8_t>(reason >> 16);
  m[14] = static_cast<std::uint8_t>(reason >> 8);
  m[15] = static_cast<std::uint8_t>(reason);
  return m;
}

}  // namespace

RejectReason reject_reason_from_wire(std::uint32_t value) {
  // Wire values outside 1 to 4, including 0, become Unknown, so an unlisted value never turns into
  // an out-of-range enumerator.
  if (value >= 1 && value <= 4) return static_cast<RejectReason>(value);
  return RejectReason::Unknown;
}

std::string_view reject_reason_name(RejectReason reason) {
  switch (reason) {
    case RejectReason::Unknown:
      return "Unknown";
    case RejectReason::VersionMismatch:
      return "VersionMismatch";
    case RejectReason::ResourceLimit:
      return "ResourceLimit";
    case RejectReason::LogicalPortConflict:
      return "LogicalPortConflict";
    case RejectReason::VendorNotAccepted:
      return "VendorNotAccepted";
  }
  // Reached only for a value that matches no enumerator, such as one cast from an integer.
  return "Unknown";
}

std::string HandshakeError::message() const {
  switch (kind) {
    case Kind::Io:
      return "handshake i/o error: " + io_error;
    case Kind::BadMagic:
      return "handshake bad magic: " + byte_list(magic);
    case Kind::VersionMismatch:
      return "handshake version mismatch: peer " + byte_list(peer_version) + ", local " +
             byte_list(local_version);
    case Kind::Rejected:
      return "handshake rejected: " + std::string(reject_reason_name(reason));
    case Kind::UnexpectedResponseMagic:
      return "handshake unexpected response magic: " + byte_list(magic);
  }
  return {};
}

Message hello(std::uint8_t major, std::uint8_t minor) {
  Message m = message_with("VRLN", 0);
  // Overwrites the version written by message_with, so the caller chooses what to announce.
  m[4] = major;
  m[5] = minor;
  return m;
}

Message response(bool accepted, RejectReason reason) {
  // An accepting answer always carries reason 0; the reason argument counts only when rejecting.
  return accepted ? message_with("VRA+", 0) : message_with("VRA-", static_cast<std::uint32_t>(reason));
}

HelloVerdict check_hello(const Message& m) {
  if (std::memcmp(m.data(), "VRLN", 4) != 0) return HelloVerdict::BadMagic;
  // Major and minor must both match, so a peer at 2.0 is refused by a local 2.1.
  if (m[4] != kVersionMajor || m[5] != kVersionMinor) return HelloVerdict::VersionMismatch;
  return HelloVerdict::Accept;
}

std::expected<void, HandshakeError> check_response(const Message& m) {
  if (std::memcmp(m.data(), "VRA+", 4) == 0) return {};
  HandshakeError e;
  if (std::memcmp(m.data(), "VRA-", 4) == 0) {
    e.kind = HandshakeError::Kind::Rejected;
    e.reason = reject_reason_from_wire(static_cast<std::uint32_t>(m[12]) << 24 |
                                       static_cast<std::uint32_t>(m[13]) << 16 |
                                       static_cast<std::uint32_t>(m[14]) << 8 | m[15]);
    return std::unexpected(e);
  }
  e.kind = HandshakeError::Kind::UnexpectedResponseMagic;
  e.magic = first_four(m);
  return std::unexpected(e);
}

std::uint64_t next_backoff_ms(std::uint64_t current_ms) {
  constexpr std::uint64_t kFirst = 50, kMost = 5000;
  if (current_ms == 0) return kFirst;
  // Grows 50, 100, ... 3200; from 3200 on, the 2500 threshold gives 5000, which then stays.
  // Testing before doubling keeps the result at or below 5000 and avoids overflow.
  return current_ms >= kMost / 2 ? kMost : current_ms * 2;
}

InboundSession::State InboundSession::feed(std::span<const std::uint8_t> in, Sink& sink) {
  while (!in.empty() && state_ != State::Closed) {
    if (state_ == State::AwaitingHello) {
      // hello_got_ persists across calls, so a hello split over several chunks is assembled.
      const std::size_t take = std::min(in.size(), hello_.size() - hello_got_);
      std::memcpy(hello_.data() + hello_got_, in.data(), take);
      hello_got_ += take;
      in = in.subspan(take);
      if (hello_got_ < hello_.size()) break;
      const HelloVerdict verdict = check_hello(hello_);
      // A stranger gets no answer at all.
      if (verdict == HelloVerdict::BadMagic) {
        close(CloseReason::BadMagic);
      } else if (!sink.respond(response(verdict == HelloVerdict::Accept, RejectReason::VersionMismatch))) {
        close(CloseReason::ResponseFailed);
      } else if (verdict == HelloVerdict::VersionMismatch) {
        close(CloseReason::VersionMismatch);
      } else {
        state_ = State::Framing;
      }
      // Goes on to frame any bytes that followed the hello in the same chunk.
      continue;
    }
    if (header_got_ < header_.size()) {
      // Counted on the first header byte, so the caller can tell that a new frame began during
      // this call.
      if (header_got_ == 0) ++frames_begun_;
      const std::size_t take = std::min(in.size(), header_.size() - header_got_);
      std::memcpy(header_.data() + header_got_, in.data(), take);
      header_got_ += take;
      in = in.subspan(take);
      if (header_got_ < header_.size()) break;
      length_ = static_cast<std::size_t>(header_[0]) << 24 | static_cast<std::size_t>(header_[1]) << 16 |
                static_cast<std::size_t>(header_[2]) << 8 | header_[3];
      // Checked before the sink is asked, so an oversized length never reserves room.
      if (length_ > kMaxFrame) {
        close(CloseReason::FrameTooLarge);
        break;
      }
      const FrameRoom room = sink.begin_frame(length_);
      if (room == FrameRoom::Refuse) {
        close(CloseReason::NoRoom);
        break;
      }
      skipping_ = room == FrameRoom::Skip;
      skipped_ = 0;
      payload_.clear();
    }
    if (skipping_) {
      const std::size_t take = std::min(in.size(), length_ - skipped_);
      skipped_ += take;
      in = in.subspan(take);
      // Resetting header_got_ makes the next byte the start of a new header.
      if (skipped_ == length_) header_got_ = 0;
      continue;
    }
    // For example, with length_ at 1,000,000 and a 1,000-byte chunk, the first reserve is 65,536
    // bytes, which then doubles as more data arrives.
    const std::size_t take = std::min(in.size(), length_ - payload_.size());
    // The buffer grows with the bytes that really arrive, not with what the peer announces, and never
    // past the announced length, which is what the sink has made room for.
    if (payload_.size() + take > payload_.capacity())
      payload_.reserve(std::min(
          length_,
          std::max<std::size_t>({payload_.size() + take, payload_.capacity() * 2, std::size_t{65536}})));
    payload_.insert(payload_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    if (payload_.size() == length_) {
      header_got_ = 0;
      sink.frame(std::move(payload_));
      // Resets the moved-from vector to a known empty state with no capacity for the next frame.
      payload_ = {};
    }
  }
  // Once the state is Closed, any bytes left in the chunk go unread.
  return state_;
}

}  // namespace vorlane::transport::tcp
