// The OSCQuery listener of the real tavo-amp-remote (TCP 9137), in front of
// the simulated service, in a private network: requests written out byte by
// byte as OSC apps send them, and the answers as they must read them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "tests/support/harness.hpp"

using namespace tavo;
using namespace tavo::testing;
using namespace std::chrono_literals;

namespace {

// Connects over loopback only. A refused connection gives back an invalid Fd rather than failing
// the test, so callers can also use it to ask whether anything listens on a port.
Fd connectTo(int port, int family = AF_INET) {
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int rc = -1;
  if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The conditional is not a bare name, so without std::move the descriptor would be copied, not
  // moved.
  return rc == 0 ? std::move(fd) : Fd();
}

// `closed` can be true while `status` is 0: the connection then ended before a whole head came.
struct Answer {
  int status = 0;  // 0: no answer
  std::string head, body;
  bool closed = false;  // the connection ended after the answer
};

// Sends `request` on a fresh connection and reads until the connection ends
// or 5 s pass; the answer is what came, cut at its Content-Length.
Answer ask(const std::string& request, int port = 9137, int family = AF_INET) {
  Answer a;
  const Fd fd = connectTo(port, family);
  // A short send counts as no answer, and MSG_NOSIGNAL turns a write to a closed connection into
  // an error instead of a SIGPIPE that would kill the test process.
  if (!fd.valid() || ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
    return a;
  std::string text;
  std::array<char, 4096> buf{};
  // One deadline for the whole answer: each poll() below gets only what is left of it.
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    const auto end = text.find("\r\n\r\n");
    if (end != std::string::npos && !a.closed) {
      const std::size_t at = text.find("Content-Length: ");
      const bool head = request.rfind("HEAD ", 0) == 0;  // the head alone, with GET's length
      // Content-Length counts only inside the head (`at < end`); 16 is the length of
      // "Content-Length: ", and stoul stops at the CR. With the blank line at 100 and a length of
      // 5, the answer is whole at 109 bytes. An answer without a length, or one that announces
      // Connection: close, is read on until the connection ends, which is how `closed` gets set.
      if (at != std::string::npos && at < end && (head || text.size() >= end + 4 + std::stoul(text.substr(at + 16))) &&
          text.find("Connection: close") == std::string::npos)
        break;  // whole, and the connection stays open
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    // The check on `left` must come first: a negative timeout would make poll() wait without end.
    // Running out of time still leaves what has come to be parsed below.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n <= 0) {
      a.closed = true;
      break;
    }
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  const std::size_t end = text.find("\r\n\r\n");
  // Needs an HTTP/1.1 status line and a complete head, also for the case that asks in HTTP/1.0;
  // otherwise `status` stays 0.
  if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
  a.status = std::stoi(text.substr(9, 3));
  // Keeps the last header's CRLF, so header() finds a line end after every value.
  a.head = text.substr(0, end + 2);
  // Everything received after the blank line, so surplus bytes show up as a mismatch with
  // Content-Length.
  a.body = text.substr(end + 4);
  return a;
}

std::string hostName() {
  std::array<char, 256> name{};
  ::gethostname(name.data(), name.size() - 1);
  return name.data();
}

// The value of header `name` in `head`, "" when it is not there.
std::string header(const std::string& head, const std::string& name) {
  // The leading CRLF ties the match to the start of a line, so the name inside another header's
  // value is not taken. The case must match exactly.
  const std::size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  // Skips the CRLF, the name and ": ": for "Allow" found at 20 the value begins at 29.
  const std::size_t begin = at + name.size() + 4;
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

// Waits until `port` accepts IPv4 connections, for about 5 s at least, and returns the process
// either way; a remote that never came up shows in the caller's checks. `port` has to be one that
// `args` make it listen on.
Service startRemote(const std::vector<std::string>& args, int port) {
  Service r = start(binary("tavo-amp-remote"), args);
  for (int i = 0; i < 1000 && !connectTo(port).valid(); ++i) std::this_thread::sleep_for(5ms);
  return r;
}

}  // namespace

TEST(OscQueryListener, RequestsAsClientsSendThem) {
  Service sim = startSim();
  // Waiting for 9137 covers the page as well, since main() opens the page's listener before this
  // one. TCP 9137 does not clash with the service's 9137, which is UDP.
  Service remote = startRemote({}, 9137);
  const std::string name = "\"NAME\":\"Amplifier on " + hostName() + "\"";
  // Compared as text, so the order of the keys matters.
  const std::string upNode = R"({"FULL_PATH":"/tavo/amp/vol/up","TYPE":"N","ACCESS":2,"DESCRIPTION":"Volume up"})";
  const struct {
    const char* what;
    std::string request;
    int status;
    // An empty string is found in any body, so the HEAD and VALUE cases check nothing by it.
    std::string inBody;  // a part the body must hold
  } cases[] = {
      {"the tree, no port in Host", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, R"({"FULL_PATH":"/","ACCESS":0,"CONTENTS":{)"},
      {"Connection: close", "GET /tavo/amp/vol/up HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200, upNode},
      {"HOST_INFO=1, the host's name", "GET /?HOST_INFO=1 HTTP/1.1\r\nHost: " + hostName() + "\r\n\r\n", 200, name},
      {"a target of just ?HOST_INFO", "GET ?HOST_INFO HTTP/1.1\r\nHost: localhost:9137\r\n\r\n", 200, "\"OSC_PORT\":9137,"},
      {"HOST_INFO over IPv6, HTTP/1.0", "GET /?HOST_INFO HTTP/1.0\r\nHost: [::1]:9137\r\n\r\n", 200, "\"OSC_TRANSPORT\":\"UDP\""},
      {"a trailing slash", "GET /tavo/amp/vol/up/ HTTP/1.1\r\nHost: 127.0.0.1:9137\r\n\r\n", 200, upNode},
      {"an attribute", "GET /tavo/amp/vol/up?TYPE HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, R"({"TYPE":"N"})"},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, ""},
      {"VALUE", "GET /tavo/amp/vol/up?VALUE HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 204, ""},
      {"an unknown path", "GET /tavo/amp/halt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, "\"error\""},
      {"an unknown attribute", "GET /tavo/amp/vol/up?CLIPMODE HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, "\"error\""},
      {"POST", "POST /tavo/amp/vol/up HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405, "\"error\""},
      {"PUT", "PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}", 405, "\"error\""},
      {"a foreign Host", "GET /?HOST_INFO HTTP/1.1\r\nHost: evil.example:9137\r\n\r\n", 421, "\"error\""},
  };
  // Set by the first case and read by the HEAD case, which must therefore stay after it in the
  // table.
  std::size_t treeLength = 0;
  for (const auto& c : cases) {
    const int family = c.request.find("[::1]") != std::string::npos ? AF_INET6 : AF_INET;
    const Answer a = ask(c.request, 9137, family);
    EXPECT_EQ(a.status, c.status) << c.what << "\n" << a.head;
    EXPECT_NE(a.body.find(c.inBody), std::string::npos) << c.what << "\n" << a.body;
    // Never chunked: a length, and the body is exactly that long.
    EXPECT_EQ(a.head.find("Transfer-Encoding"), std::string::npos) << c.what;
    const std::string length = header(a.head, "Content-Length");
    if (c.status != 204) {
      EXPECT_EQ(header(a.head, "Content-Type"), "application/json") << c.what;
      // ASSERT, since std::stoul below would throw on an empty string.
      ASSERT_FALSE(length.empty()) << c.what << "\n" << a.head;
      if (c.request.rfind("HEAD", 0) == 0) {
        EXPECT_EQ(std::stoul(length), treeLength) << "HEAD's length is GET's";
        EXPECT_TRUE(a.body.empty());
      } else {
        EXPECT_EQ(std::stoul(length), a.body.size()) << c.what;
      }
    }
    // Matches the case by its description: reword one without the other and HEAD is compared with
    // 0.
    if (std::string(c.what) == "the tree, no port in Host") treeLength = a.body.size();
    EXPECT_EQ(header(a.head, "Access-Control-Allow-Origin"), "*") << c.what;
    if (c.status == 405) {
      EXPECT_EQ(header(a.head, "Allow"), "GET, HEAD") << c.what;
    }
    if (c.request.find("Connection: close") != std::string::npos) {
      EXPECT_TRUE(a.closed) << c.what;
    }
  }
  // Nothing on this listener reaches the line, and the web page's listener
  // still lets no other site in.
  const Answer page = ask("GET /api/commands HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 9138);
  EXPECT_EQ(page.status, 200);
  // The prefix covers every Access-Control-Allow header, not just the origin's.
  EXPECT_EQ(page.head.find("Access-Control-Allow"), std::string::npos);
  // Nothing signals that a message did not come, so a stray one gets 200 ms to show up in the
  // simulator's output.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sim.stdoutText(), "");
}

TEST(OscQueryListener, ItsOption) {
  Service sim = startSim();
  {
    // The block ends this remote's lifetime before the cases below, two of which open the default
    // page port 9138 themselves.
    Service r = startRemote({"--oscquery", "127.0.0.1:9201", "--osc", "127.0.0.1:9137"}, 9201);
    const Answer a = ask("GET /?HOST_INFO HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 9201);
    EXPECT_EQ(a.status, 200) << r.stderrText();
    // The port comes from --osc, not from the listener's own 9201.
    EXPECT_NE(a.body.find("\"OSC_PORT\":9137,"), std::string::npos) << a.body;
    // The simulator holds only UDP 9137, so a TCP connection here would mean the default listener
    // was still opened.
    EXPECT_FALSE(connectTo(9137).valid()) << "--oscquery was not taken";
  }
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"--oscquery"}, 2, "unknown option or missing value: --oscquery"},
      {{"--oscquery", "nowhere"}, 1, "--oscquery wants ADDR:PORT"},
      {{"--oscquery", "127.0.0.1:9138"}, 1, "listen tcp 127.0.0.1:9138"},  // the page's own port
  };
  for (const auto& c : cases) {
    Service r = start(binary("tavo-amp-remote"), c.args);
    const int status = waitExit(r, 10s);
    // waitExit() gives a raw wait status, so a remote killed by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.args[0] << " status " << status;
    EXPECT_NE(r.stderrText().find(c.err), std::string::npos) << r.stderrText();
  }
  Service help = start(binary("tavo-amp-remote"), {"--help"});
  // Waits for the exit so that the whole help text has been written before it is searched.
  waitExit(help, 10s);
  EXPECT_NE(help.stdoutText().find("--oscquery ADDR:PORT"), std::string::npos) << help.stdoutText();
}
