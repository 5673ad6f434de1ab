/*
 * Unit tests for the CDR buffers: padding under different alignment bases and caps,
 * writer-to-reader round trips in both byte orders, truncation errors with their needed and offset
 * values, the string encoding rules, and appendable decoding that skips unknown trailing bytes.
 */
#include "vorlane/cdr/buffer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorlane::cdr {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BufferWriter, PaddingFollowsAlignmentBaseAndCap) {
  struct Case {
    const char* name;
    std::size_t max_align, align_base;
    bool le;
    Bytes expected;
  };
  // One byte, then a u32 (0x01020304), then a u64 (0x05).
  const Case cases[] = {
      {"fresh stream, cap 8", 8, 0, true, {0xAA, 0, 0, 0, 4, 3, 2, 1, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"base 3 needs no pad before u32", 8, 3, true, {0xAA, 4, 3, 2, 1, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"cap 4 aligns u64 to 4", 4, 0, true, {0xAA, 0, 0, 0, 4, 3, 2, 1, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"cap 8 aligns u64 to 8", 8, 0, false, {0xAA, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0,
                                              0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}},
  };
  // With base 3, the first byte brings the stream position to 4, so the u32 needs no pad. The u64
  // then lands at 8: 13 bytes in all.
  for (const auto& c : cases) {
    BufferWriter w(c.max_align, c.align_base, c.le);
    w.write_u8(0xAA);
    w.write_u32(0x01020304);
    if (c.max_align == 8 && !c.le) w.write_u32(0);  // puts the u64 at offset 12, so 4 pad bytes precede it
    w.write_u64(5);
    EXPECT_EQ(w.bytes(), c.expected) << c.name;
  }
}

TEST(BufferReader, ReadsWhatWriterWrote) {
  for (bool le : {true, false}) {
    BufferWriter w(8, 0, le);
    w.write_u8(7);
    w.write_i16(-2);
    w.write_u32(0xDEADBEEF);
    w.write_i64(-5);
    w.write_f64(1.5);
    // "héllo" has one 2-byte character, so it is stored with length 7: 6 bytes plus the NUL.
    ASSERT_TRUE(w.write_string("héllo"));
    // The string ends at offset 35, so this u16 needs 1 pad byte and ends exactly at 38. That is
    // why remaining is 0 afterwards.
    w.write_u16(9);
    Bytes b = std::move(w).take();
    BufferReader r(b, 8, 0, le);
    EXPECT_EQ(*r.read_u8(), 7);
    EXPECT_EQ(*r.read_i16(), -2);
    EXPECT_EQ(*r.read_u32(), 0xDEADBEEFu);
    EXPECT_EQ(*r.read_i64(), -5);
    EXPECT_EQ(*r.read_f64(), 1.5);
    EXPECT_EQ(*r.read_string(), "héllo");
    EXPECT_EQ(*r.read_u16(), 9);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

TEST(BufferReader, TruncationReportsNeededAndOffset) {
  const Bytes b{1, 2, 3, 4, 5, 6};
  BufferReader r(b, 8, 0, true);
  ASSERT_TRUE(r.read_u8());
  // padding of 3 fits, the u32 then needs 4 of the 2 left
  EXPECT_EQ(r.read_u32().error(), CdrDecodeError::eof(4, 4));
  const Bytes one{1};
  BufferReader r2(one, 8, 0, true);
  ASSERT_TRUE(r2.read_u8());
  EXPECT_EQ(r2.read_u32().error(), CdrDecodeError::eof(3, 1));  // not even the padding
  // read_bytes does not align, so the whole 7 is needed at offset 0.
  EXPECT_EQ(BufferReader(b, 8, 0, true).read_bytes(7).error(), CdrDecodeError::eof(7, 0));
}

TEST(CdrString, EncodingAndDecodingRules) {
  BufferWriter w(8, 0, true);
  ASSERT_TRUE(w.write_string(""));
  // The empty string is just length 1 and its NUL.
  EXPECT_EQ(w.bytes(), (Bytes{1, 0, 0, 0, 0}));

  struct Case {
    const char* name;
    Bytes bytes;
    std::expected<std::string, CdrDecodeError> expected;
  };
  const Case cases[] = {
      {"plain", {3, 0, 0, 0, 'h', 'i', 0}, "hi"},
      {"zero length",
       {0, 0, 0, 0},
       std::unexpected(CdrDecodeError::invalid_string(0, "length must be > 0 (null terminator required)"))},
      {"length beyond data", {9, 0, 0, 0, 'a', 0}, std::unexpected(CdrDecodeError::eof(9, 4))},
      {"NUL not last",
       {3, 0, 0, 0, 0, 'a', 'b'},
       std::unexpected(CdrDecodeError::invalid_string(0, "missing null terminator"))},
      {"bad utf8", {3, 0, 0, 0, 0xC3, 0x28, 0}, std::unexpected(CdrDecodeError::invalid_utf8(4))},
      {"surrogate", {4, 0, 0, 0, 0xED, 0xA0, 0x80, 0}, std::unexpected(CdrDecodeError::invalid_utf8(4))},
      {"short length", {3, 0}, std::unexpected(CdrDecodeError::eof(4, 0))},
  };
  for (const auto& c : cases) {
    // The cap of 4 keeps every case free of padding, since the length is read at offset 0.
    BufferReader r(c.bytes, 4, 0, true);
    EXPECT_EQ(r.read_string(), c.expected) << c.name;
  }
  // After one byte the length is aligned; the error offset is the position before alignment.
  const Bytes padded{9, 0, 0, 0, 0, 0, 0, 0};
  BufferReader r(padded, 4, 0, true);
  ASSERT_TRUE(r.read_u8());
  EXPECT_EQ(r.read_string().error(),
            CdrDecodeError::invalid_string(1, "length must be > 0 (null terminator required)"));
}

TEST(DecodeAppendable, SkipsUnreadBytesAndRefusesOverlongHeader) {
  // DHEADER 8: a u32 the decoder reads and 4 bytes from a newer version it does not know; then 0x77.
  const Bytes b{8, 0, 0, 0, 0x2A, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE, 0x77};
  BufferReader r(b, 4, 0, true);
  // The decoder reads 4 of the 8 body bytes. The other 4 are skipped, so the outer reader goes on
  // at 0x77.
  auto v = decode_appendable(r, [](BufferReader& in) { return in.read_u32(); });
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 42u);
  EXPECT_EQ(*r.read_u8(), 0x77);

  const Bytes over{9, 0, 0, 0, 1, 2, 3, 4};
  BufferReader r2(over, 4, 0, true);
  auto bad = decode_appendable(r2, [](BufferReader& in) { return in.read_u32(); });
  // The DHEADER asks for 9 bytes with 4 left, and the offset 4 is the position just after the
  // header.
  EXPECT_EQ(bad.error(), CdrDecodeError::length_exceeds(9, 4, 4));
}

}  // namespace
}  // namespace vorlane::cdr
