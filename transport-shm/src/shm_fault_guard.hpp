#pragma once
// Another process of the same user can shrink a shared-memory object while we have it mapped; the next
// access to a page past the new end raises SIGBUS, which would kill the whole daemon for one bad peer.
// Mappings registered here are instead replaced with private zero pages when they fault, so the access
// completes, and marked truncated; the transport checks the mark after touching the ring.
//
// The registry is a fixed array of atomics, because the signal handler may neither lock nor allocate.

#include <cstddef>

namespace vorlane::transport::detail {

inline constexpr int kNoGuard = -1;

// Installs the process-wide handler on first use. Returns the slot of the mapping, or kNoGuard when every
// slot is taken.
int guard_mapping(void* base, std::size_t size);

// True once an access to the mapping faulted because the object behind it was truncated.
bool guard_truncated(int slot);

// Unmaps the mapping after no handler can still be remapping it, then frees its slot.
void unguard_and_unmap(int slot, void* base, std::size_t size);

}  // namespace vorlane::transport::detail
