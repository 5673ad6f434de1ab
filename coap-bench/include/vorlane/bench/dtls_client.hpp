#pragma once
// The load tool's DTLS 1.2 client on OpenSSL: one session per client socket. The tool owns the socket
// and its batched I/O; a session only turns received datagrams into plaintext and plaintext into
// records, each record one datagram collected in its outbox until the tool sends them. The outbox keeps
// its capacity, so a request over an established session costs no allocation of the tool's own.

#include <sys/uio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;

namespace vorlane::bench {

struct DtlsClientOptions {
  std::string psk_identity;  // PSK mode when not empty
  std::vector<std::uint8_t> psk_key;
  std::string ca_file;  // certificate mode: the server's chain must verify against it
};

// "IDENTITY:KEY": the key is its text's bytes, or binary after "hex:".
std::expected<DtlsClientOptions, std::string> parse_dtls_psk(std::string_view text);

class DtlsClientContext {
 public:
  static std::expected<std::shared_ptr<DtlsClientContext>, std::string> create(const DtlsClientOptions& o);
  ~DtlsClientContext();
  DtlsClientContext(const DtlsClientContext&) = delete;
  DtlsClientContext& operator=(const DtlsClientContext&) = delete;

  SSL_CTX* get() const { return ctx_; }

 private:
  DtlsClientContext() = default;
  SSL_CTX* ctx_ = nullptr;
  std::vector<std::uint8_t> key_;
  std::string identity_;
  static unsigned int psk_client(SSL* ssl, const char* hint, char* identity, unsigned int max_identity,
                                 unsigned char* psk, unsigned int max_psk);
};

// Records written by OpenSSL since the last clear(), each one datagram.
class DtlsOutbox {
 public:
  explicit DtlsOutbox(std::size_t reserve_bytes = 0, std::size_t reserve_records = 0);
  void append(const std::uint8_t* data, std::size_t len);
  std::size_t size() const { return spans_.size(); }
  // Valid until the next append.
  iovec record(std::size_t i) { return {bytes_.data() + spans_[i].first, spans_[i].second}; }
  void clear() {
    bytes_.clear();
    spans_.clear();
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
};

class DtlsSession {
 public:
  enum class State { Handshaking, Established, Failed, Closed };

  // mtu bounds the handshake's records (loopback could take more; real paths cannot).
  static std::expected<std::unique_ptr<DtlsSession>, std::string> create(const DtlsClientContext& ctx,
                                                                         std::size_t mtu = 1400);
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  State state() const { return state_; }
  DtlsOutbox& outbox() { return out_; }

  // Starts or continues the handshake; its flights land in the outbox.
  State handshake();
  // After a handshake flight went unanswered for OpenSSL's timer: resends it when it is due.
  // Returns the nanoseconds until the next resend is due (0: none pending).
  std::uint64_t handle_timeout();

  // One datagram from the server. During the handshake it advances it; once established every
  // record's plaintext is handed to on_plain (plaintext valid during the call only).
  template <typename F>
  void receive(std::span<const std::uint8_t> datagram, F&& on_plain) {
    in_ = datagram;
    if (state_ == State::Handshaking) handshake();
    if (state_ == State::Established) {
      for (;;) {
        const int n = read_plain();
        if (n <= 0) break;
        on_plain(std::span<const std::uint8_t>(plain_.data(), static_cast<std::size_t>(n)));
      }
    }
    in_ = {};
  }

  // Seals one datagram's worth of plaintext as one record into the outbox.
  bool seal(std::span<const std::uint8_t> plaintext);
  // Sends close_notify (into the outbox); the session is Closed afterwards.
  void close_notify();
  // The last OpenSSL error of this session's failure, for messages.
  const std::string& error() const { return error_; }

 private:
  DtlsSession() = default;
  int read_plain();
  void fail();
  static int bio_read(BIO* bio, char* data, int len);
  static int bio_write(BIO* bio, const char* data, int len);
  static long bio_ctrl(BIO* bio, int cmd, long num, void* ptr);
  static BIO_METHOD* bio_method();

  SSL* ssl_ = nullptr;
  State state_ = State::Handshaking;
  std::span<const std::uint8_t> in_;
  DtlsOutbox out_;
  std::vector<std::uint8_t> plain_;
  std::string error_;
};

}  // namespace vorlane::bench
