/*
 * Builds a DaemonConfig from YAML text or a file. Environment variables are expanded, the text is
 * parsed into a node tree, and each recognised top-level key is applied over the defaults by a
 * section helper. Unknown keys, and most known keys of the wrong node kind, are skipped. Most
 * unparsable numbers fall back to a per-field value. Only a bad log_level or domain, bad
 * dds.transports, or a topic without dds_name stops loading with a ConfigError. load_from_file
 * caps the size and checks UTF-8 before handing the text to load_from_str.
 */
#include "vorlane/bridge/daemon/config.hpp"
#include "vorlane/foundation/log.hpp"
#include "vorlane/foundation/text.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "daemon/text.hpp"
#include "vorlane/bridge/daemon/cli.hpp"
#include "vorlane/bridge/daemon/yaml.hpp"

namespace vorlane::bridge {
namespace {

using yaml::YamlNode;

// Null both when the key is absent and when its node is a map or list, so callers treat a
// structured value under a scalar key as missing.
const std::string* scalar_at(const YamlNode& map, std::string_view key) {
  const YamlNode* n = map.find(key);
  return n != nullptr && n->is_scalar() ? &n->scalar : nullptr;
}

// Unsigned decimal of T's width with an optional leading "+"; nullopt when it does not fit.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // Parsing into 64 bits and then comparing with T's maximum catches values too wide for T, e.g.
  // max_retransmit "300" for a uint8_t. A leading '-' fails from_chars for unsigned types, and
  // "++1" fails because only one '+' is stripped.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size() || v > std::numeric_limits<T>::max())
    return std::nullopt;
  return static_cast<T>(v);
}

// An absent key leaves field untouched, but a present unparsable one sets fallback, not the
// earlier value. So "max_retransmit: 300" yields 4.
template <typename T>
void set_unsigned(const YamlNode& section, std::string_view key, T& field, T fallback) {
  if (const std::string* s = scalar_at(section, key)) field = parse_unsigned<T>(*s).value_or(fallback);
}

// Copies the scalar as written, an empty string included.
void set_text(const YamlNode& section, std::string_view key, std::string& field) {
  if (const std::string* s = scalar_at(section, key)) field = *s;
}

// A present key engages the optional even when the scalar is empty; an absent key leaves it as it
// was.
void set_text(const YamlNode& section, std::string_view key, std::optional<std::string>& field) {
  if (const std::string* s = scalar_at(section, key)) field = *s;
}

// PSK entries are appended to whatever d.psk already holds. Non-map items are skipped, and a map
// lacking identity or key is still added with that field left at the Psk default.
void apply_dtls(const YamlNode& dtls, DtlsConfig& d) {
  if (const YamlNode* list = dtls.find("psk"); list != nullptr && list->is_seq()) {
    for (const YamlNode& item : list->seq) {
      if (!item.is_map()) continue;
      DtlsConfig::Psk p;
      set_text(item, "identity", p.identity);
      set_text(item, "key", p.key);
      d.psk.push_back(std::move(p));
    }
  }
  set_text(dtls, "cert", d.cert);
  set_text(dtls, "key", d.key);
  set_text(dtls, "ca", d.ca);
  set_text(dtls, "ciphers", d.ciphers);
  set_unsigned<std::uint32_t>(dtls, "idle_timeout_secs", d.idle_timeout_secs, 300);
  set_unsigned<std::uint32_t>(dtls, "handshake_timeout_secs", d.handshake_timeout_secs, 30);
  set_unsigned<std::uint32_t>(dtls, "max_handshakes", d.max_handshakes, 256);
  set_unsigned<std::uint32_t>(dtls, "max_handshakes_per_address", d.max_handshakes_per_address, 16);
  set_unsigned<std::uint32_t>(dtls, "max_sessions", d.max_sessions, 4096);
  set_unsigned<std::uint32_t>(dtls, "max_sessions_per_address", d.max_sessions_per_address, 256);
}

void apply_coap(const YamlNode& coap, DaemonConfig& cfg) {
  set_text(coap, "bind", cfg.bind);
  set_text(coap, "bind_dtls", cfg.bind_dtls);
  set_unsigned<std::uint64_t>(coap, "max_message_size", cfg.max_message_size, 1152);
  set_unsigned<std::uint32_t>(coap, "ack_timeout_ms", cfg.ack_timeout_ms, 2000);
  set_unsigned<std::uint8_t>(coap, "max_retransmit", cfg.max_retransmit, 4);
  set_unsigned<std::uint32_t>(coap, "observe_max_age_secs", cfg.observe_max_age_secs, 60);
  set_unsigned<std::uint32_t>(coap, "threads", cfg.coap_threads, 1);
  // Zero threads is raised to one after parsing, whether it came from the file or was already in
  // cfg with the key absent.
  if (cfg.coap_threads == 0) cfg.coap_threads = 1;
  // Anything other than 1, yes or true (case-insensitive, trimmed) counts as false, so "on" turns
  // multicast off.
  if (const std::string* s = scalar_at(coap, "multicast")) cfg.coap_multicast = parse_bool(*s);
  set_unsigned<std::uint32_t>(coap, "multicast_leisure_ms", cfg.coap_multicast_leisure_ms, 5000);
  if (const YamlNode* dtls = coap.find("dtls"); dtls != nullptr && dtls->is_map()) {
    // Only the "enabled" key switches DTLS on, yet the rest of the dtls map is applied either way.
    if (const std::string* s = scalar_at(*dtls, "enabled")) cfg.dtls_enabled = parse_bool(*s);
    apply_dtls(*dtls, cfg.dtls);
  }
}

// Splits at every comma and trims each piece, keeping empty pieces. "" gives one empty string, and
// "a,,b" gives "a", "", "b".
std::vector<std::string> split_subjects(std::string_view list) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t comma = list.find(',');
    out.emplace_back(text::trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

// A topic's lists replace any earlier entry for that topic; a missing read or write key leaves
// that list at the AclLists default.
void apply_acl(const YamlNode& acl, DaemonConfig& cfg) {
  for (const auto& [topic, rights] : acl.map) {
    if (!rights.is_map()) continue;
    AclLists lists;
    if (const std::string* s = scalar_at(rights, "read")) lists.read = split_subjects(*s);
    if (const std::string* s = scalar_at(rights, "write")) lists.write = split_subjects(*s);
    cfg.acl.insert_or_assign(topic, std::move(lists));
  }
}

// dds.transports: a list of kinds, or one scalar of comma-separated kinds. A misspelt kind is refused here:
// falling back to UDP would leave an operator who asked for TCP wondering why peers behind a firewall
// never see data.
std::expected<void, ConfigError> apply_dds(const YamlNode& dds, DaemonConfig& cfg) {
  // Without a transports key, the configured list is left as it was.
  const YamlNode* transports = dds.find("transports");
  if (transports == nullptr) return {};
  std::vector<std::string> names;
  if (transports->is_seq()) {
    for (const auto& item : transports->seq) {
      if (!item.is_scalar())
        return std::unexpected(ConfigError::syntax("dds.transports: expected a list of names"));
      names.emplace_back(text::trim(item.scalar));
    }
  } else if (transports->is_scalar()) {
    // A trailing comma yields an empty name: "UDPv4," fails below on "".
    names = split_subjects(transports->scalar);
  } else {
    return std::unexpected(ConfigError::syntax("dds.transports: expected a list of names"));
  }
  // The list is cleared before names are checked. When a name is refused, load_from_str returns
  // the error and the partly filled cfg is discarded.
  cfg.dds_transports.clear();
  for (auto& n : names) {
    if (n != "UDPv4" && n != "UDPv6" && n != "TCPv4" && n != "TCPv6" && n != "SHM")
      return std::unexpected(
          ConfigError::bad_value("dds.transports", n, "expected UDPv4, UDPv6, TCPv4, TCPv6 or SHM"));
    cfg.dds_transports.push_back(std::move(n));
  }
  return {};
}

// Non-map items are skipped. Type and URI path default from dds_name, e.g. "Sensors::Temp" gives
// the path "sensors/temp", unless the item overrides them.
std::expected<void, ConfigError> apply_topics(const YamlNode& topics, DaemonConfig& cfg) {
  for (const YamlNode& item : topics.seq) {
    if (!item.is_map()) continue;
    const std::string* name = scalar_at(item, "dds_name");
    if (name == nullptr || name->empty()) return std::unexpected(ConfigError::missing("topics[].dds_name"));
    TopicConfig t;
    t.dds_name = *name;
    t.dds_type = *name;
    t.coap_uri_path = default_coap_path(*name);
    set_text(item, "dds_type", t.dds_type);
    set_text(item, "coap_uri_path", t.coap_uri_path);
    set_text(item, "direction", t.direction);
    // Only an explicit "no" makes a topic keyless: a typo must not silently change what peers match.
    if (const std::string* k = scalar_at(item, "keyed")) t.keyed = !parse_false(*k);
    // The field is 16 bits, so a value above 65535 or unparsable text gives 65000.
    set_unsigned<std::uint16_t>(item, "content_format", t.content_format, 65000);
    if (const YamlNode* qos = item.find("qos"); qos != nullptr && qos->is_map()) {
      set_text(*qos, "reliability", t.reliability);
      set_text(*qos, "durability", t.durability);
      if (const YamlNode* history = qos->find("history"); history != nullptr && history->is_map()) {
        if (const std::string* depth = scalar_at(*history, "depth"))
          t.history_depth = cli::parse_i32(*depth).value_or(10);
        // An unparsable byte limit becomes 0.
        set_unsigned<std::uint64_t>(*history, "bytes", t.history_bytes, 0);
      }
    }
    cfg.topics.push_back(std::move(t));
  }
  return {};
}

}  // namespace

std::string ConfigError::message() const {
  switch (kind) {
    case Kind::Io:
      return "io: " + text;
    case Kind::Syntax:
      return "syntax: " + text;
    case Kind::Missing:
      return "missing: " + text;
    case Kind::BadValue:
      return "bad value " + text + ": " + value + (hint.empty() ? "" : " (" + hint + ")");
  }
  return text;
}

// load_from_str starts from this value-initialised config, so every default not set in the file
// comes from DaemonConfig's own initialisers.
DaemonConfig default_for_dev() {
  return DaemonConfig{};
}

std::expected<DaemonConfig, ConfigError> load_from_str(std::string_view text) {
  // Expansion runs on the raw text before parsing, so a variable's value is parsed as YAML along
  // with the surrounding file.
  auto root = yaml::parse(yaml::expand_env_vars(text));
  if (!root) return std::unexpected(root.error());
  DaemonConfig cfg = default_for_dev();
  // The root map iterates in key order, which fixes the order in which errors are found.
  for (const auto& [key, node] : root->map) {
    // Both keys must be scalars; a map or list under either is an error, not skipped.
    if (key == "log_level" || key == "domain") {
      if (!node.is_scalar()) return std::unexpected(ConfigError::syntax("expected scalar"));
      if (key == "log_level") {
        // A misspelt level would otherwise leave the operator guessing why debug lines never show.
        if (!foundation::parse_log_level(node.scalar))
          return std::unexpected(ConfigError::bad_value(
              "log_level", node.scalar, "expected " + std::string(foundation::kLogLevelNames)));
        // Validated through parse_log_level but stored as the original string.
        cfg.log_level = node.scalar;
      } else {
        // Same syntax as --domain on the command line: optional sign, digits only, int32 range.
        auto d = cli::parse_i32(node.scalar);
        if (!d) return std::unexpected(ConfigError::bad_value("domain", node.scalar));
        cfg.domain = *d;
      }
    } else if (key == "coap" && node.is_map()) {
      apply_coap(node, cfg);
    } else if (key == "dds" && node.is_map()) {
      if (auto r = apply_dds(node, cfg); !r) return std::unexpected(r.error());
    } else if (key == "auth" && node.is_map()) {
      set_text(node, "mode", cfg.auth_mode);
      set_text(node, "bearer_token", cfg.bearer_token);
      set_text(node, "bearer_subject", cfg.bearer_subject);
      set_text(node, "jwt_public_key", cfg.jwt_public_key);
      set_text(node, "jwt_issuer", cfg.jwt_issuer);
      set_text(node, "jwt_audience", cfg.jwt_audience);
      if (const std::string* s = scalar_at(node, "jwt_allow_no_exp")) cfg.jwt_allow_no_exp = parse_bool(*s);
    } else if (key == "metrics" && node.is_map()) {
      if (const std::string* s = scalar_at(node, "enabled")) cfg.metrics_enabled = parse_bool(*s);
      set_text(node, "address", cfg.metrics_address);
    } else if (key == "acl" && node.is_map()) {
      apply_acl(node, cfg);
    } else if (key == "topics" && node.is_seq()) {
      if (auto r = apply_topics(node, cfg); !r) return std::unexpected(r.error());
    }
  }
  return cfg;
}

std::expected<DaemonConfig, ConfigError> load_from_file(const std::string& path) {
  // The lambda reads errno when called, which is why errno is saved and restored around close on
  // the read-error path.
  auto os_error = [] { return std::unexpected(ConfigError::io(foundation::os_error_message(errno))); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error();
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Checked while reading: /dev/zero or a FIFO has no size to look at first.
      if (content.size() + static_cast<std::size_t>(n) > kMaxConfigFileBytes) {
        ::close(fd);
        return std::unexpected(ConfigError::io("configuration file larger than " +
                                               std::to_string(kMaxConfigFileBytes) + " bytes"));
      }
      content.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int err = errno;
      ::close(fd);
      errno = err;
      return os_error();
    }
  }
  ::close(fd);
  // The whole file is checked before parsing, so the YAML parser only ever sees valid UTF-8.
  if (!text::is_valid_utf8(content))
    return std::unexpected(ConfigError::io("stream did not contain valid UTF-8"));
  return load_from_str(content);
}

// Lowercases ASCII letters, turns each "::" into '/', keeps digits, '-', '/' and '_', and replaces
// every other byte with '_'. For example, "a:::b" gives "a/_b": the first pair becomes '/', and
// the lone third ':' becomes '_'.
std::string default_coap_path(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out += '/';
      ++i;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '/' || c == '_') {
      out += c;
    } else {
      out += '_';
    }
  }
  return out;
}

namespace {
// Trims, then lowercases ASCII only; other bytes are kept as they are.
std::string lowered(std::string_view t) {
  std::string s(text::trim(t));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

// Case-insensitive and trimmed, so " YES " is true; any other text is false.
bool parse_bool(std::string_view t) {
  const std::string s = lowered(t);
  return s == "1" || s == "yes" || s == "true";
}

// Not the negation of parse_bool: text such as "maybe" is neither. apply_topics relies on this to
// keep a topic keyed unless the file says no explicitly.
bool parse_false(std::string_view t) {
  const std::string s = lowered(t);
  return s == "0" || s == "no" || s == "false";
}

}  // namespace vorlane::bridge
