#include "shm_fault_guard.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

namespace vorlane::transport::detail {

namespace {

// Far more segments than one daemon maps: one per peer process on this host and direction.
constexpr int kSlots = 1024;

enum : std::uint32_t { kFree = 0, kBusy = 1, kActive = 2 };

struct Slot {
  std::atomic<std::uint32_t> state{kFree};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::size_t> size{0};
  std::atomic<bool> truncated{false};
};

Slot slots[kSlots];
// Handlers between their look-up and their remap: a slot is unmapped only once none is, so that a
// handler never maps zero pages over an address range that has been given to someone else meanwhile.
std::atomic<int> handlers_running{0};
struct sigaction previous {};
std::once_flag installed;

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free &&
              std::atomic<std::size_t>::is_always_lock_free &&
              std::atomic<std::uint32_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// A fault that is not ours goes where it would have gone without us.
void chain(int sig, siginfo_t* info, void* context) {
  // Sent by a process (kill, sigqueue) rather than raised by a faulting access.
  const bool sent = info->si_code <= 0;
  if (previous.sa_handler == SIG_IGN) {
    if (sent) return;
  } else if (previous.sa_handler != SIG_DFL) {
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
      previous.sa_sigaction(sig, info, context);
    } else {
      previous.sa_handler(sig);
    }
    return;
  }
  // The default action: a faulting access runs again on return and now ends the process as it would
  // have; a sent signal does not come again by itself, so it is raised once more (blocked until return).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  (void)::sigaction(SIGBUS, &fallback, nullptr);
  if (sent) (void)::raise(SIGBUS);
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  bool ours = false;
  handlers_running.fetch_add(1);
  // Only the kernel's report of a page past the end of the object carries an address to trust.
  if (info->si_code == BUS_ADRERR) {
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Slot& slot : slots) {
      if (slot.state.load() != kActive) continue;
      const std::uintptr_t begin = slot.begin.load();
      const std::size_t size = slot.size.load();
      if (address < begin || address - begin >= size) continue;
      // The raw call: a sanitizer's mmap interceptor is not meant to run inside a signal handler.
      const long mapped = ::syscall(SYS_mmap, begin, size, PROT_READ | PROT_WRITE,
                                    MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0L);
      if (mapped != -1) {
        slot.truncated.store(true);
        ours = true;
      }
      break;
    }
  }
  handlers_running.fetch_sub(1);
  errno = saved_errno;
  if (!ours) chain(sig, info, context);
}

void install() {
  // Read the previous action first, so that a fault in another thread between the two calls never
  // chains to an action not yet known.
  (void)::sigaction(SIGBUS, nullptr, &previous);
  struct sigaction action {};
  action.sa_sigaction = on_sigbus;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  (void)::sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

int guard_mapping(void* base, std::size_t size) {
  std::call_once(installed, install);
  for (int i = 0; i < kSlots; ++i) {
    std::uint32_t expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kBusy)) continue;
    slots[i].begin.store(reinterpret_cast<std::uintptr_t>(base));
    slots[i].size.store(size);
    slots[i].truncated.store(false);
    slots[i].state.store(kActive);
    return i;
  }
  return kNoGuard;
}

bool guard_truncated(int slot) {
  return slot >= 0 && slot < kSlots && slots[slot].truncated.load(std::memory_order_acquire);
}

void unguard_and_unmap(int slot, void* base, std::size_t size) {
  if (slot >= 0 && slot < kSlots) {
    slots[slot].state.store(kBusy);
    // A handler that saw the slot active has already counted itself; one that starts now skips it.
    while (handlers_running.load() != 0) std::this_thread::yield();
  }
  ::munmap(base, size);
  if (slot >= 0 && slot < kSlots) slots[slot].state.store(kFree);
}

}  // namespace vorlane::transport::detail
