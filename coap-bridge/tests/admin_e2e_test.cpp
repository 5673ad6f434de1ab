// The admin endpoint of the real daemon binary, scraped by curl and checked by promtool, all on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_process.hpp"
#include "vorlane/testing/process.hpp"

namespace vorlane::bridge {
namespace {

using namespace std::chrono_literals;

const std::string kTopics =
    "topics:\n"
    "  - dds_name: \"sensors/temp\"\n"
    "    dds_type: \"peers::Blob\"\n"
    "    coap_uri_path: \"sensors/temp\"\n"
    "    direction: \"bidir\"\n";

// The daemon with its DDS side kept on loopback and unicast discovery.
class Daemon : public test::DaemonProcess {
 public:
  Daemon()
      : DaemonProcess(kTopics, {{"VORLANE_INTERFACE", "127.0.0.1"},
                                {"VORLANE_PEERS", "127.0.0.1"},
                                {"VORLANE_NO_MULTICAST", "1"}}) {}

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(admin_port()) + path;
  }

  // Status line and headers apart from the body, as curl -i shows them.
  struct Reply {
    int exit_code = -1;
    std::string head, body, err;
  };
  Reply curl(const std::string& path, std::vector<std::string> extra = {}) const {
    std::vector<std::string> argv = {"curl", "-s", "-S", "-i", "--max-time", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url(path));
    const auto r = testing::run_process(argv);
    Reply reply{r.exit_code, r.out, "", r.err};
    if (const auto end = r.out.find("\r\n\r\n"); end != std::string::npos) {
      reply.head = r.out.substr(0, end + 2);
      reply.body = r.out.substr(end + 4);
    }
    return reply;
  }

  // A loopback client connection that sends nothing; -1 when the connect failed.
  int idle_connection() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(admin_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
  }
};

TEST(AdminEndToEnd, ScrapeBesideFiftyIdleConnectionsPassesPromtool) {
  VORLANE_REQUIRE_PROGRAM("curl");
  VORLANE_REQUIRE_PROGRAM("promtool");
  Daemon daemon;
  ASSERT_TRUE(daemon.running()) << daemon.err();
  // The DDS families register once the stack moves; the check must see them, not an early subset.
  ASSERT_TRUE(testing::eventually([&] {
    return daemon.curl("/metrics").body.find("dds_transport_udp_connected_cache_hits_total") !=
           std::string::npos;
  })) << daemon.curl("/metrics").body;

  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) {
    const int fd = daemon.idle_connection();
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // curl's --max-time 1 is the functional deadline: the scrape is answered within 1 s.
  const auto scrape = daemon.curl("/metrics");
  for (int fd : idle) ::close(fd);
  ASSERT_EQ(scrape.exit_code, 0) << scrape.err;
  EXPECT_TRUE(scrape.head.starts_with("HTTP/1.1 200 OK\r\n")) << scrape.head;
  EXPECT_NE(scrape.body.find("vorlane_coap_log_suppressed_total 0\n"), std::string::npos) << scrape.body;

  testing::ProcessOptions opts;
  opts.stdin_text = scrape.body;
  const auto check = testing::run_process({"promtool", "check", "metrics"}, opts);
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(check.out + check.err, "");  // promtool prints its warnings (a missing HELP, ...) here

  // Every family explains itself in English, without pointing to a document the reader may not have.
  std::istringstream lines(scrape.body);
  std::string line, previous;
  std::size_t families = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("# TYPE ")) {
      ++families;
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(previous.starts_with("# HELP " + name + " ")) << "no HELP for " << name;
    }
    if (line.starts_with("# HELP ")) {
      EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; }))
          << line;
      EXPECT_EQ(line.find("vorlane-monitor"), std::string::npos) << line;
    }
    previous = line;
  }
  EXPECT_GT(families, 20u) << scrape.body;
}

TEST(AdminEndToEnd, MethodsAndHeadSizeOnTheRunningDaemon) {
  VORLANE_REQUIRE_PROGRAM("curl");
  Daemon daemon;
  ASSERT_TRUE(daemon.running()) << daemon.err();
  const std::string plain = "text/plain; charset=utf-8";
  const std::string not_allowed =
      "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
      "Allow: GET, HEAD\r\nConnection: close\r\n";
  struct Case {
    std::string path;
    std::vector<std::string> extra;
    std::string head, body;
  };
  const std::vector<Case> cases = {
      {"/healthz",
       {},
       "HTTP/1.1 200 OK\r\nContent-Type: " + plain + "\r\nContent-Length: 3\r\nConnection: close\r\n",
       "OK\n"},
      {"/healthz",
       {"-I"},
       "HTTP/1.1 200 OK\r\nContent-Type: " + plain + "\r\nContent-Length: 3\r\nConnection: close\r\n",
       ""},
      {"/metrics", {"-X", "DELETE"}, not_allowed, ""},
      {"/catalog", {"-X", "POST", "-d", "x=1"}, not_allowed, ""},
      {"/healthz",
       {"-H", "X-Pad: " + std::string(9 * 1024, 'p')},
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: " + plain +
           "\r\nContent-Length: 0\r\nConnection: close\r\n",
       ""},
  };
  for (const auto& c : cases) {
    const auto r = daemon.curl(c.path, c.extra);
    EXPECT_EQ(r.exit_code, 0) << c.path << ": " << r.err;
    EXPECT_EQ(r.head, c.head) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // HEAD announces the length GET sends; the body itself changes between scrapes, its header does not.
  const auto head = daemon.curl("/metrics", {"-I"});
  EXPECT_TRUE(
      head.head.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                            "Content-Length: "))
      << head.head;
  EXPECT_EQ(head.body, "");
}

}  // namespace
}  // namespace vorlane::bridge
