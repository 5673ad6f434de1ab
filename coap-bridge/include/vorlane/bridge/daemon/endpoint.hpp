#pragma once
// The CoAP endpoint: per-peer sessions and everything a request or a sample does to them. It does no
// I/O but debug lines and reads no clock: datagrams, samples and the time go in, datagrams to send come out,
// so the I/O loop that drives it can batch, and a DTLS session layer can sit between the two.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorlane/bridge/blockwise.hpp"
#include "vorlane/bridge/daemon/bridge_metrics.hpp"
#include "vorlane/bridge/daemon/socket_address.hpp"
#include "vorlane/bridge/message.hpp"
#include "vorlane/bridge_security/ctx.hpp"
#include "vorlane/dcps/sample_channel.hpp"
#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::bridge {

inline constexpr std::uint16_t kOptionIfMatch = 1;
inline constexpr std::uint16_t kOptionUriHost = 3;
inline constexpr std::uint16_t kOptionETag = 4;
inline constexpr std::uint16_t kOptionUriPort = 7;
inline constexpr std::uint16_t kOptionMaxAge = 14;
inline constexpr std::uint16_t kOptionUriQuery = 15;
inline constexpr std::uint16_t kOptionAccept = 17;
inline constexpr std::uint16_t kOptionBlock2 = 23;
inline constexpr std::uint16_t kOptionSize2 = 28;
inline constexpr std::uint16_t kOptionProxyUri = 35;
inline constexpr std::uint16_t kOptionProxyScheme = 39;
inline constexpr std::uint16_t kOptionSize1 = 60;
// Request-Tag (RFC 9175): tells concurrent uploads of one client to one path apart.
inline constexpr std::uint16_t kOptionRequestTag = 292;
inline constexpr std::uint32_t kContentFormatOpaque = 65000;
inline constexpr std::uint32_t kContentFormatLinkFormat = 40;

using Clock = std::chrono::steady_clock;

// A client address compared by family, address and port only.
struct PeerAddress {
  SocketAddress address;

  friend bool operator==(const PeerAddress& a, const PeerAddress& b) { return a.compare(b) == 0; }
  friend bool operator<(const PeerAddress& a, const PeerAddress& b) { return a.compare(b) < 0; }
  int compare(const PeerAddress& other) const;
  std::string to_string() const { return address.to_string(); }
  std::size_t hash() const noexcept;
};

struct PeerAddressHash {
  std::size_t operator()(const PeerAddress& p) const noexcept { return p.hash(); }
};

// The bounds of the CoAP side. Every table a client can grow has a global cap and a share per peer,
// so that one client meeting its share never locks another out.
struct CoapLimits {
  // Deduplication (RFC 7252 4.5): EXCHANGE_LIFETIME for CON, NON_LIFETIME for NON.
  std::chrono::seconds exchange_lifetime{247};
  std::chrono::seconds non_lifetime{145};
  std::size_t dedup_entries_per_peer = 512;
  std::size_t dedup_bytes = 4 * 1024 * 1024;  // stored responses of all peers
  std::size_t dedup_bytes_per_peer = 64 * 1024;
  // Sessions: a peer that holds no observation, upload or unanswered message is forgotten once its
  // newest exchange has expired; at the cap the longest-silent such peer goes first.
  std::size_t sessions = 16384;
  // Observers (RFC 7641).
  std::size_t observers_per_path = 1024;
  std::size_t observers_total = 4096;
  std::size_t observers_per_peer = 256;
  // A peer holding observations that has not been heard from for this long is pinged (an empty CON)
  // when a registration meets a cap; one that never answers loses its observations.
  std::chrono::milliseconds probe_after{30000};
  std::chrono::milliseconds con_notification_interval = std::chrono::hours(24);
  std::chrono::milliseconds ack_timeout{2000};
  unsigned max_retransmit = 4;
  // Block1 uploads.
  std::size_t uploads = 64;
  std::size_t uploads_per_peer = 4;
  std::uint64_t upload_buffer_bytes = 32 * 1024 * 1024;  // bytes held by all open uploads together
  std::uint64_t upload_body_bytes = 16 * 1024 * 1024;    // one assembled body (max_sample_bytes)
  // An upload silent for this long gives way when another needs its buffer space.
  std::chrono::milliseconds upload_stall{10000};
  // Block2 snapshots kept per peer for blockwise GETs and notifications.
  std::size_t block2_per_peer = 8;
};

// One configured path as the endpoint serves it.
struct EndpointTopic {
  std::string path;  // "sensors/temp"
  std::string dds_name;
  std::optional<rtps::EntityId> writer;
  bool has_reader = false;
  bool durable = false;
  std::uint32_t content_format = kContentFormatOpaque;
};

