#pragma once
// Bodies of the RTPS submessages (what follows the 4-byte submessage header), and the bitmap sets.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vorlane/rtps/parameter_list.hpp"
#include "vorlane/rtps/wire_types.hpp"

namespace vorlane::rtps {

namespace submessage_id {
inline constexpr std::uint8_t kPad = 0x01;
inline constexpr std::uint8_t kAckNack = 0x06;
inline constexpr std::uint8_t kHeartbeat = 0x07;
inline constexpr std::uint8_t kGap = 0x08;
inline constexpr std::uint8_t kInfoTs = 0x09;
inline constexpr std::uint8_t kInfoSrc = 0x0C;
inline constexpr std::uint8_t kInfoReplyIp4 = 0x0D;
inline constexpr std::uint8_t kInfoDst = 0x0E;
inline constexpr std::uint8_t kInfoReply = 0x0F;
inline constexpr std::uint8_t kNackFrag = 0x12;
inline constexpr std::uint8_t kHeartbeatFrag = 0x13;
inline constexpr std::uint8_t kData = 0x15;
inline constexpr std::uint8_t kDataFrag = 0x16;
inline constexpr std::uint8_t kHeaderExtension = 0x80;
}  // namespace submessage_id

inline constexpr std::uint8_t kFlagEndianness = 0x01;

// A body ready for framing and the flags byte it needs (E included when little-endian).
struct EncodedBody {
  std::vector<std::uint8_t> body{};
  std::uint8_t flags = 0;
  bool operator==(const EncodedBody&) const = default;
};

template <typename T>
struct ReadResult {
  T value{};
  std::size_t next_offset = 0;
};

struct SequenceNumberSet {
  static constexpr std::uint32_t kMaxBits = 256;

  SequenceNumber bitmap_base{1};
  std::uint32_t num_bits = 0;
  std::vector<std::uint32_t> bitmap{};  // ceil(num_bits / 32) words, most significant bit first

  static SequenceNumberSet empty_at(SequenceNumber base) { return {base, 0, {}}; }
  bool contains(SequenceNumber sn) const;
  // Sets the bit for sn, widening num_bits as needed; false when sn lies outside base .. base + 255.
  bool insert(SequenceNumber sn);
  std::vector<SequenceNumber> members() const;
  std::size_t wire_size() const { return 12 + 4 * bitmap.size(); }

  void write_to(std::vector<std::uint8_t>& buffer, bool little_endian) const;
  static WireResult<ReadResult<SequenceNumberSet>> read_from(std::span<const std::uint8_t> body,
                                                             std::size_t offset, bool little_endian);
  bool operator==(const SequenceNumberSet&) const = default;
};

struct FragmentNumberSet {
  static constexpr std::uint32_t kMaxBits = 256;

  FragmentNumber bitmap_base = 1;
  std::uint32_t num_bits = 0;
  std::vector<std::uint32_t> bitmap{};

  // Numbers below base or beyond the 256-bit window are left for a later round.
  static FragmentNumberSet from_missing(FragmentNumber base, std::span<const FragmentNumber> sorted_missing);
  bool contains(FragmentNumber n) const;
  std::vector<FragmentNumber> members() const;
  std::size_t wire_size() const { return 8 + 4 * bitmap.size(); }

  void write_to(std::vector<std::uint8_t>& buffer, bool little_endian) const;
  static WireResult<ReadResult<FragmentNumberSet>> read_from(std::span<const std::uint8_t> body,
                                                             std::size_t offset, bool little_endian);
  bool operator==(const FragmentNumberSet&) const = default;
};

struct DataSubmessage {
  static constexpr std::uint8_t kFlagInlineQos = 0x02;
  static constexpr std::uint8_t kFlagData = 0x04;
  static constexpr std::uint8_t kFlagKey = 0x08;
  static constexpr std::uint8_t kFlagNonStandardPayload = 0x10;

  std::uint16_t extra_flags = 0;
  EntityId reader_id{};
  EntityId writer_id{};
  SequenceNumber writer_sn{};
  std::optional<ParameterList> inline_qos{};
  SharedBytes serialized_payload{};
  bool key_flag = false;
  bool non_standard_payload = false;

