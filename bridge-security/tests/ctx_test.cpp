/*
 * Tests build_ctx, which turns a SecurityConfig into a context holding an auth mode, an ACL and an
 * optional TLS part. It also tests authenticate, which runs a built context against a bearer
 * header, SASL bytes and a peer subject. Each test fills a config, calls build_ctx, and then
 * either checks the SecurityError kind and message or goes on to use the context. One RSA key from
 * signer() serves as the DER key put straight into configs and as the signer of tokens that key
 * files must accept. Error texts are compared exactly or by prefix, so rewording them breaks these
 * tests.
 */
#include <gtest/gtest.h>

#include "jwt_mint.hpp"
#include "vorlane/bridge_security/ctx.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::bridge_security {
namespace {
using namespace std::string_literals;
using test::TestKey;

// RSA keys are slow to make; every test of this file shares these.
const TestKey& signer() {
  // A function-local static is built on the first call only, so the 2048-bit key is generated once
  // per run however many tests call signer().
  static const TestKey key = TestKey::rsa(2048);
  return key;
}

// Mode names are matched exactly. An empty mode acts as "none", while any change of case or a
// leading space makes an unknown mode. Its message quotes the name verbatim, hence the two spaces
// in the " none" case.
TEST(BuildCtx, ModesAndStartFailures) {
  struct Case {
    std::string mode;
    bool with_jwt_key;
    bool with_sasl_users;
    std::optional<std::string> error;
    // Expected index of ctx->auth->mode within its variant, checked only when the build succeeds:
    // 0 for none, 1 bearer, 2 jwt, 3 mtls, 4 sasl, per the table below.
    std::size_t variant;
  };
  // jwt and sasl fail to start without their key or user list. The other modes need no input here,
  // so a bearer context builds even with no tokens configured.
  const Case cases[] = {
      {"none", false, false, {}, 0},
      {"", false, false, {}, 0},
      {"bearer", false, false, {}, 1},
      {"jwt", true, false, {}, 2},
      {"jwt", false, false, "missing auth input: jwt_public_key", 0},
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
    // The key goes in as PKCS#1 DER bytes, so no file is read for these cases.
    if (c.with_jwt_key) config.jwt_pubkey_der = signer().pkcs1_der();
    if (c.with_sasl_users) config.sasl_users = {{"alice", "pw"}};
    const auto ctx = build_ctx(config);
    if (c.error) {
      ASSERT_FALSE(ctx);
      EXPECT_EQ(ctx.error().message(), *c.error);
    } else {
      ASSERT_TRUE(ctx) << ctx.error().message();
      EXPECT_EQ(ctx->auth->mode.index(), c.variant);
      // No case sets any TLS input, so each context built here has an empty tls part.
      EXPECT_FALSE(ctx->tls);
    }
  }
}

// Each case checks the anonymous subject against topic T, which an entry may list, and topic U,
// which none list. Traced from the table: none with no ACL allows both. Listing T in none mode
// makes U denied. bearer and mtls with no entries deny both. A default_acl of allow_all opens U
// whatever the mode.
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
    // Both lists of the entry hold only the wildcard, and in every case with this entry the
    // anonymous subject is allowed on T.
    if (c.with_entry) config.acl["T"] = AclEntry{{"*"}, {"*"}};
    if (c.with_default) config.default_acl = AclEntry::allow_all();
    const auto ctx = build_ctx(config);
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ(Acl::check(*ctx->acl, anon, true, "T"), c.listed_topic_allowed);
    EXPECT_EQ(Acl::check(*ctx->acl, anon, false, "U"), c.other_topic_allowed);
  }
}

// One config is reused for three contexts, and only the mode and the input it needs change between
// them. So each build shows which of authenticate's inputs that mode reads.
TEST(Authenticate, UsesTheContextMode) {
  SecurityConfig config;
  config.mode = "bearer";
  config.bearer_tokens = {{"tok", "gateway"}};
  const auto bearer = build_ctx(config);
  ASSERT_TRUE(bearer);
  EXPECT_EQ(authenticate(*bearer, "Bearer tok", {}, {}).value().name, "gateway");
  // With no bearer header, a bearer context reports missing rather than a malformed or rejected
  // error.
  EXPECT_EQ(authenticate(*bearer, {}, {}, {}).error(), AuthError::missing());

  // bearer_tokens stays set from above and does not stop a sasl context from building.
  config.mode = "sasl";
  config.sasl_users = {{"alice", "pw"}};
  const auto sasl = build_ctx(config);
  ASSERT_TRUE(sasl);
  // The s suffix makes a std::string that keeps the embedded NUL bytes, where a plain literal
  // would end at the first one. The layout is an empty authorization name, NUL, user, NUL,
  // password.
  const auto msg = "\0alice\0pw"s;
  // A bearer header is passed too, yet the sasl context takes its subject from the SASL bytes.
  EXPECT_EQ(authenticate(*sasl, "Bearer tok", Bytes(msg.begin(), msg.end()), {}).value().name, "alice");

  config.mode = "mtls";
  const auto mtls = build_ctx(config);
  ASSERT_TRUE(mtls);
  // mtls returns the subject passed as the fourth argument, name unchanged.
  EXPECT_EQ(authenticate(*mtls, {}, {}, AuthSubject::new_("CN=dev")).value().name, "CN=dev");
}

