// The scheduler, housekeeping at given times, and the writer liveliness endpoint.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vorlane/dcps/runtime.hpp"
#include "vorlane/dcps/scheduler.hpp"
#include "vorlane/dcps/wlp.hpp"
#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/message_builder.hpp"
#include "vorlane/rtps/participant_data.hpp"
#include "vorlane/testing/process.hpp"

namespace vorlane::dcps {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using TimePoint = Scheduler::TimePoint;

// Every one of the twelve prefix bytes is set to `b`, so prefix(0x31) is twelve 0x31 bytes;
// distinct arguments give distinct participants.
rtps::GuidPrefix prefix(std::uint8_t b) {
  rtps::GuidPrefix p;
  p.bytes.fill(b);
  return p;
}

// A loopback runtime on domain 0 with multicast off and no tick thread, so nothing runs
// housekeeping in the background and each test drives tick_housekeep itself with instants it
// chooses.
std::shared_ptr<DcpsRuntime> quiet_runtime() {
  RuntimeConfig c;
  c.interface = {127, 0, 0, 1};
  c.multicast_enabled = false;
  c.no_tick_thread = true;
  return *DcpsRuntime::start(0, prefix(0x31), c);
}

// ---- scheduler ----

TEST(Scheduler, RaisesBeforeTheTickRunsCostOnePairOfMessages) {
  auto rt = quiet_runtime();
  Scheduler sched;
  rt->set_scheduler_handle(sched.handle());
  // Clears the runtime's pending flag so the first raise below sends a pair; while the flag stays
  // set, the second raise and the write's raise add nothing, which is why only one Iteration and
  // one Housekeep are pending.
  rt->clear_tick_wake_pending();
  rt->raise_tick_wake();
  rt->raise_tick_wake();
  const std::uint8_t one[] = {1};
  const auto w = *rt->register_user_writer_kind(UserWriterConfig{}, false);
  ASSERT_TRUE(rt->write_user_sample(w, one));  // writes raise too
  // drain_channel moves what the handle sent into the scheduler's queue; it returns true only for
  // a stop message or a closed channel, and neither has happened here.
  EXPECT_FALSE(sched.drain_channel());
  EXPECT_EQ(sched.pending(TickEvent::Iteration), 1u);
  EXPECT_EQ(sched.pending(TickEvent::Housekeep), 1u);

  // Once an iteration has run, the next raise sends again.
  rt->clear_tick_wake_pending();
  rt->raise_tick_wake();
  EXPECT_FALSE(sched.drain_channel());
  // Four: the pair from before the second clear plus the pair this raise sent.
  EXPECT_EQ(sched.pending(), 4u);
  // All four were raised for instants no later than now, so all are due; they come out in instant
  // order and then in arrival order, which gives the two pairs back in the order they were sent.
  const auto due = sched.drain_due(std::chrono::steady_clock::now());
  EXPECT_EQ(due, (std::vector{TickEvent::Iteration, TickEvent::Housekeep, TickEvent::Iteration,
                              TickEvent::Housekeep}));
  // sched is declared after rt and is therefore destroyed first, so the runtime gives up its
  // handle here rather than holding one past that point.
  rt->set_scheduler_handle(std::nullopt);
}

// A busy runtime's next iteration is at most one short period away, so writes leave their events to
// it; with a long period every write still wakes the thread, and events keep driving housekeeping.
TEST(Scheduler, WritesWakeTheTickThreadOnlyWhenItsNextIterationIsFarOff) {
  // One run per case: the tick period, how many writes, the gap between them, and whether roughly
  // one wake per write is expected.
  struct Case {
    std::chrono::milliseconds tick_period;
    int writes;
    std::chrono::milliseconds spacing;
    bool expect_wake_per_write;
  };
  // With 5 ms ticks and 50 writes 2 ms apart, the next iteration is always close, so at most a few
  // wakes are allowed; with 1000 ms ticks and 10 writes 30 ms apart, each write has to wake the
  // thread.
  for (const auto& c : {Case{5ms, 50, 2ms, false}, Case{1000ms, 10, 30ms, true}}) {
    SCOPED_TRACE(c.tick_period.count());
    RuntimeConfig cfg;
    cfg.interface = {127, 0, 0, 1};
    cfg.multicast_enabled = false;
    // The 50 ms lifespan gives housekeeping work that only the tick thread can do, since this
    // runtime runs its own tick thread.
    cfg.tick_period = c.tick_period;
    auto rt = *DcpsRuntime::start(0, prefix(0x33), cfg);
    UserWriterConfig wc;
    wc.topic_name = "Wakes";
    wc.lifespan = rtps::Duration{0, 0x0CCCCCCD};  // 50 ms
    const auto w = *rt->register_user_writer_kind(wc, false);
    // Lets the thread see the writer and settle on the busy period.
    std::this_thread::sleep_for(300ms);
    // Counts only wakes sent from here on, so the ones from startup and settling are left out.
    const auto before = rt->tick_wakes_sent();
    const std::uint8_t one[] = {1};
    for (int i = 0; i < c.writes; ++i) {
      ASSERT_TRUE(rt->write_user_sample(w, one));
      std::this_thread::sleep_for(c.spacing);
    }
    const auto wakes = rt->tick_wakes_sent() - before;
    if (c.expect_wake_per_write) {
      // A write may find the previous wake still pending on a loaded machine, so not all ten.
      EXPECT_GE(wakes, static_cast<std::uint64_t>(c.writes / 2));
    } else {
      // A small allowance rather than zero, for wakes that land while the period is still
      // settling.
      EXPECT_LE(wakes, 5u);
    }
    // Housekeeping keeps up without a wake per write: the lifespan still empties the history.
    EXPECT_TRUE(testing::eventually(
        [&] {
          // The history is read under the slot's mutex, the same lock housekeeping takes when it
          // trims the history.
          auto slot = rt->writer_slot(w);
          std::lock_guard lock(slot->mutex);
          return slot->writer.history().empty();
        },
        5s));
  }
}

// Events arrive both through the handle and through schedule, and come out as one queue ordered by
// instant and then by arrival.
TEST(Scheduler, DueEventsComeInInstantThenArrivalOrder) {
  Scheduler sched;
  auto handle = sched.handle();
  const TimePoint t0 = std::chrono::steady_clock::now();
  handle.send(RaiseMsg::at(t0 + 30ms, TickEvent::Iteration));
  handle.send(RaiseMsg::at(t0 + 10ms, TickEvent::Housekeep));
  handle.send(RaiseMsg::at(t0 + 10ms, TickEvent::Iteration));
  // schedule puts the event straight into the queue without going through the channel, yet it is
  // still ordered with the channel's messages by instant.
  sched.schedule(t0 + 20ms, TickEvent::Housekeep);
  EXPECT_FALSE(sched.drain_channel());
  EXPECT_TRUE(sched.drain_due(t0).empty());
  // The earliest of 10, 20 and 30 ms; the two 10 ms events share that instant.
  EXPECT_EQ(sched.earliest(), t0 + 10ms);
  // Due is inclusive: the 20 ms event comes out at exactly t0 + 20ms, after the two 10 ms events
  // in the order they were sent, Housekeep then Iteration.
  EXPECT_EQ(sched.drain_due(t0 + 20ms),
            (std::vector{TickEvent::Housekeep, TickEvent::Iteration, TickEvent::Housekeep}));
  EXPECT_EQ(sched.drain_due(t0 + 1s), (std::vector{TickEvent::Iteration}));
  EXPECT_EQ(sched.pending(), 0u);
}

// The channel reports its end in two ways, an explicit stop message and the destruction of its
// only handle.
TEST(Scheduler, StopMessageAndClosedChannelEndTheLoop) {
  Scheduler sched;
  {
    auto handle = sched.handle();
    handle.send(RaiseMsg::at(std::chrono::steady_clock::now(), TickEvent::Iteration));
    EXPECT_FALSE(sched.drain_channel());
    handle.send(RaiseMsg::stop());
    // The stop makes drain_channel return true, but the Iteration sent before it stays in the
    // queue.
    EXPECT_TRUE(sched.drain_channel());
    // The stop marker itself never comes out as an event.
    EXPECT_EQ(sched.drain_due(std::chrono::steady_clock::now() + 1s), (std::vector{TickEvent::Iteration}));
    EXPECT_TRUE(RaiseMsg::stop().is_stop());
    EXPECT_FALSE(RaiseMsg::at(std::chrono::steady_clock::now(), TickEvent::Housekeep).is_stop());
    // While the handle is alive, wait returns true even for a deadline already past.
    EXPECT_TRUE(sched.wait(std::chrono::steady_clock::now() - Scheduler::kIdleWait));
  }
  // Leaving the block destroys the only handle, so the channel is closed; drain_channel then
  // reports true and wait returns false at once.
  EXPECT_TRUE(sched.drain_channel());
  EXPECT_FALSE(sched.wait(std::chrono::steady_clock::now()));
}

TEST(Scheduler, RaiseMsgKeepsTheInstant) {
  const auto t = std::chrono::steady_clock::now();
  const auto m = RaiseMsg::at(t, TickEvent::Housekeep);
  // An ordinary instant stays below kStopMarker, so the stop message is told apart by that value
  // alone; the instant also comes back unchanged.
  EXPECT_LT(m.nanoseconds, RaiseMsg::kStopMarker);
  EXPECT_EQ(m.instant(), t);
  EXPECT_EQ(m.event, TickEvent::Housekeep);
}

// ---- housekeeping ----

TEST(Housekeeping, DeadlinesCountOncePerMissedPeriod) {
  // Writer and reader each have a 100 ms deadline; the writer last wrote at 0 and the reader last
  // got a sample at 50 ms, so their misses fall 50 ms apart.
  auto rt = quiet_runtime();
  UserWriterConfig wc;
  wc.topic_name = "D";
  wc.deadline = rtps::Duration{0, 0x1999999A};  // 100 ms
  const auto w = *rt->register_user_writer_kind(wc, false);
  UserReaderConfig rc;
  rc.topic_name = "D2";
  rc.deadline = rtps::Duration{0, 0x1999999A};
  const auto [r, rx] = *rt->register_user_reader_kind(rc, false);
  auto ws = rt->writer_slot(w);
  auto rs = rt->reader_slot(r);
  {
    std::lock_guard lock(ws->mutex);
    // Times here and in the steps share one timeline of nanoseconds; setting them directly makes
    // the deadlines depend only on the instants passed to tick_housekeep.
    ws->last_write = 0ns;
  }
  {
    std::lock_guard lock(rs->mutex);
    rs->last_sample = 50ms;
  }
  struct Step {
    std::chrono::nanoseconds at;
    std::uint64_t writer_missed;
    std::uint64_t reader_missed;
  };
  // The writer misses at 100 and 200 ms, and the reader at 150 and 250 ms, seen at 260; 199 ms
  // adds nothing, so each missed period counts once however many ticks fall inside it.
  const Step steps[] = {{99ms, 0, 0},  {100ms, 1, 0}, {150ms, 1, 1},
                        {199ms, 1, 1}, {200ms, 2, 1}, {260ms, 2, 2}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    const auto next = rt->tick_housekeep(s.at);
    ASSERT_TRUE(next.has_value());
    // Each tick returns the next instant it wants to run, which is always after the one it was
    // given.
    EXPECT_GT(*next, s.at);
    std::lock_guard wl(ws->mutex);
    std::lock_guard rl(rs->mutex);
    EXPECT_EQ(ws->offered_deadline_missed, s.writer_missed);
    EXPECT_EQ(rs->requested_deadline_missed, s.reader_missed);
  }
}

TEST(Housekeeping, LifespanRemovesExpiredSamplesFromTheHistory) {
  auto rt = quiet_runtime();
  UserWriterConfig wc;
  wc.topic_name = "L";
  wc.lifespan = rtps::Duration{1, 0};
  const auto w = *rt->register_user_writer_kind(wc, false);
  const std::uint8_t one[] = {1};
  // Three writes give sequence numbers 1, 2 and 3, with one lifespan_log entry each.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rt->write_user_sample(w, one));
  auto ws = rt->writer_slot(w);
  {
    std::lock_guard lock(ws->mutex);
    ASSERT_EQ(ws->lifespan_log.size(), 3u);
    // Rewrites the write times to 0, 100 and 1500 ms, so with a 1 s lifespan the samples expire at
    // 1000, 1100 and 2500 ms.
    ws->lifespan_log[0].second = 0ms;
    ws->lifespan_log[1].second = 100ms;
    ws->lifespan_log[2].second = 1500ms;
  }
  // Nothing has expired at 999 ms, and the returned next instant is the first expiry, 0 + 1 s.
  EXPECT_EQ(rt->tick_housekeep(999ms), 1000ms);
  {
    std::lock_guard lock(ws->mutex);
    EXPECT_EQ(ws->writer.history().min_sn(), rtps::SequenceNumber{1});
  }
  // At 1200 ms samples 1 and 2 are gone; the next instant is the last sample's expiry, 1500 ms + 1
  // s = 2500 ms, and only its log entry is left.
  EXPECT_EQ(rt->tick_housekeep(1200ms), 2500ms);
  std::lock_guard lock(ws->mutex);
  EXPECT_EQ(ws->writer.history().min_sn(), rtps::SequenceNumber{3});
  EXPECT_EQ(ws->lifespan_log.size(), 1u);
}

TEST(Housekeeping, LivelinessLeasesExpire) {
  // The reader and both writers have a 1 s lease; the writer with liveliness_kind 1 is timed from
  // last_liveliness_assertion, the other from last_write.
  auto rt = quiet_runtime();
  UserReaderConfig rc;
  rc.topic_name = "R";
  rc.liveliness_lease = rtps::Duration{1, 0};
  const auto [r, rx] = *rt->register_user_reader_kind(rc, false);
  UserWriterConfig auto_wc;
  auto_wc.topic_name = "A";
  auto_wc.liveliness_lease = rtps::Duration{1, 0};
  const auto wa = *rt->register_user_writer_kind(auto_wc, false);
  UserWriterConfig manual_wc = auto_wc;
  manual_wc.topic_name = "M";
  manual_wc.liveliness_kind = 1;
  const auto wm = *rt->register_user_writer_kind(manual_wc, false);
  auto rs = rt->reader_slot(r);
  auto was = rt->writer_slot(wa);
  auto wms = rt->writer_slot(wm);
  {
    std::lock_guard lock(rs->mutex);
    rs->last_sample = 0ns;
  }
  {
    std::lock_guard lock(was->mutex);
    was->last_write = 0ns;
  }
  {
    std::lock_guard lock(wms->mutex);
    wms->last_liveliness_assertion = 200ms;
  }
  struct Step {
    std::chrono::nanoseconds at;
    bool reader_alive;
    std::uint64_t reader_lost, auto_lost, manual_lost;
  };
  // The reader is lost at 1000 ms and counts once, staying not alive; the writer timed from its
  // write at 0 counts again at 2000 ms, and the one asserted at 200 ms counts at 1200 and 2200 ms.
  const Step steps[] = {{999ms, true, 0, 0, 0},   {1000ms, false, 1, 1, 0}, {1200ms, false, 1, 1, 1},
                        {1999ms, false, 1, 1, 1}, {2000ms, false, 1, 2, 1}, {2200ms, false, 1, 2, 2}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    (void)rt->tick_housekeep(s.at);
    std::lock_guard rl(rs->mutex);
    std::lock_guard al(was->mutex);
    std::lock_guard ml(wms->mutex);
    EXPECT_EQ(rs->alive, s.reader_alive);
    EXPECT_EQ(rs->liveliness_lost, s.reader_lost);
    EXPECT_EQ(was->liveliness_lost, s.auto_lost);
    EXPECT_EQ(wms->liveliness_lost, s.manual_lost);
  }
  // Nothing with a deadline or a lease left to watch but the writers.
  EXPECT_EQ(rt->tick_housekeep(2300ms), 3000ms);
}

// ---- writer liveliness ----

const rtps::GuidPrefix kSelf = prefix(0x51);

// One DATA from the participant message writer to its reader; the header prefix and the prefix
// inside the payload are given separately, so a test can make them differ.
Bytes pulse_from(const rtps::GuidPrefix& header_prefix, const rtps::GuidPrefix& inside, std::uint32_t kind) {
  rtps::ParticipantMessageData pmd;
  pmd.participant_guid = rtps::Guid{inside, rtps::entity_ids::kParticipant};
  pmd.kind = kind;
  rtps::DataSubmessage d;
  d.reader_id = rtps::entity_ids::kParticipantMessageReader;
  d.writer_id = rtps::entity_ids::kParticipantMessageWriter;
  d.writer_sn = rtps::SequenceNumber{1};
  d.serialized_payload = rtps::SharedBytes(*pmd.to_cdr(true));
  rtps::MessageBuilder b(65000, nullptr, header_prefix);
  (void)b.try_add(rtps::submessage_id::kData, d.write_body(true));
  return std::move(b).finish()->bytes;
}

TEST(Wlp, PulsesLeaveOnTheFirstTickThenOncePerPeriodWithAHeartbeat) {
  WlpEndpoint wlp(kSelf, rtps::kOwnVendorId, false, 10s);
  // The first tick always sends a pulse, and the 10 s period is counted from it: nothing at 9 s,
  // the second pulse at 10 s.
  EXPECT_TRUE(wlp.tick(0ns).has_value());
  EXPECT_FALSE(wlp.tick(9s).has_value());
  auto second = wlp.tick(10s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(wlp.last_sequence_number(), rtps::SequenceNumber{2});
  auto decoded = rtps::decode_datagram(*second);
  ASSERT_TRUE(decoded.has_value());
  // A periodic pulse is a DATA followed by a HEARTBEAT covering the history, here sequence numbers
  // 1 through 2.
  ASSERT_EQ(decoded->submessages.size(), 2u);
  const auto& data = std::get<rtps::DataSubmessage>(decoded->submessages[0]);
  EXPECT_EQ(data.writer_sn, rtps::SequenceNumber{2});
  EXPECT_EQ(data.writer_id, rtps::entity_ids::kParticipantMessageWriter);
  EXPECT_EQ(data.reader_id, rtps::entity_ids::kParticipantMessageReader);
  const auto pmd = rtps::ParticipantMessageData::from_cdr(data.serialized_payload.span(), rtps::kOwnVendorId);
  ASSERT_TRUE(pmd.has_value());
  EXPECT_EQ(pmd->participant_guid.prefix, kSelf);
  const auto& hb = std::get<rtps::HeartbeatSubmessage>(decoded->submessages[1]);
  EXPECT_EQ(hb.first_sn, rtps::SequenceNumber{1});
  EXPECT_EQ(hb.last_sn, rtps::SequenceNumber{2});

  // A queued manual assertion goes first, whatever the period says.
  wlp.queue_pulse(WlpPulse{wlp_kind::kManualByParticipant, {}});
  EXPECT_TRUE(wlp.tick(11s).has_value());
  EXPECT_EQ(wlp.last_sequence_number(), rtps::SequenceNumber{3});

  // This endpoint has the third argument true and a zero period, so ticks never send, but
  // encode_pulse can still be called.
  WlpEndpoint secure(kSelf, rtps::kOwnVendorId, true, 0s);
  EXPECT_FALSE(secure.tick(100s).has_value());  // no period, no pulse
  secure.set_last_sequence_number(rtps::SequenceNumber{INT64_MAX});
  // With the last sequence number at INT64_MAX, the next pulse has no number left, so encoding
  // returns an error instead of wrapping.
  const auto overflow = secure.encode_pulse(WlpPulse{});
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().text, "wlp sequence overflow");
}

TEST(Wlp, HistoryKeepsTheLast32AndAcknacksResendOnlyWhatItHolds) {
  WlpEndpoint wlp(kSelf, rtps::kOwnVendorId, false, 1s);
  std::vector<Bytes> sent;
  for (int i = 0; i < 40; ++i) {
    auto d = wlp.encode_pulse(WlpPulse{});
    ASSERT_TRUE(d.has_value());
    sent.push_back(*d);
  }
  const auto held = wlp.history_sequence_numbers();
  // Forty pulses take sequence numbers 1 to 40; only the last 32, 9 through 40, stay in the
  // history.
  ASSERT_EQ(held.size(), 32u);
  EXPECT_EQ(held.front(), rtps::SequenceNumber{9});
  EXPECT_EQ(held.back(), rtps::SequenceNumber{40});

  auto acknack = [&](rtps::EntityId writer, std::vector<std::int64_t> sns) {
    rtps::AckNackSubmessage a;
    a.reader_id = rtps::entity_ids::kParticipantMessageReader;
    a.writer_id = writer;
    // The set starts at 5, so the requests for 5 and 30 both fall inside the bitmap.
    a.reader_sn_state = rtps::SequenceNumberSet::empty_at(rtps::SequenceNumber{5});
    for (auto sn : sns) a.reader_sn_state.insert(rtps::SequenceNumber{sn});
    rtps::MessageBuilder b(65000, nullptr, prefix(0x61));
    (void)b.try_add(rtps::submessage_id::kAckNack, a.write_body(true));
    return std::move(b).finish()->bytes;
  };
  const auto resent =
      wlp.wlp_acknack_resends(acknack(rtps::entity_ids::kParticipantMessageWriter, {5, 30}), 0ns);
  ASSERT_EQ(resent.size(), 1u);
  // Sequence number 5 has left the history and is skipped; 30 is resent byte for byte as first
  // sent, which is sent[29].
  EXPECT_EQ(resent[0], sent[29]);
  EXPECT_TRUE(wlp.wlp_acknack_resends(acknack(rtps::entity_ids::kSedpPublicationsWriter, {30}), 0ns).empty());
  // An ACKNACK for another writer, or bytes that do not parse, give no resends.
  EXPECT_TRUE(wlp.wlp_acknack_resends(Bytes{1, 2, 3}, 0ns).empty());
}

TEST(Wlp, ReceivedPulsesAreRecordedPerParticipantUpToTheCap) {
  WlpEndpoint wlp(kSelf, rtps::kOwnVendorId, false, 1s);
  // A zero prefix inside the message stands for the sender.
  wlp.handle_datagram(pulse_from(prefix(0x71), rtps::GuidPrefix{}, wlp_kind::kAutomatic), 5ms);
  ASSERT_EQ(wlp.received().size(), 1u);
  EXPECT_EQ(wlp.received().begin()->first, prefix(0x71));
  EXPECT_EQ(wlp.received().begin()->second.at, 5ms);

  // Each i gives a distinct prefix from its two low bytes; starting at i = 1 beside the first
  // entry, the loop stops when the map holds kReceivedLimit entries.
  for (std::uint32_t i = 1; wlp.received().size() < WlpEndpoint::kReceivedLimit; ++i) {
    rtps::GuidPrefix p{};
    p.bytes[0] = 0x10;
    p.bytes[1] = static_cast<std::uint8_t>(i >> 8);
    p.bytes[2] = static_cast<std::uint8_t>(i);
    wlp.handle_datagram(pulse_from(p, p, wlp_kind::kAutomatic), 6ms);
  }
  ASSERT_EQ(wlp.received().size(), 1024u);
  // A new participant beyond the cap is not recorded.
  wlp.handle_datagram(pulse_from(prefix(0x72), prefix(0x72), wlp_kind::kAutomatic), 7ms);
  EXPECT_EQ(wlp.received().size(), 1024u);
  EXPECT_FALSE(wlp.received().contains(prefix(0x72)));
  // A known participant still updates its entry.
  wlp.handle_datagram(pulse_from(prefix(0x73), prefix(0x71), wlp_kind::kManualByParticipant), 8ms);
  EXPECT_EQ(wlp.received().at(prefix(0x71)).at, 8ms);
  EXPECT_EQ(wlp.received().at(prefix(0x71)).kind, wlp_kind::kManualByParticipant);
}

TEST(Wlp, PeersHeartbeatsThatAskAreAcknowledgedInFull) {
  WlpEndpoint wlp(kSelf, rtps::kOwnVendorId, false, 1s);
  // A heartbeat for sequence numbers 3 to 7, with the final flag and writer id chosen by each
  // call.
  auto heartbeat = [](bool final_flag, rtps::EntityId writer) {
    rtps::HeartbeatSubmessage hb;
    hb.reader_id = rtps::entity_ids::kUnknown;
    hb.writer_id = writer;
    hb.first_sn = rtps::SequenceNumber{3};
    hb.last_sn = rtps::SequenceNumber{7};
    hb.count = 1;
    hb.final_flag = final_flag;
    rtps::MessageBuilder b(65000, nullptr, prefix(0x81));
    (void)b.try_add(rtps::submessage_id::kHeartbeat, hb.write_body(true));
    return std::move(b).finish()->bytes;
  };
  const auto replies = wlp.heartbeat_replies(heartbeat(false, rtps::entity_ids::kParticipantMessageWriter));
  ASSERT_EQ(replies.size(), 1u);
  // The reply goes to the heartbeat's sender, and its header carries our own prefix.
  EXPECT_EQ(replies[0].first, prefix(0x81));
  const auto decoded = rtps::decode_datagram(replies[0].second);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header.guid_prefix, kSelf);
  const rtps::AckNackSubmessage* ack = nullptr;
  // The ACKNACK is searched for among all submessages instead of being read at a fixed index.
  for (const auto& sub : decoded->submessages)
    if (const auto* a = std::get_if<rtps::AckNackSubmessage>(&sub)) ack = a;
  ASSERT_NE(ack, nullptr);
  EXPECT_EQ(ack->writer_id, rtps::entity_ids::kParticipantMessageWriter);
  EXPECT_EQ(ack->reader_id, rtps::entity_ids::kParticipantMessageReader);
  // A base of 8 with no bits set acknowledges everything through 7 and asks for nothing.
  EXPECT_EQ(ack->reader_sn_state.bitmap_base, rtps::SequenceNumber{8});
  EXPECT_EQ(ack->reader_sn_state.num_bits, 0u);

  // A heartbeat with the final flag set, or from a writer other than the participant message
  // writer, gets no reply.
  EXPECT_TRUE(wlp.heartbeat_replies(heartbeat(true, rtps::entity_ids::kParticipantMessageWriter)).empty());
  EXPECT_TRUE(wlp.heartbeat_replies(heartbeat(false, rtps::entity_ids::kSedpPublicationsWriter)).empty());
}

}  // namespace
}  // namespace vorlane::dcps
