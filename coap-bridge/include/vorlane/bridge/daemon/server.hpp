#pragma once
// The running bridge: one CoAP socket, one DCPS runtime and the threads between them.

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorlane/bridge/blockwise.hpp"
#include "vorlane/bridge/daemon/bridge_metrics.hpp"
#include "vorlane/bridge/daemon/config.hpp"
#include "vorlane/bridge/daemon/daemon_error.hpp"
#include "vorlane/bridge/daemon/socket_address.hpp"
#include "vorlane/bridge/message.hpp"
#include "vorlane/bridge_security/ctx.hpp"
#include "vorlane/dcps/runtime.hpp"
#include "vorlane/foundation/thread.hpp"

namespace vorlane::bridge {

// Request-Tag (RFC 9175): tells concurrent uploads of one client to one path apart.
inline constexpr std::uint16_t kOptionRequestTag = 292;
inline constexpr std::uint32_t kContentFormatOpaque = 65000;
inline constexpr std::uint32_t kContentFormatLinkFormat = 40;

// A client address compared by family, address and port only.
struct PeerAddress {
  SocketAddress address;

  friend bool operator==(const PeerAddress& a, const PeerAddress& b) { return a.compare(b) == 0; }
  friend bool operator<(const PeerAddress& a, const PeerAddress& b) { return a.compare(b) < 0; }
  int compare(const PeerAddress& other) const;
  std::string to_string() const { return address.to_string(); }
};

inline constexpr std::uint16_t kOptionSize1 = 60;

// The bounds of the CoAP side. Every table a client can grow is capped, and what the bridge does
// at each cap is part of its documented behaviour.
struct CoapLimits {
  // Deduplication (RFC 7252 4.5): EXCHANGE_LIFETIME for CON, NON_LIFETIME for NON.
  std::chrono::seconds exchange_lifetime{247};
  std::chrono::seconds non_lifetime{145};
  std::size_t dedup_entries = 16384;
  std::size_t dedup_bytes = 4 * 1024 * 1024;  // stored responses
  // Observers (RFC 7641).
  std::size_t observers_per_path = 1024;
  std::size_t observers_total = 4096;
  std::chrono::milliseconds con_notification_interval = std::chrono::hours(24);
  std::chrono::milliseconds ack_timeout{2000};
  unsigned max_retransmit = 4;
  // Block1 uploads.
  std::size_t uploads = 64;
  std::uint64_t upload_buffer_bytes = 32 * 1024 * 1024;  // all open uploads together
  std::uint64_t upload_body_bytes = 16 * 1024 * 1024;    // one assembled body (max_sample_bytes)
};

using Clock = std::chrono::steady_clock;

struct Observer {
  Bytes token;
  PeerAddress peer;
  std::uint64_t id = 0;
  // Registration, or the last acknowledged confirmable notification: at least one notification in
  // every con_notification_interval goes out as CON so that a vanished client is found.
  Clock::time_point last_con{};
};

// A confirmable notification waiting for its ACK.
struct PendingCon {
  std::uint64_t observer_id = 0;
  std::uint16_t message_id = 0;
  std::uint32_t observe = 0;
  Bytes token;
  PeerAddress peer;
  dcps::UserSample sample;
  Clock::time_point next_send{};
  Clock::duration timeout{};
  unsigned retransmits = 0;
};

struct TopicState {
  std::vector<Observer> observers;
  std::uint32_t observe_seq = 0;
  // The newest sample of a durable topic, which a late observer receives on registration as a
  // durable DDS reader would; volatile topics keep nothing.
  std::optional<dcps::UserSample> last_sample;
  std::vector<PendingCon> pending;
};

// One notification to send, copied out of the table so that sending holds no lock.
struct OutgoingNotification {
  Bytes token;
  PeerAddress peer;
  std::uint16_t message_id = 0;
  std::uint32_t observe = 0;
  bool confirmable = false;
  dcps::UserSample sample;
};

struct TopicStates {
  TopicStates();
  std::mutex mutex;
  std::map<std::string, TopicState, std::less<>> map;
  std::size_t observer_count = 0;
  std::uint64_t next_observer_id = 1;
  // Per message id, the observer that the latest notification with that id went to, so that its
  // ACK or RST finds it; 65536 slots, as many as there are message ids.
  struct Sent {
    std::uint64_t observer_id = 0;
    TopicState* topic = nullptr;
  };
  std::vector<Sent> sent;

