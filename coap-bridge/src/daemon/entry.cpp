/*
 * Turns the command line into a running bridge. daemon_main checks that each argument is valid
 * UTF-8 and parses the flags. It loads the config file, or a development default, and lays the
 * flags over it with apply_overrides, which uses topic_from_flag for each --topic. After start
 * succeeds it reports readiness to the service manager, polls the handle's stop flag every 50 ms,
 * and on stop reports stopping and shuts the handle down. Startup failures are DaemonError values,
 * and the fail lambda turns each into one log line and an exit code.
 */
#include "vorlane/bridge/daemon/entry.hpp"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/text.hpp"
#include "vorlane/bridge/daemon/daemon_error.hpp"
#include "vorlane/bridge/daemon/server.hpp"
#include "vorlane/bridge/daemon/service_notify.hpp"
#include "vorlane/bridge/daemon/socket_address.hpp"
#include "vorlane/foundation/log.hpp"
#include "vorlane/foundation/utf8.hpp"

namespace vorlane::bridge {

using foundation::log_line;
using foundation::LogLevel;

// Builds "<kind> error: <message>", so a Dds error with message x reads "dds error: x". The label
// starts as io so that a kind value matching no case still gives text.
std::string DaemonError::text() const {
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
  return std::string(label) + " error: " + message;
}

// Prefixes text() with the shared log prefix, for output written outside log_line.
std::string DaemonError::line() const {
  return std::string(foundation::kLogPrefix) + text();
}

// Each kind has its own exit code (bind 2, dds 3, dtls 4, io 1) so that a supervisor can tell
// failures apart. The last return covers a kind value that matches no case.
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

// Splits at the first single colon, so "Sensors::Temp:sensors/temp" gives name Sensors::Temp and
// path sensors/temp, and "Temp:/a/b" loses its leading slash to give a/b. The DDS type is set
// equal to the topic name, and the flag text is escaped before any error echoes it.
std::expected<TopicConfig, std::string> topic_from_flag(std::string_view value) {
  const std::string quoted = "--topic '" + foundation::escape_for_log(value) + "'";
  std::size_t colon = 0;
  while (colon < value.size()) {
    if (value[colon] == ':') {
      // "::" belongs to the name, as in a scoped type-like name such as Sensors::Temp.
      if (colon + 1 < value.size() && value[colon + 1] == ':') {
        colon += 2;
        continue;
      }
      break;
    }
    ++colon;
  }
  // No single colon was found, which is also the case for a value made only of "::" pairs.
  if (colon >= value.size())
    return std::unexpected(quoted + ": expected DDS:URI, e.g. SensorTemp:sensors/temp");
  TopicConfig t;
  t.dds_name = std::string(value.substr(0, colon));
  std::string_view path = value.substr(colon + 1);
  if (path.starts_with('/')) path.remove_prefix(1);
  if (t.dds_name.empty()) return std::unexpected(quoted + ": the DDS topic name is empty");
  // Rejects an empty path, a trailing slash and an empty segment. The loop below then rejects
  // every byte up to and including space, DEL, '?' and '#', since '?' and '#' would end the path
  // part of a URI.
  bool good = !path.empty() && !path.ends_with('/') && path.find("//") == std::string_view::npos;
  for (unsigned char c : path) good = good && c > ' ' && c != 0x7F && c != '?' && c != '#';
  if (!good)
    return std::unexpected(
        quoted + ": the CoAP path needs non-empty segments separated by '/', without blanks, '?' or '#'");
  // The bridge serves the discovery path itself, so no topic may take it.
  if (path == ".well-known/core") return std::unexpected(quoted + ": .well-known/core lists the paths");
  t.dds_type = t.dds_name;
  t.coap_uri_path = std::string(path);
  return t;
}

// Applies each flag that was given over the loaded config. On the first invalid value it returns
// the error, and fields set before that value stay changed in config.
std::expected<void, std::string> apply_overrides(const cli::CliArgs& args, DaemonConfig& config) {
  if (args.bind) config.bind = *args.bind;
  if (args.domain) config.domain = *args.domain;
  if (args.log_level) {
    if (!foundation::parse_log_level(*args.log_level))
      return std::unexpected("--log-level '" + foundation::escape_for_log(*args.log_level) + "': expected " +
                             std::string(foundation::kLogLevelNames));
    config.log_level = *args.log_level;
  }
  // A key or certificate given on the command line asks for coaps://.
  if (args.dtls_psk || args.dtls_psk_id) {
    // A missing id or key becomes an empty string, so giving only one of the two still adds an
    // entry.
    config.dtls.psk.push_back(DtlsConfig::Psk{args.dtls_psk_id.value_or(""), args.dtls_psk.value_or("")});
    config.dtls_enabled = true;
  }
  if (args.dtls_cert || args.dtls_key) {
    if (args.dtls_cert) config.dtls.cert = *args.dtls_cert;
    if (args.dtls_key) config.dtls.key = *args.dtls_key;
    config.dtls_enabled = true;
  }
  if (args.metrics) {
    // Checked here, unlike the file's address, which only costs the admin endpoint: whoever typed the
    // flag is there to read the error.
    if (auto a = SocketAddress::parse(*args.metrics); !a)
      return std::unexpected("--metrics '" + foundation::escape_for_log(*args.metrics) + "': " + a.error() +
                             " (expected IPv4:PORT or [IPv6]:PORT)");
    // Stored as typed, once SocketAddress::parse has accepted it.
    config.metrics_address = *args.metrics;
    config.metrics_enabled = true;
  }
  // Topics from flags are appended after those from the file, and each is checked against both the
  // file's topics and earlier flags.
  for (const auto& value : args.topics) {
    auto topic = topic_from_flag(value);
    if (!topic) return std::unexpected(topic.error());
    // One path serves one topic: a second mapping would silently take the first one's place.
    for (const auto& t : config.topics) {
      if (t.coap_uri_path == topic->coap_uri_path)
        return std::unexpected("--topic '" + foundation::escape_for_log(value) + "': path " +
                               foundation::escape_for_log(t.coap_uri_path) + " is already mapped to topic " +
                               foundation::escape_for_log(t.dds_name));
    }
    config.topics.push_back(std::move(*topic));
  }
  return {};
}

namespace {

// Sends one service-manager message. A failed call is only a warning, and a call that returns
// false logs nothing. The debug line, built only when debug logging is on, shows just the first
// line of the state.
void notify(std::string_view state) {
  const auto r = notify_service_manager(state);
  if (!r) {
    log_line(LogLevel::Warn, "service manager notification failed: " + r.error());
  } else if (*r) {
    foundation::log_lazy(LogLevel::Debug, [&] {
      std::string first(state.substr(0, state.find('\n')));
      return "service manager notified: " + first;
    });
  }
}

}  // namespace

int daemon_main(int argc, char** argv) {
  std::vector<std::string> arguments;
  // Starts at 1 to skip the program name; i is the argument's position in the error text.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A mistyped byte in a flag is an operator error, not a reason for a core dump.
    if (!text::is_valid_utf8(arg)) {
      log_line(LogLevel::Error, "error: argument " + std::to_string(i) + " is not valid UTF-8");
      return 1;
    }
    arguments.push_back(std::move(arg));
  }

