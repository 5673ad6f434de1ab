/*
 * Tests MessageReceiver, which walks a datagram submessage by submessage, keeps receiver state set
 * by INFO_* submessages and hands each interpreting submessage addressed to the local prefix to a
 * callback with that state; and EndpointTable, which routes those submessages to registered
 * endpoints by entity id. Helpers build datagrams from a header and hand-made or encoder-built
 * submessages, describe() renders what the callback saw as one line, and table-driven cases
 * compare those lines with the accepted, not-for-us, malformed and unknown counts. A replaced
 * global operator new counts allocations per thread, and fixture and fuzz-seed files tie the
 * receiver to decode_datagram and to the encoders.
 */
#include "vorlane/rtps/message_receiver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <thread>

#include "submessage_decoder.hpp"
#include "test_support.hpp"
#include "vorlane/rtps/message_builder.hpp"

// Counts heap allocations made on a thread that asked for it, to hold the receiver to its promise of
// reading datagrams without allocating.
namespace {
// Set only around the calls being measured, and thread_local so allocations by other threads, or
// by gtest between the measured calls, are not counted.
thread_local bool g_count_allocations = false;
thread_local std::size_t g_allocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  if (g_count_allocations) ++g_allocations;
  // malloc(0) may return null, so a zero-size request asks for one byte and null can only mean
  // failure.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  // Array new goes through the counting scalar new, so each array allocation is counted once.
  return ::operator new(n);
}
// Kept out of line: inlined into a caller, the compiler would see free() on what operator new returned.
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p) noexcept {
  std::free(p);
}
// Sized deletes ignore the size because free needs only the pointer.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace vorlane::rtps {
namespace {

using namespace test;

const GuidPrefix kOwn = prefix("0f0102030405060708090a0b");
const GuidPrefix kPeer = prefix("a1a2a3a4a5a6a7a8a9aaabac");
const GuidPrefix kRelayed = prefix("b1b2b3b4b5b6b7b8b9babbbc");
const GuidPrefix kSomeoneElse = prefix("c1c2c3c4c5c6c7c8c9cacbcc");
const EntityId kReader = entity_ids::make(0, 0, 1, EntityKind::UserReaderNoKey);
const EntityId kReader2 = entity_ids::make(0, 0, 2, EntityKind::UserReaderWithKey);
const EntityId kWriter = entity_ids::make(0, 0, 3, EntityKind::UserWriterNoKey);

// Defaults to version 2.5 with kPeer as the sender's prefix and kOwnVendorId as vendor; other
// versions serve the header-rejection cases.
Bytes header(std::uint8_t major = 2, std::uint8_t minor = 5) {
  Bytes b;
  RtpsHeader{{major, minor}, kOwnVendorId, kPeer}.write_to(b);
  return b;
}

// Frames one submessage as id, flags, 16-bit length, body; flag bit 0 makes the length
// little-endian, and len overrides the real body size to forge bad lengths.
Bytes sub(std::uint8_t id, std::uint8_t flags, const Bytes& body, std::optional<std::uint16_t> len = {}) {
  Bytes b{id, flags};
  wire::put_u16(b, len.value_or(static_cast<std::uint16_t>(body.size())), flags & 1);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The writer entity {0,0,9} is the same in every helper, so routing cases vary only the reader id;
// the payload is data_size bytes behind a little-endian CDR encapsulation.
Bytes data(std::int64_t sn, EntityId reader = kReader, std::size_t data_size = 8) {
  DataSubmessage d;
  d.reader_id = reader;
  d.writer_id = entity_ids::make(0, 0, 9, EntityKind::UserWriterNoKey);
  d.writer_sn = SequenceNumber{sn};
  d.serialized_payload = SharedBytes(build_padded_payload(encapsulation::kCdrLe, Bytes(data_size, 0x5A)));
  // write_body(true) encodes little-endian and returns the flags, so sub() writes the length in
  // the matching byte order.
  const auto e = d.write_body(true);
  return sub(submessage_id::kData, e.flags, e.body);
}

Bytes heartbeat(std::int64_t last, EntityId reader = kReader) {
  HeartbeatSubmessage hb;
  hb.reader_id = reader;
  hb.writer_id = entity_ids::make(0, 0, 9, EntityKind::UserWriterNoKey);
  hb.last_sn = SequenceNumber{last};
  const auto e = hb.write_body(true);
  return sub(submessage_id::kHeartbeat, e.flags, e.body);
}

Bytes gap(std::int64_t start) {
  GapSubmessage g;
  g.reader_id = kReader;
  g.writer_id = entity_ids::make(0, 0, 9, EntityKind::UserWriterNoKey);
  g.gap_start = SequenceNumber{start};
  // An empty gap list starting right after start makes the GAP cover start alone.
  g.gap_list = SequenceNumberSet::empty_at(SequenceNumber{start + 1});
  const auto e = g.write_body(true);
  return sub(submessage_id::kGap, e.flags, e.body);
}

Bytes acknack(std::int64_t base, EntityId writer = kWriter) {
  AckNackSubmessage a;
  a.reader_id = kReader;
  a.writer_id = writer;
  // An empty set at base acknowledges everything below base and asks for nothing.
  a.reader_sn_state = SequenceNumberSet::empty_at(SequenceNumber{base});
  const auto e = a.write_body(true);
  return sub(submessage_id::kAckNack, e.flags, e.body);
}

Bytes info_src(const GuidPrefix& p, VendorId vendor = VendorId{{0x01, 0x10}}) {
  // Four zero bytes, protocol version 2.3, the two vendor bytes, then the 12-byte prefix.
  Bytes body{0, 0, 0, 0, 2, 3, vendor.bytes[0], vendor.bytes[1]};
  body.insert(body.end(), p.bytes.begin(), p.bytes.end());
  return sub(submessage_id::kInfoSrc, 0x01, body);
}

Bytes info_dst(const GuidPrefix& p) {
  const auto b = encode_info_dst(p);
  return Bytes(b.begin(), b.end());
}

Bytes info_ts(std::int32_t seconds) {
  const auto b = encode_info_ts(Time{seconds, 0});
  return Bytes(b.begin(), b.end());
}

Bytes info_ts_invalid() {
  // Flag 0x02 is the invalidate flag: no body, and the receiver clears its timestamp.
  return sub(submessage_id::kInfoTs, 0x03, {});
}

// Little-endian address and port pairs; the address as the number whose bytes read 10.0.0.x.
Bytes info_reply_ip4(std::uint8_t unicast_host, std::optional<std::uint8_t> multicast_host = {}) {
  Bytes body;
  wire::put_u32(body, 0x0A000000u | unicast_host, true);
  wire::put_u32(body, 7410, true);
  if (multicast_host) {
    // Multicast 239.0.0.x on port 7400, present only with flag 0x02, which the flags below add.
    wire::put_u32(body, 0xEF000000u | *multicast_host, true);
    wire::put_u32(body, 7400, true);
  }
  return sub(submessage_id::kInfoReplyIp4, multicast_host ? 0x03 : 0x01, body);
}

Bytes info_reply(std::size_t unicast_count) {
  Bytes body;
  wire::put_u32(body, static_cast<std::uint32_t>(unicast_count), true);
  // Each locator is 192.168.0.(i+1):7411; the receiver keeps at most four of them, as the
  // six-locator case shows with u=4.
  for (std::size_t i = 0; i < unicast_count; ++i)
    wire::put_locator(body, Locator::udp_v4({192, 168, 0, static_cast<std::uint8_t>(i + 1)}, 7411), true);
  return sub(submessage_id::kInfoReply, 0x01, body);
}

std::string hex_byte(std::uint8_t b) {
  char s[3];
  // Two lowercase hex digits; only the first prefix byte is printed since the test prefixes
  // already differ there.
  std::snprintf(s, sizeof s, "%02x", b);
  return s;
}

// "<kind>#<sn> src=<first prefix byte> ts=<seconds or -> u=<unicast reply count> m=<multicast count>".
std::string describe(const ReceiverState& s, const ParsedSubmessage& m) {
  std::string out;
  if (const auto* d = std::get_if<DataSubmessage>(&m))
    out = "DATA#" + std::to_string(d->writer_sn.value);
  else if (const auto* h = std::get_if<HeartbeatSubmessage>(&m))
    out = "HB#" + std::to_string(h->last_sn.value);
  else if (const auto* g = std::get_if<GapSubmessage>(&m))
    out = "GAP#" + std::to_string(g->gap_start.value);
  else if (const auto* a = std::get_if<AckNackSubmessage>(&m))
    out = "ACKNACK#" + std::to_string(a->reader_sn_state.bitmap_base.value);
  else
    out = "OTHER";
  out += " src=" + hex_byte(s.source_prefix.bytes[0]);
  out += " ts=" + (s.timestamp ? std::to_string(s.timestamp->seconds) : std::string("-"));
  out += " u=" + std::to_string(s.unicast_reply.size()) + " m=" + std::to_string(s.multicast_reply.size());
  return out;
}

struct Seen {
  std::vector<std::string> lines;
  ReceiveSummary summary;
};

// A fresh receiver per datagram, so no state carries from one case to the next; own decides which
// INFO_DST prefixes count as ours.
Seen run(const Bytes& datagram, const GuidPrefix& own = kOwn) {
  Seen seen;
  seen.summary = MessageReceiver(own).receive(
      datagram,
      [&](const ReceiverState& s, const ParsedSubmessage& m) { seen.lines.push_back(describe(s, m)); });
  return seen;
}

struct Counts {
  // Expected summary counters, in the order they appear in each case's braces.
  std::uint32_t accepted, not_for_us, malformed, unknown;
};

TEST(MessageReceiver, KeepsStateAcrossTheDatagram) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::vector<std::string> seen;
    Counts counts;
  };
  // INFO_DST naming another prefix makes the following submessages not_for_us until an INFO_DST
  // names kOwn or GuidPrefix{}; a malformed submessage ends the walk, so nothing after it is seen;
  // ids 0x85 and 0x33 count as unknown and are skipped by their length, while PAD counts as
  // nothing.
  const Case cases[] = {
      {"INFO_SRC switches the source mid-datagram",
       cat({header(), heartbeat(3), info_src(kRelayed), data(1), info_src(kSomeoneElse), gap(4)}),
       {"HB#3 src=a1 ts=- u=0 m=0", "DATA#1 src=b1 ts=- u=0 m=0", "GAP#4 src=c1 ts=- u=0 m=0"},
       {3, 0, 0, 0}},
      {"INFO_SRC clears the timestamp and the reply locators",
       cat({header(), info_ts(5), info_reply_ip4(1, 1), data(1), info_src(kRelayed), data(2)}),
       {"DATA#1 src=a1 ts=5 u=1 m=1", "DATA#2 src=b1 ts=- u=0 m=0"},
       {2, 0, 0, 0}},
      {"INFO_DST elsewhere, then back to us by prefix and by zero",
       cat({header(), data(1), info_dst(kSomeoneElse), data(2), heartbeat(2), acknack(3), info_dst(kOwn),
            data(4), info_dst(kSomeoneElse), gap(5), info_dst(GuidPrefix{}), gap(6)}),
       {"DATA#1 src=a1 ts=- u=0 m=0", "DATA#4 src=a1 ts=- u=0 m=0", "GAP#6 src=a1 ts=- u=0 m=0"},
       {3, 4, 0, 0}},
      {"a body addressed elsewhere is not read, so it cannot end the walk",
       cat({header(), info_dst(kSomeoneElse), sub(submessage_id::kData, 0x05, Bytes(6, 0)), info_dst(kOwn),
            data(2)}),
       {"DATA#2 src=a1 ts=- u=0 m=0"},
       {1, 1, 0, 0}},
      {"INFO_TS sets, invalidates and sets again",
       cat({header(), info_ts(5), data(1), info_ts_invalid(), data(2), info_ts(7), heartbeat(3)}),
       {"DATA#1 src=a1 ts=5 u=0 m=0", "DATA#2 src=a1 ts=- u=0 m=0", "HB#3 src=a1 ts=7 u=0 m=0"},
       {3, 0, 0, 0}},
      {"INFO_REPLY_IP4 with and without multicast, INFO_REPLY capped at the inline capacity",
       cat({header(), info_reply_ip4(1, 2), data(1), info_reply_ip4(3), data(2), info_reply(6), data(3)}),
       {"DATA#1 src=a1 ts=- u=1 m=1", "DATA#2 src=a1 ts=- u=1 m=0", "DATA#3 src=a1 ts=- u=4 m=0"},
       {3, 0, 0, 0}},
      {"a short body in the middle drops itself and the rest",
       cat({header(), data(1), heartbeat(1), sub(submessage_id::kAckNack, 0x01, Bytes(4, 0)), data(2)}),
       {"DATA#1 src=a1 ts=- u=0 m=0", "HB#1 src=a1 ts=- u=0 m=0"},
       {2, 0, 1, 0}},
      {"a length past the end drops the rest",
       cat({header(), data(1), sub(submessage_id::kHeartbeat, 0x01, Bytes(28, 0), 200)}),
       {"DATA#1 src=a1 ts=- u=0 m=0"},
       {1, 0, 1, 0}},
      {"a short INFO_DST is malformed too",
       cat({header(), data(1), sub(submessage_id::kInfoDst, 0x01, Bytes(8, 0)), data(2)}),
       {"DATA#1 src=a1 ts=- u=0 m=0"},
       {1, 0, 1, 0}},
      {"a short INFO_REPLY_IP4 is malformed too",
       cat({header(), data(1), sub(submessage_id::kInfoReplyIp4, 0x03, Bytes(8, 0)), data(2)}),
       {"DATA#1 src=a1 ts=- u=0 m=0"},
       {1, 0, 1, 0}},
      {"three bytes of trailing garbage", cat({header(), data(1), Bytes{0x15, 0x01, 0x00}}),
       {"DATA#1 src=a1 ts=- u=0 m=0"},
       {1, 0, 1, 0}},
      {"unknown must-understand inline QoS in DATA",
       cat({header(), data(1),
            sub(submessage_id::kData, 0x03,
                hex("0000 1000 00000000 00000000 00000000 01000000 0440 0000 0100 0000")),
            data(2)}),
       {"DATA#1 src=a1 ts=- u=0 m=0"},
       {1, 0, 1, 0}},
      {"HeaderExtension after another submessage",
       cat({header(), data(1), sub(submessage_id::kHeaderExtension, 0x01, {}), data(2)}),
       {"DATA#1 src=a1 ts=- u=0 m=0"},
       {1, 0, 1, 0}},
      {"HeaderExtension first is read past",
       cat({header(), sub(submessage_id::kHeaderExtension, 0x03, hex("40000000")), data(1)}),
       {"DATA#1 src=a1 ts=- u=0 m=0"},
       {1, 0, 0, 0}},
      {"vendor and unknown ids are skipped by their length, PAD silently",
       cat({header(), data(1), sub(0x85, 0x01, Bytes(8, 0xFF)), sub(submessage_id::kPad, 0x01, {}),
            sub(0x33, 0x00, Bytes(4, 0x15)), data(2)}),
       {"DATA#1 src=a1 ts=- u=0 m=0", "DATA#2 src=a1 ts=- u=0 m=0"},
       {2, 0, 0, 2}},
      {"zero length takes the rest of the datagram",
       cat({header(), data(1), sub(submessage_id::kHeartbeat, 0x01,
                                   [] {
                                     // Strips the 4-byte submessage header to keep only the
                                     // HEARTBEAT body, so sub() can reframe it with length 0,
                                     // which means the body runs to the end of the datagram.
                                     auto b = heartbeat(9);
                                     return Bytes(b.begin() + 4, b.end());
                                   }(),
                                   0)}),
       {"DATA#1 src=a1 ts=- u=0 m=0", "HB#9 src=a1 ts=- u=0 m=0"},
       {2, 0, 0, 0}},
      {"header only", header(), {}, {0, 0, 0, 0}},
  };
  // Each case starts with header(), so the header checks hold whatever the body does.
  for (const auto& c : cases) {
    const Seen s = run(c.datagram);
    EXPECT_EQ(s.lines, c.seen) << c.name;
    EXPECT_TRUE(s.summary.header_valid) << c.name;
    EXPECT_EQ(s.summary.header_prefix, kPeer) << c.name;
    EXPECT_EQ(s.summary.header_vendor, kOwnVendorId) << c.name;
    EXPECT_EQ(s.summary.accepted, c.counts.accepted) << c.name;
    EXPECT_EQ(s.summary.not_for_us, c.counts.not_for_us) << c.name;
    EXPECT_EQ(s.summary.malformed, c.counts.malformed) << c.name;
    EXPECT_EQ(s.summary.unknown, c.counts.unknown) << c.name;
  }
}

