/*
 * Sends one state datagram to the service manager socket named by the NOTIFY_SOCKET environment
 * variable. The name may be a filesystem path or an abstract name written with a leading '@'. The
 * result is false when the variable is unset or empty, true once the whole datagram went out, and
 * an error message otherwise. A fresh socket is opened and closed on each call.
 */
#include "vorlane/bridge/daemon/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "vorlane/foundation/thread.hpp"
#include "vorlane/foundation/utf8.hpp"

namespace vorlane::bridge {

std::expected<bool, std::string> notify_service_manager(std::string_view state) {
  const char* env = std::getenv("NOTIFY_SOCKET");
  if (env == nullptr || *env == '\0') return false;
  const std::string_view name(env);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.front() != '/' && name.front() != '@')
    return std::unexpected("NOTIFY_SOCKET " + foundation::escape_for_log(name) +
                           " is neither an absolute path nor an abstract '@' name");
  // A path needs room for its terminating zero; an abstract name is counted by its length alone.
  if (name.size() + (name.front() == '/' ? 1 : 0) > sizeof address.sun_path)
    return std::unexpected("NOTIFY_SOCKET " + foundation::escape_for_log(name) + " is too long");
  std::memcpy(address.sun_path, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name.front() == '@') {
    // An abstract name starts with a zero byte in place of the '@', and its length counts no
    // terminator, so "@x" gives offsetof plus 2.
    address.sun_path[0] = '\0';
  } else {
    // A path's length includes its terminating zero, which is already there because address was
    // value-initialised.
    ++length;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("socket: " + foundation::os_error_text(errno));
  ssize_t sent = -1;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                    length);
  } while (sent < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (sent < 0)
    return std::unexpected("send to " + foundation::escape_for_log(name) + ": " +
                           foundation::os_error_text(error));
  if (static_cast<std::size_t>(sent) != state.size())
    return std::unexpected("send to " + foundation::escape_for_log(name) + ": short datagram");
  return true;
}

}  // namespace vorlane::bridge
