// Discovery against the Cyclone DDS and Fast DDS peer programs, inside a private network namespace:
// each side sees the other's participant and endpoints with the right topic, type and QoS, over
// unicast and over multicast on lo; peers that leave are forgotten (at once or after their lease);
// incompatible pairs are refused and reported by both sides; a restarted daemon is a new participant.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "netns_util.hpp"
#include "vorlane/testing/peers.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::dcps {
namespace {

using namespace netns;
namespace peers = testing::peers;

constexpr rtps::VendorId kCyclone{{0x01, 0x10}};
constexpr rtps::VendorId kFastdds{{0x01, 0x0F}};
constexpr int kShortLeaseSeconds = 3;

std::string guid_hex(const rtps::Guid& g) {
  const auto bytes = g.to_bytes();
  return hex(bytes);
}

std::string cyclone_uri(bool multicast, bool short_lease) {
  std::string discovery = short_lease ? "<Discovery><LeaseDuration>" + std::to_string(kShortLeaseSeconds) +
                                            "s</LeaseDuration><SPDPInterval>1s</SPDPInterval></Discovery>"
                                      : "";
  if (multicast)
    return "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\" "
           "multicast=\"true\"/></Interfaces></General>" +
           discovery + "</Domain></CycloneDDS>";
  return "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/>"
         "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
         "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>20</MaxAutoParticipantIndex>"
         "<Peers><Peer address=\"127.0.0.1\"/></Peers>" +
         (short_lease ? "<LeaseDuration>" + std::to_string(kShortLeaseSeconds) +
                            "s</LeaseDuration><SPDPInterval>1s</SPDPInterval>"
                      : std::string()) +
         "</Discovery></Domain></CycloneDDS>";
}

// A Fast DDS default profile: UDPv4 only (no shared memory, whose files outlive the namespace),
// unicast discovery to 127.0.0.1 or multicast on lo.
std::string fastdds_profile(bool multicast, bool short_lease) {
  std::string builtin = "<builtin>";
  if (short_lease)
    builtin += "<discovery_config><leaseDuration><sec>" + std::to_string(kShortLeaseSeconds) +
               "</sec></leaseDuration><leaseAnnouncement><sec>1</sec></leaseAnnouncement></discovery_config>";
  if (!multicast)
    builtin +=
        "<metatrafficUnicastLocatorList><locator><udpv4><address>127.0.0.1</address></udpv4></locator>"
        "</metatrafficUnicastLocatorList><initialPeersList><locator><udpv4><address>127.0.0.1</address>"
        "</udpv4></locator></initialPeersList>";
  builtin += "</builtin>";
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><dds><profiles><transport_descriptors>"
             "<transport_descriptor><transport_id>udp_lo</transport_id><type>UDPv4</type>"
             "<maxInitialPeersRange>20</maxInitialPeersRange>") +
         (multicast ? "" : "<interfaceWhiteList><address>127.0.0.1</address></interfaceWhiteList>") +
         "</transport_descriptor></transport_descriptors><participant profile_name=\"test\" "
         "is_default_profile=\"true\"><rtps><useBuiltinTransports>false</useBuiltinTransports>"
         "<userTransports><transport_id>udp_lo</transport_id></userTransports>" +
         builtin + "</rtps></participant></profiles></dds>";
}

struct Vendor {
  const char* name;
  rtps::VendorId id;
  std::vector<std::string> pub, sub, spy;
  bool fastdds;
};

Vendor cyclone() {
  return {"Cyclone DDS", kCyclone, {peers::kCyclonePub}, {peers::kCycloneSub}, {peers::kCycloneSpy}, false};
}
Vendor fastdds() {
  return {"Fast DDS",           kFastdds, {peers::kFastddsBlob, "pub"}, {peers::kFastddsBlob, "sub"},
          {peers::kFastddsSpy}, true};
}

