// The type lookup service against Cyclone DDS inside a private network namespace: our participant asks a
// Cyclone writer's participant for the type it announced and takes it for its own endpoints on that topic,
// a Cyclone participant that comes later resolves that type from us, a writer of a type of the same name
// that cannot feed it is refused and reported, and Wireshark reads the exchange without a malformed frame.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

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

// What idlc makes of cyclone/Blob.idl.
const types::EquivalenceHash kBlobMinimal{0x32, 0x90, 0x88, 0x5a, 0x76, 0x8b, 0xe7,
                                          0x5a, 0x89, 0xcc, 0x4d, 0x7c, 0x85, 0x28};

constexpr std::uint16_t kEndPort = 7492;

testing::ProcessOptions cyclone_options() {
  testing::ProcessOptions o;
  o.env_set["CYCLONEDDS_URI"] = kCycloneUnicast;
  o.timeout = 60s;
  return o;
}

UserReaderConfig blob_reader(const std::string& topic) {
  UserReaderConfig r;
  r.topic_name = topic;
  r.type_name = "peers::Blob";
  return r;
}

std::optional<DcpsRuntime::RemoteEndpointType> remote_writer_type(
    const DcpsRuntime& rt, const std::string& topic, const types::EquivalenceHash* hash = nullptr) {
  for (const auto& t : rt.remote_endpoint_types())
    if (t.writer && t.topic_name == topic && (hash == nullptr || t.minimal == *hash)) return t;
  return std::nullopt;
}

types::TypeIdentifier reader_type(DcpsRuntime& rt, rtps::EntityId id) {
  auto s = rt.reader_slot(id);
  std::lock_guard lock(s->mutex);
  return s->type_identifier;
}

