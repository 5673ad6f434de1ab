// Arbitrary byte streams into the accepting side: hello, response and framing, cut at arbitrary read
// boundaries. Every chunking must give the same frames, none above the limit, at most one response.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "vorlane/transport/tcp_framing.hpp"

namespace {

struct Collect final : vorlane::transport::tcp::InboundSession::Sink {
  using Room = vorlane::transport::tcp::InboundSession::FrameRoom;
  int responses = 0;
  std::vector<std::vector<std::uint8_t>> frames;
  bool respond(const vorlane::transport::tcp::Message&) override { return ++responses == 1; }
  // Decided by the length alone, so that every chunking gets the same answers.
  Room begin_frame(std::size_t length) override {
    if (length % 7 == 3) return Room::Skip;
    if (length % 11 == 5) return Room::Refuse;
    return Room::Keep;
  }
  void frame(std::vector<std::uint8_t>&& f) override {
    if (f.size() > vorlane::transport::tcp::kMaxFrame) std::abort();
    // Skipped lengths never reach here, and no buffer outgrows what its header announced.
    if (f.size() % 7 == 3 || f.capacity() > f.size()) std::abort();
    frames.push_back(std::move(f));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorlane::transport::tcp::InboundSession;
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 31;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  InboundSession whole;
  Collect a;
  whole.feed(stream, a);

  InboundSession pieces;
  Collect b;
  for (std::size_t at = 0; at < stream.size(); at += chunk)
    pieces.feed(stream.subspan(at, std::min(chunk, stream.size() - at)), b);

  if (a.responses > 1 || a.responses != b.responses || a.frames != b.frames) std::abort();
  if (whole.state() != pieces.state() || whole.close_reason() != pieces.close_reason()) std::abort();
  return 0;
}
