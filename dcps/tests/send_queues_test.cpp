// Per-destination send queues: order per destination, a blocked destination that holds up nobody else,
// and the bound that drops the oldest.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "vorlane/dcps/send_queues.hpp"
#include "vorlane/rtps/message_receiver.hpp"
#include "vorlane/rtps/submessages.hpp"
#include "vorlane/testing/process.hpp"

namespace vorlane::dcps {
namespace {

using namespace std::chrono_literals;

rtps::OutboundDatagram datagram(std::uint8_t tag, std::vector<rtps::Locator> to) {
  return {std::vector<std::uint8_t>(100, tag),
          std::make_shared<const std::vector<rtps::Locator>>(std::move(to))};
}

bool any_kind(rtps::LocatorKind) {
  return true;
}

rtps::Locator tcp(std::uint16_t port) {
  auto l = rtps::Locator::udp_v4({127, 0, 0, 1}, port);
  l.kind = rtps::LocatorKind::Tcpv4;
  return l;
}

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<rtps::Locator, std::vector<std::uint8_t>> seen;  // first byte of each datagram, in send order
  bool release_tcp = false;

  SendQueues::SendFn fn() {
    return [this](const rtps::Locator& to,
                  std::span<const std::uint8_t> bytes) -> std::expected<void, transport::SendError> {
      std::unique_lock lock(mutex);
      if (to.kind == rtps::LocatorKind::Tcpv4) changed.wait(lock, [&] { return release_tcp; });
      seen[to].push_back(bytes[0]);
      changed.notify_all();
      return {};
    };
  }
  std::size_t count(const rtps::Locator& l) {
    std::lock_guard lock(mutex);
    return seen[l].size();
  }
};

TEST(SendQueues, EachDestinationGetsItsDatagramsInOrderFromConcurrentProducers) {
  Recorder rec;
  SendQueues q(rec.fn(), [](const rtps::Locator&, const transport::SendError&) {});
  const auto a = rtps::Locator::udp_v4({127, 0, 0, 1}, 1000);
  const auto b = rtps::Locator::udp_v4({127, 0, 0, 1}, 1001);
  std::mutex producer;  // stands for a writer's lock: enqueue order is the order produced
  std::vector<std::uint8_t> produced;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        SendQueues::Batch batch;
        {
          std::lock_guard lock(producer);
          const auto tag = static_cast<std::uint8_t>(t * 50 + i);
          std::vector<rtps::OutboundDatagram> d{datagram(tag, {a, b})};
          q.enqueue(d, any_kind, batch);
          produced.push_back(tag);
        }
        q.flush(batch);
      }
    });
  threads.clear();
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.seen[a], produced);
  EXPECT_EQ(rec.seen[b], produced);
}

TEST(SendQueues, ABlockedDestinationDelaysNobodyAndDropsItsOldestBeyondTheBound) {
  Recorder rec;
  SendQueues q(
      rec.fn(), [](const rtps::Locator&, const transport::SendError&) {},
      SendQueueLimits{.max_datagrams = 10, .max_bytes = 1u << 20});
  const auto stuck = tcp(2000);
  const auto udp = rtps::Locator::udp_v4({127, 0, 0, 1}, 2001);
  for (int i = 0; i < 30; ++i) {
    SendQueues::Batch batch;
    std::vector<rtps::OutboundDatagram> d{datagram(static_cast<std::uint8_t>(i), {stuck, udp})};
    q.enqueue(d, any_kind, batch);
    q.flush(batch);  // returns although the TCP destination's thread is stuck in its first send
  }
  EXPECT_EQ(rec.count(udp), 30u);
  EXPECT_EQ(q.threaded_destinations(), 1u);
  // One datagram is in the stuck send, ten wait; the rest were dropped oldest first.
  EXPECT_GE(q.dropped(), 19u);
  {
    std::lock_guard lock(rec.mutex);
    rec.release_tcp = true;
  }
  rec.changed.notify_all();
  ASSERT_TRUE(testing::eventually([&] { return rec.count(stuck) == 30u - q.dropped(); }));
  std::lock_guard lock(rec.mutex);
  EXPECT_EQ(rec.seen[stuck].back(), 29);  // the newest survived
}

