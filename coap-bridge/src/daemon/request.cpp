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

struct ObserveDirective {
  enum class Kind { None, Register, Deregister };
  Kind kind = Kind::None;
  std::string path;
  Bytes token;
};

struct Dispatched {
  CoapMessage response;
  ObserveDirective directive;
};

std::string option_text(const OptionValue& v) {
  switch (v.tag()) {
    case OptionValue::Tag::Empty:
      return {};
    case OptionValue::Tag::Opaque: {
      const auto& b = std::get<Bytes>(v.data);
      const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
      // Nearly every path is valid UTF-8 already; only the rest pays for the replacement copy.
      return foundation::is_valid_utf8(text) ? std::string(text) : foundation::utf8_lossy(text);
    }
    case OptionValue::Tag::Uint:
      return std::to_string(std::get<std::uint64_t>(v.data));
    case OptionValue::Tag::String:
      return std::get<std::string>(v.data);
  }
  return {};
}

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

std::optional<Bytes> find_request_tag(const CoapMessage& m) {
  const CoapOption* o = m.find_option(kOptionRequestTag);
  if (o == nullptr) return std::nullopt;
  return o->value.to_wire_bytes();
}

using Outcome = std::expected<Dispatched, std::string>;

Outcome forbidden(const CoapMessage& req, const RequestContext& ctx) {
  ctx.metrics->errors->inc();
  static constexpr std::string_view kText = "forbidden";
  return Dispatched{make_response(req, 4, 3, Bytes(kText.begin(), kText.end())), {}};
}

Outcome handle_write(const CoapMessage& req, const std::string& path, const PeerAddress& sender,
                     const bridge_security::AuthSubject& subject, const RequestContext& ctx) {
  const auto topic = ctx.path_to_topic->find(path);
  if (topic == ctx.path_to_topic->end()) return std::unexpected("unknown path: " + path);
  if (!bridge_security::Acl::check(*ctx.security->acl, subject, true, topic->second))
    return forbidden(req, ctx);
  const auto writer = ctx.topic_writers->find(topic->second);
  if (writer == ctx.topic_writers->end()) return std::unexpected(std::string("no writer"));

  const auto block = find_block1(req);
  if (!block) {
    if (auto r = ctx.runtime->write_user_sample(writer->second, req.payload); !r) {
      return std::unexpected("dds-write: " + r.error().debug());
    }
    ctx.metrics->dds_samples_in->inc();
    return Dispatched{make_response(req, 2, 4), {}};
  }

  Bytes assembled;
  {
    std::lock_guard lock(ctx.block_transfers->mutex);
    BlockKey key{sender, path, find_request_tag(req)};
    auto it = ctx.block_transfers->map.find(key);
    if (it == ctx.block_transfers->map.end()) {
      it = ctx.block_transfers->map.emplace(std::move(key), BlockReassembler(block->szx)).first;
    }
    if (auto r = it->second.accept(block->num, block->szx, block->more, req.payload); !r) {
      return std::unexpected("block1 reassemble: " + std::string(r.error()));
    }
    if (!it->second.complete()) {
      CoapMessage resp = make_response(req, 2, 31);
      resp.options.push_back(CoapOption::block1(block->num, true, block->szx));
      return Dispatched{std::move(resp), {}};
    }
    assembled = it->second.take_buffer();
    ctx.block_transfers->map.erase(it);
  }
  if (auto r = ctx.runtime->write_user_sample(writer->second, assembled); !r) {
    return std::unexpected("dds-write: " + r.error().debug());
  }
  ctx.metrics->dds_samples_in->inc();
  CoapMessage resp = make_response(req, 2, 4);
  resp.options.push_back(CoapOption::block1(block->num, false, block->szx));
  return Dispatched{std::move(resp), {}};
}

Outcome handle_read(const CoapMessage& req, const std::string& path,
                    const bridge_security::AuthSubject& subject, const RequestContext& ctx) {
  const auto observe = find_observe(req);
  const auto topic = ctx.path_to_topic->find(path);
  if (topic == ctx.path_to_topic->end()) return std::unexpected("unknown path: " + path);
  if (!bridge_security::Acl::check(*ctx.security->acl, subject, false, topic->second))
    return forbidden(req, ctx);
  CoapMessage resp = make_response(req, 2, 5);
  if (observe == 0u) {
    resp.options.push_back(CoapOption{OptionValue::uint(0), kOptionObserve});
    resp.options.push_back(CoapOption{OptionValue::uint(kContentFormatOpaque), kOptionContentFormat});
    return Dispatched{std::move(resp), {ObserveDirective::Kind::Register, path, req.token}};
  }
  if (observe == 1u)
    return Dispatched{std::move(resp), {ObserveDirective::Kind::Deregister, path, req.token}};
  return Dispatched{std::move(resp), {}};
}