struct EndpointSettings {
  std::vector<EndpointTopic> topics;
  CoapLimits limits;
  std::uint64_t max_message_size = 1152;  // 0: no limit
  std::uint32_t max_age_secs = 60;
  // Answers to multicast discovery wait a random time up to this (DEFAULT_LEISURE, RFC 7252 8.2), so
  // that a group's servers do not all answer at once.
  std::chrono::milliseconds multicast_leisure{5000};
};

// Where published bodies go; the daemon writes them to DDS, tests keep them.
class SamplePublisher {
 public:
  virtual ~SamplePublisher() = default;
  virtual std::expected<void, std::string> publish(rtps::EntityId writer,
                                                   std::span<const std::uint8_t> body) = 0;
};

// Datagrams to send, with their buffers kept from batch to batch so that steady traffic allocates
// nothing.
class Outbox {
 public:
  struct Item {
    PeerAddress peer;
    Bytes bytes;
    // The notifications of one DDS sample share a number (see open_sample); 0 for any other datagram.
    std::uint32_t sample = 0;
    bool failed = false;  // set by the sender when the socket refused the datagram
  };
  // A cleared buffer for one more datagram to peer, carrying the current sample mark.
  Bytes& add(const PeerAddress& peer);
  // A fresh number for the notifications of the next sample, never 0.
  std::uint32_t open_sample() {
    if (++last_sample_ == 0) ++last_sample_;
    return last_sample_;
  }
  // The sample number the next added datagrams carry (0 after the sample's notifications).
  void mark(std::uint32_t sample) { marking_ = sample; }
  std::span<Item> items() { return {items_.data(), count_}; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear() { count_ = 0; }

 private:
  std::vector<Item> items_;
  std::size_t count_ = 0;
  std::uint32_t last_sample_ = 0;
  std::uint32_t marking_ = 0;
};

// A failed request, for the log: a fixed cause (the rate limit's key) and the detail.
struct RequestFailure {
  std::string_view cause;
  PeerAddress peer;
  std::string text;
};

struct Token;
class RequestTelemetry;

class CoapEndpoint {
 public:
  CoapEndpoint(EndpointSettings settings, SamplePublisher* publisher,
               const bridge_security::SecurityCtx* security, const BridgeMetrics* metrics,
               std::uint64_t seed);
  ~CoapEndpoint();
  CoapEndpoint(const CoapEndpoint&) = delete;
  CoapEndpoint& operator=(const CoapEndpoint&) = delete;

  // One datagram from peer: whatever it calls for is appended to out. A datagram sent to a multicast
  // group is answered only when it asks for .well-known/core, later, and never with an error.
  // peer_subject is who the transport proved the peer to be (a DTLS PSK identity or certificate
  // subject): with auth mode none or mtls it is the subject the ACL judges; bearer and jwt still go by
  // the token.
  void on_datagram(const PeerAddress& peer, std::span<const std::uint8_t> datagram, Clock::time_point now,
                   Outbox& out, bool multicast = false,
                   const bridge_security::AuthSubject* peer_subject = nullptr);
  // The peer's transport session ended (a DTLS close_notify, alert or timeout): its observations,
  // uploads, pending messages and deduplication state go with it.
  void forget_peer(const PeerAddress& peer);
  // A datagram longer than the receive buffer: its first bytes, for the 4.13 answer.
  void on_oversize(const PeerAddress& peer, std::span<const std::uint8_t> head, Clock::time_point now,
                   Outbox& out);
  // A sample of the topic's DDS reader: notifications to its observers.
  void on_sample(std::size_t topic, const dcps::UserSample& sample, Clock::time_point now, Outbox& out);
  // After the outbox went out: a sample whose notifications all left counts as emitted, one with a
  // notification the socket refused as an error.
  void settle_notifications(std::span<const Outbox::Item> sent);
  // Retransmissions, probes and expiry due by now.
  void on_timer(Clock::time_point now, Outbox& out);
  // When on_timer has work next.
  std::optional<Clock::time_point> next_deadline() const;

  // Times every request and traces a sample of them; without it requests are not timed at all.
  void set_telemetry(std::unique_ptr<RequestTelemetry> telemetry);

  // Failed requests since the last call, for the log.
  std::vector<RequestFailure>& failures() { return failures_; }

  const std::vector<EndpointTopic>& topics() const { return settings_.topics; }
  std::optional<std::size_t> topic_index(std::string_view path) const;
  std::size_t sessions() const;
  std::size_t observers() const { return observer_count_; }
  std::size_t observers_of(std::string_view path) const;
  std::size_t uploads() const { return upload_count_; }
  std::uint64_t upload_bytes() const { return upload_bytes_; }
  std::size_t dedup_bytes() const { return dedup_bytes_; }

