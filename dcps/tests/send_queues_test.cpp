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
