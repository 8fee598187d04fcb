// The remote's checks one case at a time: the strict reading of a press, the
// Host and Origin rules, and the bytes of the OSC messages it sends.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <variant>

#include "remote/checks.hpp"
#include "remote/commands.hpp"
#include "remote/osc_client.hpp"

using namespace tavo::remote;
using namespace std::string_literals;

namespace {

// The code a body asks for, -1 when it is refused.
int codeOf(const std::string& body) {
  const tavo::Result<Press> p = parseSendBody(body);
  // A refusal maps to -1, which lies outside the accepted range of 0 to 4095, so no accepted press
  // can be mistaken for one.
  if (!p) return -1;
  // A named press holds a pointer to its command; for a bare number get_if gives null and the code
  // is read from FreeCode below.
  if (const auto* c = std::get_if<const Command*>(&p.value())) return (*c)->code;
  return std::get<FreeCode>(p.value()).code;
}

}  // namespace

// A body must hold exactly one member, even when a second only repeats the first. A code must be a
// plain decimal integer: 688 passes, while 688.0 and 6.88e2 are refused although they equal it.
// Names are compared as written, so vol\/up is refused although JSON would unescape it to vol/up.
TEST(SendBody, TheTwoShapesAndNothingElse) {
  const struct {
    const char* body;
    int code;
  } cases[] = {
      {R"({"command":"vol/up"})", 0x1A2},
      {" {\n\t\"command\" : \"input/video\" }\r\n", 0x1A0},
      {R"({"command":"dimmer/low"})", 0x2B2},
      {R"({"command":"test"})", 0x421},
      {R"({"code":688})", 688},
      {R"({"code":0})", 0},
      {R"({"code":4095})", 4095},
      {R"({ "code" : 17 })", 17},
      // refused
      {R"({"command":"halt"})", -1},
      {R"({"command":"/tavo/amp/halt"})", -1},
      {R"({"command":"vol/*"})", -1},
      {R"({"command":"VOL/UP"})", -1},
      {R"({"command":"vol\/up"})", -1},
      {R"({"command":"vol/up","code":1})", -1},
      {R"({"command":"vol/up"}x)", -1},
      {R"({"command":vol/up})", -1},
      {R"({"command":"vol/up")", -1},
      {R"(["vol/up"])", -1},
      {R"({"code":4096})", -1},
      {R"({"code":-1})", -1},
      {R"({"code":-0})", -1},
      {R"({"code":688.0})", -1},
      {R"({"code":6.88e2})", -1},
      {R"({"code":0688})", -1},
      {R"({"code":"688"})", -1},
      {R"({"code":0x2B0})", -1},
      {R"({"code":99999999999999999999999})", -1},
      {R"({"code":})", -1},
      {R"({"Code":688})", -1},
      {"", -1},
      {"{}", -1},
      {"null", -1},
      {R"({"command":"vol/up","command":"vol/down"})", -1},
      {R"({"code":1,"code":2})", -1},
      {R"({"command":{"name":"vol/up"}})", -1},
      {R"({"command":["vol/up"]})", -1},
      {R"({"code":true})", -1},
      {R"({"code":null})", -1},
      {R"({"code":1e0})", -1},
      {R"({"command":"vol/up"}{})", -1},
      {"{\"command\":\"vol/up\xff\"}", -1},
  };
  // Each body becomes a std::string that ends at its first zero byte, so a body containing one
  // can't be a row here and is checked separately with a sized literal.
  for (const auto& c : cases) EXPECT_EQ(codeOf(c.body), c.code) << c.body;
  // A zero byte inside the body is no white space.
  EXPECT_EQ(codeOf("{\"code\":1}\0"s), -1);
}

TEST(SendBody, RefusalsSayWhy) {
  // This text is compared whole because the refusal repeats the name that was asked for; the two
  // below only need to contain the telling part.
  EXPECT_EQ(parseSendBody(R"({"command":"halt"})").error().text, "unknown command: halt");
  EXPECT_NE(parseSendBody(R"({"code":4096})").error().text.find("0 to 4095"), std::string::npos);
  EXPECT_NE(parseSendBody("{").error().text.find("malformed JSON"), std::string::npos);
}

// An address passes without being compared to the machine's name, but IPv6 needs its brackets. A
// name must be localhost or the given name, with or without .local, in any case; one final dot is
// accepted. A port is optional, but a colon with no digits after it is refused.
TEST(Host, OnlyNamesOfThisMachine) {
  const struct {
    const char* host;
    bool allowed;
  } cases[] = {
      {"192.168.1.20", true},      {"192.168.1.20:9138", true}, {"127.0.0.1:9138", true},
      {"[::1]:9138", true},        {"[fe80::1]", true},         {"[2001:db8::7]:80", true},
      {"localhost", true},         {"LocalHost:9138", true},    {"amp-board", true},
      {"amp-board:9138", true},    {"AMP-BOARD.local:9138", true}, {"amp-board.local.", true},
      {"amp-board.", true},
      {"", false},                 {"evil.example", false},     {"amp-board.evil.example", false},
      {"evil.amp-board", false},   {"amp-board.localx", false}, {"amp-board.local.evil", false},
      {"amp-boardx.local", false}, {"localhost.evil.example", false}, {"::1", false},
      {"[::1", false},             {"[not-v6]:9138", false},    {"[::1]x", false},
      {"192.168.1.20:", false},    {"192.168.1.20:80x", false}, {"1.2.3.4.5", false},
      {"amp-board:9138:1", false}, {":9138", false},            {".local", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, "amp-board"), c.allowed) << c.host;
  // A machine whose name is unknown answers to addresses and localhost only.
  EXPECT_FALSE(hostAllowed(".local", ""));
  EXPECT_TRUE(hostAllowed("localhost", ""));
}

TEST(Origin, SameHostAndPortOnly) {
  const struct {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      {"http://amp-board.local:9138", "amp-board.local:9138", true},
      {"http://AMP-board.local:9138", "amp-board.local:9138", true},
      {"http://192.168.1.20:9138", "192.168.1.20:9138", true},
      {"http://[::1]:9138", "[::1]:9138", true},
      {"http://amp-board", "amp-board:80", true},
      {"https://amp-board:443", "amp-board", true},
      {"http://evil.example", "amp-board.local:9138", false},
      {"http://amp-board.local:9139", "amp-board.local:9138", false},
      {"http://amp-board.local", "amp-board.local:9138", false},
      {"http://amp-board.local:9138.evil.example", "amp-board.local:9138", false},
      {"null", "amp-board.local:9138", false},
      {"file://", "amp-board.local:9138", false},
      {"ftp://amp-board.local:9138", "amp-board.local:9138", false},
      {"http://", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(c.origin, c.host), c.same) << c.origin << " for " << c.host;
}

TEST(ContentType, JsonOnly) {
  // Case, surrounding spaces and anything after the semicolon don't matter.
  for (const char* t : {"application/json", "application/json; charset=utf-8", "Application/JSON", " application/json ;x=1"})
    EXPECT_TRUE(isJson(t)) << t;
  // The plain text and two form types are ones a browser lets a page post to another origin
  // without asking first. The application rows show that a matching prefix isn't enough.
  for (const char* t : {"", "text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                        "application/jsonp", "application/json-seq", "text/json"})
    EXPECT_FALSE(isJson(t)) << t;
}

TEST(OscMessage, AddressTagsAndBigEndianInteger) {
  // An OSC string ends in at least one zero and is padded to a multiple of four. This address is
  // already 16 bytes, so it takes four more zeros; the 14 bytes of /tavo/amp/code take two. The s
  // suffix keeps the zeros in the expected string.
  EXPECT_EQ(oscMessage("/tavo/amp/vol/up"), "/tavo/amp/vol/up\0\0\0\0,\0\0\0"s);
  // 688 is 0x2B0, sent as the four bytes 00 00 02 B0.
  EXPECT_EQ(oscMessage("/tavo/amp/code", 688), "/tavo/amp/code\0\0,i\0\0\0\0\x02\xb0"s);
  EXPECT_EQ(oscMessage("/tavo/amp/input/cd"), "/tavo/amp/input/cd\0\0,\0\0\0"s);
  EXPECT_EQ(oscMessage("/abc", 4095), "/abc\0\0\0\0,i\0\0\0\0\x0f\xff"s);
}

TEST(OscTarget, HostAndPort) {
  EXPECT_TRUE(parseOscTarget("127.0.0.1:9137"));
  EXPECT_TRUE(parseOscTarget("[::1]:9137"));
  EXPECT_TRUE(parseOscTarget("localhost:9137"));
  // The port is required and must be a number; there is no default.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:port", ":9137x"})
    EXPECT_FALSE(parseOscTarget(bad)) << bad;
}

// The page's buttons are written by hand: each names a command of the one
// table, and every command has its button.
TEST(Page, ItsButtonsAreTheTablesCommands) {
  std::ifstream in(TAVO_PAGE_HTML);
  // Stops the test here, since an unread page would make every command look as if it had no
  // button.
  ASSERT_TRUE(in) << TAVO_PAGE_HTML;
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A multiset keeps duplicates, so a command with two buttons fails the comparison instead of
  // merging into one entry.
  std::multiset<std::string> buttons;
  const std::string attribute = "data-command=\"";
  for (std::size_t at = page.find(attribute); at != std::string::npos; at = page.find(attribute, at + 1)) {
    const std::size_t begin = at + attribute.size();
    // With the attribute found at 100, begin is 114; a closing quote at 120 gives the six
    // characters of vol/up. Without a closing quote the rest of the page is taken, which matches
    // no command.
    buttons.insert(page.substr(begin, page.find('"', begin) - begin));
  }
  std::multiset<std::string> names;
  for (const Command& c : commands()) names.insert(std::string(c.name));
  EXPECT_EQ(buttons, names);
}
