// The OSCQuery tree as the README shows it: two of its nodes and HOST_INFO
// written out, every node's shape, and the answers to paths and queries.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "remote/oscquery.hpp"

using namespace tavo::remote;
using nlohmann::json;

namespace {

// Built on the first call and shared by the tests here, which only read it. The name and port
// given here come back in HOST_INFO as "Amplifier on amp-board" and 9137, so changing either
// breaks those expectations.
const OscQueryTree& tree() {
  static const OscQueryTree t = buildOscQueryTree(oscQueryName("amp-board"), 9137);
  return t;
}

// For requests that must succeed. The status check is an EXPECT because gtest's ASSERT macros
// cannot be used in a function that returns a value.
json answerJson(std::string_view path, std::string_view query = "") {
  const OscQueryAnswer a = answerOscQuery(tree(), path, query);
  EXPECT_EQ(a.status, 200) << path << "?" << query;
  // With exceptions off, a body that is not JSON becomes a discarded value, so the caller's
  // comparison fails instead of the test ending in a throw.
  return json::parse(a.body, nullptr, false);
}

// Every method below `node`, by full path, checking each node's shape on
// the way: FULL_PATH everywhere, CONTENTS and ACCESS 0 on containers only,
// no VALUE anywhere.
void collect(const json& node, const std::string& path, std::set<std::string>& methods) {
  // value() throws on anything but an object, so this has to come first. A failed ASSERT leaves
  // only this call; the caller goes on with the node's siblings.
  ASSERT_TRUE(node.is_object()) << path;
  EXPECT_EQ(node.value("FULL_PATH", ""), path);
  EXPECT_FALSE(node.contains("VALUE")) << path;
  if (!node.contains("CONTENTS")) {
    EXPECT_EQ(node.value("TYPE", ""), "N") << path;
    // The default of -1 is no expected ACCESS, so a node without the attribute fails here and in
    // the container check below.
    EXPECT_EQ(node.value("ACCESS", -1), 2) << path;
    EXPECT_TRUE(node.contains("DESCRIPTION")) << path;
    methods.insert(path);
    return;
  }
  EXPECT_EQ(node.value("ACCESS", -1), 0) << path;
  EXPECT_FALSE(node.contains("TYPE")) << path;
  // The expected path grows from the CONTENTS keys, so a key that disagrees with its child's
  // FULL_PATH is caught. The root adds no text of its own: "/" and "tavo" give "/tavo", not
  // "//tavo".
  for (const auto& [name, child] : node["CONTENTS"].items())
    collect(child, (path == "/" ? "" : path) + "/" + name, methods);
}

}  // namespace

TEST(OscQuery, TheReadmesNodesAndHostInfo) {
  // Parsed values are compared, so member order and spacing do not matter, but a missing or extra
  // member fails.
  EXPECT_EQ(answerJson("/tavo/amp/vol/up"),
            json::parse(R"({"FULL_PATH":"/tavo/amp/vol/up","TYPE":"N","ACCESS":2,"DESCRIPTION":"Volume up"})"));
  EXPECT_EQ(answerJson("/tavo/amp/power"), json::parse(R"({"FULL_PATH":"/tavo/amp/power","ACCESS":0,"CONTENTS":{
      "on":{"FULL_PATH":"/tavo/amp/power/on","TYPE":"N","ACCESS":2,"DESCRIPTION":"Power on"},
      "off":{"FULL_PATH":"/tavo/amp/power/off","TYPE":"N","ACCESS":2,"DESCRIPTION":"Power off"}}})"));
  EXPECT_EQ(answerJson("/", "HOST_INFO"), json::parse(R"({"NAME":"Amplifier on amp-board","OSC_PORT":9137,
      "OSC_TRANSPORT":"UDP","EXTENSIONS":{"ACCESS":true,"DESCRIPTION":true,"RANGE":true,
      "VALUE":false,"LISTEN":false,"PATH_CHANGED":false}})"));
}