  enum class Admission { Replace, Add, Full };
  // Whether a registration of (token, peer) on path would replace an observation, add one or meet a cap.
  Admission admission(std::string_view path, const Bytes& token, const PeerAddress& peer,
                      const CoapLimits& limits);
  // Adds or replaces the observation (RFC 7641 4.1); true when added. last gets the durable sample.
  bool register_observer(std::string_view path, const Bytes& token, const PeerAddress& peer,
                         Clock::time_point now, std::optional<dcps::UserSample>& last, std::uint32_t& seq);
  // Records that notification message_id went to the observation (token, peer) on path, for a
  // notification sent outside notify (the durable sample replayed on registration).
  void note_sent(std::uint16_t message_id, std::string_view path, const Bytes& token,
                 const PeerAddress& peer);
  // Removes the observations of (token, peer) on path; gives how many.
  std::size_t deregister(std::string_view path, const Bytes& token, const PeerAddress& peer);
  // An RST from peer to one of our notifications ends that observation (RFC 7641 3.6); true if it did.
  bool reset(std::uint16_t message_id, const PeerAddress& peer);
  // An ACK from peer to a confirmable notification; true if one was waiting for it.
  bool acknowledge(std::uint16_t message_id, const PeerAddress& peer, Clock::time_point now);
  // Takes the next Observe number of path for sample and fills out with one notification per
  // observer, message ids from next_id; CON where the interval is due.
  void notify(std::string_view path, const dcps::UserSample& sample, bool durable, Clock::time_point now,
              const CoapLimits& limits, std::atomic<std::uint16_t>& next_id,
              std::vector<OutgoingNotification>& out, std::size_t& count, std::uint64_t random);
  // Confirmable notifications of path whose time to resend has come, into out (from index count);
  // observers that never acknowledged are removed (RFC 7641 4.5), and their number returned.
  std::size_t retransmissions(std::string_view path, Clock::time_point now, const CoapLimits& limits,
                              std::vector<OutgoingNotification>& out, std::size_t& count);

