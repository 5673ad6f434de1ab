/*
 * Checks how DDS stack events become log lines and how that log is rate-limited.
 * describe_dds_event reads an Event's message and attributes and returns a cause plus one
 * sentence, or nothing for events it leaves unlogged. DdsEventLog sends each such line through a
 * RateLimitedLog, which counts dropped lines in a registry counter and budgets each cause
 * separately.
 */
#include "vorlane/bridge/daemon/dds_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlane::bridge {
namespace {

using foundation::Component;
using foundation::Event;
using foundation::Severity;

TEST(DdsEvents, EachWarningHasItsCauseAndLine) {
  // The cause is the key the rate limit counts under, so two events with the same message can
  // still differ in cause.
  struct Case {
    Event event;
    const char* cause;
    const char* text;
  };
  // The same qos.incompatible.requested message gets a different cause when the policy is
  // TYPE_CONSISTENCY_ENFORCEMENT. A count of "1" gives the singular noun, a newline in a topic is
  // shown escaped as \n, and an unknown message falls back to "dds other" with its attributes as
  // k=v.
  const Case cases[] = {
      {Event(Severity::Warn, Component::Dcps, "qos.incompatible.offered")
           .with_attr("topic", "T")
           .with_attr("remote_reader", "R")
           .with_attr("policy", "RELIABILITY"),
       "dds incompatible qos",
       "dds: incompatible QoS on topic 'T': remote reader R not matched, policy RELIABILITY"},
      {Event(Severity::Warn, Component::Dcps, "qos.incompatible.requested")
           .with_attr("topic", "T")
           .with_attr("remote_writer", "W")
           .with_attr("policy", "DURABILITY"),
       "dds incompatible qos",
       "dds: incompatible QoS on topic 'T': remote writer W not matched, policy DURABILITY"},
      {Event(Severity::Warn, Component::Dcps, "qos.incompatible.requested")
           .with_attr("topic", "T")
           .with_attr("remote_writer", "W")
           .with_attr("policy", "TYPE_CONSISTENCY_ENFORCEMENT"),
       "dds type refused",
       "dds: type refused on topic 'T': remote writer W has a type that is not assignable to ours"},
      {Event(Severity::Warn, Component::Discovery, "participant.lost").with_attr("participant", "P"),
       "dds participant lost", "dds: participant P lost: its lease ran out without a goodbye"},
      {Event(Severity::Warn, Component::Dcps, "match.unconfirmed")
           .with_attr("topic", "T")
           .with_attr("remote_reader", "R"),
       "dds unconfirmed match",
       "dds: unconfirmed match on topic 'T': remote reader R never acknowledged; it gets no samples until it "
       "does"},
      {Event(Severity::Warn, Component::Transport, "transport.send_failed")
           .with_attr("count", "1")
           .with_attr("error", "Network is unreachable"),
       "dds send failed", "dds: 1 datagram could not be sent: Network is unreachable"},
      {Event(Severity::Warn, Component::Rtps, "samples.dropped")
           .with_attr("topic", "T")
           .with_attr("where", "writer_history")
           .with_attr("count", "7"),
       "dds samples dropped",
       "dds: 7 samples of topic 'T' evicted from the keep-last writer history before every reliable reader "
       "acknowledged them"},
      {Event(Severity::Warn, Component::Rtps, "samples.dropped")
           .with_attr("topic", "a\nb")
           .with_attr("where", "reader_queue")
           .with_attr("count", "1"),
       "dds samples dropped", "dds: 1 sample of topic 'a\\nb' dropped from a full reader queue"},
      {Event(Severity::Error, Component::Dcps, "something.new").with_attr("k", "v"), "dds other",
       "dds: something.new k=v"},
  };
  for (const auto& c : cases) {
    const auto line = describe_dds_event(c.event);
    ASSERT_TRUE(line) << c.event.message;
    EXPECT_EQ(line->cause, c.cause) << c.event.message;
    EXPECT_EQ(line->text, c.text) << c.event.message;
  }
  // This routine Info match event yields no line at all, while the unknown Error above still got
  // the fallback cause.
  EXPECT_FALSE(
      describe_dds_event(Event(Severity::Info, Component::Discovery, "writer.matched_remote_reader")));
}

TEST(DdsEvents, TheLogLimitsEachCauseOnItsOwn) {
  monitor::Registry registry;
  auto suppressed = registry.counter("vorlane_coap_log_suppressed_total");
  // Two lines per cause, with an hour to refill, so nothing refills while the test runs.
  LogLimitConfig config;
  config.burst = 2;
  config.interval = std::chrono::hours(1);
  std::vector<std::string> lines;
  DdsEventLog log(std::make_shared<RateLimitedLog>(config, suppressed),
                  [&](std::string_view l) { lines.emplace_back(l); });
  const auto lost =
      Event(Severity::Warn, Component::Discovery, "participant.lost").with_attr("participant", "P");
  // Five events of one cause: the first two are written and the other three are dropped, which
  // puts the counter at 3.
  for (int i = 0; i < 5; ++i) log.record(lost);
  log.record(Event(Severity::Warn, Component::Transport, "transport.send_failed")
                 .with_attr("count", "3")
                 .with_attr("error", "E"));
  // The describer gives this Info event no line, so it is neither written nor counted as
  // suppressed.
  log.record(Event(Severity::Info, Component::Dcps, "user_writer.created"));
  // Two participant-lost lines plus the send failure, whose own cause still has its full budget: 2
  // + 1 = 3.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "dds: participant P lost: its lease ran out without a goodbye");
  // With a count of 3 the noun is plural.
  EXPECT_EQ(lines[2], "dds: 3 datagrams could not be sent: E");
  EXPECT_EQ(suppressed->value(), 3u);
}

}  // namespace
}  // namespace vorlane::bridge
