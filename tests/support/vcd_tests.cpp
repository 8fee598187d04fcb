// The VCD reader against records as other writers lay them out, written by
// hand here, and against malformed ones.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/vcd.hpp"

namespace tavo::gpio {
namespace {

using Changes = std::vector<std::pair<std::int64_t, char>>;

// Runs the reader and flattens its changes into pairs, which tests can compare with a plain braced
// list. A record that is refused fails the calling test and gives an empty list.
Changes read(std::string_view text, std::string_view wire = {}) {
  auto r = readVcd(text, wire);
  EXPECT_TRUE(r.ok()) << r.error().text << "\n" << text;
  Changes out;
  // EXPECT_TRUE lets the function go on after a failure, so the value is taken only when there is
  // one.
  if (r.ok())
    for (const Change& c : r.value()) out.emplace_back(c.us, c.value);
  return out;
}

// As GTKWave and most simulators write it: sections over several lines,
// nested scopes, a bare $dumpvars line, a second wire whose id begins with
// the first one's, and a vector.
std::string gtkwaveStyle(std::string_view timescale) {
  // The wire "!" yields x at 0, 1 at 1000, 0 at 4000, 1 at 5000 and x at 6000. "0!!" must not
  // count as a change of it, which holds only if ids are compared whole. At 5000 the level comes
  // as a vector, and at 6000 the reader folds Z into x.
  return "$date\n\tMon Dec 21 04:40:00 2026\n$end\n"
         "$version\n\tGTKWave Analyzer v3.3.104 (w)1999-2020 BSI\n$end\n"
         "$timescale\n\t" + std::string(timescale) + "\n$end\n"
         "$scope module top $end\n"
         "$scope module board $end\n"
         "$var wire 1 ! line26 $end\n"
         "$var wire 1 !! line27 $end\n"
         "$var wire 8 \" bus [7:0] $end\n"
         "$upscope $end\n"
         "$upscope $end\n"
         "$enddefinitions $end\n"
         "#0\n"
         "$dumpvars\n"
         "x!\n"
         "0!!\n"
         "b00000000 \"\n"
         "$end\n"
         "#1000\n"
         "1!\n"
         "1!!\n"
         "b10100101 \"\n"
         "#4000\n"
         "0!\n"
         "#5000\n"
         "b1 !\n"
         "#6000\n"
         "Z!\n";
}

// As `sigrok-cli -O vcd` writes it: one-line sections, a timescale in two
// words, values on the timestamp's line.
const std::string kSigrokStyle =
    "$date Mon Dec 21 04:40:00 2026 $end\n"
    "$version libsigrok 0.5.2 $end\n"
    "$comment\n  Acquisition with 2/8 channels at 1 MHz\n$end\n"
    "$timescale 1 us $end\n"
    "$scope module libsigrok $end\n"
    "$var wire 1 ! D0 $end\n"
    "$var wire 1 \" D1 $end\n"
    "$upscope $end\n"
    "$enddefinitions $end\n"
    "#0 1! 0\"\n"
    "#3000 0!\n"
    "#4000 1! 1\"\n"
    "#5000 0!\n"
    "#7000\n";

TEST(Vcd, OtherWritersLayouts) {
  // No wire is named here although three are declared, so the reader has to settle on line26.
  EXPECT_EQ(read(gtkwaveStyle("1us")), (Changes{{0, 'x'}, {1000, '1'}, {4000, '0'}, {5000, '1'}, {6000, 'x'}}));
  // Neither of the two wires is called line26, so each has to be asked for by name. The closing
  // #7000 has no value after it and adds no change.
  EXPECT_EQ(read(kSigrokStyle, "D0"), (Changes{{0, '1'}, {3000, '0'}, {4000, '1'}, {5000, '0'}}));
  // D1 changes on the same lines as D0, which checks that a time holds for each value up to the
  // next timestamp.
  EXPECT_EQ(read(kSigrokStyle, "D1"), (Changes{{0, '0'}, {4000, '1'}}));
  // The simulated line's own layout: $dumpvars and its value on one line,
  // CRLF line ends and tabs read the same.
  EXPECT_EQ(read("$version tavo-amp-sim $end\r\n$timescale 1us $end\r\n$scope module tavo $end\r\n"
                 "$var wire 1 ! line26 $end\r\n$upscope $end\r\n$enddefinitions $end\r\n"
                 "#1234\r\n$dumpvars x! $end\r\n#1300\t1!\r\n#1400\r\n0!\r\n"),
            (Changes{{1234, 'x'}, {1300, '1'}, {1400, '0'}}));
  // Identifiers of several characters, and no wire named line26 but only one.
  EXPECT_EQ(read("$timescale 1 us $end $var reg 1 %#a q $end $enddefinitions $end #5 1%#a #9 0%#a"),
            (Changes{{5, '1'}, {9, '0'}}));
}

// Reads the same record under several timescales, so the times alone differ. With "100 ns" there
// are 10 units to a microsecond and 1000 becomes 100; with "10 us" it becomes 10,000. With "10ps"
// there are 100,000 units to a microsecond, so even 6000 rounds down to 0: all five changes
// remain, in order, since an equal time does not count as going back.
TEST(Vcd, TimescalesBecomeMicroseconds) {
  const struct {
    const char* timescale;
    Changes expected;
  } cases[] = {
      {"1us", {{0, 'x'}, {1000, '1'}, {4000, '0'}, {5000, '1'}, {6000, 'x'}}},
      {"10 us", {{0, 'x'}, {10'000, '1'}, {40'000, '0'}, {50'000, '1'}, {60'000, 'x'}}},
      {"1ms", {{0, 'x'}, {1'000'000, '1'}, {4'000'000, '0'}, {5'000'000, '1'}, {6'000'000, 'x'}}},
      {"100 ms", {{0, 'x'}, {100'000'000, '1'}, {400'000'000, '0'}, {500'000'000, '1'}, {600'000'000, 'x'}}},
      {"1 s", {{0, 'x'}, {1'000'000'000, '1'}, {4'000'000'000, '0'}, {5'000'000'000, '1'}, {6'000'000'000, 'x'}}},
      {"1ns", {{0, 'x'}, {1, '1'}, {4, '0'}, {5, '1'}, {6, 'x'}}},
      {"100 ns", {{0, 'x'}, {100, '1'}, {400, '0'}, {500, '1'}, {600, 'x'}}},
      {"10ps", {{0, 'x'}, {0, '1'}, {0, '0'}, {0, '1'}, {0, 'x'}}},  // rounded down
  };
  // The timescale is printed on failure, because the rows share one record and would otherwise
  // look alike.
  for (const auto& c : cases) EXPECT_EQ(read(gtkwaveStyle(c.timescale)), c.expected) << c.timescale;
}

// Each row is a record the reader must refuse, with text its error must contain. The rows follow
// the reader's course: header sections, choice of the wire, then times and values.
TEST(Vcd, MalformedRecordsAreErrors) {
  // A complete, valid header, so that a row built on it can fail only in what follows.
  const std::string head = "$timescale 1us $end $var wire 1 ! line26 $end $enddefinitions $end\n";
  // Some rows reach a less obvious check. The 23-digit time does not fit 64 bits and fails as a
  // number, while 9223372036854775807 fits and is caught by the range check before it is
  // multiplied by 1,000,000. "1000" without its '#' reads as the value 1 of a wire "000".
  const struct {
    const char* what;
    // A std::string rather than a C string, since one row holds zero bytes and gives its length so
    // they are not cut off.
    std::string text;
    // Empty leaves the choice of the wire to the reader.
    std::string wire;
    // Compared as a substring, so a row may give just the part of the message that matters to it.
    std::string error;
  } cases[] = {
      {"empty", "", "", "no $enddefinitions"},
      {"header cut short", "$timescale 1us $end $var wire 1 ! li", "", "$var without its $end"},
      {"section never ended", "$comment it goes on", "", "$comment without its $end"},
      {"text in the header", "hello $enddefinitions $end", "", "unexpected \"hello\" in the header"},
      {"binary bytes in the header", std::string("\x7f\x45LF\x02\x01\0\0", 8), "", "unexpected"},
      {"$var without a name", "$var wire 1 ! $end $enddefinitions $end", "", "bad $var section"},
      {"$var width not a number", "$var wire one ! line26 $end $enddefinitions $end", "", "bad $var section"},
      {"no wire", "$timescale 1us $end $enddefinitions $end", "", "no wire defined"},
      {"two wires, no line26", kSigrokStyle, "", "2 wires and none named line26"},
      {"no such wire", kSigrokStyle, "D7", "no wire named \"D7\""},
      {"wire wider than 1 bit", "$var wire 8 ! line26 $end $enddefinitions $end", "", "is not 1 bit wide"},
      {"unknown timescale", "$timescale 3 us $end", "", "unsupported $timescale \"3us\""},
      {"timescale unit", "$timescale 1 parsec $end", "", "unsupported $timescale"},
      {"huge time", head + "#99999999999999999999999 1!", "", "bad time"},
      {"time too large for its unit", "$timescale 1 s $end $var wire 1 ! line26 $end $enddefinitions $end "
                                      "#9223372036854775807 1!", "", "time out of range"},
      {"negative time", head + "#-5 1!", "", "bad time"},
      {"bare #", head + "#10 1! #", "", "bad time \"#\""},
      {"time with a unit", head + "#10us 1!", "", "bad time"},
      {"timestamp without its #", head + "#0 0!\n1000\n1!\n", "", "change \"1000\" of a wire never declared"},
      {"time goes back", head + "#10 1! #5 0!", "", "time goes back at \"#5\""},
      {"wire never declared", head + "#0 1?", "", "of a wire never declared"},
      {"value without its wire", head + "#0 1", "", "without its wire"},
      {"vector change cut short", head + "#0 b1", "", "without its wire"},
      {"real value on the 1-bit wire", head + "#0 r0.5 !", "", "bad change \"r0.5\""},
      {"vector of other digits", head + "#0 b2 !", "", "bad change"},
      {"unknown token", head + "#0 hello", "", "unexpected \"hello\" among the changes"},
      {"unknown keyword among the changes", head + "#0 $scope", "", "unexpected \"$scope\""},
      {"comment among the changes never ended", head + "#0 $comment x", "", "$comment without its $end"},
  };
  for (const auto& c : cases) {
    auto r = readVcd(c.text, c.wire);
    // ASSERT, not EXPECT: the next line reads the error, which exists only when the record was
    // refused.
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.what << ": " << r.error().text;
  }
}

// Every prefix of a record and every single-byte change of it reads to a
// value or an error, never an exception.
TEST(Vcd, CutOrDamagedRecordsNeverThrow) {
  const std::string text = gtkwaveStyle("1us");
  std::size_t errors = 0;
  // Runs from the empty text to the whole record, both included, so a cut falls inside every token
  // as well as between them.
  for (std::size_t n = 0; n <= text.size(); ++n) errors += readVcd(text.substr(0, n)).ok() ? 0 : 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // These bytes hit the reader's decisions: '#' and '$' begin other kinds of token, '9' begins
    // none, a space splits a token in two, and the zero and 0xff bytes are not printable.
    for (const char c : {'\0', '#', '$', '9', ' ', '\xff'}) {
      std::string damaged = text;
      damaged[i] = c;
      // No assertion is needed for a throw, since GoogleTest reports an escaping exception as a
      // failure.
      errors += readVcd(damaged).ok() ? 0 : 1;
    }
  }
  // Not every damaged record is an error: a changed letter in the $date text still reads. The
  // total just shows that error paths were reached, as the empty prefix alone guarantees.
  EXPECT_GT(errors, 0u);
}

}  // namespace
}  // namespace tavo::gpio
