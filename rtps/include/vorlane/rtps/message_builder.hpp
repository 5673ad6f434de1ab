#pragma once
// Assembling outbound RTPS messages under an MTU.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vorlane/rtps/datagram.hpp"
#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::rtps {

using LocatorList = std::shared_ptr<const std::vector<Locator>>;

// Finished bytes and the destinations, shared rather than copied per datagram.
struct OutboundDatagram {
  std::vector<std::uint8_t> bytes{};
  LocatorList targets{};

  bool operator==(const OutboundDatagram& o) const {
    return bytes == o.bytes && (targets == o.targets || (targets && o.targets && *targets == *o.targets));
  }
};

class MessageBuilder {
 public:
  struct Added {
    bool operator==(const Added&) const = default;
  };
  struct DoesNotFit {
    std::size_t needed = 0;     // body + 4
    std::size_t available = 0;  // MTU - current length
    bool operator==(const DoesNotFit&) const = default;
  };
  struct BodyTooLarge {
    bool operator==(const BodyTooLarge&) const = default;
  };
  using AddResult = std::variant<Added, DoesNotFit, BodyTooLarge>;

  // Writes the RTPS header (version 2.5); an MTU below 20 is a programming error and aborts.
  MessageBuilder(std::size_t mtu, LocatorList targets, const GuidPrefix& prefix,
                 VendorId vendor = kOwnVendorId);
  // Also addresses the message to one participant with INFO_DST when the MTU exceeds 35 (the first
  // submessage then starts at offset 36). INFO_DST is not counted as a submessage.
  MessageBuilder(std::size_t mtu, LocatorList targets, const GuidPrefix& prefix,
                 const GuidPrefix& destination, VendorId vendor = kOwnVendorId);
  // An empty builder with the same MTU, targets, prefix, vendor and destination.
  MessageBuilder fresh_like() const;

  // Submessages are always little-endian: E is forced on, so bodies must be encoded little-endian.
  AddResult try_add_submessage_split(std::uint8_t id, std::uint8_t flags, std::span<const std::uint8_t> head,
                                     std::span<const std::uint8_t> tail = {});
  AddResult try_add(std::uint8_t id, const EncodedBody& body) {
    return try_add_submessage_split(id, body.flags, body.body);
  }

  std::size_t size() const { return bytes_.size(); }
  std::size_t mtu() const { return mtu_; }
  std::size_t submessage_count() const { return count_; }
  const LocatorList& targets() const { return targets_; }
  const GuidPrefix& prefix() const { return prefix_; }
  VendorId vendor() const { return vendor_; }

  // Nothing when no submessage was added.
  std::optional<OutboundDatagram> finish() &&;

 private:
  std::vector<std::uint8_t> bytes_{};
  LocatorList targets_{};
  std::size_t mtu_{};
  std::size_t count_ = 0;
  GuidPrefix prefix_{};
  VendorId vendor_{};
  std::optional<GuidPrefix> destination_{};
};

// INFO_DST naming one remote participant (12-byte prefix), as a whole little-endian submessage.
std::array<std::uint8_t, 16> encode_info_dst(const GuidPrefix& destination);

// Writer-side append: when the submessage does not fit, the current datagram (if it holds anything) goes to
// `out` and a fresh one like it takes the submessage. `too_large_text` names the
// submessage in the error for bodies of 65536 bytes or more (e.g. "DATA body exceeds u16::MAX").
WireResult<void> append_or_roll(MessageBuilder& builder, std::vector<OutboundDatagram>& out, std::uint8_t id,
                                std::uint8_t flags, std::span<const std::uint8_t> head,
                                std::span<const std::uint8_t> tail, std::string_view too_large_text);

// Reader-side message to one writer: header with the reader participant's prefix, INFO_DST, the submessage.
WireResult<std::vector<std::uint8_t>> wrap_to_writer(const GuidPrefix& reader_prefix,
                                                     const GuidPrefix& writer_prefix, std::uint8_t id,
                                                     const EncodedBody& body, VendorId vendor = kOwnVendorId);

}  // namespace vorlane::rtps
