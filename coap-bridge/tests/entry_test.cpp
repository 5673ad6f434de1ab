// The daemon program as an operator meets it: real process, real streams, real exit codes.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "vorlane/bridge/codec.hpp"
#include "vorlane/bridge/daemon/cli.hpp"
#include "vorlane/testing/net.hpp"
#include "vorlane/testing/process.hpp"
#include "vorlane/testing/temp.hpp"

namespace vorlane::bridge {
namespace {

using vorlane::testing::ProcessResult;

// Runs the bridge daemon as a real child process and checks what an operator sees: its standard
// output, standard error and exit code. run puts the built daemon binary in front of the given
// arguments and returns the finished process's streams and status. BackgroundProcess is used
// instead where the daemon must keep running until a signal stops it. The exit codes pinned here
// are 0 for help, version and a SIGTERM shutdown, 1 for command-line and configuration errors, 2
// for a failed bind, and 4 for DTLS errors. HeldPort, NotifySocket and exchange stand in for a
// busy port, the service manager's notification socket and a CoAP client, so a test can make a
// start fail, watch readiness, or prove the daemon is serving.
ProcessResult run(std::vector<std::string> args) {
  args.insert(args.begin(), vorlane::testing::binary_path("coap-bridge/vorlane-coap-bridged"));
  return vorlane::testing::run_process(args);
}

// Copied once into a std::string so that expected outputs can be built with + and a trailing
// newline.
const std::string kUsage(cli::kUsage);

TEST(DaemonEntry, VersionAndHelpGoToStandardOutput) {
  // Both spellings print the same version line and leave standard error empty.
  for (const char* flag : {"--version", "-V"}) {
    auto r = run({flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "vorlane-coap-bridged 1.0\n");
    EXPECT_EQ(r.err, "");
  }
  // Help wins over version in either order, so "-h --version" and "--version --help" both print
  // the usage text and no version line.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"-h", "--version"}, {"--version", "--help"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kUsage + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// Parse errors go only to standard error, as an "error: " line followed by the usage text, and
// exit with 1.
TEST(DaemonEntry, CommandLineErrorsPrintMessageAndUsageAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--domain", "1x"}, "bad value for --domain: 1x"}, {{"--domain="}, "bad value for --domain: "},
      {{"--config"}, "flag --config needs a value"},      {{"foo"}, "unknown flag: foo"},
      {{"--help", "--frob=1"}, "unknown flag: --frob"},
  };
  // The last case shows that an unknown flag is reported even next to --help, and that the message
  // names only the part before '='.
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: " + std::string(c.message) + "\n" + kUsage + "\n");
  }
}

// Unlike parse errors, configuration errors print one prefixed io error line and no usage text.
TEST(DaemonEntry, ConfigurationErrorsPrintOneIoLineAndExitOne) {
  vorlane::testing::TempDir dir;
  struct Case {
    std::string path;
    std::string line;
  } cases[] = {
      {dir.write("indent.yaml", "coap:\n    bind: x\n  oops: 1\n"),
       "[vorlane-coap-bridged] io error: config: syntax: unexpected indent at: oops: 1\n"},
      {(dir.path() / "absent.yaml").string(),
       "[vorlane-coap-bridged] io error: config: io: No such file or directory\n"},
      {dir.write("domain.yaml", "domain: many\n"),
       "[vorlane-coap-bridged] io error: config: bad value domain: many\n"},
      {dir.write("topic.yaml", "topics:\n  - direction: in\n"),
       "[vorlane-coap-bridged] io error: config: missing: topics[].dds_name\n"},
      {dir.write("utf8.yaml", "log_level: \xc3\x28\n"),
       "[vorlane-coap-bridged] io error: config: io: stream did not contain valid UTF-8\n"},
      // An endless file is refused at the cap rather than read until memory runs out.
      {"/dev/zero",
       "[vorlane-coap-bridged] io error: config: io: configuration file larger than 1048576 bytes\n"},
  };
  // Each path is passed with --config. The absent file yields the operating system's error text,
  // and /dev/zero stops at the 1048576-byte cap.
  for (const auto& c : cases) {
    auto r = run({"--config", c.path});
    EXPECT_EQ(r.exit_code, 1) << c.path;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line);
  }
}

// Flag values are checked together with the configuration, so a bad value gets the same io error
// line as a bad file rather than the usage text.
TEST(DaemonEntry, FlagValuesThatCannotBeUsedAreConfigurationErrors) {
  vorlane::testing::TempDir dir;
  const std::string with_topic = dir.write("topic.yaml", "topics:\n  - dds_name: Led\n");
  const std::string loud = dir.write("loud.yaml", "log_level: loud\n");
  const std::string io = "[vorlane-coap-bridged] io error: config: ";
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"--log-level", "loud"}, io + "--log-level 'loud': expected error, warn, info, debug or trace\n"},
      {{"--config", loud}, io + "bad value log_level: loud (expected error, warn, info, debug or trace)\n"},
      {{"--metrics", "nowhere"},
       io + "--metrics 'nowhere': invalid socket address syntax (expected IPv4:PORT or [IPv6]:PORT)\n"},
      {{"--topic", "NoPath"}, io + "--topic 'NoPath': expected DDS:URI, e.g. SensorTemp:sensors/temp\n"},
      {{"--config", with_topic, "--topic", "Other:led"},
       io + "--topic 'Other:led': path led is already mapped to topic Led\n"},
  };
  // In the last case the file's topic Led holds path led, as its message shows, so a --topic onto
  // the same path is refused instead of added.
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.line;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line);
  }
}

