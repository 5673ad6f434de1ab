/*
 * Turns DDS runtime events into warning log lines and passes them through a shared rate limiter.
 * describe_dds_event maps an event's message name and attributes to a cause label and a sentence,
 * and returns nothing for Info events. DdsEventLog::record checks the Warn level, describes the
 * event, asks the limiter whether that cause may write now, and hands the text plus any
 * suppression note to the writer callback. The cause label is the key the limiter budgets by, so
 * events that share a label share one budget.
 */
#include "vorlane/bridge/daemon/dds_events.hpp"

#include "vorlane/foundation/log.hpp"
#include "vorlane/foundation/utf8.hpp"

namespace vorlane::bridge {

namespace {

// Returns the value of the first attribute with this key, or an empty view when none matches, so a
// missing attribute prints as nothing instead of failing.
std::string_view attr(const foundation::Event& e, std::string_view key) {
  for (const auto& [k, v] : e.attributes)
    if (k == key) return v;
  return {};
}

std::string quoted(std::string_view text) {
  return "'" + foundation::escape_for_log(text) + "'";
}

// The count is compared as text, so only the exact string "1" takes the singular: "1" gives "1
// datagram", while "3", "01" or an empty count take the plural.
std::string plural(std::string_view count, std::string_view one, std::string_view many) {
  return std::string(count) + " " + std::string(count == "1" ? one : many);
}

}  // namespace

std::optional<DdsLogLine> describe_dds_event(const foundation::Event& e) {
  // Only Info is skipped; every other severity gets a line.
  if (e.severity == foundation::Severity::Info) return std::nullopt;
  // Offered and requested incompatibilities share one message shape; offered names the remote
  // reader, requested the remote writer.
  const bool offered = e.message == "qos.incompatible.offered";
  if (offered || e.message == "qos.incompatible.requested") {
    const std::string_view policy = attr(e, "policy");
    const std::string remote = offered
                                   ? "remote reader " + foundation::escape_for_log(attr(e, "remote_reader"))
                                   : "remote writer " + foundation::escape_for_log(attr(e, "remote_writer"));
    // A type-consistency refusal gets its own cause, so the limiter budgets it apart from other
    // QoS mismatches on the same topic.
    if (policy == "TYPE_CONSISTENCY_ENFORCEMENT")
      return DdsLogLine{"dds type refused", "dds: type refused on topic " + quoted(attr(e, "topic")) + ": " +
                                                remote + " has a type that is not assignable to ours"};
    return DdsLogLine{"dds incompatible qos", "dds: incompatible QoS on topic " + quoted(attr(e, "topic")) +
                                                  ": " + remote + " not matched, policy " +
                                                  foundation::escape_for_log(policy)};
  }
  if (e.message == "match.unconfirmed")
    return DdsLogLine{"dds unconfirmed match", "dds: unconfirmed match on topic " + quoted(attr(e, "topic")) +
                                                   ": remote reader " +
                                                   foundation::escape_for_log(attr(e, "remote_reader")) +
                                                   " never acknowledged; it gets no samples until it does"};
  if (e.message == "participant.lost")
    return DdsLogLine{"dds participant lost", "dds: participant " +
                                                  foundation::escape_for_log(attr(e, "participant")) +
                                                  " lost: its lease ran out without a goodbye"};
  if (e.message == "transport.send_failed")
    return DdsLogLine{"dds send failed",
                      "dds: " + plural(attr(e, "count"), "datagram", "datagrams") +
                          " could not be sent: " + foundation::escape_for_log(attr(e, "error"))};
  if (e.message == "samples.dropped") {
    // Any other where value, including a missing one, is reported as a reader-queue drop.
    const bool writer = attr(e, "where") == "writer_history";
    return DdsLogLine{"dds samples dropped",
                      "dds: " + plural(attr(e, "count"), "sample", "samples") + " of topic " +
                          quoted(attr(e, "topic")) +
                          (writer ? " evicted from the keep-last writer history before every reliable reader "
                                    "acknowledged them"
                                  : " dropped from a full reader queue")};
  }
  // A warning this log does not know yet still shows, by its name.
  std::string text = "dds: " + foundation::escape_for_log(e.message);
  // Attributes are appended in their stored order as key=value; only the values are escaped.
  for (const auto& [k, v] : e.attributes) text += " " + k + "=" + foundation::escape_for_log(v);
  // All unrecognized events share this one cause, so a burst of them draws on one budget.
  return DdsLogLine{"dds other", std::move(text)};
}

DdsEventLog::DdsEventLog(std::shared_ptr<RateLimitedLog> limiter, Writer write)
    : limiter_(std::move(limiter)), write_(std::move(write)) {}

// The order of steps matters: the level check comes first, so a filtered event never reaches
// describe_dds_event or the limiter.
void DdsEventLog::record(foundation::Event event) {
  // A filtered line spends none of its cause's budget and is not counted as suppressed.
  if (!foundation::log_enabled(foundation::LogLevel::Warn)) return;
  auto line = describe_dds_event(event);
  if (!line) return;
  // The limiter is asked per cause with the current time; events it holds back are written nowhere
  // and only show later through suppressed_before.
  const auto decision = limiter_->admit(line->cause, RateLimitedLog::Clock::now());
  if (!decision.write) return;
  write_(line->text + RateLimitedLog::suppressed_note(decision.suppressed_before));
}

}  // namespace vorlane::bridge
