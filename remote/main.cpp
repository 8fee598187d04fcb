// tavo-amp-remote: the amplifier's remote control as a web page. Serves one
// page and a small JSON API over HTTP (port 9138 by default) and turns each
// press into one OSC message to tavo-amp (127.0.0.1:9137 by default).

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "common/ending.hpp"
#include "remote/checks.hpp"
#include "remote/commands.hpp"
#include "remote/http_server.hpp"
#include "remote/osc_client.hpp"
#include "remote/page.hpp"

namespace {

using namespace tavo::remote;

constexpr const char* kUsage =
    "usage: tavo-amp-remote [--listen ADDR:PORT] [--osc HOST:PORT]\n"
    "Serves the amplifier's remote control as a web page and sends each press\n"
    "to tavo-amp as one OSC message.\n"
    "  --listen ADDR:PORT  where the page is served (default [::]:9138, IPv4 and\n"
    "                      IPv6; 0.0.0.0:9138 where there is no IPv6)\n"
    "  --osc HOST:PORT     where tavo-amp listens (default 127.0.0.1:9137)\n"
    "  --help              show this help\n";

std::string jsonError(const std::string& text) {
  std::string out = "{\"error\":\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"}\n";
}

void refuse(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(jsonError(text), "application/json");
}

std::string hostname() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

// The paths served and the one method each takes (GET includes HEAD).
struct Route {
  const char* path;
  const char* method;
};
constexpr std::array<Route, 4> kRoutes = {
    {{"/", "GET"}, {"/api/commands", "GET"}, {"/api/status", "GET"}, {"/api/send", "POST"}}};

// Every request passes here before its body is read: the host it names,
// then the path and method, then for a press where it comes from and what
// it carries.
httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
  using R = httplib::Server::HandlerResponse;
  if (!hostAllowed(req.get_header_value("Host"), hostname())) {
    refuse(res, 421, "this remote answers only to its own addresses and host names");
    return R::Handled;
  }
  const Route* route = nullptr;
  for (const Route& r : kRoutes)
    if (req.path == r.path) route = &r;
  if (route == nullptr) {
    refuse(res, 404, "no such page");
    return R::Handled;
  }
  const bool get = std::strcmp(route->method, "GET") == 0;
  if (req.method != route->method && !(get && req.method == "HEAD")) {
    res.set_header("Allow", get ? "GET, HEAD" : route->method);
    refuse(res, 405, std::string("use ") + route->method);
    return R::Handled;
  }
  if (!get) {
    if (req.has_header("Origin") && !sameOrigin(req.get_header_value("Origin"), req.get_header_value("Host"))) {
      refuse(res, 403, "presses are taken only from this remote's own page");
      return R::Handled;
    }
    if (!isJson(req.get_header_value("Content-Type"))) {
      refuse(res, 415, "send Content-Type: application/json");
      return R::Handled;
    }
  }
  return R::Unhandled;
}

void addRoutes(Router& router, const OscTarget& osc) {
  router.set_pre_routing_handler(screen);
  router.set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"}});
  router.Get("/", [](const httplib::Request&, httplib::Response& res) {
    // The page's script and style are inline; nothing else may load, and no
    // other site may frame it (a frame could trick a visitor into presses).
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                   "frame-ancestors 'none'");
    res.set_header("X-Frame-Options", "DENY");
    res.set_content(kPage.data(), kPage.size(), "text/html; charset=utf-8");
  });
  router.Get("/api/commands", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(commandsJson(), "application/json");
  });
  router.Get("/api/status", [&osc](const httplib::Request&, httplib::Response& res) {
    const SendResult probed = send(osc, kProbe);
    if (probed.outcome == SendOutcome::Failed) return refuse(res, 502, probed.reason);
    res.set_content(probed.outcome == SendOutcome::Sent ? R"({"service":"listening"})" "\n"
                                                        : R"({"service":"not listening"})" "\n",
                    "application/json");
  });
  router.Post("/api/send", [&osc](const httplib::Request& req, httplib::Response& res) {
    const tavo::Result<Press> press = parseSendBody(req.body);
    if (!press) return refuse(res, 400, press.error().text);
    std::string datagram;
    if (const auto* c = std::get_if<const Command*>(&press.value())) {
      datagram = (*c)->codeArgument ? oscMessage((*c)->address, (*c)->code) : oscMessage((*c)->address);
    } else {
      datagram = oscMessage(kCodeAddress, std::get<FreeCode>(press.value()).code);
    }
    const SendResult sent = send(osc, datagram);
    switch (sent.outcome) {
      case SendOutcome::Sent:
        res.status = 204;
        return;
      case SendOutcome::NotListening:
        return refuse(res, 503, "tavo-amp is not running (nothing listens on " + osc.text + ")");
      case SendOutcome::Failed:
        return refuse(res, 502, sent.reason);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen;
  std::string osc = "127.0.0.1:9137";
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
    if (!value("--listen", listen) && !value("--osc", osc)) {
      std::fprintf(stderr, "tavo-amp-remote: unknown option or missing value: %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }

  tavo::Result<OscTarget> target = parseOscTarget(osc);
  if (!target) tavo::fatal(target.error().text);
  tavo::Result<Listener> listener = listenOn(listen);
  if (!listener) tavo::fatal(listener.error().text);

  Router router;
  addRoutes(router, target.value());
  std::printf("tavo-amp-remote: serving http://%s/, sending to tavo-amp at %s\n", listener.value().text.c_str(),
              target.value().text.c_str());
  std::fflush(stdout);
  serve(listener.value(), router, ServerLimits{});
}
