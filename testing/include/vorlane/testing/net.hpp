#pragma once
#include <cstdint>

namespace vorlane::testing {
// A loopback port the kernel just handed out and released; good enough for tests that bind right after.
std::uint16_t free_udp_port();
std::uint16_t free_tcp_port();
}  // namespace vorlane::testing
