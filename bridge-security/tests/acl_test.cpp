/*
 * Table tests for ACL matching. pattern_matches is checked against names and groups, and
 * Acl::check is checked for separate read and write rights over per-topic entries and an optional
 * default entry.
 */
#include <gtest/gtest.h>

#include "vorlane/bridge_security/acl.hpp"

namespace vorlane::bridge_security {
namespace {

// Builds a subject with the given name and groups and an empty third member.
AuthSubject subject(std::string name, std::vector<std::string> groups = {}) {
  return AuthSubject{std::move(name), std::move(groups), {}};
}

TEST(AclPattern, Forms) {
  struct Case {
    std::string pattern;
    AuthSubject who;
    bool match;
  };
  // The cases pin down the forms: "*" matches any name, even an empty one. "*group:X*" matches a
  // member of group X exactly and never looks at the name. Without the final star the pattern is a
  // literal name, so "**" only matches itself. All comparisons are exact and case-sensitive.
  const Case cases[] = {
      {"*", subject("anonymous"), true},
      {"*", subject(""), true},
      {"gateway", subject("gateway"), true},
      {"Gateway", subject("gateway"), false},
      {"gateway", subject("gateway "), false},
      {"*group:ops*", subject("x", {"dev", "ops"}), true},
      {"*group:ops*", subject("*group:ops*"), false},  // a group pattern never compares names
      {"*group:ops*", subject("x", {"Ops", "ops2"}), false},
      {"*group:ops", subject("*group:ops"), true},  // no final star: a plain name
      {"*group:ops", subject("x", {"ops"}), false},
      {"*group:", subject("*group:"), true},
      {"*group:", subject("x", {""}), false},
      {"*group:*", subject("x", {""}), true},
      {"*group:*", subject("x", {"ops"}), false},
      {"*group:**", subject("x", {"*"}), true},
      {"**", subject("**"), true},
      {"**", subject("gateway"), false},
      {"", subject(""), true},
      {"", subject("gateway"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern + " vs " + c.who.name);
    EXPECT_EQ(pattern_matches(c.pattern, c.who), c.match);
  }
}

TEST(AclCheck, EntriesDefaultsAndRights) {
  Acl acl;
  // "T" can be read by gateway alone and written by nobody, since its write list is empty.
  acl.entries["T"] = AclEntry{{"gateway"}, {}};
  // Read and write lists are separate: a writer named in the write list gets no read right from
  // it.
  acl.entries["ops/T"] = AclEntry{{"*group:ops*", "reader"}, {"writer", "*group:admin*"}};
  acl.entries["open"] = AclEntry{{"*"}, {"*"}};
  struct Case {
    const char* topic;
    AuthSubject who;
    bool read;
    bool write;
  };
  const Case cases[] = {
      {"T", subject("gateway"), true, false},
      {"T", subject("other"), false, false},
      {"ops/T", subject("x", {"dev", "ops"}), true, false},
      {"ops/T", subject("reader"), true, false},
      {"ops/T", subject("writer"), false, true},
      {"ops/T", subject("y", {"admin"}), false, true},
      {"open", subject("anonymous"), true, true},
      {"U", subject("gateway"), false, false},   // no entry, no default
      {"/T", subject("gateway"), false, false},  // a CoAP path is not the topic name
      {"t", subject("gateway"), false, false},   // topic names are case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.topic) + " " + c.who.name);
    // Each case is checked once for reading and once for writing, with the same subject and topic.
    EXPECT_EQ(Acl::check(acl, c.who, false, c.topic), c.read);
    EXPECT_EQ(Acl::check(acl, c.who, true, c.topic), c.write);
  }

  // A default applies only to topics without an entry of their own.
  acl.default_acl = AclEntry{{"gateway"}, {}};
  EXPECT_TRUE(Acl::check(acl, subject("gateway"), false, "U"));
  EXPECT_FALSE(Acl::check(acl, subject("gateway"), true, "U"));
  EXPECT_FALSE(Acl::check(acl, subject("other"), false, "T"));  // an entry of its own beats the default

  Acl open;
  open.default_acl = AclEntry::allow_all();
  EXPECT_EQ(AclEntry::allow_all(), (AclEntry{{"*"}, {"*"}}));
  EXPECT_TRUE(Acl::check(open, subject("anyone"), true, "any/topic"));
  // An empty Acl, with no entries and no default, denies everything.
  EXPECT_FALSE(Acl::check(Acl{}, subject("anyone"), false, "any/topic"));
}

}  // namespace
}  // namespace vorlane::bridge_security