// Writes keys as PEM into a temp dir and points jwt_public_key at each file. A start succeeds for
// a PUBLIC KEY, RSA PUBLIC KEY or CERTIFICATE item of 2048 to 8192 bits. Each failure has kind
// JwtKey and a message that begins with jwt_public_key, the cause and the path.
TEST(BuildCtx, JwtKeyFromPemFiles) {
  const testing::TempDir dir;
  const TestKey& key = signer();
  const TestKey small = TestKey::rsa(1024);
  const TestKey ec = TestKey::ec_p256();
  // 8192 is the top of the accepted range and 8200 just past it. Public-only keys let the size
  // check be reached without generating keys this large.
  const TestKey largest = TestKey::rsa_public_only(8192);
  const TestKey too_large = TestKey::rsa_public_only(8200);
  ASSERT_TRUE(key.ok() && small.ok() && ec.ok() && largest.ok() && too_large.ok());
  const std::string missing = (dir.path() / "missing.pem").string();
  const std::string private_only = dir.write("private.pem", key.private_pem());
  const std::string no_key = "jwt_public_key: no RSA public key: ";
  const std::string size = "jwt_public_key: key size: ";
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> error;  // start of the start failure text
    // False only for the 8192-bit case: that key builds a context but is not the signer's, so the
    // signer's token must fail against it.
    bool accepts_signer = true;        // when the start succeeds
  };
  const Case cases[] = {
      {"PUBLIC KEY", dir.write("spki.pem", key.public_pem()), {}},
      {"RSA PUBLIC KEY", dir.write("pkcs1.pem", key.rsa_public_pem()), {}},
      {"CERTIFICATE", dir.write("cert.pem", key.certificate_pem()), {}},
      // Other PEM items around the key are passed over; the first key item is the one used.
      {"private key, then the public key", dir.write("both.pem", key.private_pem() + key.public_pem()), {}},
      {"the signer's, then another key", dir.write("two.pem", key.public_pem() + small.public_pem()), {}},
      {"8192 bits", dir.write("largest.pem", largest.public_pem()), {}, false},
      {"missing file", missing, "jwt_public_key: key file read: " + missing + ": No such file or directory"},
      {"a directory", dir.path().string(),
       "jwt_public_key: key file read: " + dir.path().string() + ": Is a directory"},
      {"empty file", dir.write("empty.pem", ""),
       no_key + (dir.path() / "empty.pem").string() + ": no PEM PUBLIC KEY, RSA PUBLIC KEY or CERTIFICATE"},
      {"private key only", private_only,
       no_key + private_only +
           ": no PEM PUBLIC KEY, RSA PUBLIC KEY or CERTIFICATE (only a private key; give its public key)"},
      {"EC key", dir.write("ec.pem", ec.public_pem()),
       no_key + (dir.path() / "ec.pem").string() + ": its PUBLIC KEY holds no usable RSA key"},
      {"EC certificate", dir.write("ec-cert.pem", ec.certificate_pem()),
       no_key + (dir.path() / "ec-cert.pem").string() + ": its CERTIFICATE holds no usable RSA key"},
      {"garbled key item",
       dir.write("garbled.pem",
                 "-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAA==\n-----END PUBLIC KEY-----\n"),
       no_key + (dir.path() / "garbled.pem").string() + ": its PUBLIC KEY holds no usable RSA key"},
      {"1024 bits", dir.write("small.pem", small.public_pem()),
       size + (dir.path() / "small.pem").string() + ": RSA key of 1024 bits; 2048 to 8192 accepted"},
      {"8200 bits", dir.write("large.pem", too_large.public_pem()),
       size + (dir.path() / "large.pem").string() + ": RSA key of 8200 bits; 2048 to 8192 accepted"},
  };
  // Signed once by the shared key, and given an exp claim because jwt_allow_no_exp stays false in
  // every case.
  const std::string token =
      "Bearer " + key.sign_jwt(R"({"alg":"RS256"})", R"({"sub":"sensor-7","exp":4102444800})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SecurityConfig config;
    config.mode = "jwt";
    config.jwt_public_key = c.path;
    const auto ctx = build_ctx(config);
    if (c.error) {
      ASSERT_FALSE(ctx);
      EXPECT_EQ(ctx.error().kind, SecurityError::Kind::JwtKey);
      // Only the start of the message is compared, so any text after the expected part does not
      // fail a case.
      EXPECT_TRUE(ctx.error().message().starts_with(*c.error)) << ctx.error().message();
      // Nothing of the file's content reaches the text, least of all a private key.
      const std::string pem = key.private_pem();
      // Takes the 20 characters after each newline of the signer's private PEM and checks that
      // none of them appear in the message. The loop stops at the first newline followed by fewer
      // than 20 characters.
      for (std::size_t at = pem.find('\n'); at != std::string::npos && at + 20 < pem.size();
           at = pem.find('\n', at + 1))
        EXPECT_EQ(ctx.error().message().find(pem.substr(at + 1, 20)), std::string::npos);
      // A failed start leaves no context to authenticate against.
      continue;
    }
    ASSERT_TRUE(ctx) << ctx.error().message();
    const auto subject = authenticate(*ctx, token, {}, {});
    EXPECT_EQ(subject.has_value(), c.accepts_signer) << (subject ? subject->name : subject.error().message());
  }

  // A DER key given directly is held to the same checks.
  SecurityConfig direct;
  direct.mode = "jwt";
  // Two bytes that do not parse as PKCS#1. With no file involved, the message carries no path.
  direct.jwt_pubkey_der = Bytes{0x30, 0x00};
  EXPECT_EQ(build_ctx(direct).error().message(),
            "jwt_public_key: no RSA public key: not a DER PKCS#1 RSAPublicKey");
  // A well-formed 1024-bit key passes parsing and then fails the same size range that file keys
  // meet.
  direct.jwt_pubkey_der = small.pkcs1_der();
  EXPECT_EQ(build_ctx(direct).error().message(),
            "jwt_public_key: key size: RSA key of 1024 bits; 2048 to 8192 accepted");
}