TEST(OscQuery, TheThirteenCommandsAndNothingElse) {
  std::set<std::string> methods;
  collect(answerJson("/"), "/", methods);
  const std::set<std::string> readme = {
      "/tavo/amp/input/tape", "/tavo/amp/input/md",   "/tavo/amp/input/cd",   "/tavo/amp/input/cdr",
      "/tavo/amp/input/dvd",  "/tavo/amp/input/hdd",  "/tavo/amp/input/video", "/tavo/amp/vol/up",
      "/tavo/amp/vol/down",   "/tavo/amp/vol/mute",   "/tavo/amp/vol/unmute", "/tavo/amp/power/on",
      "/tavo/amp/power/off",
  };
  // Set equality works both ways: a command missing from the tree fails, and so does one the list
  // does not name.
  EXPECT_EQ(methods, readme);
  // Each node answers at its own path as it stands in the whole tree.
  EXPECT_EQ(answerJson("/tavo/amp"), answerJson("/")["CONTENTS"]["tavo"]["CONTENTS"]["amp"]);
}

TEST(OscQuery, PathsAndQueries) {
  // The rows fix the matching rules. Attribute names match in any case and a "=1" after them is
  // ignored, while paths keep their case: "vol/UP" is 404. One trailing slash is accepted, but an
  // empty segment inside a path is not.
  const struct {
    const char* path;
    const char* query;
    int status;
    const char* body;  // the whole JSON expected, or "" to skip
  } cases[] = {
      {"/tavo/amp/vol/up", "TYPE", 200, R"({"TYPE":"N"})"},
      {"/tavo/amp/vol/up", "type", 200, R"({"TYPE":"N"})"},
      {"/tavo/amp/vol/up", "Access=1", 200, R"({"ACCESS":2})"},
      {"/tavo/amp/input/cdr", "DESCRIPTION", 200, R"({"DESCRIPTION":"CD-R"})"},
      {"/tavo/amp/vol/up", "FULL_PATH", 200, R"({"FULL_PATH":"/tavo/amp/vol/up"})"},
      {"/tavo/amp/vol", "ACCESS", 200, R"({"ACCESS":0})"},
      {"/tavo/amp/vol/up/", "", 200, R"({"FULL_PATH":"/tavo/amp/vol/up","TYPE":"N","ACCESS":2,"DESCRIPTION":"Volume up"})"},
      {"/tavo/amp/", "FULL_PATH", 200, R"({"FULL_PATH":"/tavo/amp"})"},
      {"", "FULL_PATH", 200, R"({"FULL_PATH":"/"})"},
      // HOST_INFO at any path, however it is asked
      {"", "HOST_INFO", 200, ""},
      {"/", "HOST_INFO=1", 200, ""},
      {"/tavo/amp/vol/up", "host_info", 200, ""},
      {"/no/such/node", "HOST_INFO", 200, ""},
      // attributes the node lacks: no content
      {"/tavo/amp/vol/up", "VALUE", 204, ""},
      {"/tavo/amp/vol/up", "RANGE", 204, ""},
      {"/tavo/amp/vol/up", "CONTENTS", 204, ""},
      {"/tavo/amp/vol", "TYPE", 204, ""},
      // unknown attributes and nodes
      {"/tavo/amp/vol/up", "CLIPMODE", 400, ""},
      {"/tavo/amp/vol/up", "LISTEN", 400, ""},
      {"/tavo/amp/vol/up", "VOL", 400, ""},
      {"/tavo/amp/code", "", 404, ""},
      {"/tavo/amp/halt", "", 404, ""},
      {"/tavo/amp/vol/UP", "", 404, ""},
      {"/tavo/amp/vol/*", "", 404, ""},
      {"/tavo//amp", "", 404, ""},
      {"/tavo/amp/vol/up", "", 200, ""},
  };
  for (const auto& c : cases) {
    const OscQueryAnswer a = answerOscQuery(tree(), c.path, c.query);
    EXPECT_EQ(a.status, c.status) << c.path << "?" << c.query;
    // Only 204 comes without a body; the 400 and 404 answers must carry JSON too.
    if (a.status == 204) {
      EXPECT_TRUE(a.body.empty()) << c.path << "?" << c.query;
    } else {
      EXPECT_TRUE(json::accept(a.body)) << c.path << "?" << c.query << ": " << a.body;
    }
    // Rows without an expected body are still held to their status and to the check above.
    if (*c.body != '\0') {
      EXPECT_EQ(json::parse(a.body, nullptr, false), json::parse(c.body)) << c.path << "?" << c.query;
    }
  }
  // The table checks HOST_INFO only for status and valid JSON, so its content at an unknown path
  // is checked here.
  EXPECT_EQ(json::parse(answerOscQuery(tree(), "/no/such/node", "HOST_INFO").body)["NAME"], "Amplifier on amp-board");
}