void apply(const ObserveDirective& d, const PeerAddress& sender, const RequestContext& ctx) {
  switch (d.kind) {
    case ObserveDirective::Kind::None:
      return;
    case ObserveDirective::Kind::Register: {
      std::optional<dcps::UserSample> last;
      std::uint32_t seq = 0;
      {
        std::lock_guard lock(ctx.topic_states->mutex);
        auto& state = ctx.topic_states->map[d.path];
        state.observers.push_back(Observer{d.token, sender});
        last = state.last_sample;
        seq = state.observe_seq;
      }
      ctx.metrics->connections_total->inc();
      ctx.metrics->connections_active->add(1);
      if (last && ctx.next_message_id != nullptr) {
        std::vector<std::uint8_t> datagram;
        encode_notification(datagram, ctx.next_message_id->fetch_add(1), d.token, seq, last->payload());
        (void)::sendto(ctx.socket, datagram.data(), datagram.size(), MSG_NOSIGNAL, sender.address.get(),
                       sender.address.length);
      }
      return;
    }
    case ObserveDirective::Kind::Deregister: {
      std::size_t removed = 0;
      {
        std::lock_guard lock(ctx.topic_states->mutex);
        auto it = ctx.topic_states->map.find(d.path);
        if (it != ctx.topic_states->map.end()) {
          auto& obs = it->second.observers;
          const auto before = obs.size();
          std::erase_if(obs, [&](const Observer& o) { return o.token == d.token && o.peer == sender; });
          removed = before - obs.size();
        }
      }
      ctx.metrics->connections_active->add(-static_cast<std::int64_t>(removed));
      return;
    }
  }
}

}  // namespace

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

bool operator<(const BlockKey& a, const BlockKey& b) {
  if (int c = a.peer.compare(b.peer); c != 0) return c < 0;
  if (a.path != b.path) return a.path < b.path;
  return a.request_tag < b.request_tag;
}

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

std::expected<std::size_t, std::string> send_msg(int socket, const CoapMessage& message,
                                                 const PeerAddress& peer) {
  auto bytes = encode(message);
  if (!bytes) return std::unexpected("encode: " + bytes.error().message());
  const ssize_t n =
      ::sendto(socket, bytes->data(), bytes->size(), MSG_NOSIGNAL, peer.address.get(), peer.address.length);
  if (n < 0) return std::unexpected(foundation::os_error_text(errno));
  return static_cast<std::size_t>(n);
}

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
  // An ACK or RST is a client's answer to us, never a request: answering it would start a loop of
  // replies with any client that resets unexpected messages.
  if (req.message_type == kTypeAck || req.message_type == kTypeRst) return {};
  const std::string path = request_path(req);

  Outcome outcome;
  if (path == kWellKnownCore) {
    const std::string links = well_known_core(*ctx.path_to_topic);
    CoapMessage resp = make_response(req, 2, 5, Bytes(links.begin(), links.end()));
    resp.options.push_back(CoapOption{OptionValue::uint(kContentFormatLinkFormat), kOptionContentFormat});
    outcome = Dispatched{std::move(resp), {}};
  } else {
    std::optional<std::string> bearer;
    bool bad_utf8 = false;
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
      static constexpr std::string_view kText = "unauthorized";
      outcome = Dispatched{make_response(req, 4, 1, Bytes(kText.begin(), kText.end())), {}};
    } else if (req.code_class != 0 || req.code_detail == 0 || req.code_detail > 4) {
      outcome = Dispatched{make_response(req, 4, 0), {}};
    } else if (req.code_detail == kMethodPost || req.code_detail == kMethodPut) {
      outcome = handle_write(req, path, sender, *subject, ctx);
    } else if (req.code_detail == kMethodGet) {
      outcome = handle_read(req, path, *subject, ctx);
    } else {
      outcome = Dispatched{make_response(req, 2, 2), {}};
    }
  }
  if (!outcome) return std::unexpected(std::move(outcome.error()));

  if (auto sent = send_msg(ctx.socket, outcome->response, sender)) ctx.metrics->bytes_out->add(*sent);
  ctx.metrics->frames_out->inc();
  apply(outcome->directive, sender, ctx);
  return {};
}

}  // namespace vorlane::bridge
