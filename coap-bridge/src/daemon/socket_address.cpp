/*
 * Turns text of the forms "a.b.c.d:port" and "[ipv6]:port" into sockaddr storage plus its length,
 * and formats it back the same way. parse builds a sockaddr_in or sockaddr_in6 with the port in
 * network byte order and copies it into storage. to_string picks the layout from the stored
 * family.
 */
#include "vorlane/bridge/daemon/socket_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vorlane::bridge {
namespace {

// Accepts one to five ASCII digits worth at most 65535, so "00080" gives 80, while "", "+1" and
// "65536" fail. The five-digit cap keeps the accumulator from overflowing.
bool parse_port(std::string_view text, std::uint16_t* port) {
  if (text.empty() || text.size() > 5) return false;
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  *port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

std::expected<SocketAddress, std::string> SocketAddress::parse(std::string_view text) {
  const std::unexpected<std::string> bad("invalid socket address syntax");
  SocketAddress out;
  std::uint16_t port = 0;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // Requires ':' directly after ']', so "[::1]" and "[::1]x" are rejected; an empty port after
    // the colon then fails in parse_port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return bad;
    if (!parse_port(text.substr(close + 2), &port)) return bad;
    const std::string host(text.substr(1, close - 1));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    // Scoped forms such as "fe80::1%eth0" are refused before inet_pton sees them.
    if (host.find('%') != std::string::npos || inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1)
      return bad;
    std::memcpy(&out.storage, &a, sizeof a);
    out.length = sizeof a;
    return out;
  }
  // The last colon splits off the port, so an unbracketed "::1:80" hands "::1" to the IPv4 parser
  // and is rejected.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || !parse_port(text.substr(colon + 1), &port)) return bad;
  const std::string host(text.substr(0, colon));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return bad;
  std::memcpy(&out.storage, &a, sizeof a);
  out.length = sizeof a;
  return out;
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    // Appended piecewise: GCC 12 at -O3 warns falsely (-Wrestrict) on "[" + std::string(...).
    std::string out;
    out.reserve(INET6_ADDRSTRLEN + 8);
    out.push_back('[');
    out.append(buf);
    out.append("]:");
    out.append(std::to_string(ntohs(a->sin6_port)));
    return out;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

}  // namespace vorlane::bridge