TEST(MessageReceiver, BadHeaderDropsTheDatagram) {
  struct Case {
    const char* name;
    Bytes datagram;
  };
  // 19 bytes is one short of the 20-byte header, and only major version 2 is accepted.
  const Case cases[] = {
      {"empty", {}},
      {"19 bytes",
       [] {
         Bytes b = cat({header(), data(1)});
         b.resize(19);
         return b;
       }()},
      {"bad magic",
       [] {
         Bytes b = cat({header(), data(1)});
         b[0] = 'X';
         return b;
       }()},
      {"major version 3", cat({header(3, 0), data(1)})},
      {"major version 1", cat({header(1, 0), data(1)})},
  };
  for (const auto& c : cases) {
    const Seen s = run(c.datagram);
    EXPECT_FALSE(s.summary.header_valid) << c.name;
    EXPECT_TRUE(s.lines.empty()) << c.name;
    EXPECT_EQ(s.summary.accepted + s.summary.malformed, 0u) << c.name;
  }
  // Same datagram with a good header, so the cases above fail for their header alone.
  EXPECT_EQ(run(cat({header(2, 1), data(1)})).summary.accepted, 1u);
}

TEST(MessageReceiver, StateCarriesWhatTheInfoSubmessagesSaid) {
  // Header version 2.3; INFO_SRC later switches the source to kRelayed with another vendor, and
  // the callback records the state in force at each of the four DATA.
  const Bytes datagram =
      cat({header(2, 3), info_ts(11), info_reply_ip4(7, 9), data(1), info_reply(2), data(2),
           info_src(kRelayed, VendorId{{0x01, 0x0F}}), data(3), info_dst(kOwn), data(4)});
  std::vector<ReceiverState> states;
  std::vector<DataSubmessage> datas;
  const auto summary =
      MessageReceiver(kOwn).receive(datagram, [&](const ReceiverState& s, const ParsedSubmessage& m) {
        states.push_back(s);
        // std::get throws on anything but DATA, so the datagram must yield only the four DATA.
        datas.push_back(std::get<DataSubmessage>(m));
      });
  ASSERT_EQ(states.size(), 4u);
  EXPECT_EQ(summary.accepted, 4u);

  EXPECT_EQ(states[0].source_version, (ProtocolVersion{2, 3}));
  EXPECT_EQ(states[0].source_vendor, kOwnVendorId);
  EXPECT_EQ(states[0].source_prefix, kPeer);
  EXPECT_EQ(states[0].dest_prefix, kOwn);
  EXPECT_EQ(states[0].timestamp, (Time{11, 0}));
  ASSERT_EQ(states[0].unicast_reply.size(), 1u);
  EXPECT_EQ(states[0].unicast_reply.span()[0], Locator::udp_v4({10, 0, 0, 7}, 7410));
  ASSERT_EQ(states[0].multicast_reply.size(), 1u);
  EXPECT_EQ(states[0].multicast_reply.span()[0], Locator::udp_v4({239, 0, 0, 9}, 7400));

  // INFO_REPLY without the multicast flag empties the multicast list.
  ASSERT_EQ(states[1].unicast_reply.size(), 2u);
  EXPECT_EQ(states[1].unicast_reply.span()[1], Locator::udp_v4({192, 168, 0, 2}, 7411));
  EXPECT_TRUE(states[1].multicast_reply.empty());

  EXPECT_EQ(states[2].source_version, (ProtocolVersion{2, 3}));
  EXPECT_EQ(states[2].source_vendor, (VendorId{{0x01, 0x0F}}));
  EXPECT_EQ(states[2].source_prefix, kRelayed);
  // INFO_SRC reset the timestamp and the reply lists set before it.
  EXPECT_FALSE(states[2].timestamp);
  EXPECT_TRUE(states[2].unicast_reply.empty());
  EXPECT_EQ(states[3].dest_prefix, kOwn);

  EXPECT_EQ(datas[3].writer_sn, SequenceNumber{4});
  // 8 payload bytes plus the 4-byte encapsulation header make 12, so the payload is handed over
  // with its encapsulation.
  EXPECT_EQ(datas[3].serialized_payload.span().size(), 12u);
}

