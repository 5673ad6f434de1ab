/*
 * Implements UdpTransport over POSIX sockets. The factories create and configure one bound socket,
 * take its local locator from getsockname, and attach an optional ConnectedSocketCache built from
 * UdpTransportConfig. send and send_probe go through send_to. It turns the locator into a
 * SocketAddress and either uses the bound socket (no cache, or a multicast destination) or calls
 * send_cached, which reuses or creates a socket connected to that one destination under the
 * cache's shared_mutex. send_many splits datagrams into runs for sendmmsg, while recv and
 * recv_many read the bound socket into per-thread buffers. Every path updates the one counter set
 * returned by udp_counters().
 */
#include "vorlane/transport/udp_transport.hpp"
#include "vorlane/foundation/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorlane::transport {

// Every send and receive path in this file counts through this one set, looked up again on each
// call.
const monitor::TransportMetrics& udp_counters() {
  return monitor::transport_metrics();
}

// ---- configuration ----------------------------------------------------------------------------

std::optional<std::uint64_t> parse_env_unsigned(std::string_view text) {
  // One leading '+' is dropped before the emptiness check, so "+" and "" both give nullopt, and
  // "++5" fails at the second '+'.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // The overflow check runs before multiplying: value*10+digit fits only if value <=
    // (UINT64_MAX-digit)/10. For "18446744073709551616" the last step has value
    // 1844674407370955161 and digit 6. The bound is 1844674407370955160, so it is refused; with
    // digit 5 the bound equals value and UINT64_MAX is returned.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// Returns nullopt only when the variable is unset; a set but empty variable gives an empty view,
// which parse_env_unsigned then refuses.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// Unset or unparsable gives the default; an explicit 0 leaves the system default alone.
std::optional<std::uint64_t> buffer_size(const char* name, std::uint64_t fallback) {
  const auto raw = env(name);
  const auto parsed = raw ? parse_env_unsigned(*raw) : std::nullopt;
  if (!parsed) return fallback;
  // Example: "0" parses to 0 and yields nullopt, so apply_socket_config skips setsockopt; "abc" or
  // an unset variable yields the fallback.
  if (*parsed == 0) return std::nullopt;
  return parsed;
}

}  // namespace

UdpTransportConfig UdpTransportConfig::default_config() {
  UdpTransportConfig c;
  // Only the exact text "0" disables the cache; unset, empty or any other value leaves it on.
  c.cache_enable = env("VORLANE_UDP_CACHE_ENABLE") != std::optional<std::string_view>("0");
  const auto max = env("VORLANE_UDP_CACHE_MAX");
  // An unset or unparsable maximum falls back to 16, but an explicit "0" is kept as 0.
  c.cache_max = (max ? parse_env_unsigned(*max) : std::nullopt).value_or(16);
  c.cache_sndbuf = buffer_size("VORLANE_UDP_CACHE_SNDBUF", 262144);
  c.rcvbuf = buffer_size("VORLANE_UDP_RCVBUF", 1048576);
  // Only the exact text "1" turns SO_DONTROUTE on; unset or anything else leaves it off.
  c.dontroute = env("VORLANE_UDP_DONTROUTE") == std::optional<std::string_view>("1");
  return c;
}

// Io is formatted as the step, a colon and the OS text for error_number, so a failed bind reads
// "udp bind: " plus that text. The final return covers enum values outside the three cases.
std::string UdpTransportError::message() const {
  switch (kind) {
    case Kind::Io:
      return std::string(text) + ": " + foundation::os_error_message(error_number);
    case Kind::WrongFamily:
      return std::string(text);
    case Kind::ZeroTimeout:
      return "cannot set a 0 duration timeout";
  }
  return {};
}

// ---- addresses and sockets ----------------------------------------------------------------------

SocketAddress SocketAddress::from_v4(const sockaddr_in& a) {
  // Copies the whole sockaddr_in into zeroed storage and records its size as the length later
  // passed to sendto, bind and connect.
  SocketAddress s;
  std::memcpy(&s.storage, &a, sizeof a);
  s.length = sizeof a;
  return s;
}

SocketAddress SocketAddress::from_v6(const sockaddr_in6& a) {
  SocketAddress s;
  std::memcpy(&s.storage, &a, sizeof a);
  s.length = sizeof a;
  return s;
}

