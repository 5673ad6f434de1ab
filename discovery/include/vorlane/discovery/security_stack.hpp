#pragma once
// The secure builtin endpoints that carry participant-to-participant security messages: the best-effort
// stateless message writer and reader (authentication handshakes) and the reliable volatile-secure
// writer and reader (key exchange). Like the other discovery stacks it does no I/O, reads no clock and
// takes no lock of its own: the caller holds one mutex around every call, passes the time in and sends
// the datagrams that come back.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorlane/discovery/security_messages.hpp"
#include "vorlane/rtps/fragment_assembler.hpp"
#include "vorlane/rtps/message_receiver.hpp"
#include "vorlane/rtps/participant_data.hpp"
#include "vorlane/rtps/reliable_reader.hpp"
#include "vorlane/rtps/reliable_writer.hpp"

namespace vorlane::discovery {

namespace secure_endpoint {
inline constexpr std::uint32_t kStatelessMessageWriter = 1u << 22;
inline constexpr std::uint32_t kStatelessMessageReader = 1u << 23;
inline constexpr std::uint32_t kVolatileMessageSecureWriter = 1u << 24;
inline constexpr std::uint32_t kVolatileMessageSecureReader = 1u << 25;
}  // namespace secure_endpoint

// What the stack needs of an authentication plugin. None ships with the system: without one the stack
// never starts a handshake and sends no handshake traffic.
class AuthenticationPlugin {
 public:
  struct HandshakeRequest {
    // Bytes that decode as a DataHolder (decode_token).
    std::vector<std::uint8_t> token;
    // Numbers the request among the plugin's messages.
    std::int64_t sequence_number = 0;
  };

  virtual ~AuthenticationPlugin() = default;
  // Some peers (vendor 01 03) need the plugin to deviate from the usual handshake; it is told first.
  virtual void set_remote_vendor_0103(const rtps::Guid& remote_participant, bool is_0103) = 0;
  virtual SecurityResult<void> validate_remote_identity(const rtps::Guid& remote_participant) = 0;
  virtual SecurityResult<HandshakeRequest> begin_handshake_request(const rtps::Guid& remote_participant) = 0;
};

// The plugin behind its own mutex, so that one plugin may serve several stacks. The stack keeps only a
// weak handle: a plugin torn down while the runtime runs turns the stack silent, not dangling.
struct AuthenticationHandle {
  std::mutex mutex;
  std::shared_ptr<AuthenticationPlugin> plugin;
};

struct PeerHandshake {
  rtps::Guid remote_participant{};
  bool finished = false;
  std::optional<ParticipantGenericMessage> last_message;

  // A handshake request: the plugin's token as the one DataHolder, addressed to the remote participant.
  static SecurityResult<ParticipantGenericMessage> build_message(const rtps::Guid& local_participant,
                                                                 const rtps::Guid& remote_participant,
                                                                 std::span<const std::uint8_t> token,
                                                                 std::int64_t sequence_number);
};

// Best effort, no history: every write goes once to every matched reader, never again by itself.
class StatelessMessageWriter {
 public:
  struct Proxy {
    rtps::Guid remote_reader;
    std::vector<rtps::Locator> locators;
  };

  StatelessMessageWriter(const rtps::GuidPrefix& prefix, rtps::VendorId vendor)
      : prefix_(prefix), vendor_(vendor) {}

  void add_reader_proxy(Proxy proxy);
  SecurityResult<std::vector<rtps::OutboundDatagram>> write(const ParticipantGenericMessage& message);

  const std::vector<Proxy>& reader_proxies() const { return proxies_; }
  std::int64_t next_sequence_number() const { return next_sn_; }
  // Tests start the counter where they need it.
  void set_next_sequence_number(std::int64_t sn) { next_sn_ = sn; }