TEST(MessageReceiver, AnAllZeroOwnPrefixStillHonoursInfoDst) {
  // Before our prefix is known only messages not addressed to anyone in particular are ours.
  const Seen s = run(cat({header(), data(1), info_dst(kSomeoneElse), data(2)}), GuidPrefix{});
  // DATA#1 comes before any INFO_DST and is ours; DATA#2 follows an INFO_DST naming another prefix
  // and is not_for_us.
  EXPECT_EQ(s.summary.accepted, 1u);
  EXPECT_EQ(s.summary.not_for_us, 1u);
}

// The first INFO_DST of a datagram, or nothing.
std::optional<GuidPrefix> first_info_dst(const Bytes& b) {
  // Walks with frame_submessage from just past the header; a framing failure ends the search, and
  // an INFO_DST body under 12 bytes is passed over.
  for (std::size_t at = kRtpsHeaderSize; at < b.size();) {
    auto f = detail::frame_submessage(b, at);
    if (!f) return std::nullopt;
    if (f->id == submessage_id::kInfoDst && f->body.size() >= 12) return wire::get_prefix(f->body, 0);
    at = f->end;
  }
  return std::nullopt;
}

TEST(MessageReceiver, SeesWhatDecodeDatagramSeesInPeerCaptures) {
  const std::filesystem::path dir = std::filesystem::path(VORLANE_MODULE_DIR) / "tests" / "fixtures";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".bin") continue;
    const Bytes bytes = read_fixture(entry.path().filename().string());
    const std::string name = entry.path().filename().string();
    // decode_datagram is the reference: the receiver must hand over its interpreting submessages,
    // equal and in the same order.
    auto decoded = decode_datagram(bytes);
    ASSERT_TRUE(decoded) << name;
    ++files;
    std::vector<ParsedSubmessage> expected;
    for (const auto& s : decoded->submessages)
      if (is_interpreting(s)) expected.push_back(s);

    // Addressed to us (or to nobody in particular): everything interpreting is handed over, unchanged.
    const GuidPrefix own = first_info_dst(bytes).value_or(kOwn);
    std::vector<ParsedSubmessage> got;
    const auto summary =
        MessageReceiver(own).receive(bytes, [&](const ReceiverState& s, const ParsedSubmessage& m) {
          EXPECT_EQ(s.dest_prefix, own) << name;
          got.push_back(m);
        });
    EXPECT_EQ(got, expected) << name;
    EXPECT_EQ(summary.header_prefix, decoded->header.guid_prefix) << name;
    EXPECT_EQ(summary.header_vendor, decoded->header.vendor_id) << name;
    EXPECT_EQ(summary.malformed, 0u) << name;

    // Heard by someone else: the addressed part is skipped, the rest is not.
    const auto other = run(bytes, kSomeoneElse).summary;
    // Under kSomeoneElse each interpreting submessage counts as either accepted or not_for_us, and
    // some are not_for_us exactly when the capture has an INFO_DST and something interpreting.
    EXPECT_EQ(other.accepted + other.not_for_us, expected.size()) << name;
    EXPECT_EQ(other.not_for_us > 0, first_info_dst(bytes).has_value() && !expected.empty()) << name;
  }
  // Keeps an empty fixture directory from passing with no checks.
  EXPECT_GE(files, 20u);
}

