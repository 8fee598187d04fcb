// The amplifier's commands end to end: a real OSC client nobody on this
// project wrote (liblo's oscsend) drives a running tavo-amp-sim, and each
// frame is read back from its waveform record.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>

#include "tests/support/harness.hpp"
#include "tests/support/osc_encode.hpp"

using namespace tavo;
using namespace tavo::testing;

namespace {

struct Sent {
  std::vector<std::string> oscsendArgs;  // after "oscsend localhost 9137"
  std::string printed;                   // the console line's code, "Sent code: <printed>"
  int bits;                              // the 12 bits on the line
};

// Sends each message with oscsend, one at a time, and checks the console line
// and the bits of the frame each one sent, in order: one frame per message.
void expectEachSendsItsFrame(const std::vector<Sent>& table) {
  const std::string oscsend = onPath("oscsend");
  ASSERT_FALSE(oscsend.empty()) << "oscsend (Debian package liblo-tools) is not installed; ./run-tests installs it";
  Service s = startSim();
  ASSERT_GT(s.pid, 0) << s.stderrText();
  std::string expected;
  std::vector<int> bits;
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::vector<std::string> argv{oscsend, "localhost", "9137"};
    argv.insert(argv.end(), table[i].oscsendArgs.begin(), table[i].oscsendArgs.end());
    ASSERT_EQ(run(argv), 0) << table[i].oscsendArgs[0];
    ASSERT_TRUE(waitForLines(s, i + 1)) << "no console line for " << table[i].oscsendArgs[0];
    expected += "Sent code: " + table[i].printed + "\n";
    bits.push_back(table[i].bits);
  }
  ASSERT_EQ(run({oscsend, "localhost", "9137", "/tavo/amp/halt"}), 0);
  const int status = waitExit(s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(s.stdoutText(), expected + "sent\n");
  const auto frames = s.frames();
  EXPECT_EQ(frames.size(), table.size());
  expectFramesCarry(frames, bits);
}

}  // namespace

// The README's address table, written out.
TEST(Commands, EveryNamedAddressSendsItsCode) {
  expectEachSendsItsFrame({
      {{"/tavo/amp/input/tape", "f", "1.0"}, "070", 0x070},
      {{"/tavo/amp/input/md", "f", "1.0"}, "030", 0x030},
      {{"/tavo/amp/input/cd", "f", "1.0"}, "020", 0x020},  // and not cdr too
      {{"/tavo/amp/input/cdr", "f", "1.0"}, "130", 0x130},
      {{"/tavo/amp/input/dvd", "f", "1.0"}, "120", 0x120},
      {{"/tavo/amp/input/hdd", "f", "1.0"}, "170", 0x170},
      {{"/tavo/amp/input/video", "f", "1.0"}, "1a0", 0x1A0},
      {{"/tavo/amp/vol/up", "f", "1.0"}, "1a2", 0x1A2},
      {{"/tavo/amp/vol/down", "f", "1.0"}, "1a3", 0x1A3},
      {{"/tavo/amp/vol/mute", "f", "1.0"}, "1a4", 0x1A4},
      {{"/tavo/amp/vol/unmute", "f", "1.0"}, "1a5", 0x1A5},
      {{"/tavo/amp/power/on", "f", "1.0"}, "1af", 0x1AF},
      {{"/tavo/amp/power/off", "f", "1.0"}, "1ae", 0x1AE},
      // Whatever the argument: a button's release (0.0) or nothing at all.
      {{"/tavo/amp/vol/up", "f", "0.0"}, "1a2", 0x1A2},
      {{"/tavo/amp/vol/up"}, "1a2", 0x1A2},
  });
}

TEST(Commands, CodeSendsItsFirstInt32Argument) {
  expectEachSendsItsFrame({
      {{"/tavo/amp/code", "si", "text", "431"}, "1af", 0x1AF},
      {{"/tavo/amp/code", "h", "431"}, "000", 0x000},
      {{"/tavo/amp/code", "f", "431.0"}, "000", 0x000},
      {{"/tavo/amp/code"}, "000", 0x000},
      {{"/tavo/amp/code", "i", "688"}, "2b0", 0x2B0},
      {{"/tavo/amp/code", "i", "-1"}, "-01", 0xFFF},  // only the low 12 bits reach the line
      {{"/tavo/amp/code", "i", "4096"}, "1000", 0x000},
      {{"/tavo/amp/code", "i", "1057"}, "421", 0x421},
  });
}

TEST(Commands, APatternReachesEveryRowItMatches) {
  Service s = startSim();
  ASSERT_GT(s.pid, 0);
  send(osc::MessageBuilder("/tavo/amp/input/*").bytes());
  ASSERT_TRUE(waitForLines(s, 7));
  send(osc::MessageBuilder("/tavo/amp/halt").bytes());
  waitExit(s);
  const std::string out = s.stdoutText();
  std::multiset<std::string> lines;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.insert(out.substr(at, nl - at + 1));
  const std::multiset<std::string> expected = {"Sent code: 070\n", "Sent code: 030\n", "Sent code: 020\n",
                                               "Sent code: 130\n", "Sent code: 120\n", "Sent code: 170\n",
                                               "Sent code: 1a0\n", "sent\n"};
  EXPECT_EQ(lines, expected);
  // The frames carry the codes in the console's order.
  const std::vector<int> bits = sentCodes(out);
  const auto frames = s.frames();
  EXPECT_EQ(frames.size(), 7u);
  EXPECT_EQ(bits.size(), 7u);
  expectFramesCarry(frames, bits);
}
