// The admin endpoint's /dds, read with curl from the real daemon while Cyclone DDS and Fast DDS peers come
// and go: what it lists about the peers and their match with the bridge agrees with what the peers' spies
// print about the bridge, a peer that leaves (by goodbye or by its lease running out) is gone from it, and
// a pair kept apart by its QoS is shown unmatched with the policy. Every case runs inside a private network
// namespace, so no DDS packet can reach a real interface.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "daemon_process.hpp"
#include "vorlane/testing/peers.hpp"
#include "vorlane/testing/process.hpp"

namespace vorlane::bridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::vorlane::testing::eventually;
namespace peers = vorlane::testing::peers;

constexpr const char* kInNamespace = "VORLANE_DDS_VIEW_TEST_IN_NETNS";
constexpr const char* kCycloneVendor = "0110";
constexpr const char* kFastddsVendor = "010f";

#define RUN_IN_PRIVATE_NETNS()                  \
  if (std::getenv(kInNamespace) == nullptr) {   \
    VORLANE_REQUIRE_PROGRAM("unshare");         \
    VORLANE_REQUIRE_PROGRAM("ip");              \
    test::rerun_in_private_netns(kInNamespace); \
    return;                                     \
  }

#define REQUIRE_PEERS()                           \
  do {                                            \
    VORLANE_REQUIRE_PROGRAM("curl");              \
    VORLANE_REQUIRE_PROGRAM(peers::kCyclonePub);  \
    VORLANE_REQUIRE_PROGRAM(peers::kCycloneSpy);  \
    VORLANE_REQUIRE_PROGRAM(peers::kFastddsBlob); \
    VORLANE_REQUIRE_PROGRAM(peers::kFastddsSpy);  \
  } while (false)

testing::ProcessOptions cyclone_options() {
  testing::ProcessOptions o;
  o.env_set["CYCLONEDDS_URI"] = "file://" + std::string(peers::kConfigDir) + "/cyclone/cyclone-lo.xml";
  o.timeout = 200s;
  return o;
}

testing::ProcessOptions fastdds_options() {
  testing::ProcessOptions o;
  o.env_set["FASTRTPS_DEFAULT_PROFILES_FILE"] = std::string(peers::kConfigDir) + "/fastdds/fastdds-lo.xml";
  o.timeout = 200s;
  return o;
}

struct Topic {
  std::string name;
  std::string direction;
};

// The daemon, its DDS side pinned to loopback, with reliable volatile peers::Blob topics.
class Daemon : public test::DaemonProcess {
 public:
  explicit Daemon(const std::vector<Topic>& topics)
      : DaemonProcess(yaml(topics), {{"VORLANE_INTERFACE", "127.0.0.1"}, {"VORLANE_PEERS", "127.0.0.1"}}, "",
                      250s) {}