TEST(MessageReceiver, ReadsControlSubmessagesWithoutAllocating) {
  // DATA copies its payload into SharedBytes; everything else in a typical control datagram must not
  // touch the heap.
  const Bytes datagram = cat({header(), info_dst(kOwn), info_ts(3), info_reply_ip4(1, 2), heartbeat(5),
                              info_src(kRelayed), gap(2), acknack(4), info_ts_invalid()});
  // Built before counting starts, so its own setup is not counted.
  const MessageReceiver receiver(kOwn);
  std::size_t visited = 0;
  g_allocations = 0;
  g_count_allocations = true;
  const auto summary =
      receiver.receive(datagram, [&](const ReceiverState&, const ParsedSubmessage&) { ++visited; });
  g_count_allocations = false;
  // HEARTBEAT, GAP and ACKNACK reach the callback; the INFO_* submessages only change state.
  EXPECT_EQ(summary.accepted, 3u);
  EXPECT_EQ(visited, 3u);
  EXPECT_EQ(g_allocations, 0u);

  // The counter itself works: a DATA payload is an allocation.
  g_allocations = 0;
  g_count_allocations = true;
  (void)receiver.receive(cat({header(), data(1)}), [](const ReceiverState&, const ParsedSubmessage&) {});
  g_count_allocations = false;
  EXPECT_GT(g_allocations, 0u);
}

