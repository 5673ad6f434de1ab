// The type lookup service against Fast DDS 2.9 with its lookup client and server switched on, inside a
// private network namespace. Fast DDS announces the four lookup endpoints, but the TypeInformation its
// endpoints carry is an encapsulated classic-CDR value rather than the plain XCDR2 one, and its lookup
// messages are classic CDR too. We neither ask it for a type nor get asked by it in a form either side
// understands; what has to hold is that our side stays well: its endpoints are still discovered,
// matched by name (also once our reader knows its own type from another peer) and samples flow both ways.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include "netns_util.hpp"
#include "vorlane/testing/peers.hpp"
#include "vorlane/testing/temp.hpp"
#include "vorlane/testing/tshark.hpp"
#include "vorlane/transport/udp_transport.hpp"

namespace vorlane::dcps {
namespace {

using ::vorlane::testing::tshark_fields;

using namespace netns;
namespace peers = testing::peers;

constexpr rtps::VendorId kFastdds{{0x01, 0x0F}};
constexpr std::uint32_t kLookupBits =
    rtps::builtin_endpoint::kTypeLookupRequestWriter | rtps::builtin_endpoint::kTypeLookupRequestReader |
    rtps::builtin_endpoint::kTypeLookupReplyWriter | rtps::builtin_endpoint::kTypeLookupReplyReader;
// What idlc makes of cyclone/Blob.idl.
const types::EquivalenceHash kCycloneBlobMinimal{0x32, 0x90, 0x88, 0x5a, 0x76, 0x8b, 0xe7,
                                                 0x5a, 0x89, 0xcc, 0x4d, 0x7c, 0x85, 0x28};
constexpr const char* kCycloneBlobHashes = "3290885a768be75a89cc4d7c8528,4a745190edca8e3a79649da2432a";
constexpr std::uint16_t kEndPort = 7494;

// UDPv4 on 127.0.0.1 only (no shared memory), unicast discovery to 127.0.0.1.
constexpr const char* kFastddsProfile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><dds><profiles><transport_descriptors>"
    "<transport_descriptor><transport_id>udp_lo</transport_id><type>UDPv4</type>"
    "<maxInitialPeersRange>20</maxInitialPeersRange><interfaceWhiteList><address>127.0.0.1</address>"
    "</interfaceWhiteList></transport_descriptor></transport_descriptors><participant profile_name=\"t\" "
    "is_default_profile=\"true\"><rtps><useBuiltinTransports>false</useBuiltinTransports><userTransports>"
    "<transport_id>udp_lo</transport_id></userTransports><builtin><metatrafficUnicastLocatorList><locator>"
    "<udpv4><address>127.0.0.1</address></udpv4></locator></metatrafficUnicastLocatorList>"
    "<initialPeersList><locator><udpv4><address>127.0.0.1</address></udpv4></locator></initialPeersList>"
    "</builtin></rtps></participant></profiles></dds>";

// A peers::Blob as our writer hands it over: the octet count, then the octets.
std::vector<std::uint8_t> blob(std::initializer_list<std::uint8_t> octets) {
  const auto n = static_cast<std::uint32_t>(octets.size());
  std::vector<std::uint8_t> b;
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
  for (auto o : octets) b.push_back(o);
  return b;
}

types::TypeIdentifier endpoint_type(DcpsRuntime& rt, rtps::EntityId id, bool writer) {
  if (writer) {
    auto s = rt.writer_slot(id);
    std::lock_guard lock(s->mutex);
    return s->type_identifier;
  }
  auto s = rt.reader_slot(id);
  std::lock_guard lock(s->mutex);
  return s->type_identifier;
}

// Takes the samples that start with `prefix` (our reader also has our own writer's) until `count` have
// come or the time is up; each as hex without its encapsulation.
std::vector<std::string> receive(SampleReceiver& rx, std::size_t count, std::chrono::milliseconds limit,
                                 const std::string& prefix) {
  std::vector<std::string> got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < count && std::chrono::steady_clock::now() < end) {
    UserSample s;
    if (rx.recv_timeout(100ms, s) != SampleReceiver::Status::Sample) continue;
    if (auto h = hex(s.payload()); h.starts_with(prefix)) got.push_back(std::move(h));
  }
  return got;
}

class FastddsLookup {
 public:
  FastddsLookup() {
    options_.env_set["FASTRTPS_DEFAULT_PROFILES_FILE"] = dir_.write("fastdds.xml", kFastddsProfile);
    options_.timeout = 60s;
    cyclone_.env_set["CYCLONEDDS_URI"] = kCycloneUnicast;
    cyclone_.timeout = 60s;
  }
  const testing::ProcessOptions& fastdds() const { return options_; }
  const testing::ProcessOptions& cyclone() const { return cyclone_; }
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
  testing::ProcessOptions options_;
  testing::ProcessOptions cyclone_;
};

std::int32_t refusals(DcpsRuntime& rt, rtps::EntityId reader) {
  auto s = rt.reader_slot(reader);
  std::lock_guard lock(s->mutex);
  return s->requested_incompatible.total_count;
}

std::optional<rtps::PublicationBuiltinTopicData> fastdds_publication(const DcpsRuntime& rt,
                                                                     const std::string& topic) {
  for (const auto& p : rt.discovered_publications())
    if (p.topic_name == topic && p.endpoint_guid.prefix.bytes[0] == 0x01 &&
        p.endpoint_guid.prefix.bytes[1] == 0x0f)
      return p;
  return std::nullopt;
}

// Three samples of a Fast DDS writer reach `rx`: "fa57" + its sample number, as its DynamicType writes
// a peers::Blob (classic CDR: the octet count, then the octets). `meanwhile` runs while it is still there.
void fastdds_writer_reaches(
    const FastddsLookup& env, SampleReceiver& rx, const std::string& topic,
    const std::function<void()>& meanwhile = [] {}) {
  testing::BackgroundProcess pub({peers::kFastddsTyped, "pub", "-t", topic, "-n", "3", "-p", "hex:fa57", "-w",
                                  "30", "-S", "1000", "-L", "1000"},
                                 env.fastdds());
  const auto got = receive(rx, 3, 30s, "03000000fa57");
  ASSERT_EQ(got.size(), 3u) << pub.current_out() << pub.current_err();
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(got[i].starts_with("03000000fa570" + std::to_string(i))) << got[i];
  meanwhile();
  EXPECT_EQ(pub.stop(0, 30s).exit_code, 0) << pub.current_err();
}

// A Fast DDS reader of its own peers::Blob takes two samples of our writer.
void fastdds_reader_takes(DcpsRuntime& rt, const FastddsLookup& env, rtps::EntityId writer,
                          const std::string& topic, std::uint8_t first) {
  testing::BackgroundProcess sub({peers::kFastddsTyped, "sub", "-t", topic, "-n", "2", "-T", "40"},
                                 env.fastdds());
  // Its reader has matched our writer, and our writer that reader.
  ASSERT_TRUE(sub.wait_for_output("matched 1 writer", 30s)) << sub.current_err();
  ASSERT_TRUE(eventually(
      [&] {
        auto s = rt.writer_slot(writer);
        std::lock_guard lock(s->mutex);
        return !s->writer.reader_proxies().empty();
      },
      20s));
  ASSERT_TRUE(rt.write_user_sample(writer, blob({0xca, 0xfe, first})));
  ASSERT_TRUE(rt.write_user_sample(writer, blob({0xca, 0xfe, static_cast<std::uint8_t>(first + 1)})));
  char line[64];
  std::snprintf(line, sizeof line, "recv 1 len=3 cafe%02x", first + 1);
  EXPECT_TRUE(sub.wait_for_output(line, 30s)) << sub.current_out() << sub.current_err();
  std::snprintf(line, sizeof line, "recv 0 len=3 cafe%02x", first);
  EXPECT_NE(sub.current_out().find(line), std::string::npos) << sub.current_out();
  EXPECT_EQ(sub.stop(0, 30s).exit_code, 0) << sub.current_err();
}

void talk_to_fastdds(const FastddsLookup& env, const std::string& capture_file) {
  testing::ProcessOptions capture_opts;
  capture_opts.timeout = 150s;
  testing::BackgroundProcess capture({"tshark", "-n", "-l", "-P", "-i", "lo", "-w", capture_file},
                                     capture_opts);
  ASSERT_TRUE(capture.wait_for_output("Capturing on", 15s)) << capture.current_err();
  auto marker = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
  ASSERT_TRUE(eventually(
      [&] {
        (void)marker.send(rtps::Locator::udp_v4({127, 0, 0, 1}, kEndPort - 1),
                          std::vector<std::uint8_t>{'p'});
        return capture.wait_for_output("7493 Len=1", 100ms);
      },
      15s));

  const std::string topic = "FastTyped";
  auto rt = *DcpsRuntime::start(0, make_participant_guid_prefix(), loopback_config(false));
  UserReaderConfig rc;
  rc.topic_name = topic;
  rc.type_name = "peers::Blob";
  auto [rid, rx] = *rt->register_user_reader_kind(rc, false);
  UserWriterConfig wc;
  wc.topic_name = topic;
  wc.type_name = "peers::Blob";
  // Fast DDS's DynamicType reader announces no representation, i.e. classic CDR alone, and drops the
  // XCDR2 samples our default offer would send it after matching.
  wc.data_representation = std::vector<std::int16_t>{rtps::data_representation::kXcdr1};
  const auto wid = *rt->register_user_writer_kind(wc, false);

  // 1. A Fast DDS writer announcing its type: matched by name, its samples arrive, nothing is asked of it.
  {
    SCOPED_TRACE("Fast DDS writer, our reader without a type");
    fastdds_writer_reaches(env, rx, topic, [&] {
      bool lookup_endpoints = false;
      for (const auto& p : rt->discovered_participants())
        if (p.vendor_id == kFastdds) lookup_endpoints = (p.builtin_endpoint_set & kLookupBits) == kLookupBits;
      EXPECT_TRUE(lookup_endpoints) << "its participant announces the four lookup endpoints";
      const auto pub = fastdds_publication(*rt, topic);
      ASSERT_TRUE(pub && pub->type_information) << "its writer announces a TypeInformation";
      const std::string info = hex(*pub->type_information);
      std::fprintf(stderr, "[interop] Fast DDS announced type information %s\n", info.c_str());
      // ... behind a CDR_LE header, naming its minimal hash in classic CDR: none of ours to ask for.
      EXPECT_TRUE(info.starts_with("00010000f1")) << info;
      EXPECT_EQ(announced_minimal_type(*pub->type_information).discriminator, types::ti::kNone);
      for (const auto& t : rt->remote_endpoint_types()) EXPECT_NE(t.topic_name, topic);
    });
    EXPECT_EQ(rt->type_lookup_counters().requests_sent, 0u);
    EXPECT_EQ(endpoint_type(*rt, rid, false).discriminator, types::ti::kNone);
  }
  // 2. Our writer's samples reach a Fast DDS reader of its DynamicType.
  {
    SCOPED_TRACE("our writer without a type, Fast DDS reader");
    fastdds_reader_takes(*rt, env, wid, topic, 0x01);
  }
  // 3. Our endpoints learn the topic's type from a Cyclone writer, and announce it from then on.
  {
    testing::BackgroundProcess pub(
        {peers::kCyclonePub, "-t", topic, "-n", "1", "-w", "30", "-L", "1000", "-q"}, env.cyclone());
    ASSERT_TRUE(eventually(
        [&] {
          return endpoint_type(*rt, rid, false) == types::TypeIdentifier::minimal(kCycloneBlobMinimal) &&
                 endpoint_type(*rt, wid, true) == types::TypeIdentifier::minimal(kCycloneBlobMinimal);
        },
        30s))
        << pub.current_err();
    EXPECT_EQ(receive(rx, 1, 20s, "0400000000010203").size(), 1u);
    EXPECT_EQ(pub.stop(0, 30s).exit_code, 0) << pub.current_err();
  }
  const auto learned = rt->type_lookup_counters();
  EXPECT_GE(learned.replies_accepted, 1u);
  // 4. Fast DDS as a client. Its participant is never told about our endpoints' TypeInformation (the
  // listener line "typeinfo" stays away), so it is made to ask for that type by its hashes: the
  // request reaches us in its dialect and is counted and left unanswered, and Fast DDS stays without it.
  {
    SCOPED_TRACE("Fast DDS asks us");
    testing::BackgroundProcess ask(
        {peers::kFastddsTyped, "discover", "-t", topic, "-i", kCycloneBlobHashes, "-T", "30"}, env.fastdds());
    EXPECT_TRUE(eventually(
        [&] { return rt->type_lookup_counters().requests_undecodable > learned.requests_undecodable; }, 30s))
        << ask.current_out() << ask.current_err();
    const auto r = ask.stop(SIGTERM, 30s);
    std::fprintf(stderr, "[interop] Fast DDS asking for our type:\n%s%s", r.out.c_str(), r.err.c_str());
    EXPECT_EQ(r.out.find("resolved"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("typeinfo"), std::string::npos)
        << "Fast DDS now reads our TypeInformation: see what it asks with it\n"
        << r.out;
    const auto after = rt->type_lookup_counters();
    EXPECT_EQ(after.requests_answered, learned.requests_answered);
    std::fprintf(stderr, "[interop] Fast DDS requests refused as undecodable: %llu\n",
                 static_cast<unsigned long long>(after.requests_undecodable - learned.requests_undecodable));
  }
  // 5. Our reader now knows its type and checks type consistency; Fast DDS's writer still announces none
  // it can read, so the name decides, as before, and the samples arrive.
  {
    SCOPED_TRACE("Fast DDS writer, our reader with a type");
    const auto refused = refusals(*rt, rid);
    fastdds_writer_reaches(env, rx, topic);
    EXPECT_EQ(refusals(*rt, rid), refused);
    EXPECT_EQ(endpoint_type(*rt, rid, false), types::TypeIdentifier::minimal(kCycloneBlobMinimal));
  }
  // 6. Fast DDS's reader takes our writer, which now announces a type of another hash than its own.
  {
    SCOPED_TRACE("our writer with a type, Fast DDS reader");
    fastdds_reader_takes(*rt, env, wid, topic, 0x03);
  }
  const auto c = rt->type_lookup_counters();
  EXPECT_EQ(c.objects_bad_hash, 0u);
  EXPECT_EQ(c.replies_dropped, 0u) << "Fast DDS was never asked, so nothing came back from it";
  std::fprintf(
      stderr, "[interop] lookups: %llu sent, %llu replies accepted, %llu answered, %llu undecodable\n",
      static_cast<unsigned long long>(c.requests_sent), static_cast<unsigned long long>(c.replies_accepted),
      static_cast<unsigned long long>(c.requests_answered),
      static_cast<unsigned long long>(c.requests_undecodable));

  rt.reset();
  ASSERT_TRUE(marker.send(rtps::Locator::udp_v4({127, 0, 0, 1}, kEndPort), std::vector<std::uint8_t>{'e'}));
  EXPECT_TRUE(capture.wait_for_output("7494 Len=1", 15s)) << capture.current_out();
  capture.stop(SIGINT, 10s);
}

TEST(TypeLookupFastDds, KeepsMatchingByNameWhereFastDdsSpeaksItsOwnDialect) {
  if (!inside()) {
    VORLANE_REQUIRE_PROGRAM("tshark");
    VORLANE_REQUIRE_PROGRAM(peers::kFastddsTyped);
    VORLANE_REQUIRE_PROGRAM(peers::kCyclonePub);
    run_in_namespace("TypeLookupFastDds.KeepsMatchingByNameWhereFastDdsSpeaksItsOwnDialect", 180s);
    return;
  }
  FastddsLookup env;
  const std::string file = (env.dir().path() / "lookup.pcapng").string();
  talk_to_fastdds(env, file);
  if (HasFatalFailure()) return;

  const std::string fastdds = "!icmp && rtps.vendorId == 0x010f";
  // Its writer's publication carries the TypeInformation and both older type parameters.
  for (const char* pid : {"0x0069", "0x0072", "0x0075"})
    EXPECT_FALSE(tshark_fields(file,
                               fastdds + " && rtps.sm.wrEntityId == 0x000003c2 && rtps.param.id == " + pid,
                               "frame.number")
                     .empty())
        << "parameter " << pid;
  // Its requests are on the wire, sent to us; no reply of ours went to it.
  const auto requests = tshark_fields(
      file, fastdds + " && rtps.sm.wrEntityId == 0x000300c3 && rtps.sm.id == 0x15", "udp.dstport");
  EXPECT_FALSE(requests.empty());
  const std::string ours = "!icmp && rtps.vendorId == 0x01f0";
  const auto broken =
      tshark_fields(file, ours + " && (_ws.malformed || _ws.expert.severity == error)", "frame.number");
  EXPECT_TRUE(broken.empty()) << broken.size() << " malformed frames of ours, the first: " << broken.front();
  std::fprintf(stderr, "[interop] Fast DDS lookup requests in the capture: %zu\n", requests.size());
}

}  // namespace
}  // namespace vorlane::dcps