// Only port and address are compared (plus flow info and scope id for IPv6), never padding or
// length, so separately built addresses for the same peer match. Families other than these two
// never compare equal.
bool SocketAddress::operator==(const SocketAddress& o) const {
  if (family() != o.family()) return false;
  if (family() == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(storage);
    const auto& b = reinterpret_cast<const sockaddr_in&>(o.storage);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(storage);
    const auto& b = reinterpret_cast<const sockaddr_in6&>(o.storage);
    return a.sin6_port == b.sin6_port && a.sin6_flowinfo == b.sin6_flowinfo &&
           a.sin6_scope_id == b.sin6_scope_id && std::memcmp(&a.sin6_addr, &b.sin6_addr, 16) == 0;
  }
  return false;
}

// Mixes exactly the fields operator== compares, so equal addresses always hash alike; any other
// family hashes to the starting value.
std::size_t SocketAddressHash::operator()(const SocketAddress& a) const noexcept {
  // FNV-1a over the fields that take part in equality.
  std::uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const void* p, std::size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  if (a.family() == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a.storage);
    mix(&v4.sin_port, sizeof v4.sin_port);
    mix(&v4.sin_addr, sizeof v4.sin_addr);
  } else if (a.family() == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a.storage);
    mix(&v6.sin6_port, sizeof v6.sin6_port);
    mix(&v6.sin6_addr, sizeof v6.sin6_addr);
    mix(&v6.sin6_flowinfo, sizeof v6.sin6_flowinfo);
    mix(&v6.sin6_scope_id, sizeof v6.sin6_scope_id);
  }
  return static_cast<std::size_t>(h);
}

// The self-move check stops the object from closing the descriptor it still owns. Otherwise the
// old descriptor is closed before the new one is taken over.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- connected-socket cache ---------------------------------------------------------------------

ConnectedSocketCache::ConnectedSocketCache(std::uint64_t max, std::optional<std::uint64_t> sndbuf)
    : sndbuf_(sndbuf), max_(max) {
  // The reservation is only a hint; a huge configured capacity must not allocate up front.
  const std::size_t reserve = static_cast<std::size_t>(std::min<std::uint64_t>(max, 1024));
  // Example: a max of 1000000 reserves room for 1024 entries, while a max of 4 reserves 4.
  sockets_.reserve(reserve);
}

// The descriptor stays owned by the cache, so a caller may use it only while the entry cannot be
// evicted; UdpTransport holds the shared lock across the send for this.
int ConnectedSocketCache::find(const SocketAddress& destination) const {
  const auto it = sockets_.find(destination);
  return it == sockets_.end() ? -1 : it->second.fd();
}

bool ConnectedSocketCache::insert(const SocketAddress& destination, Socket socket) {
  // A known destination keeps its place in order_ and is not appended again, so order_ lists each
  // cached address once.
  if (auto it = sockets_.find(destination); it != sockets_.end()) {
    it->second = std::move(socket);  // closes the old one
    return false;
  }
  bool evicted = false;
  // Eviction happens on the insert that would pass max_: with max 2, after A then B, inserting C
  // drops A even if A had every recent hit. With max 0 the first insert finds order_ empty and
  // skips eviction, so the cache then holds one entry.
  if (sockets_.size() >= max_ && !order_.empty()) {
    const SocketAddress oldest = order_.front();
    order_.pop_front();
    sockets_.erase(oldest);
    evicted = true;
  }
  sockets_.emplace(destination, std::move(socket));
  order_.push_back(destination);
  return evicted;
}

// ---- binding ------------------------------------------------------------------------------------

namespace {

// Captures errno at the moment of the call, so it must follow the failing system call before
// anything else can change errno.
UdpTransportError io_error(std::string_view step) {
  return {UdpTransportError::Kind::Io, step, errno};
}

UdpTransportError wrong_family(std::string_view text) {
  return {UdpTransportError::Kind::WrongFamily, text, 0};
}

// The setsockopt result is discarded, so options set through this helper are best effort.
void set_int_option(int fd, int level, int name, int value) {
  (void)::setsockopt(fd, level, name, &value, sizeof value);
}

// The port is converted to network order; the address bytes are copied as given, which is already
// network order.
sockaddr_in v4_address(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr, ip.data(), 4);
  return a;
}

// An IPv4 locator holds the address in the last four of its sixteen address bytes; the first
// twelve are not written here.
rtps::Locator locator_v4(const sockaddr_in& a) {
  rtps::Locator l;
  l.kind = rtps::LocatorKind::UdpV4;
  l.port = ntohs(a.sin_port);
  std::memcpy(l.address.data() + 12, &a.sin_addr, 4);
  return l;
}

rtps::Locator locator_v6(const sockaddr_in6& a) {
  rtps::Locator l;
  l.kind = rtps::LocatorKind::UdpV6;
  l.port = ntohs(a.sin6_port);
  std::memcpy(l.address.data(), &a.sin6_addr, 16);
  return l;
}

