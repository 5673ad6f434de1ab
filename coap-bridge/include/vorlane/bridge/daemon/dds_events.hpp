#pragma once
// The DDS runtime's warnings in the daemon's log: an operator sees a peer that cannot match, a peer
// that vanished, datagrams that could not leave and samples lost to a history limit, each kind
// rate-limited on its own so that a flapping peer cannot drown the other lines.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vorlane/bridge/daemon/log_limit.hpp"
#include "vorlane/foundation/event.hpp"

namespace vorlane::bridge {

// What the log shows of one runtime event: the rate limit's cause and the line after the prefix.
struct DdsLogLine {
  std::string_view cause;
  std::string text;
};

// The line for an event, or nothing for the events the log does not show (informational ones).
std::optional<DdsLogLine> describe_dds_event(const foundation::Event& event);

class DdsEventLog final : public foundation::Sink {
 public:
  using Writer = std::function<void(std::string_view line)>;

  // `write` gets each line's text; the operator log adds the prefix.
  DdsEventLog(std::shared_ptr<RateLimitedLog> limiter, Writer write);

  void record(foundation::Event event) override;

 private:
  std::shared_ptr<RateLimitedLog> limiter_;
  Writer write_;
};

}  // namespace vorlane::bridge
