/*
 * Checks how a daemon configuration becomes a security context: each auth mode either yields a
 * context or fails with a fixed message, and the context is then probed through subject_for and
 * Acl::check. Configurations come either from default_for_dev with fields overwritten, or from
 * YAML text given to load_from_str. ctx_from_daemon_config is the one step between the two. The
 * JWT test writes a freshly generated public key to a temporary directory and signs tokens with
 * the matching private key, so the key file has to exist before the context is built.
 */
#include <gtest/gtest.h>

#include "../../bridge-security/tests/jwt_mint.hpp"
#include "vorlane/bridge/daemon/security.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::bridge {
namespace {
namespace bs = bridge_security;

// Reduces authenticate to the subject name or nullopt. Only the bearer header is passed and the
// two other inputs are nullopt, so every expectation below compares optional strings.
std::optional<std::string> subject_for(const bs::SecurityCtx& ctx, std::optional<std::string> bearer) {
  auto r = bs::authenticate(ctx, bearer, std::nullopt, std::nullopt);
  if (!r) return std::nullopt;
  return r->name;
}

TEST(DaemonSecurity, ModesFromTheConfiguration) {
  struct Case {
    std::string mode;
    std::optional<std::string> token;
    std::optional<std::string> subject;
    std::optional<std::string> error;  // start failure text
  };
  // The table shows that an empty mode behaves like none, and that a bearer subject without a
  // token is ignored. Mode names are matched case-sensitively, so "Bearer" is unknown. jwt and
  // sasl fail at construction until their key or user list is supplied.
  const Case cases[] = {
      {"none", {}, {}, {}},
      {"", {}, {}, {}},
      {"bearer", "t0k", "gateway", {}},
      {"bearer", "t0k", {}, {}},
      {"bearer", {}, "ignored", {}},
      {"mtls", {}, {}, {}},
      {"jwt", "t0k", {}, "missing auth input: jwt_public_key"},
      {"sasl", {}, {}, "missing auth input: sasl_users"},
      {"Bearer", "t0k", {}, "unknown auth-mode: Bearer"},
      {"dtls-psk", {}, {}, "unknown auth-mode: dtls-psk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    DaemonConfig cfg = default_for_dev();
    cfg.auth_mode = c.mode;
    cfg.bearer_token = c.token;
    cfg.bearer_subject = c.subject;
    const auto ctx = ctx_from_daemon_config(cfg);
    // An expected error ends the case, and nothing about the context is checked.
    if (c.error) {
      ASSERT_FALSE(ctx);
      EXPECT_EQ(ctx.error().message(), *c.error);
      continue;
    }
    ASSERT_TRUE(ctx) << ctx.error().message();
    // With the dev defaults, no accepted mode in this table turns on tls, and that includes mtls.
    EXPECT_FALSE(ctx->tls);
    if (c.mode == "bearer") {
      // Example: token "t0k" with subject "gateway" expects "gateway". A token without a subject
      // falls back to "anonymous". Without a token, no header authenticates, so nullopt.
      const auto expected = c.token ? std::optional(c.subject.value_or("anonymous")) : std::nullopt;
      EXPECT_EQ(subject_for(*ctx, "Bearer t0k"), expected);
      // The scheme is matched without regard to case and extra spaces around the token are
      // accepted. A bare token without the scheme, a wrong token and a missing header are all
      // refused.
      EXPECT_EQ(subject_for(*ctx, "bearer   t0k "), expected);
      EXPECT_EQ(subject_for(*ctx, "t0k"), std::nullopt);
      EXPECT_EQ(subject_for(*ctx, "Bearer other"), std::nullopt);
      EXPECT_EQ(subject_for(*ctx, std::nullopt), std::nullopt);
    } else if (c.mode == "mtls") {
      EXPECT_EQ(subject_for(*ctx, "Bearer t0k"), std::nullopt);
    } else {
      // none and the empty mode accept a request that has no header at all, as anonymous.
      EXPECT_EQ(subject_for(*ctx, std::nullopt), "anonymous");
    }
  }
}

TEST(DaemonSecurity, AclFromTheConfigurationFile) {
  auto cfg = load_from_str(
      "auth:\n"
      "  mode: bearer\n"
      "  bearer_token: abc\n"
      "  bearer_subject: gateway\n"
      "acl:\n"
      "  sensors/temp:\n"
      "    read: gateway, *group:ops*\n"
      "    write: admin\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const auto ctx = ctx_from_daemon_config(*cfg);
  ASSERT_TRUE(ctx) << ctx.error().message();
  const auto gw = bs::AuthSubject::new_("gateway");
  // The third argument is true for a write. gateway may read sensors/temp but not write it, admin
  // may write it, and a resource with no entry is denied.
  EXPECT_TRUE(bs::Acl::check(*ctx->acl, gw, false, "sensors/temp"));
  EXPECT_FALSE(bs::Acl::check(*ctx->acl, gw, true, "sensors/temp"));
  EXPECT_TRUE(bs::Acl::check(*ctx->acl, bs::AuthSubject::new_("admin"), true, "sensors/temp"));
  EXPECT_FALSE(bs::Acl::check(*ctx->acl, gw, false, "sensors/other"));

  // Bearer without any ACL denies everything; none without any ACL allows everything.
  DaemonConfig bare = default_for_dev();
  // Clearing the ACL shows the fallback each mode picks when none is configured.
  bare.acl.clear();
  bare.auth_mode = "bearer";
  bare.bearer_token = "abc";
  auto closed = ctx_from_daemon_config(bare);
  ASSERT_TRUE(closed);
  EXPECT_FALSE(bs::Acl::check(*closed->acl, bs::AuthSubject::new_("anonymous"), false, "any"));
  bare.auth_mode = "none";
  auto open = ctx_from_daemon_config(bare);
  ASSERT_TRUE(open);
  EXPECT_TRUE(bs::Acl::check(*open->acl, bs::AuthSubject::new_("anonymous"), true, "any"));
}

TEST(DaemonSecurity, JwtFromTheConfigurationFile) {
  const testing::TempDir dir;
  // Only the public half is written to disk. The private half stays in key and signs the tokens
  // below.
  const auto key = bs::test::TestKey::rsa(2048);
  ASSERT_TRUE(key.ok());
  const std::string pem = dir.write("signer.pem", key.public_pem());
  const std::string auth =
      "auth:\n"
      "  mode: jwt\n"
      "  jwt_public_key: " +
      pem +
      "\n"
      "  jwt_issuer: https://issuer.example\n"
      "  jwt_audience: vorlane-bridge\n";
  const std::string acl = "acl:\n  led:\n    write: alice\n";
  const auto strict = load_from_str(auth + acl);
  ASSERT_TRUE(strict) << strict.error().message();
  EXPECT_EQ(strict->jwt_public_key, pem);
  EXPECT_EQ(strict->jwt_issuer, "https://issuer.example");
  EXPECT_EQ(strict->jwt_audience, "vorlane-bridge");
  // jwt_allow_no_exp is false when the key is absent. The lenient text inserts the line inside the
  // auth block, before the acl block starts.
  EXPECT_FALSE(strict->jwt_allow_no_exp);
  const auto lenient = load_from_str(auth + "  jwt_allow_no_exp: true\n" + acl);
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_TRUE(lenient->jwt_allow_no_exp);

  // Prepends the scheme so the result can go straight to subject_for.
  const auto token = [&](const std::string& claims) {
    return "Bearer " + key.sign_jwt(R"({"alg":"RS256","typ":"JWT"})", claims);
  };
  // The closing brace is left off so that each case appends either an exp field and brace or just
  // the brace.
  const std::string claims = R"({"sub":"alice","iss":"https://issuer.example","aud":"vorlane-bridge")";
  struct Case {
    const char* name;
    const DaemonConfig* config;
    std::string bearer;
    std::optional<std::string> subject;
  };
  // Each case names the config it is built from. Audience and issuer must both match, and a
  // missing exp is refused unless the lenient config is used.
  const Case cases[] = {
      {"valid", &*strict, token(claims + R"(,"exp":4102444800})"), "alice"},
      {"no exp", &*strict, token(claims + "}"), {}},
      {"no exp, allowed", &*lenient, token(claims + "}"), "alice"},
      {"wrong audience",
       &*strict,
       token(R"({"sub":"alice","iss":"https://issuer.example","aud":"other","exp":4102444800})"),
       {}},
      {"wrong issuer",
       &*strict,
       token(R"({"sub":"alice","iss":"https://other.example","aud":"vorlane-bridge","exp":4102444800})"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ctx = ctx_from_daemon_config(*c.config);
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ(subject_for(*ctx, c.bearer), c.subject);
    // Whichever config built the context, the same acl block grants alice write on led.
    EXPECT_TRUE(bs::Acl::check(*ctx->acl, bs::AuthSubject::new_("alice"), true, "led"));
  }

  // A missing key file fails at context construction. The message carries the configured path and
  // the system error text.
  DaemonConfig missing = *strict;
  missing.jwt_public_key = (dir.path() / "nope.pem").string();
  const auto refused = ctx_from_daemon_config(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "jwt_public_key: key file read: " + *missing.jwt_public_key + ": No such file or directory");
}

}  // namespace
}  // namespace vorlane::bridge
