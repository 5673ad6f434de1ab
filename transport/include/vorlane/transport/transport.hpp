#pragma once
// The one way RTPS bytes leave and enter the process. Implementations are shared between the
// receive threads and the tick thread, so every operation must be safe to call concurrently.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::transport {

struct ReceivedDatagram {
  rtps::Locator source;
  rtps::SharedBytes data;  // exactly the received length, handed on without copies
};

struct SendError {
  enum class Kind { PayloadTooLarge, UnsupportedLocator, Io };
  Kind kind = Kind::Io;
  std::size_t size = 0;   // PayloadTooLarge: offered length
  std::size_t limit = 0;  // PayloadTooLarge: the transport's maximum
  std::string_view text;  // Io: fixed text naming the step that failed
  int os_error = 0;       // Io: the errno of the failed call, 0 when unknown

  static SendError payload_too_large(std::size_t size, std::size_t limit) {
    return {Kind::PayloadTooLarge, size, limit, {}, 0};
  }
  static SendError unsupported_locator() { return {Kind::UnsupportedLocator, 0, 0, {}, 0}; }
  static SendError io(std::string_view text, int os_error = 0) { return {Kind::Io, 0, 0, text, os_error}; }

  std::string message() const;
  bool operator==(const SendError&) const = default;
};

struct RecvError {
  enum class Kind { Timeout, Io };
  Kind kind = Kind::Io;
  std::string_view text;  // Io

  static RecvError timeout() { return {Kind::Timeout, {}}; }
  static RecvError io(std::string_view text) { return {Kind::Io, text}; }

  std::string message() const;
  bool operator==(const RecvError&) const = default;
};

class Transport {
 public:
  virtual ~Transport() = default;

  virtual std::expected<void, SendError> send(const rtps::Locator& destination,
                                              std::span<const std::uint8_t> bytes) = 0;
  // Blocks until one datagram arrives or the read timeout (if any) expires.
  virtual std::expected<ReceivedDatagram, RecvError> recv() = 0;
  virtual rtps::Locator local_locator() const = 0;
  virtual std::vector<rtps::Locator> local_locators() const { return {local_locator()}; }
};

}  // namespace vorlane::transport