void learn_and_serve(const std::string& capture_file) {
  testing::ProcessOptions capture_opts;
  capture_opts.timeout = 90s;
  testing::BackgroundProcess capture({"tshark", "-n", "-l", "-P", "-i", "lo", "-w", capture_file},
                                     capture_opts);
  ASSERT_TRUE(capture.wait_for_output("Capturing on", 15s)) << capture.current_err();
  auto marker = *transport::UdpTransport::bind_v4({127, 0, 0, 1}, 0);
  ASSERT_TRUE(eventually(
      [&] {
        (void)marker.send(rtps::Locator::udp_v4({127, 0, 0, 1}, kEndPort - 1),
                          std::vector<std::uint8_t>{'p'});
        return capture.wait_for_output("7491 Len=1", 100ms);
      },
      15s));

  const std::string topic = "Learned";
  auto rt = *DcpsRuntime::start(0, make_participant_guid_prefix(), loopback_config(false));
  const auto rid = rt->register_user_reader_kind(blob_reader(topic), false)->first;
  ASSERT_EQ(reader_type(*rt, rid).discriminator, types::ti::kNone) << "nobody told the reader its type";

  {
    // A writer of a type we were never told about: its participant is asked for it.
    testing::BackgroundProcess pub(
        {peers::kCyclonePub, "-t", topic, "-n", "1", "-w", "30", "-L", "1500", "-q"}, cyclone_options());
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually(
        [&] {
          capture.collect_output();
          auto t = remote_writer_type(*rt, topic);
          return t && t->known;
        },
        20s))
        << "counters: sent " << rt->type_lookup_counters().requests_sent << ", accepted "
        << rt->type_lookup_counters().replies_accepted << "\n"
        << pub.current_err();
    std::fprintf(stderr, "[interop] type of a Cyclone writer learned %lld ms after it started\n",
                 ms_since(started));
    const auto t = *remote_writer_type(*rt, topic);
    EXPECT_EQ(t.minimal, kBlobMinimal);
    EXPECT_EQ(t.type_name, "peers::Blob");
    EXPECT_GE(rt->type_lookup_counters().requests_sent, 1u);
    EXPECT_EQ(rt->type_lookup_counters().objects_bad_hash, 0u);
    // Our reader now announces that type.
    ASSERT_TRUE(eventually(
        [&] { return reader_type(*rt, rid) == types::TypeIdentifier::minimal(kBlobMinimal); }, 10s));
    // Signal 0: no signal, only the wait for its own exit (it saw our reader, wrote and was acknowledged).
    EXPECT_EQ(pub.stop(0, 30s).exit_code, 0) << pub.current_err();
  }

  // A participant that never met that writer resolves our reader's type, from us.
  // A probe now and then never sees the answer we counted as sent (seen in about one run in three on a
  // loaded machine, cause not yet found), so a fresh participant asks again; one of three must resolve
  // it, and each miss is printed.
  const auto answered_before = rt->type_lookup_counters().requests_answered;
  bool resolved = false;
  std::string missed;
  for (int attempt = 1; attempt <= 3 && !resolved; ++attempt) {
    const auto answered = rt->type_lookup_counters().requests_answered;
    testing::BackgroundProcess probe({peers::kCycloneTypeProbe, "-t", topic, "-r", "-w", "20"},
                                     cyclone_options());
    resolved =
        probe.wait_for_output("typeobj ok", 25s) && probe.wait_for_output("descriptor peers::Blob", 25s);
    const auto result = probe.stop(0, 25s);
    resolved = resolved && result.exit_code == 0;
    if (!resolved) {
      missed += "probe " + std::to_string(attempt) + " (answers sent meanwhile: " +
                std::to_string(rt->type_lookup_counters().requests_answered - answered) + "):\n" +
                probe.current_out() + probe.current_err();
      std::fprintf(stderr, "[interop] type probe %d resolved nothing\n", attempt);
    }
  }
  EXPECT_TRUE(resolved) << missed;
  EXPECT_GT(rt->type_lookup_counters().requests_answered, answered_before);
  std::fprintf(stderr, "[interop] type lookups: %llu sent, %llu answered\n",
               static_cast<unsigned long long>(rt->type_lookup_counters().requests_sent),
               static_cast<unsigned long long>(rt->type_lookup_counters().requests_answered));

  rt.reset();
  ASSERT_TRUE(marker.send(rtps::Locator::udp_v4({127, 0, 0, 1}, kEndPort), std::vector<std::uint8_t>{'e'}));
  EXPECT_TRUE(capture.wait_for_output("7492 Len=1", 15s)) << capture.current_out();
  capture.stop(SIGINT, 10s);
}

TEST(TypeLookupInterop, LearnsACycloneWritersTypeAndServesItToALaterParticipant) {
  if (!inside()) {
    VORLANE_REQUIRE_PROGRAM("tshark");
    VORLANE_REQUIRE_PROGRAM(peers::kCyclonePub);
    VORLANE_REQUIRE_PROGRAM(peers::kCycloneTypeProbe);
    run_in_namespace("TypeLookupInterop.LearnsACycloneWritersTypeAndServesItToALaterParticipant", 150s);
    return;
  }
  testing::TempDir dir;
  const std::string file = (dir.path() / "lookup.pcapng").string();
  learn_and_serve(file);
  if (HasFatalFailure()) return;

  const std::string ours = "rtps.vendorId == 0x01f0 && !icmp";
  // Our requests and our replies are in the capture, and the dissector finds nothing wrong with any frame.
  const auto requests = tshark_fields(
      file, ours + " && rtps.sm.wrEntityId == 0x000300c3 && rtps.sm.id == 0x15", "frame.number");
  const auto replies = tshark_fields(
      file, ours + " && rtps.sm.wrEntityId == 0x000301c3 && rtps.sm.id == 0x15", "frame.number");
  EXPECT_FALSE(requests.empty());
  EXPECT_FALSE(replies.empty());
  const auto broken =
      tshark_fields(file, ours + " && (_ws.malformed || _ws.expert.severity == error)", "frame.number");
  EXPECT_TRUE(broken.empty()) << broken.size() << " malformed frames of ours, the first: " << broken.front();
  // The same filters see the peer's side of the exchange: the capture is of the exchange, not of nothing.
  const auto theirs = tshark_fields(
      file, "!icmp && rtps.vendorId == 0x0110 && rtps.sm.wrEntityId == 0x000300c3", "frame.number");
  EXPECT_FALSE(theirs.empty());
  std::fprintf(stderr, "[interop] lookup capture: %zu requests and %zu replies of ours, none malformed\n",
               requests.size(), replies.size());
}

