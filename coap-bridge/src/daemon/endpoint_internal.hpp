#pragma once
// The endpoint's per-peer and per-path state, shared by its request and notification halves.

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <vector>

#include "vorlane/bridge/daemon/endpoint.hpp"

namespace vorlane::bridge {

// A token kept inline: at most 8 bytes (RFC 7252 3), so observers and notes need no allocation.
struct Token {
  std::array<std::uint8_t, 8> bytes{};
  std::uint8_t size = 0;

  static Token of(std::span<const std::uint8_t> t) {
    Token out;
    out.size = static_cast<std::uint8_t>(std::min<std::size_t>(t.size(), 8));
    std::copy_n(t.begin(), out.size, out.bytes.begin());
    return out;
  }
  std::span<const std::uint8_t> span() const { return {bytes.data(), size}; }
  friend bool operator==(const Token& a, const Token& b) {
    return a.size == b.size && std::equal(a.bytes.begin(), a.bytes.begin() + a.size, b.bytes.begin());
  }
};

struct CoapEndpoint::Session {
  PeerAddress peer;
  std::uint16_t next_mid = 0;
  Clock::time_point last_heard{};

  // Requests seen recently (RFC 7252 4.5), oldest first, with the answer to repeat for a CON.
  struct Seen {
    std::uint16_t mid = 0;
    bool confirmable = false;
    Clock::time_point expires{};
    Bytes response;
  };
  std::deque<Seen> seen;
  std::size_t seen_bytes = 0;

  std::size_t observations = 0;

  struct Upload {
    std::size_t topic = 0;
    std::optional<Bytes> request_tag;
    BlockReassembler reassembler;
    Clock::time_point last_activity{};
    std::uint64_t held = 0;  // bytes counted against the upload budget
  };
  std::vector<Upload> uploads;

  // Our confirmable messages waiting for their ACK: notifications, and pings (no topic).
  struct Pending {
    std::uint16_t mid = 0;
    std::optional<std::size_t> topic;
    Token token;
    Bytes datagram;
    Clock::time_point next_send{};
    Clock::duration timeout{};
    unsigned retransmits = 0;
  };
  std::vector<Pending> pending;
  bool probing = false;

  // Message ids of recent non-confirmable notifications, so that an RST to one ends its observation.
  struct SentNote {
    std::uint16_t mid = 0;
    std::uint32_t topic = UINT32_MAX;
    Token token;
  };
  std::array<SentNote, 16> sent{};
  std::size_t sent_next = 0;

  // Representations whose later blocks the peer may still ask for (RFC 7959 2.4, 3.4).
  struct Snapshot {
    std::size_t topic = 0;
    std::uint64_t etag = 0;
    dcps::UserSample sample;
    Clock::time_point expires{};
    std::uint32_t next_block = 1;  // the block a client reading it in order asks for next
  };
  std::vector<Snapshot> snapshots;  // a few at most; a vector costs nothing while empty

  bool idle() const { return observations == 0 && uploads.empty() && pending.empty() && snapshots.empty(); }
};

struct CoapEndpoint::Topic {
  EndpointTopic config;
  std::size_t index = 0;  // in the endpoint's topics, as samples and snapshots name it
  std::vector<std::string> segments;
  struct Observer {
    Session* session = nullptr;
    Token token;
    Clock::time_point last_con{};
    bool con_in_flight = false;
    std::uint8_t szx = 6;  // block size the client asked for at registration
  };
  std::vector<Observer> observers;
  std::uint32_t observe_seq = 0;
  std::optional<dcps::UserSample> latest;
  std::uint64_t etag = 0;
};

}  // namespace vorlane::bridge
