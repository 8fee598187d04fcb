// Every end of the service leaves the line low, even when it comes in the
// middle of a frame: a line left high would cost the next process the rise
// of its first header.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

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
    EXPECT_TRUE(s.stdoutText().ends_with(c.out)) << s.stdoutText();
    if (c.status == 1) {
      EXPECT_TRUE(s.stderrText().ends_with(" error: EOF\n")) << s.stderrText();
    }
    auto changes = gpio::readVcd(readFile(s.vcd));
    ASSERT_TRUE(changes.ok()) << changes.error().text;
    ASSERT_FALSE(changes.value().empty());
    EXPECT_EQ(changes.value().back().value, '0') << "the last level written";
  }
}
