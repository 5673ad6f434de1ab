/*
 * Builds a RuntimeConfig by asking a lookup callback for named text settings and overwriting a
 * default-constructed config field by field. A value that is absent, not valid UTF-8 or fails to
 * parse leaves that field at its default, with no error reported. Small helpers parse bounded
 * decimals, dotted IPv4 addresses and representation lists. default_config points the lookup at
 * the process environment. The second namespace block turns peer settings into a participant cap
 * and a list of UDP locators.
 */
#include "vorlane/dcps/runtime_config.hpp"

#include <cstdlib>
#include <limits>
#include <string>

#include "vorlane/foundation/utf8.hpp"

namespace vorlane::dcps {
namespace {

// Strips only spaces and tabs, so a value such as "1" followed by a newline still fails an
// equality test.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal, one optional leading "+", must fit max.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  // Only one sign is skipped: "++5" fails at the second '+', which is not a digit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // v * 10 + d fits max exactly when v <= (max - d) / 10. With max 255: v 25, d 6 gives 24, so
    // 256 is refused, while d 5 gives 25 and 255 passes.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Splits on commas, trims and upper-cases each entry, and maps "1", "XCDR" and "XCDR1" to 0 and
// "2" and "XCDR2" to 2. Any other entry, an empty one from a trailing comma included, rejects the
// whole list. Duplicates are kept in order.
std::optional<std::vector<std::int16_t>> parse_repr_offer(std::string_view text) {
  std::vector<std::int16_t> out;
  while (true) {
    const auto comma = text.find(',');
    std::string entry(trim(text.substr(0, comma)));
    for (char& c : entry) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (entry == "1" || entry == "XCDR" || entry == "XCDR1") {
      out.push_back(0);
    } else if (entry == "2" || entry == "XCDR2") {
      out.push_back(2);
    } else {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The context is unused. The view points into the environment's own storage rather than into a
// copy.
std::optional<std::string_view> process_env(std::string_view name, void*) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  if (text.size() >= 16) return std::nullopt;
  Ipv4 out{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    // The first three parts must end at a dot and the fourth must not. "1.2.3" fails at i 2 and
    // "1.2.3.4.5" fails at i 3.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    const std::string_view part = text.substr(0, dot);
    // parse_unsigned would accept a '+', so it is refused here. The three-digit limit still lets
    // "010" through as 10.
    if (part.empty() || part.size() > 3 || part.front() == '+') return std::nullopt;
    const auto v = parse_unsigned(part, 255);
    if (!v) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(*v);
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return out;
}

RuntimeConfig RuntimeConfig::from_lookup(EnvLookup lookup, void* context) {
  RuntimeConfig c;
  // Invalid UTF-8 is treated exactly like an unset variable.
  auto get = [&](std::string_view name) -> std::optional<std::string_view> {
    auto v = lookup(name, context);
    if (!v || !foundation::is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
  // Milliseconds beyond what nanoseconds can hold would overflow; they are as good as unparsable.
  constexpr std::uint64_t kMaxMs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000000;
  // kMaxMs is about 9223372036854 ms, so the later conversion to nanoseconds cannot overflow a
  // signed 64-bit count.
  if (auto v = get("VORLANE_TICK_PERIOD_MS")) {
    if (auto ms = parse_unsigned(*v, kMaxMs)) c.tick_period = std::chrono::milliseconds(*ms);
  }
  if (auto v = get("VORLANE_INITIAL_ANNOUNCE_COUNT")) {
    if (auto n = parse_unsigned(*v, std::numeric_limits<std::uint32_t>::max())) {
      c.initial_announce_count = static_cast<std::uint32_t>(*n);
    }
  }
  if (auto v = get("VORLANE_INITIAL_ANNOUNCE_PERIOD_MS")) {
    if (auto ms = parse_unsigned(*v, kMaxMs)) c.initial_announce_period = std::chrono::milliseconds(*ms);
  }
  if (auto v = get("VORLANE_SPDP_MC_GROUP")) {
    if (auto ip = parse_ipv4(*v)) c.spdp_multicast_group = *ip;
  }
  if (auto v = get("VORLANE_INTERFACE")) {
    if (auto ip = parse_ipv4(*v)) c.interface = *ip;
  }
  if (auto v = get("VORLANE_MULTICAST_ALLOWLIST")) {
    std::string_view rest = *v;
    while (true) {
      const auto comma = rest.find(',');
      // Each comma-separated entry is judged on its own. A malformed address is dropped and the
      // remaining ones are still added.
      if (auto ip = parse_ipv4(trim(rest.substr(0, comma)))) c.multicast_allowlist.push_back(*ip);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // Any non-empty text, "0" included, turns multicast off.
  if (auto v = get("VORLANE_NO_MULTICAST"); v && !v->empty()) c.multicast_enabled = false;
  if (auto v = get("VORLANE_DISCOVERY_SERVER"); v && !v->empty()) c.discovery_server = true;
  if (auto v = get("VORLANE_MAX_SAMPLE_BYTES")) {
    if (auto n = parse_unsigned(*v, kU64)) c.max_sample_bytes = *n;
  }
  if (auto v = get("VORLANE_WRITER_HISTORY_BUDGET_BYTES")) {
    if (auto n = parse_unsigned(*v, kU64)) c.writer_history_budget_bytes = *n;
  }
  // Must be exactly "1" with no surrounding blanks, unlike VORLANE_WRITE_BATCH below, which is
  // trimmed.
  if (auto v = get("VORLANE_SECURE_SPDP"); v && *v == "1") c.secure_spdp = true;
  if (auto v = get("VORLANE_INPROC_PEERING"); v && *v == "1") c.inproc_peering = true;
  if (auto v = get("VORLANE_WRITE_BATCH"); v && trim(*v) == "1") c.write_batch = true;
  if (auto v = get("VORLANE_DATA_REPR_OFFER")) {
    // A rejected list keeps the default offer.
    if (auto offer = parse_repr_offer(*v); offer && !offer->empty()) c.data_representation_offer = *offer;
  }
  if (auto v = get("VORLANE_SCHEDULER_TICK")) {
    std::string lower(*v);
    for (char& ch : lower) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    // The comparison is case-insensitive but untrimmed, so every other value, an empty one
    // included, turns the scheduler tick on.
    c.scheduler_tick = !(lower == "false" || lower == "0");
  }
  if (auto v = get("VORLANE_SAME_HOST_SHM"); v && trim(*v) == "0") c.same_host_shm = false;
  return c;
}

RuntimeConfig RuntimeConfig::default_config() {
  return from_lookup(&process_env, nullptr);
}

}  // namespace vorlane::dcps

namespace vorlane::dcps {

// An absent or malformed value gives 10, zero gives 1, and values above 120 are capped. For
// example, "+7" gives 7 and "500" gives 120. Ten digits at most keep v under 10^10, so the
// accumulation cannot overflow before the 32-bit check.
std::uint32_t parse_max_peer_participants(std::optional<std::string_view> value) {
  if (!value) return 10;
  std::string_view t = *value;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.size() > 10) return 10;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 10;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFULL) return 10;
  if (v == 0) return 1;
  return v > 120 ? 120 : static_cast<std::uint32_t>(v);
}

// "ip:port" yields one locator. A bare address yields one locator per participant port 7410 +
// 250·domain + 2·i. For example, domain 0 with a limit of 3 gives 7410, 7412 and 7414. In domain
// 232 the port list stops at i 63, whose port is 65536. Malformed entries are dropped silently.
std::vector<rtps::Locator> parse_peer_list(std::string_view value, std::uint32_t domain_id,
                                           std::uint32_t max_participants) {
  std::vector<rtps::Locator> out;
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view entry = value.substr(0, comma);
    // The remaining text is advanced before the entry is checked, so each continue below moves to
    // the next entry.
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    if (entry.empty()) continue;
    const auto colon = entry.find(':');
    if (colon != std::string_view::npos) {
      const auto ip = parse_ipv4(entry.substr(0, colon));
      std::string_view port_text = entry.substr(colon + 1);
      if (!ip || port_text.empty() || port_text.size() > 5) continue;
      std::uint32_t port = 0;
      bool ok = true;
      for (char c : port_text) {
        // Accumulation continues past a bad character, but ok then rejects the entry. Five digits
        // keep port at or below 99999, so it cannot overflow.
        if (c < '0' || c > '9') ok = false;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
      }
      if (!ok || port > 65535) continue;
      out.push_back(rtps::Locator::udp_v4(*ip, port));
      continue;
    }
    const auto ip = parse_ipv4(entry);
    if (!ip) continue;
    for (std::uint32_t i = 0; i < max_participants; ++i) {
      const std::uint64_t port = 7410ULL + 250ULL * domain_id + 2ULL * i;
      if (port > 65535) break;
      out.push_back(rtps::Locator::udp_v4(*ip, static_cast<std::uint32_t>(port)));
    }
  }
  return out;
}

}  // namespace vorlane::dcps
