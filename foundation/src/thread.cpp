/*
 * Implements JoinHandle, which never lets a joinable std::thread be destroyed or overwritten, and
 * spawn_named, which starts a thread that names itself before it runs its body.
 */
#include "vorlane/foundation/thread.hpp"

#include <pthread.h>

#include <cstring>

#include <string>
#include "vorlane/foundation/text.hpp"

namespace vorlane::foundation {

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    // Assigning to a joinable std::thread calls std::terminate, so the old thread is detached
    // first.
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  if (thread_.joinable()) thread_.detach();
}

void JoinHandle::join() {
  // std::thread::join throws when a thread joins itself, so that call does nothing, and so does a
  // second join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void JoinHandle::detach() {
  if (thread_.joinable()) thread_.detach();
}

std::expected<JoinHandle, std::error_code> spawn_named(std::string_view name, std::function<void()> body) {
  // The kernel keeps 15 bytes of a thread name; longer names are cut rather than refused.
  std::string os_name(name.substr(0, 15));
  try {
    std::thread t([os_name = std::move(os_name), body = std::move(body)]() mutable {
      pthread_setname_np(pthread_self(), os_name.c_str());
      body();
    });
    return JoinHandle(std::move(t));
  } catch (const std::system_error& e) {
    // std::thread's constructor signals a failed start by throwing std::system_error; its code is
    // returned instead.
    return std::unexpected(e.code());
  }
}

std::string os_error_text(int err) {
  return os_error_message(err) + " (os error " + std::to_string(err) + ")";
}

}  // namespace vorlane::foundation
