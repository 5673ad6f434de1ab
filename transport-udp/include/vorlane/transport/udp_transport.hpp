#pragma once
// UDP transport: one bound socket for receiving (and uncached sends) plus an optional cache of
// sockets connected to one destination each, so that hot destinations skip per-datagram routing.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorlane/monitor/dds_metrics.hpp"
#include "vorlane/transport/transport.hpp"

namespace vorlane::transport {

// Largest UDP payload over IPv4 (65535 - 20 IP - 8 UDP).
inline constexpr std::size_t kMaxUdpPayload = 65507;

// Datagrams one recv_many() takes in one system call. Each receiving thread keeps this many buffers of
// kUdpReceiveSlot bytes, allocated once and only paged in as far as datagrams reach.
inline constexpr std::size_t kUdpReceiveBatch = 32;
// Above the largest datagram either family can carry without jumbograms, so none is cut short.
inline constexpr std::size_t kUdpReceiveSlot = 65536;
// Datagrams one send_many() hands the kernel per system call.
inline constexpr std::size_t kUdpSendBatch = 64;

// The process-wide UDP counter set; registered in the default registry on first use.
const monitor::TransportMetrics& udp_counters();

struct UdpTransportConfig {
  bool cache_enable = true;
  std::uint64_t cache_max = 16;
  std::optional<std::uint64_t> cache_sndbuf = 262144;
  std::optional<std::uint64_t> rcvbuf = 1048576;
  bool dontroute = false;

  // Reads the VORLANE_UDP_* variables each time it is called.
  static UdpTransportConfig default_config();
};

// Unsigned decimal with an optional leading '+', no blanks, fitting 64 bits.
std::optional<std::uint64_t> parse_env_unsigned(std::string_view text);

struct UdpTransportError {
  enum class Kind { Io, WrongFamily, ZeroTimeout };
  Kind kind = Kind::Io;
  std::string_view text;  // Io: the failing step; WrongFamily: the fixed message
  int error_number = 0;   // Io: errno

  std::string message() const;
  bool operator==(const UdpTransportError&) const = default;
};

// A destination exactly as the kernel sees it (IPv6 includes flow info and scope id).
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static SocketAddress from_v4(const sockaddr_in& a);
  static SocketAddress from_v6(const sockaddr_in6& a);
  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  bool operator==(const SocketAddress& o) const;
};

struct SocketAddressHash {
  std::size_t operator()(const SocketAddress& a) const noexcept;
};

// Owns one file descriptor.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class ConnectedSocketCache {
 public:
  ConnectedSocketCache(std::uint64_t max, std::optional<std::uint64_t> sndbuf);

  static std::unique_ptr<ConnectedSocketCache> create(std::uint64_t max,
                                                      std::optional<std::uint64_t> sndbuf) {
    return std::make_unique<ConnectedSocketCache>(max, sndbuf);
  }

  // The connected socket for a destination, or -1.
  int find(const SocketAddress& destination) const;
  // Strictly first-in-first-out: a hit never refreshes an entry. Returns true when it evicted.
  bool insert(const SocketAddress& destination, Socket socket);

  std::optional<std::uint64_t> sndbuf() const { return sndbuf_; }
  std::size_t size() const { return sockets_.size(); }
  std::uint64_t max() const { return max_; }

 private:
  std::optional<std::uint64_t> sndbuf_;
  std::deque<SocketAddress> order_;
  std::unordered_map<SocketAddress, Socket, SocketAddressHash> sockets_;
  std::uint64_t max_;
};

// An interface SPDP multicast can use: up, multicast-capable, with an IPv4 address.
struct MulticastInterface {
  unsigned index = 0;
  std::array<std::uint8_t, 4> address{};
  std::string name;
  bool loopback = false;
};
// Every such interface, in the kernel's order; an interface with several addresses appears once.
std::vector<MulticastInterface> multicast_interfaces_v4();
// IPv6 addresses other hosts can reach this one at: up, not loopback, not link-local, kernel's order.
std::vector<std::array<std::uint8_t, 16>> reachable_addresses_v6();

class UdpTransport final : public Transport {
 public:
  using Result = std::expected<UdpTransport, UdpTransportError>;

  static Result bind_v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static Result bind_v4_with_config(std::array<std::uint8_t, 4> ip, std::uint16_t port,
                                    const UdpTransportConfig& config);
  static Result bind_v6_with_config(std::array<std::uint8_t, 16> ip, std::uint16_t port,
                                    const UdpTransportConfig& config);
  // Shares the port with other sockets that ask for the same (several participants on one host).
  static Result bind_v4_reuse(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  // Joins the group on the interface with that address, or with 0.0.0.0 on every interface
  // multicast_interfaces_v4() lists (the kernel's default choice needs a default route).
  static Result bind_multicast_v4(std::array<std::uint8_t, 4> group, std::uint16_t port,
                                  std::array<std::uint8_t, 4> interface_address);
  // A socket whose multicast leaves through the interface with that index.
  static Result bind_multicast_sender_v4(unsigned interface_index);
  // No duration blocks without limit; a zero duration is refused and the socket closed.
  static Result with_timeout(UdpTransport transport, std::optional<std::chrono::nanoseconds> timeout);

  UdpTransport(UdpTransport&&) noexcept = default;
  UdpTransport& operator=(UdpTransport&&) noexcept = default;
  ~UdpTransport() override;

  std::expected<void, SendError> send(const rtps::Locator& destination,
                                      std::span<const std::uint8_t> bytes) override;
  // A datagram to where a participant may or may not listen (SPDP to every participant port of a
  // configured peer). A refusal is the normal answer of an unused port, reported by the kernel on a
  // later send to it, so it is returned but not counted as a send error.
  std::expected<void, SendError> send_probe(const rtps::Locator& destination,
                                            std::span<const std::uint8_t> bytes);
  std::expected<ReceivedDatagram, RecvError> recv() override;
  // recvmmsg: the first datagram is waited for as in recv(), the rest of the batch only taken if there.
  // Hands on views into this thread's buffers, so a datagram costs no allocation and no copy here.
  std::expected<std::size_t, RecvError> recv_many(DatagramSink each) override;
  // sendmmsg on the socket send() would use. Counters and failures come out per datagram as a run of
  // send() calls would give them; only the errno of a datagram the kernel refused after accepting
  // others in the same call is lost (the kernel does not return it).
  void send_many(const rtps::Locator& destination, std::span<const std::span<const std::uint8_t>> datagrams,
                 SendFailureSink failed) override;
  rtps::Locator local_locator() const override { return local_; }

  int native_handle() const { return socket_.fd(); }
  // Number of destinations with a cached connected socket (0 without a cache).
  std::size_t cached_destinations() const;
  bool has_cache() const { return cache_ != nullptr; }

 private:
  struct Cache {
    mutable std::shared_mutex mutex;
    ConnectedSocketCache sockets;
    Cache(std::uint64_t max, std::optional<std::uint64_t> sndbuf) : sockets(max, sndbuf) {}
  };

  UdpTransport(Socket socket, rtps::Locator local, const UdpTransportConfig& config);
  std::expected<SocketAddress, SendError> address_of(const rtps::Locator& destination) const;
  std::expected<void, SendError> send_to(const rtps::Locator& destination,
                                         std::span<const std::uint8_t> bytes, bool probe);
  std::expected<void, SendError> send_cached(const SocketAddress& destination,
                                             std::span<const std::uint8_t> bytes, bool probe);

  Socket socket_;
  rtps::Locator local_;
  std::unique_ptr<Cache> cache_;  // declared last so its sockets close before the bound one
};

}  // namespace vorlane::transport