// getsockname gives the real port when the socket was bound to port 0.
std::expected<sockaddr_storage, UdpTransportError> local_address(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0)
    return std::unexpected(io_error("getsockname"));
  return s;
}

std::expected<rtps::Locator, UdpTransportError> v4_locator_of(int fd, std::string_view wrong) {
  auto s = local_address(fd);
  if (!s) return std::unexpected(s.error());
  if (s->ss_family != AF_INET) return std::unexpected(wrong_family(wrong));
  return locator_v4(reinterpret_cast<const sockaddr_in&>(*s));
}

}  // namespace

UdpTransport::UdpTransport(Socket socket, rtps::Locator local, const UdpTransportConfig& config)
    : socket_(std::move(socket)), local_(local) {
  // Without cache_enable, cache_ stays null and every send leaves through the bound socket with
  // sendto.
  if (config.cache_enable) cache_ = std::make_unique<Cache>(config.cache_max, config.cache_sndbuf);
}

UdpTransport::~UdpTransport() = default;

UdpTransport::Result UdpTransport::bind_v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  return bind_v4_with_config(ip, port, UdpTransportConfig::default_config());
}

namespace {
// Receive buffer and routing settings every bound socket takes from the configuration.
void apply_socket_config(int fd, const UdpTransportConfig& config) {
  // SO_RCVBUF takes an int, so larger configured sizes are clamped to INT32_MAX instead of turning
  // negative.
  if (config.rcvbuf)
    set_int_option(fd, SOL_SOCKET, SO_RCVBUF,
                   static_cast<int>(std::min<std::uint64_t>(*config.rcvbuf, INT32_MAX)));
  if (config.dontroute) set_int_option(fd, SOL_SOCKET, SO_DONTROUTE, 1);
}
}  // namespace

UdpTransport::Result UdpTransport::bind_v4_with_config(std::array<std::uint8_t, 4> ip, std::uint16_t port,
                                                       const UdpTransportConfig& config) {
  // SOCK_CLOEXEC keeps the descriptor out of exec'd children; on any early return the Socket
  // destructor closes it.
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(io_error("udp socket"));
  const sockaddr_in a = v4_address(ip, port);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return std::unexpected(io_error("udp bind"));
  // Multicast sent from this socket loops back, so other participants on the same host receive it.
  set_int_option(s.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, 1);
  apply_socket_config(s.fd(), config);
  // Port 0 gets an ephemeral port, and the locator carries the port actually assigned.
  auto local = v4_locator_of(s.fd(), "got V6 address on V4 bind");
  if (!local) return std::unexpected(local.error());
  return UdpTransport(std::move(s), *local, config);
}

