// tavo-amp-remote as its users meet it: the real program on TCP port 9138
// in front of the real service (tavo-amp-sim) on UDP port 9137, in a private
// network, spoken to over raw sockets. A press must end as its frame in the
// service's waveform record; every refusal must leave the line alone.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/vcd.hpp"

using namespace tavo;
using namespace tavo::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kPort = 9138;

struct Answer {
  int status = 0;  // 0: no answer (the connection ended first)
  std::string head, body;
};

Fd connectTo(int port = kPort, int family = AF_INET) {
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
  return rc == 0 ? std::move(fd) : Fd();
}

bool sendAll(const Fd& fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads what arrives within `limit`, until the connection ends or `enough`
// says the text so far is complete.
template <class Enough>
std::string readUntil(const Fd& fd, std::chrono::milliseconds limit, Enough enough) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + limit;
  std::array<char, 4096> buf{};
  while (!enough(text)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  return text;
}

// One answer: its head, then as many body bytes as Content-Length says.
Answer readAnswer(const Fd& fd, std::chrono::milliseconds limit = 10s) {
  auto complete = [](const std::string& t) {
    const std::size_t end = t.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    if (const std::size_t at = t.find("Content-Length: "); at != std::string::npos && at < end)
      length = std::stoul(t.substr(at + 16));
    return t.size() >= end + 4 + length;
  };
  const std::string text = readUntil(fd, limit, complete);
  Answer a;
  const std::size_t end = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
  a.status = std::stoi(text.substr(9, 3));
  a.head = text.substr(0, end);
  a.body = text.substr(end + 4);
  return a;
}

// A request on a fresh connection.
Answer ask(const std::string& request, int family = AF_INET) {
  const Fd fd = connectTo(kPort, family);
  if (!fd.valid() || !sendAll(fd, request)) return {};
  return readAnswer(fd);
}

std::string post(const std::string& body, const std::string& extraHeaders = "",
                 const std::string& host = "127.0.0.1:9138", const std::string& type = "application/json") {
  std::string r = "POST /api/send HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!type.empty()) r += "Content-Type: " + type + "\r\n";
  return r + extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string& path, const std::string& host = "127.0.0.1:9138") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

std::string hostName() {
  std::array<char, 256> name{};
  ::gethostname(name.data(), name.size() - 1);
  return name.data();
}

// Starts the remote and returns once it accepts connections on `port`.
Service startRemote(const std::vector<std::string>& args = {}, int port = kPort) {
  // start() returns at once while the service holds port 9137.
  Service r = start(binary("tavo-amp-remote"), args);
  for (int i = 0; i < 1000 && !connectTo(port).valid(); ++i) std::this_thread::sleep_for(5ms);
  return r;
}

// The simulated service and the remote in front of it, ready for requests.
struct Pair {
  Service sim = startSim();
  Service remote = startRemote();
};

// Waits until the service has sent `want.size()` frames (or 10 s have
// passed), then checks them: its console names exactly these codes, and the
// record holds a frame for each. A phase may last longer than its nominal
// length when a wake-up is late (never shorter), so a busy machine can make
// a 0 bit's low read as a 1; every 1 bit must be there, and no frame more.
void expectFrames(const Service& sim, const std::vector<int>& want) {
  waitForLines(sim, want.size(), 10s);
  EXPECT_EQ(sentCodes(sim.stdoutText()), want);
  const auto changes = gpio::readVcd(readFile(sim.vcd));
  ASSERT_TRUE(changes) << changes.error().text;
  const std::vector<RecordedFrame> frames = readFrames(changes.value(), 2000);
  ASSERT_EQ(frames.size(), want.size());
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(frames[i].code & want[i], want[i]) << "frame " << i << ": " << std::hex << frames[i].code;
}

// Every answer on one connection, in order, until it ends (or `limit`).
std::vector<Answer> readAnswers(const Fd& fd, std::chrono::milliseconds limit = 10s) {
  std::vector<Answer> all;
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string text;
  std::array<char, 16384> buf{};
  for (;;) {
    // Take every whole answer off the front of `text`.
    for (;;) {
      const std::size_t end = text.find("\r\n\r\n");
      if (end == std::string::npos) break;
      std::size_t length = 0;
      if (const std::size_t at = text.find("Content-Length: "); at != std::string::npos && at < end)
        length = std::stoul(text.substr(at + 16));
      if (text.size() < end + 4 + length) break;
      Answer a;
      a.status = std::stoi(text.substr(9, 3));
      a.head = text.substr(0, end);
      a.body = text.substr(end + 4, length);
      all.push_back(a);
      text.erase(0, end + 4 + length);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return all;
    const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n <= 0) return all;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
}

// Clients that each connect, send one byte ("G") and hold the connection
// `hold` before the next, until the end of the scope: the cheapest way to
// take a connection's place.
struct OneByteClients {
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  OneByteClients(int count, std::chrono::milliseconds hold) {
    for (int c = 0; c < count; ++c)
      threads.emplace_back([this, hold] {
        while (!done) {
          const Fd fd = connectTo();
          if (fd.valid()) (void)::send(fd.get(), "G", 1, MSG_NOSIGNAL);
          for (auto t = 0ms; t < hold && !done; t += 20ms) std::this_thread::sleep_for(20ms);
        }
      });
  }
  OneByteClients(const OneByteClients&) = delete;
  OneByteClients& operator=(const OneByteClients&) = delete;
  ~OneByteClients() {
    done = true;
    for (auto& t : threads) t.join();
  }
};

// A chunked body: `body` in chunks of `size` bytes, then the last chunk.
std::string chunked(const std::string& body, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); i += size) {
    const std::string part = body.substr(i, size);
    char length[16];
    std::snprintf(length, sizeof length, "%zx", part.size());
    out += std::string(length) + "\r\n" + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

std::string postChunked(const std::string& body, std::size_t size, const std::string& headEnd = "\r\n\r\n") {
  return "POST /api/send HTTP/1.1\r\nHost: 127.0.0.1:9138\r\nContent-Type: application/json\r\n"
         "Transfer-Encoding: chunked" + headEnd + chunked(body, size);
}

// {"code":1} padded with spaces to `size` bytes.
std::string paddedPress(std::size_t size) {
  std::string body = R"({"code":1})";
  body.append(size - body.size(), ' ');
  return body;
}

}  // namespace

TEST(Remote, EveryCommandAndCodeReachesTheLine) {
  Pair p;
  ASSERT_GT(p.sim.pid, 0) << p.sim.stderrText();
  ASSERT_GT(p.remote.pid, 0) << p.remote.stderrText();

  // The API's names and the codes they send, as the README lists them.
  const struct {
    const char* body;
    int code;
  } presses[] = {
      {R"({"command":"power/on"})", 0x1AF},    {R"({"command":"power/off"})", 0x1AE},
      {R"({"command":"input/tape"})", 0x070},  {R"({"command":"input/md"})", 0x030},
      {R"({"command":"input/cd"})", 0x020},    {R"({"command":"input/cdr"})", 0x130},
      {R"({"command":"input/dvd"})", 0x120},   {R"({"command":"input/hdd"})", 0x170},
      {R"({"command":"input/video"})", 0x1A0}, {R"({"command":"vol/up"})", 0x1A2},
      {R"({"command":"vol/down"})", 0x1A3},    {R"({"command":"vol/mute"})", 0x1A4},
      {R"({"command":"vol/unmute"})", 0x1A5},  {R"({"command":"dimmer/high"})", 0x2B0},
      {R"({"command":"dimmer/mid"})", 0x2B1},  {R"({"command":"dimmer/low"})", 0x2B2},
      {R"({"command":"test"})", 0x421},        {R"({"code":688})", 0x2B0},
      {R"({"code":0})", 0x000},                {R"({"code":4095})", 0xFFF},
  };
  // All on one kept-alive connection, as a page sends them.
  const Fd fd = connectTo();
  std::vector<int> want;
  for (const auto& press : presses) {
    ASSERT_TRUE(sendAll(fd, post(press.body)));
    const Answer a = readAnswer(fd);
    EXPECT_EQ(a.status, 204) << press.body << "\n" << a.head << a.body;
    want.push_back(press.code);
  }
  // Other ways of naming this machine, and the page's own origin.
  const std::string name = hostName();
  const struct {
    std::string host, origin;
    int family;
  } sameSite[] = {
      {"localhost:9138", "", AF_INET},
      {"[::1]:9138", "http://[::1]:9138", AF_INET6},
      {name + ".local:9138", "http://" + name + ".local:9138", AF_INET},
      {name, "", AF_INET},
      {"127.0.0.1:9138", "http://127.0.0.1:9138", AF_INET},
  };
  for (const auto& s : sameSite) {
    const std::string origin = s.origin.empty() ? "" : "Origin: " + s.origin + "\r\n";
    EXPECT_EQ(ask(post(R"({"command":"vol/mute"})", origin, s.host), s.family).status, 204) << s.host;
    want.push_back(0x1A4);
  }

  expectFrames(p.sim, want);
}

TEST(Remote, PageAndCommandList) {
  Pair p;
  const Answer page = ask(get("/"));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.head.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(page.head.find("frame-ancestors 'none'"), std::string::npos) << page.head;
  for (const char* part : {"<button", "data-command=\"vol/up\"", "<details", "id=\"code\""})
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  // Nothing from elsewhere: no external script, style, font or image.
  for (const char* ref : {"src=\"http", "href=\"http", "url(", "@import"})
    EXPECT_EQ(page.body.find(ref), std::string::npos) << ref;

  const Answer list = ask(get("/api/commands"));
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.head.find("Content-Type: application/json"), std::string::npos);
  for (const char* row : {
           R"({"name":"power/on","label":"Power on","address":"/tavo/amp/power/on","code":431})",
           R"({"name":"input/cdr","label":"CD-R","address":"/tavo/amp/input/cdr","code":304})",
           R"({"name":"vol/up","label":"Volume up","address":"/tavo/amp/vol/up","code":418})",
           R"({"name":"dimmer/high","label":"Dimmer high","address":"/tavo/amp/code","code":688})",
           R"({"name":"test","label":"Test mode","address":"/tavo/amp/code","code":1057})",
       })
    EXPECT_NE(list.body.find(row), std::string::npos) << row << "\n" << list.body;
  EXPECT_EQ(std::count(list.body.begin(), list.body.end(), '{'), 17);
  EXPECT_EQ(list.body.find("halt"), std::string::npos);
}