TEST(InfoSubmessages, DestinationAndIp4ReplyBodies) {
  struct Case {
    const char* name;
    std::uint8_t flags;
    Bytes body;
    std::optional<InfoReplyIp4> expected;
  };
  // Flag 0x01 selects little-endian and 0x02 adds a multicast locator; 0x03 with only 8 bytes and
  // a 4-byte body are both rejected.
  const Case cases[] = {
      {"little-endian unicast", 0x01, hex("0100007f f41c0000"),
       InfoReplyIp4{Locator::udp_v4({127, 0, 0, 1}, 7412), {}}},
      {"big-endian unicast and multicast", 0x02, hex("0a000005 00001cf2 ef000001 00001ce8"),
       InfoReplyIp4{Locator::udp_v4({10, 0, 0, 5}, 7410), Locator::udp_v4({239, 0, 0, 1}, 7400)}},
      {"multicast flag without its locator", 0x03, hex("0100007f f41c0000"), {}},
      {"short", 0x01, hex("0100007f"), {}},
  };
  for (const auto& c : cases) {
    auto r = InfoReplyIp4::read_body(c.body, c.flags);
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.name;
    if (r) {
      EXPECT_EQ(*r, *c.expected) << c.name;
    }
  }
  EXPECT_EQ(InfoDestination::read_body(Bytes(kOwn.bytes.begin(), kOwn.bytes.end()), 0)->guid_prefix, kOwn);
  // An INFO_DST body one byte short of a 12-byte prefix fails with an end-of-input error rather
  // than a partial prefix.
  EXPECT_EQ(InfoDestination::read_body(Bytes(11, 0), 1).error(), WireError::eof(12, 0));
}