TEST(SendQueues, AnInlineDestinationHoldingSeveralSendsThemTogetherInOrderAndReportsEachFailure) {
  Recorder rec;
  std::vector<std::vector<std::uint8_t>> together;  // first byte of each datagram, one entry per call
  std::vector<std::pair<rtps::Locator, transport::SendError>> errors;
  SendQueues q(
      rec.fn(), [&](const rtps::Locator& l, const transport::SendError& e) { errors.emplace_back(l, e); }, {},
      [&](const rtps::Locator&, std::span<const std::span<const std::uint8_t>> datagrams,
          transport::SendFailureSink failed) {
        auto& call = together.emplace_back();
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
          call.push_back(datagrams[i][0]);
          if (datagrams[i][0] == 3) failed(i, transport::SendError::io("refused", ECONNREFUSED));
        }
      });
  const auto udp = rtps::Locator::udp_v4({127, 0, 0, 1}, 4000);
  std::vector<std::uint8_t> expected;
  std::vector<rtps::OutboundDatagram> ds;
  for (std::uint8_t tag = 0; tag < 100; ++tag) {
    ds.push_back(datagram(tag, {udp}));
    expected.push_back(tag);
  }
  SendQueues::Batch batch;
  q.enqueue(ds, any_kind, batch);
  q.flush(batch);
  // In order, a bounded number per call, none one at a time.
  ASSERT_EQ(together.size(), 2u);
  EXPECT_EQ(together[0].size(), 64u);
  std::vector<std::uint8_t> all;
  for (const auto& call : together) all.insert(all.end(), call.begin(), call.end());
  EXPECT_EQ(all, expected);
  EXPECT_EQ(rec.count(udp), 0u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, udp);
  EXPECT_EQ(errors[0].second, transport::SendError::io("refused", ECONNREFUSED));

  // A lone datagram takes the single send.
  std::vector<rtps::OutboundDatagram> one{datagram(7, {udp})};
  q.enqueue(one, any_kind, batch);
  q.flush(batch);
  EXPECT_EQ(together.size(), 2u);
  EXPECT_EQ(rec.count(udp), 1u);
}

