#include <gtest/gtest.h>

#include <string>

#include "osc/match.hpp"

namespace tavo::osc {
namespace {

struct Case {
  const char* pattern;
  const char* address;
  bool expected;
};

TEST(Match, Table) {
  const Case cases[] = {
      // literal characters, whole address, same number of parts
      {"/tavo/amp/vol/up", "/tavo/amp/vol/up", true},
      {"/tavo/amp/vol/up", "/tavo/amp/vol/upp", false},
      {"/tavo/amp/vol/up", "/tavo/amp/vol/on", false},
      {"/tavo/amp/vol/*", "/tavx/amp/vol/up", false},
      {"/tavo/amp/vol", "/tavo/amp/vol/up", false},
      {"/tavo/amp/vol/up/", "/tavo/amp/vol/up", false},
      {"/tavo/amp/vol/up", "/tavo/amp/vol/up/", false},
      {"tavo/amp/vol/up", "/tavo/amp/vol/up", false},
      {"/a?c", "/a?c", true},  // a wildcard meets itself in the address too

      // '?': exactly one character, never '/'
      {"/tavo/amp/vol/u?", "/tavo/amp/vol/up", true},
      {"/tavo/amp/input/c?", "/tavo/amp/input/cd", true},
      {"/tavo/amp/input/c?", "/tavo/amp/input/cdr", false},
      {"/tavo/amp/vol/?", "/tavo/amp/vol/up", false},
      {"/tavo/amp?vol/up", "/tavo/amp/vol/up", false},
      {"/tavo/??????????" "/up", "/tavo/amplifiers/up", true},  // runs of eight and more, a word at a time
      {"/tavo/??????????" "/up", "/tavo/amp/lifier/up", false},
      {"/tavo/*???????????", "/tavo/amplifiers", false},  // one more than there are

      // '*': any run within one part
      {"/tavo/amp/vol/*", "/tavo/amp/vol/up", true},
      {"/tavo/*/*/up", "/tavo/amp/vol/up", true},
      {"/tavo/amp/*", "/tavo/amp/vol/up", false},
      {"/*", "/tavo/amp", false},
      {"/tavo/amp/input/*d", "/tavo/amp/input/hdd", true},
      {"/tavo/amp/input/*d", "/tavo/amp/input/cdr", false},
      {"/tavo/amp/input/c*r", "/tavo/amp/input/cdr", true},
      {"/tavo/amp/vol/up*", "/tavo/amp/vol/up", true},
      {"/tavo/amp/power/o**n", "/tavo/amp/power/on", true},
      {"/tavo/amp/vol/*u*e", "/tavo/amp/vol/unmute", true},
      {"/tavo/amp/vol/*u*e", "/tavo/amp/vol/mute", true},
      {"/tavo/amp/vol/*u*e", "/tavo/amp/vol/up", false},
      {"/tavo/amp/*/", "/tavo/amp//", true},
      {"/*/b", "/a/c/b", false},
      {"/t*p/up", "/tavo/amp/up", false},
      {"/t*o/*p/v*l/up", "/tavo/amp/vol/up", true},
      {"/t*o/*p/v*l/up", "/tavo/amp/vol/down", false},

      // "[...]": one character of a set
      {"/tavo/amp/input/[cm]d", "/tavo/amp/input/md", true},
      {"/tavo/amp/input/[cm]d", "/tavo/amp/input/hdd", false},
      {"/tavo/amp/input/[a-d]d", "/tavo/amp/input/cd", true},
      {"/tavo/amp/input/[a-d]d", "/tavo/amp/input/md", false},
      {"/x/[a-cx-z]", "/x/y", true},
      {"/x/[a-cx-z]", "/x/m", false},
      {"/tavo/amp/input/[!c]d", "/tavo/amp/input/md", true},
      {"/tavo/amp/input/[!c]d", "/tavo/amp/input/cd", false},
      {"/tavo/amp/input/[!a-l]d", "/tavo/amp/input/md", true},
      {"/tavo/amp/input/[!a-l]d", "/tavo/amp/input/hd", false},
      {"/x/[-a]", "/x/-", true},
      {"/x/[a-]", "/x/-", true},
      {"/x/[a-]", "/x/b", false},
      {"/x/[!-]", "/x/-", false},
      {"/x/[a!]", "/x/!", true},
      {"/x/[*?]", "/x/*", true},
      {"/x/[*?]", "/x/a", false},
      {"/x/[z-a]", "/x/m", true},  // a range written backwards covers the same characters
      {"/x/[a-d]", "/x/a", true},  // a range takes both its ends, and nothing past them
      {"/x/[a-d]", "/x/d", true},
      {"/x/[a-d]", "/x/e", false},
      {"/x/[b-d]", "/x/a", false},
      {"/x/[z-a]", "/x/z", true},
      {"/x/[z-a]", "/x/a", true},
      {"/x/[!a-d]", "/x/d", false},
      {"/tavo/amp/input/[a-c]d", "/tavo/amp/input/cd", true},
      {"/x/{a,b}[c-d]", "/x/ad", true},  // a set beside a group
      {"/x/{a,b}[c-d]", "/x/be", false},
      {"/x/[a-z]", "/x/", false},
      {"/x/[abc]yz", "/x/[abc]yz", false},  // a set is one character, even beside its own text
      {"/x[!a]y", "/x/y", false},  // not even a negated set takes a '/'

      // "{...}": one of several literal strings
      {"/tavo/amp/vol/{up,down}", "/tavo/amp/vol/down", true},
      {"/tavo/amp/vol/{up,down}", "/tavo/amp/vol/mute", false},
      {"/tavo/amp/vol/{up,down}", "/tavo/amp/vol/updown", false},
      {"/tavo/amp/{vol,power}/{on,up}", "/tavo/amp/power/on", true},
      {"/tavo/amp/input/{c,cd}r", "/tavo/amp/input/cdr", true},  // not just the first that fits
      {"/tavo/amp/input/{cd,c}d", "/tavo/amp/input/cdd", true},
      {"/tavo/amp/vol/{,un}mute", "/tavo/amp/vol/mute", true},
      {"/tavo/amp/vol/{,un}mute", "/tavo/amp/vol/unmute", true},
      {"/x/{}", "/x/", true},
      {"/x/{*}", "/x/a", false},  // literal inside braces
      {"/x/{*}", "/x/*", true},
      {"/x/{ab,c}yz", "/x/{ab,c}yz", false},
      {"/*/amp/*/{o?,up}", "/tavo/amp/power/on", false},
      {"/*/amp/*/{on,up}", "/tavo/amp/power/on", true},
      {"/tavo/amp/power/*{n,ff}", "/tavo/amp/power/off", true},
      {"/tavo/amp/power/*{n,ff}", "/tavo/amp/power/of", false},
      {"/t{a,e}vo/amp/*/u?", "/tavo/amp/vol/up", true},
      {"/t{a,e}vo/amp/*/u?", "/tavo/amp/vol/down", false},
      {"/tavo/{amp,x}/{vol,power}/{on,up}", "/tavo/amp/vol/up", true},
      {"/tavo/amp/{alt0,alt1,alt2,vol}", "/tavo/amp/vol", true},  // choices past a word's end
      {"/tavo/amp/{alt0,alt1,alt2,vol}", "/tavo/amp/alt", false},
      {"/tavo/amp/vol/{upper,up}", "/tavo/amp/vol/upper/x", false},

      // not well-formed: matches nothing, not even itself
      {"/tavo/amp/input/[cd", "/tavo/amp/input/[cd", false},
      {"/tavo/amp/input/[cd", "/tavo/amp/input/c", false},
      {"/tavo/amp/{vol", "/tavo/amp/{vol", false},
      {"/tavo/amp/{vol/up}", "/tavo/amp/vol/up", false},  // a group never spans a '/'
      {"/tavo/[amp/vol]/up", "/tavo/a/up", false},
      {"/tavo/amp/[a-bd-ef-gu-v/", "/tavo/amp/v", false},
      {"/tavo/amp/vol/{up,down", "/tavo/amp/vol/up", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.address), c.expected) << c.pattern << " vs " << c.address;
  }
}

// "/" and then `s` n times.
std::string slashThen(std::string_view s, int n = 1) {
  std::string out = "/";
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Patterns that make a backtracking matcher take exponential time. These
// must simply finish (and give the right answer).
TEST(Match, PathologicalPatternsFinish) {
  const std::string as = slashThen("a", 60);
  EXPECT_FALSE(matches("/*a*a*a*a*a*a*a*b", as));
  EXPECT_TRUE(matches("/*a*a*a*a*a*a*a*a", as));
  EXPECT_FALSE(matches(slashThen("*a", 40) + "b", slashThen("a", 5000)));
  EXPECT_FALSE(matches("/*x", slashThen("a", 4000)));
  EXPECT_TRUE(matches("/*x", slashThen("a", 4000) + "x"));

  EXPECT_TRUE(matches(slashThen("*", 100), "/tavo"));
  EXPECT_FALSE(matches(slashThen("*", 100) + "b", as));
  EXPECT_FALSE(matches(slashThen("*", 100), "/tavo/amp/vol/up"));

  const std::string braces = slashThen("{a,aa,aaa}", 64);
  EXPECT_TRUE(matches(braces, slashThen("a", 100)));
  EXPECT_FALSE(matches(braces, slashThen("a", 193)));
  EXPECT_FALSE(matches(braces + "b", slashThen("a", 150)));

  EXPECT_FALSE(matches(slashThen("?*", 30000), "/tavo/amp/vol/up"));
  EXPECT_TRUE(matches(slashThen("[a-z]*", 1000), slashThen("q", 1000)));
}

}  // namespace
}  // namespace tavo::osc