  struct Session;
  struct Topic;

 private:
  struct Request;
  Session* session_for(const PeerAddress& peer, Clock::time_point now, bool create);
  void handle_request(Session& s, Request& req, Clock::time_point now, Outbox& out);
  void handle_multicast(const PeerAddress& peer, std::span<const std::uint8_t> datagram,
                        Clock::time_point now);
  void handle_write(Session& s, Request& req, Topic& topic, Clock::time_point now, Outbox& out);
  void handle_read(Session& s, Request& req, Topic& topic, Clock::time_point now, Outbox& out);
  void handle_ack(Session& s, std::uint16_t mid, bool reset, Clock::time_point now);
  void respond(Session& s, Request& req, Outbox& out);
  void send_representation(Session& s, Request& req, Topic& topic, std::uint32_t block_num, std::uint8_t szx,
                           std::optional<std::uint32_t> observe, Outbox& out);
  void notify(Session& s, Topic& topic, std::size_t observer_index, Clock::time_point now, Outbox& out);
  // The peer's observations, of one topic or all, of one token or all.
  void remove_observers_of(Session& s, std::optional<std::size_t> topic, const Token* token);
  void drop_upload(Session& s, std::size_t index);
  void expire_uploads(Session& s, Clock::time_point now);
  // An RST for a confirmable message that cannot be processed (RFC 7252 4.2).
  static void reject(const PeerAddress& peer, std::span<const std::uint8_t> datagram, Outbox& out);
  void drop_session(Session& s);
  void probe_silent_peers(Clock::time_point now, Outbox& out);
  void expire(Clock::time_point now);
  bool make_room_for_upload(Session& s, std::uint64_t bytes, Clock::time_point now);
  std::uint16_t next_message_id(Session& s);
  void forget_oldest_exchange(Session& s);
  void keep_snapshot(Session& s, std::size_t topic, std::uint64_t etag, const dcps::UserSample& sample,
                     Clock::time_point now);
  void fail(const PeerAddress& peer, std::string_view cause, std::string text);

  EndpointSettings settings_;
  SamplePublisher* publisher_;
  const bridge_security::SecurityCtx* security_;
  const BridgeMetrics* metrics_;
  std::vector<std::unique_ptr<Topic>> topics_;
  // Most recently heard last; a session's node never moves in memory, so observers point at it.
  std::list<Session> lru_;
  std::unordered_map<PeerAddress, std::list<Session>::iterator, PeerAddressHash> by_peer_;
  std::size_t observer_count_ = 0;
  std::size_t upload_count_ = 0;
  std::uint64_t upload_bytes_ = 0;
  std::size_t dedup_bytes_ = 0;
  std::size_t pending_count_ = 0;
  // No retransmission or ping is due before this; removals may leave it early, never late.
  Clock::time_point pending_due_ = Clock::time_point::max();
  bool probe_due_ = false;
  struct Delayed {
    PeerAddress peer;
    Bytes datagram;
    Clock::time_point when;
  };
  std::vector<Delayed> delayed_;
  Clock::time_point next_housekeeping_{};
  std::mt19937_64 random_;
  std::uint64_t etag_salt_;
  std::vector<RequestFailure> failures_;
  std::vector<Bytes> spare_responses_;
  std::unique_ptr<Request> scratch_;
  std::unique_ptr<RequestTelemetry> telemetry_;
};

// A 2.05 notification or response built straight into out (header, token, then the options in order),
// without a CoapMessage per observer.
struct RepresentationOptions {
  std::uint8_t type = kTypeNon;
  std::uint8_t code_class = 2;
  std::uint8_t code_detail = 5;
  std::uint16_t message_id = 0;
  std::span<const std::uint8_t> token;
  std::optional<std::uint32_t> observe;
  std::optional<std::uint64_t> etag;
  std::optional<std::uint32_t> content_format;
  std::optional<std::uint32_t> max_age;
  std::optional<std::uint32_t> block2;  // the option's value: num << 4 | more << 3 | szx
  std::optional<std::uint32_t> block1;
  std::optional<std::uint32_t> size2;
  std::optional<std::uint32_t> size1;
};
void encode_representation(Bytes& out, const RepresentationOptions& o, std::span<const std::uint8_t> payload);

// The Observe number after seq: 24 bits (RFC 7641 2), wrapping past 0, the first registration's own value.
std::uint32_t next_observe_number(std::uint32_t seq);

// RFC 6690 link format of every configured path.
std::string well_known_core(const std::vector<EndpointTopic>& topics);

}  // namespace vorlane::bridge