// Environments for a vendor's peers: the profile file lives as long as the object.
class PeerEnv {
 public:
  PeerEnv(const Vendor& v, bool multicast) : vendor_(v), multicast_(multicast) {}
  testing::ProcessOptions options(bool short_lease = false) {
    testing::ProcessOptions o;
    o.timeout = 60s;
    if (vendor_.fastdds) {
      const std::string name = std::string(multicast_ ? "mc" : "uc") + (short_lease ? "-short" : "") + ".xml";
      o.env_set["FASTRTPS_DEFAULT_PROFILES_FILE"] =
          dir_.write(name, fastdds_profile(multicast_, short_lease));
    } else {
      o.env_set["CYCLONEDDS_URI"] = cyclone_uri(multicast_, short_lease);
    }
    return o;
  }

 private:
  Vendor vendor_;
  bool multicast_;
  testing::TempDir dir_;
};

std::vector<std::string> with(std::vector<std::string> base, std::initializer_list<std::string> more) {
  base.insert(base.end(), more);
  return base;
}

void require_peers(const Vendor& v) {
  VORLANE_REQUIRE_PROGRAM(v.pub[0]);
  VORLANE_REQUIRE_PROGRAM(v.sub[0]);
  VORLANE_REQUIRE_PROGRAM(v.spy[0]);
}

std::size_t participants_of(DcpsRuntime& rt, rtps::VendorId vendor, std::optional<int> lease_seconds = {}) {
  std::size_t n = 0;
  for (const auto& p : rt.discovered_participants())
    if (p.vendor_id == vendor && (!lease_seconds || p.lease_duration.seconds == *lease_seconds)) ++n;
  return n;
}

// The spy's line for one of our endpoints: "writer|reader <guid> topic=.. type=.. reliability=..
// durability=..".
std::string spy_line(const char* kind, const rtps::Guid& guid, const std::string& topic, bool reliable,
                     int durability) {
  return std::string(kind) + " " + guid_hex(guid) + " topic=\"" + topic +
         "\" type=\"peers::Blob\" reliability=" + (reliable ? "reliable" : "best-effort") +
         " durability=" + std::to_string(durability);
}

UserWriterConfig blob_writer(const std::string& topic, bool reliable, std::uint32_t durability) {
  UserWriterConfig w;
  w.topic_name = topic;
  w.type_name = "peers::Blob";
  w.reliable = reliable;
  w.durability = durability;
  return w;
}

UserReaderConfig blob_reader(const std::string& topic, bool reliable, std::uint32_t durability) {
  UserReaderConfig r;
  r.topic_name = topic;
  r.type_name = "peers::Blob";
  r.reliable = reliable;
  r.durability = durability;
  return r;
}

rtps::Guid endpoint_guid(const DcpsRuntime& rt, rtps::EntityId id) {
  return rtps::Guid{rt.guid_prefix(), id};
}