  EncodedBody write_body(bool little_endian) const;
  static WireResult<DataSubmessage> read_body_with_flags(std::span<const std::uint8_t> body,
                                                         std::uint8_t flags);

  // PID_STATUS_INFO from the inline QoS, whatever the key flag says: peers send disposes and
  // unregisters as inline-QoS-only DATA without setting it.
  std::optional<std::uint32_t> status_info() const;
  std::optional<std::array<std::uint8_t, 16>> key_hash() const;

  bool operator==(const DataSubmessage&) const = default;
};

struct DataFragSubmessage {
  static constexpr std::uint8_t kFlagInlineQos = 0x02;
  static constexpr std::uint8_t kFlagKey = 0x04;
  static constexpr std::uint8_t kFlagNonStandardPayload = 0x08;
  static constexpr std::uint8_t kFlag0x10 = 0x10;

  std::uint16_t extra_flags = 0;
  EntityId reader_id{};
  EntityId writer_id{};
  SequenceNumber writer_sn{};
  FragmentNumber fragment_starting_num = 1;
  std::uint16_t fragments_in_submessage = 1;
  std::uint16_t fragment_size = 0;
  std::uint32_t sample_size = 0;
  std::optional<ParameterList> inline_qos{};
  SharedBytes fragment_bytes{};
  bool key_flag = false;
  bool non_standard_payload = false;
  bool flag_0x10 = false;  // carried through unchanged

  EncodedBody write_body(bool little_endian) const;
  static WireResult<DataFragSubmessage> read_body(std::span<const std::uint8_t> body, std::uint8_t flags);

  std::optional<std::uint32_t> status_info() const;
  std::optional<std::array<std::uint8_t, 16>> key_hash() const;

  bool operator==(const DataFragSubmessage&) const = default;
};

struct HeartbeatGroupInfo {
  SequenceNumber current_gsn{};
  SequenceNumber first_gsn{};
  SequenceNumber last_gsn{};
  std::vector<GuidPrefix> writer_set{};
  bool operator==(const HeartbeatGroupInfo&) const = default;
};

struct HeartbeatSubmessage {
  static constexpr std::uint8_t kFlagFinal = 0x02;
  static constexpr std::uint8_t kFlagLiveliness = 0x04;
  static constexpr std::uint8_t kFlagGroupInfo = 0x08;

  EntityId reader_id{};
  EntityId writer_id{};
  SequenceNumber first_sn{1};
  SequenceNumber last_sn{0};
  std::uint32_t count = 0;
  bool final_flag = false;
  bool liveliness_flag = false;
  std::optional<HeartbeatGroupInfo> group_info{};

  EncodedBody write_body(bool little_endian) const;
  static WireResult<HeartbeatSubmessage> read_body(std::span<const std::uint8_t> body, std::uint8_t flags);
  bool operator==(const HeartbeatSubmessage&) const = default;
};

struct HeartbeatFragSubmessage {
  EntityId reader_id{};
  EntityId writer_id{};
  SequenceNumber writer_sn{};
  FragmentNumber last_fragment_num = 0;
  std::uint32_t count = 0;

  EncodedBody write_body(bool little_endian) const;
  static WireResult<HeartbeatFragSubmessage> read_body(std::span<const std::uint8_t> body,
                                                       std::uint8_t flags);
  bool operator==(const HeartbeatFragSubmessage&) const = default;
};

struct AckNackSubmessage {
  static constexpr std::uint8_t kFlagFinal = 0x02;

  EntityId reader_id{};
  EntityId writer_id{};
  SequenceNumberSet reader_sn_state{};
  std::uint32_t count = 0;
  bool final_flag = false;

  EncodedBody write_body(bool little_endian) const;
  static WireResult<AckNackSubmessage> read_body(std::span<const std::uint8_t> body, std::uint8_t flags);
  bool operator==(const AckNackSubmessage&) const = default;
};

struct NackFragSubmessage {
  EntityId reader_id{};
  EntityId writer_id{};
  SequenceNumber writer_sn{};
  FragmentNumberSet fragment_number_state{};
  std::uint32_t count = 0;