// ---- Seed corpus of rtps_receiver_fuzz

Bytes data_frag_and_heartbeat_frag() {
  // Fragment 1 of a 40-byte sample in 16-byte fragments, three in all as last_fragment_num says;
  // the NACK_FRAG asks for fragments 2 and 3.
  DataFragSubmessage f;
  f.reader_id = kReader;
  f.writer_id = entity_ids::make(0, 0, 9, EntityKind::UserWriterNoKey);
  f.writer_sn = SequenceNumber{3};
  f.fragment_size = 16;
  f.sample_size = 40;
  f.fragment_bytes = SharedBytes(Bytes(16, 0x3C));
  HeartbeatFragSubmessage hf;
  hf.reader_id = kReader;
  hf.writer_id = f.writer_id;
  hf.writer_sn = f.writer_sn;
  hf.last_fragment_num = 3;
  hf.count = 1;
  NackFragSubmessage nf;
  nf.reader_id = kReader;
  nf.writer_id = kWriter;
  nf.writer_sn = SequenceNumber{3};
  const FragmentNumber missing[] = {2, 3};
  nf.fragment_number_state = FragmentNumberSet::from_missing(1, missing);
  // try_add results go unchecked; the seed's expected count of three accepted shows all three fit.
  MessageBuilder b(1400, std::make_shared<const std::vector<Locator>>(), kPeer, kOwn);
  b.try_add(submessage_id::kDataFrag, f.write_body(true));
  b.try_add(submessage_id::kHeartbeatFrag, hf.write_body(true));
  b.try_add(submessage_id::kNackFrag, nf.write_body(true));
  return std::move(b).finish()->bytes;
}

struct Seed {
  const char* file;
  Bytes bytes;
  std::uint32_t accepted, not_for_us;
};

// In ours_info_src_dst_ts the GAP under INFO_DST(kSomeoneElse) is the one not_for_us; in
// ours_reply_locators PAD and id 0x85 are not accepted.
std::vector<Seed> receiver_seeds() {
  return {
      {"ours_data_64_bytes", cat({header(), data(1, kReader, 16)}), 1, 0},
      {"ours_info_src_dst_ts",
       cat({header(), info_ts(5), info_dst(kOwn), data(1), info_src(kRelayed), heartbeat(1),
            info_dst(kSomeoneElse), gap(2), info_dst(GuidPrefix{}), info_ts_invalid(), acknack(2)}),
       3, 1},
      {"ours_reply_locators",
       cat({header(2, 1), info_reply_ip4(1, 2), acknack(1), info_reply(2), heartbeat(4, entity_ids::kUnknown),
            sub(submessage_id::kPad, 0x01, Bytes(4, 0)), sub(0x85, 0x01, Bytes(8, 0))}),
       2, 0},
      {"ours_fragments", data_frag_and_heartbeat_frag(), 3, 0},
  };
}

// The checked-in seeds are what the encoders produce today and the receiver reads all of them;
// VORLANE_WRITE_SEEDS=1 rewrites them after an encoder change.
TEST(MessageReceiver, FuzzSeedsAreCurrentAndReadable) {
  const std::filesystem::path dir =
      std::filesystem::path(VORLANE_MODULE_DIR) / "fuzz" / "corpus" / "rtps_receiver_fuzz";
  const char* write = std::getenv("VORLANE_WRITE_SEEDS");
  for (const auto& seed : receiver_seeds()) {
    // Writes the file first when asked, so the comparison below then runs against the fresh copy.
    if (write != nullptr && std::string(write) == "1") {
      std::ofstream(dir / seed.file, std::ios::binary)
          .write(reinterpret_cast<const char*>(seed.bytes.data()),
                 static_cast<std::streamsize>(seed.bytes.size()));
    }
    std::ifstream in(dir / seed.file, std::ios::binary);
    // A missing file reads as empty, so it fails the stale check instead of throwing.
    const Bytes on_disk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(on_disk, seed.bytes) << seed.file << " is stale";
    const auto s = run(seed.bytes).summary;
    EXPECT_EQ(s.accepted, seed.accepted) << seed.file;
    EXPECT_EQ(s.not_for_us, seed.not_for_us) << seed.file;
    EXPECT_EQ(s.malformed, 0u) << seed.file;
  }
  // Pins the first seed at the 64 bytes its name states.
  EXPECT_EQ(receiver_seeds()[0].bytes.size(), 64u);
}

