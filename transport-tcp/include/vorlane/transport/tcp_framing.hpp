#pragma once
// The TCP transport's own wire protocol: a 16-byte hello/response handshake, then frames of a 4-byte
// big-endian length and one RTPS datagram. Everything here is pure: no sockets, no clock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::transport::tcp {

inline constexpr std::size_t kMaxFrame = 16777216;
inline constexpr std::uint8_t kVersionMajor = 1;
inline constexpr std::uint8_t kVersionMinor = 0;

using Message = std::array<std::uint8_t, 16>;

enum class RejectReason : std::uint32_t {
  Unknown = 0,
  VersionMismatch = 1,
  ResourceLimit = 2,
  LogicalPortConflict = 3,
  VendorNotAccepted = 4,
};
RejectReason reject_reason_from_wire(std::uint32_t value);
std::string_view reject_reason_name(RejectReason reason);

struct HandshakeError {
  enum class Kind { Io, BadMagic, VersionMismatch, Rejected, UnexpectedResponseMagic };
  Kind kind = Kind::Io;
  std::string io_error;                 // Io
  std::array<std::uint8_t, 4> magic{};  // BadMagic, UnexpectedResponseMagic
  std::array<std::uint8_t, 2> peer_version{};
  std::array<std::uint8_t, 2> local_version{};
  RejectReason reason = RejectReason::Unknown;  // Rejected

  std::string message() const;
};

Message hello(std::uint8_t major = kVersionMajor, std::uint8_t minor = kVersionMinor);
Message response(bool accepted, RejectReason reason);

enum class HelloVerdict { Accept, VersionMismatch, BadMagic };
HelloVerdict check_hello(const Message& hello);
// The connecting side's reading of the accepting side's answer.
std::expected<void, HandshakeError> check_response(const Message& response);

// Wait before the next connection attempt after one more consecutive failure.
std::uint64_t next_backoff_ms(std::uint64_t current_ms);

// The accepting side of one connection: hello, response, then frames until something is wrong.
class InboundSession {
 public:
  enum class State { AwaitingHello, Framing, Closed };
  enum class CloseReason { None, BadMagic, VersionMismatch, ResponseFailed, FrameTooLarge, NoRoom };
  // What becomes of a frame whose length is known: Keep collects it for frame(), Skip reads it past
  // without keeping a byte, Refuse closes the session.
  enum class FrameRoom { Keep, Skip, Refuse };

  class Sink {
   public:
    virtual ~Sink() = default;
    // Returns false when the response could not (or may no longer) be written: the session closes.
    virtual bool respond(const Message& response) = 0;
    // Asked once per frame, when its header is whole and before any of its payload is kept.
    virtual FrameRoom begin_frame(std::size_t length) {
      (void)length;
      return FrameRoom::Keep;
    }
    virtual void frame(std::vector<std::uint8_t>&& payload) = 0;
  };

  // Consumes bytes until they run out or the session closes; returns the state afterwards.
  State feed(std::span<const std::uint8_t> in, Sink& sink);

  State state() const { return state_; }
  CloseReason close_reason() const { return reason_; }
  bool inside_frame() const { return header_got_ != 0; }
  // Frames whose first byte has arrived, so a caller can tell a frame begun within one feed from the
  // one it saw before.
  std::uint64_t frames_begun() const { return frames_begun_; }

 private:
  void close(CloseReason r) {
    state_ = State::Closed;
    reason_ = r;
  }

  State state_ = State::AwaitingHello;
  CloseReason reason_ = CloseReason::None;
  Message hello_{};
  std::size_t hello_got_ = 0;
  std::array<std::uint8_t, 4> header_{};
  std::size_t header_got_ = 0;
  std::size_t length_ = 0;
  bool skipping_ = false;
  std::size_t skipped_ = 0;
  std::uint64_t frames_begun_ = 0;
  std::vector<std::uint8_t> payload_;
};

}  // namespace vorlane::transport::tcp
