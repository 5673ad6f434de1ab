/*
 * Runs the secure builtin endpoints of one participant: a best-effort stateless writer for
 * authentication handshake messages, plus a reliable volatile secure writer and reader pair.
 * handle_remote_endpoints must run for a peer before its stateless traffic is accepted. It records
 * the peer's stateless writer, adds proxies on both paths and resets that writer's fragment
 * assembler. begin_handshake_with asks the authentication plugin for a first request and keeps the
 * last message sent per peer. poll drives the reliable endpoints and resends unfinished
 * handshakes, and handle_datagram routes incoming submessages to the stateless path or to the
 * volatile reader and writer, counting decoded and refused messages.
 */
#include "vorlane/discovery/security_stack.hpp"

#include <algorithm>
#include <limits>

#include "vorlane/rtps/builtin_locators.hpp"
#include "vorlane/rtps/message_builder.hpp"

namespace vorlane::discovery {

namespace {

namespace ids = rtps::entity_ids;

// A handshake message carries certificates and goes whole in one DATA: the datagram may be as large as
// UDP allows.
constexpr std::size_t kStatelessMtu = 65507;
// Datagram size limit and fragment size for the reliable volatile writer only; the stateless
// writer uses kStatelessMtu instead.
constexpr std::size_t kMtu = 1472;
constexpr std::size_t kFragmentSize = 1344;
// A whole payload: the largest generic message and its encapsulation header.
constexpr std::size_t kMaxPayload = generic_message_limits::kMaxBody + 4;
// Message class id set on every handshake message built by PeerHandshake::build_message.
constexpr std::string_view kClassAuth = "dds.sec.auth";

// Keep-last history of 64 samples with a 100 ms heartbeat; once 64 samples are held, each new
// message pushes the oldest one out.
rtps::ReliableWriterConfig volatile_writer_config(const rtps::GuidPrefix& prefix, rtps::VendorId vendor) {
  rtps::ReliableWriterConfig c;
  c.history_kind = rtps::HistoryKind::KeepLast;
  c.history_depth = 64;
  c.max_samples = 64;
  c.heartbeat_period = std::chrono::milliseconds(100);
  c.writer_guid = rtps::Guid{prefix, ids::kParticipantVolatileMessageSecureWriter};
  c.mtu = kMtu;
  c.fragment_size = kFragmentSize;
  c.vendor_id = vendor;
  return c;
}

// Reassembly holds at most 4 sequence numbers in flight, each capped at kMaxPayload, the size of
// the largest generic message with its encapsulation header.
rtps::ReliableReaderConfig volatile_reader_config(const rtps::GuidPrefix& prefix, rtps::VendorId vendor) {
  rtps::ReliableReaderConfig c;
  c.reader_guid = rtps::Guid{prefix, ids::kParticipantVolatileMessageSecureReader};
  c.max_samples = 64;
  c.assembler_caps.max_pending_sns = 4;
  c.assembler_caps.max_sample_size = kMaxPayload;
  c.vendor_id = vendor;
  return c;
}

// The same reassembly caps, used for the per-writer assemblers that handle_submessage creates on
// demand for stateless DATA_FRAG traffic.
rtps::AssemblerCaps stateless_caps() {
  rtps::AssemblerCaps c;
  c.max_pending_sns = 4;
  c.max_sample_size = kMaxPayload;
  return c;
}

// Counters stop at the maximum instead of wrapping back to zero.
void saturating_inc(std::uint64_t& v) {
  if (v != std::numeric_limits<std::uint64_t>::max()) ++v;
}

}  // namespace

// ---- handshake message -------------------------------------------------------------------------

SecurityResult<ParticipantGenericMessage> PeerHandshake::build_message(const rtps::Guid& local_participant,
                                                                       const rtps::Guid& remote_participant,
                                                                       std::span<const std::uint8_t> token,
                                                                       std::int64_t sequence_number) {
  // A token that fails to decode returns its error unchanged, and no message is built.
  auto holder = decode_token(token);
  if (!holder) return std::unexpected(holder.error());
  ParticipantGenericMessage m;
  m.message_identity = MessageIdentity{local_participant, sequence_number};
  // A request relates to nothing; destination and source endpoints stay zero.
  m.destination_participant_guid = remote_participant;
  m.message_class_id = std::string(kClassAuth);
  // The message carries exactly one data holder: the decoded token.
  m.message_data.push_back(std::move(*holder));
  return m;
}

// ---- stateless writer --------------------------------------------------------------------------

void StatelessMessageWriter::add_reader_proxy(Proxy proxy) {
  // Proxies are keyed by remote reader GUID. A rediscovered reader replaces its entry, so its
  // locators are refreshed rather than added a second time.
  auto it = std::find_if(proxies_.begin(), proxies_.end(),
                         [&](const Proxy& p) { return p.remote_reader == proxy.remote_reader; });
  if (it != proxies_.end())
    *it = std::move(proxy);
  else
    proxies_.push_back(std::move(proxy));
}

SecurityResult<std::vector<rtps::OutboundDatagram>> StatelessMessageWriter::write(
    const ParticipantGenericMessage& message) {
  std::vector<rtps::OutboundDatagram> out;
  // With no proxies, nothing is encoded and no sequence number is used up.
  if (proxies_.empty()) return out;
  auto payload = encode_generic_message(message);
  if (!payload) return std::unexpected(payload.error());
  // At the largest value the writer refuses further messages rather than wrapping, and next_sn_
  // stays where it is.
  if (next_sn_ == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(SecurityError{"stateless writer sequence overflow"});
  // Every proxy gets the same sequence number and shares one payload buffer; only the reader id
  // differs between their DATA submessages.
  const rtps::SequenceNumber sn{next_sn_++};
  const rtps::SharedBytes shared(std::move(*payload));
  for (const auto& proxy : proxies_) {
    rtps::DataSubmessage d;
    d.reader_id = proxy.remote_reader.entity_id;
    d.writer_id = ids::kParticipantStatelessMessageWriter;
    d.writer_sn = sn;
    d.serialized_payload = shared;
    const auto body = d.write_body(true);
    // Each proxy gets its own builder, so its datagrams go only to that reader's locators.
    rtps::MessageBuilder builder(
        kStatelessMtu, std::make_shared<const std::vector<rtps::Locator>>(proxy.locators), prefix_, vendor_);
    // append_or_roll may move a full datagram into out and start a new one. A failure here drops
    // all datagrams already built in this call.
    if (!rtps::append_or_roll(builder, out, rtps::submessage_id::kData, body.flags, body.body, {},
                              "DATA body exceeds u16::MAX"))
      return std::unexpected(SecurityError{"stateless handshake: wire encode failed"});
    // Flushes the last, partly filled datagram for this proxy.
    if (auto datagram = std::move(builder).finish()) out.push_back(std::move(*datagram));
  }
  return out;
}

// ---- stack -------------------------------------------------------------------------------------

SecurityBuiltinStack::SecurityBuiltinStack(const rtps::GuidPrefix& local_prefix, rtps::VendorId vendor)
    : local_(local_prefix),
      vendor_(vendor),
      volatile_writer_(volatile_writer_config(local_prefix, vendor)),
      volatile_reader_(volatile_reader_config(local_prefix, vendor)),
      stateless_writer_(local_prefix, vendor) {}

// A later note for the same prefix overwrites an earlier one; begin_handshake_with reads this map
// when it tells the plugin about the peer.
void SecurityBuiltinStack::note_remote_vendor(const rtps::GuidPrefix& remote, rtps::VendorId vendor) {
  vendors_[remote] = vendor;
}

void SecurityBuiltinStack::handle_remote_endpoints(const rtps::ParticipantBuiltinTopicData& participant) {
  const rtps::GuidPrefix prefix = participant.participant_guid.prefix;
  // Our own announcement is ignored, so the stack never matches itself.
  if (prefix == local_) return;
  const std::vector<rtps::Locator> locators = rtps::builtin_locators(participant);
  const std::uint32_t set = participant.builtin_endpoint_set;
  // An endpoint kind is matched only when the peer announces both its writer bit and its reader
  // bit.
  auto both = [set](std::uint32_t a, std::uint32_t b) { return (set & a) != 0 && (set & b) != 0; };

  using namespace secure_endpoint;
  if (both(kStatelessMessageWriter, kStatelessMessageReader)) {
    stateless_writer_.add_reader_proxy(
        {rtps::Guid{prefix, ids::kParticipantStatelessMessageReader}, locators});
    const rtps::Guid writer{prefix, ids::kParticipantStatelessMessageWriter};
    // Recording the remote stateless writer here is what lets matched() in handle_submessage
    // accept its DATA and DATA_FRAG traffic.
    stateless_writers_[writer] = locators;
    // A participant that came back under the same GUID starts its numbering again.
    assemblers_.erase(writer);
  }
  if (both(kVolatileMessageSecureWriter, kVolatileMessageSecureReader)) {
    rtps::ReaderProxy r;
    r.unicast_locators = locators;
    r.remote_reader_guid = rtps::Guid{prefix, ids::kParticipantVolatileMessageSecureReader};
    // Volatile: a reader matched now gets what is written from now on, nothing from before.
    r.highest_sent = volatile_writer_.last_sequence_number();
    r.highest_acked = volatile_writer_.last_sequence_number();
    volatile_writer_.add_reader_proxy(std::move(r));
    rtps::WriterProxy w;
    w.unicast_locators = locators;
    w.remote_writer_guid = rtps::Guid{prefix, ids::kParticipantVolatileMessageSecureWriter};
    volatile_reader_.add_writer_proxy(std::move(w));
  }
}

SecurityResult<SecurityBuiltinStack::Datagrams> SecurityBuiltinStack::begin_handshake_with(
    const rtps::GuidPrefix& remote) {
  Datagrams none;
  const auto handle = auth_.lock();
  // Without an authentication handle, no handshake starts and no error is returned.
  if (!handle) return none;
  // A repeated call for a known peer only resends its last message. A finished handshake, or one
  // where we wait for the peer, sends nothing.
  if (auto it = handshakes_.find(remote); it != handshakes_.end()) {
    const PeerHandshake& h = it->second;
    if (h.finished || !h.last_message) return none;
    return stateless_writer_.write(*h.last_message);
  }

  const rtps::Guid remote_participant{remote, ids::kParticipant};
  const rtps::Guid local_participant{local_, ids::kParticipant};
  std::optional<AuthenticationPlugin::HandshakeRequest> request;
  {
    // The plugin lock covers only the plugin calls; encoding and writing to the wire happen after
    // it is released.
    std::lock_guard lock(handle->mutex);
    if (!handle->plugin) return none;
    auto& plugin = *handle->plugin;
    const auto vendor = vendors_.find(remote);
    // Passes true only when a vendor was noted for this prefix and it equals 0x01 0x03. An unnoted
    // vendor gives false.
    plugin.set_remote_vendor_0103(remote_participant,
                                  vendor != vendors_.end() && vendor->second == rtps::VendorId{{0x01, 0x03}});
    if (auto v = plugin.validate_remote_identity(remote_participant); !v) return std::unexpected(v.error());
    // The smaller prefix speaks first; the other side waits for its request.
    if (local_ < remote) {
      auto r = plugin.begin_handshake_request(remote_participant);
      if (!r) return std::unexpected(r.error());
      request = std::move(*r);
    }
  }

  // The entry is stored even when we wait for the peer's request, so later calls for this prefix
  // send nothing until a message is kept.
  PeerHandshake h{remote_participant, false, std::nullopt};
  Datagrams out;
  if (request) {
    auto message = PeerHandshake::build_message(local_participant, remote_participant, request->token,
                                                request->sequence_number);
    if (!message) return std::unexpected(message.error());
    auto sent = stateless_writer_.write(*message);
    // Any failure before emplace leaves no entry, so the next call for this peer starts over with
    // a fresh plugin request.
    if (!sent) return std::unexpected(SecurityError{"stateless handshake: wire encode failed"});
    out = std::move(*sent);
    h.last_message = std::move(*message);
  }
  handshakes_.emplace(remote, std::move(h));
  return out;
}

SecurityBuiltinStack::Datagrams SecurityBuiltinStack::poll(Nanos now) {
  Datagrams out;
  auto append = [&](Datagrams&& d) {
    for (auto& x : d) out.push_back(std::move(x));
  };
  // A failed tick loses that round only; the next poll tries again.
  if (auto r = volatile_writer_.tick(now)) append(std::move(*r));
  if (auto r = volatile_reader_.tick_outbound(now)) append(std::move(*r));
  // The first check keeps the subtraction from running when now is earlier than the last resend;
  // resends then wait until time passes it again.
  if (now >= last_resend_ && now - last_resend_ >= kHandshakeResendPeriod) {
    last_resend_ = now;
    for (const auto& [prefix, h] : handshakes_) {
      // Handshakes that are finished or have no kept message are skipped. A failed write loses
      // only that peer's resend this round.
      if (h.finished || !h.last_message) continue;
      if (auto r = stateless_writer_.write(*h.last_message)) append(std::move(*r));
    }
  }
  return out;
}

SecurityResult<SecurityBuiltinStack::Datagrams> SecurityBuiltinStack::write_volatile(
    const ParticipantGenericMessage& message) {
  auto payload = encode_generic_message(message);
  if (!payload) return std::unexpected(payload.error());
  // Writer errors lose their detail and become one fixed message.
  auto r = volatile_writer_.write_stamped(*payload, std::nullopt);
  if (!r) return std::unexpected(SecurityError{"volatile secure writer: wire encode failed"});
  return std::move(*r);
}

void SecurityBuiltinStack::receive_stateless(std::span<const std::uint8_t> payload) {
  // Successes and failures are counted separately; each failure also replaces last_refusal_ with
  // its error text.
  if (auto m = decode_generic_payload(payload)) {
    saturating_inc(counters_.stateless_decoded);
  } else {
    saturating_inc(counters_.stateless_refused);
    last_refusal_ = m.error().text;
  }
}

void SecurityBuiltinStack::receive_volatile(const rtps::ReliableReader::Samples& samples) {
  for (const auto& s : samples) {
    // Each sample the reliable reader delivers is decoded on its own, and one refusal does not
    // stop the rest.
    if (auto m = decode_generic_payload(s.payload.span())) {
      saturating_inc(counters_.volatile_decoded);
    } else {
      saturating_inc(counters_.volatile_refused);
      last_refusal_ = m.error().text;
    }
  }
}

bool SecurityBuiltinStack::handle_submessage(const rtps::ReceiverState& state,
                                             const rtps::ParsedSubmessage& sub, Nanos now) {
  const rtps::GuidPrefix& source = state.source_prefix;
  // A reader id of UNKNOWN reaches every reader; the writer id then says which of ours it is for.
  auto to_stateless = [](rtps::EntityId reader, rtps::EntityId writer) {
    return writer == ids::kParticipantStatelessMessageWriter &&
           (reader == ids::kParticipantStatelessMessageReader || reader == ids::kUnknown);
  };
  auto to_volatile = [](rtps::EntityId reader, rtps::EntityId writer) {
    return writer == ids::kParticipantVolatileMessageSecureWriter &&
           (reader == ids::kParticipantVolatileMessageSecureReader || reader == ids::kUnknown);
  };
  // Stateless traffic is accepted only from a writer that handle_remote_endpoints recorded; any
  // other is counted as unmatched.
  auto matched = [&](rtps::EntityId writer) {
    if (stateless_writers_.contains(rtps::Guid{source, writer})) return true;
    saturating_inc(counters_.unmatched);
    return false;
  };

  if (const auto* d = std::get_if<rtps::DataSubmessage>(&sub)) {
    if (to_stateless(d->reader_id, d->writer_id)) {
      if (matched(d->writer_id)) receive_stateless(d->serialized_payload.span());
      // Returns true even when unmatched data is dropped, because the submessage was still
      // addressed to this stack.
      return true;
    }
    if (to_volatile(d->reader_id, d->writer_id)) {
      receive_volatile(volatile_reader_.handle_data(source, *d, state.timestamp));
      return true;
    }
  } else if (const auto* f = std::get_if<rtps::DataFragSubmessage>(&sub)) {
    if (to_stateless(f->reader_id, f->writer_id)) {
      if (!matched(f->writer_id)) return true;
      const rtps::Guid writer{source, f->writer_id};
      // One assembler per remote stateless writer, created on its first fragment;
      // handle_remote_endpoints erases it when the peer is rediscovered.
      auto it = assemblers_.try_emplace(writer, stateless_caps()).first;
      // Only a completed sample reaches receive_stateless; partial ones stay in the assembler.
      if (auto whole = it->second.insert_shared(*f)) receive_stateless(whole->span());
      return true;
    }
    if (to_volatile(f->reader_id, f->writer_id)) {
      receive_volatile(volatile_reader_.handle_data_frag(source, *f, now, state.timestamp));
      return true;
    }
  } else if (const auto* hb = std::get_if<rtps::HeartbeatSubmessage>(&sub)) {
    if (to_volatile(hb->reader_id, hb->writer_id)) {
      receive_volatile(volatile_reader_.handle_heartbeat(source, *hb, now));
      return true;
    }
  } else if (const auto* gap = std::get_if<rtps::GapSubmessage>(&sub)) {
    if (to_volatile(gap->reader_id, gap->writer_id)) {
      receive_volatile(volatile_reader_.handle_gap(source, *gap));
      return true;
    }
  } else if (const auto* ack = std::get_if<rtps::AckNackSubmessage>(&sub)) {
    // AckNack and NackFrag are matched on our writer id alone; the submessage's reader id, with
    // the source prefix, picks the proxy.
    if (ack->writer_id == ids::kParticipantVolatileMessageSecureWriter) {
      const auto requested = rtps::acknack_requested(ack->reader_sn_state);
      volatile_writer_.handle_acknack(rtps::Guid{source, ack->reader_id}, ack->reader_sn_state.bitmap_base,
                                      requested);
      return true;
    }
  } else if (const auto* nf = std::get_if<rtps::NackFragSubmessage>(&sub)) {
    if (nf->writer_id == ids::kParticipantVolatileMessageSecureWriter) {
      volatile_writer_.handle_nackfrag(source, *nf);
      return true;
    }
  }
  return false;
}

void SecurityBuiltinStack::handle_datagram(std::span<const std::uint8_t> bytes, Nanos now) {
  // Submessages not claimed by handle_submessage, and the receiver's summary, are both discarded.
  const rtps::MessageReceiver receiver(local_);
  (void)receiver.receive(bytes, [&](const rtps::ReceiverState& state, const rtps::ParsedSubmessage& sub) {
    (void)handle_submessage(state, sub, now);
  });
}

}  // namespace vorlane::discovery
