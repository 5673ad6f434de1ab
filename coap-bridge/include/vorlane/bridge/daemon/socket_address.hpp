#pragma once
// Numeric socket addresses as operators write them: "127.0.0.1:9090" or "[::1]:9090".

#include <sys/socket.h>

#include <expected>
#include <string>
#include <string_view>

namespace vorlane::bridge {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // Fails with "invalid socket address syntax"; no name resolution happens here.
  static std::expected<SocketAddress, std::string> parse(std::string_view text);
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  std::string to_string() const;
};

}  // namespace vorlane::bridge
