#pragma once
// The load generator: client sockets driven by one loop per thread, batched with sendmmsg and
// recvmmsg. All buffers are sized at set-up; a request costs no allocation.

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "vorlane/bench/histogram.hpp"
#include "vorlane/bench/options.hpp"

namespace vorlane::bench {

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// HOST:PORT or [V6]:PORT; names are resolved once.
std::expected<Endpoint, std::string> resolve_endpoint(std::string_view text);
std::string endpoint_text(const Endpoint& e);

struct Counters {
  std::uint64_t sent = 0;           // requests (uploads; observe: POSTs)
  std::uint64_t answered = 0;       // final responses of any code
  std::uint64_t lost = 0;           // no answer within the retransmission schedule, time-out or drain
  std::uint64_t reset = 0;          // answered by RST
  std::uint64_t retransmitted = 0;  // CON retransmissions
  std::uint64_t errors = 0;         // answers of class 4 or 5, or broken Block1 exchanges
  std::uint64_t blocks = 0;         // Block1 blocks sent (not counting retransmissions)
  std::uint64_t invalid = 0;        // datagrams that do not parse or match nothing
  std::uint64_t observers_registered = 0;
  std::uint64_t notifications = 0;
  std::uint64_t notifications_expected = 0;

  void add(const Counters& o);
};

struct Report {
  Options options;
  std::string target;
  Counters counters;
  Histogram latency;     // ns; observe: POST -> notification
  double elapsed_s = 0;  // first request to last answer
  double cpu_s = 0;      // user + system time the tool itself used during the load: shows whether
                         // the tool, rather than the server, was the limit
  double wall_s = 0;     // length of the load phase
};

// Runs the load the options describe. Unless options.quiet, a progress line goes to standard
// error every second once the run is two seconds old.
std::expected<Report, std::string> run_load(const Options& options);

std::string format_summary(const Report& r);
std::string format_json(const Report& r);

// The echo loop: recvfrom -> sendto until stop becomes true (checked at least every 200 ms).
// Reports the bound address through on_bound before serving.
std::expected<void, std::string> run_echo(const Endpoint& bind, const std::atomic<bool>& stop,
                                          void (*on_bound)(const Endpoint&));

}  // namespace vorlane::bench
