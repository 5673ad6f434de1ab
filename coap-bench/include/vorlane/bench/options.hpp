#pragma once
// Command line of vorlane-coap-bench.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorlane/bench/dtls_client.hpp"
#include "vorlane/bench/exchange.hpp"

namespace vorlane::bench {

enum class Mode { Post, Get, Observe, Block1, Echo, Handshake, Sessions };

std::string_view mode_name(Mode m);

struct Options {
  Mode mode = Mode::Post;
  std::string target = "127.0.0.1:5683";
  std::string path = "bench";
  std::size_t size = 64;          // payload bytes (post, observe), upload bytes (block1)
  std::uint32_t clients = 0;      // 0: the mode's default (1; observe: up to 32 observer sockets)
  std::uint32_t outstanding = 1;  // requests in flight per client
  std::uint64_t requests = 0;     // total requests (uploads, observe: POSTs); 0: run for duration_s
  double duration_s = 0;          // 0 with requests 0: 10 s
  std::string token;              // sent as "Bearer <token>" in option 65000
  bool non = false;
  bool put = false;
  bool echo_peer = false;  // the target mirrors datagrams
  std::uint32_t observers = 100;
  std::uint32_t block_size = 64;
  RetransmitPolicy retransmit;
  std::uint64_t timeout_ms = 5000;  // NON requests, separate responses, observer registration
  std::uint64_t drain_ms = 2000;    // wait for answers after the last request
  double rate = 0;                  // requests per second over all clients; 0: closed loop only
  std::uint32_t threads = 1;
  bool json = false;
  bool quiet = false;
  std::string bind = "127.0.0.1:0";       // echo mode
  std::optional<DtlsClientOptions> dtls;  // every client socket runs a DTLS 1.2 session first
  std::uint32_t sources = 1;              // client sockets spread over 127.0.0.1 .. 127.0.0.N
  std::uint32_t sessions = 1000;          // sessions mode: sessions to establish and hold
  bool help = false;
  bool version = false;
};

// Parses the arguments after the program name. Errors are one line for standard error.
std::expected<Options, std::string> parse_options(std::span<const std::string_view> args);

std::string_view usage();

}  // namespace vorlane::bench
