/*
 * Checks JWT validation through AuthMode::Jwt::validate at a fixed clock, without building a
 * context. The Jwt fixture makes RSA keys and signs tokens by running the openssl command in a
 * temp dir, while JwtClaims makes its keys in process with TestKey. Each table pairs a token and
 * the mode's key and options with either the exact AuthError expected or a subject to check. Every
 * failure is also checked not to echo the token's signature segment. The cases pin that framing,
 * encoding and header faults (alg, crit) are found before signature work, and that a bad signature
 * is reported before a missing exp claim.
 */
#include <gtest/gtest.h>

#include "jwt_mint.hpp"
#include "openssl_cli.hpp"
#include "vorlane/bridge_security/auth.hpp"

namespace vorlane::bridge_security {
namespace {
using test::base64url;
using test::openssl;
using test::read_bytes;

// Every time case is an offset from this instant, which validate receives as its clock in place of
// the wall clock.
constexpr std::int64_t kNow = 1'800'000'000;
const auto kNowTp = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

// RSA keys are slow to make; the suite makes them once.
class Jwt : public ::testing::Test {
 protected:
  // Generates three keys of 2048, 2048 and 1024 bits once for the suite. Each is written as a PEM
  // private key and as a PKCS#1 DER public key, the form AuthMode::Jwt takes.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    for (const auto& [name, bits] : {std::pair{"signer", "2048"}, {"other", "2048"}, {"small", "1024"}}) {
      const std::string key = path(std::string(name) + ".pem");
      openssl({"genrsa", "-out", key, bits});
      openssl({"rsa", "-in", key, "-RSAPublicKey_out", "-outform", "DER", "-out",
               path(std::string(name) + ".der")});
    }
  }
  // dir_ owns the temp dir from SetUpTestSuite until here.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string path(const std::string& name) { return (dir_->path() / name).string(); }
  static Bytes pubkey(const std::string& name) { return read_bytes(path(name + ".der")); }

  // header.payload.signature, signed with the named key by the openssl command.
  static std::string sign(const std::string& header_json, const std::string& payload_json,
                          const std::string& key = "signer") {
    // base64url comes from the test helpers, not from the b64url in jwt_mint.hpp.
    const std::string input = base64url(header_json) + "." + base64url(payload_json);
    // Each call overwrites input.txt and sig.bin in the shared dir, so signing runs one call at a
    // time.
    const std::string in_path = dir_->write("input.txt", input);
    const std::string sig_path = path("sig.bin");
    // Returns an empty token when openssl fails. The loops assert each token is non-empty before
    // using it.
    if (!openssl({"dgst", "-sha256", "-sign", path(key + ".pem"), "-out", sig_path, in_path})) return {};
    return input + "." + base64url(test::read_file(sig_path));
  }

  // Static inline so the static helpers can reach the dir without a fixture instance.
  static inline testing::TempDir* dir_ = nullptr;
};

constexpr const char* kRs256 = R"({"alg":"RS256","typ":"JWT"})";

std::string claims(const std::string& extra) {
  // extra brings its own leading comma: claims(",\"exp\":5") gives
  // {"sub":"sensor-7","groups":["ops", "dev"],"exp":5}.
  return R"({"sub":"sensor-7","groups":["ops", "dev"])" + extra + "}";
}

