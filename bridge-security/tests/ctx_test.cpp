#include <gtest/gtest.h>

#include "vorlane/bridge_security/ctx.hpp"

namespace vorlane::bridge_security {
namespace {
using namespace std::string_literals;

TEST(BuildCtx, ModesAndStartFailures) {
  struct Case {
    std::string mode;
    bool with_jwt_key;
    bool with_sasl_users;
    std::optional<std::string> error;
    std::size_t variant;
  };
  const Case cases[] = {
      {"none", false, false, {}, 0},
      {"", false, false, {}, 0},
      {"bearer", false, false, {}, 1},
      {"jwt", true, false, {}, 2},
      {"jwt", false, false, "missing auth input: jwt_pubkey_der", 0},
      {"mtls", false, false, {}, 3},
      {"sasl", false, true, {}, 4},
      {"sasl", false, false, "missing auth input: sasl_users", 0},
      {"Bearer", false, false, "unknown auth-mode: Bearer", 0},
      {"NONE", false, false, "unknown auth-mode: NONE", 0},
      {" none", false, false, "unknown auth-mode:  none", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("mode '" + c.mode + "'");
    SecurityConfig config;
    config.mode = c.mode;
    if (c.with_jwt_key) config.jwt_pubkey_der = Bytes{0x30, 0x00};
    if (c.with_sasl_users) config.sasl_users = {{"alice", "pw"}};
    const auto ctx = build_ctx(config);
    if (c.error) {
      ASSERT_FALSE(ctx);
      EXPECT_EQ(ctx.error().message(), *c.error);
    } else {
      ASSERT_TRUE(ctx) << ctx.error().message();
      EXPECT_EQ(ctx->auth->mode.index(), c.variant);
      EXPECT_FALSE(ctx->tls);
    }
  }
}

TEST(BuildCtx, AclDefaultsPerMode) {
  const auto anon = AuthSubject::new_("anonymous");
  struct Case {
    std::string mode;
    bool with_entry;
    bool with_default;
    bool listed_topic_allowed;
    bool other_topic_allowed;
  };
  const Case cases[] = {
      {"none", false, false, true, true},   {"", false, false, true, true},
      {"none", true, false, true, false},   {"bearer", false, false, false, false},
      {"bearer", true, false, true, false}, {"mtls", false, false, false, false},
      {"bearer", false, true, true, true},  {"none", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.with_entry ? " entry" : "") + (c.with_default ? " default" : ""));
    SecurityConfig config;
    config.mode = c.mode;
    if (c.with_entry) config.acl["T"] = AclEntry{{"*"}, {"*"}};
    if (c.with_default) config.default_acl = AclEntry::allow_all();
    const auto ctx = build_ctx(config);
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ(Acl::check(*ctx->acl, anon, true, "T"), c.listed_topic_allowed);
    EXPECT_EQ(Acl::check(*ctx->acl, anon, false, "U"), c.other_topic_allowed);
  }
}

TEST(Authenticate, UsesTheContextMode) {
  SecurityConfig config;
  config.mode = "bearer";
  config.bearer_tokens = {{"tok", "gateway"}};
  const auto bearer = build_ctx(config);
  ASSERT_TRUE(bearer);
  EXPECT_EQ(authenticate(*bearer, "Bearer tok", {}, {}).value().name, "gateway");
  EXPECT_EQ(authenticate(*bearer, {}, {}, {}).error(), AuthError::missing());

  config.mode = "sasl";
  config.sasl_users = {{"alice", "pw"}};
  const auto sasl = build_ctx(config);
  ASSERT_TRUE(sasl);
  const auto msg = "\0alice\0pw"s;
  EXPECT_EQ(authenticate(*sasl, "Bearer tok", Bytes(msg.begin(), msg.end()), {}).value().name, "alice");

  config.mode = "mtls";
  const auto mtls = build_ctx(config);
  ASSERT_TRUE(mtls);
  EXPECT_EQ(authenticate(*mtls, {}, {}, AuthSubject::new_("CN=dev")).value().name, "CN=dev");
}

TEST(SecurityErrors, Display) {
  EXPECT_EQ((SecurityError{SecurityError::Kind::UnknownAuthMode, "x", {}}).message(), "unknown auth-mode: x");
  EXPECT_EQ((SecurityError{SecurityError::Kind::MissingAuthInput, "sasl_users", {}}).message(),
            "missing auth input: sasl_users");
  EXPECT_EQ(
      (SecurityError{SecurityError::Kind::Tls, {}, TlsConfigError{TlsConfigError::Kind::CertRead, "a: b"}})
          .message(),
      "tls: cert file read: a: b");
}

}  // namespace
}  // namespace vorlane::bridge_security
