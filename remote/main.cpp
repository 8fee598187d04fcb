// tavo-amp-remote: the amplifier's remote control as a web page. Serves one
// page and a small JSON API over HTTP (port 9138 by default) and turns each
// press into one OSC message to tavo-amp (127.0.0.1:9137 by default). Beside
// it, on a listener of its own (TCP 9137), the commands as an OSCQuery tree
// for OSC apps, read-only.

#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/ending.hpp"
#include "remote/checks.hpp"
#include "remote/commands.hpp"
#include "remote/http_server.hpp"
#include "remote/osc_client.hpp"
#include "remote/oscquery.hpp"
#include "remote/page.hpp"

namespace {

using namespace tavo::remote;

constexpr const char* kUsage =
    "usage: tavo-amp-remote [--listen ADDR:PORT] [--osc HOST:PORT] [--oscquery ADDR:PORT]\n"
    "Serves the amplifier's remote control as a web page and sends each press\n"
    "to tavo-amp as one OSC message.\n"
    "  --listen ADDR:PORT  where the page is served (default [::]:9138, IPv4 and\n"
    "                      IPv6; 0.0.0.0:9138 where there is no IPv6)\n"
    "  --osc HOST:PORT     where tavo-amp listens (default 127.0.0.1:9137)\n"
    "  --oscquery ADDR:PORT  where OSC apps read the commands, OSCQuery (default\n"
    "                      [::]:9137; 0.0.0.0:9137 where there is no IPv6)\n"
    "  --help              show this help\n";

std::string jsonError(const std::string& text) {
  std::string out = "{\"error\":\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"}\n";
}

Response refuse(int status, const std::string& text) {
  Response res;
  res.status = status;
  res.set("Content-Type", "application/json");
  res.body = jsonError(text);
  return res;
}

Response json(std::string body) {
  Response res;
  res.set("Content-Type", "application/json");
  res.body = std::move(body);
  return res;
}

std::string hostname() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

// The page's files: a GET (or HEAD) of each path answers with its file.
const PageFile* pageFile(std::string_view path) {
  for (const PageFile& f : kPageFiles)
    if (f.path == path) return &f;
  return nullptr;
}

// The API's paths and the one method each takes (GET includes HEAD).
struct Route {
  const char* path;
  const char* method;
};
constexpr std::array<Route, 3> kRoutes = {
    {{"/api/commands", "GET"}, {"/api/status", "GET"}, {"/api/send", "POST"}}};

// A press waits at most this long from its request's first byte to its
// datagram; past it the page has given up (it waits 4 s for an answer and
// then tells the user there is no connection), so it is refused, unsent.
constexpr auto kPressWait = std::chrono::seconds(3);

Response press(const Request& req, const OscTarget& osc) {
  const tavo::Result<Press> press = parseSendBody(req.body);
  if (!press) return refuse(400, press.error().text);
  std::string datagram;
  if (const auto* c = std::get_if<const Command*>(&press.value())) {
    datagram = (*c)->codeArgument ? oscMessage((*c)->address, (*c)->code) : oscMessage((*c)->address);
  } else {
    datagram = oscMessage(kCodeAddress, std::get<FreeCode>(press.value()).code);
  }
  if (Clock::now() - req.firstByte > kPressWait)
    return refuse(408, "the press came too late to be sent (more than 3 s after its request began)");
  const SendResult sent = send(osc, datagram);
  switch (sent.outcome) {
    case SendOutcome::Sent: {
      Response res;
      res.status = 204;
      return res;
    }
    case SendOutcome::NotListening:
      return refuse(503, "tavo-amp is not running (nothing listens on " + osc.text + ")");
    case SendOutcome::Failed:
      break;
  }
  return refuse(502, sent.reason);
}

Response status(const OscTarget& osc) {
  const SendResult probed = send(osc, kProbe);
  if (probed.outcome == SendOutcome::Failed) return refuse(502, probed.reason);
  return json(probed.outcome == SendOutcome::Sent ? R"({"service":"listening"})" "\n"
                                                  : R"({"service":"not listening"})" "\n");
}

