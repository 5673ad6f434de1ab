/*
 * Turns the daemon's command-line arguments into CliArgs, stopping at the first unknown flag,
 * missing value or unparsable number with a CliError that message() renders as one line. Each
 * argument is split at its first '=' into a name and an optional inline value, and the name is
 * matched against a fixed table of short and long spellings. Flags other than help and version
 * take their value inline or from the next argument. parse_i32 is also used by the config loader,
 * so both sources share one integer syntax.
 */
#include "vorlane/bridge/daemon/cli.hpp"

#include <array>
#include <charconv>

namespace vorlane::bridge::cli {
namespace {

// One entry per distinct option; several spellings in kFlags can map to the same entry.
enum class Flag {
  Help,
  Version,
  Config,
  Bind,
  Domain,
  DtlsPskId,
  DtlsPsk,
  DtlsCert,
  DtlsKey,
  Topic,
  LogLevel,
  Metrics
};

struct FlagName {
  std::string_view name;
  Flag flag;
};

// Scanned linearly by parse; a name missing from this table is rejected outright.
constexpr std::array kFlags{
    FlagName{"-h", Flag::Help},
    FlagName{"--help", Flag::Help},
    FlagName{"-V", Flag::Version},
    FlagName{"--version", Flag::Version},
    FlagName{"--config", Flag::Config},
    FlagName{"--bind", Flag::Bind},
    FlagName{"--domain", Flag::Domain},
    FlagName{"--dtls-psk-id", Flag::DtlsPskId},
    FlagName{"--dtls-psk", Flag::DtlsPsk},
    FlagName{"--dtls-cert", Flag::DtlsCert},
    FlagName{"--dtls-key", Flag::DtlsKey},
    FlagName{"--topic", Flag::Topic},
    FlagName{"--log-level", Flag::LogLevel},
    FlagName{"--metrics", Flag::Metrics},
};

}  // namespace

// The flag text is the name as typed, without any "=value" part; only BadValue also shows the
// rejected value.
std::string CliError::message() const {
  switch (kind) {
    case Kind::UnknownFlag:
      return "unknown flag: " + flag;
    case Kind::MissingValue:
      return "flag " + flag + " needs a value";
    case Kind::BadValue:
      return "bad value for " + flag + ": " + value;
  }
  // Reached only if kind holds none of the enumerators handled above.
  return flag;
}

// Accepts an optional sign followed by one or more ASCII digits and nothing else, so spaces,
// "0x10" or "1e3" fail. For example, "+42" gives 42, "-7" gives -7, and "+" gives nullopt.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a leading "-" but not "+".
  std::string_view number = s.starts_with('+') ? digits : s;
  std::int32_t v = 0;
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // Values outside int32 range make from_chars report an error, so "2147483648" gives nullopt
  // rather than a wrapped number.
  if (ec != std::errc{} || ptr != number.data() + number.size()) return std::nullopt;
  return v;
}

// Every element is read as a flag name or a flag's value, so the span must not begin with the
// program name.
std::expected<CliArgs, CliError> parse(std::span<const std::string> arguments) {
  CliArgs args;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view arg = arguments[i];
    // Only the first '=' splits. "--bind=a=b" gives the value "a=b", and "--bind=" gives an empty
    // inline value instead of consuming the next argument.
    std::size_t eq = arg.find('=');
    std::string name(arg.substr(0, eq));
    std::optional<std::string> inline_value;
    if (eq != std::string_view::npos) inline_value = std::string(arg.substr(eq + 1));

    const FlagName* known = nullptr;
    for (const auto& f : kFlags)
      if (f.name == name) known = &f;
    // There are no positional arguments: a bare value not preceded by its flag is reported as an
    // unknown flag.
    if (known == nullptr) return std::unexpected(CliError{CliError::Kind::UnknownFlag, name, {}});
    // Help and version ignore any inline value, so "--help=x" still just sets help.
    if (known->flag == Flag::Help) {
      args.help = true;
      continue;
    }
    if (known->flag == Flag::Version) {
      args.version = true;
      continue;
    }

    std::string value;
    if (inline_value) {
      value = std::move(*inline_value);
    } else if (i + 1 < arguments.size()) {
      // The next argument is taken even if it looks like a flag, so "--config --help" sets config
      // to "--help".
      value = arguments[++i];
    } else {
      return std::unexpected(CliError{CliError::Kind::MissingValue, name, {}});
    }
    switch (known->flag) {
      case Flag::Config:
        args.config = std::move(value);
        break;
      case Flag::Bind:
        args.bind = std::move(value);
        break;
      case Flag::Domain: {
        auto d = parse_i32(value);
        if (!d) return std::unexpected(CliError{CliError::Kind::BadValue, name, std::move(value)});
        args.domain = *d;
        break;
      }
      case Flag::DtlsPskId:
        args.dtls_psk_id = std::move(value);
        break;
      case Flag::DtlsPsk:
        args.dtls_psk = std::move(value);
        break;
      case Flag::DtlsCert:
        args.dtls_cert = std::move(value);
        break;
      case Flag::DtlsKey:
        args.dtls_key = std::move(value);
        break;
      case Flag::Topic:
        // Repeated --topic flags accumulate; every other flag given twice keeps its last value.
        args.topics.push_back(std::move(value));
        break;
      case Flag::LogLevel:
        args.log_level = std::move(value);
        break;
      case Flag::Metrics:
        args.metrics = std::move(value);
        break;
      // Already handled before the value is read; listed so the switch names every enumerator.
      case Flag::Help:
      case Flag::Version:
        break;
    }
  }
  return args;
}

}  // namespace vorlane::bridge::cli