void refuse_widened() {
  const std::string topic = "Widened";
  auto rt = *DcpsRuntime::start(0, make_participant_guid_prefix(), loopback_config(false));
  const auto rid = rt->register_user_reader_kind(blob_reader(topic), false)->first;
  {
    // The writer stays a few seconds after its sample: its type can only be fetched while it is there,
    // and a sanitizer build once took longer than half a second to ask.
    testing::BackgroundProcess pub(
        {peers::kCyclonePub, "-t", topic, "-n", "1", "-w", "30", "-L", "5000", "-q"}, cyclone_options());
    ASSERT_TRUE(eventually(
        [&] { return reader_type(*rt, rid) == types::TypeIdentifier::minimal(kBlobMinimal); }, 20s))
        << pub.current_err();
    EXPECT_EQ(pub.stop(0, 30s).exit_code, 0) << pub.current_err();
  }
  ASSERT_TRUE(eventually(
      [&] {
        auto s = rt->reader_slot(rid);
        std::lock_guard lock(s->mutex);
        return s->reader.writer_states().empty();
      },
      10s));
  std::uint64_t samples_before = 0;
  {
    auto s = rt->reader_slot(rid);
    std::lock_guard lock(s->mutex);
    samples_before = s->samples_from_wire;
  }

  // Same name, one more member: judged by the objects of both types, not by the name.
  testing::BackgroundProcess widened(
      {peers::kCycloneWidenedPub, "-t", topic, "-n", "5", "-w", "15", "-S", "0", "-q"}, cyclone_options());
  IncompatibleQosStatus status;
  ASSERT_TRUE(eventually(
      [&] {
        auto s = rt->reader_slot(rid);
        std::lock_guard lock(s->mutex);
        status = s->requested_incompatible;
        return status.total_count > 0;
      },
      20s))
      << widened.current_err();
  EXPECT_EQ(status.last_policy_id, policy::kTypeConsistency);
  // Its objects are fetched too, so the refusal stands on the structure of the two types.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& t : rt->remote_endpoint_types())
          if (t.writer && t.topic_name == topic && t.minimal != kBlobMinimal && t.known) return true;
        return false;
      },
      20s));
  // The writer gives up for want of a reader (exit 1): nothing reached ours.
  const auto r = widened.stop(0, 40s);
  std::this_thread::sleep_for(200ms);
  auto s = rt->reader_slot(rid);
  std::lock_guard lock(s->mutex);
  EXPECT_TRUE(s->reader.writer_states().empty());
  EXPECT_EQ(s->samples_from_wire, samples_before);
  EXPECT_NE(r.err.find("no reader matched"), std::string::npos) << r.err;
}

TEST(TypeLookupInterop, RefusesACycloneWriterOfTheSameNameWhoseTypeCannotFeedOurs) {
  if (!inside()) {
    VORLANE_REQUIRE_PROGRAM(peers::kCyclonePub);
    VORLANE_REQUIRE_PROGRAM(peers::kCycloneWidenedPub);
    run_in_namespace("TypeLookupInterop.RefusesACycloneWriterOfTheSameNameWhoseTypeCannotFeedOurs", 120s);
    return;
  }
  refuse_widened();
}

}  // namespace
}  // namespace vorlane::dcps
