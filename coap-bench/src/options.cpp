/*
 * Turns the command line into an Options value or an error text. One pass reads the mode word and
 * each --name=value or --name value pair into its field; a second stage checks modes and options
 * against each other, fills the defaults that depend on the mode and range-checks the numbers, so
 * the returned Options needs no further checks by its users.
 */
#include "vorlane/bench/options.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace vorlane::bench {
namespace {

// The whole string must be digits that fit T: an empty string, a leading '+' or space, trailing
// text such as "12x", or a value too large for T gives false and leaves out unchanged.
template <typename T>
bool parse_uint(std::string_view s, T& out) {
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return false;
  out = v;
  return true;
}

// Accepts a finite, non-negative decimal only; "inf" and "nan", which from_chars reads, are
// refused here.
bool parse_double(std::string_view s, double& out) {
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || !std::isfinite(v) || v < 0) return false;
  out = v;
  return true;
}

// Exact, case-sensitive match of the mode word.
std::expected<Mode, std::string> parse_mode(std::string_view s) {
  if (s == "post") return Mode::Post;
  if (s == "get") return Mode::Get;
  if (s == "observe") return Mode::Observe;
  if (s == "block1") return Mode::Block1;
  if (s == "echo") return Mode::Echo;
  if (s == "handshake") return Mode::Handshake;
  if (s == "sessions") return Mode::Sessions;
  return std::unexpected("unknown mode: " + std::string(s));
}

}  // namespace

// Inverse of parse_mode; "?" is only reached for a value outside the enumerators.
std::string_view mode_name(Mode m) {
  switch (m) {
    case Mode::Post:
      return "post";
    case Mode::Get:
      return "get";
    case Mode::Observe:
      return "observe";
    case Mode::Block1:
      return "block1";
    case Mode::Echo:
      return "echo";
    case Mode::Handshake:
      return "handshake";
    case Mode::Sessions:
      return "sessions";
  }
  return "?";
}

std::string_view usage() {
  return R"(usage: vorlane-coap-bench MODE [options]

Modes:
  post      POST (or PUT with --put) a payload of --size bytes to --path
  get       plain GET of --path
  observe   --observers GETs with Observe 0 on --path, then POSTs from a second socket; measures
            notifications per second and the delay from each POST to each notification
  block1    uploads of --size bytes in Block1 blocks of --block-size bytes (2.31 Continue)
  echo      plain UDP echo loop on --bind (recvfrom -> sendto, one thread), the machine's ceiling
  handshake full DTLS handshakes, each a fresh session on a fresh socket closed with close_notify,
            --clients at a time; measures handshakes per second (needs --dtls-psk or --dtls-cert-ca)
  sessions  establishes --sessions DTLS sessions (--clients handshakes at a time, default 32; a failed
            handshake is replaced, within twice --sessions tries), holds them for --duration seconds,
            then closes each with close_notify

With --dtls-psk or --dtls-cert-ca, post, get, observe and block1 first complete a DTLS 1.2 handshake
on every client socket, then run the same CoAP exchanges over the sessions (--target is the coaps://
port). The handshakes are not part of the measured time.

Options (value inline as --name=value or as the next argument):
  --target HOST:PORT      server (default 127.0.0.1:5683; [v6]:port for IPv6)
  --path PATH             resource path (default bench)
  --size N                payload bytes (default 64; observe needs at least 8)
  --clients N             client sockets, each with its own message ids (default 1;
                          observe: observer sockets, default min(observers, 32))
  --outstanding N         requests in flight per client, closed loop (default 1)
  --requests N            total requests (uploads; POSTs in observe mode)
  --duration SECONDS      run time when --requests is not given (default 10)
  --rate N                at most N requests per second in total (default: as fast as answered)
  --token TOKEN           send option 65000 "Bearer TOKEN"
  --non                   non-confirmable requests (default confirmable)
  --put                   PUT instead of POST
  --observers N           observers in observe mode (default 100)
  --block-size N          Block1 block size, 16..1024, a power of two (default 64)
  --ack-timeout MS        CON ACK_TIMEOUT (default 2000)
  --max-retransmit N      CON MAX_RETRANSMIT (default 4)
  --timeout MS            NON requests, separate responses, observer registration (default 5000)
  --drain MS              wait for answers after the last request (default 2000)
  --threads N             load threads, clients spread over them (default 1; observe: 1)
  --echo-peer             the target is a UDP echo loop: a mirrored request counts as its answer
  --bind HOST:PORT        echo mode: address to serve (default 127.0.0.1:0)
  --dtls-psk ID:KEY       DTLS with a pre-shared key: the key is its text's bytes, or binary
                          after "hex:" (hex:00112233...)
  --dtls-cert-ca FILE     DTLS with certificates: the server's chain must verify against the PEM
                          CA certificates in FILE (its name is not checked)
  --sources N             bind client sockets to 127.0.0.1 .. 127.0.0.N in turn (IPv4 targets;
                          spreads the server's per-address caps; default 1: any address)
  --sessions N            sessions mode: sessions to establish and hold (default 1000)
  --json                  print the result as one JSON object instead of the summary line
  --quiet                 no progress line on standard error
  --help, --version
)";
}

