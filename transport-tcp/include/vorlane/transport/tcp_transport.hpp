#pragma once
// RTPS over TCP: send keeps one outbound connection per destination (bounded pool, reconnect backoff);
// accept_one takes one inbound connection and hands it to a thread of its own, which runs the handshake
// and queues every frame for recv. Inbound connections are served side by side, so one slow or idle
// peer never holds up the others.

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/transport/tcp_framing.hpp"
#include "vorlane/transport/transport.hpp"

namespace vorlane::transport {

inline constexpr std::size_t kMaxTcpPayload = tcp::kMaxFrame;
inline constexpr std::size_t kTcpPoolLimit = 256;

struct TcpTransportOptions {
  // Longest wait of one recv, so a receive loop sees its stop flag; absent waits for ever.
  std::optional<std::chrono::nanoseconds> recv_timeout = std::chrono::seconds(1);
  // Longest wait of one accept_one for a connection, so the accept loop sees its stop flag.
  std::chrono::milliseconds accept_timeout{1000};
  // Connecting and the client side of the handshake together.
  std::chrono::milliseconds connect_timeout{2000};
  // A frame not written whole after this long fails the send, whether the peer stopped reading or
  // reads a trickle, instead of stalling the sender.
  std::chrono::milliseconds write_timeout{2000};
  // An inbound connection that delivers nothing for this long is closed.
  std::chrono::milliseconds idle_timeout{120000};
  // A frame whose first byte has arrived must be whole within this long, or its connection is closed:
  // the idle timeout restarts on every byte, so a peer trickling one byte at a time would otherwise
  // hold its connection for ever, and enough such peers hold every inbound slot.
  std::chrono::milliseconds frame_timeout{10000};
  std::size_t max_inbound_connections = 64;
  // Connections one source address may hold at once, so that a single host cannot take all of
  // max_inbound_connections from everyone else; one more is refused at accept.
  std::size_t max_inbound_per_address = 8;
  std::size_t inbound_queue_frames = 1024;
  // Bounds queued frames and frames still arriving together: a frame's announced length is held
  // against it from its header on, so peers announcing large frames and sending them slowly cannot
  // make the transport collect more than this.
  std::size_t inbound_queue_bytes = 64u << 20;
};

// What the accepting side turned away or cut off since the transport was bound.
struct TcpInboundCounters {
  std::uint64_t refused_connection_limit = 0;  // all max_inbound_connections were taken
  std::uint64_t refused_address_limit = 0;     // the source held max_inbound_per_address already
  std::uint64_t closed_no_room = 0;            // a frame found no room within inbound_queue_bytes
  std::uint64_t closed_frame_timeout = 0;      // a begun frame was not whole within frame_timeout
  bool operator==(const TcpInboundCounters&) const = default;
};

struct TcpTransportError {
  enum class Kind { Io, WrongFamily, Timeout, ResourceLimit };
  Kind kind = Kind::Io;
  std::string_view text;  // the failing step or the fixed message
  int error_number = 0;   // Io

  std::string message() const;
  bool operator==(const TcpTransportError&) const = default;
};

class TcpTransport final : public Transport {
 public:
  using Result = std::expected<TcpTransport, TcpTransportError>;

  static Result bind_v4(std::array<std::uint8_t, 4> ip, std::uint16_t port,
                        const TcpTransportOptions& options = {});
  static Result bind_v6(std::array<std::uint8_t, 16> ip, std::uint16_t port,
                        const TcpTransportOptions& options = {});

  TcpTransport(TcpTransport&&) noexcept;
  TcpTransport& operator=(TcpTransport&&) = delete;
  ~TcpTransport() override;

  // Waits up to accept_timeout for one inbound connection and starts serving it; returns once it runs.
  std::expected<void, TcpTransportError> accept_one();

  std::expected<void, SendError> send(const rtps::Locator& destination,
                                      std::span<const std::uint8_t> bytes) override;
  std::expected<ReceivedDatagram, RecvError> recv() override;
  rtps::Locator local_locator() const override;

  // Pool destinations in eviction order (lowest first).
  std::vector<rtps::Locator> pooled_destinations() const;
  std::optional<std::uint64_t> peer_backoff_ms(const rtps::Locator& destination) const;
  std::size_t inbound_connections() const;
  std::uint64_t inbound_dropped() const;
  // Bytes of queued frames plus the announced lengths of frames still arriving; never more than
  // inbound_queue_bytes.
  std::size_t inbound_bytes_in_use() const;
  TcpInboundCounters inbound_counters() const;

  struct Shared;

 private:
  // Listens on address and checks the bound family against the requested one.
  static Result bind_on(const sockaddr* address, socklen_t length, const TcpTransportOptions& options);
  explicit TcpTransport(std::unique_ptr<Shared> shared);
  std::unique_ptr<Shared> shared_;
};

}  // namespace vorlane::transport
