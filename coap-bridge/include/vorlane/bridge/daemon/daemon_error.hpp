#pragma once

#include <string>

namespace vorlane::bridge {

// Why the daemon could not start; the kind picks the printed label and the exit code.
struct DaemonError {
  enum class Kind { Bind, Dds, Dtls, Io };
  Kind kind;
  std::string message;

  // "<label> error: <message>", the log line without its prefix.
  std::string text() const;
  // The operator line, "[vorlane-coap-bridged] <label> error: <message>" without the newline.
  std::string line() const;
  int exit_code() const;
};

}  // namespace vorlane::bridge
