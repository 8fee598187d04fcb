// The one table of commands against the README's: its address table, the
// codes that only /tavo/amp/code reaches, and the remote's command names.

#include <gtest/gtest.h>

#include <string>

#include "vocabulary/commands.hpp"

using namespace tavo::vocabulary;

TEST(Vocabulary, TheReadmesCommands) {
  const struct {
    const char* name;
    const char* address;
    int code;
  } readme[] = {
      {"input/tape", "/tavo/amp/input/tape", 0x070},   {"input/md", "/tavo/amp/input/md", 0x030},
      {"input/cd", "/tavo/amp/input/cd", 0x020},       {"input/cdr", "/tavo/amp/input/cdr", 0x130},
      {"input/dvd", "/tavo/amp/input/dvd", 0x120},     {"input/hdd", "/tavo/amp/input/hdd", 0x170},
      {"input/video", "/tavo/amp/input/video", 0x1A0}, {"vol/up", "/tavo/amp/vol/up", 0x1A2},
      {"vol/down", "/tavo/amp/vol/down", 0x1A3},       {"vol/mute", "/tavo/amp/vol/mute", 0x1A4},
      {"vol/unmute", "/tavo/amp/vol/unmute", 0x1A5},   {"power/on", "/tavo/amp/power/on", 0x1AF},
      {"power/off", "/tavo/amp/power/off", 0x1AE},     {"dimmer/high", "/tavo/amp/code", 0x2B0},
      {"dimmer/mid", "/tavo/amp/code", 0x2B1},         {"dimmer/low", "/tavo/amp/code", 0x2B2},
      {"test", "/tavo/amp/code", 0x421},
  };
  // With every name below looked up and no name repeated on either side, equal sizes make this a
  // two-way match: a command added to the header alone fails here. Order is not compared.
  ASSERT_EQ(kCommands.size(), std::size(readme));
  for (const auto& r : readme) {
    const Command* c = find(r.name);
    // Must be an ASSERT, since the checks after it dereference `c`.
    ASSERT_NE(c, nullptr) << r.name;
    EXPECT_EQ(c->address, r.address) << r.name;
    EXPECT_EQ(c->code, r.code) << r.name;
    // The `std::string` makes `==` compare characters; two `const char*` would compare pointers.
    EXPECT_EQ(c->codeArgument, std::string(r.address) == "/tavo/amp/code") << r.name;
  }
  // 17 rows less the 4 sent through the code address.
  EXPECT_EQ(kFixedCount, 13u);
  // No command stops the service, none is a pattern.
  for (const Command& c : kCommands) {
    EXPECT_EQ(c.address.find("halt"), std::string_view::npos) << c.name;
    // These are OSC's pattern characters. Checking the name covers a command's own address too,
    // which is just the fixed prefix plus that name.
    EXPECT_EQ(c.name.find_first_of("?*[]{}"), std::string_view::npos) << c.name;
  }
  EXPECT_EQ(find("halt"), nullptr);
  // `find` compares whole names and expands no pattern, so this misses although `vol/up` exists.
  EXPECT_EQ(find("vol/*"), nullptr);
}