 private:
  void remove_observer(TopicState& topic, std::size_t index);
};

// Recently seen requests per (sender, message id), with the response to send again for a CON.
// Bounded in entries and in stored bytes; when full, the oldest entries go first.
class DedupCache {
 public:
  explicit DedupCache(const CoapLimits& limits) : limits_(limits) {}
  struct Seen {
    bool confirmable;
    const Bytes* response;
  };
  std::optional<Seen> find(const PeerAddress& peer, std::uint16_t message_id, Clock::time_point now);
  void remember(const PeerAddress& peer, std::uint16_t message_id, bool confirmable, Bytes response,
                Clock::time_point now);
  std::size_t size() const { return index_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Key {
    PeerAddress peer;
    std::uint16_t message_id;
    friend bool operator==(const Key& a, const Key& b) {
      return a.message_id == b.message_id && a.peer == b.peer;
    }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Entry {
    Key key;
    Clock::time_point expires;
    bool confirmable;
    Bytes response;
  };
  using Order = std::list<Entry>;
  using Index = std::unordered_map<Key, Order::iterator, KeyHash>;
  void drop_oldest();
  void retire(Index::iterator it);
  CoapLimits limits_;
  // Every request passes through here, so the table is hashed and its nodes are recycled: a full
  // table costs no allocation and no tree walk per request.
  Order order_;  // oldest first
  Order spare_entries_;
  Index index_;
  std::vector<Index::node_type> spare_nodes_;
  std::size_t bytes_ = 0;
};

// One Block1 upload. Clients (libcoap among them) may change the token from block to block, so the
// token is not part of the key; Request-Tag separates uploads that run at the same time.
struct BlockKey {
  PeerAddress peer;
  std::string path;
  std::optional<Bytes> request_tag;
  friend bool operator<(const BlockKey& a, const BlockKey& b);
};

struct Upload {
  BlockReassembler reassembler;
  Clock::time_point last_activity;
};

struct BlockTransfers {
  std::mutex mutex;
  std::map<BlockKey, Upload> map;
  std::uint64_t buffered = 0;  // bytes held by all open uploads
};

// Everything handle_request works on; owned by the bridge and shared with its receive thread.
struct RequestContext {
  int socket = -1;
  const std::map<std::string, std::string, std::less<>>* path_to_topic = nullptr;  // CoAP path -> DDS topic
  const std::map<std::string, rtps::EntityId, std::less<>>* topic_writers = nullptr;
  dcps::DcpsRuntime* runtime = nullptr;
  TopicStates* topic_states = nullptr;
  BlockTransfers* block_transfers = nullptr;
  const BridgeMetrics* metrics = nullptr;
  const bridge_security::SecurityCtx* security = nullptr;
  std::atomic<std::uint16_t>* next_message_id = nullptr;
  DedupCache* dedup = nullptr;             // none: no deduplication
  const CoapLimits* limits = nullptr;      // none: the defaults
  std::uint64_t max_message_size = 0;      // 0: no limit
  Clock::time_point (*clock)() = nullptr;  // none: the steady clock
};

// A 2.05 notification (Observe, Content-Format 65000, payload), NON unless confirmable, encoded
// into out reusing its capacity: the same bytes as the codec gives, without a message per observer.
void encode_notification(std::vector<std::uint8_t>& out, std::uint16_t message_id,
                         std::span<const std::uint8_t> token, std::uint32_t observe,
                         std::span<const std::uint8_t> payload, bool confirmable = false);

// Response to request: ACK when it was CON, NON otherwise; its message id and token; no options.
CoapMessage make_response(const CoapMessage& request, std::uint8_t code_class, std::uint8_t code_detail,
                          Bytes payload = {});
// Encodes and sends one datagram; gives the bytes sent, or an error text that every caller ignores.
std::expected<std::size_t, std::string> send_msg(int socket, const CoapMessage& message,
                                                 const PeerAddress& peer);
// Decode, deduplicate, authenticate, map the path, check the ACL, act, answer, then apply observer
// changes. An error is for the log and the error counter; every decoded request that is not a
// duplicate has been answered by then, except the messages that must not be (ACK, RST, responses).
std::expected<void, std::string> handle_request(std::span<const std::uint8_t> datagram,
                                                const PeerAddress& sender, const RequestContext& ctx);
// RFC 6690 link format of every configured path.
std::string well_known_core(const std::map<std::string, std::string, std::less<>>& path_to_topic);

// Writes one operator line to standard error in a single write, so lines of threads never mix.
void log_line(std::string_view text);

struct BridgeState;

class DaemonHandle {
 public:
  DaemonHandle() = default;
  DaemonHandle(DaemonHandle&&) noexcept;
  DaemonHandle& operator=(DaemonHandle&&) noexcept;
  ~DaemonHandle();

  // Stops and joins every bridge thread; idempotent.
  void shutdown();

  const std::string& local_address() const { return local_address_; }
  const std::optional<std::string>& admin_address() const { return admin_address_; }
  std::shared_ptr<std::atomic<bool>> stop_flag() const { return stop_; }
  std::shared_ptr<std::atomic<bool>> reload_flag() const { return reload_; }
  std::shared_ptr<std::atomic<bool>> ready_flag() const { return ready_; }
  const BridgeMetrics& metrics() const { return metrics_; }
  std::shared_ptr<dcps::DcpsRuntime> runtime() const { return runtime_; }

 private:
  friend std::expected<DaemonHandle, DaemonError> start(DaemonConfig config);

  std::vector<foundation::JoinHandle> notification_threads_;
  std::string local_address_;
  std::optional<std::string> admin_address_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> reload_;
  std::shared_ptr<std::atomic<bool>> ready_;
  foundation::JoinHandle receive_thread_;
  std::optional<foundation::JoinHandle> admin_thread_;
  std::optional<foundation::JoinHandle> otlp_thread_;
  BridgeMetrics metrics_;
  std::shared_ptr<dcps::DcpsRuntime> runtime_;
};

std::expected<DaemonHandle, DaemonError> start(DaemonConfig config);

}  // namespace vorlane::bridge