UdpTransport::Result UdpTransport::bind_v6_with_config(std::array<std::uint8_t, 16> ip, std::uint16_t port,
                                                       const UdpTransportConfig& config) {
  Socket s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(io_error("udp socket"));
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  std::memcpy(&a.sin6_addr, ip.data(), 16);
  // Bound to every address, the socket also takes IPv4 (as mapped addresses), whatever the host's
  // bindv6only says: peers that only speak IPv4 reach a participant that uses IPv6.
  if (ip == std::array<std::uint8_t, 16>{}) set_int_option(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
  // The IPV6_V6ONLY change above must come before bind, because the kernel fixes the socket's
  // dual-stack mode at bind time.
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return std::unexpected(io_error("udp bind"));
  set_int_option(s.fd(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
  apply_socket_config(s.fd(), config);
  auto st = local_address(s.fd());
  if (!st) return std::unexpected(st.error());
  if (st->ss_family != AF_INET6) return std::unexpected(wrong_family("got V4 address on V6 bind"));
  return UdpTransport(std::move(s), locator_v6(reinterpret_cast<const sockaddr_in6&>(*st)), config);
}

// Both reuse options must be set before bind to take effect, and each failure here is returned
// rather than ignored.
UdpTransport::Result UdpTransport::bind_v4_reuse(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return std::unexpected(io_error("udp socket"));
  const int one = 1;
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    return std::unexpected(io_error("SO_REUSEADDR"));
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return std::unexpected(io_error("SO_REUSEPORT"));
  const sockaddr_in a = v4_address(ip, port);
  if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
    return std::unexpected(io_error("udp bind"));
  auto local = v4_locator_of(s.fd(), "got V6 address on V4 reuse-bind");
  if (!local) return std::unexpected(local.error());
  return UdpTransport(std::move(s), *local, UdpTransportConfig::default_config());
}

UdpTransport::Result UdpTransport::bind_multicast_v4(std::array<std::uint8_t, 4> group, std::uint16_t port,
                                                     std::array<std::uint8_t, 4> interface_address) {
  // Each attempt builds a fresh socket, so a failed attempt's socket is closed by its destructor
  // before the next try.
  auto attempt = [&]() -> std::expected<Socket, UdpTransportError> {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return std::unexpected(io_error("udp socket"));
    const int one = 1;
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      return std::unexpected(io_error("SO_REUSEADDR"));
    if (::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
      return std::unexpected(io_error("SO_REUSEPORT"));
    if (::setsockopt(s.fd(), IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0)
      return std::unexpected(io_error("IP_MULTICAST_LOOP"));
    const sockaddr_in a = v4_address({0, 0, 0, 0}, port);
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
      return std::unexpected(io_error("udp bind"));
    const bool every = interface_address == std::array<std::uint8_t, 4>{0, 0, 0, 0};
    const auto interfaces = every ? multicast_interfaces_v4() : std::vector<MulticastInterface>{};
    if (interfaces.empty()) {
      ip_mreq m{};
      std::memcpy(&m.imr_multiaddr, group.data(), 4);
      std::memcpy(&m.imr_interface, interface_address.data(), 4);
      if (::setsockopt(s.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0)
        return std::unexpected(io_error("IP_ADD_MEMBERSHIP"));
      return s;
    }
    // One membership per interface: datagrams to the group arrive whichever network they come from.
    std::size_t joined = 0;
    int last_errno = 0;
    for (const auto& i : interfaces) {
      // ip_mreqn picks the interface by index rather than by address.
      ip_mreqn m{};
      std::memcpy(&m.imr_multiaddr, group.data(), 4);
      m.imr_ifindex = static_cast<int>(i.index);
      if (::setsockopt(s.fd(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0)
        ++joined;
      else
        last_errno = errno;
    }
    // Joining on any one interface is enough. Only when every join fails is errno restored to the
    // last failure's value, so io_error reports it.
    if (joined == 0) {
      errno = last_errno;
      return std::unexpected(io_error("IP_ADD_MEMBERSHIP"));
    }
    return s;
  };
  // Another participant may be releasing the port right now; give it a moment.
  constexpr std::array<int, 3> kRetryDelaysMs{100, 300, 700};
  auto s = attempt();
  // After the first attempt there are up to three retries, sleeping 100, 300 and 700 ms: at most
  // four attempts and 1.1 s of waiting. Only Io errors with EADDRINUSE or EADDRNOTAVAIL are
  // retried; any other error ends the loop at once.
  for (std::size_t retry = 0; !s && retry < kRetryDelaysMs.size(); ++retry) {
    const int e = s.error().error_number;
    if (s.error().kind != UdpTransportError::Kind::Io || (e != EADDRINUSE && e != EADDRNOTAVAIL)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryDelaysMs[retry]));
    s = attempt();
  }
  if (!s) return std::unexpected(s.error());
  auto local = v4_locator_of(s->fd(), "got V6 address on V4 multicast bind");
  if (!local) return std::unexpected(local.error());
  // The locator keeps the bound port but carries the group address in place of 0.0.0.0.
  std::memcpy(local->address.data() + 12, group.data(), 4);
  return UdpTransport(std::move(*s), *local, UdpTransportConfig::default_config());
}

std::vector<MulticastInterface> multicast_interfaces_v4() {
  std::vector<MulticastInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Entries without an address, or of another family, are skipped, so each entry kept has an
    // IPv4 sockaddr to copy from.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_MULTICAST) == 0) continue;
    const unsigned index = ::if_nametoindex(a->ifa_name);
    // An index of zero means the name could not be resolved.
    if (index == 0) continue;
    // An interface listed with several IPv4 addresses keeps the first one the kernel lists.
    if (std::any_of(out.begin(), out.end(), [&](const MulticastInterface& m) { return m.index == index; }))
      continue;
    MulticastInterface m;
    m.index = index;
    std::memcpy(m.address.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
    m.name = a->ifa_name;
    m.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    out.push_back(std::move(m));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::array<std::uint8_t, 16>> reachable_addresses_v6() {
  std::vector<std::array<std::uint8_t, 16>> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto& in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
    // A link-local address means nothing without its interface, which a locator cannot carry.
    if (IN6_IS_ADDR_LINKLOCAL(&in6) || IN6_IS_ADDR_MULTICAST(&in6) || IN6_IS_ADDR_V4MAPPED(&in6)) continue;
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &in6, 16);
    // An address that appears on two interfaces is listed once.
    if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  }
  ::freeifaddrs(list);
  return out;
}

UdpTransport::Result UdpTransport::bind_multicast_sender_v4(unsigned interface_index) {
  // Binds any address on an ephemeral port with default_config, so environment settings apply.
  // Returning an error after this drops t, which closes its socket.
  auto t = bind_v4({0, 0, 0, 0}, 0);
  if (!t) return t;
  ip_mreqn m{};
  m.imr_ifindex = static_cast<int>(interface_index);
  // With only the index set, ip_mreqn selects the outgoing interface by index; the address fields
  // stay zero.
  if (::setsockopt(t->native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0)
    return std::unexpected(io_error("IP_MULTICAST_IF"));
  const int one = 1;
  if (::setsockopt(t->native_handle(), IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0)
    return std::unexpected(io_error("IP_MULTICAST_LOOP"));
  return t;
}

UdpTransport::Result UdpTransport::with_timeout(UdpTransport transport,
                                                std::optional<std::chrono::nanoseconds> timeout) {
  // tv starts zeroed. Without a timeout that zero goes to SO_RCVTIMEO, which means waiting without
  // limit.
  timeval tv{};
  if (timeout) {
    // Negative durations are refused together with zero.
    if (timeout->count() <= 0)
      return std::unexpected(UdpTransportError{UdpTransportError::Kind::ZeroTimeout, {}, 0});
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(*timeout).count();
    // Durations under one microsecond would round to zero, which means no limit, so they become 1
    // us. Example: 1.5 s gives 1500000 us, so tv_sec is 1 and tv_usec is 500000.
    if (us == 0) us = 1;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  if (::setsockopt(transport.socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(io_error("SO_RCVTIMEO"));
  return transport;
}

std::size_t UdpTransport::cached_destinations() const {
  // A shared lock is enough because this only reads the size, and inserts take the unique lock.
  if (!cache_) return 0;
  std::shared_lock lock(cache_->mutex);
  return cache_->sockets.size();
}

// ---- sending and receiving ----------------------------------------------------------------------

namespace {
// The error of a failed send, counted unless it is a probe's refusal.
SendError count_send_error(const monitor::TransportMetrics& counters, std::string_view step, bool probe) {
  // errno is read first, before inc() or SendError::io can change it. Only a probe's ECONNREFUSED
  // is left out of send_errors; a plain send's refusal is still counted.
  const int error = errno;
  if (!(probe && error == ECONNREFUSED)) counters.send_errors->inc();
  return SendError::io(step, error);
}
}  // namespace

std::expected<void, SendError> UdpTransport::send(const rtps::Locator& destination,
                                                  std::span<const std::uint8_t> bytes) {
  return send_to(destination, bytes, false);
}

std::expected<void, SendError> UdpTransport::send_probe(const rtps::Locator& destination,
                                                        std::span<const std::uint8_t> bytes) {
  return send_to(destination, bytes, true);
}

std::expected<SocketAddress, SendError> UdpTransport::address_of(const rtps::Locator& destination) const {
  // Ports above 16 bits are refused before the htons casts below would cut them; for example, port
  // 70000 fails here.
  if (destination.port >= 65536) return std::unexpected(SendError::unsupported_locator());
  if (destination.kind == rtps::LocatorKind::UdpV4 && local_.kind == rtps::LocatorKind::UdpV6) {
    // A dual-stack socket reaches an IPv4 peer at its mapped address, ::ffff:a.b.c.d.
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(destination.port));
    // Bytes 10 and 11 set to 0xFF, with the IPv4 address in bytes 12 to 15, form the mapped
    // address; bytes 0 to 9 stay zero from a{}.
    a.sin6_addr.s6_addr[10] = 0xFF;
    a.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(&a.sin6_addr.s6_addr[12], destination.address.data() + 12, 4);
    return SocketAddress::from_v6(a);
  }
  if (destination.kind == rtps::LocatorKind::UdpV4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(destination.port));
    std::memcpy(&a.sin_addr, destination.address.data() + 12, 4);
    return SocketAddress::from_v4(a);
  }
  if (destination.kind == rtps::LocatorKind::UdpV6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(destination.port));
    std::memcpy(&a.sin6_addr, destination.address.data(), 16);
    return SocketAddress::from_v6(a);
  }
  // Locator kinds other than UdpV4 and UdpV6 are refused.
  return std::unexpected(SendError::unsupported_locator());
}

namespace {
// A connected socket of the cache is a fresh one bound to any address: multicast through it would
// lose the bound socket's outgoing interface and leave by the default route, or not at all without one.
bool is_multicast(const rtps::Locator& destination) {
  // IPv4 multicast is a first address byte whose top four bits are 1110 (224 to 239); IPv6
  // multicast starts with 0xFF. Any kind but UdpV4 is checked as IPv6.
  return destination.kind == rtps::LocatorKind::UdpV4 ? (destination.address[12] & 0xF0) == 0xE0
                                                      : destination.address[0] == 0xFF;
}
}  // namespace

std::expected<void, SendError> UdpTransport::send_to(const rtps::Locator& destination,
                                                     std::span<const std::uint8_t> bytes, bool probe) {
  // Address and size are checked before any counter moves, so a refused locator or an oversized
  // payload changes neither packets_sent nor send_errors.
  const auto to = address_of(destination);
  if (!to) return std::unexpected(to.error());
  if (bytes.size() > kMaxUdpPayload)
    return std::unexpected(SendError::payload_too_large(bytes.size(), kMaxUdpPayload));

  const auto& counters = udp_counters();
  // Without a cache, or for multicast, the datagram leaves through the bound socket with sendto,
  // which keeps that socket's interface and multicast settings.
  if (!cache_ || is_multicast(destination)) {
    if (::sendto(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL, to->raw(), to->length) < 0)
      return std::unexpected(count_send_error(counters, "udp send_to (cache disabled) failed", probe));
    counters.packets_sent->inc();
    counters.bytes_sent->add(bytes.size());
    return {};
  }
  return send_cached(*to, bytes, probe);
}

std::expected<void, SendError> UdpTransport::send_cached(const SocketAddress& to,
                                                         std::span<const std::uint8_t> bytes, bool probe) {
  const auto& counters = udp_counters();
  {
    // The shared lock is held through send(), so no insert can evict and close this descriptor
    // while it is in use; many senders can take the hit path at once.
    std::shared_lock lock(cache_->mutex);
    if (const int fd = cache_->sockets.find(to); fd >= 0) {
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
        return std::unexpected(count_send_error(counters, "udp send (connected) failed", probe));
      counters.packets_sent->inc();
      counters.bytes_sent->add(bytes.size());
      counters.connected_cache_hits->inc();
      return {};
    }
  }
  // The miss is counted even if opening or sending below fails. The lock is released, so two
  // threads missing the same destination may both connect; the later insert replaces the earlier
  // socket and closes it.
  counters.connected_cache_misses->inc();
  Socket s(::socket(to.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  bool bound = s.valid();
  if (bound) {
    SocketAddress any;
    if (to.family() == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      any = SocketAddress::from_v4(a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      any = SocketAddress::from_v6(a);
      // Mapped IPv4 destinations need it whatever the host's bindv6only says.
      set_int_option(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
    }
    // Binding the zeroed any-address with port 0 gives the new socket its own ephemeral port.
    bound = ::bind(s.fd(), any.raw(), any.length) == 0;
  }
  if (!bound) return std::unexpected(SendError::io("udp connect-cache bind failed"));
  // The send buffer is clamped to INT32_MAX for the same reason as SO_RCVBUF.
  if (const auto sndbuf = cache_->sockets.sndbuf())
    set_int_option(s.fd(), SOL_SOCKET, SO_SNDBUF,
                   static_cast<int>(std::min<std::uint64_t>(*sndbuf, INT32_MAX)));
  // connect fixes the destination, so send() on this socket needs no address.
  if (::connect(s.fd(), to.raw(), to.length) != 0)
    return std::unexpected(SendError::io("udp connect failed"));
  // The socket enters the cache only after this first send succeeds. A failed miss leaves the
  // cache as it was, and the next send to that destination misses again.
  if (::send(s.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0)
    return std::unexpected(count_send_error(counters, "udp send (connect-cache miss) failed", probe));
  bool evicted = false;
  {
    // Inserting needs the exclusive lock, because eviction closes a descriptor that hit-path
    // senders may be using under the shared lock.
    std::unique_lock lock(cache_->mutex);
    evicted = cache_->sockets.insert(to, std::move(s));
  }
  if (evicted) counters.connected_cache_evictions->inc();
  counters.packets_sent->inc();
  counters.bytes_sent->add(bytes.size());
  return {};
}

std::expected<ReceivedDatagram, RecvError> UdpTransport::recv() {
  // One buffer per receiving thread: the datagram is then copied once into its exact-size buffer.
  thread_local std::vector<std::uint8_t> buffer(kMaxUdpPayload);
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  ssize_t n;
  // A call interrupted by a signal (EINTR) is retried, so a signal never surfaces as an I/O error.
  do {
    n = ::recvfrom(socket_.fd(), buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // Once SO_RCVTIMEO is set, an expired wait shows up as EAGAIN or EWOULDBLOCK and is returned
    // as RecvError::timeout.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
      return std::unexpected(RecvError::timeout());
    return std::unexpected(RecvError::io("udp recv_from failed"));
  }
  const auto& counters = udp_counters();
  counters.packets_received->inc();
  counters.bytes_received->add(static_cast<std::uint64_t>(n));
  ReceivedDatagram d;
  d.data = rtps::SharedBytes(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
  // On a dual-stack socket an IPv4 sender arrives as AF_INET6 with a mapped address, so it gets a
  // UdpV6 locator. Any family other than AF_INET6 is read as IPv4.
  if (from.ss_family == AF_INET6)
    d.source = locator_v6(reinterpret_cast<const sockaddr_in6&>(from));
  else
    d.source = locator_v4(reinterpret_cast<const sockaddr_in&>(from));
  return d;
}

namespace {

// Hands datagrams[begin, end) to the kernel on `fd`, addressed to `to` (nullptr: a connected socket),
// and accounts for each one exactly once: sent, or handed to `failed`.
void send_run(int fd, const SocketAddress* to, std::span<const std::span<const std::uint8_t>> datagrams,
              std::size_t begin, std::size_t end, SendFailureSink failed, bool cached,
              std::string_view step) {
  // end - begin must not exceed kUdpSendBatch, the size of these arrays; send_many builds its runs
  // to keep that true.
  const auto& counters = udp_counters();
  std::array<mmsghdr, kUdpSendBatch> messages;
  std::array<iovec, kUdpSendBatch> vectors;
  const std::size_t count = end - begin;
  for (std::size_t k = 0; k < count; ++k) {
    const auto bytes = datagrams[begin + k];
    vectors[k] = {const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    messages[k] = {};
    messages[k].msg_hdr.msg_iov = &vectors[k];
    messages[k].msg_hdr.msg_iovlen = 1;
    // With a null `to`, the headers carry no name, as a connected socket needs; the bound socket
    // gets the same address in every header.
    if (to != nullptr) {
      messages[k].msg_hdr.msg_name = const_cast<sockaddr*>(to->raw());
      messages[k].msg_hdr.msg_namelen = to->length;
    }
  }
  std::size_t done = 0;
  while (done < count) {
    // sendmmsg returns how many of the remaining headers went out. Example: with ten datagrams, a
    // call returning 3 leaves done at 3, and the next call starts at the fourth.
    const int n = ::sendmmsg(fd, messages.data() + done, static_cast<unsigned>(count - done), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Refused before anything went: the errno belongs to this datagram, as send() would have said.
      failed(begin + done, count_send_error(counters, step, false));
      // Passing over the failed datagram ensures progress even if every call fails.
      ++done;
      continue;
    }
    std::uint64_t bytes = 0;
    // Bytes are summed only over the n datagrams this call sent.
    for (std::size_t k = done; k < done + static_cast<std::size_t>(n); ++k) bytes += vectors[k].iov_len;
    counters.packets_sent->add(static_cast<std::uint64_t>(n));
    counters.bytes_sent->add(bytes);
    // Each datagram of a run on a cached socket counts as one hit, as send_cached counts each
    // send.
    if (cached) counters.connected_cache_hits->add(static_cast<std::uint64_t>(n));
    // A call that stops short after sending some keeps the refusal's errno to itself, so the rest goes
    // in another call: a lasting refusal then comes back as the failure of the datagram it belongs to,
    // and one the kernel has already reported lets that datagram go after all. Each call moves on by
    // at least one datagram, so this ends.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void UdpTransport::send_many(const rtps::Locator& destination,
                             std::span<const std::span<const std::uint8_t>> datagrams,
                             SendFailureSink failed) {
  // A single datagram takes the send() path, so its counters and cache misses match those of
  // send().
  if (datagrams.size() == 1) {
    if (auto r = send_to(destination, datagrams.front(), false); !r) failed(0, r.error());
    return;
  }
  // An unusable locator fails every datagram with the same error, one index at a time.
  const auto to = address_of(destination);
  if (!to) {
    for (std::size_t i = 0; i < datagrams.size(); ++i) failed(i, to.error());
    return;
  }
  // Whether to bypass the cache is decided once for the whole call.
  const bool uncached = !cache_ || is_multicast(destination);
  std::size_t i = 0;
  while (i < datagrams.size()) {
    // Oversized datagrams fail on their own and split runs. With sizes ok, ok, too large, ok, the
    // runs are [0,2) and [3,4), with index 2 failed between them.
    if (datagrams[i].size() > kMaxUdpPayload) {
      failed(i, SendError::payload_too_large(datagrams[i].size(), kMaxUdpPayload));
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    // A run also stops at kUdpSendBatch, so 100 sendable datagrams go out as [0,64) and [64,100).
    while (end < datagrams.size() && end - i < kUdpSendBatch && datagrams[end].size() <= kMaxUdpPayload)
      ++end;
    if (uncached) {
      send_run(socket_.fd(), &*to, datagrams, i, end, failed, false, "udp send_to (cache disabled) failed");
      i = end;
      continue;
    }
    {
      std::shared_lock lock(cache_->mutex);
      // The shared lock covers the whole run, so the connected socket cannot be evicted halfway
      // through it.
      if (const int fd = cache_->sockets.find(*to); fd >= 0) {
        send_run(fd, nullptr, datagrams, i, end, failed, true, "udp send (connected) failed");
        i = end;
        continue;
      }
    }
    // The first datagram opens the connected socket; the rest of the run then finds it.
    if (auto r = send_cached(*to, datagrams[i], false); !r) failed(i, r.error());
    // The loop moves on by one whether or not that send worked. After a failure no socket was
    // cached, so the next datagram misses again.
    ++i;
  }
}

namespace {
// One receiving thread's batch: buffers, and the headers that point into them.
struct ReceiveSlots {
  // 32 slots of 65536 bytes, 2 MiB per thread; make_unique_for_overwrite skips zeroing them.
  std::unique_ptr<std::uint8_t[]> bytes =
      std::make_unique_for_overwrite<std::uint8_t[]>(kUdpReceiveBatch * kUdpReceiveSlot);
  std::array<mmsghdr, kUdpReceiveBatch> headers{};
  std::array<iovec, kUdpReceiveBatch> vectors{};
  std::array<sockaddr_storage, kUdpReceiveBatch> sources{};

  // The headers point at vectors and sources inside this object, so it must stay where it was
  // built; recv_many keeps it behind a unique_ptr and never moves it.
  ReceiveSlots() {
    for (std::size_t i = 0; i < kUdpReceiveBatch; ++i) {
      vectors[i] = {bytes.get() + i * kUdpReceiveSlot, kUdpReceiveSlot};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_name = &sources[i];
    }
  }
};
}  // namespace

std::expected<std::size_t, RecvError> UdpTransport::recv_many(DatagramSink each) {
  // Made on a thread's first call; a pointer, so that threads that never batch carry none of it. Shared
  // by every socket the thread reads, so a handler must not itself receive on one.
  thread_local std::unique_ptr<ReceiveSlots> slots;
  if (!slots) slots = std::make_unique<ReceiveSlots>();
  auto& headers = slots->headers;
  // msg_namelen is both input and output: the kernel shrinks it to the sender's address size, so
  // it is reset to the full storage size before each call.
  for (auto& h : headers) h.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  int n;
  do {
    // MSG_WAITFORONE: the receive timeout applies to the first datagram only, so a lone datagram is
    // handed on as soon as recv() would hand it, and shutdown still sees the timeout come.
    n = ::recvmmsg(socket_.fd(), headers.data(), static_cast<unsigned>(headers.size()), MSG_WAITFORONE,
                   nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
      return std::unexpected(RecvError::timeout());
    return std::unexpected(RecvError::io("udp recvmmsg failed"));
  }
  const auto count = static_cast<std::size_t>(n);
  std::uint64_t bytes = 0;
  // The kernel stores each datagram's length in msg_len, which also bounds the view handed on
  // below.
  for (std::size_t i = 0; i < count; ++i) bytes += headers[i].msg_len;
  const auto& counters = udp_counters();
  counters.packets_received->add(count);
  counters.bytes_received->add(bytes);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& from = slots->sources[i];
    const auto source = from.ss_family == AF_INET6 ? locator_v6(reinterpret_cast<const sockaddr_in6&>(from))
                                                   : locator_v4(reinterpret_cast<const sockaddr_in&>(from));
    // The views point into this thread's slots and are overwritten by its next recv_many, so a
    // handler that keeps data must copy it.
    each(source, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(slots->vectors[i].iov_base),
                                               headers[i].msg_len));
  }
  // Returns the number of datagrams handed to `each`, at most kUdpReceiveBatch.
  return count;
}

}  // namespace vorlane::transport
