/*
 * Checks the two GPIO line back ends, the character device and the simulated one that records to a
 * VCD file, through the same output() and drive() calls. Failure texts are compared whole, so the
 * step, the path and the system's reason are all pinned. The simulated line is driven first, then
 * its record is read back from disk and parsed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "gpio/cdev_line.hpp"
#include "gpio/sim_line.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/vcd.hpp"

namespace fs = std::filesystem;
using tavo::testing::readFile;
using namespace tavo::gpio;

namespace {

fs::path scratch(const std::string& name) {
  // The process id keeps test runs going on at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / ("tavo-gpio-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir / name;
}

}  // namespace

TEST(CdevLine, FailuresNameTheStepAndTheReason) {
  struct Case {
    std::string chip;
    std::string text;
  } cases[] = {
      {"/nonexistent/gpiochip0", "open /nonexistent/gpiochip0: No such file or directory"},
      {"/dev/null", "read chip info of /dev/null: Inappropriate ioctl for device"},
  };
  for (const Case& c : cases) {
    auto r = openLine(c.chip, kLine);
    ASSERT_FALSE(r.ok()) << c.chip;
    EXPECT_EQ(r.error().text, c.text);
  }
  // A drive that the kernel refuses (here the request is no line at all; a
  // removed chip answers ENODEV) is a failure naming the line and the chip.
  CdevLine notALine{"/dev/gpiochip0", kLine, tavo::Fd(::open("/dev/null", O_RDWR | O_CLOEXEC))};
  // /dev/null opens but knows no GPIO requests, so the ioctl fails with ENOTTY; the chip path
  // above only supplies the text.
  const tavo::Failure f = drive(output(notALine), true);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "set line 26 of /dev/gpiochip0: Inappropriate ioctl for device");
}

TEST(CdevLine, WithoutAnyChipTheMainLineIsGpiochip0) {
  fs::path empty = scratch("nochips");
  fs::create_directories(empty);
  EXPECT_EQ(findMainChip(empty.string()), empty.string() + "/gpiochip0");
  // Skipping ends the test here, after the directory check has run; with a real chip the claim
  // below could succeed.
  if (fs::exists("/dev/gpiochip0")) GTEST_SKIP() << "this machine has a GPIO chip";
  auto r = claimMainLine();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "open /dev/gpiochip0: No such file or directory");
}

TEST(SimLine, RecordsEveryWriteAsVcd) {
  fs::path path = scratch("line.vcd");
  auto opened = openSimLine(path.string());
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  SimLine line = std::move(opened).value();
  EXPECT_EQ(level(line), -1);
  Output out = output(line);
  drive(out, true);
  drive(out, false);
  drive(out, true);
  EXPECT_EQ(level(line), 1);

  // Written through at once: readable while the line is still open.
  const std::string text = readFile(path);
  for (const char* needle : {"$timescale 1us $end", "$var wire 1 ! line26 $end", "$enddefinitions $end",
                             "$dumpvars x! $end"}) {
    EXPECT_NE(text.find(needle), std::string::npos) << needle;
  }
  auto changes = readVcd(text);
  ASSERT_TRUE(changes.ok()) << changes.error().text;
  // The initial x from $dumpvars plus the three drives.
  ASSERT_EQ(changes.value().size(), 4u);
  std::string values;
  for (const Change& c : changes.value()) values += c.value;
  EXPECT_EQ(values, "x101");
  // Equal times are allowed, since two writes can fall within one microsecond.
  for (std::size_t i = 1; i < changes.value().size(); ++i) EXPECT_GE(changes.value()[i].us, changes.value()[i - 1].us);

  // Times are CLOCK_MONOTONIC microseconds.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t nowUs = now.tv_sec * 1'000'000LL + now.tv_nsec / 1000;
  EXPECT_LE(changes.value().back().us, nowUs);
  // A time counted from the file's opening would fail here once the machine has been up well over
  // ten seconds.
  EXPECT_GT(changes.value().back().us, nowUs - 10'000'000);
}

TEST(SimLine, UnwritableRecordIsAFailure) {
  auto r = openSimLine("/nonexistent/dir/line.vcd");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "open /nonexistent/dir/line.vcd: No such file or directory");
}
