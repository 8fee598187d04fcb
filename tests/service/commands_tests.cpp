// The amplifier's commands end to end: a real OSC client nobody on this
// project wrote (liblo's oscsend) drives a running tavo-amp-sim, and each
// frame is read back from its waveform record.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>

#include "service/commands.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/osc_encode.hpp"

using namespace tavo;
using namespace tavo::testing;

namespace {

struct Sent {
  std::vector<std::string> oscsendArgs;  // after "oscsend localhost 9137"
  std::int64_t code;
};

// Sends each message with oscsend, one at a time, and checks the console line
// and the frame each one sent, in order.
void expectEachSendsItsFrame(const std::vector<Sent>& table) {
  const std::string oscsend = onPath("oscsend");
  ASSERT_FALSE(oscsend.empty()) << "oscsend (Debian package liblo-tools) is not installed; ./run-tests installs it";
  Service s = startSim();
  ASSERT_GT(s.pid, 0) << s.stderrText();
  std::string expected;
  for (std::size_t i = 0; i < table.size(); ++i) {
    std::vector<std::string> argv{oscsend, "localhost", "9137"};
    argv.insert(argv.end(), table[i].oscsendArgs.begin(), table[i].oscsendArgs.end());
    ASSERT_EQ(run(argv), 0) << table[i].oscsendArgs[0];
    ASSERT_TRUE(waitForLines(s, i + 1)) << "no console line for " << table[i].oscsendArgs[0];
    expected += consoleLine(table[i].code);
  }
  ASSERT_EQ(run({oscsend, "localhost", "9137", "/tavo/amp/halt"}), 0);
  const int status = waitExit(s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(s.stdoutText(), expected + "sent\n");
  const auto frames = s.frames();
  ASSERT_EQ(frames.size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].oscsendArgs[0]);
    expectFrameOf(frames[i], table[i].code);
  }
}

}  // namespace

TEST(Commands, EveryNamedAddressSendsItsCode) {
  std::vector<Sent> table;
  for (const NamedCode& row : kNamedCodes) table.push_back({{std::string(row.address), "f", "1.0"}, row.code});
  // Whatever the argument: a button's release (0.0) or nothing at all.
  table.push_back({{"/tavo/amp/vol/up", "f", "0.0"}, AMP_Vol_up});
  table.push_back({{"/tavo/amp/vol/up"}, AMP_Vol_up});
  expectEachSendsItsFrame(table);
}

TEST(Commands, CodeSendsItsFirstInt32Argument) {
  expectEachSendsItsFrame({
      {{"/tavo/amp/code", "si", "text", "431"}, AMP_On},
      {{"/tavo/amp/code", "h", "431"}, 0},
      {{"/tavo/amp/code", "f", "431.0"}, 0},
      {{"/tavo/amp/code"}, 0},
      {{"/tavo/amp/code", "i", "688"}, AMP_DimmerHi},
      {{"/tavo/amp/code", "i", "-1"}, -1},
      {{"/tavo/amp/code", "i", "4096"}, 4096},
      {{"/tavo/amp/code", "i", "1057"}, Test_mode},
  });
}

TEST(Commands, APatternReachesEveryRowItMatches) {
  Service s = startSim();
  ASSERT_GT(s.pid, 0);
  send(osc::MessageBuilder("/tavo/amp/input/*").bytes());
  ASSERT_TRUE(waitForLines(s, 7));
  send(osc::MessageBuilder("/tavo/amp/halt").bytes());
  waitExit(s);
  std::multiset<std::string> lines, expected;
  std::string out = s.stdoutText();
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.insert(out.substr(at, nl - at + 1));
  for (const NamedCode& row : kNamedCodes)
    if (row.address.starts_with("/tavo/amp/input/")) expected.insert(consoleLine(row.code));
  expected.insert("sent\n");
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(s.frames().size(), 7u);
}
