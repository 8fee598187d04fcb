#pragma once
// OSCQuery: the amplifier's commands as a tree of JSON nodes, which OSC apps
// read over HTTP to list a device's controls and draw a button for each.
// The tree is read-only and built once at start; answering a request is a
// lookup. This part knows nothing of HTTP: the listener passes the request's
// path and query in and writes the answer out.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tavo::remote {

struct OscQueryNode {
  std::string json;  // the node with everything below it
  // Each attribute the node has, as its own answer: "TYPE" -> {"TYPE":"N"}.
  std::map<std::string, std::string, std::less<>> attributes;
};

struct OscQueryTree {
  // Every node by its full path: "/", "/tavo", "/tavo/amp", "/tavo/amp/vol",
  // "/tavo/amp/vol/up", ...
  std::map<std::string, OscQueryNode, std::less<>> nodes;
  std::string hostInfo;  // the answer to ?HOST_INFO
};

struct OscQueryAnswer {
  int status = 200;       // 200, 204 (the node lacks that attribute), 400 or 404
  std::string_view body;  // JSON (in the tree, or static text); empty for 204
};

// "Amplifier on <hostname>": the name the tree and its DNS-SD record carry.
std::string oscQueryName(std::string_view hostname);

// The tree of the commands that send one fixed code, from the vocabulary;
// its HOST_INFO names the service's UDP port `oscPort`.
OscQueryTree buildOscQueryTree(std::string_view name, std::uint16_t oscPort);

// The answer to GET `path` (the target up to its '?'; "" and a trailing
// slash name the same node as without) with `query`, the text after the '?'
// ("" when there is none): the node, one attribute of it (?TYPE, ?type=1,
// ...) or, at any path, HOST_INFO. The body points into `tree` or at static
// text.
OscQueryAnswer answerOscQuery(const OscQueryTree& tree, std::string_view path, std::string_view query);

}  // namespace tavo::remote
