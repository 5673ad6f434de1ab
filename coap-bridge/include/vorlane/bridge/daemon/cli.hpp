/*
 * Declares the daemon's command-line surface: the version and usage texts, the parsed record
 * CliArgs and the rejection CliError. parse turns the arguments into one or the other, and
 * parse_i32 is the strict number reader beside it.
 */
#pragma once
// Command-line flags of the daemon.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::bridge::cli {

// Its text matches the start of kUsage's first line, so both need changing together.
inline constexpr std::string_view kVersion = "vorlane-coap-bridged 1.0";

inline constexpr std::string_view kUsage =
    "vorlane-coap-bridged 1.0 \u2014 DDS\u2194CoAP bridge daemon\n"
    "\n"
    "USAGE:\n"
    "    vorlane-coap-bridged [OPTIONS]\n"
    "\n"
    "OPTIONS:\n"
    "    --config <FILE>        Path to the config file (YAML)\n"
    "    --bind <ADDR>          UDP bind address (default 0.0.0.0:5683)\n"
    "    --domain <ID>          DDS domain ID (default 0)\n"
    "    --dtls-psk-id <ID>     DTLS PSK identity (enables coaps://)\n"
    "    --dtls-psk <SECRET>    DTLS PSK secret (text, or hex:<digits>)\n"
    "    --dtls-cert <FILE>     DTLS server cert (PEM, enables coaps://)\n"
    "    --dtls-key <FILE>      DTLS server key (PEM)\n"
    "    --topic <DDS:URI>      Add a bidir topic at a CoAP path (repeatable)\n"
    "    --log-level <LEVEL>    trace/debug/info/warn/error (default info)\n"
    "    --metrics <ADDR>       Admin listener: /metrics /catalog /dds /healthz\n"
    "    --version              Version info\n"
    "    --help                 Help\n"
    "\n"
    "EXIT CODES:\n"
    "    0   normal shutdown\n"
    "    1   config error\n"
    "    2   bind error (port in use)\n"
    "    3   DDS discovery error\n"
    "    4   DTLS setup error\n";

// An empty optional means its flag was not given, which keeps "absent" apart from an empty value.
// The defaulted == compares every field, so whole parse results can be checked at once.
struct CliArgs {
  // A vector because --topic may repeat.
  std::vector<std::string> topics;
  std::optional<std::string> config;
  std::optional<std::string> bind;
  std::optional<std::string> dtls_psk_id;
  std::optional<std::string> dtls_psk;
  std::optional<std::string> dtls_cert;
  std::optional<std::string> dtls_key;
  std::optional<std::string> log_level;
  std::optional<std::string> metrics;
  // Signed 32-bit, the same type as DaemonConfig::domain.
  std::optional<std::int32_t> domain;
  bool version = false;
  bool help = false;
  bool operator==(const CliArgs&) const = default;
};

// flag names the argument that failed, so message() can point at it.
struct CliError {
  enum class Kind { UnknownFlag, MissingValue, BadValue };
  Kind kind;
  std::string flag;
  std::string value;  // BadValue only
  std::string message() const;
  bool operator==(const CliError&) const = default;
};

// Takes the arguments after the program name.
std::expected<CliArgs, CliError> parse(std::span<const std::string> arguments);

// Decimal signed 32-bit: optional single sign, one or more ASCII digits, no overflow.
std::optional<std::int32_t> parse_i32(std::string_view text);

}  // namespace vorlane::bridge::cli