// Every request: the host it names, then the path and method, then for a
// press where it comes from and what it carries, and last its answer.
Response answer(const Request& req, const OscTarget& osc) {
  if (!hostAllowed(req.header("Host"), hostname()))
    return refuse(421, "this remote answers only to its own addresses and host names");
  const bool read = req.method == "GET" || req.method == "HEAD";
  if (const PageFile* file = pageFile(req.path)) {
    if (!read) {
      Response res = refuse(405, "use GET");
      res.set("Allow", "GET, HEAD");
      return res;
    }
    Response res;
    res.set("Content-Type", std::string(file->contentType));
    // The page's script and style are inline; nothing else may load but its
    // own manifest and icons, and no other site may frame it (a frame could
    // trick a visitor into presses).
    res.set("Content-Security-Policy",
            "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
            "connect-src 'self'; img-src 'self' data:; manifest-src 'self'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'");
    res.set("X-Frame-Options", "DENY");
    res.body = std::string(file->body);
    return res;
  }
  const Route* route = nullptr;
  for (const Route& r : kRoutes)
    if (req.path == r.path) route = &r;
  if (route == nullptr) return refuse(404, "no such page");
  const bool get = std::strcmp(route->method, "GET") == 0;
  if (get ? !read : req.method != route->method) {
    Response res = refuse(405, std::string("use ") + route->method);
    res.set("Allow", get ? "GET, HEAD" : route->method);
    return res;
  }
  if (get) return req.path == "/api/status" ? status(osc) : json(commandsJson());
  if (req.hasHeader("Origin") && !sameOrigin(req.header("Origin"), req.header("Host")))
    return refuse(403, "presses are taken only from this remote's own page");
  if (!isJson(req.header("Content-Type"))) return refuse(415, "send Content-Type: application/json");
  return press(req, osc);
}

// Headers on every answer of the remote's own site.
Response withDefaults(Response res) {
  res.set("Cache-Control", "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  return res;
}

// The OSCQuery listener: the tree, read-only. It changes nothing, so any
// site may read it (Access-Control-Allow-Origin: *, on this listener only);
// the Host rule still keeps rebound names out.
Response answerTree(const Request& req, const OscQueryTree& tree) {
  Response res;
  if (!hostAllowed(req.header("Host"), hostname())) {
    res = refuse(421, "this remote answers only to its own addresses and host names");
  } else if (req.method != "GET" && req.method != "HEAD") {
    res = refuse(405, "use GET");
    res.set("Allow", "GET, HEAD");
  } else {
    const OscQueryAnswer a = answerOscQuery(tree, req.path, req.query);
    res.status = a.status;
    if (a.status != 204) res.set("Content-Type", "application/json");
    res.body = std::string(a.body);
  }
  res.set("Access-Control-Allow-Origin", "*");
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

// The UDP port OSC apps are told to send to: the service's.
std::uint16_t portOf(const OscTarget& t) {
  if (t.addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&t.addr)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&t.addr)->sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::string osc = "127.0.0.1:9137";
  std::string oscquery;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const std::string& name, std::string& out) {
      if (a == name && i + 1 < argc) {
        out = argv[++i];
        return true;
      }
      if (a.size() > name.size() + 1 && a.compare(0, name.size() + 1, name + "=") == 0) {
        out = a.substr(name.size() + 1);
        return true;
      }
      return false;
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (!value("--listen", listen) && !value("--osc", osc) && !value("--oscquery", oscquery)) {
      std::fprintf(stderr, "tavo-amp-remote: unknown option or missing value: %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }

  tavo::Result<OscTarget> target = parseOscTarget(osc);
  if (!target) tavo::fatal(target.error().text);
  tavo::Result<Listener> listener = listenOn(listen);
  if (!listener) tavo::fatal(listener.error().text);
  tavo::Result<Listener> treeListener = listenOn(oscquery, "[::]:9137", "--oscquery");
  if (!treeListener) tavo::fatal(treeListener.error().text);

  const OscTarget service = target.value();
  std::printf("tavo-amp-remote: serving http://%s/, sending to tavo-amp at %s, OSCQuery on http://%s/\n",
              listener.value().text.c_str(), service.text.c_str(), treeListener.value().text.c_str());
  std::fflush(stdout);
  std::vector<Site> sites;
  sites.push_back({std::move(listener.value()), [service](const Request& req) { return withDefaults(answer(req, service)); }});
  // Built once: every answer is a lookup.
  auto tree = std::make_shared<const OscQueryTree>(buildOscQueryTree(oscQueryName(hostname()), portOf(service)));
  sites.push_back({std::move(treeListener.value()), [tree](const Request& req) { return answerTree(req, *tree); }});
  serve(sites, ServerLimits{});
}