// Both sides see each other: our caches hold the peer's participants and endpoints, the peer's spy
// prints our participant and every endpoint with its QoS. In unicast mode also the two ways of
// leaving: a clean exit (forgotten at once) and a kill (forgotten after the peer's lease).
void see_each_other(const Vendor& v, bool multicast) {
  const std::string mode = multicast ? "multicast on lo" : "unicast";
  SCOPED_TRACE(std::string(v.name) + ", " + mode);
  PeerEnv env(v, multicast);
  const std::string topic = "Interop";
  testing::BackgroundProcess spy(with(v.spy, {"-T", "40"}), env.options());
  testing::BackgroundProcess sub(with(v.sub, {"-t", topic, "-n", "0", "-T", "40", "-q"}), env.options());
  // The writer that is killed announces a short lease, renewed every second.
  const auto pub_started = std::chrono::steady_clock::now();
  testing::BackgroundProcess pub(with(v.pub, {"-t", topic, "-n", "100000", "-i", "200", "-w", "40", "-q"}),
                                 env.options(!multicast));
  // A participant that is asked to leave (SIGTERM) and does so cleanly.
  testing::BackgroundProcess leaver(with(v.spy, {"-T", "40"}), env.options());

  const auto started = std::chrono::steady_clock::now();
  auto rt = *DcpsRuntime::start(0, make_participant_guid_prefix(), loopback_config(multicast));
  const auto durable = *rt->register_user_writer_kind(blob_writer(topic, true, 1), false);
  const auto fire_and_forget =
      *rt->register_user_writer_kind(blob_writer("InteropBestEffort", false, 0), false);
  const auto rid = rt->register_user_reader_kind(blob_reader(topic, true, 0), false)->first;

  ASSERT_TRUE(eventually(
      [&] {
        auto ws = rt->writer_slot(durable);
        auto rs = rt->reader_slot(rid);
        std::scoped_lock lock(ws->mutex, rs->mutex);
        return !ws->writer.reader_proxies().empty() && !rs->reader.writer_states().empty();
      },
      20s))
      << "participants seen: " << rt->discovered_participants().size() << "\nspy:\n"
      << spy.current_out();
  std::fprintf(stderr, "[interop] %s, %s: first match (our writer and reader both) after %lld ms\n", v.name,
               mode.c_str(), ms_since(started));

  // Our caches hold theirs, with the QoS they announced.
  EXPECT_TRUE(eventually([&] { return participants_of(*rt, v.id) >= 4; }, 10s));
  bool their_writer = false, their_reader = false;
  for (const auto& p : rt->discovered_publications())
    their_writer = their_writer || (p.topic_name == topic && p.type_name == "peers::Blob" &&
                                    p.reliability.kind == rtps::ReliabilityKind::Reliable &&
                                    p.durability == rtps::DurabilityKind::Volatile);
  for (const auto& s : rt->discovered_subscriptions())
    their_reader = their_reader || (s.topic_name == topic && s.type_name == "peers::Blob" &&
                                    s.reliability.kind == rtps::ReliabilityKind::Reliable);
  EXPECT_TRUE(their_writer);
  EXPECT_TRUE(their_reader);

  // Theirs holds ours.
  const std::string ours = "participant new " + hex(rt->guid_prefix().bytes) + "000001c1";
  const std::vector<std::string> expected = {
      ours,
      spy_line("writer", endpoint_guid(*rt, durable), topic, true, 1),
      spy_line("writer", endpoint_guid(*rt, fire_and_forget), "InteropBestEffort", false, 0),
      spy_line("reader", endpoint_guid(*rt, rid), topic, true, 0),
  };
  for (const auto& line : expected)
    EXPECT_TRUE(spy.wait_for_output(line, 10s)) << "missing: " << line << "\nspy:\n" << spy.current_out();
  if (multicast) return;

  // A clean exit: the peer says goodbye and is gone at once, well within its lease (10 s or more).
  ASSERT_TRUE(eventually([&] { return participants_of(*rt, v.id) == 4; }, 10s))
      << participants_of(*rt, v.id) << " participants of the peer";
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(leaver.stop(SIGTERM, 10s).exit_code, 0);
  EXPECT_TRUE(eventually([&] { return participants_of(*rt, v.id) == 3; }, 3s));
  std::fprintf(stderr, "[interop] %s: clean exit forgotten %lld ms after it was asked to leave\n", v.name,
               ms_since(asked));

  // A kill: no goodbye, so the lease decides. Still known well past its lease while alive, it was
  // renewing it (and we were taking the renewals).
  std::this_thread::sleep_until(pub_started + std::chrono::seconds(kShortLeaseSeconds) + 1500ms);
  ASSERT_EQ(participants_of(*rt, v.id, kShortLeaseSeconds), 1u);
  const auto killed = std::chrono::steady_clock::now();
  pub.stop(SIGKILL);
  ASSERT_TRUE(eventually([&] { return participants_of(*rt, v.id, kShortLeaseSeconds) == 0; }, 10s));
  const auto forgotten = ms_since(killed);
  std::fprintf(stderr, "[interop] %s: killed peer forgotten after %lld ms (lease %d s)\n", v.name, forgotten,
               kShortLeaseSeconds);
  EXPECT_GE(forgotten, 1000) << "a killed peer sends no goodbye; only its lease can end it";
  auto rs = rt->reader_slot(rid);
  std::lock_guard lock(rs->mutex);
  EXPECT_TRUE(rs->reader.writer_states().empty()) << "the killed writer's proxy stays";
}

