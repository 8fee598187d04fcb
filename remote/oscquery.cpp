#include "remote/oscquery.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/commands.hpp"

namespace tavo::remote {
namespace {

// Keys in the order written below, as OSCQuery's examples show them.
using Json = nlohmann::ordered_json;

// ACCESS: 0 for a container (no value), 2 for a method one may send to but
// not read.
constexpr int kNoValue = 0;
constexpr int kWriteOnly = 2;

// The attributes a query may ask for. FULL_PATH and CONTENTS belong to every
// tree; the others to the extensions that HOST_INFO declares. VALUE is
// declared absent: the service keeps no state, so there is none to read.
constexpr std::array<std::string_view, 7> kAttributes = {"FULL_PATH", "CONTENTS", "TYPE",  "ACCESS",
                                                         "DESCRIPTION", "RANGE", "VALUE"};

// The static answers. An attribute a node does not have is "no content".
constexpr std::string_view kNoSuchNode = "{\"error\":\"no such node\"}\n";
constexpr std::string_view kUnknownAttribute =
    "{\"error\":\"unknown attribute: ask for FULL_PATH, CONTENTS, TYPE, ACCESS, DESCRIPTION, RANGE, VALUE or "
    "HOST_INFO\"}\n";

Json container(const std::string& fullPath) {
  return {{"FULL_PATH", fullPath}, {"ACCESS", kNoValue}, {"CONTENTS", Json::object()}};
}

// An impulse: one message without arguments per press, so a client's button
// sends one frame.
Json method(const std::string& fullPath, const Command& c) {
  return {{"FULL_PATH", fullPath}, {"TYPE", "N"}, {"ACCESS", kWriteOnly}, {"DESCRIPTION", c.label}};
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

}  // namespace

std::string oscQueryName(std::string_view hostname) { return "Amplifier on " + std::string(hostname); }

OscQueryTree buildOscQueryTree(std::string_view name, std::uint16_t oscPort) {
  // The commands with an address of their own. The code address is left
  // out: a client draws an integer with a range as a slider, which sends on
  // every change, and dragging it would send every code on the way. The
  // halt address is in no table the remote has.
  Json root = container("/");
  std::vector<std::pair<std::string, Json::json_pointer>> nodes = {{"/", Json::json_pointer()}};  // in order
  for (const Command& c : commands()) {
    if (c.codeArgument) continue;
    std::string path;
    Json::json_pointer at;
    for (std::string_view rest = c.address.substr(1);;) {
      const std::size_t slash = rest.find('/');
      const std::string part(rest.substr(0, slash));
      path += "/" + part;
      at = at / "CONTENTS" / part;
      if (!root.contains(at)) {
        root[at] = slash == std::string_view::npos ? method(path, c) : container(path);
        nodes.emplace_back(path, at);
      }
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }

  // Each node's answers, whole and by attribute.
  OscQueryTree tree;
  for (const auto& [path, at] : nodes) {
    const Json& node = root.at(at);
    OscQueryNode& out = tree.nodes[path];
    out.json = node.dump();
    for (const auto& [key, value] : node.items()) out.attributes[key] = Json{{key, value}}.dump();
  }
  const Json hostInfo = {
      {"NAME", name},
      {"OSC_PORT", oscPort},
      {"OSC_TRANSPORT", "UDP"},
      {"EXTENSIONS",
       {{"ACCESS", true},
        {"DESCRIPTION", true},
        {"RANGE", true},
        {"VALUE", false},
        {"LISTEN", false},
        {"PATH_CHANGED", false}}},
  };
  tree.hostInfo = hostInfo.dump();
  return tree;
}

OscQueryAnswer answerOscQuery(const OscQueryTree& tree, std::string_view path, std::string_view query) {
  // The attribute: the query's first name, before any '=' or '&', in any case.
  const std::string attribute = upper(query.substr(0, query.find_first_of("=&")));
  if (attribute == "HOST_INFO") return {200, tree.hostInfo};

  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) path = "/";
  const auto node = tree.nodes.find(path);
  if (node == tree.nodes.end()) return {404, kNoSuchNode};
  if (attribute.empty()) return {200, node->second.json};
  if (std::find(kAttributes.begin(), kAttributes.end(), attribute) == kAttributes.end())
    return {400, kUnknownAttribute};
  const auto value = node->second.attributes.find(attribute);
  if (value == node->second.attributes.end()) return {204, {}};
  return {200, value->second};
}

}  // namespace tavo::remote
