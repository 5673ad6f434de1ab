/*
 * Supplies the message text for each send and receive error and the default batch operations of
 * Transport, which a derived transport may override. recv_many hands on exactly one datagram from
 * a single recv(). send_many calls send() once per datagram, in order, and reports each failure by
 * its index.
 */
#include "vorlane/transport/transport.hpp"

namespace vorlane::transport {

std::string SendError::message() const {
  switch (kind) {
    case Kind::PayloadTooLarge:
      return "payload too large: " + std::to_string(size) + " bytes exceeds the limit of " +
             std::to_string(limit) + " bytes";
    case Kind::UnsupportedLocator:
      return "unsupported locator";
    case Kind::Io:
      return std::string(text);
  }
  return {};
}

std::string RecvError::message() const {
  switch (kind) {
    case Kind::Timeout:
      return "receive timed out";
    case Kind::Io:
      return std::string(text);
  }
  return {};
}

std::expected<std::size_t, RecvError> Transport::recv_many(DatagramSink each) {
  auto got = recv();
  if (!got) return std::unexpected(got.error());
  // The sink's span points into got->data, so it is valid only during this call, as DatagramSink
  // requires.
  each(got->source, got->data.span());
  return 1;
}

void Transport::send_many(const rtps::Locator& destination,
                          std::span<const std::span<const std::uint8_t>> datagrams, SendFailureSink failed) {
  for (std::size_t i = 0; i < datagrams.size(); ++i)
    if (auto r = send(destination, datagrams[i]); !r) failed(i, r.error());
}

}  // namespace vorlane::transport