void see_each_other(const Vendor& v) {
  if (!inside()) {
    require_peers(v);
    run_in_namespace(std::string("PeerDiscovery.") + (v.fastdds ? "FastDds" : "Cyclone") +
                     "SeesUsAndWeSeeIt");
    return;
  }
  for (bool multicast : {false, true}) {
    see_each_other(v, multicast);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(PeerDiscovery, CycloneSeesUsAndWeSeeIt) {
  see_each_other(cyclone());
}

TEST(PeerDiscovery, FastDdsSeesUsAndWeSeeIt) {
  see_each_other(fastdds());
}

// One refused pair per row, all at once on their own topics: our side reports the policy in the
// endpoint's incompatible-QoS status and as an event, the peer program prints its own report where
// its DDS reports one (partitions that differ are simply no match there), and nobody installs a proxy.
struct Refusal {
  const char* topic;
  bool our_writer;      // else our reader against their writer
  std::int32_t policy;  // what our side reports
  bool peer_reports;    // the peer's DDS counts it as incompatible QoS
  bool ours_reliable;
  std::uint32_t ours_durability;
  const char* ours_partition;
  std::vector<std::string> peer_args;
};

struct RecordingSink : foundation::Sink {
  std::mutex mutex;
  std::vector<foundation::Event> events;
  void record(foundation::Event e) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  bool has(const std::string& message, const std::string& topic, const std::string& policy) {
    std::lock_guard lock(mutex);
    for (const auto& e : events) {
      if (e.message != message) continue;
      bool t = false, p = false;
      for (const auto& [k, val] : e.attributes) {
        t = t || (k == "topic" && val == topic);
        p = p || (k == "policy" && val == policy);
      }
      if (t && p) return true;
    }
    return false;
  }
};

void refuse_incompatible(const Vendor& v) {
  SCOPED_TRACE(v.name);
  PeerEnv env(v, false);
  const std::vector<Refusal> rows = {
      {"RefuseDurabilityW", true, policy::kDurability, true, true, 0, nullptr, {"-l"}},
      {"RefuseReliabilityW", true, policy::kReliability, true, false, 0, nullptr, {}},
      {"RefusePartitionW", true, policy::kPartition, false, true, 0, "left", {"-P", "right"}},
      {"RefuseDurabilityR", false, policy::kDurability, true, true, 1, nullptr, {}},
      {"RefuseReliabilityR", false, policy::kReliability, true, true, 0, nullptr, {"-b"}},
  };
  std::vector<std::unique_ptr<testing::BackgroundProcess>> procs;
  for (const auto& row : rows) {
    auto argv = row.our_writer ? with(v.sub, {"-t", row.topic, "-n", "0", "-T", "30", "-q"})
                               : with(v.pub, {"-t", row.topic, "-n", "1", "-w", "30", "-q"});
    argv.insert(argv.end(), row.peer_args.begin(), row.peer_args.end());
    procs.push_back(std::make_unique<testing::BackgroundProcess>(argv, env.options()));
  }
  auto sink = std::make_shared<RecordingSink>();
  auto cfg = loopback_config(false);
  cfg.sink = sink;
  auto rt = *DcpsRuntime::start(0, make_participant_guid_prefix(), cfg);
  std::vector<rtps::EntityId> ids;
  for (const auto& row : rows) {
    if (row.our_writer) {
      auto w = blob_writer(row.topic, row.ours_reliable, row.ours_durability);
      if (row.ours_partition) w.partition = {row.ours_partition};
      ids.push_back(*rt->register_user_writer_kind(w, false));
    } else {
      ids.push_back(
          rt->register_user_reader_kind(blob_reader(row.topic, row.ours_reliable, row.ours_durability), false)
              ->first);
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.topic);
    const std::string name(policy_name(row.policy));
    IncompatibleQosStatus status;
    const bool reported = eventually(
        [&] {
          if (row.our_writer) {
            auto s = rt->writer_slot(ids[i]);
            std::lock_guard lock(s->mutex);
            status = s->offered_incompatible;
          } else {
            auto s = rt->reader_slot(ids[i]);
            std::lock_guard lock(s->mutex);
            status = s->requested_incompatible;
          }
          return status.total_count > 0;
        },
        15s);
    ASSERT_TRUE(reported) << "peer:\n" << procs[i]->current_err();
    EXPECT_EQ(status.last_policy_id, row.policy);
    EXPECT_TRUE(sink->has(row.our_writer ? "qos.incompatible.offered" : "qos.incompatible.requested",
                          row.topic, name));
    if (row.peer_reports) {
      const std::string said = "incompatible qos policy=" + std::to_string(row.policy);
      EXPECT_TRUE(procs[i]->wait_for_output(said, 10s)) << procs[i]->current_err();
    }
  }
  // Nobody matched: not we, and not the peer (its programs say "matched" at the first match).
  std::this_thread::sleep_for(500ms);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].topic);
    if (rows[i].our_writer) {
      auto s = rt->writer_slot(ids[i]);
      std::lock_guard lock(s->mutex);
      EXPECT_TRUE(s->writer.reader_proxies().empty());
    } else {
      auto s = rt->reader_slot(ids[i]);
      std::lock_guard lock(s->mutex);
      EXPECT_TRUE(s->reader.writer_states().empty());
    }
    EXPECT_EQ(procs[i]->current_err().find(": matched "), std::string::npos) << procs[i]->current_err();
  }
}

