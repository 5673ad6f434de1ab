#pragma once
// The bridge's configuration record: development defaults overlaid by the YAML file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/bridge/daemon/config_error.hpp"

namespace vorlane::bridge {

struct TopicConfig {
  std::string dds_name;
  std::string dds_type;
  std::string coap_uri_path;
  std::string direction = "bidir";
  std::string reliability;
  std::string durability;
  std::int32_t history_depth = 0;
  // Bytes the topic's DDS writer keeps for late joiners and repairs; 0: the runtime's default (64 MiB).
  std::uint64_t history_bytes = 0;
  // Whether the topic's type has a key: its endpoints are announced as keyed or keyless, and some
  // peers refuse to match the two kinds with each other.
  bool keyed = true;
  // CoAP Content-Format of the samples (RFC 7252 12.3); 65000 is this bridge's opaque bytes.
  std::uint16_t content_format = 65000;
  bool operator==(const TopicConfig&) const = default;
};

struct AclLists {
  std::vector<std::string> read;
  std::vector<std::string> write;
  bool operator==(const AclLists&) const = default;
};

// coaps:// settings beyond coap.dtls.enabled and coap.bind_dtls.
struct DtlsConfig {
  struct Psk {
    std::string identity;
    std::string key;  // as written: text bytes, or "hex:" and hex digits
    bool operator==(const Psk&) const = default;
  };
  std::vector<Psk> psk;
  std::optional<std::string> cert;
  std::optional<std::string> key;
  std::optional<std::string> ca;
  std::optional<std::string> ciphers;
  std::uint32_t idle_timeout_secs = 300;
  std::uint32_t handshake_timeout_secs = 30;
  std::uint32_t max_handshakes = 256;
  std::uint32_t max_handshakes_per_address = 16;
  std::uint32_t max_sessions = 4096;
  std::uint32_t max_sessions_per_address = 256;
  bool operator==(const DtlsConfig&) const = default;
};

struct DaemonConfig {
  std::string log_level = "info";
  std::string bind = "0.0.0.0:5683";
  std::optional<std::string> bind_dtls;
  std::uint64_t max_message_size = 1152;
  std::uint32_t ack_timeout_ms = 2000;
  std::uint8_t max_retransmit = 4;
  std::uint32_t observe_max_age_secs = 60;
  bool dtls_enabled = false;
  DtlsConfig dtls;
  // I/O loops sharing the CoAP port; a client always lands on the same one.
  std::uint32_t coap_threads = 1;
  // Answer .well-known/core sent to the All-CoAP-Nodes groups (RFC 7252 12.8).
  bool coap_multicast = false;
  std::uint32_t coap_multicast_leisure_ms = 5000;
  std::int32_t domain = 0;
  // Kinds the DDS participant carries user data on, in order of preference (UDPv4, UDPv6, TCPv4, TCPv6,
  // SHM); empty leaves it to VORLANE_USER_TRANSPORT, else UDPv4.
  std::vector<std::string> dds_transports;
  std::vector<TopicConfig> topics;
  std::string auth_mode = "none";
  std::optional<std::string> bearer_token;
  std::optional<std::string> bearer_subject;
  std::optional<std::string> jwt_public_key;  // path of a PEM RSA public key or certificate
  std::optional<std::string> jwt_issuer;
  std::optional<std::string> jwt_audience;
  bool jwt_allow_no_exp = false;
  std::map<std::string, AclLists> acl;  // DDS topic name -> subjects allowed to read / write
  bool metrics_enabled = false;
  std::string metrics_address;
  bool operator==(const DaemonConfig&) const = default;
};

// No real configuration comes near this; anything larger is refused before it can exhaust memory.
inline constexpr std::size_t kMaxConfigFileBytes = 1024 * 1024;

DaemonConfig default_for_dev();
std::expected<DaemonConfig, ConfigError> load_from_file(const std::string& path);
std::expected<DaemonConfig, ConfigError> load_from_str(std::string_view text);
std::string default_coap_path(std::string_view dds_name);
bool parse_bool(std::string_view text);
// True only for the spellings of "no" that parse_bool rejects on purpose: 0, no, false.
bool parse_false(std::string_view text);

}  // namespace vorlane::bridge