TEST_F(Jwt, SignedTokensAndTheirFaults) {
  const Bytes key = pubkey("signer");
  ASSERT_FALSE(key.empty());
  // Has iss but no exp, which the loop below allows.
  const std::string good = sign(kRs256, claims(R"(,"iss":"vorlane-test")"));
  // Same signature, payload swapped for one naming another subject.
  const auto dot1 = good.find('.');
  const auto dot2 = good.find('.', dot1 + 1);
  // Keeps the header with its dot and the signature from the second dot on, so only the payload
  // differs from the signed token.
  const std::string tampered = good.substr(0, dot1 + 1) + base64url(R"({"sub":"admin"})") + good.substr(dot2);

  struct Case {
    const char* name;
    std::string token;
    Bytes key;
    std::optional<std::string> issuer;
    std::optional<AuthError> error;
  };
  const std::string now = std::to_string(kNow);
  // The time leeway comes to 60 seconds: an exp of kNow-60 is expired but kNow-59 is not, and an
  // nbf of kNow+60 is still accepted. Time claims must be JSON numbers; a fraction is fine but a
  // quoted number is not. A key under 2048 bits, or bytes that are no key, is reported as an
  // invalid signature. A sub that is not a string counts as no sub.
  const Case cases[] = {
      {"valid", good, key, {}, {}},
      {"valid with issuer", good, key, "vorlane-test", {}},
      {"issuer differs", good, key, "someone-else", AuthError::rejected("jwt: iss != someone-else")},
      {"no iss claim", sign(kRs256, claims("")), key, "vorlane-test",
       AuthError::rejected("jwt: no iss claim")},
      {"tampered payload", tampered, key, {}, AuthError::rejected("jwt: signature invalid")},
      {"wrong key", good, pubkey("other"), {}, AuthError::rejected("jwt: signature invalid")},
      {"key below 2048 bits",
       sign(kRs256, claims(""), "small"),
       pubkey("small"),
       {},
       AuthError::rejected("jwt: signature invalid")},
      {"not a key", good, Bytes{1, 2, 3}, {}, AuthError::rejected("jwt: signature invalid")},
      {"HS256",
       sign(R"({"alg":"HS256"})", claims("")),
       key,
       {},
       AuthError::rejected("jwt: alg must be RS256")},
      {"alg none",
       sign(R"({"alg":"none"})", claims("")),
       key,
       {},
       AuthError::rejected("jwt: alg must be RS256")},
      {"no sub", sign(kRs256, R"({"name":"x"})"), key, {}, AuthError::rejected("jwt: no sub claim")},
      {"payload not utf8",
       sign(kRs256, "{\"sub\":\"\xC3\x28\"}"),
       key,
       {},
       AuthError::malformed("jwt payload utf8")},
      {"expired",
       sign(kRs256, claims(",\"exp\":" + std::to_string(kNow - 3600))),
       key,
       {},
       AuthError::rejected("jwt: expired")},
      {"expired just past the leeway",
       sign(kRs256, claims(",\"exp\":" + std::to_string(kNow - 60))),
       key,
       {},
       AuthError::rejected("jwt: expired")},
      {"expired within the leeway",
       sign(kRs256, claims(",\"exp\":" + std::to_string(kNow - 59))),
       key,
       {},
       {}},
      {"not expired", sign(kRs256, claims(",\"exp\":" + std::to_string(kNow + 600) + ".5")), key, {}, {}},
      {"not yet valid",
       sign(kRs256, claims(",\"nbf\":" + std::to_string(kNow + 3600))),
       key,
       {},
       AuthError::rejected("jwt: not yet valid")},
      {"nbf within the leeway", sign(kRs256, claims(",\"nbf\":" + std::to_string(kNow + 60))), key, {}, {}},
      {"nbf passed", sign(kRs256, claims(",\"nbf\":" + now)), key, {}, {}},
      {"exp not a number",
       sign(kRs256, claims(R"(,"exp":"tomorrow")")),
       key,
       {},
       AuthError::malformed("jwt: exp not a number")},
      {"exp nan", sign(kRs256, claims(R"(,"exp":nan)")), key, {}, AuthError::malformed("jwt payload json")},
      {"exp as text digits",
       sign(kRs256, claims(R"(,"exp":"99999999999")")),
       key,
       {},
       AuthError::malformed("jwt: exp not a number")},
      {"nbf not a number",
       sign(kRs256, claims(R"(,"nbf":[1])")),
       key,
       {},
       AuthError::malformed("jwt: nbf not a number")},
      // The expiry is the top-level member, not the first quoted "exp" anywhere in the payload.
      {"exp hidden behind a decoy",
       sign(kRs256, R"({"sub":"sensor-7","groups":["ops","dev"],"tags":["exp"],"x":99999999999,"exp":1000})"),
       key,
       {},
       AuthError::rejected("jwt: expired")},
      {"alg in lower case, signed",
       sign(R"({"alg":"rs256"})", claims("")),
       key,
       {},
       AuthError::rejected("jwt: alg must be RS256")},
      {"alg only nested",
       sign(R"({"x":{"alg":"RS256"}})", claims("")),
       key,
       {},
       AuthError::rejected("jwt: alg must be RS256")},
      {"payload not an object",
       sign(kRs256, R"(["sub","sensor-7"])"),
       key,
       {},
       AuthError::malformed("jwt payload json")},
      {"payload with trailing text",
       sign(kRs256, claims("") + "x"),
       key,
       {},
       AuthError::malformed("jwt payload json")},
      {"payload surrogate",
       sign(kRs256, "{\"sub\":\"\xED\xA0\x80\"}"),
       key,
       {},
       AuthError::malformed("jwt payload utf8")},
      {"sub not a string", sign(kRs256, R"({"sub":7})"), key, {}, AuthError::rejected("jwt: no sub claim")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty token would mean signing failed and the case would test nothing.
    ASSERT_FALSE(c.token.empty());
    // These cases are about the other claims; an absent exp has its own table below.
    const AuthMode mode{AuthMode::Jwt{c.key, c.issuer, {}, /*allow_no_exp=*/true}};
    const auto r = mode.validate(AuthInput{{}, "Bearer " + c.token, {}}, kNowTp);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << r->name;
      EXPECT_EQ(r.error(), *c.error);
      // Error texts describe the failure; they never carry the token.
      EXPECT_EQ(r.error().message().find(c.token.substr(c.token.rfind('.') + 1)), std::string::npos);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->name, "sensor-7");
      // Groups come back in the order of the token's groups array.
      EXPECT_EQ(r->groups, (std::vector<std::string>{"ops", "dev"}));
      EXPECT_TRUE(r->attributes.empty());
    }
  }
}