void refuse_incompatible_in_namespace(const Vendor& v) {
  if (!inside()) {
    require_peers(v);
    run_in_namespace(std::string("PeerDiscovery.") + (v.fastdds ? "FastDds" : "Cyclone") +
                     "AndWeRefuseIncompatiblePairs");
    return;
  }
  refuse_incompatible(v);
}

TEST(PeerDiscovery, CycloneAndWeRefuseIncompatiblePairs) {
  refuse_incompatible_in_namespace(cyclone());
}

TEST(PeerDiscovery, FastDdsAndWeRefuseIncompatiblePairs) {
  refuse_incompatible_in_namespace(fastdds());
}

// A daemon that is killed and started again within its lease (100 s) comes back under a new GUID
// prefix, so the peer takes it for a new participant and learns its endpoints afresh instead of
// discarding its announcements as old news.
void restart_daemon(const Vendor& v) {
  SCOPED_TRACE(v.name);
  PeerEnv env(v, false);
  testing::BackgroundProcess spy(with(v.spy, {"-T", "40"}), env.options());
  testing::TempDir dir;
  const std::string config = dir.write("bridge.yaml",
                                       "coap:\n  bind: \"127.0.0.1:5683\"\n"
                                       "topics:\n"
                                       "  - dds_name: Restarted\n"
                                       "    dds_type: peers::Blob\n"
                                       "    coap_uri_path: restarted\n"
                                       "    direction: bidir\n");
  testing::ProcessOptions daemon_opts;
  daemon_opts.timeout = 60s;
  daemon_opts.env_set["VORLANE_PEERS"] = "127.0.0.1";
  const std::vector<std::string> argv = {testing::binary_path("coap-bridge/vorlane-coap-bridged"), "--config",
                                         config};
  // Our prefix carries the process id in bytes 4-7: that is how the spy's lines are told apart.
  auto seen_prefix = [&](pid_t pid) -> std::optional<std::string> {
    char p[9];
    std::snprintf(p, sizeof p, "%08x", static_cast<unsigned>(pid));
    const std::string out = spy.current_out();
    const std::string head = "participant new ";
    for (auto at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
      const std::string guid = out.substr(at + head.size(), 32);
      if (guid.size() == 32 && guid.compare(8, 8, p) == 0 && guid.ends_with("000001c1"))
        return guid.substr(0, 24);
    }
    return std::nullopt;
  };
  auto endpoints_seen = [&](const std::string& prefix) {
    const std::string out = spy.current_out();
    return out.find("writer " + prefix) != std::string::npos &&
           out.find("reader " + prefix) != std::string::npos;
  };

  std::string first;
  {
    testing::BackgroundProcess daemon(argv, daemon_opts);
    ASSERT_TRUE(daemon.wait_for_output("[vorlane-coap-bridged] running", 10s)) << daemon.current_err();
    ASSERT_TRUE(eventually([&] { return seen_prefix(daemon.pid()).has_value(); }, 15s)) << spy.current_out();
    first = *seen_prefix(daemon.pid());
    ASSERT_TRUE(eventually([&] { return endpoints_seen(first); }, 10s)) << spy.current_out();
    daemon.stop(SIGKILL);  // no goodbye: the peer still holds it, lease running
  }
  const auto restarted = std::chrono::steady_clock::now();
  testing::BackgroundProcess daemon(argv, daemon_opts);
  ASSERT_TRUE(daemon.wait_for_output("[vorlane-coap-bridged] running", 10s)) << daemon.current_err();
  ASSERT_TRUE(eventually([&] { return seen_prefix(daemon.pid()).has_value(); }, 15s)) << spy.current_out();
  const std::string second = *seen_prefix(daemon.pid());
  EXPECT_NE(first, second);
  EXPECT_TRUE(eventually([&] { return endpoints_seen(second); }, 10s)) << spy.current_out();
  std::fprintf(stderr,
               "[interop] %s: restarted daemon seen as a new participant with its endpoints after %lld ms\n",
               v.name, ms_since(restarted));
  // Within the lease the old participant has not said goodbye, so the peer has not dropped it yet.
  EXPECT_EQ(spy.current_out().find("participant gone " + first), std::string::npos);
  daemon.stop(SIGTERM);
}

