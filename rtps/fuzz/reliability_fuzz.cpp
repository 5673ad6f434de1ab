// Arbitrary submessage sequences into a reliable reader (DATA, DATA_FRAG, HEARTBEAT, GAP) and into a
// reliable writer's ACKNACK / NACK_FRAG handlers. Input: chunks of [control][length lo][length hi][bytes];
// the bytes follow an RTPS header whose prefix the control byte picks, so every chunk is one datagram.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/reliable_reader.hpp"
#include "vorlane/rtps/reliable_writer.hpp"

using namespace vorlane::rtps;

namespace {

// All bytes are 0x11 except the last, which is the id: 1 for the writer, 2 for the reader.
GuidPrefix prefix(std::uint8_t id) {
  GuidPrefix p;
  p.bytes.fill(0x11);
  p.bytes[11] = id;
  return p;
}

const Guid kWriter{prefix(1), EntityId{{0, 0, 1}, EntityKind::UserWriterNoKey}};
const Guid kReader{prefix(2), EntityId{{0, 0, 2}, EntityKind::UserReaderNoKey}};
constexpr AssemblerCaps kCaps{4, 1 << 16, 65535};
// Both the reader's max_samples and the bound that the reorder-buffer and received-run checks hold
// to.
constexpr std::size_t kMaxSamples = 16;

// Traps so the fuzzer records the broken invariant as a crash.
void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ReliableWriterConfig wc;
  wc.writer_guid = kWriter;
  // A fragment size of 64 makes the writes below cover a payload that fits exactly (64), one byte
  // over (65), and payloads of several fragments (200, 1000).
  wc.fragment_size = 64;
  wc.history_depth = 8;
  ReaderProxy rp;
  rp.unicast_locators = {Locator::udp_v4({127, 0, 0, 1}, 7411)};
  rp.remote_reader_guid = kReader;
  wc.reader_proxies = {rp};
  ReliableWriter writer(wc);
  for (std::size_t n : {10u, 200u, 64u, 65u, 1000u}) {
    // Five writes stay within the history depth of 8; if a write fails, the input is skipped.
    if (!writer.write_stamped(std::vector<std::uint8_t>(n, 0x5A), Time{1, 2})) return 0;
  }

  ReliableReaderConfig rc;
  rc.reader_guid = kReader;
  rc.max_samples = kMaxSamples;
  rc.assembler_caps = kCaps;
  WriterProxy wp;
  wp.unicast_locators = {Locator::udp_v4({127, 0, 0, 1}, 7410)};
  wp.remote_writer_guid = kWriter;
  rc.writer_proxies = {wp};
  ReliableReader reader(rc);

  MonotonicTime now{0};
  std::int64_t last_delivered = 0;
  std::size_t pos = 0;
  // At most 64 chunks are read, and each needs its three control and length bytes.
  for (int chunk = 0; chunk < 64 && pos + 3 <= size; ++chunk) {
    const std::uint8_t control = data[pos];
    // A 16-bit little-endian length, cut down to the bytes that remain: bytes 0x10 0x01 ask for
    // 272, but with 100 left only 100 are taken.
    const std::size_t len = std::min<std::size_t>(data[pos + 1] | (data[pos + 2] << 8), size - pos - 3);
    std::vector<std::uint8_t> datagram;
    // control % 3 picks prefix 0, 1 or 2, so a datagram appears to come from the writer (1), from
    // the reader's own prefix (2), or from an unknown peer (0).
    RtpsHeader{kOwnProtocolVersion, kOwnVendorId, prefix(static_cast<std::uint8_t>(control % 3))}.write_to(
        datagram);
    datagram.insert(datagram.end(), data + pos + 3, data + pos + 3 + len);
    pos += 3 + len;
    // The high nibble advances the clock by 0 to 15 ms.
    now += std::chrono::milliseconds(control >> 4);
    // Bit 3 flips the reader between lossy and strict delivery partway through the input.
    if (control & 0x08) reader.set_lossy_delivery(!reader.lossy_delivery());

    auto decoded = decode_datagram(datagram);
    if (decoded) {
      const GuidPrefix& from = decoded->header.guid_prefix;
      // The timestamp is reset for each datagram; INFO_TS applies only to the submessages after it
      // in the same datagram.
      std::optional<Time> ts;
      for (const auto& sub : decoded->submessages) {
        ReliableReader::Samples got;
        if (const auto* t = std::get_if<InfoTimestamp>(&sub)) {
          ts = t->timestamp;
        } else if (const auto* d = std::get_if<DataSubmessage>(&sub)) {
          got = reader.handle_data(from, *d, ts);
        } else if (const auto* f = std::get_if<DataFragSubmessage>(&sub)) {
          got = reader.handle_data_frag(from, *f, now, ts);
        } else if (const auto* h = std::get_if<HeartbeatSubmessage>(&sub)) {
          got = reader.handle_heartbeat(from, *h, now);
        } else if (const auto* g = std::get_if<GapSubmessage>(&sub)) {
          got = reader.handle_gap(from, *g);
        } else if (const auto* a = std::get_if<AckNackSubmessage>(&sub)) {
          // An ACKNACK goes to the writer, addressed by the sender's prefix and the reader id it
          // names.
          const auto requested = acknack_requested(a->reader_sn_state);
          writer.handle_acknack(Guid{from, a->reader_id}, a->reader_sn_state.bitmap_base, requested);
        } else if (const auto* n = std::get_if<NackFragSubmessage>(&sub)) {
          writer.handle_nackfrag(from, *n);
        }
        for (const auto& s : got) {
          // Sequence numbers must increase strictly across the whole run, even when lossy delivery
          // is switched.
          check(s.sequence_number.value > last_delivered);  // in order, exactly once
          last_delivered = s.sequence_number.value;
        }
      }
    }
    // Bit 2 ticks both sides; each must succeed, and every datagram the writer produces must
    // decode.
    if (control & 0x04) {
      auto w = writer.tick(now);
      auto r = reader.tick_outbound(now);
      check(w.has_value() && r.has_value());
      // Whatever was asked, the writer only ever sends what it holds (or GAPs for it).
      for (const auto& d : *w) check(decode_datagram(d.bytes).has_value());
    }
    // Index 0 is the reader's only writer proxy.
    const WriterProxyState& st = reader.writer_states()[0];
    check(st.reorder_buffer.size() <= kMaxSamples);
    check(st.assembler.pending().size() <= kCaps.max_pending_sns);
    check(st.proxy.irrelevant.run_count() <= ReliableReader::kMaxIrrelevantRuns);
    check(st.proxy.received.run_count() <= kMaxSamples + 1);
    // No reader proxy may hold a request beyond the writer's last sequence number.
    for (const auto& p : writer.reader_proxies())
      check(!p.requested_changes.highest() ||
            *p.requested_changes.highest() <= writer.last_sequence_number());
  }
  return 0;
}
