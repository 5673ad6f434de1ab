// vorlane-coap-bench: CoAP load and latency tool, and the plain UDP echo loop used as the ceiling.

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vorlane/bench/options.hpp"
#include "vorlane/bench/runner.hpp"

namespace {

// Set from the signal handler and read by run_echo's loop, whose socket time-out of 200 ms makes
// it look again even when no datagram arrives.
std::atomic<bool> g_stop{false};

void on_signal(int) {
  g_stop.store(true);
}

void print_bound(const vorlane::bench::Endpoint& e) {
  std::fprintf(stderr, "[vorlane-coap-bench] echo listening on %s\n",
               vorlane::bench::endpoint_text(e).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorlane::bench;
  // Skips argv[0], the program name.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto opts = parse_options(args);
  if (!opts) {
    std::fprintf(stderr, "[vorlane-coap-bench] %s (see --help)\n", opts.error().c_str());
    return 1;
  }
  if (opts->help) {
    std::fputs(std::string(usage()).c_str(), stdout);
    return 0;
  }
  if (opts->version) {
    std::puts("vorlane-coap-bench 1.0");
    return 0;
  }
  // Only echo mode installs SIGINT and SIGTERM handlers; in every other mode those signals keep
  // their default action.
  if (opts->mode == Mode::Echo) {
    auto bind = resolve_endpoint(opts->bind);
    if (!bind) {
      std::fprintf(stderr, "[vorlane-coap-bench] %s\n", bind.error().c_str());
      return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    auto r = run_echo(*bind, g_stop, print_bound);
    if (!r) {
      std::fprintf(stderr, "[vorlane-coap-bench] %s\n", r.error().c_str());
      return 2;
    }
    return 0;
  }
  // The other modes run to completion and print one report, the summary line or, with --json, one
  // JSON object; exit code 2 marks a failed run and 1 a bad command line.
  auto rep = run_load(*opts);
  if (!rep) {
    std::fprintf(stderr, "[vorlane-coap-bench] %s\n", rep.error().c_str());
    return 2;
  }
  const std::string out = opts->json ? format_json(*rep) : format_summary(*rep);
  std::puts(out.c_str());
  return 0;
}
