/*
 * Table-driven checks of BlockReassembler. Each scenario opens a reassembler with a suggested szx
 * and feeds it blocks, each with a number, szx, more flag and payload length. Every result of
 * accept is compared with the exact error text expected. Accepted payloads are appended to a
 * running expectation, so the final buffer must equal exactly the accepted blocks in order, and a
 * refused block must leave no trace. After the steps the test compares buffer size, next expected
 * number, completeness and block size. A second test checks that take_buffer hands over the
 * reassembled body.
 */
#include <gtest/gtest.h>

#include "vorlane/bridge/blockwise.hpp"

namespace vorlane::bridge {
namespace {

// One call to accept: block number, size exponent, more flag and how many payload bytes to send.
struct Step {
  std::uint32_t num;
  std::uint8_t szx;
  bool more;
  std::size_t len;
  const char* error;  // nullptr when accepted
};

// A whole transfer; opening_szx goes to the constructor, and the fields after steps are the state
// expected once every step has run.
struct Scenario {
  const char* name;
  std::uint8_t opening_szx;
  std::vector<Step> steps;
  std::size_t body;        // buffer size at the end
  std::uint32_t next_num;  // at the end
  bool complete;
  // Bytes per block as the reassembler reports it; in these cases 16 << szx, so szx 2 gives 64 and
  // szx 6 gives 1024.
  std::uint64_t block_size;
};

TEST(BlockReassembler, Scenarios) {
  // Traced sizes: three szx-0 blocks give 16 + 16 + 5 = 37 bytes and next_num 3. An intermediate
  // block must be exactly one block long, so 15 and 17 both fail. A final block may be shorter or
  // exactly full, but not longer.
  const Scenario scenarios[] = {
      {"three blocks",
       0,
       {{0, 0, true, 16, nullptr}, {1, 0, true, 16, nullptr}, {2, 0, false, 5, nullptr}},
       37,
       3,
       true,
       16},
      {"empty single block", 0, {{0, 0, false, 0, nullptr}}, 0, 1, true, 16},
      {"starts at block 1",
       0,
       {{1, 0, true, 16, "block out of order"}, {0, 0, true, 16, nullptr}},
       16,
       1,
       false,
       16},
      {"block 0 twice",
       0,
       {{0, 0, true, 16, nullptr}, {0, 0, true, 16, "block out of order"}, {1, 0, false, 3, nullptr}},
       19,
       2,
       true,
       16},
      {"size changes",
       2,
       {{0, 2, true, 64, nullptr}, {1, 3, true, 128, "block size changed mid-transfer"}},
       64,
       1,
       false,
       64},
      {"short intermediate", 0, {{0, 0, true, 15, "intermediate block size mismatch"}}, 0, 0, false, 16},
      {"long intermediate", 0, {{0, 0, true, 17, "intermediate block size mismatch"}}, 0, 0, false, 16},
      {"long final", 0, {{0, 0, false, 17, "final block too large"}}, 0, 0, false, 16},
      {"final exactly full", 1, {{0, 1, false, 32, nullptr}}, 32, 1, true, 32},
      {"1024-byte blocks", 6, {{0, 6, true, 1024, nullptr}, {1, 6, false, 1, nullptr}}, 1025, 2, true, 1024},
      {"szx 7 refused", 7, {{0, 7, false, 1, "block size invalid"}}, 0, 0, false, 64},
      {"after the final block",
       0,
       {{0, 0, false, 3, nullptr}, {1, 0, false, 3, "reassembler already complete"}},
       3,
       1,
       true,
       16},
      // Block 0 re-fixes the size the opening request suggested, even when it is then refused.
      {"block 0 fixes the size", 0, {{0, 3, true, 10, "intermediate block size mismatch"}}, 0, 0, false, 128},
      {"block 0 size then a later block",
       0,
       {{0, 2, true, 64, nullptr}, {1, 2, false, 64, nullptr}},
       128,
       2,
       true,
       64},
  };
  for (const auto& s : scenarios) {
    // Failures name the scenario they come from.
    SCOPED_TRACE(s.name);
    BlockReassembler r(s.opening_szx);
    // Each step's payload has its own fill byte, so a block appended twice or out of place changes
    // the buffer comparison.
    std::uint8_t fill = 0;
    Bytes expected;
    for (const auto& st : s.steps) {
      const Bytes payload(st.len, fill++);
      const auto res = r.accept(st.num, st.szx, st.more, payload);
      if (st.error == nullptr) {
        // The streamed message is only built when the check fails, so error() is read only when
        // there is no value.
        EXPECT_TRUE(res.has_value()) << "block " << st.num << ": " << res.error();
        expected.insert(expected.end(), payload.begin(), payload.end());
      } else {
        // ASSERT ends the test here, so error() on the next line is never read from a result that
        // holds a value.
        ASSERT_FALSE(res.has_value()) << "block " << st.num;
        EXPECT_EQ(res.error(), st.error);
      }
    }
    // Comparing contents as well as size proves that refused blocks were not appended.
    EXPECT_EQ(r.buffer(), expected);
    EXPECT_EQ(r.buffer().size(), s.body);
    EXPECT_EQ(r.next_num(), s.next_num);
    EXPECT_EQ(r.complete(), s.complete);
    EXPECT_EQ(r.block_size(), s.block_size);
  }
}

TEST(BlockReassembler, TakeHandsOverTheBody) {
  BlockReassembler r(0);
  const Bytes a(16, 'a'), b(2, 'b');
  ASSERT_TRUE(r.accept(0, 0, true, a));
  ASSERT_TRUE(r.accept(1, 0, false, b));
  ASSERT_TRUE(r.complete());
  // Sixteen 'a' fill block 0 at szx 0 and two 'b' end the transfer, so the body handed over is 18
  // bytes in send order.
  EXPECT_EQ(r.take_buffer(), (Bytes{'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a',
                                    'a', 'b', 'b'}));
}

}  // namespace
}  // namespace vorlane::bridge
