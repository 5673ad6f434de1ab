/*
 * Tests SecurityBuiltinStack: matching of remote secure built-in endpoints from participant data,
 * the authentication handshake driven by a scripted plugin, the stateless message channel and the
 * reliable volatile-secure channel. Most tests join two stacks directly, passing one side's
 * datagrams to the other's handle_datagram with an explicit clock value. The tests' own time
 * steps, not a real clock, drive resends and heartbeats. Outgoing datagrams are checked by running
 * them through a MessageReceiver and counting DATA submessages from the stateless writer. Counters
 * and last_refusal on the receiving stack show whether a sample was decoded, refused or unmatched.
 */
#include <gtest/gtest.h>

#include "vorlane/discovery/security_stack.hpp"
#include "vorlane/rtps/datagram.hpp"

namespace vorlane::discovery {
namespace {

using namespace std::chrono_literals;
namespace ids = rtps::entity_ids;
using namespace secure_endpoint;

// The four endpoint bits these tests treat as the secure built-in set. The tests show that a
// channel matches only when the remote has both its writer and its reader bit.
constexpr std::uint32_t kAllSecure = kStatelessMessageWriter | kStatelessMessageReader |
                                     kVolatileMessageSecureWriter | kVolatileMessageSecureReader;

rtps::GuidPrefix prefix(std::uint8_t b) {
  rtps::GuidPrefix p;
  p.bytes.fill(b);
  return p;
}

// A remote participant reached on loopback at the given port. The bits of 0x3F are always set
// alongside set, so each test varies only the bits it passes.
rtps::ParticipantBuiltinTopicData participant(std::uint8_t b, std::uint32_t set, std::uint32_t port = 7410) {
  rtps::ParticipantBuiltinTopicData d;
  d.participant_guid = rtps::Guid{prefix(b), ids::kParticipant};
  d.metatraffic_unicast_locator = rtps::Locator::udp_v4({127, 0, 0, 1}, port);
  d.builtin_endpoint_set = set | 0x3F;
  return d;
}

// A generic message from participant from, with one holder that has a single four-byte binary
// property.
ParticipantGenericMessage message(std::uint8_t from,
                                  std::string class_id = "dds.sec.participant_crypto_tokens") {
  ParticipantGenericMessage m;
  m.message_identity = {rtps::Guid{prefix(from), ids::kParticipant}, 1};
  m.message_class_id = std::move(class_id);
  m.message_data = {DataHolder{"DDS:Crypto:AES_GCM_GMAC", {}, {{"dds.cryp.keymat", {1, 2, 3, 4}}}}};
  return m;
}

// Hands every datagram to the receiver at the same instant and ignores its targets, as if the
// network delivered them all.
void deliver(SecurityBuiltinStack& to, const SecurityBuiltinStack::Datagrams& datagrams,
             SecurityBuiltinStack::Nanos now) {
  for (const auto& d : datagrams) to.handle_datagram(d.bytes, now);
}

// The submessages of one datagram, as the receiver walks them.
std::vector<rtps::ParsedSubmessage> submessages_of(const rtps::OutboundDatagram& d) {
  std::vector<rtps::ParsedSubmessage> out;
  // Prefix 0xEE belongs to no test stack. The receive result is thrown away, and only the
  // submessages passed to the callback are kept.
  const rtps::MessageReceiver receiver(prefix(0xEE));
  (void)receiver.receive(
      d.bytes, [&](const rtps::ReceiverState&, const rtps::ParsedSubmessage& s) { out.push_back(s); });
  return out;
}

// DATA submessages of the stateless writer among datagrams: handshake traffic.
std::size_t handshake_messages(const SecurityBuiltinStack::Datagrams& datagrams) {
  std::size_t n = 0;
  for (const auto& d : datagrams)
    for (const auto& s : submessages_of(d))
      if (const auto* data = std::get_if<rtps::DataSubmessage>(&s);
          data != nullptr && data->writer_id == ids::kParticipantStatelessMessageWriter)
        ++n;
  return n;
}

// A plugin for the tests: the system has none, but the stack's side of the contract is checked with it.
class ScriptedPlugin final : public AuthenticationPlugin {
 public:
  // Each call to set_remote_vendor_0103, in order, with the GUID and flag it was given.
  std::vector<std::pair<rtps::Guid, bool>> vendor_calls;
  // Every GUID that validate_remote_identity was asked about; tests count these to see whether the
  // stack asked the plugin again.
  std::vector<rtps::Guid> validated;
  // When set, validate_remote_identity fails with the text "identity refused".
  bool refuse = false;
  // Token bytes returned by every handshake request; one test replaces them with bytes that cannot
  // be decoded.
  std::vector<std::uint8_t> token =
      *encode_token(DataHolder{"DDS:Auth:PKI-DH:1.0+Req", {{"c.dsign_algo", "ECDSA"}}, {}});

