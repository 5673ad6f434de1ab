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

}  // namespace vorlane::transport
