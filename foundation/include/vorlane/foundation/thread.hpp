#pragma once
// Named background threads with detach-on-drop handles.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace vorlane::foundation {

// Owns a thread; dropping it without join() detaches, so a forgotten handle never aborts the process.
// Everything such a thread touches must therefore be owned by it or shared.
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::thread t) : thread_(std::move(t)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  ~JoinHandle();

  bool joinable() const { return thread_.joinable(); }
  void join();
  void detach();
  std::thread::native_handle_type native_handle() { return thread_.native_handle(); }

 private:
  std::thread thread_;
};

// Starts body on a new thread whose kernel name is name (cut to the 15 bytes Linux keeps).
std::expected<JoinHandle, std::error_code> spawn_named(std::string_view name, std::function<void()> body);

// "<strerror text> (os error N)", the form every module uses for system errors.
std::string os_error_text(int err);

}  // namespace vorlane::foundation