TEST(Remote, RefusalsSendNothing) {
  Pair p;
  const std::string press = R"({"command":"vol/up"})";
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"unknown command", post(R"({"command":"halt"})"), 400},
      {"a pattern", post(R"({"command":"vol/*"})"), 400},
      {"code above 4095", post(R"({"code":4096})"), 400},
      {"negative code", post(R"({"code":-1})"), 400},
      {"code with a fraction", post(R"({"code":688.5})"), 400},
      {"malformed JSON", post(R"({"command":"vol/up")"), 400},
      {"another key", post(R"({"cmd":"vol/up"})"), 400},
      {"empty body", post(""), 400},
      {"text/plain", post(press, "", "127.0.0.1:9138", "text/plain"), 415},
      {"form", post(press, "", "127.0.0.1:9138", "application/x-www-form-urlencoded"), 415},
      {"no content type", post(press, "", "127.0.0.1:9138", ""), 415},
      {"another site's page", post(press, "Origin: http://evil.example\r\n"), 403},
      {"another port", post(press, "Origin: http://127.0.0.1:8080\r\n"), 403},
      {"an opaque origin", post(press, "Origin: null\r\n"), 403},
      {"a rebound name", post(press, "", "evil.example:9138"), 421},
      {"a rebound name, same origin", post(press, "Origin: http://evil.example:9138\r\n", "evil.example:9138"), 421},
      {"a rebound page", get("/", "evil.example"), 421},
      {"the list through a rebound name", get("/api/commands", "rebind.evil.example:9138"), 421},
      {"no Host", "GET / HTTP/1.0\r\n\r\n", 421},
      {"body above 1 KiB", post(R"({"command":"vol/up"})" + std::string(1100, ' ')), 413},
      {"a press by GET", get("/api/send"), 405},
      {"another site's preflight",
       "OPTIONS /api/send HTTP/1.1\r\nHost: 127.0.0.1:9138\r\nOrigin: http://evil.example\r\n"
       "Access-Control-Request-Method: POST\r\nAccess-Control-Request-Headers: content-type\r\n\r\n",
       405},
      {"no such page", get("/halt"), 404},
  };
  for (const auto& c : cases) {
    const Answer a = ask(c.request);
    EXPECT_EQ(a.status, c.status) << c.what << "\n" << a.head;
    if (a.status != 0) {
      EXPECT_NE(a.head.find("Connection: close"), std::string::npos) << c.what;
    }
    EXPECT_EQ(a.head.find("Access-Control-Allow"), std::string::npos) << c.what;  // no site is let in
  }
  // Exactly 1 KiB still counts.
  std::string body = R"({"code":1})";
  body.append(1024 - body.size(), ' ');
  EXPECT_EQ(ask(post(body)).status, 204);

  expectFrames(p.sim, {1});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sentCodes(p.sim.stdoutText()), std::vector<int>{1});
}

TEST(Remote, OversizedAndSlowRequestsAreCutOff) {
  Pair p;
  // Headers without end: cut at 8 KiB with 431, not read on.
  {
    const Fd fd = connectTo();
    std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (head.size() < std::size_t{64} * 1024) head += "X-Filler: " + std::string(90, 'x') + "\r\n";
    sendAll(fd, head);
    EXPECT_EQ(readAnswer(fd).status, 431);
    EXPECT_EQ(readUntil(fd, 5s, [](const std::string&) { return false; }), "");  // then closed
  }
  // Headers above 8 KiB in one piece; exactly 8 KiB pass.
  {
    const std::string start = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: ";
    EXPECT_EQ(ask(start + std::string(8192 - start.size() - 4, 'x') + "\r\n\r\n").status, 200);
    EXPECT_EQ(ask(start + std::string(8193 - start.size() - 4, 'x') + "\r\n\r\n").status, 431);
    std::string many = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 1500; ++i) many += "A: b\r\n";
    EXPECT_EQ(ask(many + "\r\n").status, 431);
  }
  // A request line longer than the limit.
  EXPECT_EQ(ask("GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n").status, 431);
  // A body announced as huge: 413 without reading it all.
  {
    const Fd fd = connectTo();
    sendAll(fd, "POST /api/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: 1000000000\r\n\r\n" + std::string(std::size_t{64} * 1024, ' '));
    EXPECT_EQ(readAnswer(fd).status, 413);
  }

  // Slow clients keep their place for 5 s at most: 40 connections that send
  // nothing and one that sends a byte every 200 ms never complete a request.
  // The trickle is cut with 408 when its 5 s have passed, never before,
  // and a press beside them is answered while they are all still there.
  std::vector<Fd> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connectTo());
  std::atomic<bool> cut{false};
  std::string trickleAnswer;
  std::chrono::steady_clock::duration trickleTime{};
  std::thread trickle([&] {
    const Fd fd = connectTo();
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(2000, 's');
    const auto first = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < head.size() && !cut; ++i) {
      if (::send(fd.get(), &head[i], 1, MSG_NOSIGNAL) != 1) break;
      pollfd pf{fd.get(), POLLIN, 0};
      if (::poll(&pf, 1, 200) > 0) {  // an answer (408) or the end
        trickleTime = std::chrono::steady_clock::now() - first;
        trickleAnswer = readUntil(fd, 5s, [](const std::string& t) { return t.find("\r\n\r\n") != std::string::npos; });
        cut = true;
        break;
      }
    }
  });
  std::this_thread::sleep_for(1s);
  const Answer late = ask(post(R"({"command":"input/cd"})"));
  EXPECT_EQ(late.status, 204);
  EXPECT_FALSE(cut) << "the press was answered only after the slow request was cut";
  trickle.join();
  EXPECT_TRUE(cut) << "the slow request was never cut off";
  EXPECT_EQ(trickleAnswer.rfind("HTTP/1.1 408", 0), 0U) << trickleAnswer;
  EXPECT_GE(trickleTime, 4800ms) << "cut before its 5 s";
  for (const Fd& fd : idle) {
    // Each was closed without an answer (it asked nothing).
    EXPECT_EQ(readUntil(fd, 20s, [](const std::string&) { return false; }), "");
  }
  expectFrames(p.sim, {0x020});
}

TEST(Remote, RangesGetTheWholePage) {
  Pair p;
  const Answer page = ask(get("/"));
  ASSERT_EQ(page.status, 200);
  // 1,999 ranges of the whole page in one 6 KB request: one page back.
  std::string ranges = "bytes=0-";
  for (int i = 1; i < 1999; ++i) ranges += ",0-";
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:9138\r\nRange: " + ranges + "\r\n";
  const Answer many = ask(head + "\r\n");
  EXPECT_EQ(many.status, 200);
  EXPECT_EQ(many.body.size(), page.body.size());
  EXPECT_TRUE(many.body == page.body);
  const Answer one = ask("GET / HTTP/1.1\r\nHost: 127.0.0.1:9138\r\nRange: bytes=0-9\r\n\r\n");
  EXPECT_EQ(one.status, 200);
  EXPECT_TRUE(one.body == page.body);
  // HEAD: the same head, no body.
  const Fd fd = connectTo();
  sendAll(fd, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1:9138\r\nConnection: close\r\n\r\n");
  const std::string text = readUntil(fd, 10s, [](const std::string&) { return false; });
  EXPECT_EQ(text.rfind("HTTP/1.1 200", 0), 0U) << text;
  EXPECT_NE(text.find("Content-Length: " + std::to_string(page.body.size()) + "\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.find("\r\n\r\n") + 4), "");
}

TEST(Remote, RequestTimeCountsFromTheFirstByte) {
  Pair p;
  // More one-byte requests than the remote has threads: each is cut with
  // 408 when its 5 s have passed, not later because others came first.
  std::vector<Fd> fds;
  std::vector<std::chrono::steady_clock::time_point> sent;
  for (int i = 0; i < 8; ++i) {
    fds.push_back(connectTo());
    ASSERT_TRUE(sendAll(fds.back(), "G"));
    sent.push_back(std::chrono::steady_clock::now());
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const Answer a = readAnswer(fds[i], 20s);
    const auto after = std::chrono::steady_clock::now() - sent[i];
    EXPECT_EQ(a.status, 408) << i;
    EXPECT_GE(after, 4900ms) << i;
    EXPECT_LT(after, 8s) << i << ": the deadline did not count from the first byte";
  }
}

TEST(Remote, APressIsAnsweredWhileOneByteConnectionsComeAndGo) {
  Pair p;
  std::vector<int> want;
  {
    // 64 clients, each sending one byte and holding it 2 s, again and again.
    const OneByteClients clients(64, 2s);
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 5; ++i) {
      const auto before = std::chrono::steady_clock::now();
      EXPECT_EQ(ask(post(R"({"command":"vol/up"})")).status, 204);
      // Well under the 5 s a one-byte connection may hold its place.
      EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "press " << i;
      want.push_back(0x1A2);
      std::this_thread::sleep_for(300ms);
    }
  }
  expectFrames(p.sim, want);
}

TEST(Remote, SilentConnectionsGiveTheirPlaceUp) {
  Pair p;
  // More silent connections than the remote holds (128): the oldest give
  // their places up to newer ones, and a press still gets in at once.
  std::vector<Fd> silent;
  for (int i = 0; i < 200; ++i) silent.push_back(connectTo());
  std::this_thread::sleep_for(500ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(post(R"({"command":"vol/up"})")).status, 204);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  // The first one was closed, without an answer, before its 5 s.
  pollfd first{silent.front().get(), POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 2000), 1) << "the oldest silent connection is still open";
  std::array<char, 64> byte{};
  EXPECT_EQ(::recv(silent.front().get(), byte.data(), byte.size(), 0), 0);
  silent.clear();
  std::this_thread::sleep_for(300ms);

  // Every place taken by a request under way: a newcomer is told so.
  std::vector<Fd> started;
  for (int i = 0; i < 128; ++i) {
    started.push_back(connectTo());
    sendAll(started.back(), "G");
  }
  std::this_thread::sleep_for(500ms);
  const Answer busy = ask(post(R"({"command":"vol/up"})"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_NE(busy.body.find(R"({"error":"the remote is busy)"), std::string::npos) << busy.body;
  expectFrames(p.sim, {0x1A2});
}

TEST(Remote, AnAnswerThatSaysCloseEndsItsConnection) {
  Pair p;
  const std::string list = "GET /api/commands HTTP/1.1\r\nHost: 127.0.0.1:9138\r\n\r\n";
  // The client asks to close: the request after it is not answered.
  {
    const Fd fd = connectTo();
    sendAll(fd, "GET /api/commands HTTP/1.1\r\nHost: 127.0.0.1:9138\r\nConnection: close\r\n\r\n" + list);
    const std::vector<Answer> answers = readAnswers(fd);
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_NE(answers[0].head.find("Connection: close"), std::string::npos);
  }
  // A pipelining client beside others that come and go: whenever an answer
  // says close, it is the connection's last, and one connection gets 100
  // answers at most.
  const OneByteClients others(16, 1s);
  std::this_thread::sleep_for(300ms);
  const Fd fd = connectTo();
  std::string many;
  for (int i = 0; i < 150; ++i) many += list;
  sendAll(fd, many);
  const std::vector<Answer> answers = readAnswers(fd, 30s);
  ASSERT_FALSE(answers.empty());
  EXPECT_LE(answers.size(), 100U);
  for (std::size_t i = 0; i + 1 < answers.size(); ++i)
    ASSERT_EQ(answers[i].head.find("Connection: close"), std::string::npos)
        << "answer " << i << " of " << answers.size() << " said close, and more came";
}

TEST(Remote, APressThatWaitedLongerThanThePageIsRefusedUnsent) {
  Pair p;
  // The press's first bytes, then the rest 3.3 s later: the page would
  // have waited 4 s in all and given up before the frame could end.
  {
    const Fd fd = connectTo();
    const std::string press = post(R"({"command":"power/off"})");
    ASSERT_TRUE(sendAll(fd, press.substr(0, 10)));
    std::this_thread::sleep_for(3300ms);
    ASSERT_TRUE(sendAll(fd, press.substr(10)));
    const Answer a = readAnswer(fd);
    EXPECT_EQ(a.status, 408) << a.head;
    EXPECT_NE(a.body.find("\"error\""), std::string::npos) << a.body;
  }
  // One sent at once still goes.
  EXPECT_EQ(ask(post(R"({"command":"vol/up"})")).status, 204);
  expectFrames(p.sim, {0x1A2});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sentCodes(p.sim.stdoutText()), std::vector<int>{0x1A2});
}

TEST(Remote, TheBodyLimitCountsTheBodyAsParsed) {
  Pair p;
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"1,000 bytes in 50-byte chunks", postChunked(paddedPress(1000), 50), 204},
      {"1,024 bytes in 1-byte chunks", postChunked(paddedPress(1024), 1), 204},
      {"1,025 bytes in 50-byte chunks", postChunked(paddedPress(1025), 50), 413},
      {"5,000 bytes after a head that ends in \\r\\n\\n\\r\\n", postChunked(paddedPress(5000), 100, "\r\n\n\r\n"),
       400},
      {"bare line feeds", "POST /api/send HTTP/1.1\nHost: 127.0.0.1:9138\nContent-Type: application/json\n"
                          "Content-Length: 5000\n\n" + paddedPress(5000), 400},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request).status, c.status) << c.what;
  expectFrames(p.sim, {1, 1});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sentCodes(p.sim.stdoutText()), (std::vector<int>{1, 1}));
}

TEST(Remote, ServiceDownAnswers503AndRecovers) {
  Pair p;
  const std::string press = R"({"command":"vol/up"})";
  ASSERT_EQ(ask(post(press)).status, 204);
  ::kill(p.sim.pid, SIGKILL);
  waitExit(p.sim);
  for (int i = 0; i < 3; ++i) {  // every time, not only the first
    const Answer a = ask(post(press));
    EXPECT_EQ(a.status, 503);
    EXPECT_NE(a.body.find("tavo-amp is not running"), std::string::npos) << a.body;
  }
  // The service back: presses reach it again.
  Service again = startSim();
  ASSERT_GT(again.pid, 0);
  EXPECT_EQ(ask(post(R"({"code":688})")).status, 204);
  expectFrames(again, {0x2B0});
}

TEST(Remote, StatusTellsWhetherTheServiceListensWithoutMovingTheLine) {
  Pair p;
  for (int i = 0; i < 3; ++i) {
    const Answer a = ask(get("/api/status"));
    EXPECT_EQ(a.status, 200) << a.head;
    EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << a.head;
    EXPECT_EQ(a.body.substr(0, a.body.find_last_not_of('\n') + 1), R"({"service":"listening"})");
  }
  EXPECT_EQ(ask("POST /api/status HTTP/1.1\r\nHost: 127.0.0.1:9138\r\nContent-Length: 0\r\n\r\n").status, 405);
  EXPECT_EQ(ask(get("/api/status", "evil.example:9138")).status, 421);
  std::this_thread::sleep_for(300ms);
  // The probes never reached the line: the service ignored each, running on.
  EXPECT_EQ(p.sim.stdoutText(), "");
  const auto changes = gpio::readVcd(readFile(p.sim.vcd));
  ASSERT_TRUE(changes) << changes.error().text;
  EXPECT_EQ(readFrames(changes.value(), 2000).size(), 0U);
  EXPECT_EQ(p.sim.stderrText(), "") << "the probe ended the service";

  ::kill(p.sim.pid, SIGKILL);
  waitExit(p.sim);
  const Answer down = ask(get("/api/status"));
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body.substr(0, down.body.find_last_not_of('\n') + 1), R"({"service":"not listening"})");
}

TEST(Remote, Options) {
  Service sim = startSim();
  // --osc: a port where nothing listens is a service that is not running.
  {
    Service r = startRemote({"--listen", "127.0.0.1:9200", "--osc", "127.0.0.1:9300"}, 9200);
    const Fd fd = connectTo(9200);
    ASSERT_TRUE(fd.valid()) << r.stderrText();
    ASSERT_TRUE(sendAll(fd, post(R"({"command":"vol/up"})", "", "127.0.0.1:9200")));
    EXPECT_EQ(readAnswer(fd).status, 503);
    EXPECT_FALSE(connectTo(kPort).valid()) << "--listen was not taken";
  }
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"--help"}, 0, ""},
      {{"--halt"}, 2, "unknown option"},
      {{"--listen"}, 2, "unknown option or missing value: --listen"},
      {{"--listen", "nowhere"}, 1, "--listen wants ADDR:PORT"},
      {{"--listen", "256.0.0.1:9138"}, 1, "listen tcp 256.0.0.1:9138"},
      {{"--osc", "127.0.0.1"}, 1, "--osc wants HOST:PORT"},
  };
  for (const auto& c : cases) {
    Service r = start(binary("tavo-amp-remote"), c.args);
    const int status = waitExit(r, 10s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.status) << c.args[0] << " status " << status;
    EXPECT_NE(r.stderrText().find(c.err), std::string::npos) << r.stderrText();
    const std::string usage = c.status == 0 ? r.stdoutText() : r.stderrText();
    if (c.status != 1) {
      EXPECT_NE(usage.find("usage: tavo-amp-remote"), std::string::npos) << usage;
    }
  }
  EXPECT_EQ(sim.stdoutText(), "");
}