  void set_remote_vendor_0103(const rtps::Guid& remote, bool is_0103) override {
    vendor_calls.emplace_back(remote, is_0103);
  }
  SecurityResult<void> validate_remote_identity(const rtps::Guid& remote) override {
    validated.push_back(remote);
    if (refuse) return std::unexpected(SecurityError{"identity refused"});
    return {};
  }
  SecurityResult<HandshakeRequest> begin_handshake_request(const rtps::Guid&) override {
    // Sequence number 5 here is what the tests expect to find in the request's message identity.
    return HandshakeRequest{token, 5};
  }
};

// ---- matching ----------------------------------------------------------------------------------

TEST(SecurityStackMatching, OnlyPairsWithBothBitsMatch) {
  struct Row {
    std::uint32_t set;
    bool stateless;
    bool volatile_secure;
  };
  const Row rows[] = {
      {0, false, false},
      {kStatelessMessageWriter, false, false},
      {kStatelessMessageReader, false, false},
      {kStatelessMessageWriter | kStatelessMessageReader, true, false},
      {kVolatileMessageSecureWriter, false, false},
      {kVolatileMessageSecureReader, false, false},
      {kVolatileMessageSecureWriter | kVolatileMessageSecureReader, false, true},
      {kStatelessMessageWriter | kVolatileMessageSecureReader, false, false},
      {kAllSecure, true, true},
      {0x0FFF0C3F, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.set);
    // A new stack for each row, so proxies from earlier rows cannot enter the counts.
    SecurityBuiltinStack s(prefix(1), rtps::kOwnVendorId);
    s.handle_remote_endpoints(participant(2, row.set));
    EXPECT_EQ(s.stateless_writer().reader_proxies().size(), row.stateless ? 1u : 0u);
    EXPECT_EQ(s.stateless_writer_proxies().size(), row.stateless ? 1u : 0u);
    EXPECT_EQ(s.volatile_writer().reader_proxies().size(), row.volatile_secure ? 1u : 0u);
    EXPECT_EQ(s.volatile_reader().writer_states().size(), row.volatile_secure ? 1u : 0u);
  }
}

// Each proxy names the remote endpoint of the opposite role: our stateless writer targets their
// stateless reader, our volatile reader tracks their volatile writer, and so on.
TEST(SecurityStackMatching, ProxiesNameTheRemoteEndpoints) {
  SecurityBuiltinStack s(prefix(1), rtps::kOwnVendorId);
  s.handle_remote_endpoints(participant(2, kAllSecure));
  EXPECT_EQ(s.stateless_writer().reader_proxies()[0].remote_reader,
            (rtps::Guid{prefix(2), ids::kParticipantStatelessMessageReader}));
  EXPECT_TRUE(
      s.stateless_writer_proxies().contains(rtps::Guid{prefix(2), ids::kParticipantStatelessMessageWriter}));
  EXPECT_EQ(s.volatile_writer().reader_proxies()[0].remote_reader_guid,
            (rtps::Guid{prefix(2), ids::kParticipantVolatileMessageSecureReader}));
  EXPECT_EQ(s.volatile_reader().writer_states()[0].proxy.remote_writer_guid,
            (rtps::Guid{prefix(2), ids::kParticipantVolatileMessageSecureWriter}));
}

TEST(SecurityStackMatching, OwnParticipantIsIgnored) {
  SecurityBuiltinStack s(prefix(1), rtps::kOwnVendorId);
  s.handle_remote_endpoints(participant(1, kAllSecure));
  EXPECT_TRUE(s.stateless_writer().reader_proxies().empty());
  EXPECT_TRUE(s.volatile_writer().reader_proxies().empty());
}

// Participant 3 has no unicast locator at all, yet it still gets proxies, with empty locator lists
// instead of being skipped.
TEST(SecurityStackMatching, LocatorFallsBackToDefaultUnicastThenNone) {
  SecurityBuiltinStack s(prefix(1), rtps::kOwnVendorId);
  auto p = participant(2, kAllSecure);
  p.metatraffic_unicast_locator.reset();
  p.default_unicast_locator = rtps::Locator::udp_v4({127, 0, 0, 1}, 7999);
  s.handle_remote_endpoints(p);
  ASSERT_EQ(s.stateless_writer().reader_proxies().size(), 1u);
  EXPECT_EQ(s.stateless_writer().reader_proxies()[0].locators,
            std::vector<rtps::Locator>{rtps::Locator::udp_v4({127, 0, 0, 1}, 7999)});
  auto q = participant(3, kAllSecure);
  q.metatraffic_unicast_locator.reset();
  s.handle_remote_endpoints(q);
  ASSERT_EQ(s.stateless_writer().reader_proxies().size(), 2u);
  EXPECT_TRUE(s.stateless_writer().reader_proxies()[1].locators.empty());
  EXPECT_TRUE(s.volatile_writer().reader_proxies()[1].unicast_locators.empty());
}

// Rediscovery on a new port updates the single proxy in each channel instead of adding a second
// one.
TEST(SecurityStackMatching, SameParticipantAgainReplacesItsProxies) {
  SecurityBuiltinStack s(prefix(1), rtps::kOwnVendorId);
  s.handle_remote_endpoints(participant(2, kAllSecure, 7410));
  s.handle_remote_endpoints(participant(2, kAllSecure, 7555));
  const auto moved = std::vector<rtps::Locator>{rtps::Locator::udp_v4({127, 0, 0, 1}, 7555)};
  ASSERT_EQ(s.stateless_writer().reader_proxies().size(), 1u);
  EXPECT_EQ(s.stateless_writer().reader_proxies()[0].locators, moved);
  ASSERT_EQ(s.stateless_writer_proxies().size(), 1u);
  EXPECT_EQ(s.stateless_writer_proxies().begin()->second, moved);
  ASSERT_EQ(s.volatile_writer().reader_proxies().size(), 1u);
  EXPECT_EQ(s.volatile_writer().reader_proxies()[0].unicast_locators, moved);
  ASSERT_EQ(s.volatile_reader().writer_states().size(), 1u);
  EXPECT_EQ(s.volatile_reader().writer_states()[0].proxy.unicast_locators, moved);
}

// Only the latest vendor per prefix is kept.
TEST(SecurityStackMatching, RemoteVendorIsRecordedAndReplaced) {
  SecurityBuiltinStack s(prefix(1), rtps::kOwnVendorId);
  s.note_remote_vendor(prefix(2), rtps::VendorId{{0x01, 0x10}});
  s.note_remote_vendor(prefix(2), rtps::VendorId{{0x01, 0x03}});
  ASSERT_EQ(s.remote_vendors().size(), 1u);
  EXPECT_EQ(s.remote_vendors().at(prefix(2)), (rtps::VendorId{{0x01, 0x03}}));
}

// ---- handshakes --------------------------------------------------------------------------------

TEST(SecurityStackHandshake, WithoutAPluginNothingIsEverSent) {
  SecurityBuiltinStack s(prefix(1), rtps::kOwnVendorId);
  s.handle_remote_endpoints(participant(2, kAllSecure));
  // With no authentication set, the call succeeds, sends nothing and creates no handshake state.
  auto r = s.begin_handshake_with(prefix(2));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(s.handshakes().empty());
  // The volatile-secure reader still greets its new writer with an acknowledgement; that is all.
  std::size_t datagrams = 0;
  // i * 300ms runs from 0 to 5.7 s, well past the 500 ms resend interval used below.
  for (int i = 0; i < 20; ++i) {
    const auto out = s.poll(i * 300ms);
    datagrams += out.size();
    EXPECT_EQ(handshake_messages(out), 0u) << i;
  }
  EXPECT_EQ(datagrams, 1u);
  // A handle whose plugin is gone is the same as none.
  auto handle = std::make_shared<AuthenticationHandle>();
  handle->plugin = std::make_shared<ScriptedPlugin>();
  s.set_authentication(handle);
  handle.reset();
  EXPECT_TRUE(s.begin_handshake_with(prefix(2))->empty());
  EXPECT_EQ(handshake_messages(s.poll(10s)), 0u);
}

// The handle is built after the plugin member, and members start in the order they are declared,
// so the lambda sees a plugin that is already built.
struct WithPlugin {
  std::shared_ptr<ScriptedPlugin> plugin = std::make_shared<ScriptedPlugin>();
  std::shared_ptr<AuthenticationHandle> handle = [this] {
    auto h = std::make_shared<AuthenticationHandle>();
    h->plugin = plugin;
    return h;
  }();
};

// Prefix 1 sorts below prefix 2, so stack a starts the handshake; b only has its endpoints matched
// so that it can receive.
TEST(SecurityStackHandshake, SmallerPrefixSendsTheRequestAndResendsIt) {
  WithPlugin p;
  SecurityBuiltinStack a(prefix(1), rtps::kOwnVendorId);
  SecurityBuiltinStack b(prefix(2), rtps::kOwnVendorId);
  a.set_authentication(p.handle);
  a.handle_remote_endpoints(participant(2, kAllSecure));
  b.handle_remote_endpoints(participant(1, kAllSecure));
  // Vendor 01 03 recorded for b is what makes the plugin's vendor call receive true.
  a.note_remote_vendor(prefix(2), rtps::VendorId{{0x01, 0x03}});

  auto sent = a.begin_handshake_with(prefix(2));
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_EQ(sent->size(), 1u);
  // The request goes to port 7410, b's metatraffic locator as built by participant().
  EXPECT_EQ(*(*sent)[0].targets, std::vector<rtps::Locator>{rtps::Locator::udp_v4({127, 0, 0, 1}, 7410)});
  ASSERT_EQ(p.plugin->vendor_calls.size(), 1u);
  EXPECT_TRUE(p.plugin->vendor_calls[0].second);
  EXPECT_EQ(p.plugin->validated.size(), 1u);

  const auto subs = submessages_of((*sent)[0]);
  ASSERT_EQ(subs.size(), 1u);
  const auto& data = std::get<rtps::DataSubmessage>(subs[0]);
  EXPECT_EQ(data.writer_id, ids::kParticipantStatelessMessageWriter);
  EXPECT_EQ(data.reader_id, ids::kParticipantStatelessMessageReader);
  // A bare generic message with no inline QoS. It carries identity sequence 5 from the plugin,
  // with no related identity and no endpoint GUIDs.
  EXPECT_FALSE(data.inline_qos.has_value());
  const auto m = decode_generic_payload(data.serialized_payload.span());
  ASSERT_TRUE(m) << m.error().text;
  EXPECT_EQ(m->message_class_id, "dds.sec.auth");
  EXPECT_EQ(m->message_identity, (MessageIdentity{rtps::Guid{prefix(1), ids::kParticipant}, 5}));
  EXPECT_EQ(m->related_message_identity, MessageIdentity{});
  EXPECT_EQ(m->destination_participant_guid, (rtps::Guid{prefix(2), ids::kParticipant}));
  EXPECT_EQ(m->destination_endpoint_guid, rtps::Guid{});
  EXPECT_EQ(m->source_endpoint_guid, rtps::Guid{});
  ASSERT_EQ(m->message_data.size(), 1u);
  // The single holder equals the plugin's token once decoded, so the stack passes the token
  // through unchanged.
  EXPECT_EQ(m->message_data[0], *decode_token(p.plugin->token));

  // b has no plugin, but its stateless reader still decodes the request and counts it.
  deliver(b, *sent, 0ms);
  EXPECT_EQ(b.counters().stateless_decoded, 1u);

  // Asking again repeats the pending request; the plugin is not consulted twice.
  auto again = a.begin_handshake_with(prefix(2));
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(p.plugin->validated.size(), 1u);
  const auto again_data = std::get<rtps::DataSubmessage>(submessages_of((*again)[0])[0]);
  // The repeat is a new DATA with the next writer sequence number, not a copy of the first.
  EXPECT_EQ(again_data.writer_sn, data.writer_sn + 1);

  // Resent every 500 ms and no sooner.
  EXPECT_EQ(handshake_messages(a.poll(499ms)), 0u);
  EXPECT_EQ(handshake_messages(a.poll(500ms)), 1u);
  // 900 ms is only 400 ms after the resend at 500 ms, so nothing goes out until 1000 ms.
  EXPECT_EQ(handshake_messages(a.poll(900ms)), 0u);
  EXPECT_EQ(handshake_messages(a.poll(1000ms)), 1u);
  // A clock that went back resends nothing.
  EXPECT_EQ(handshake_messages(a.poll(100ms)), 0u);
}

// Prefix 2 is the larger one, so b records a handshake with no message of its own and sends
// nothing even when polled later.
TEST(SecurityStackHandshake, LargerPrefixWaits) {
  WithPlugin p;
  SecurityBuiltinStack b(prefix(2), rtps::kOwnVendorId);
  b.set_authentication(p.handle);
  b.handle_remote_endpoints(participant(1, kAllSecure));
  auto sent = b.begin_handshake_with(prefix(1));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->empty());
  ASSERT_EQ(b.handshakes().size(), 1u);
  EXPECT_FALSE(b.handshakes().at(prefix(1)).last_message.has_value());
  // Unknown vendor: not 01 03.
  EXPECT_FALSE(p.plugin->vendor_calls.at(0).second);
  EXPECT_EQ(handshake_messages(b.poll(1s)), 0u);
}

// A plugin refusal comes back as the call's error, and no handshake entry is left behind.
TEST(SecurityStackHandshake, RefusedIdentityIsAnErrorAndNoHandshake) {
  WithPlugin p;
  p.plugin->refuse = true;
  SecurityBuiltinStack a(prefix(1), rtps::kOwnVendorId);
  a.set_authentication(p.handle);
  a.handle_remote_endpoints(participant(2, kAllSecure));
  auto r = a.begin_handshake_with(prefix(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "identity refused");
  EXPECT_TRUE(a.handshakes().empty());
}

// The bytes {1, 2} are too short even for the class id's length, so the token decode fails and its
// text is returned unchanged.
TEST(SecurityStackHandshake, UndecodableTokenIsAnError) {
  WithPlugin p;
  p.plugin->token = {1, 2};
  SecurityBuiltinStack a(prefix(1), rtps::kOwnVendorId);
  a.set_authentication(p.handle);
  a.handle_remote_endpoints(participant(2, kAllSecure));
  auto r = a.begin_handshake_with(prefix(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "token: truncated u32");
}

// After the write with no readers the next number is 1, and after the two-reader write it is 2.
// One write uses one sequence number whatever the number of readers, while each reader gets its
// own datagram.
TEST(SecurityStackStateless, WriterWithoutReadersSendsNothingAndOverflowIsAnError) {
  StatelessMessageWriter w(prefix(1), rtps::kOwnVendorId);
  EXPECT_TRUE(w.write(message(1))->empty());
  EXPECT_EQ(w.next_sequence_number(), 1);
  w.add_reader_proxy({rtps::Guid{prefix(2), ids::kParticipantStatelessMessageReader}, {}});
  w.add_reader_proxy({rtps::Guid{prefix(3), ids::kParticipantStatelessMessageReader}, {}});
  auto two = w.write(message(1));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  EXPECT_EQ(w.next_sequence_number(), 2);
  // At INT64_MAX the next write is refused, in the same way as SpdpBeacon::take_sequence.
  w.set_next_sequence_number(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(w.write(message(1)).error().text, "stateless writer sequence overflow");
}

// ---- receiving ---------------------------------------------------------------------------------

struct Matched {
  SecurityBuiltinStack a{prefix(1), rtps::kOwnVendorId};
  SecurityBuiltinStack b{prefix(2), rtps::kOwnVendorId};
  Matched() {
    a.handle_remote_endpoints(participant(2, kAllSecure));
    b.handle_remote_endpoints(participant(1, kAllSecure));
  }
};

// Receiver state for a submessage from participant b, addressed to stack b with prefix 2.
rtps::ReceiverState from(std::uint8_t b) {
  rtps::ReceiverState s;
  s.source_prefix = prefix(b);
  s.dest_prefix = prefix(2);
  return s;
}

TEST(SecurityStackStateless, DataIsDecodedThenDiscardedAndGarbageRefused) {
  Matched m;
  auto sent = m.a.stateless_writer().write(message(1, "dds.sec.auth"));
  ASSERT_TRUE(sent);
  deliver(m.b, *sent, 0ms);
  EXPECT_EQ(m.b.counters().stateless_decoded, 1u);
  EXPECT_EQ(m.b.counters().stateless_refused, 0u);

  rtps::DataSubmessage d;
  d.reader_id = ids::kParticipantStatelessMessageReader;
  d.writer_id = ids::kParticipantStatelessMessageWriter;
  d.writer_sn = rtps::SequenceNumber{9};
  // Kind 00 00 is not the accepted encapsulation, so decoding fails and a refusal is counted.
  // handle_submessage still returns true, because the submessage was taken.
  d.serialized_payload = rtps::SharedBytes(std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x00, 1, 2, 3});
  EXPECT_TRUE(m.b.handle_submessage(from(1), d, 0ms));
  EXPECT_EQ(m.b.counters().stateless_refused, 1u);
  EXPECT_EQ(m.b.last_refusal(), "generic_message: only CDR_LE encapsulation supported");
  // Sent to reader UNKNOWN, it still reaches the stateless reader by its writer id.
  d.reader_id = ids::kUnknown;
  // Only two bytes, fewer than the four-byte encapsulation header.
  d.serialized_payload = rtps::SharedBytes(std::vector<std::uint8_t>{0x00, 0x01});
  EXPECT_TRUE(m.b.handle_submessage(from(1), d, 0ms));
  EXPECT_EQ(m.b.counters().stateless_refused, 2u);
  EXPECT_EQ(m.b.last_refusal(), "generic_message: encapsulation-header truncated");
  // Nothing of it produced handshake traffic.
  EXPECT_EQ(handshake_messages(m.b.poll(1s)), 0u);
}

// b never discovered prefix 7, so the stranger's stateless DATA is counted as unmatched instead of
// decoded.
TEST(SecurityStackStateless, WritersOfUndiscoveredParticipantsAreNotHeard) {
  Matched m;
  SecurityBuiltinStack stranger(prefix(7), rtps::kOwnVendorId);
  stranger.handle_remote_endpoints(participant(2, kAllSecure));
  deliver(m.b, *stranger.stateless_writer().write(message(7)), 0ms);
  EXPECT_EQ(m.b.counters().stateless_decoded, 0u);
  EXPECT_EQ(m.b.counters().unmatched, 1u);
}

TEST(SecurityStackStateless, FragmentsAreReassembledThenDecoded) {
  Matched m;
  const auto payload = *encode_generic_message(message(1));
  const std::uint16_t fragment_size = 32;
  const auto total = static_cast<std::uint32_t>(payload.size());
  // Rounds up: a 100-byte payload in 32-byte fragments would need 4 of them.
  const std::uint32_t count = (total + fragment_size - 1) / fragment_size;
  ASSERT_GT(count, 2u);
  auto frag = [&](std::uint32_t n, std::int64_t sn) {
    rtps::DataFragSubmessage f;
    f.reader_id = ids::kParticipantStatelessMessageReader;
    f.writer_id = ids::kParticipantStatelessMessageWriter;
    f.writer_sn = rtps::SequenceNumber{sn};
    f.fragment_starting_num = n;
    f.fragments_in_submessage = 1;
    f.fragment_size = fragment_size;
    f.sample_size = total;
    // Fragment numbers start at 1, so fragment n begins at (n - 1) * 32. The last fragment is
    // shorter when the size is not a multiple of 32.
    const std::size_t at = (n - 1) * fragment_size;
    const std::size_t len = std::min<std::size_t>(fragment_size, payload.size() - at);
    f.fragment_bytes = rtps::SharedBytes(std::span(payload).subspan(at, len));
    return f;
  };
  // Out of order, one twice; the sample is decoded once, when its last fragment arrives.
  for (std::uint32_t n = count; n >= 2; --n) {
    EXPECT_TRUE(m.b.handle_submessage(from(1), frag(n, 1), 0ms));
    EXPECT_EQ(m.b.counters().stateless_decoded, 0u);
  }
  // The last fragment is sent again and must neither complete the sample nor count it twice.
  EXPECT_TRUE(m.b.handle_submessage(from(1), frag(count, 1), 0ms));
  EXPECT_TRUE(m.b.handle_submessage(from(1), frag(1, 1), 0ms));
  EXPECT_EQ(m.b.counters().stateless_decoded, 1u);
  // A complete sample whose bytes are no generic message is refused after reassembly.
  auto bad = frag(1, 2);
  bad.sample_size = 8;
  bad.fragment_size = 8;
  bad.fragment_bytes = rtps::SharedBytes(std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0});
  EXPECT_TRUE(m.b.handle_submessage(from(1), bad, 0ms));
  EXPECT_EQ(m.b.counters().stateless_refused, 1u);
  // The four zero bytes after the header fall far short of the 96 bytes that come before the class
  // id.
  EXPECT_EQ(m.b.last_refusal(), "generic_message: truncated");
}

// handle_submessage returns false for anything it does not take: DATA for another built-in reader,
// or DATA sent to UNKNOWN by a writer that is not one of this stack's.
TEST(SecurityStackStateless, SubmessagesForOtherEndpointsAreNotTaken) {
  Matched m;
  rtps::DataSubmessage d;
  d.reader_id = ids::kSedpPublicationsReader;
  d.writer_id = ids::kSedpPublicationsWriter;
  EXPECT_FALSE(m.b.handle_submessage(from(1), d, 0ms));
  d.reader_id = ids::kUnknown;
  EXPECT_FALSE(m.b.handle_submessage(from(1), d, 0ms));
}

// ---- volatile secure ---------------------------------------------------------------------------

TEST(SecurityStackVolatile, ReliableExchangeRepairsALostSample) {
  Matched m;
  SecurityBuiltinStack::Nanos now{0};
  // The first sample is lost on the way.
  ASSERT_TRUE(m.a.write_volatile(message(1, "first")));
  auto second = m.a.write_volatile(message(1, "second"));
  ASSERT_TRUE(second);
  deliver(m.b, *second, now);
  EXPECT_EQ(m.b.counters().volatile_decoded, 0u) << "held back behind the missing first sample";

  // Heartbeat, acknowledgement asking for the first, repair: a bounded number of rounds.
  for (int round = 0; round < 20 && m.b.counters().volatile_decoded < 2; ++round) {
    now += 200ms;
    deliver(m.b, m.a.poll(now), now);
    deliver(m.a, m.b.poll(now), now);
  }
  EXPECT_EQ(m.b.counters().volatile_decoded, 2u);
  EXPECT_EQ(m.b.counters().volatile_refused, 0u);
  // Once acknowledged, nothing more is repaired.
  EXPECT_EQ(m.a.volatile_writer().reader_proxies()[0].highest_acked,
            m.a.volatile_writer().last_sequence_number());
}

TEST(SecurityStackVolatile, UndecodableSampleIsRefused) {
  Matched m;
  rtps::DataSubmessage d;
  d.reader_id = ids::kParticipantVolatileMessageSecureReader;
  d.writer_id = ids::kParticipantVolatileMessageSecureWriter;
  d.writer_sn = rtps::SequenceNumber{1};
  // A valid encapsulation header followed by one byte, far short of a generic message body.
  d.serialized_payload = rtps::SharedBytes(std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x00, 0xFF});
  EXPECT_TRUE(m.b.handle_submessage(from(1), d, 0ms));
  EXPECT_EQ(m.b.counters().volatile_refused, 1u);
  EXPECT_EQ(m.b.last_refusal(), "generic_message: truncated");
}

TEST(SecurityStackVolatile, ANewReaderGetsNothingWrittenBeforeItMatched) {
  SecurityBuiltinStack a(prefix(1), rtps::kOwnVendorId);
  // a writes before any reader has matched. Ten later rounds of exchange deliver nothing of it to
  // b.
  ASSERT_TRUE(a.write_volatile(message(1)));
  SecurityBuiltinStack b(prefix(2), rtps::kOwnVendorId);
  a.handle_remote_endpoints(participant(2, kAllSecure));
  b.handle_remote_endpoints(participant(1, kAllSecure));
  SecurityBuiltinStack::Nanos now{0};
  for (int round = 0; round < 10; ++round) {
    now += 200ms;
    deliver(b, a.poll(now), now);
    deliver(a, b.poll(now), now);
  }
  EXPECT_EQ(b.counters().volatile_decoded, 0u);
  EXPECT_EQ(b.counters().volatile_refused, 0u);
}

}  // namespace
}  // namespace vorlane::discovery