// The mode below requires exp, yet the well-formed token with a junk signature fails on its
// signature, so exp is looked at only after that. Segments are counted after splitting on every
// dot, so a token with three trailing dots has five segments.
TEST_F(Jwt, MalformedTokensFailBeforeTheSignature) {
  const AuthMode mode{AuthMode::Jwt{pubkey("signer"), {}, {}, false}};
  const std::string h = base64url(kRs256);
  const std::string p = base64url(R"({"sub":"a"})");
  struct Case {
    std::optional<std::string> bearer;
    AuthError error;
  };
  // Base64url faults name the segment and, for a bad byte, its offset within that segment: '=' at
  // offset 1 in the header, '*' at offset 1 in the payload. A five-character signature has a
  // length no base64url text can have. alg must equal RS256 exactly, with no trailing space, and a
  // header that is a JSON string or has text after its object is malformed.
  const Case cases[] = {
      {std::nullopt, AuthError::missing()},
      {"Token abc", AuthError::malformed("expected `Bearer \u2026`")},
      {"Bearer abc", AuthError::malformed("jwt: no payload")},
      {"Bearer " + h + "." + p, AuthError::malformed("jwt: no sig")},
      {"Bearer " + h + "." + p + ".c2ln.extra", AuthError::malformed("jwt: too many segments")},
      {"Bearer " + h + "." + p + "...", AuthError::malformed("jwt: too many segments")},
      {"Bearer h=.a.b", AuthError::malformed("jwt header b64: invalid base64url byte at offset 1")},
      {"Bearer " + h + ".a*.b", AuthError::malformed("jwt payload b64: invalid base64url byte at offset 1")},
      {"Bearer " + h + "." + p + ".abcde", AuthError::malformed("jwt sig b64: invalid base64url length")},
      {"Bearer " + base64url("\xFF\xFE") + "." + p + ".c2ln", AuthError::malformed("jwt header utf8")},
      {"Bearer " + base64url(R"({"alg":"RS256 "})") + "." + p + ".c2ln",
       AuthError::rejected("jwt: alg must be RS256")},
      {"Bearer " + h + "." + p + ".c2ln", AuthError::rejected("jwt: signature invalid")},
      // Any spelling of the algorithm but RS256 stops before signature work, so an unsigned token
      // never gets as far as the verifier.
      {"Bearer " + base64url(R"({"alg":"rs256"})") + "." + p + ".c2ln",
       AuthError::rejected("jwt: alg must be RS256")},
      {"Bearer " + base64url(R"({"alg":"Rs256"})") + "." + p + ".",
       AuthError::rejected("jwt: alg must be RS256")},
      {"Bearer " + base64url(R"({"typ":"JWT","alg":"RS256"} x)") + "." + p + ".c2ln",
       AuthError::malformed("jwt header json")},
      {"Bearer " + base64url(R"("RS256")") + "." + p + ".c2ln", AuthError::malformed("jwt header json")},
      {"Bearer " + base64url("{\"alg\":\"RS256\",\"k\":\"\xED\xB0\x80\"}") + "." + p + ".c2ln",
       AuthError::malformed("jwt header utf8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bearer.value_or("(none)"));
    const auto r = mode.validate(AuthInput{{}, c.bearer, {}}, kNowTp);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Neither a value "sub" nor any other member decides the subject; only the top-level sub member
// does.
TEST_F(Jwt, TheSubjectIsTheTopLevelSubMember) {
  const AuthMode mode{AuthMode::Jwt{pubkey("signer"), {}, {}, /*allow_no_exp=*/true}};
  const auto r = mode.validate(
      AuthInput{{}, "Bearer " + sign(kRs256, R"({"kind":"sub","nick":"admin","sub":"bob"})"), {}}, kNowTp);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->name, "bob");
}

// Base64url decoding refuses text that would re-encode differently, so one signature has only one
// accepted spelling.
TEST_F(Jwt, OneTokenHasOneSpelling) {
  const AuthMode mode{AuthMode::Jwt{pubkey("signer"), {}, {}, /*allow_no_exp=*/true}};
  const std::string good = sign(kRs256, R"({"sub":"bob"})");
  ASSERT_TRUE(mode.validate(AuthInput{{}, "Bearer " + good, {}}, kNowTp).has_value());
  // A 256-byte signature ends in a character of which only the top two bits are used; setting
  // any of the other four would decode to the same signature.
  ASSERT_EQ((good.size() - good.rfind('.') - 1) % 4, 2u);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string twin = good;
  // A 256-byte signature is 85 groups of three bytes plus one byte. The last character carries two
  // bits of that byte and four zero bits, so its alphabet index is a multiple of 16.
  const auto index = alphabet.find(twin.back());
  ASSERT_EQ(index % 16, 0u);
  // Sets the lowest of the four unused bits: an index of 16 becomes 17. The result stays inside
  // the 64-character alphabet because the index is at most 48.
  twin.back() = alphabet[index + 1];
  const auto r = mode.validate(AuthInput{{}, "Bearer " + twin, {}}, kNowTp);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), AuthError::malformed("jwt sig b64: non-canonical base64url text"));
}

TEST_F(Jwt, WithoutTimeClaimsTheWallClockDoesNotMatter) {
  const std::string token = sign(kRs256, R"({"sub":"timeless"})");
  const AuthMode mode{AuthMode::Jwt{pubkey("signer"), {}, {}, /*allow_no_exp=*/true}};
  // The epoch, kNow and the real clock all give the same result.
  for (const auto t : {std::chrono::system_clock::time_point{}, kNowTp, std::chrono::system_clock::now()}) {
    // The scheme is in lower case, with two spaces before the token and one after, and still
    // validates. So scheme matching ignores case and the spaces around the token are skipped.
    const auto r = mode.validate(AuthInput{{}, "bearer  " + token + " ", {}}, t);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->name, "timeless");
    // The token has no groups claim, so groups stays empty.
    EXPECT_TRUE(r->groups.empty());
  }
}

