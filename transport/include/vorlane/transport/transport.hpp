#pragma once
// The one way RTPS bytes leave and enter the process. Implementations are shared between the
// receive threads and the tick thread, so every operation must be safe to call concurrently.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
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

// A call-only view of a callable that outlives the call it is passed to: a batch hands each datagram
// (or each failure) to its caller without a std::function allocation per batch.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& f)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// One received datagram, valid only for the duration of the call.
using DatagramSink = FunctionRef<void(const rtps::Locator& source, std::span<const std::uint8_t> bytes)>;
// The datagram at `index` of a batch did not go out, and why (what send() would have returned).
using SendFailureSink = FunctionRef<void(std::size_t index, const SendError& error)>;

class Transport {
 public:
  virtual ~Transport() = default;

  virtual std::expected<void, SendError> send(const rtps::Locator& destination,
                                              std::span<const std::uint8_t> bytes) = 0;
  // Blocks until one datagram arrives or the read timeout (if any) expires.
  virtual std::expected<ReceivedDatagram, RecvError> recv() = 0;
  // Waits like recv() for one datagram, then also takes those already waiting behind it, and hands each
  // to `each` in arrival order. Returns how many it handed on. Here: one recv() at a time.
  virtual std::expected<std::size_t, RecvError> recv_many(DatagramSink each);
  // Sends the datagrams to one destination, in order, each with the outcome send() would have had;
  // `failed` hears of each that did not go. Here: one send() at a time.
  virtual void send_many(const rtps::Locator& destination,
                         std::span<const std::span<const std::uint8_t>> datagrams, SendFailureSink failed);
  virtual rtps::Locator local_locator() const = 0;
  virtual std::vector<rtps::Locator> local_locators() const { return {local_locator()}; }
};

}  // namespace vorlane::transport