// A whole RTPS message carrying one sample (sequence number `sn`, `size` payload bytes), as a writer
// makes it, stamped and addressed to `dst`.
rtps::OutboundDatagram sample_message(std::int64_t sn, std::size_t size, const rtps::GuidPrefix& dst,
                                      std::vector<rtps::Locator> to) {
  const rtps::GuidPrefix sender{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  rtps::MessageBuilder b(65000, std::make_shared<const std::vector<rtps::Locator>>(std::move(to)), sender,
                         dst);
  const auto ts = rtps::encode_info_ts(rtps::Time{static_cast<std::int32_t>(sn), 0});
  b.try_add_submessage_split(rtps::submessage_id::kInfoTs, 0, std::span(ts).subspan(4));
  rtps::DataSubmessage d;
  d.writer_id = rtps::entity_ids::make(0, 0, 3, rtps::EntityKind::UserWriterNoKey);
  d.writer_sn = rtps::SequenceNumber{sn};
  d.serialized_payload = rtps::SharedBytes(std::vector<std::uint8_t>(size, static_cast<std::uint8_t>(sn)));
  b.try_add(rtps::submessage_id::kData, d.write_body(true));
  return *std::move(b).finish();
}

TEST(SendQueues, QueuedMessagesToOneDestinationLeaveJoinedAndReadAsTheyWereWritten) {
  const rtps::GuidPrefix own{{0xa, 0xb, 0xc, 0xd, 0xe, 0xf, 1, 2, 3, 4, 5, 6}};
  const rtps::GuidPrefix other{{0xc, 0xc, 0xc, 0xc, 0xc, 0xc, 1, 2, 3, 4, 5, 6}};
  std::mutex mutex;
  std::map<rtps::Locator, std::vector<std::vector<std::uint8_t>>> sent;  // datagrams, in order
  auto record = [&](const rtps::Locator& to, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex);
    sent[to].emplace_back(bytes.begin(), bytes.end());
  };
  SendQueues q(
      [&](const rtps::Locator& to,
          std::span<const std::uint8_t> bytes) -> std::expected<void, transport::SendError> {
        record(to, bytes);
        return {};
      },
      [](const rtps::Locator&, const transport::SendError&) {}, {},
      [&](const rtps::Locator& to, std::span<const std::span<const std::uint8_t>> datagrams,
          transport::SendFailureSink) {
        for (const auto& d : datagrams) record(to, d);
      });
  const auto udp = rtps::Locator::udp_v4({127, 0, 0, 1}, 4100);
  const auto stream = tcp(4101);

  // Batched writes: 300 samples of 64 bytes, every fifth addressed to another participant, then one of
  // 20000 bytes that cannot share a datagram. The UDP destination waits until a datagram's worth is
  // queued or flush_deferred; the TCP one is sent by its own thread as it comes.
  std::vector<std::int64_t> written;
  for (std::int64_t sn = 1; sn <= 301; ++sn) {
    std::vector<rtps::OutboundDatagram> d{
        sample_message(sn, sn == 301 ? 20000 : 64, sn % 5 == 0 ? other : own, {udp, stream})};
    SendQueues::Batch batch;
    q.enqueue(d, any_kind, batch);
    q.defer(batch);
    if (sn % 5 != 0) written.push_back(sn);
  }
  q.flush_deferred();
  {
    std::unique_lock lock(mutex);
    for (int i = 0; i < 500; ++i) {
      std::size_t n = 0;
      for (const auto& d : sent[stream]) n += d.size();
      if (n >= 20000 + 300 * 64) break;
      lock.unlock();
      std::this_thread::sleep_for(10ms);
      lock.lock();
    }
  }
  std::lock_guard lock(mutex);
  for (const auto& to : {udp, stream}) {
    SCOPED_TRACE(to.to_string());
    const auto& datagrams = sent[to];
    // What the receiver reads: every sample for us once, in order, under its own timestamp, and none
    // of the others.
    std::vector<std::int64_t> read;
    std::uint32_t not_for_us = 0;
    const rtps::MessageReceiver rx(own);
    for (const auto& d : datagrams) {
      // Joined ones stay within the limit; only the big sample's message is larger, and alone.
      EXPECT_TRUE(d.size() <= rtps::kDefaultCoalesceLimit || d.size() < 20000 + 100) << d.size();
      const auto summary = rx.receive(d, [&](const rtps::ReceiverState& st, const rtps::ParsedSubmessage& m) {
        const auto* data = std::get_if<rtps::DataSubmessage>(&m);
        if (!data) return;
        read.push_back(data->writer_sn.value);
        EXPECT_EQ(st.timestamp, (rtps::Time{static_cast<std::int32_t>(data->writer_sn.value), 0}));
      });
      EXPECT_EQ(summary.malformed, 0u);
      not_for_us += summary.not_for_us;
    }
    EXPECT_EQ(read, written);
    EXPECT_EQ(not_for_us, 60u);
    // Joined: a few datagrams, not one per sample.
    if (to == udp) {
      EXPECT_LT(datagrams.size(), 12u);
      EXPECT_GE(datagrams.size(), 3u);
    }
  }
}

TEST(SendQueues, StopJoinsAndLaterDatagramsAreDropped) {
  Recorder rec;
  rec.release_tcp = true;
  SendQueues q(rec.fn(), [](const rtps::Locator&, const transport::SendError&) {});
  q.stop();
  SendQueues::Batch batch;
  std::vector<rtps::OutboundDatagram> d{
      datagram(1, {tcp(3000), rtps::Locator::udp_v4({127, 0, 0, 1}, 3001)})};
  q.enqueue(d, any_kind, batch);
  q.flush(batch);
  std::lock_guard lock(rec.mutex);
  EXPECT_TRUE(rec.seen.empty());
}

}  // namespace
}  // namespace vorlane::dcps
