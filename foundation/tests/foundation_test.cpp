/*
 * Unit tests for the foundation helpers: event attribute chaining and component names, UTF-8
 * validation, repair and escaping, white-space trimming and word splitting, JSON escaping, error
 * texts and named threads. The thread tests read the kernel's thread name from /proc and poll
 * shared atomics with a bounded wait.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "vorlane/foundation/event.hpp"
#include "vorlane/foundation/text.hpp"
#include "vorlane/foundation/thread.hpp"
#include "vorlane/foundation/utf8.hpp"

namespace vorlane::foundation {
namespace {

TEST(Event, WithAttrAppendsInOrderAndKeepsTheOriginal) {
  const Event base(Severity::Warn, Component::Dcps, "qos.incompatible.offered");
  // The first call uses the const overload on base, which copies; the rest chain on the temporary.
  // The repeated topic key is kept as a third entry instead of replacing the first.
  Event e = base.with_attr("topic", "T").with_attr("policy", "reliability").with_attr("topic", "again");
  ASSERT_EQ(e.attributes.size(), 3u);
  EXPECT_EQ(e.attributes[0], (std::pair<std::string, std::string>{"topic", "T"}));
  EXPECT_EQ(e.attributes[2].second, "again");
  EXPECT_TRUE(base.attributes.empty());
  EXPECT_EQ(static_cast<int>(e.severity), 1);
}

TEST(Event, ComponentNames) {
  const std::vector<std::pair<Component, std::string>> names = {
      {Component::Dcps, "dcps"},         {Component::Discovery, "discovery"}, {Component::Rtps, "rtps"},
      {Component::Security, "security"}, {Component::Transport, "transport"}, {Component::User, "user"},
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Pins the enumerator values to 0..5 as well as the exported names.
    EXPECT_EQ(static_cast<std::size_t>(names[i].first), i);
    EXPECT_EQ(component_name(names[i].first), names[i].second);
  }
}

// A sink is taken by reference to the interface; the null one must fit there.
static_assert(std::is_base_of_v<Sink, NullSink>);

TEST(Utf8, LossyDecodingReplacesEachMaximalBadSequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // A truncated sequence gives one replacement however long it was. A sequence that fails at its
  // first continuation byte (overlong, surrogate, above U+10FFFF) gives one replacement per byte,
  // since each continuation byte then stands alone.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"a\xff"
       "b",
       "a" + fffd + "b"},
      {"\xe2\x82", fffd},  // truncated 3-byte sequence: one replacement
      {"\xe2\x82x", fffd + "x"},
      {"\xc0\xaf", fffd + fffd},             // overlong: every byte is bad on its own
      {"\xed\xa0\x80", fffd + fffd + fffd},  // surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Utf8, ValidatesAndDecodesWellFormedSequencesOnly) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9 \xe2\x86\x94 \xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3", false},              // truncated
      {"\x80", false},              // lone continuation
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;

  auto arrow = decode_utf8_at("x\xe2\x86\x94", 1);
  ASSERT_TRUE(arrow.has_value());
  EXPECT_EQ(arrow->code_point, U'\u2194');
  EXPECT_EQ(arrow->length, 3u);
  EXPECT_EQ(decode_utf8_at("\xf0\x9f\x98\x80", 0)->code_point, U'\U0001F600');
  // A truncated sequence does not decode, even though its bytes so far are correct.
  EXPECT_FALSE(decode_utf8_at("\xe2\x86", 0).has_value());
}

TEST(Utf8, EscapeForLogKeepsClientTextOnOneLine) {
  // Newline, carriage return and tab get short escapes; ESC, DEL, the C1 NEL and U+2028 get braced
  // hex; invalid bytes become U+FFFD; printable non-ASCII text stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"sensors/temp", "sensors/temp"},      {"a\nfake] line", "a\\nfake] line"},
      {"\r\t\x1b[31m", "\\r\\t\\u{1b}[31m"}, {"del\x7f", "del\\u{7f}"},
      {"c1\xc2\x85", "c1\\u{85}"},           {"sep\xe2\x80\xa8", "sep\\u{2028}"},
      {"bad\xff", "bad\xef\xbf\xbd"},        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escape_for_log(in), want) << in;
}

TEST(Text, WhiteSpaceKinds) {
  EXPECT_EQ(trim_ascii(" \t\v\f\r\nx y\n"), "x y");
  EXPECT_EQ(trim_ascii("\xc2\xa0x"), "\xc2\xa0x");  // NBSP is not an ASCII blank
  // NBSP, ideographic space and the paragraph separator are stripped at both ends, along with
  // ASCII space and tab.
  EXPECT_EQ(trim_unicode("\xc2\xa0\xe3\x80\x80 x y\xe2\x80\xa9\t"), "x y");
  EXPECT_EQ(trim_unicode_end("x\xe2\x80\x8a"), "x");
  // Front trimming stops at the invalid byte, and trim_unicode_end still removes the trailing
  // space, which decodes on its own.
  EXPECT_EQ(trim_unicode("\xff "), "\xff");  // invalid bytes are not white space
  EXPECT_EQ(unicode_word("GET\xe2\x80\x83/metrics  HTTP/1.1", 1), "/metrics");
  EXPECT_EQ(unicode_word("GET", 1), std::nullopt);
  EXPECT_EQ(unicode_word("  ", 0), std::nullopt);
}

TEST(Text, JsonEscaping) {
  std::string b = "[";
  push_json_escaped(b, std::string("a\"b\\c\n\r\t\x01\x1f\xc3\xa9", 12));
  EXPECT_EQ(b, "[a\\\"b\\\\c\\n\\r\\t\\u0001\\u001f\xc3\xa9");
}

TEST(Text, OsErrorMessageAndText) {
  EXPECT_EQ(os_error_message(ENOENT), "No such file or directory");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(Utf8, PrefixCountsCodePoints) {
  EXPECT_EQ(utf8_prefix_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(utf8_prefix_chars("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix_chars("abc", 0), "");
}

// Reads the kernel's name for one thread of this process, which is the first line of its comm
// file.
std::string thread_comm(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

TEST(Thread, SpawnNamedSetsTheKernelNameCutTo15Bytes) {
  std::atomic<pid_t> tid{0};
  // release keeps the thread running, and with it its /proc task entry, until the name has been
  // read.
  std::atomic<bool> release{false};
  // The requested name is 18 bytes long, so only its first 15 should reach the kernel.
  auto handle = spawn_named("vorlane-coap-admin", [&] {
    tid = gettid();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(handle.has_value());
  // Waits up to about two seconds for the thread to publish its id.
  for (int i = 0; i < 2000 && tid == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(tid.load(), 0);
  EXPECT_EQ(thread_comm(tid), "vorlane-coap-ad");
  release = true;
  handle->join();
  EXPECT_FALSE(handle->joinable());
}

TEST(Thread, DroppingAHandleDetaches) {
  // The flag is shared through a shared_ptr captured by value, so the detached thread never
  // touches this test's stack after the scope ends.
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    auto handle = spawn_named("short", [done] { *done = true; });
    ASSERT_TRUE(handle.has_value());
  }  // would std::terminate if the thread were still joinable here
  // The detached thread still runs to completion; this waits for it, with the same bounded poll as
  // above.
  for (int i = 0; i < 2000 && !*done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(*done);
}

TEST(OsError, CarriesTextAndNumber) {
  EXPECT_EQ(os_error_text(111), "Connection refused (os error 111)");
}

}  // namespace
}  // namespace vorlane::foundation