// The bytes 0xff 0xfe are not valid UTF-8. Counting the program as argument 0, argument 2 is the
// value after --bind. A signal of 0 shows the process exited on its own rather than being killed.
TEST(DaemonEntry, InvalidUtf8ArgumentIsAnOperatorErrorNotACrash) {
  auto r = run({"--bind", "\xff\xfe"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.err, "[vorlane-coap-bridged] error: argument 2 is not valid UTF-8\n");
}

// A UDP port held by the test, so that the daemon's bind fails after the configuration is applied.
class HeldPort {
 public:
  // Binds loopback with port 0 so the kernel picks a free port, then reads the chosen port back
  // with getsockname. The socket stays open, so a daemon binding the same address gets "Address
  // already in use".
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket frees the port, so the daemon's bind fails only while the object lives.
  ~HeldPort() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Every run here ends in the bind error with exit code 2. The starting line shows which settings
// the daemon ended up with after the file and the flags were combined.
TEST(DaemonEntry, LoadsConfigurationAndAppliesOverridesBeforeStarting) {
  vorlane::testing::TempDir dir;
  HeldPort held;
  std::string cfg =
      dir.write("ok.yaml", "domain: 3\ncoap:\n  bind: " + held.address() + "\ntopics:\n  - dds_name: A\n");
  const std::string in_use = "[vorlane-coap-bridged] bind error: Address already in use (os error 98)\n";
  // topics=2 counts the file's topic A plus B added by --topic.
  auto from_file = run({"--config", cfg, "--topic", "B:b"});
  EXPECT_EQ(from_file.exit_code, 2);
  // Exact match: a starting line, an auth line, then the bind error, with no "running" line in
  // between.
  EXPECT_EQ(from_file.err, "[vorlane-coap-bridged] starting bind=" + held.address() + " domain=3 topics=2\n" +
                               "[vorlane-coap-bridged] auth-mode=none acl-entries=0 dtls=off\n" + in_use);

  // A second held port makes the overridden bind fail too, so the starting line can show the
  // address that was actually used.
  HeldPort other;
  // The "--config=" form works like the spaced one. --domain -1 replaces the file's 3, and
  // topics=1 because no --topic is added.
  auto overridden = run({"--config=" + cfg, "--bind", other.address(), "--domain", "-1"});
  EXPECT_EQ(overridden.exit_code, 2);
  EXPECT_NE(overridden.err.find("starting bind=" + other.address() + " domain=-1 topics=1\n"),
            std::string::npos)
      << overridden.err;
  // Above info only the error is left.
  auto quiet = run({"--config", cfg, "--bind", other.address(), "--log-level", "warn"});
  EXPECT_EQ(quiet.exit_code, 2);
  // At warn level the two info lines disappear and only the bind error remains.
  EXPECT_EQ(quiet.err, in_use);

  // An empty --bind= value still ends with the bind-stage exit code 2, not the configuration exit
  // code 1.
  auto empty_bind = run({"--config", cfg, "--bind="});
  EXPECT_EQ(empty_bind.exit_code, 2) << empty_bind.err;
}

#ifdef VORLANE_DTLS
// Every DTLS configuration error stops the start with exit code 4, a text that names the setting, and
// no key material anywhere in the output.
TEST(DaemonEntry, DtlsConfigurationErrorsExitWithFour) {
  VORLANE_REQUIRE_PROGRAM("openssl");
  vorlane::testing::TempDir dir;
  const std::string d = dir.path().string();
  // Two independent self-signed P-256 certificate and key pairs, so that a's certificate with b's
  // key gives the mismatch case.
  for (const char* name : {"a", "b"}) {
    const auto r = vorlane::testing::run_process({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                                                  d + "/" + name + ".key", "-out", d + "/" + name + ".crt",
                                                  "-subj", "/CN=bridge", "-days", "2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // A recognisable key text that every error output is searched for, to show the key is never
  // echoed.
  const std::string secret = "Sup3rS3cretKey";
  const std::string psk = "    psk:\n      - identity: dev\n        key: \"" + secret + "\"\n";
  struct Case {
    std::string dtls_yaml;  // under coap.dtls
    std::vector<std::string> flags;
    std::string error;
  };
  // The cases cover a missing PSK, an empty key, a hex: key that is not hex, an unknown cipher, an
  // unreadable key file, a mismatched pair and a lone certificate. The last two come from flags: a
  // bad hex key given with --dtls-psk, and a --dtls-psk with no --dtls-psk-id, which leaves that
  // entry's identity empty.
  const std::vector<Case> cases = {
      {"", {}, "coap.dtls.enabled needs a PSK"},
      {"    psk:\n      - identity: dev\n        key: \"\"\n",
       {},
       "coap.dtls.psk[0] (identity 'dev'): the key is empty"},
      {"    psk:\n      - identity: dev\n        key: \"hex:zz" + secret + "\"\n",
       {},
       "coap.dtls.psk[0] (identity 'dev'): a hex: key"},
      {psk + "    ciphers: NO-SUCH-SUITE\n", {}, "coap.dtls.ciphers: no cipher known to OpenSSL"},
      {"    cert: " + d + "/a.crt\n    key: " + d + "/missing.key\n", {}, "coap.dtls.key: key file read: "},
      {"    cert: " + d + "/a.crt\n    key: " + d + "/b.key\n",
       {},
       "coap.dtls.key does not match the certificate of coap.dtls.cert"},
      {"    cert: " + d + "/a.crt\n", {}, "needs both coap.dtls.cert and coap.dtls.key"},
      {psk, {"--dtls-psk-id", "cli", "--dtls-psk", "hex:0" + secret}, "(identity 'cli'): a hex: key"},
      {psk, {"--dtls-psk", secret}, "a DTLS PSK has an empty identity"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case gets its own file with DTLS enabled and both binds on port 0, and the case's YAML
    // is appended under coap.dtls.
    const std::string cfg = dir.write(
        "dtls" + std::to_string(i) + ".yaml",
        "coap:\n  bind: 127.0.0.1:0\n  bind_dtls: 127.0.0.1:0\n  dtls:\n    enabled: true\n" + c.dtls_yaml);
    std::vector<std::string> args{"--config", cfg};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    // The index and the full stderr are streamed so that a failing case can be found.
    EXPECT_EQ(r.exit_code, 4) << i << r.err;
    EXPECT_NE(r.err.find("[vorlane-coap-bridged] dtls error: "), std::string::npos) << i << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << i << r.err;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << i << r.err;
    // No "running" line appears, so every DTLS error stops the start before serving.
    EXPECT_EQ(r.err.find("running"), std::string::npos) << i;
  }
}
#else
// Without DTLS support the daemon announces dtls=enabled, binds first (a "bound on" line appears)
// and only then refuses with exit code 4.
TEST(DaemonEntry, DtlsRequestRefusesToStartAfterBinding) {
  vorlane::testing::TempDir dir;
  std::string cfg = dir.write("dtls.yaml", "coap:\n  bind: 127.0.0.1:0\n  dtls:\n    enabled: true\n");
  auto r = run({"--config", cfg});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(r.err.find("dtls=enabled (fail-closed: see below)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[vorlane-coap-bridged] bound on 127.0.0.1:"), std::string::npos) << r.err;
  EXPECT_NE(
      r.err.find("[vorlane-coap-bridged] dtls error: dtls.enabled=true but this build has no `dtls` feature"),
      std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("running"), std::string::npos);
}
#endif

TEST(DaemonEntry, DevelopmentDefaultsRunUntilSigterm) {
  vorlane::testing::BackgroundProcess daemon(
      {vorlane::testing::binary_path("coap-bridge/vorlane-coap-bridged")});
  ASSERT_TRUE(daemon.wait_for_output("[vorlane-coap-bridged] running\n", std::chrono::seconds(10)))
      << daemon.current_err();
  EXPECT_NE(daemon.current_err().find("starting bind=0.0.0.0:5683 domain=0 topics=0\n"), std::string::npos);
  EXPECT_NE(daemon.current_err().find("bound on 0.0.0.0:5683\n"), std::string::npos);
  // SIGTERM is a clean shutdown, with exit code 0 and no terminating signal reported.
  auto r = daemon.stop(SIGTERM, std::chrono::seconds(5));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.signal, 0);
}

TEST(DaemonEntry, ShippedExampleConfigurationStarts) {
  vorlane::testing::BackgroundProcess daemon(
      {vorlane::testing::binary_path("coap-bridge/vorlane-coap-bridged"), "--config",
       std::string(VORLANE_SOURCE_DIR) + "/examples/bridge.yaml", "--bind", "127.0.0.1:0"});
  ASSERT_TRUE(daemon.wait_for_output("[vorlane-coap-bridged] running\n", std::chrono::seconds(10)))
      << daemon.current_err();
  EXPECT_NE(daemon.current_err().find("starting bind=127.0.0.1:0 domain=0 topics=2\n"), std::string::npos);
  EXPECT_EQ(daemon.stop(SIGTERM, std::chrono::seconds(5)).exit_code, 0);
}

// Installs the build tree into a temporary prefix and checks that the program, the example, the
// service unit, the sysusers file and the dashboard are all in place.
TEST(DaemonEntry, InstallPutsProgramExampleAndUnitInPlace) {
  vorlane::testing::TempDir prefix;
  auto r = vorlane::testing::run_process(
      {"cmake", "--install", VORLANE_BINARY_DIR, "--prefix", prefix.path().string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto root = prefix.path();
  EXPECT_TRUE(std::filesystem::exists(root / "bin/vorlane-coap-bridged"));
  EXPECT_TRUE(std::filesystem::exists(root / "share/vorlane-coap-bridged/bridge.yaml"));
  // The unit's text is read so that its ExecStart line can be checked after configure
  // substitution.
  std::ifstream unit(root / "lib/systemd/system/vorlane-coap-bridged.service");
  std::stringstream text;
  text << unit.rdbuf();
  // The unit names the installed program, not a placeholder.
  EXPECT_NE(text.str().find("ExecStart=/"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("/vorlane-coap-bridged --config /etc/vorlane-coap-bridged/bridge.yaml"),
            std::string::npos);
  // No configure placeholder is left (systemd's own "@system-service" set is not one).
  EXPECT_EQ(text.str().find("@CMAKE_"), std::string::npos) << text.str();
  EXPECT_TRUE(std::filesystem::exists(root / "lib/sysusers.d/vorlane-coap-bridged.conf"));
  EXPECT_TRUE(std::filesystem::exists(root / "share/vorlane-coap-bridged/vorlane-coap-bridged.grafana.json"));
}

// The service manager's end of $NOTIFY_SOCKET: a datagram socket on a path, or in the abstract namespace
// when the name starts with '@'.
class NotifySocket {
 public:
  // The name is copied into sun_path without a terminator. The address length is the offset of
  // sun_path plus the name's size, so an abstract name (leading NUL) is exactly that many bytes
  // long.
  explicit NotifySocket(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, name_.data(), name_.size());
    // A leading '@' becomes NUL, which places the socket in Linux's abstract namespace instead of
    // on the filesystem.
    if (name_.front() == '@') a.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  ~NotifySocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  // Each call sets the receive timeout and then waits for one datagram. It returns nullopt on
  // timeout or error, so a daemon that never notifies fails the test instead of hanging it.
  std::optional<std::string> receive(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    timeval tv{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// One confirmable request from a loopback socket of the test's own; the answer, if one comes.
std::optional<CoapMessage> exchange(std::uint16_t port, std::uint8_t method, std::vector<std::string> path,
                                    const std::string& body = "") {
  // Fixed message ID and two-byte token. Each path segment becomes one Uri-Path option in order,
  // so {".well-known", "core"} addresses /.well-known/core.
  CoapMessage m;
  m.code_detail = method;
  m.message_id = 0x4242;
  m.token = {1, 2};
  for (const auto& p : path) m.options.push_back(CoapOption{OptionValue::string(p), kOptionUriPath});
  m.payload.assign(body.begin(), body.end());
  // A fresh unbound socket for each call: the kernel picks its source port on sendto, and the
  // reply comes back to that port.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  // A 5-second receive timeout turns a missing reply into nullopt rather than a hang.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto wire = encode(m);
  ::sendto(fd, wire->data(), wire->size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  Bytes buf(2048);
  const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
  ::close(fd);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  // An undecodable reply also gives nullopt.
  auto answer = decode(buf);
  return answer ? std::optional(*answer) : std::nullopt;
}

// Reduces a reply to (class, detail), e.g. 2.05 becomes (2, 5). No reply gives (-1, -1), so a
// missing answer shows up as a mismatch in EXPECT_EQ.
std::pair<int, int> code(const std::optional<CoapMessage>& m) {
  return m ? std::pair(int(m->code_class), int(m->code_detail)) : std::pair(-1, -1);
}

// Splits on '\n' and checks each line. A trailing newline leaves no empty last line to check,
// because the loop stops once start reaches the end, while a final line without a newline is still
// checked.
void expect_every_line_prefixed(const std::string& err) {
  std::size_t start = 0;
  while (start < err.size()) {
    const auto end = err.find('\n', start);
    const auto line = err.substr(start, end - start);
    EXPECT_TRUE(line.starts_with("[vorlane-coap-bridged] ")) << line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// systemd's Type=notify: READY=1 once the CoAP socket answers, STOPPING=1 when SIGTERM begins the
// shutdown; on a path or an abstract socket. A socket nobody listens on costs a warning, not the start.
TEST(DaemonEntry, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  vorlane::testing::TempDir dir;
  // The process ID keeps the abstract name apart from other test runs on the same host.
  const std::string abstract = "@vorlane-notify-test-" + std::to_string(::getpid());
  // The same checks run once for a filesystem path and once for an abstract name.
  for (const std::string& name : {(dir.path() / "notify").string(), abstract}) {
    SCOPED_TRACE(name);
    NotifySocket manager(name);
    ASSERT_TRUE(manager.bound());
    const auto port = vorlane::testing::free_udp_port();
    vorlane::testing::ProcessOptions opts;
    opts.env_set["NOTIFY_SOCKET"] = name;
    vorlane::testing::BackgroundProcess daemon(
        {vorlane::testing::binary_path("coap-bridge/vorlane-coap-bridged"), "--bind",
         "127.0.0.1:" + std::to_string(port), "--log-level", "warn"},
        opts);
    // The first datagram must be READY=1, and it must carry MAINPID equal to the daemon's process
    // ID.
    const auto ready = manager.receive();
    ASSERT_TRUE(ready) << daemon.current_err();
    EXPECT_TRUE(ready->starts_with("READY=1\n")) << *ready;
    EXPECT_NE(ready->find("\nMAINPID=" + std::to_string(daemon.pid()) + "\n"), std::string::npos) << *ready;
    // Ready means serving: the first request is answered.
    EXPECT_EQ(code(exchange(port, kMethodGet, {".well-known", "core"})), std::pair(2, 5));
    ::kill(daemon.pid(), SIGTERM);
    // SIGTERM must produce STOPPING=1 before the process exits.
    const auto stopping = manager.receive();
    ASSERT_TRUE(stopping) << daemon.current_err();
    EXPECT_TRUE(stopping->starts_with("STOPPING=1")) << *stopping;
    // Signal 0 only waits for the exit that the SIGTERM above began.
    const auto r = daemon.stop(0, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // No "running" line appears because --log-level warn hides info lines.
    EXPECT_EQ(r.err.find("running"), std::string::npos) << r.err;
  }

  // No socket is bound at this path, so each send fails with "No such file or directory". The
  // daemon only logs a warning, keeps running, and still exits with 0.
  vorlane::testing::ProcessOptions opts;
  opts.env_set["NOTIFY_SOCKET"] = (dir.path() / "nobody").string();
  vorlane::testing::BackgroundProcess daemon(
      {vorlane::testing::binary_path("coap-bridge/vorlane-coap-bridged"), "--bind", "127.0.0.1:0"}, opts);
  ASSERT_TRUE(daemon.wait_for_output("[vorlane-coap-bridged] running\n", std::chrono::seconds(10)))
      << daemon.current_err();
  const auto r = daemon.stop(SIGTERM, std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[vorlane-coap-bridged] service manager notification failed: send to " +
                       (dir.path() / "nobody").string() + ": No such file or directory"),
            std::string::npos)
      << r.err;
}

// The level from the file or the flag (which wins) decides which lines are written; every line
// carries the prefix whatever its level.
TEST(DaemonEntry, LogLevelDecidesWhichLinesAreWritten) {
  vorlane::testing::TempDir dir;
  // file_level empty means no log_level line is written, which leaves the default that shows info
  // only. The flag overrides the file, so debug in the file with --log-level warn shows none of
  // the three.
  struct Case {
    std::string file_level;
    std::vector<std::string> flags;
    bool info;
    bool debug;
    bool trace;
  } cases[] = {
      {"", {}, true, false, false},
      {"debug", {}, true, true, false},
      {"debug", {"--log-level", "warn"}, false, false, false},
      {"", {"--log-level=trace"}, true, true, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    const auto port = vorlane::testing::free_udp_port();
    const std::string cfg =
        dir.write("levels" + std::to_string(i) + ".yaml",
                  (c.file_level.empty() ? "" : "log_level: " + c.file_level + "\n") +
                      "coap:\n  bind: 127.0.0.1:" + std::to_string(port) + "\ntopics:\n  - dds_name: Blob\n");
    // The notification socket acts as a readiness gate: once READY is received, requests can be
    // sent.
    NotifySocket manager((dir.path() / ("notify" + std::to_string(i))).string());
    vorlane::testing::ProcessOptions opts;
    opts.env_set["NOTIFY_SOCKET"] = manager.name();
    std::vector<std::string> args{vorlane::testing::binary_path("coap-bridge/vorlane-coap-bridged"),
                                  "--config", cfg};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    vorlane::testing::BackgroundProcess daemon(args, opts);
    ASSERT_TRUE(manager.receive()) << daemon.current_err();
    // The bidir topic's own reader hands the posted sample back.
    EXPECT_EQ(code(exchange(port, kMethodPost, {"blob"}, "hello")), std::pair(2, 4));
    // An unknown path answers 4.04 and logs a warning, which the checks below expect at every
    // level.
    EXPECT_EQ(code(exchange(port, kMethodGet, {"nope"})), std::pair(4, 4));
    // The sample comes back through the DDS reader on the loop's next turn.
    if (c.trace) {
      EXPECT_TRUE(daemon.wait_for_output("sample on blob", std::chrono::seconds(10)));
    }
    // Lines are checked only after the stop, so the full stderr, including shutdown output, is
    // examined.
    const auto r = daemon.stop(SIGTERM, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto has = [&](const std::string& text) { return r.err.find(text) != std::string::npos; };
    EXPECT_EQ(has("[vorlane-coap-bridged] running\n"), c.info) << r.err;
    EXPECT_EQ(has("[vorlane-coap-bridged] topic Blob type Blob at blob direction=bidir reader=yes writer=yes "
                  "reliability=reliable durability=volatile\n"),
              c.debug)
        << r.err;
    // The request line is written at debug level and ends with the response code.
    EXPECT_EQ(has(": CON POST blob -> 2.04\n"), c.debug) << r.err;
    // "5 bytes" is the length of the posted body "hello".
    EXPECT_EQ(has("[vorlane-coap-bridged] sample on blob: 5 bytes, observe "), c.trace) << r.err;
    // Failures are warnings: written at every level here.
    EXPECT_TRUE(has("[vorlane-coap-bridged] handle err from 127.0.0.1:")) << r.err;
    EXPECT_TRUE(has(": unknown path: nope\n")) << r.err;
    // Every line, warnings and trace lines included, must start with the daemon's prefix.
    expect_every_line_prefixed(r.err);
  }
}

}  // namespace
}  // namespace vorlane::bridge
