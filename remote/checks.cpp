#include "remote/checks.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace tavo::remote {
namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.size() <= 5 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A small cursor over the body: JSON white space is space, tab, CR and LF.
struct Reader {
  std::string_view rest;

  void skipSpace() {
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\r' || rest[0] == '\n'))
      rest.remove_prefix(1);
  }
  bool take(char c) {
    skipSpace();
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  }
  // A string of printable ASCII without escapes; false for anything else.
  bool string(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t end = rest.find('"');
    if (end == std::string_view::npos) return false;
    out = rest.substr(0, end);
    if (!std::all_of(out.begin(), out.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; }))
      return false;
    rest.remove_prefix(end + 1);
    return true;
  }
};

Error malformed() { return Error{"malformed JSON: send {\"command\":\"NAME\"} or {\"code\":N}"}; }

}  // namespace

Result<Press> parseSendBody(std::string_view body) {
  Reader r{body};
  std::string_view key;
  if (!r.take('{') || !r.string(key) || !r.take(':')) return malformed();
  Press press = FreeCode{0};
  if (key == "command") {
    std::string_view name;
    if (!r.string(name)) return malformed();
    const Command* c = findCommand(name);
    if (c == nullptr) return Error{"unknown command: " + std::string(name)};
    press = c;
  } else if (key == "code") {
    r.skipSpace();
    const bool negative = !r.rest.empty() && r.rest[0] == '-';
    if (negative) r.rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < r.rest.size() && r.rest[digits] >= '0' && r.rest[digits] <= '9') ++digits;
    // JSON integers have no leading zeros; fractions and exponents are no codes.
    if (digits == 0 || (digits > 1 && r.rest[0] == '0')) return malformed();
    if (digits < r.rest.size() && (r.rest[digits] == '.' || r.rest[digits] == 'e' || r.rest[digits] == 'E'))
      return Error{"the code must be an integer from 0 to 4095"};
    std::int64_t value = 0;
    for (std::size_t i = 0; i < digits && value <= kMaxCode; ++i) value = value * 10 + (r.rest[i] - '0');
    if (negative || value > kMaxCode) return Error{"the code must be an integer from 0 to 4095"};
    r.rest.remove_prefix(digits);
    press = FreeCode{static_cast<std::int32_t>(value)};
  } else {
    return malformed();
  }
  if (!r.take('}')) return malformed();
  r.skipSpace();
  if (!r.rest.empty()) return malformed();
  return press;
}

bool hostAllowed(std::string_view host, std::string_view hostname) {
  std::string_view name = host;
  if (!name.empty() && name[0] == '[') {  // [IPv6] or [IPv6]:port
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view port = name.substr(close + 1);
    if (!port.empty() && !(port[0] == ':' && allDigits(port.substr(1)))) return false;
    const std::string literal(name.substr(1, close - 1));
    in6_addr a{};
    return ::inet_pton(AF_INET6, literal.c_str(), &a) == 1;
  }
  if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (!allDigits(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  if (name.empty()) return false;
  const std::string literal(name);
  in_addr a{};
  if (::inet_pton(AF_INET, literal.c_str(), &a) == 1) return true;
  if (name.back() == '.') name.remove_suffix(1);  // the absolute form of a name
  if (equalNoCase(name, "localhost")) return true;
  if (hostname.empty()) return false;
  if (equalNoCase(name, hostname)) return true;
  return name.size() == hostname.size() + 6 && equalNoCase(name.substr(0, hostname.size()), hostname) &&
         equalNoCase(name.substr(hostname.size()), ".local");
}

bool sameOrigin(std::string_view origin, std::string_view host) {
  std::string_view defaultPort;
  if (origin.size() > 7 && equalNoCase(origin.substr(0, 7), "http://")) {
    origin.remove_prefix(7);
    defaultPort = ":80";
  } else if (origin.size() > 8 && equalNoCase(origin.substr(0, 8), "https://")) {
    origin.remove_prefix(8);
    defaultPort = ":443";
  } else {
    return false;  // "null" and every other scheme
  }
  auto strip = [defaultPort](std::string_view s) {
    if (s.size() > defaultPort.size() && s.substr(s.size() - defaultPort.size()) == defaultPort)
      s.remove_suffix(defaultPort.size());
    return s;
  };
  return !host.empty() && equalNoCase(strip(origin), strip(host));
}

bool isJson(std::string_view contentType) {
  const std::size_t semicolon = contentType.find(';');
  std::string_view type = contentType.substr(0, semicolon);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return equalNoCase(type, "application/json");
}

}  // namespace tavo::remote
