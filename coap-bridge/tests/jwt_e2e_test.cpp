// JWT authentication end to end: the daemon binary reads the signer's public key from its configuration
// and libcoap's coap-client-notls presents tokens in option 65000, all on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "../../bridge-security/tests/jwt_mint.hpp"
#include "daemon_process.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::bridge {
namespace {

using namespace std::chrono_literals;
using bridge_security::test::TestKey;
// The libcoap command-line client built without TLS.
constexpr const char* kClient = "coap-client-notls";

// One inbound topic: CoAP requests on path ledcmd become samples of the DDS topic led, the name
// the ACL below refers to.
const std::string kLedTopic =
    "topics:\n"
    "  - dds_name: \"led\"\n"
    "    dds_type: \"peers::Blob\"\n"
    "    coap_uri_path: \"ledcmd\"\n"
    "    direction: \"in\"\n";

// Runs one POST with payload "on" to ledcmd. A credential is passed raw as the value of option
// 65000 through -O number,value. With std::nullopt the option is left out altogether, which is a
// different case from an empty value. The 20 s timeout keeps a stuck client from blocking the
// test.
testing::ProcessResult post(const test::DaemonProcess& bridge, const std::optional<std::string>& credential) {
  std::vector<std::string> args{kClient, "-m", "post", "-e", "on"};
  if (credential) args.insert(args.end(), {"-O", "65000," + *credential});
  args.push_back(bridge.uri("ledcmd"));
  testing::ProcessOptions opts;
  opts.timeout = 20s;
  return testing::run_process(args, opts);
}

// Each case posts one request and compares coap-client's standard error. It is empty for an
// accepted request, 4.01 for a missing or rejected token, and 4.03 when the token is valid but its
// subject has no write grant.
TEST(JwtEndToEnd, TokensAreCheckedAndTheAclAppliesToTheirSubject) {
  VORLANE_REQUIRE_PROGRAM(kClient);
  VORLANE_REQUIRE_PROGRAM("curl");
  // Two independent key pairs. The daemon is given only the signer's public key, so tokens the
  // stranger signs must fail the signature check.
  const TestKey signer = TestKey::rsa(2048);
  const TestKey stranger = TestKey::rsa(2048);
  ASSERT_TRUE(signer.ok() && stranger.ok());
  const testing::TempDir keys;
  const std::string pem = keys.write("signer.pem", signer.public_pem());
  // jwt mode with the signer's key file, the issuer and audience every token must match, and an
  // ACL that lets only alice write led.
  test::DaemonProcess bridge(
      "auth:\n"
      "  mode: jwt\n"
      "  jwt_public_key: \"" +
      pem +
      "\"\n"
      "  jwt_issuer: \"https://issuer.example\"\n"
      "  jwt_audience: \"vorlane-bridge\"\n"
      "acl:\n  led:\n    write: alice\n" +
      kLedTopic);
  ASSERT_TRUE(bridge.running()) << bridge.err();

  // The daemon reads the wall clock; these are an hour either side of it.
  const std::int64_t now = std::time(nullptr);
  const std::string later = std::to_string(now + 3600);
  const std::string header = R"({"alg":"RS256","typ":"JWT"})";
  const auto claims = [&](const std::string& sub, const std::string& iss, const std::string& aud,
                          const std::string& exp_member) {
    return R"({"sub":")" + sub + R"(","iss":")" + iss + R"(","aud":)" + aud + exp_member + "}";
  };
  const std::string iss = "https://issuer.example";
  const std::string aud = R"("vorlane-bridge")";
  const std::string exp = R"(,"exp":)" + later;
  // The accepted token, reused for the missing-prefix case and for the log check at the end.
  const std::string good = signer.sign_jwt(header, claims("alice", iss, aud, exp));
  struct Case {
    const char* name;
    std::optional<std::string> credential;
    std::string err;  // what coap-client reports; empty for 2.04
  };
  // Only the first two cases are accepted. Each rejected case differs from the valid token in one
  // respect, so a 4.01 points to that one check.
  const Case cases[] = {
      {"valid", "Bearer " + good, ""},
      {"audience in an array",
       "Bearer " + signer.sign_jwt(header, claims("alice", iss, R"(["historian","vorlane-bridge"])", exp)),
       ""},
      {"no credential", std::nullopt, "4.01 unauthorized\n"},
      {"no Bearer prefix", good, "4.01 unauthorized\n"},
      {"signed by another key", "Bearer " + stranger.sign_jwt(header, claims("alice", iss, aud, exp)),
       "4.01 unauthorized\n"},
      {"expired",
       "Bearer " +
           signer.sign_jwt(header, claims("alice", iss, aud, R"(,"exp":)" + std::to_string(now - 3600))),
       "4.01 unauthorized\n"},
      {"no exp", "Bearer " + signer.sign_jwt(header, claims("alice", iss, aud, "")), "4.01 unauthorized\n"},
      {"wrong issuer",
       "Bearer " + signer.sign_jwt(header, claims("alice", "https://other.example", aud, exp)),
       "4.01 unauthorized\n"},
      {"wrong audience", "Bearer " + signer.sign_jwt(header, claims("alice", iss, R"("historian")", exp)),
       "4.01 unauthorized\n"},
      {"unknown crit header",
       "Bearer " + signer.sign_jwt(R"({"alg":"RS256","crit":["x-vorlane"],"x-vorlane":1})",
                                   claims("alice", iss, aud, exp)),
       "4.01 unauthorized\n"},
      {"valid token of a subject the ACL does not name",
       "Bearer " + signer.sign_jwt(header, claims("mallory", iss, aud, exp)), "4.03 forbidden\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = post(bridge, c.credential);
    // coap-client exits 0 even when the response is an error code, so the outcome is read from its
    // standard error.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Only the two accepted POSTs reached DDS.
  EXPECT_EQ(bridge.metric("vorlane_coap_dds_samples_in_total"), 2u);
  // Tokens are credentials: no part of the signed text or the signature reaches the log.
  const std::string log = bridge.err();
  // Everything before the first dot is the encoded header. The second check takes up to 40
  // characters of the signature after the last dot.
  EXPECT_EQ(log.find(good.substr(0, good.find('.'))), std::string::npos) << log;
  EXPECT_EQ(log.find(good.substr(good.rfind('.') + 1, 40)), std::string::npos) << log;
}

TEST(JwtEndToEnd, AnUnreadableKeyStopsTheStartWithExitCodeFour) {
  const testing::TempDir dir;
  // A path inside a fresh directory, so the key file surely does not exist.
  const std::string missing = (dir.path() / "no-such-key.pem").string();
  test::DaemonProcess bridge("auth:\n  mode: jwt\n  jwt_public_key: \"" + missing + "\"\n" + kLedTopic, {},
                             "", 20s);
  EXPECT_FALSE(bridge.running());
  // The daemon never reached running. stop yields its exit code and standard error for the checks
  // below.
  const auto r = bridge.process().stop(SIGTERM);
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(r.err.find("[vorlane-coap-bridged] dtls error: security: jwt_public_key: key file read: " +
                       missing + ": No such file or directory"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("running"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vorlane::bridge