 private:
  rtps::GuidPrefix prefix_;
  rtps::VendorId vendor_;
  std::vector<Proxy> proxies_;
  std::int64_t next_sn_ = 1;
};

// How the stack fared with what it received; every decoded message is discarded, as nothing in the
// system consumes one.
struct SecurityReceiveCounters {
  std::uint64_t stateless_decoded = 0;
  std::uint64_t stateless_refused = 0;
  std::uint64_t volatile_decoded = 0;
  std::uint64_t volatile_refused = 0;
  // Stateless submessages from a writer no discovered participant announced.
  std::uint64_t unmatched = 0;
};

class SecurityBuiltinStack {
 public:
  using Datagrams = std::vector<rtps::OutboundDatagram>;
  using Nanos = std::chrono::nanoseconds;
  static constexpr Nanos kHandshakeResendPeriod = std::chrono::milliseconds(500);

  SecurityBuiltinStack(const rtps::GuidPrefix& local_prefix, rtps::VendorId vendor);

  void set_authentication(std::weak_ptr<AuthenticationHandle> handle) { auth_ = std::move(handle); }

  void note_remote_vendor(const rtps::GuidPrefix& remote, rtps::VendorId vendor);
  // Matches our four endpoints with the pairs the participant announces; a pair half-announced is ignored.
  void handle_remote_endpoints(const rtps::ParticipantBuiltinTopicData& participant);
  SecurityResult<Datagrams> begin_handshake_with(const rtps::GuidPrefix& remote);
  // Volatile-secure heartbeats, acknowledgements and repairs, then handshake resends.
  Datagrams poll(Nanos now);

  // One submessage the message receiver accepted; false when none of our endpoints takes it.
  bool handle_submessage(const rtps::ReceiverState& state, const rtps::ParsedSubmessage& submessage,
                         Nanos now);
  // Every submessage of a datagram through handle_submessage.
  void handle_datagram(std::span<const std::uint8_t> bytes, Nanos now);

  // Key exchange messages: what a cryptographic plugin would send over the volatile-secure writer.
  SecurityResult<Datagrams> write_volatile(const ParticipantGenericMessage& message);

  const StatelessMessageWriter& stateless_writer() const { return stateless_writer_; }
  StatelessMessageWriter& stateless_writer() { return stateless_writer_; }
  // Matched stateless writers of remote participants.
  const std::map<rtps::Guid, std::vector<rtps::Locator>>& stateless_writer_proxies() const {
    return stateless_writers_;
  }
  const rtps::ReliableWriter& volatile_writer() const { return volatile_writer_; }
  const rtps::ReliableReader& volatile_reader() const { return volatile_reader_; }
  const std::map<rtps::GuidPrefix, rtps::VendorId>& remote_vendors() const { return vendors_; }
  const std::map<rtps::GuidPrefix, PeerHandshake>& handshakes() const { return handshakes_; }
  const SecurityReceiveCounters& counters() const { return counters_; }
  // The text of the latest refusal of a received message (empty before the first).
  std::string_view last_refusal() const { return last_refusal_; }

 private:
  void receive_stateless(std::span<const std::uint8_t> payload);
  void receive_volatile(const rtps::ReliableReader::Samples& samples);

  rtps::GuidPrefix local_;
  rtps::VendorId vendor_;
  rtps::ReliableWriter volatile_writer_;
  rtps::ReliableReader volatile_reader_;
  StatelessMessageWriter stateless_writer_;
  std::map<rtps::Guid, std::vector<rtps::Locator>> stateless_writers_;
  // One per remote stateless writer that sent fragments: sequence numbers of different writers would
  // otherwise collide in one table.
  std::map<rtps::Guid, rtps::FragmentAssembler> assemblers_;
  std::map<rtps::GuidPrefix, rtps::VendorId> vendors_;
  std::map<rtps::GuidPrefix, PeerHandshake> handshakes_;
  Nanos last_resend_{0};
  std::weak_ptr<AuthenticationHandle> auth_;
  SecurityReceiveCounters counters_;
  std::string_view last_refusal_;
};

}  // namespace vorlane::discovery