  // Parse errors print the usage to stderr. Help and version print to stdout and exit 0 before any
  // config is read.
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

  auto fail = [](const DaemonError& err) {
    log_line(LogLevel::Error, err.text());
    return err.exit_code();
  };
  DaemonConfig config;
  if (args->config) {
    auto loaded = load_from_file(*args->config);
    if (!loaded) return fail(DaemonError{DaemonError::Kind::Io, "config: " + loaded.error().message()});
    config = std::move(*loaded);
  } else {
    config = default_for_dev();
  }
  // Override errors use the io kind, so the process exits with code 1.
  if (auto r = apply_overrides(*args, config); !r)
    return fail(DaemonError{DaemonError::Kind::Io, "config: " + r.error()});
  // apply_overrides validated a level given by flag, but a level from the file may still fail to
  // parse; it then falls back to the default.
  foundation::set_log_level(
      foundation::parse_log_level(config.log_level).value_or(foundation::kDefaultLogLevel));

  // config is moved into start and not used again here.
  auto handle = start(std::move(config));
  if (!handle) return fail(handle.error());
  log_line(LogLevel::Info, "running");
  // READY=1 goes out only after start has returned a handle.
  notify("READY=1\nMAINPID=" + std::to_string(::getpid()) + "\nSTATUS=running, CoAP on " +
         handle->local_address());
  // SIGINT and SIGTERM raise the stop flag; the process then stops its threads and exits 0 instead of
  // idling until a supervisor kills it.
  const auto stop = handle->stop_flag();
  while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // STOPPING=1 is sent before shutdown, so the manager hears of it while the threads wind down.
  notify("STOPPING=1\nSTATUS=stopping");
  handle->shutdown();
  log_line(LogLevel::Info, "stopped");
  return 0;
}

}  // namespace vorlane::bridge