TEST(PeerDiscovery, RestartedDaemonIsANewParticipant) {
  if (!inside()) {
    require_peers(cyclone());
    require_peers(fastdds());
    run_in_namespace("PeerDiscovery.RestartedDaemonIsANewParticipant");
    return;
  }
  for (const Vendor& v : {cyclone(), fastdds()}) {
    restart_daemon(v);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace vorlane::dcps

namespace vorlane::dcps {
namespace {

// Batched writes leave as datagrams that hold many samples, with the receiver state reset between the
// messages they were made of: each vendor's reader must take every sample once, in order.
void batched_burst_reaches(const Vendor& v) {
  SCOPED_TRACE(v.name);
  constexpr int kSamples = 3000;
  PeerEnv env(v, false);
  auto opts = env.options();
  opts.timeout = 90s;
  testing::BackgroundProcess sub(with(v.sub, {"-t", "Batched", "-n", std::to_string(kSamples), "-T", "60"}),
                                 opts);
  RuntimeConfig cfg = loopback_config(false);
  cfg.write_batch = true;
  auto rt = *DcpsRuntime::start(0, make_participant_guid_prefix(), cfg);
  UserWriterConfig w;
  w.topic_name = "Batched";
  w.type_name = "peers::Blob";
  // Deep enough that no sample leaves the history before the reader has it.
  w.history_depth = kSamples;
  const auto wid = *rt->register_user_writer_kind(w, false);
  auto slot = rt->writer_slot(wid);
  ASSERT_TRUE(eventually(
      [&] {
        sub.collect_output();
        std::lock_guard lock(slot->mutex);
        return !slot->writer.reader_proxies().empty();
      },
      30s))
      << sub.current_err();
  // A reader matched on our side may not have matched us yet on its own.
  ASSERT_TRUE(sub.wait_for_output("matched", 20s)) << sub.current_err();
  for (std::uint32_t i = 0; i < kSamples; ++i) {
    ASSERT_TRUE(rt->write_user_sample(wid, numbered_blob(i)));
  }
  const auto last = "len=4 " + std::string("00000bb7");
  EXPECT_TRUE(eventually(
      [&] {
        sub.collect_output();
        return sub.current_out().find(last) != std::string::npos;
      },
      60s))
      << sub.current_out().substr(0, 2000) << sub.current_err();
  const auto out = sub.stop(SIGINT).out;
  std::istringstream lines(out);
  int next = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("recv ", 0) != 0) continue;
    char want[9];
    std::snprintf(want, sizeof want, "%08x", static_cast<unsigned>(next));
    ASSERT_NE(line.find(std::string("len=4 ") + want), std::string::npos)
        << "sample " << next << ": " << line;
    ++next;
  }
  EXPECT_EQ(next, kSamples);
}

TEST(PeerSamples, CycloneAndFastDdsTakeEverySampleOfABatchedBurstInOrder) {
  if (!inside()) {
    VORLANE_REQUIRE_PROGRAM(peers::kCycloneSub);
    VORLANE_REQUIRE_PROGRAM(peers::kFastddsBlob);
    run_in_namespace("PeerSamples.CycloneAndFastDdsTakeEverySampleOfABatchedBurstInOrder", 180s);
    return;
  }
  batched_burst_reaches(cyclone());
  batched_burst_reaches(fastdds());
}

}  // namespace
}  // namespace vorlane::dcps
