/*
 * Handles one received CoAP datagram. handle_request decodes it, settles ACK and RST against
 * TopicStates, answers pings and replays duplicates from the dedup cache. It then checks the size,
 * serves .well-known/core, authenticates the bearer option, and routes GET to handle_read and POST
 * or PUT to handle_write. Handlers return a Dispatched: the response, an optional observe
 * directive and optional error text. The response is encoded, sent and remembered for
 * deduplication before the directive is applied, so a new observer's first notification follows
 * its response. The error text goes back to the caller after the client already has its answer.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <variant>

#include "vorlane/bridge/codec.hpp"
#include "vorlane/bridge/daemon/server.hpp"
#include "vorlane/foundation/thread.hpp"
#include "vorlane/foundation/utf8.hpp"

namespace vorlane::bridge {
namespace {

constexpr std::string_view kWellKnownCore = ".well-known/core";

// What a GET asks of the observer tables; it is carried out only after the response has been sent.
struct ObserveDirective {
  enum class Kind { None, Register, Deregister };
  Kind kind = Kind::None;
  std::string path;
  Bytes token;
};

struct Dispatched {
  CoapMessage response;
  ObserveDirective directive;
  // Set when the request failed: the response tells the client, the text goes to the log.
  std::optional<std::string> error;
};

// Used when the context carries no limits.
const CoapLimits kDefaultLimits{};

const CoapLimits& limits_of(const RequestContext& ctx) {
  return ctx.limits != nullptr ? *ctx.limits : kDefaultLimits;
}

Clock::time_point now_of(const RequestContext& ctx) {
  return ctx.clock != nullptr ? ctx.clock() : Clock::now();
}

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Opaque option bytes go through utf8_lossy, and uint values print in decimal.
std::string option_text(const OptionValue& v) {
  switch (v.tag()) {
    case OptionValue::Tag::Empty:
      return {};
    case OptionValue::Tag::Opaque: {
      const auto& b = std::get<Bytes>(v.data);
      const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
      return foundation::utf8_lossy(text);
    }
    case OptionValue::Tag::Uint:
      return std::to_string(std::get<std::uint64_t>(v.data));
    case OptionValue::Tag::String:
      return std::get<std::string>(v.data);
  }
  return {};
}

// Joins every Uri-Path option in order with '/', so options sensors and temp give sensors/temp,
// with no leading slash, which is the form topic_from_flag stores. A request with no Uri-Path
// gives an empty string.
std::string request_path(const CoapMessage& m) {
  std::string path;
  bool first = true;
  for (const auto& o : m.options) {
    if (o.number != kOptionUriPath) continue;
    if (!first) path += '/';
    first = false;
    path += option_text(o.value);
  }
  return path;
}

// Minimal big-endian bytes of a value below 2^24; higher bits are dropped as the option can hold 3 bytes.
std::optional<std::uint32_t> block_value(const OptionValue& v) {
  switch (v.tag()) {
    case OptionValue::Tag::Empty:
      return 0u;
    case OptionValue::Tag::Opaque: {
      const auto& b = std::get<Bytes>(v.data);
      if (b.empty() || b.size() > 3) return std::nullopt;
      std::uint32_t out = 0;
      for (auto byte : b) out = (out << 8) | byte;
      return out;
    }
    case OptionValue::Tag::Uint:
      return static_cast<std::uint32_t>(std::get<std::uint64_t>(v.data) & 0xFFFFFF);
    case OptionValue::Tag::String:
      return std::nullopt;
  }
  return std::nullopt;
}

struct Block1 {
  std::uint32_t num;
  std::uint8_t szx;
  bool more;
};

// Reads NUM, M and SZX from the low bits: the value 0x1A gives num 1, more true and szx 2. SZX 7
// is reserved (RFC 7959 2.2), so such an option is skipped, as is one that cannot be read, and a
// later Block1 option may still match.
std::optional<Block1> find_block1(const CoapMessage& m) {
  for (const auto& o : m.options) {
    if (o.number != kOptionBlock1) continue;
    auto v = block_value(o.value);
    if (!v) continue;
    const auto szx = static_cast<std::uint8_t>(*v & 0x7);
    if (szx == 7) continue;
    return Block1{*v >> 4, szx, (*v & 0x8) != 0};
  }
  return std::nullopt;
}

// Values beyond 32 bits clamp to 0xFFFFFFFF, so only an exact 0 registers and an exact 1
// deregisters in handle_read. A string option, or an opaque one over 8 bytes, is skipped.
std::optional<std::uint32_t> find_observe(const CoapMessage& m) {
  for (const auto& o : m.options) {
    if (o.number != kOptionObserve) continue;
    switch (o.value.tag()) {
      case OptionValue::Tag::Empty:
        return 0u;
      case OptionValue::Tag::Opaque: {
        const auto& b = std::get<Bytes>(o.value.data);
        if (b.size() > 8) continue;
        std::uint64_t v = 0;
        for (auto byte : b) v = (v << 8) | byte;
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
      }
      case OptionValue::Tag::Uint:
        return static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::get<std::uint64_t>(o.value.data), 0xFFFFFFFFu));
      case OptionValue::Tag::String:
        continue;
    }
  }
  return std::nullopt;
}

// The Request-Tag's wire bytes keep apart concurrent uploads to one path from one peer. An absent
// tag and an empty tag make different keys.
std::optional<Bytes> find_request_tag(const CoapMessage& m) {
  const CoapOption* o = m.find_option(kOptionRequestTag);
  if (o == nullptr) return std::nullopt;
  return o->value.to_wire_bytes();
}

using Outcome = Dispatched;

// Counted as an error here; for failed, the caller does the counting.
Outcome forbidden(const CoapMessage& req, const RequestContext& ctx) {
  ctx.metrics->errors->inc();
  return Dispatched{make_response(req, 4, 3, text_bytes("forbidden")), {}, {}};
}

// A failed request: answered with code, counted and logged by the receive thread with text.
Outcome failed(const CoapMessage& req, std::uint8_t code_class, std::uint8_t code_detail, std::string text) {
  return Dispatched{make_response(req, code_class, code_detail), {}, std::move(text)};
}

// The smaller of the upload limit and the runtime's largest sample, so any body that reassembles
// can also be written.
std::uint64_t upload_body_cap(const RequestContext& ctx) {
  const std::uint64_t cap = limits_of(ctx).upload_body_bytes;
  return ctx.runtime != nullptr ? std::min(cap, ctx.runtime->config().max_sample_bytes) : cap;
}

// Answers 4.13 with a Size1 option that tells the client the largest body accepted.
Outcome too_large(const CoapMessage& req, std::uint64_t cap, std::string text) {
  CoapMessage resp = make_response(req, 4, 13);
  resp.options.push_back(CoapOption{OptionValue::uint(cap), kOptionSize1});
  return Dispatched{std::move(resp), {}, std::move(text)};
}

// Answers 2.04 on success; a DDS write failure becomes 5.00 with the runtime's debug text.
Outcome write_sample(const CoapMessage& req, rtps::EntityId writer, std::span<const std::uint8_t> body,
                     const RequestContext& ctx) {
  if (auto r = ctx.runtime->write_user_sample(writer, body); !r)
    return failed(req, 5, 0, "dds-write: " + r.error().debug());
  ctx.metrics->dds_samples_in->inc();
  return Dispatched{make_response(req, 2, 4), {}, {}};
}

// Answers 4.04 for an unmapped path, 4.03 when the ACL denies writing, and 4.05 when the topic has
// no writer. Without Block1 the payload is written at once. With Block1, each block joins an
// upload keyed by peer, path and Request-Tag, under the table mutex. A block that is not the last
// gets 2.31 echoing the block. The last block writes the whole body, and the response echoes the
// block with more cleared.
Outcome handle_write(const CoapMessage& req, const std::string& path, const PeerAddress& sender,
                     const bridge_security::AuthSubject& subject, const RequestContext& ctx) {
  const auto topic = ctx.path_to_topic->find(path);
  if (topic == ctx.path_to_topic->end()) return failed(req, 4, 4, "unknown path: " + path);
  if (!bridge_security::Acl::check(*ctx.security->acl, subject, true, topic->second))
    return forbidden(req, ctx);
  const auto writer = ctx.topic_writers->find(topic->second);
  if (writer == ctx.topic_writers->end()) return failed(req, 4, 5, "no writer");

  const auto block = find_block1(req);
  if (!block) return write_sample(req, writer->second, req.payload, ctx);

  const CoapLimits& limits = limits_of(ctx);
  const Clock::time_point now = now_of(ctx);
  const std::uint64_t body_cap = upload_body_cap(ctx);
  const auto continue_response = [&] {
    CoapMessage resp = make_response(req, 2, 31);
    resp.options.push_back(CoapOption::block1(block->num, true, block->szx));
    return Dispatched{std::move(resp), {}, {}};
  };
  Bytes assembled;
  {
    std::lock_guard lock(ctx.block_transfers->mutex);
    auto& table = *ctx.block_transfers;
    // Uploads idle for longer than EXCHANGE_LIFETIME are abandoned: no retransmission of theirs can
    // still be on its way.
    for (auto it = table.map.begin(); it != table.map.end();) {
      if (now - it->second.last_activity > limits.exchange_lifetime) {
        // table.buffered holds the bytes of all uploads together, and every path that removes an
        // upload must subtract that upload's bytes to keep the shared bound right.
        table.buffered -= it->second.reassembler.buffer().size();
        it = table.map.erase(it);
      } else {
        ++it;
      }
    }
    BlockKey key{sender, path, find_request_tag(req)};
    auto it = table.map.find(key);
    if (it != table.map.end()) {
      const BlockReassembler& r = it->second.reassembler;
      const std::uint64_t size = r.block_size();
      // The last accepted block again under a new message id: its answer again, nothing stored.
      if (block->more && block->num + 1 == r.next_num() && r.buffer().size() >= size &&
          req.payload.size() == size &&
          std::equal(req.payload.begin(), req.payload.end(),
                     r.buffer().end() - static_cast<std::ptrdiff_t>(size))) {
        it->second.last_activity = now;
        return continue_response();
      }
      // A new block 0 starts the body afresh: the client has given up the earlier attempt.
      if (block->num == 0) {
        table.buffered -= r.buffer().size();
        table.map.erase(it);
        it = table.map.end();
      }
    }
    // Only block 0 may open an upload. A later block with no upload behind it, for example after
    // expiry, gets 4.08, so the client starts again.
    if (it == table.map.end()) {
      if (block->num != 0)
        return failed(req, 4, 8,
                      "block1 reassemble: no upload in progress for block " + std::to_string(block->num));
      // Limits open uploads across all peers.
      if (table.map.size() >= limits.uploads)
        return failed(req, 5, 3, "block1: " + std::to_string(limits.uploads) + " uploads already open");
      it = table.map.emplace(std::move(key), Upload{BlockReassembler(block->szx), now}).first;
    }
    Upload& upload = it->second;
    const std::uint64_t held = upload.reassembler.buffer().size();
    // Going over the body cap discards the whole upload, not only this block. Example: with a cap
    // of 1024, 1000 bytes held and a 64-byte block, the answer is 4.13.
    if (held + req.payload.size() > body_cap) {
      table.buffered -= held;
      table.map.erase(it);
      return too_large(req, body_cap, "block1: body exceeds " + std::to_string(body_cap) + " bytes");
    }
    // The shared buffer bound is checked only for a block numbered as the next one; any other
    // block goes to accept unchecked.
    if (block->num == upload.reassembler.next_num() &&
        table.buffered + req.payload.size() > limits.upload_buffer_bytes)
      return failed(req, 5, 3, "block1: upload buffers full");
    if (auto r = upload.reassembler.accept(block->num, block->szx, block->more, req.payload); !r) {
      // A missing block is RFC 7959's 4.08; a block that can never fit is a bad request.
      const bool missing = r.error() == "block out of order";
      return failed(req, 4, missing ? 8 : 0, "block1 reassemble: " + std::string(r.error()));
    }
    upload.last_activity = now;
    table.buffered += req.payload.size();
    if (!upload.reassembler.complete()) return continue_response();
    // The body leaves the shared count before its buffer is taken. The DDS write happens after the
    // mutex is released, so other uploads are not held up by it.
    table.buffered -= upload.reassembler.buffer().size();
    assembled = upload.reassembler.take_buffer();
    table.map.erase(it);
  }
  Outcome out = write_sample(req, writer->second, assembled, ctx);
  // A failed write keeps its 5.00 and gets no Block1 option.
  if (!out.error) out.response.options.push_back(CoapOption::block1(block->num, false, block->szx));
  return out;
}

// After the 4.04 and 4.03 checks it answers 2.05 with no payload. Observe 0 asks to register and
// Observe 1 to deregister; any other value, or no Observe option, makes a plain read. For a
// registration, apply sends the last durable sample as a separate notification.
Outcome handle_read(const CoapMessage& req, const std::string& path, const PeerAddress& sender,
                    const bridge_security::AuthSubject& subject, const RequestContext& ctx) {
  const auto observe = find_observe(req);
  const auto topic = ctx.path_to_topic->find(path);
  if (topic == ctx.path_to_topic->end()) return failed(req, 4, 4, "unknown path: " + path);
  if (!bridge_security::Acl::check(*ctx.security->acl, subject, false, topic->second))
    return forbidden(req, ctx);
  CoapMessage resp = make_response(req, 2, 5);
  if (observe == 0u) {
    // At a cap the request is served as a plain GET, without Observe: the client then knows that it
    // is not observing (RFC 7641 4.1).
    if (ctx.topic_states->admission(path, req.token, sender, limits_of(ctx)) == TopicStates::Admission::Full)
      return Dispatched{std::move(resp), {}, {}};
    // Observe 0 in the response tells the client that the registration was accepted.
    resp.options.push_back(CoapOption{OptionValue::uint(0), kOptionObserve});
    resp.options.push_back(CoapOption{OptionValue::uint(kContentFormatOpaque), kOptionContentFormat});
    return Dispatched{std::move(resp), {ObserveDirective::Kind::Register, path, req.token}, {}};
  }
  if (observe == 1u)
    return Dispatched{std::move(resp), {ObserveDirective::Kind::Deregister, path, req.token}, {}};
  return Dispatched{std::move(resp), {}, {}};
}

// Runs after the response is sent. Register updates the tables and the metrics. If the topic kept
// a durable sample, it sends that sample at once with the topic's current Observe number and a new
// message id, recorded with note_sent so that an RST can cancel it. Deregister lowers
// connections_active by the number removed, which may be 0.
void apply(const ObserveDirective& d, const PeerAddress& sender, const RequestContext& ctx) {
  switch (d.kind) {
    case ObserveDirective::Kind::None:
      return;
    case ObserveDirective::Kind::Register: {
      std::optional<dcps::UserSample> last;
      std::uint32_t seq = 0;
      const bool added = ctx.topic_states->register_observer(d.path, d.token, sender, now_of(ctx), last, seq);
      // A re-registration replaces its observation: connections_active counts observations.
      if (added) {
        ctx.metrics->connections_total->inc();
        ctx.metrics->connections_active->add(1);
      }
      // Without a message id counter no notification can be numbered, so none is sent.
      if (last && ctx.next_message_id != nullptr) {
        std::vector<std::uint8_t> datagram;
        const std::uint16_t mid = ctx.next_message_id->fetch_add(1);
        ctx.topic_states->note_sent(mid, d.path, d.token, sender);
        encode_notification(datagram, mid, d.token, seq, last->payload());
        (void)::sendto(ctx.socket, datagram.data(), datagram.size(), MSG_NOSIGNAL, sender.address.get(),
                       sender.address.length);
      }
      return;
    }
    case ObserveDirective::Kind::Deregister: {
      const std::size_t removed = ctx.topic_states->deregister(d.path, d.token, sender);
      ctx.metrics->connections_active->add(-static_cast<std::int64_t>(removed));
      return;
    }
  }
}

}  // namespace

// Orders by family, then address bytes, then port in host order, then scope id for IPv6. Only
// these fields count, so storage that differs elsewhere compares equal. Any family other than IPv6
// is read as IPv4.
int PeerAddress::compare(const PeerAddress& other) const {
  const int fa = address.family();
  const int fb = other.address.family();
  if (fa != fb) return fa < fb ? -1 : 1;
  if (fa == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&address.storage);
    const auto* b = reinterpret_cast<const sockaddr_in6*>(&other.address.storage);
    if (int c = std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr); c != 0) return c < 0 ? -1 : 1;
    if (a->sin6_port != b->sin6_port) return ntohs(a->sin6_port) < ntohs(b->sin6_port) ? -1 : 1;
    if (a->sin6_scope_id != b->sin6_scope_id) return a->sin6_scope_id < b->sin6_scope_id ? -1 : 1;
    return 0;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&address.storage);
  const auto* b = reinterpret_cast<const sockaddr_in*>(&other.address.storage);
  if (a->sin_addr.s_addr != b->sin_addr.s_addr)
    return ntohl(a->sin_addr.s_addr) < ntohl(b->sin_addr.s_addr) ? -1 : 1;
  if (a->sin_port != b->sin_port) return ntohs(a->sin_port) < ntohs(b->sin_port) ? -1 : 1;
  return 0;
}

// Strict ordering for the upload map: peer, then path, then Request-Tag, where an absent tag sorts
// before any present one.
bool operator<(const BlockKey& a, const BlockKey& b) {
  if (int c = a.peer.compare(b.peer); c != 0) return c < 0;
  if (a.path != b.path) return a.path < b.path;
  return a.request_tag < b.request_tag;
}

// A CON request gets a piggybacked ACK with the same message id; any other request gets a NON,
// whose id handle_request later replaces. The token is always copied so the client can match the
// response.
CoapMessage make_response(const CoapMessage& request, std::uint8_t code_class, std::uint8_t code_detail,
                          Bytes payload) {
  CoapMessage m;
  m.version = 1;
  m.message_type = request.message_type == kTypeCon ? kTypeAck : kTypeNon;
  m.message_id = request.message_id;
  m.token = request.token;
  m.code_class = code_class;
  m.code_detail = code_detail;
  m.payload = std::move(payload);
  return m;
}

// Returns the number of bytes sent. Encode failures and socket errors come back as text, with
// errno read right after sendto.
std::expected<std::size_t, std::string> send_msg(int socket, const CoapMessage& message,
                                                 const PeerAddress& peer) {
  auto bytes = encode(message);
  if (!bytes) return std::unexpected("encode: " + bytes.error().message());
  const ssize_t n =
      ::sendto(socket, bytes->data(), bytes->size(), MSG_NOSIGNAL, peer.address.get(), peer.address.length);
  if (n < 0) return std::unexpected(foundation::os_error_text(errno));
  return static_cast<std::size_t>(n);
}

// One link per mapped path, in the map's sorted order: paths a and b give </a>... and then
// </b>..., joined by a comma. An empty map gives an empty payload.
std::string well_known_core(const std::map<std::string, std::string, std::less<>>& path_to_topic) {
  std::string out;
  for (const auto& [path, topic] : path_to_topic) {
    if (!out.empty()) out += ',';
    out += "</";
    out += path;
    out += ">;rt=\"dds.topic\";ct=65000";
  }
  return out;
}

std::expected<void, std::string> handle_request(std::span<const std::uint8_t> datagram,
                                                const PeerAddress& sender, const RequestContext& ctx) {
  auto decoded = decode(datagram);
  if (!decoded) return std::unexpected("decode: " + decoded.error().message());
  const CoapMessage& req = *decoded;
  const Clock::time_point now = now_of(ctx);
  // An ACK or RST is a client's answer to us, never a request: answering it would start a loop of
  // replies with any client that resets unexpected messages. It may settle a notification.
  if (req.message_type == kTypeAck) {
    // Only an empty ACK can settle a notification; an ACK that carries a code is ignored.
    if (req.code_class == 0 && req.code_detail == 0)
      (void)ctx.topic_states->acknowledge(req.message_id, sender, now);
    return {};
  }
  if (req.message_type == kTypeRst) {
    // connections_active drops only when reset found the observer and removed it.
    if (ctx.topic_states->reset(req.message_id, sender)) ctx.metrics->connections_active->add(-1);
    return {};
  }
  // Counts every send attempt as a frame, but adds only the bytes actually sent.
  const auto send_bytes = [&](std::span<const std::uint8_t> bytes) {
    const ssize_t n = ::sendto(ctx.socket, bytes.data(), bytes.size(), MSG_NOSIGNAL, sender.address.get(),
                               sender.address.length);
    if (n > 0) ctx.metrics->bytes_out->add(static_cast<std::uint64_t>(n));
    ctx.metrics->frames_out->inc();
  };
  if (req.code_class == 0 && req.code_detail == 0) {
    // An empty CON is a ping (RFC 7252 4.3): the answer is an RST. Anything else empty is ignored.
    if (req.message_type == kTypeCon) {
      // A four-byte header: version 1, type RST, no token, code 0.00 and the ping's message id, so
      // the client can match it.
      const std::uint8_t rst[4] = {static_cast<std::uint8_t>(0x40 | (kTypeRst << 4)), 0,
                                   static_cast<std::uint8_t>(req.message_id >> 8),
                                   static_cast<std::uint8_t>(req.message_id)};
      send_bytes(rst);
    }
    return {};
  }
  // A response code is never a request; answering it could start a loop with another server.
  if (req.code_class != 0) return {};

  // A duplicate (RFC 7252 4.5) is not processed again: a CON gets the same answer, a NON nothing.
  if (ctx.dedup != nullptr) {
    // A NON duplicate is dropped silently, and so is a CON whose first copy was NON or stored no
    // response.
    if (const auto seen = ctx.dedup->find(sender, req.message_id, now)) {
      if (req.message_type == kTypeCon && seen->confirmable && !seen->response->empty())
        send_bytes(*seen->response);
      return {};
    }
  }

  const std::string path = request_path(req);
  Outcome outcome;
  // A limit of 0 means no limit. An oversized datagram is answered 4.13 before authentication or
  // routing.
  if (ctx.max_message_size != 0 && datagram.size() > ctx.max_message_size) {
    ctx.metrics->errors->inc();
    outcome = Dispatched{make_response(req, 4, 13), {}, {}};
  } else if (path == kWellKnownCore) {
    const std::string links = well_known_core(*ctx.path_to_topic);
    CoapMessage resp = make_response(req, 2, 5, Bytes(links.begin(), links.end()));
    resp.options.push_back(CoapOption{OptionValue::uint(kContentFormatLinkFormat), kOptionContentFormat});
    outcome = Dispatched{std::move(resp), {}, {}};
  } else {
    std::optional<std::string> bearer;
    bool bad_utf8 = false;
    // The bearer may come as opaque bytes or as a string, and either must be valid UTF-8; invalid
    // text fails authentication instead of being converted. An option of any other type passes no
    // bearer, like a missing option.
    if (const CoapOption* cred = req.find_option(kOptionAuthToken)) {
      if (const auto* b = std::get_if<Bytes>(&cred->value.data)) {
        bad_utf8 = !foundation::is_valid_utf8(std::span<const std::uint8_t>(*b));
        if (!bad_utf8) bearer = std::string(b->begin(), b->end());
      } else if (const auto* s = std::get_if<std::string>(&cred->value.data)) {
        bad_utf8 = !foundation::is_valid_utf8(*s);
        if (!bad_utf8) bearer = *s;
      }
    }
    std::optional<bridge_security::AuthSubject> subject;
    if (!bad_utf8) {
      auto auth = bridge_security::authenticate(*ctx.security, bearer, std::nullopt, std::nullopt);
      if (auth) subject = std::move(*auth);
    }
    if (!subject) {
      ctx.metrics->errors->inc();
      outcome = Dispatched{make_response(req, 4, 1, text_bytes("unauthorized")), {}, {}};
    } else if (req.code_detail > 4) {
      outcome = Dispatched{make_response(req, 4, 0), {}, {}};
    } else if (req.code_detail == kMethodPost || req.code_detail == kMethodPut) {
      outcome = handle_write(req, path, sender, *subject, ctx);
    } else if (req.code_detail == kMethodGet) {
      outcome = handle_read(req, path, sender, *subject, ctx);
    } else {
      outcome = Dispatched{make_response(req, 2, 2), {}, {}};
    }
  }

  // Message ids are per sender (RFC 7252 4.4): a NON response takes one of ours, not the client's.
  if (outcome.response.message_type == kTypeNon && ctx.next_message_id != nullptr)
    outcome.response.message_id = ctx.next_message_id->fetch_add(1);
  // If encoding fails, nothing is sent but the frame is still counted. The dedup entry then stores
  // an empty response, so a duplicate CON gets no reply.
  Bytes wire;
  if (auto bytes = encode(outcome.response)) wire = std::move(*bytes);
  if (!wire.empty()) {
    send_bytes(wire);
  } else {
    ctx.metrics->frames_out->inc();
  }
  if (ctx.dedup != nullptr) {
    const bool con = req.message_type == kTypeCon;
    // Only CON responses are kept for replay; a NON id is remembered with no bytes, just so its
    // duplicates are dropped.
    ctx.dedup->remember(sender, req.message_id, con, con ? std::move(wire) : Bytes{}, now);
  }
  // Applied even when outcome.error is set, but handlers give a directive only on success.
  apply(outcome.directive, sender, ctx);
  if (outcome.error) return std::unexpected(std::move(*outcome.error));
  return {};
}

}  // namespace vorlane::bridge
