#pragma once
// The running bridge: one CoAP socket, one DCPS runtime and the threads between them.

#include <atomic>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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

struct Observer {
  Bytes token;
  PeerAddress peer;
  bool operator==(const Observer&) const = default;
};

struct TopicState {
  std::vector<Observer> observers;
  std::uint32_t observe_seq = 0;
  // The newest sample of a durable topic, which a late observer receives on registration as a
  // durable DDS reader would; volatile topics keep nothing.
  std::optional<dcps::UserSample> last_sample;
};

struct TopicStates {
  std::mutex mutex;
  std::map<std::string, TopicState, std::less<>> map;
};

// One Block1 upload. Clients (libcoap among them) may change the token from block to block, so the
// token is not part of the key; Request-Tag separates uploads that run at the same time.
struct BlockKey {
  PeerAddress peer;
  std::string path;
  std::optional<Bytes> request_tag;
  friend bool operator<(const BlockKey& a, const BlockKey& b);
};

struct BlockTransfers {
  std::mutex mutex;
  std::map<BlockKey, BlockReassembler> map;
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
};

// A NON 2.05 notification (Observe, Content-Format 65000, payload) encoded into out, reusing its
// capacity: the same bytes as the codec gives, without building a message per observer.
void encode_notification(std::vector<std::uint8_t>& out, std::uint16_t message_id,
                         std::span<const std::uint8_t> token, std::uint32_t observe,
                         std::span<const std::uint8_t> payload);

// Response to request: ACK when it was CON, NON otherwise; its message id and token; no options.
CoapMessage make_response(const CoapMessage& request, std::uint8_t code_class, std::uint8_t code_detail,
                          Bytes payload = {});
// Encodes and sends one datagram; gives the bytes sent, or an error text that every caller ignores.
std::expected<std::size_t, std::string> send_msg(int socket, const CoapMessage& message,
                                                 const PeerAddress& peer);
// Decode, authenticate, map the path, check the ACL, act, answer, then apply observer changes. An
// error means no response was sent.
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
