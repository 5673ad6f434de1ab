#pragma once
// Observability events: what the runtime reports about itself, independent of where it goes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlane::foundation {

enum class Severity : std::uint8_t { Info = 0, Warn = 1, Error = 2 };

enum class Component : std::uint8_t {
  Dcps = 0,
  Discovery = 1,
  Rtps = 2,
  Security = 3,
  Transport = 4,
  User = 5
};

// Lower-case name used when events are exported ("dcps", "discovery", ...).
std::string_view component_name(Component component);

struct Event {
  Severity severity = Severity::Info;
  Component component = Component::Dcps;
  std::string message;  // the event's name, e.g. "user_writer.created"
  std::vector<std::pair<std::string, std::string>> attributes;  // in insertion order

  Event() = default;
  Event(Severity s, Component c, std::string_view msg) : severity(s), component(c), message(msg) {}

  // Appends one attribute; chains on temporaries without copying the event.
  Event with_attr(std::string_view key, std::string_view value) &&;
  Event with_attr(std::string_view key, std::string_view value) const&;

  bool operator==(const Event&) const = default;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void record(Event event) = 0;
};

class NullSink final : public Sink {
 public:
  void record(Event) override {}
};

}  // namespace vorlane::foundation
