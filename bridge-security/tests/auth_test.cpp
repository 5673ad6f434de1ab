/*
 * Tests the credential helpers and modes: stripping the bearer prefix, scanning flat JSON for
 * top-level fields and a groups array, and strict unpadded base64url decoding. They also run
 * AuthMode::validate for bearer, none, mtls and SASL PLAIN, and check that tokens and passwords
 * are refused when no SHA-256 digest is available. Failure messages are checked to never echo the
 * credential.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "vorlane/bridge_security/auth.hpp"

namespace vorlane::bridge_security {
namespace {

// Copies every byte, NULs included, which the SASL cases below depend on.
Bytes sasl(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(StripBearer, PrefixAndWhiteSpace) {
  // The prefix matches in any case and surrounding whitespace is trimmed, but it must be followed
  // by spaces and then a non-empty rest; a tab or no separator fails, and inner whitespace of the
  // token is kept.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"bEaReR abc", "abc"},
      {"  Bearer    abc  ", "abc"},
      {"\tBearer a b\n", "a b"},
      {"Bearer x", "x"},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},  // trimmed to six bytes
      {"Bearer\tabc", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Basic abc", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"Bearér abc", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    const auto r = strip_bearer(in);
    if (out) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *out);
    } else {
      ASSERT_FALSE(r.has_value());
      // Every failure gives the same malformed error, whatever is wrong with the header.
      EXPECT_EQ(r.error(), AuthError::malformed("expected `Bearer \u2026`"));
    }
  }
}

TEST(JsonScan, FieldsAndGroups) {
  // A field's string or number is returned as its raw text. Non-string values such as true give
  // nothing, a later duplicate key wins, and a key written with an escape is not matched.
  const std::tuple<std::string, std::string, std::optional<std::string>> fields[] = {
      {R"({"sub":"gw","x":1})", "sub", "gw"},
      {R"({"sub" :   "g w"})", "sub", "g w"},
      {R"({"exp": 1700000000, "a":2})", "exp", "1700000000"},
      {R"({"exp":17})", "exp", "17"},
      {R"({"exp":17 })", "exp", "17"},
      {R"({"sub":"unterminated)", "sub", std::nullopt},
      {R"({"sub":})", "sub", std::nullopt},
      {R"({"name":"x"})", "sub", std::nullopt},
      {R"({"sub"})", "sub", std::nullopt},
      {R"({"s\"ub":"x","sub":"y"})", "sub", "y"},
      // Top-level members only: a key inside another value, or a value that looks like a key, is not one.
      {R"({"note":"sub","sub":"y"})", "sub", "y"},
      {R"({"a":["sub"],"b":"z"})", "sub", std::nullopt},
      {R"({"kind":"sub","nick":"admin","sub":"bob"})", "sub", "bob"},
      {R"({"o":{"sub":"inner"}})", "sub", std::nullopt},
      {R"(["sub","x"])", "sub", std::nullopt},
      {R"({"sub":"a","sub":"b"})", "sub", "b"},
      {R"({"sub":true})", "sub", std::nullopt},
      {R"({"sub":"x"} trailing)", "sub", std::nullopt},
  };
  for (const auto& [json, key, value] : fields) {
    SCOPED_TRACE(json);
    EXPECT_EQ(json_field(json, key), value);
  }
  // The value must match exactly and case-sensitively, and an absent field never equals even an
  // empty string.
  EXPECT_TRUE(json_field_eq(R"({"alg":"RS256"})", "alg", "RS256"));
  EXPECT_FALSE(json_field_eq(R"({"alg":"rs256"})", "alg", "RS256"));
  EXPECT_FALSE(json_field_eq(R"({})", "alg", ""));
  EXPECT_FALSE(json_field_eq(R"({"x":{"alg":"RS256"}})", "alg", "RS256"));

  using Groups = std::vector<std::string>;
  // json_array reads the top-level "groups" array: strings are kept, except empty ones, and other
  // values are skipped. A bare word fails the whole array, and so does a value that is not an
  // array.
  const std::pair<std::string, std::optional<Groups>> arrays[] = {
      {R"({"groups":["ops","dev"]})", Groups{"ops", "dev"}},
      {R"({"groups" : [ "ops" , "" , " dev " ]})", Groups{"ops", " dev "}},
      {R"({"groups":[]})", Groups{}},
      {R"({"groups":[ops, "a"]})", std::nullopt},
      {R"({"groups":["a", 1, null, "b"]})", Groups{"a", "b"}},
      {R"({"x":{"groups":["ops"]}})", std::nullopt},
      {R"({"groups":"ops"})", std::nullopt},
      {R"({"groups":["ops")", std::nullopt},
      {R"({"sub":"x"})", std::nullopt},
  };
  for (const auto& [json, groups] : arrays) {
    SCOPED_TRACE(json);
    EXPECT_EQ(json_array(json), groups);
  }
}

TEST(Base64Url, DecodesTheUrlSafeAlphabetWithoutPadding) {
  // Only the URL-safe alphabet without padding is accepted: '=', '+', '/' and spaces are refused,
  // and so is a length that leaves a single character over.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"YQ", "a"},
      {"YWI", "ab"},
      {"YWJj", "abc"},
      {"-_8", "\xFB\xFF"},
      {"YQ==", std::nullopt},
      {"Y", std::nullopt},
      {"YW+j", std::nullopt},
      {"YW/j", std::nullopt},
      {"YW j", std::nullopt},
      // Unused trailing bits must be zero, so that no two texts decode to the same bytes.
      {"YR", std::nullopt},
      {"YWJ", std::nullopt},
      {"YWL", std::nullopt},
      {"-_9", std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    const auto r = base64url_decode(in);
    if (out) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(std::string(r->begin(), r->end()), *out);
    } else {
      EXPECT_FALSE(r.has_value());
    }
  }
}

TEST(AuthModes, BearerNoneAndMtls) {
  // Two tokens, each mapped to the subject name it authenticates as.
  const AuthMode bearer = AuthMode::bearer({{"t0k-A", "gateway"}, {"t0k-B", "sensor"}});
  struct Case {
    std::optional<std::string> header;
    std::expected<std::string, AuthError> result;
  };
  // Tokens compare exactly and case-sensitively, so neither a prefix nor an extension of a real
  // token passes; an absent header is a missing credential rather than a rejection.
  const Case cases[] = {
      {"Bearer t0k-A", "gateway"},
      {"bearer   t0k-B ", "sensor"},
      {"t0k-A", std::unexpected(AuthError::malformed("expected `Bearer \u2026`"))},
      {"Bearer t0k-a", std::unexpected(AuthError::rejected("unknown bearer token"))},
      {"Bearer t0k-A2", std::unexpected(AuthError::rejected("unknown bearer token"))},
      {"Bearer t0k", std::unexpected(AuthError::rejected("unknown bearer token"))},
      {std::nullopt, std::unexpected(AuthError::missing())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    const auto r = bearer.validate(AuthInput{{}, c.header, {}});
    ASSERT_EQ(r.has_value(), c.result.has_value());
    if (r) {
      EXPECT_EQ(*r, AuthSubject::new_(*c.result));
    } else {
      EXPECT_EQ(r.error(), c.result.error());
      // No error message may contain any part of the token.
      EXPECT_EQ(r.error().message().find("t0k"), std::string::npos);
    }
  }
  // No configured token: everything is rejected.
  EXPECT_EQ(AuthMode::bearer({}).validate(AuthInput{{}, "Bearer x", {}}).error(),
            AuthError::rejected("unknown bearer token"));

  // Mode none ignores every input and always yields the anonymous subject.
  const AuthMode none{AuthMode::None{}};
  EXPECT_EQ(none.validate(AuthInput{}).value(), AuthSubject::new_("anonymous"));
  EXPECT_EQ(none.validate(AuthInput{{}, "garbage", sasl("x")}).value(), AuthSubject::new_("anonymous"));

  const AuthMode mtls{AuthMode::Mtls{}};
  // mtls looks only at the peer subject, and returns it unchanged with its groups and attributes.
  EXPECT_EQ(mtls.validate(AuthInput{{}, "Bearer t0k-A", {}}).error(),
            AuthError::rejected("mTLS expected client cert"));
  const AuthSubject peer{"CN=device", {"fleet"}, {{"serial", "42"}}};
  EXPECT_EQ(mtls.validate(AuthInput{peer, {}, {}}).value(), peer);
}

TEST(AuthModes, SaslPlain) {
  const AuthMode mode = AuthMode::sasl_plain({{"alice", "s3cret"}, {"bob", ""}});
  using namespace std::string_literals;
  struct Case {
    std::optional<std::string> msg;
    std::expected<std::string, AuthError> result;
  };
  // Messages are authorization id, NUL, user, NUL, password. User and password must be valid UTF-8
  // and the user non-empty, an empty stored password is matched, and any extra byte, even a
  // trailing NUL, is a mismatch.
  const Case cases[] = {
      {"\0alice\0s3cret"s, "alice"},
      {"admin\0alice\0s3cret"s, "alice"},  // the authorization identity plays no part
      {"\0bob\0"s, "bob"},
      {"admin\0alice s3cret"s, std::unexpected(AuthError::malformed("sasl-plain no pass"))},
      {"alice"s, std::unexpected(AuthError::malformed("sasl-plain no user"))},
      {""s, std::unexpected(AuthError::malformed("sasl-plain no user"))},
      {"\0\xFF\0x"s, std::unexpected(AuthError::malformed("sasl-plain user utf8"))},
      {"\0alice\0\xC0\xAF"s, std::unexpected(AuthError::malformed("sasl-plain pass utf8"))},
      // Surrogate code points are not text, however well-formed their three bytes look.
      {"\0al\xED\xA0\x80ice\0s3cret"s, std::unexpected(AuthError::malformed("sasl-plain user utf8"))},
      {"\0alice\0s3\xED\xBF\xBF"
       "cret"s,
       std::unexpected(AuthError::malformed("sasl-plain pass utf8"))},
      {"\0\0s3cret"s, std::unexpected(AuthError::malformed("sasl-plain empty user"))},
      {"\0carol\0s3cret"s, std::unexpected(AuthError::rejected("unknown user"))},
      {"\0alice\0s3cre"s, std::unexpected(AuthError::rejected("password mismatch"))},
      {"\0alice\0s3cret\0"s, std::unexpected(AuthError::rejected("password mismatch"))},
      {"\0alice\0S3CRET"s, std::unexpected(AuthError::rejected("password mismatch"))},
      {std::nullopt, std::unexpected(AuthError::missing())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg.value_or("(none)"));
    std::optional<Bytes> raw;
    if (c.msg) raw = sasl(*c.msg);
    const auto r = mode.validate(AuthInput{{}, {}, raw});
    ASSERT_EQ(r.has_value(), c.result.has_value());
    if (r) {
      EXPECT_EQ(*r, AuthSubject::new_(*c.result));
    } else {
      EXPECT_EQ(r.error(), c.result.error());
      // No error message may contain the password.
      EXPECT_EQ(r.error().message().find("s3cret"), std::string::npos);
    }
  }
}

// Leaves this thread with no usable digest, as a provider configuration without SHA-256 would.
class NoDigestsOnThisThread {
 public:
  // Order matters: a fresh library context gets only the null provider, then becomes this thread's
  // default, and the old default is kept for restoring.
  NoDigestsOnThisThread()
      : ctx_(OSSL_LIB_CTX_new()),
        null_(OSSL_PROVIDER_load(ctx_, "null")),
        previous_(OSSL_LIB_CTX_set0_default(ctx_)) {}
  ~NoDigestsOnThisThread() {
    // The old default is restored before the context is freed, so the thread never points at a
    // freed context.
    OSSL_LIB_CTX_set0_default(previous_);
    OSSL_PROVIDER_unload(null_);
    OSSL_LIB_CTX_free(ctx_);
  }
  NoDigestsOnThisThread(const NoDigestsOnThisThread&) = delete;
  NoDigestsOnThisThread& operator=(const NoDigestsOnThisThread&) = delete;

 private:
  OSSL_LIB_CTX* ctx_;
  OSSL_PROVIDER* null_;
  OSSL_LIB_CTX* previous_;
};

TEST(AuthModes, WithoutADigestEveryTokenAndPasswordIsRefused) {
  using namespace std::string_literals;
  const NoDigestsOnThisThread no_digests;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Guards the test's premise: if SHA-256 still works here, the checks below prove nothing.
  ASSERT_NE(EVP_Digest("x", 1, out, &len, EVP_sha256(), nullptr), 1) << "SHA-256 still available";

  const AuthMode bearer = AuthMode::bearer({{"t0k-A", "gateway"}});
  // The real token is refused just like a guess, with the same unknown-token error, so nothing
  // reveals which one matched.
  for (const char* header : {"Bearer t0k-A", "Bearer guess"}) {
    const auto r = bearer.validate(AuthInput{{}, header, {}});
    ASSERT_FALSE(r.has_value()) << header << " -> " << r->name;
    EXPECT_EQ(r.error(), AuthError::rejected("unknown bearer token"));
  }
  const AuthMode plain = AuthMode::sasl_plain({{"alice", "s3cret"}});
  for (const auto& msg : {"\0alice\0s3cret"s, "\0alice\0guess"s}) {
    const auto r = plain.validate(AuthInput{{}, {}, sasl(msg)});
    ASSERT_FALSE(r.has_value()) << r->name;
    EXPECT_EQ(r.error().kind, AuthError::Kind::Rejected);
  }
}

TEST(AuthErrors, DisplayNamesTheFailureOnly) {
  // Each kind has a fixed prefix, followed by the detail text where one is given.
  EXPECT_EQ(AuthError::missing().message(), "missing credential");
  EXPECT_EQ(AuthError::malformed("jwt: no sig").message(), "malformed credential: jwt: no sig");
  EXPECT_EQ(AuthError::rejected("unknown user").message(), "credential rejected: unknown user");
}

}  // namespace
}  // namespace vorlane::bridge_security
