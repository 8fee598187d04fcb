// Every end of the service leaves the line low, even when it comes in the
// middle of a frame: a line left high would cost the next process the rise
// of its first header.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <regex>
#include <thread>

#include "common/fd.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/osc_encode.hpp"
#include "tests/support/vcd.hpp"

using namespace tavo;
using namespace tavo::testing;
using osc::MessageBuilder;

namespace {

// Waits until the record holds a rise: a frame is on the line, in its 3 ms
// header. False if none came within `limit`.
bool waitForRise(const Service& s, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (readFile(s.vcd).find("\n1!") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return false;
}

// The message of the last line of a log, each line "YYYY/MM/DD HH:MM:SS
// message": "" for no lines, and the log itself, marked, when a line is no
// such line. (Reports of late frames may come before it.)
std::string lastLogLine(const std::string& err) {
  static const std::regex line("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ([^\n]*)\n");
  std::string message;
  for (auto at = err.cbegin(); at != err.cend();) {
    std::smatch m;
    if (!std::regex_search(at, err.cend(), m, line, std::regex_constants::match_continuous)) return "not a log: " + err;
    message = m[1].str();
    at = m[0].second;
  }
  return message;
}

}  // namespace

TEST(Ending, AStopOrAFailureInTheMiddleOfAFrameLeavesTheLineLow) {
  struct Case {
    const char* what;
    std::function<void(const Service&)> end;
    int status;
    const char* out;  // how standard output ends
  } cases[] = {
      {"halt", [](const Service&) { send(MessageBuilder("/tavo/amp/halt").bytes()); }, 0, "sent\n"},
      {"SIGINT", [](const Service& s) { ::kill(s.pid, SIGINT); }, 0, "sent\n"},
      {"SIGHUP", [](const Service& s) { ::kill(s.pid, SIGHUP); }, 0, "sent\n"},
      {"SIGQUIT", [](const Service& s) { ::kill(s.pid, SIGQUIT); }, 0, "sent\n"},
      {"a malformed datagram", [](const Service&) { send(std::string()); }, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Service s = startSim();
    ASSERT_TRUE(s.pid > 0) << s.stderrText();
    for (int i = 0; i < 3; ++i) send(MessageBuilder("/tavo/amp/code").i(4095).bytes());
    ASSERT_TRUE(waitForRise(s));
    c.end(s);
    const int status = waitExit(s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    // Whole frames may have gone out before the end came: their lines, then
    // the end's own line, and nothing else.
    std::string out = s.stdoutText();
    while (out.starts_with("Sent code: fff\n")) out.erase(0, 15);
    EXPECT_EQ(out, c.out) << s.stdoutText();
    if (c.status == 1) {
      EXPECT_EQ(lastLogLine(s.stderrText()), "error: EOF");
    }
    auto changes = gpio::readVcd(readFile(s.vcd));
    ASSERT_TRUE(changes.ok()) << changes.error().text;
    ASSERT_FALSE(changes.value().empty());
    EXPECT_EQ(changes.value().back().value, '0') << "the last level written";
  }
}

namespace {

// The rises in the record so far: each frame has 14.
std::size_t rises(const Service& s) {
  const std::string text = readFile(s.vcd);
  std::size_t n = 0;
  for (std::size_t at = text.find("\n1!"); at != std::string::npos; at = text.find("\n1!", at + 1)) ++n;
  return n;
}

char lastLevel(const Service& s) {
  auto changes = gpio::readVcd(readFile(s.vcd));
  return changes.ok() && !changes.value().empty() ? changes.value().back().value : '?';
}

// Starts the simulator with standard output `out`, as harness.hpp's start()
// does otherwise.
Service startSimWritingTo(int out) {
  Service s;
  char templ[] = "/tmp/tavo-service-XXXXXX";
  s.dir = ::mkdtemp(templ);
  s.out = s.dir / "stdout";  // stays empty: standard output is `out`
  s.err = s.dir / "stderr";
  s.vcd = s.dir / "line.vcd";
  const std::string program = binary("tavo-amp-sim");
  const std::string vcd = s.vcd.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int e = ::open(s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::execl(program.c_str(), program.c_str(), "--vcd", vcd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  s.pid = pid;
  for (int i = 0; i < 2000 && !listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return s;
}

// Reads `in` until its writers have all gone, or `limit` has passed.
std::string readToEnd(int in, std::chrono::milliseconds limit) {
  std::string text;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{in, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace

// A console that stalls (a paused pager, a log reader that stopped reading:
// standard output a full pipe) holds up the frames' console lines, and may
// hold up the stop's own "sent" until it is read, but no ending waits for it:
// a failure ends the service with its log line while the console is still
// stalled, and once a stop is decided no frame starts, whenever "sent" gets
// through.
TEST(Ending, NoEndingWaitsForAStalledConsole) {
  struct Case {
    const char* what;
    std::function<void(const Service&)> end;
    int status;
  } cases[] = {
      {"a malformed datagram", [](const Service&) { send(std::string()); }, 1},
      {"SIGINT", [](const Service& s) { ::kill(s.pid, SIGINT); }, 0},
      {"halt", [](const Service&) { send(MessageBuilder("/tavo/amp/halt").bytes()); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Fd reader(ends[0]), writer(ends[1]);
    // One page of pipe, filled before the service starts.
    ::fcntl(writer.get(), F_SETPIPE_SZ, 4096);
    ::fcntl(writer.get(), F_SETFL, O_NONBLOCK);
    std::size_t filled = 0;
    while (::write(writer.get(), "x", 1) == 1) ++filled;
    ::fcntl(writer.get(), F_SETFL, 0);
    Service s = startSimWritingTo(writer.get());
    writer.reset();
    ASSERT_TRUE(s.pid > 0 && listening()) << s.stderrText();

    send(MessageBuilder("/tavo/amp/code").i(4095).bytes());
    send(MessageBuilder("/tavo/amp/code").i(4095).bytes());
    // The first frame goes out whole; its console line stalls, and so the
    // second frame never begins.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(rises(s) == 14 && lastLevel(s) == '0') && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(rises(s), 14u) << "the console line of the first frame did not stall";

    c.end(s);
    if (c.status == 1) {
      const int status = waitExit(s, std::chrono::seconds(10));  // the console still stalled
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 1);
      EXPECT_EQ(lastLogLine(s.stderrText()), "error: EOF");
      EXPECT_EQ(readToEnd(reader.get(), std::chrono::seconds(2)).size(), filled) << "nothing more reached the console";
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(lastLevel(s), '0');
      const std::string console = readToEnd(reader.get(), std::chrono::seconds(10));
      const int status = waitExit(s, std::chrono::seconds(10));
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
      ASSERT_GE(console.size(), filled);
      EXPECT_EQ(console.substr(filled), "Sent code: fff\nsent\n");
    }
    EXPECT_EQ(rises(s), 14u) << "a frame began after the end was decided";
    EXPECT_EQ(lastLevel(s), '0');
  }
}