// Keys made in process once for the suite; the tokens are signed per case.
class JwtClaims : public ::testing::Test {
 protected:
  // Two in-process 2048-bit keys: signer_ is the key each mode trusts, and other_ makes signatures
  // that must fail.
  static void SetUpTestSuite() {
    signer_ = new test::TestKey(test::TestKey::rsa(2048));
    other_ = new test::TestKey(test::TestKey::rsa(2048));
  }
  static void TearDownTestSuite() {
    delete signer_;
    delete other_;
  }
  static inline test::TestKey* signer_ = nullptr;
  static inline test::TestKey* other_ = nullptr;
};

// The issuer is fixed at vorlane-test for every case, while audience and allow_no_exp vary.
TEST_F(JwtClaims, ExpiryIssuerAudienceAndCriticalHeaders) {
  ASSERT_TRUE(signer_->ok() && other_->ok());
  // An exp 600 seconds after kNow, so it is valid at the test clock.
  const std::string exp = R"(,"exp":)" + std::to_string(kNow + 600);
  const auto payload = [](const std::string& members) {
    return R"({"sub":"sensor-7","iss":"vorlane-test")" + members + "}";
  };
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> audience;
    bool allow_no_exp;
    std::optional<AuthError> error;
  };
  const test::TestKey& s = *signer_;
  // aud must match exactly, case included, either as a string or as one string in an array.
  // Non-string array items, or an object, are malformed. A configured audience makes aud required,
  // while with none configured any aud passes. A past exp fails even when allow_no_exp is set, and
  // an exp of null is malformed. Any top-level crit, even an empty one or one naming a registered
  // name, is refused after alg but before the signature. A crit nested in another member is
  // ignored.
  const Case cases[] = {
      {"valid", s.sign_jwt(kRs256, payload(exp)), {}, false, {}},
      {"signed by another key",
       other_->sign_jwt(kRs256, payload(exp)),
       {},
       false,
       AuthError::rejected("jwt: signature invalid")},
      {"expired",
       s.sign_jwt(kRs256, payload(R"(,"exp":)" + std::to_string(kNow - 3600))),
       {},
       false,
       AuthError::rejected("jwt: expired")},
      {"expired, even where no exp is required",
       s.sign_jwt(kRs256, payload(R"(,"exp":)" + std::to_string(kNow - 3600))),
       {},
       true,
       AuthError::rejected("jwt: expired")},
      {"no exp", s.sign_jwt(kRs256, payload("")), {}, false, AuthError::rejected("jwt: no exp claim")},
      {"no exp with allow_no_exp", s.sign_jwt(kRs256, payload("")), {}, true, {}},
      {"exp null",
       s.sign_jwt(kRs256, payload(R"(,"exp":null)")),
       {},
       true,
       AuthError::malformed("jwt: exp not a number")},
      {"wrong issuer",
       s.sign_jwt(kRs256, R"({"sub":"sensor-7","iss":"someone-else")" + exp + "}"),
       {},
       false,
       AuthError::rejected("jwt: iss != vorlane-test")},
      {"audience", s.sign_jwt(kRs256, payload(exp + R"(,"aud":"bridge")")), "bridge", false, {}},
      {"wrong audience", s.sign_jwt(kRs256, payload(exp + R"(,"aud":"historian")")), "bridge", false,
       AuthError::rejected("jwt: aud does not include bridge")},
      {"audience differs in case", s.sign_jwt(kRs256, payload(exp + R"(,"aud":"Bridge")")), "bridge", false,
       AuthError::rejected("jwt: aud does not include bridge")},
      {"audience in an array",
       s.sign_jwt(kRs256, payload(exp + R"(,"aud":["historian","bridge"])")),
       "bridge",
       false,
       {}},
      {"array without the audience", s.sign_jwt(kRs256, payload(exp + R"(,"aud":["historian","bridge2"])")),
       "bridge", false, AuthError::rejected("jwt: aud does not include bridge")},
      {"empty audience array", s.sign_jwt(kRs256, payload(exp + R"(,"aud":[])")), "bridge", false,
       AuthError::rejected("jwt: aud does not include bridge")},
      {"no aud where one is required", s.sign_jwt(kRs256, payload(exp)), "bridge", false,
       AuthError::rejected("jwt: no aud claim")},
      {"aud array with a number", s.sign_jwt(kRs256, payload(exp + R"(,"aud":["bridge",7])")), "bridge",
       false, AuthError::malformed("jwt: aud item not a string")},
      {"aud an object", s.sign_jwt(kRs256, payload(exp + R"(,"aud":{"bridge":true})")), "bridge", false,
       AuthError::malformed("jwt: aud not a string or array")},
      {"aud only nested", s.sign_jwt(kRs256, payload(exp + R"(,"x":{"aud":"bridge"})")), "bridge", false,
       AuthError::rejected("jwt: no aud claim")},
      {"aud present, none configured",
       s.sign_jwt(kRs256, payload(exp + R"(,"aud":"historian")")),
       {},
       false,
       {}},
      {"unknown crit header",
       s.sign_jwt(R"({"alg":"RS256","crit":["x-vorlane"],"x-vorlane":1})", payload(exp)),
       {},
       false,
       AuthError::rejected("jwt: crit header not understood")},
      {"crit naming a registered parameter",
       s.sign_jwt(R"({"alg":"RS256","crit":["exp"]})", payload(exp)),
       {},
       false,
       AuthError::rejected("jwt: crit header not understood")},
      {"empty crit",
       s.sign_jwt(R"({"alg":"RS256","crit":[]})", payload(exp)),
       {},
       false,
       AuthError::rejected("jwt: crit header not understood")},
      // The header is judged before the signature: a forged token learns nothing more from either.
      {"unknown crit, signed by another key",
       other_->sign_jwt(R"({"alg":"RS256","crit":["b64"],"b64":false})", payload(exp)),
       {},
       false,
       AuthError::rejected("jwt: crit header not understood")},
      {"alg before crit",
       s.sign_jwt(R"({"alg":"HS256","crit":["b64"]})", payload(exp)),
       {},
       false,
       AuthError::rejected("jwt: alg must be RS256")},
      {"crit only nested",
       s.sign_jwt(R"({"alg":"RS256","x":{"crit":["b64"]}})", payload(exp)),
       {},
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.token.empty());
    // The trusted key is the signer's PKCS#1 DER from TestKey, the same form as the openssl-made
    // .der files.
    const AuthMode mode{AuthMode::Jwt{signer_->pkcs1_der(), "vorlane-test", c.audience, c.allow_no_exp}};
    const auto r = mode.validate(AuthInput{{}, "Bearer " + c.token, {}}, kNowTp);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << r->name;
      EXPECT_EQ(r.error(), *c.error);
      // As in the first table, the signature segment must not appear in the error text.
      EXPECT_EQ(r.error().message().find(c.token.substr(c.token.rfind('.') + 1)), std::string::npos);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->name, "sensor-7");
    }
  }
}

}  // namespace
}  // namespace vorlane::bridge_security
