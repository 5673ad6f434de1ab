// The /dds view on its own: what it keeps from the builtin-topic queues, and its bounds.

#include "vorlane/bridge/daemon/dds_view.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vorlane/bridge/daemon/admin.hpp"
#include "vorlane/monitor/registry.hpp"

namespace vorlane::bridge {
namespace {

using nlohmann::json;

// Builds a participant announcement whose 16-byte key is zero except byte 0, set to id, and byte
// 15. The view prints such keys as 32 lower-case hex digits, so id 1 gives "01", then 28 zeros,
// then "c1".
dcps::ParticipantBuiltinTopicData participant(std::uint8_t id) {
  dcps::ParticipantBuiltinTopicData p;
  p.key[0] = id;
  p.key[15] = 0xC1;
  p.vendor = rtps::VendorId{{0x01, 0x0F}};
  p.lease_duration = rtps::Duration{20, 0};
  p.locators = {rtps::Locator::udp_v4({127, 0, 0, 1}, 7412)};
  return p;
}

// Builds a subscription announcement for topic, tied to participant(id) through participant_key.
// The partition name holds a double quote so the test can check that it survives JSON escaping and
// parsing.
dcps::SubscriptionBuiltinTopicData subscription(std::uint8_t id, std::string topic) {
  dcps::SubscriptionBuiltinTopicData s;
  s.key[0] = id;
  s.key[15] = 0x07;
  s.participant_key = participant(id).key;
  s.topic_name = std::move(topic);
  s.type_name = "peers::Blob";
  s.reliability = 2;
  s.partitions = {"p\"1"};
  return s;
}

// drain() moves what the builtin queues hold into the view, so the queues are empty afterwards.
// push_lifecycle with a key removes the matching entry on the next drain.
TEST(DdsViewState, EntriesComeFromTheQueuesAndGoWithTheirDisposal) {
  dcps::BuiltinSinks sinks;
  DdsView view(sinks, {});
  ASSERT_TRUE(sinks.push_participant(participant(1)));
  ASSERT_TRUE(sinks.push_subscription(subscription(1, "T")));
  view.drain();
  EXPECT_EQ(sinks.participant->size() + sinks.subscription->size(), 0u) << "drained";
  EXPECT_EQ(view.participants(), 1u);
  EXPECT_EQ(view.subscriptions(), 1u);

  const json doc = json::parse(view.render_json());
  EXPECT_TRUE(doc["domain"].is_null()) << "no runtime";
  ASSERT_EQ(doc["participants"].size(), 1u);
  EXPECT_EQ(doc["participants"][0]["vendor"], "010f");
  EXPECT_EQ(doc["participants"][0]["vendor_name"], "eProsima Fast DDS");
  EXPECT_EQ(doc["participants"][0]["locators"][0], "udpv4://127.0.0.1:7412");
  // The 20-second lease with a zero fraction comes out as 20,000,000,000 nanoseconds.
  EXPECT_EQ(doc["participants"][0]["lease_duration_ns"], 20000000000ULL);
  ASSERT_EQ(doc["subscriptions"].size(), 1u);
  const auto& s = doc["subscriptions"][0];
  EXPECT_EQ(s["guid"], "01000000000000000000000000000007");
  EXPECT_EQ(s["participant"], "010000000000000000000000000000c1");
  EXPECT_EQ(s["qos"]["partitions"][0], "p\"1");
  EXPECT_TRUE(s["type_hash"].is_null());
  // No local endpoint is given to the view, so the subscription is reported as unmatched, with
  // that reason.
  EXPECT_EQ(s["matched"], false);
  EXPECT_EQ(s["reason"], "NO_LOCAL_ENDPOINT");

  // Disposals are keyed and go to their own kind's queue: the subscription's key to Subscription,
  // the participant's key to Participant.
  ASSERT_TRUE(sinks.push_lifecycle(dcps::BuiltinQueueKind::Subscription, subscription(1, "T").key));
  ASSERT_TRUE(sinks.push_lifecycle(dcps::BuiltinQueueKind::Participant, participant(1).key));
  view.drain();
  EXPECT_EQ(view.participants(), 0u);
  EXPECT_EQ(view.subscriptions(), 0u);
}

TEST(DdsViewState, ListsAreCutAtTheLimitAndSaySo) {
  dcps::BuiltinSinks sinks;
  // The test reads the extra arguments as a list limit of 2 and room for 3 participants in total.
  // Of the five announced, three are kept and two are counted as dropped.
  DdsView view(sinks, {}, 2, 3);
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(sinks.push_participant(participant(i)));
  // A second announcement of one that is kept only refreshes it.
  ASSERT_TRUE(sinks.push_participant(participant(1)));
  // No drain() is called here, yet the document must show the queued entries, so render_json has
  // to take them in itself.
  const json doc = json::parse(view.render_json());
  EXPECT_EQ(doc["participants"].size(), 2u);
  EXPECT_EQ(doc["limits"]["list_limit"], 2);
  EXPECT_EQ(doc["limits"]["participants_total"], 3);
  // Only two of the three kept entries are listed, so truncated is set.
  EXPECT_EQ(doc["limits"]["truncated"], true);
  EXPECT_EQ(doc["limits"]["dropped"], 2);
}

TEST(DdsViewState, NamesThatAreNotUtf8AreShownReplaced) {
  dcps::BuiltinSinks sinks;
  DdsView view(sinks, {});
  // The topic holds 0xFF, which is not valid UTF-8, followed by 0x01. The explicit length 5 makes
  // the string take all five bytes.
  ASSERT_TRUE(sinks.push_subscription(subscription(2, std::string("bad\xff\x01", 5))));
  const json doc = json::parse(view.render_json());
  // 0xFF becomes U+FFFD (EF BF BD in UTF-8), while the control byte 0x01 passes through unchanged.
  EXPECT_EQ(doc["subscriptions"][0]["topic"], "bad\xEF\xBF\xBD\x01");
}

TEST(DdsViewState, AdminServesTheViewAtDdsOnly) {
  dcps::BuiltinSinks sinks;
  DdsView view(sinks, {});
  monitor::Registry registry;
  const CatalogSnapshot catalog;
  // With the view passed as the last argument, GET /dds is answered with the view's JSON.
  const auto with = route_admin_request("GET /dds HTTP/1.1\r\n\r\n", catalog, registry, true, nullptr, &view);
  EXPECT_EQ(with.status, "200 OK");
  EXPECT_EQ(with.content_type, "application/json");
  EXPECT_TRUE(json::parse(with.body)["participants"].is_array());
  // Without a view, the same path is not found.
  const auto without = route_admin_request("GET /dds HTTP/1.1\r\n\r\n", catalog, registry, true);
  EXPECT_EQ(without.status, "404 Not Found");
  // The route matches /dds exactly, so a trailing slash is refused even when a view is given.
  EXPECT_EQ(route_admin_request("GET /dds/ HTTP/1.1\r\n\r\n", catalog, registry, true, nullptr, &view).status,
            "404 Not Found");
}

}  // namespace
}  // namespace vorlane::bridge