// ---- EndpointTable

struct Recorder : ReceiveEndpoint {
  std::vector<std::string> seen;
  std::atomic<std::size_t> calls{0};
  // Time last passed in by dispatch, checked as 42 below.
  std::chrono::nanoseconds last_now{};
  bool on_submessage(const ReceiverState& s, const ParsedSubmessage& m,
                     std::chrono::nanoseconds now) override {
    seen.push_back(describe(s, m));
    last_now = now;
    ++calls;
    // Returning true means it took the submessage, which dispatch counts as delivered.
    return true;
  }
};

TEST(EndpointTable, RoutesByEntityIdAndFansOutUnknownReaders) {
  EndpointTable table(kOwn);
  auto r1 = std::make_shared<Recorder>();
  auto r2 = std::make_shared<Recorder>();
  auto w = std::make_shared<Recorder>();
  table.add(kReader, r1);
  table.add(kReader2, r2);
  table.add(kWriter, w);
  EXPECT_EQ(table.size(), 3u);
  // find returns the stored pointer itself; an unregistered id gives nullptr.
  EXPECT_EQ(table.find(kReader2), r2);
  EXPECT_EQ(table.find(entity_ids::make(9, 9, 9, EntityKind::UserReaderNoKey)), nullptr);

  struct Case {
    const char* name;
    Bytes datagram;
    std::size_t to_r1, to_r2, to_w;
    std::uint32_t delivered, unrouted;
  };
  const EntityId kAbsentWriter = entity_ids::make(7, 7, 7, EntityKind::UserWriterWithKey);
  // ENTITYID_UNKNOWN as reader fans out to both readers but not to the writer, so two submessages
  // give 4 deliveries; ACKNACK routes by writer id, a DATA naming a writer's id is unrouted, and
  // submessages not for us count in neither.
  const Case cases[] = {
      {"DATA to one reader", cat({header(), data(1, kReader)}), 1, 0, 0, 1, 0},
      {"DATA and HEARTBEAT to ENTITYID_UNKNOWN reach every reader",
       cat({header(), data(1, entity_ids::kUnknown), heartbeat(1, entity_ids::kUnknown)}), 2, 2, 0, 4, 0},
      {"ACKNACK by writer id", cat({header(), acknack(1)}), 0, 0, 1, 1, 0},
      {"ACKNACK to a writer we do not have", cat({header(), acknack(1, kAbsentWriter)}), 0, 0, 0, 0, 1},
      {"ACKNACK to ENTITYID_UNKNOWN names nobody", cat({header(), acknack(1, entity_ids::kUnknown)}), 0, 0, 0,
       0, 1},
      {"DATA addressed to our writer's id", cat({header(), data(1, kWriter)}), 0, 0, 0, 0, 1},
      {"not for us is not routed", cat({header(), info_dst(kSomeoneElse), data(1, entity_ids::kUnknown)}), 0,
       0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // Call counts carry over between cases, so each case checks the difference.
    const std::size_t b1 = r1->calls, b2 = r2->calls, bw = w->calls;
    const auto out = table.dispatch(c.datagram, std::chrono::nanoseconds{42});
    EXPECT_EQ(r1->calls - b1, c.to_r1) << c.name;
    EXPECT_EQ(r2->calls - b2, c.to_r2) << c.name;
    EXPECT_EQ(w->calls - bw, c.to_w) << c.name;
    EXPECT_EQ(out.delivered, c.delivered) << c.name;
    EXPECT_EQ(out.unrouted, c.unrouted) << c.name;
  }
  EXPECT_EQ(r1->last_now, std::chrono::nanoseconds{42});
  EXPECT_EQ(w->seen.back(), "ACKNACK#1 src=a1 ts=- u=0 m=0");

  // Removal and replacement take effect for the next datagram.
  EXPECT_TRUE(table.remove(kReader2));
  // Removing an id that is already gone returns false.
  EXPECT_FALSE(table.remove(kReader2));
  auto r1b = std::make_shared<Recorder>();
  // Adding under an existing id replaces the endpoint; the fan-out then reaches only r1b, since r2
  // is gone.
  table.add(kReader, r1b);
  const auto out = table.dispatch(cat({header(), data(5, entity_ids::kUnknown)}), std::chrono::nanoseconds{});
  EXPECT_EQ(out.delivered, 1u);
  EXPECT_EQ(r1b->seen, std::vector<std::string>{"DATA#5 src=a1 ts=- u=0 m=0"});
  // Adding nullptr clears the id: find gives nullptr and only w remains.
  table.add(kReader, nullptr);
  EXPECT_EQ(table.find(kReader), nullptr);
  EXPECT_EQ(table.size(), 1u);
}

// An endpoint that unregisters itself from inside the callback: the table must not hold a lock
// across the call.
struct SelfRemover : ReceiveEndpoint {
  EndpointTable* table = nullptr;
  EntityId id{};
  std::size_t calls = 0;
  bool on_submessage(const ReceiverState&, const ParsedSubmessage&, std::chrono::nanoseconds) override {
    ++calls;
    // Removes itself while being called; dispatch must not deadlock on this.
    table->remove(id);
    return true;
  }
};

TEST(EndpointTable, EndpointsMayChangeTheTableWhileDispatched) {
  EndpointTable table(kOwn);
  auto e = std::make_shared<SelfRemover>();
  e->table = &table;
  e->id = kReader;
  table.add(kReader, e);
  // Both DATA reach it: the dispatch routes on the snapshot it started with.
  const auto out = table.dispatch(cat({header(), data(1), data(2)}), std::chrono::nanoseconds{});
  EXPECT_EQ(e->calls, 2u);
  EXPECT_EQ(out.delivered, 2u);
  EXPECT_EQ(table.find(kReader), nullptr);
  // The next datagram sees the removal, so its DATA has no reader and is unrouted.
  EXPECT_EQ(table.dispatch(cat({header(), data(3)}), std::chrono::nanoseconds{}).unrouted, 1u);
}

struct Counter : ReceiveEndpoint {
  std::atomic<std::size_t> calls{0};
  bool on_submessage(const ReceiverState&, const ParsedSubmessage&, std::chrono::nanoseconds) override {
    ++calls;
    return true;
  }
};

// Takes only what one writer sent, as a reader matched with that writer alone would.
struct OneWriterReader : ReceiveEndpoint {
  EntityId writer{};
  std::size_t offered = 0;
  std::size_t taken = 0;
  bool on_submessage(const ReceiverState&, const ParsedSubmessage& m, std::chrono::nanoseconds) override {
    ++offered;
    const auto* d = std::get_if<DataSubmessage>(&m);
    // Returning false declines the offer; a submessage no endpoint takes counts as unrouted.
    if (d == nullptr || d->writer_id != writer) return false;
    ++taken;
    return true;
  }
};

TEST(EndpointTable, SubmessagesNoReaderTakesCountAsUnrouted) {
  EndpointTable table(kOwn);
  auto a = std::make_shared<OneWriterReader>();
  auto b = std::make_shared<OneWriterReader>();
  a->writer = entity_ids::make(0, 0, 9, EntityKind::UserWriterNoKey);
  b->writer = entity_ids::make(7, 7, 7, EntityKind::UserWriterNoKey);
  table.add(kReader, a);
  table.add(kReader2, b);
  std::size_t observed = 0;
  // data() comes from a's writer: b is offered both and takes neither.
  const auto out =
      table.dispatch(cat({header(), data(1, entity_ids::kUnknown), data(2, kReader2)}),
                     std::chrono::nanoseconds{}, [&](const ReceiverState& s, const ParsedSubmessage&) {
                       EXPECT_EQ(s.source_prefix, kPeer);
                       ++observed;
                     });
  // The observer sees both accepted submessages whether or not an endpoint took them.
  EXPECT_EQ(observed, 2u);
  EXPECT_EQ(a->offered, 1u);
  EXPECT_EQ(a->taken, 1u);
  EXPECT_EQ(b->offered, 2u);
  EXPECT_EQ(b->taken, 0u);
  EXPECT_EQ(out.receive.accepted, 2u);
  // DATA#1 fans out to a and b and a takes it; DATA#2 goes only to kReader2, and b declines it.
  EXPECT_EQ(out.delivered, 1u);
  EXPECT_EQ(out.unrouted, 1u);
}

TEST(EndpointTable, ReceiveThreadsRouteWhileEndpointsComeAndGo) {
  EndpointTable table(kOwn);
  auto stable = std::make_shared<Counter>();
  table.add(kWriter, stable);
  // The DATA fans out over readers that come and go; the ACKNACK always finds the same writer.
  const Bytes datagram = cat({header(), data(1, entity_ids::kUnknown), acknack(1)});
  constexpr int kThreads = 3;
  constexpr int kRounds = 2000;
  std::atomic<bool> stop{false};
  // Churns up to 2000 reader ids, keeping each odd one, while receivers dispatch; stop ends it
  // early once they finish.
  std::thread churn([&] {
    for (int i = 0; i < 2000 && !stop; ++i) {
      // i split across two key bytes gives each iteration its own id.
      const EntityId id = entity_ids::make(1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i),
                                           EntityKind::UserReaderNoKey);
      table.add(id, std::make_shared<Counter>());
      if (i % 2 == 0) table.remove(id);
    }
  });
  std::vector<std::thread> receivers;
  std::atomic<std::uint32_t> accepted{0};
  for (int t = 0; t < kThreads; ++t)
    receivers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i)
        accepted += table.dispatch(datagram, std::chrono::nanoseconds{}).receive.accepted;
    });
  for (auto& r : receivers) r.join();
  stop = true;
  churn.join();
  // Each dispatch accepts both submessages despite the churn, and the writer gets each ACKNACK: 3
  // × 2000 × 2 accepted and 3 × 2000 calls.
  EXPECT_EQ(accepted.load(), static_cast<std::uint32_t>(2 * kThreads * kRounds));
  EXPECT_EQ(stable->calls.load(), static_cast<std::size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace vorlane::rtps