  EncodedBody write_body(bool little_endian) const;
  static WireResult<NackFragSubmessage> read_body(std::span<const std::uint8_t> body, std::uint8_t flags);
  bool operator==(const NackFragSubmessage&) const = default;
};

struct GapGroupInfo {
  SequenceNumber gap_start_gsn{};
  SequenceNumber gap_end_gsn{};
  bool operator==(const GapGroupInfo&) const = default;
};

struct GapSubmessage {
  static constexpr std::uint8_t kFlagGroupInfo = 0x04;
  static constexpr std::uint8_t kFlagFilteredCount = 0x08;

  EntityId reader_id{};
  EntityId writer_id{};
  SequenceNumber gap_start{1};
  SequenceNumberSet gap_list{};
  std::optional<GapGroupInfo> group_info{};
  std::optional<std::uint32_t> filtered_count{};

  EncodedBody write_body(bool little_endian) const;
  static WireResult<GapSubmessage> read_body(std::span<const std::uint8_t> body, std::uint8_t flags);
  bool operator==(const GapSubmessage&) const = default;
};

struct InfoReplySubmessage {
  static constexpr std::uint8_t kFlagMulticast = 0x02;

  std::vector<Locator> unicast_locators{};
  std::vector<Locator> multicast_locators{};

  static WireResult<InfoReplySubmessage> read_body(std::span<const std::uint8_t> body, std::uint8_t flags);
  static WireResult<ReadResult<std::vector<Locator>>> read_locator_list(std::span<const std::uint8_t> body,
                                                                        std::size_t cursor,
                                                                        bool little_endian);
  bool operator==(const InfoReplySubmessage&) const = default;
};

struct InfoTimestamp {
  static constexpr std::uint8_t kFlagInvalidate = 0x02;
  std::optional<Time> timestamp{};  // absent when the sender invalidated it
  bool operator==(const InfoTimestamp&) const = default;
};

struct InfoSource {
  ProtocolVersion version{};
  VendorId vendor_id{};
  GuidPrefix guid_prefix{};
  bool operator==(const InfoSource&) const = default;
};

// Names the participant the following submessages are for; all zero means whoever receives them.
struct InfoDestination {
  GuidPrefix guid_prefix{};

  static WireResult<InfoDestination> read_body(std::span<const std::uint8_t> body, std::uint8_t flags);
  bool operator==(const InfoDestination&) const = default;
};

// INFO_REPLY for senders that only speak UDP over IPv4: address and port, 8 bytes each.
struct InfoReplyIp4 {
  static constexpr std::uint8_t kFlagMulticast = 0x02;

  Locator unicast_locator{};
  std::optional<Locator> multicast_locator{};

  static WireResult<InfoReplyIp4> read_body(std::span<const std::uint8_t> body, std::uint8_t flags);
  bool operator==(const InfoReplyIp4&) const = default;
};

// INFO_TS as a whole little-endian submessage (header 0x09, 0x01, length 8, then the time).
std::array<std::uint8_t, 12> encode_info_ts(Time t);

// Serialized payloads: 2 bytes encapsulation id, 2 bytes options, data. Peers pad the data to a
// multiple of 4 and put the pad count in the low two bits of the options.
namespace encapsulation {
inline constexpr std::array<std::uint8_t, 2> kCdrBe{0x00, 0x00};
inline constexpr std::array<std::uint8_t, 2> kCdrLe{0x00, 0x01};
inline constexpr std::array<std::uint8_t, 2> kPlCdrBe{0x00, 0x02};
inline constexpr std::array<std::uint8_t, 2> kPlCdrLe{0x00, 0x03};
inline constexpr std::array<std::uint8_t, 2> kCdr2Be{0x00, 0x06};
inline constexpr std::array<std::uint8_t, 2> kCdr2Le{0x00, 0x07};
}  // namespace encapsulation

struct PayloadView {
  std::array<std::uint8_t, 2> encapsulation{};
  std::array<std::uint8_t, 2> options{};
  std::span<const std::uint8_t> data{};  // without the padding the options announced
};

// Header with the pad count in the options, the data, then that many zero bytes.
std::vector<std::uint8_t> build_padded_payload(std::array<std::uint8_t, 2> encapsulation,
                                               std::span<const std::uint8_t> data);
// Fails when shorter than the header or when the announced padding is longer than the data.
WireResult<PayloadView> strip_payload_padding(std::span<const std::uint8_t> payload);

}  // namespace vorlane::rtps