// Issuer and audience set in the config must reach the validator. With both set and allow_no_exp
// false, a token lacking exp, aud or iss is rejected with a message naming that claim.
TEST(BuildCtx, JwtRulesReachTheValidator) {
  SecurityConfig config;
  config.mode = "jwt";
  config.jwt_pubkey_der = signer().pkcs1_der();
  config.jwt_issuer = "vorlane-test";
  config.jwt_audience = "bridge";
  const auto strict = build_ctx(config);
  ASSERT_TRUE(strict) << strict.error().message();
  const auto token = [](const std::string& claims) {
    return "Bearer " + signer().sign_jwt(R"({"alg":"RS256"})", claims);
  };
  const std::string good = R"({"sub":"s","iss":"vorlane-test","aud":"bridge")";
  EXPECT_EQ(authenticate(*strict, token(good + R"(,"exp":4102444800})"), {}, {}).value().name, "s");
  EXPECT_EQ(authenticate(*strict, token(good + "}"), {}, {}).error(),
            AuthError::rejected("jwt: no exp claim"));
  EXPECT_EQ(
      authenticate(*strict, token(R"({"sub":"s","iss":"vorlane-test","exp":4102444800})"), {}, {}).error(),
      AuthError::rejected("jwt: no aud claim"));
  EXPECT_EQ(authenticate(*strict, token(R"({"sub":"s","aud":"bridge","exp":4102444800})"), {}, {}).error(),
            AuthError::rejected("jwt: no iss claim"));
  // Only allow_no_exp changes and the rest of the config carries over, so the exp-less token now
  // passes while issuer and audience are still checked.
  config.jwt_allow_no_exp = true;
  const auto lenient = build_ctx(config);
  ASSERT_TRUE(lenient) << lenient.error().message();
  EXPECT_EQ(authenticate(*lenient, token(good + "}"), {}, {}).value().name, "s");
}

// message() puts the kind's text before the detail. For Tls the detail is the wrapped
// TlsConfigError's own message, here the cert read text followed by its detail.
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