// Options keeps its defaults for anything not given. Argument order is free, except that an
// option's value may be the next argument.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options o;
  bool have_mode = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Help and version return at once, so later arguments are not read and no validation runs.
    if (a == "--help" || a == "-h") {
      o.help = true;
      return o;
    }
    if (a == "--version") {
      o.version = true;
      return o;
    }
    // The first word without "--" is the mode and a second one is an error; "-x" other than "-h"
    // lands here and fails as an unknown mode.
    if (!a.starts_with("--")) {
      if (have_mode) return std::unexpected("unexpected argument: " + std::string(a));
      auto m = parse_mode(a);
      if (!m) return std::unexpected(m.error());
      o.mode = *m;
      have_mode = true;
      continue;
    }
    std::string_view name = a;
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=': "--path=a=b" gives the value "a=b", and "--path=" gives an empty
    // value that still counts as given.
    if (const auto eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    auto flag = [&](bool& field) -> std::expected<void, std::string> {
      if (has_value) return std::unexpected("option " + std::string(name) + " takes no value");
      field = true;
      return {};
    };
    // Without an inline value the next argument is consumed as the value verbatim, even when it
    // begins with "--".
    auto take = [&]() -> std::expected<std::string_view, std::string> {
      if (has_value) return value;
      if (i + 1 >= args.size()) return std::unexpected("option " + std::string(name) + " needs a value");
      return args[++i];
    };
    auto bad = [&](std::string_view v) {
      return std::unexpected("invalid value for " + std::string(name) + ": " + std::string(v));
    };
    auto number = [&](auto& field) -> std::expected<void, std::string> {
      auto v = take();
      if (!v) return std::unexpected(v.error());
      if (!parse_uint(*v, field)) return bad(*v);
      return {};
    };
    // Default-constructed, r holds success; branches that fail return at once, the others leave
    // their result here for the check after the chain.
    std::expected<void, std::string> r;
    if (name == "--non") {
      r = flag(o.non);
    } else if (name == "--put") {
      r = flag(o.put);
    } else if (name == "--json") {
      r = flag(o.json);
    } else if (name == "--quiet") {
      r = flag(o.quiet);
    } else if (name == "--echo-peer") {
      r = flag(o.echo_peer);
    } else if (name == "--target" || name == "--path" || name == "--token" || name == "--bind") {
      auto v = take();
      if (!v) return std::unexpected(v.error());
      // Binds a reference to the member the option names, so one assignment serves all four
      // options.
      std::string& field = name == "--target"  ? o.target
                           : name == "--path"  ? o.path
                           : name == "--token" ? o.token
                                               : o.bind;
      field = std::string(*v);
    } else if (name == "--dtls-psk" || name == "--dtls-cert-ca") {
      auto v = take();
      if (!v) return std::unexpected(v.error());
      // A second DTLS option is refused, whether it is the other one or the same one given twice.
      if (o.dtls) return std::unexpected(std::string("--dtls-psk and --dtls-cert-ca exclude each other"));
      if (name == "--dtls-psk") {
        auto d = parse_dtls_psk(*v);
        if (!d) return std::unexpected(d.error());
        o.dtls = std::move(*d);
      } else {
        if (v->empty()) return bad(*v);
        o.dtls = DtlsClientOptions{};
        o.dtls->ca_file = std::string(*v);
      }
    } else if (name == "--sources") {
      r = number(o.sources);
    } else if (name == "--sessions") {
      r = number(o.sessions);
    } else if (name == "--size") {
      r = number(o.size);
    } else if (name == "--clients") {
      r = number(o.clients);
    } else if (name == "--outstanding") {
      r = number(o.outstanding);
    } else if (name == "--requests") {
      r = number(o.requests);
    } else if (name == "--observers") {
      r = number(o.observers);
    } else if (name == "--block-size") {
      r = number(o.block_size);
    } else if (name == "--max-retransmit") {
      r = number(o.retransmit.max_retransmit);
    } else if (name == "--timeout") {
      r = number(o.timeout_ms);
    } else if (name == "--drain") {
      r = number(o.drain_ms);
    } else if (name == "--threads") {
      r = number(o.threads);
    } else if (name == "--ack-timeout") {
      // Read in milliseconds and stored in nanoseconds; zero passes here and is rejected after the
      // loop.
      std::uint64_t ms = 0;
      r = number(ms);
      o.retransmit.ack_timeout_ns = ms * 1'000'000;
    } else if (name == "--duration" || name == "--rate") {
      auto v = take();
      if (!v) return std::unexpected(v.error());
      // The ternary selects which field parse_double writes to.
      if (!parse_double(*v, name == "--duration" ? o.duration_s : o.rate)) return bad(*v);
    } else {
      return std::unexpected("unknown option: " + std::string(name));
    }
    if (!r) return std::unexpected(r.error());
  }
  if (!have_mode)
    return std::unexpected("missing mode (post, get, observe, block1, echo, handshake or sessions)");
  // Handshake and sessions modes do nothing but DTLS, so they cannot run without DTLS settings.
  const bool dtls_only = o.mode == Mode::Handshake || o.mode == Mode::Sessions;
  if (dtls_only && !o.dtls)
    return std::unexpected(std::string(mode_name(o.mode)) + " needs --dtls-psk or --dtls-cert-ca");
  if (o.dtls && o.mode == Mode::Echo) return std::unexpected(std::string("echo serves plain UDP only"));
  if (o.dtls && o.echo_peer) return std::unexpected(std::string("--echo-peer works without DTLS only"));
  if (o.sources == 0 || o.sources > 254) return std::unexpected(std::string("--sources must be 1..254"));
  if (o.mode == Mode::Sessions && (o.sessions == 0 || o.sessions > 1'000'000))
    return std::unexpected(std::string("--sessions must be 1..1000000"));
  // Runs before the generic default below so that sessions mode gets 32 parallel handshakes
  // instead of 1.
  if (o.mode == Mode::Sessions && o.clients == 0) o.clients = 32;

  // With --requests given the run ends by count and duration is not used; only when neither is
  // given does it default to 10 seconds.
  if (o.requests == 0 && o.duration_s == 0) o.duration_s = 10;
  // Observe defaults to one socket per observer up to 32: 100 observers give 32 sockets, 5 give 5.
  // With --observers 0 the default is 0 and the --clients check below reports it.
  if (o.clients == 0) o.clients = o.mode == Mode::Observe ? std::min<std::uint32_t>(o.observers, 32) : 1;
  if (o.clients == 0 || o.clients > 4096) return std::unexpected("--clients must be 1..4096");
  if (o.outstanding == 0 || o.outstanding > 4096) return std::unexpected("--outstanding must be 1..4096");
  if (o.threads == 0 || o.threads > 64) return std::unexpected("--threads must be 1..64");
  // Forced after the range check: observe and the handshake modes run on one load thread whatever
  // --threads says, and no mode gets more threads than client sockets.
  if (o.mode == Mode::Observe || dtls_only) o.threads = 1;
  if (o.threads > o.clients) o.threads = o.clients;
  if (o.size > 65000) return std::unexpected("--size must be at most 65000");
  // Each POST carries an 8-byte sequence number in its payload so notifications can be traced back
  // to it.
  if (o.mode == Mode::Observe && o.size < 8)
    return std::unexpected("observe needs --size of at least 8 (the POST sequence number)");
  if (o.mode == Mode::Observe && (o.observers == 0 || o.observers > 65535 * 8))
    return std::unexpected("--observers must be 1..524280");
  if (o.mode == Mode::Block1) {
    // x & (x - 1) clears the lowest set bit, so it is zero only for powers of two: 64 & 63 is 0,
    // while 96 & 95 is 64.
    if (o.block_size < 16 || o.block_size > 1024 || (o.block_size & (o.block_size - 1)) != 0)
      return std::unexpected("--block-size must be a power of two in 16..1024");
    if (o.size == 0) return std::unexpected("block1 needs --size of at least 1");
  }
  // An echo peer mirrors requests back; observe and block1 need real server answers.
  if (o.echo_peer && (o.mode == Mode::Observe || o.mode == Mode::Block1))
    return std::unexpected("--echo-peer works with post and get only");
  if (o.retransmit.ack_timeout_ns == 0) return std::unexpected("--ack-timeout must be positive");
  if (o.timeout_ms == 0) return std::unexpected("--timeout must be positive");
  return o;
}

}  // namespace vorlane::bench