  // The /dds document; null when it could not be fetched or parsed.
  json dds() const {
    const auto r = testing::run_process(
        {"curl", "-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(admin_port()) + "/dds"});
    if (r.exit_code != 0) return nullptr;
    json doc = json::parse(r.out, nullptr, false);
    return doc.is_discarded() ? json(nullptr) : doc;
  }

 private:
  static std::string yaml(const std::vector<Topic>& topics) {
    std::string y = "topics:\n";
    for (const auto& t : topics)
      y += "  - dds_name: " + t.name + "\n    dds_type: peers::Blob\n    coap_uri_path: " + t.name +
           "\n    direction: " + t.direction +
           "\n    qos:\n      reliability: reliable\n      durability: volatile\n";
    return y;
  }
};

// Entries of a /dds list (publications, subscriptions, local ones) on a topic.
std::vector<json> on_topic(const json& list, const std::string& topic) {
  std::vector<json> out;
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (e.value("topic", "") == topic) out.push_back(e);
  return out;
}

std::optional<json> participant(const json& doc, const std::string& guid) {
  if (doc.is_null()) return std::nullopt;
  for (const auto& p : doc["participants"])
    if (p["guid"] == guid) return p;
  return std::nullopt;
}

// The GUIDs a spy printed for endpoints of one kind ("writer", "reader") on a topic, in its own format:
// "<kind> <32 hex> topic=\"<topic>\" ...".
std::vector<std::string> spy_guids(const std::string& out, const std::string& kind,
                                   const std::string& topic) {
  std::vector<std::string> guids;
  const std::string head = kind + " ";
  const std::string tail = " topic=\"" + topic + "\"";
  for (std::size_t at = 0; (at = out.find(head, at)) != std::string::npos; at += head.size()) {
    if (at != 0 && out[at - 1] != '\n') continue;
    if (out.compare(at + head.size() + 32, tail.size(), tail) == 0)
      guids.push_back(out.substr(at + head.size(), 32));
  }
  return guids;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A Cyclone DDS writer and a Fast DDS reader meet the bridge's reader and writer; both spies run beside.
TEST(AdminDdsView, PeersAppearWithTheirMatchAndAreGoneWhenTheyLeave) {
  REQUIRE_PEERS();
  RUN_IN_PRIVATE_NETNS();
  Daemon daemon({{"ViewOut", "out"}, {"ViewIn", "in"}});
  ASSERT_TRUE(daemon.running()) << daemon.err();
  testing::BackgroundProcess cyclone_spy({peers::kCycloneSpy, "-T", "180"}, cyclone_options());
  testing::BackgroundProcess fastdds_spy({peers::kFastddsSpy, "-T", "180"}, fastdds_options());
  // Keeps writing (reliable, volatile) until it is killed.
  testing::BackgroundProcess cyclone_pub(
      {peers::kCyclonePub, "-t", "ViewOut", "-n", "100000", "-i", "500", "-w", "150", "-q"},
      cyclone_options());
  testing::BackgroundProcess fastdds_sub(
      {peers::kFastddsBlob, "sub", "-t", "ViewIn", "-n", "0", "-T", "180", "-q"}, fastdds_options());

  // The bridge's own endpoints, as /dds names them.
  json doc;
  ASSERT_TRUE(eventually(
      [&] {
        doc = daemon.dds();
        return !doc.is_null() && on_topic(doc["local"]["subscriptions"], "ViewOut").size() == 1 &&
               on_topic(doc["local"]["publications"], "ViewIn").size() == 1;
      },
      20s))
      << doc.dump();
  const std::string bridge_reader = on_topic(doc["local"]["subscriptions"], "ViewOut")[0]["guid"];
  const std::string bridge_writer = on_topic(doc["local"]["publications"], "ViewIn")[0]["guid"];
  EXPECT_TRUE(bridge_reader.starts_with(doc["participant"].get<std::string>().substr(0, 24)));

  // Both spies see the bridge's endpoints under the GUIDs /dds gives them.
  for (auto* spy : {&cyclone_spy, &fastdds_spy}) {
    EXPECT_TRUE(eventually(
        [&] {
          spy->collect_output();
          const std::string out = spy->current_out();
          return contains(spy_guids(out, "reader", "ViewOut"), bridge_reader) &&
                 contains(spy_guids(out, "writer", "ViewIn"), bridge_writer);
        },
        60s))
        << spy->current_out() << "\nbridge reader " << bridge_reader << " writer " << bridge_writer;
  }

  // The Cyclone writer and the Fast DDS reader appear matched with the bridge's endpoints.
  json cyclone_writer, fastdds_reader;
  ASSERT_TRUE(eventually(
      [&] {
        doc = daemon.dds();
        if (doc.is_null()) return false;
        const auto pubs = on_topic(doc["publications"], "ViewOut");
        const auto subs = on_topic(doc["subscriptions"], "ViewIn");
        if (pubs.size() != 1 || subs.size() != 1) return false;
        cyclone_writer = pubs[0];
        fastdds_reader = subs[0];
        return cyclone_writer["matched"] == true && fastdds_reader["matched"] == true;
      },
      90s))
      << doc.dump(1);
  EXPECT_EQ(cyclone_writer["type_name"], "peers::Blob");
  EXPECT_EQ(cyclone_writer["qos"]["reliability"], "reliable");
  EXPECT_EQ(cyclone_writer["qos"]["durability"], "volatile");
  // The minimal hash of peers::Blob as idlc computes it, which the writer announces with its type.
  EXPECT_EQ(cyclone_writer["type_hash"], "3290885a768be75a89cc4d7c8528");
  ASSERT_EQ(cyclone_writer["matches"].size(), 1u);
  EXPECT_EQ(cyclone_writer["matches"][0]["local"], bridge_reader);
  EXPECT_TRUE(cyclone_writer["reason"].is_null());
  ASSERT_EQ(fastdds_reader["matches"].size(), 1u);
  EXPECT_EQ(fastdds_reader["matches"][0]["local"], bridge_writer);
  EXPECT_EQ(fastdds_reader["qos"]["reliability"], "reliable");

  // Their participants are listed with their vendors and where they can be reached.
  const auto cyclone_participant = participant(doc, cyclone_writer["participant"]);
  ASSERT_TRUE(cyclone_participant) << doc.dump(1);
  EXPECT_EQ((*cyclone_participant)["vendor"], kCycloneVendor);
  EXPECT_EQ((*cyclone_participant)["vendor_name"], "Eclipse Cyclone DDS");
  EXPECT_FALSE((*cyclone_participant)["locators"].empty());
  EXPECT_FALSE((*cyclone_participant)["lease_duration_ns"].is_null());
  const auto fastdds_participant = participant(doc, fastdds_reader["participant"]);
  ASSERT_TRUE(fastdds_participant) << doc.dump(1);
  EXPECT_EQ((*fastdds_participant)["vendor"], kFastddsVendor);
  EXPECT_FALSE(doc["limits"]["truncated"].get<bool>());
  EXPECT_EQ(doc["limits"]["list_limit"], 256);

  // The peers' endpoints are the ones the other vendor's spy prints.
  const std::string cyclone_writer_guid = cyclone_writer["guid"];
  const std::string fastdds_reader_guid = fastdds_reader["guid"];
  EXPECT_TRUE(eventually(
      [&] {
        fastdds_spy.collect_output();
        cyclone_spy.collect_output();
        return contains(spy_guids(fastdds_spy.current_out(), "writer", "ViewOut"), cyclone_writer_guid) &&
               contains(spy_guids(cyclone_spy.current_out(), "reader", "ViewIn"), fastdds_reader_guid);
      },
      30s))
      << "fastdds_spy:\n"
      << fastdds_spy.current_out() << "\ndds_spy:\n"
      << cyclone_spy.current_out();

  // The Fast DDS reader says goodbye: its subscription and participant go at once.
  fastdds_sub.stop(SIGTERM, 20s);
  EXPECT_TRUE(eventually(
      [&] {
        doc = daemon.dds();
        return !doc.is_null() && on_topic(doc["subscriptions"], "ViewIn").empty() &&
               !participant(doc, fastdds_reader["participant"]);
      },
      60s))
      << doc.dump(1);

  // The Cyclone writer dies without a word: its lease runs out and takes the publication with it.
  cyclone_pub.stop(SIGKILL);
  EXPECT_TRUE(eventually(
      [&] {
        doc = daemon.dds();
        return !doc.is_null() && on_topic(doc["publications"], "ViewOut").empty() &&
               !participant(doc, cyclone_writer["participant"]);
      },
      90s, 500ms))
      << doc.dump(1);
  // The spies are still there: only those who left are gone.
  EXPECT_GE(doc["participants"].size(), 2u) << doc.dump(1);
  const auto local = on_topic(doc["local"]["subscriptions"], "ViewOut");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]["matched_writers"], 0);
}

// A best-effort Cyclone writer on a topic the bridge reads reliably stays unmatched, and /dds names the
// policy, as the daemon's log does.
TEST(AdminDdsView, APeerWithIncompatibleQosIsShownUnmatchedWithTheReason) {
  REQUIRE_PEERS();
  RUN_IN_PRIVATE_NETNS();
  Daemon daemon(std::vector<Topic>{{"ViewStrict", "out"}});
  ASSERT_TRUE(daemon.running()) << daemon.err();
  testing::BackgroundProcess pub({peers::kCyclonePub, "-t", "ViewStrict", "-b", "-n", "1", "-w", "150", "-q"},
                                 cyclone_options());
  json doc, writer;
  ASSERT_TRUE(eventually(
      [&] {
        doc = daemon.dds();
        if (doc.is_null()) return false;
        const auto pubs = on_topic(doc["publications"], "ViewStrict");
        if (pubs.size() != 1) return false;
        writer = pubs[0];
        return true;
      },
      60s))
      << doc.dump(1);
  EXPECT_EQ(writer["matched"], false);
  EXPECT_EQ(writer["reason"], "RELIABILITY");
  EXPECT_EQ(writer["qos"]["reliability"], "best_effort");
  ASSERT_EQ(writer["matches"].size(), 1u);
  EXPECT_EQ(writer["matches"][0]["matched"], false);
  EXPECT_EQ(writer["matches"][0]["reason"], "RELIABILITY");
  EXPECT_EQ(writer["matches"][0]["local"],
            on_topic(doc["local"]["subscriptions"], "ViewStrict").at(0)["guid"]);
  // The daemon's log names the same writer and policy.
  const std::string guid = writer["guid"];
  EXPECT_TRUE(daemon.process().wait_for_output(
      "remote writer " + guid.substr(0, 24) + "|" + guid.substr(24) + " not matched, policy RELIABILITY",
      30s))
      << daemon.err();
  pub.stop(SIGKILL);
}

}  // namespace
}  // namespace vorlane::bridge
