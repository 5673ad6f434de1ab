#include "vorlane/bridge/daemon/entry.hpp"

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/text.hpp"
#include "vorlane/bridge/daemon/cli.hpp"
#include "vorlane/bridge/daemon/config.hpp"
#include "vorlane/bridge/daemon/daemon_error.hpp"
#include "vorlane/bridge/daemon/server.hpp"

namespace vorlane::bridge {

std::string DaemonError::line() const {
  const char* label = "io";
  switch (kind) {
    case Kind::Bind:
      label = "bind";
      break;
    case Kind::Dds:
      label = "dds";
      break;
    case Kind::Dtls:
      label = "dtls";
      break;
    case Kind::Io:
      label = "io";
      break;
  }
  return std::string("[vorlane-coap-bridged] ") + label + " error: " + message;
}

int DaemonError::exit_code() const {
  switch (kind) {
    case Kind::Bind:
      return 2;
    case Kind::Dds:
      return 3;
    case Kind::Dtls:
      return 4;
    case Kind::Io:
      return 1;
  }
  return 1;
}

int daemon_main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A mistyped byte in a flag is an operator error, not a reason for a core dump.
    if (!text::is_valid_utf8(arg)) {
      std::cerr << "[vorlane-coap-bridged] error: argument " << i << " is not valid UTF-8\n";
      return 1;
    }
    arguments.push_back(std::move(arg));
  }

  auto args = cli::parse(arguments);
  if (!args) {
    std::cerr << "error: " << args.error().message() << "\n" << cli::kUsage << "\n";
    return 1;
  }
  if (args->help) {
    std::cout << cli::kUsage << "\n";
    return 0;
  }
  if (args->version) {
    std::cout << cli::kVersion << "\n";
    return 0;
  }

  DaemonConfig config;
  if (args->config) {
    auto loaded = load_from_file(*args->config);
    if (!loaded) {
      DaemonError err{DaemonError::Kind::Io, "config: " + loaded.error().message()};
      std::cerr << err.line() << "\n";
      return err.exit_code();
    }
    config = std::move(*loaded);
  } else {
    config = default_for_dev();
  }
  if (args->bind) config.bind = *args->bind;
  if (args->domain) config.domain = *args->domain;
  if (args->log_level) config.log_level = *args->log_level;
  // A key or certificate given on the command line asks for coaps://.
  if (args->dtls_psk || args->dtls_psk_id) {
    config.dtls.psk.push_back(DtlsConfig::Psk{args->dtls_psk_id.value_or(""), args->dtls_psk.value_or("")});
    config.dtls_enabled = true;
  }
  if (args->dtls_cert || args->dtls_key) {
    if (args->dtls_cert) config.dtls.cert = *args->dtls_cert;
    if (args->dtls_key) config.dtls.key = *args->dtls_key;
    config.dtls_enabled = true;
  }

  auto handle = start(std::move(config));
  if (!handle) {
    std::cerr << handle.error().line() << "\n";
    return handle.error().exit_code();
  }
  log_line("[vorlane-coap-bridged] running");
  // SIGINT and SIGTERM raise the stop flag; the process then stops its threads and exits 0 instead of
  // idling until a supervisor kills it.
  const auto stop = handle->stop_flag();
  while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  handle->shutdown();
  log_line("[vorlane-coap-bridged] stopped");
  return 0;
}

}  // namespace vorlane::bridge
