#include "remote/checks.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

#include <nlohmann/json.hpp>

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

Error malformed() { return Error{"malformed JSON: send {\"command\":\"NAME\"} or {\"code\":N}"}; }
Error outOfRange() { return Error{"the code must be an integer from 0 to 4095"}; }

// What a body held, event by event from nlohmann-json's parser: one object
// with one key and one plain value, or else it is malformed. The parser
// reads the syntax (strings, numbers, white space, UTF-8, nothing after the
// end); this reads the shape, and stops the parser at the first event that
// does not fit it.
struct SendBodyShape final : nlohmann::json_sax<nlohmann::json> {
  enum class Step { Object, Key, Value, End, Done } step = Step::Object;
  enum class Number { None, Unsigned, Negative, Fraction } number = Number::None;
  bool isCommand = false;
  std::string name;               // {"command":...}
  std::uint64_t code = 0;         // {"code":...}, when unsigned

  bool fits(Step at, Step next) {
    if (step != at) return false;
    step = next;
    return true;
  }
  bool value(bool ok) { return ok && fits(Step::Value, Step::End); }

  bool start_object(std::size_t) override { return fits(Step::Object, Step::Key); }
  bool key(string_t& k) override {
    isCommand = k == "command";
    return (isCommand || k == "code") && fits(Step::Key, Step::Value);
  }
  bool string(string_t& s) override {
    name = s;
    return value(isCommand);
  }
  bool number_unsigned(number_unsigned_t n) override {
    code = n;
    number = Number::Unsigned;
    return value(!isCommand);
  }
  // Negative integers, -0 among them, and numbers with a fraction or an
  // exponent: read to the end (the body must still be well formed), then
  // refused as no code.
  bool number_integer(number_integer_t) override {
    number = Number::Negative;
    return value(!isCommand);
  }
  bool number_float(number_float_t, const string_t&) override {
    number = Number::Fraction;
    return value(!isCommand);
  }
  bool end_object() override { return fits(Step::End, Step::Done); }
  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

}  // namespace

Result<Press> parseSendBody(std::string_view body) {
  // No escapes: no name or key needs one, and a name is taken as it is
  // written (a backslash can stand nowhere else in valid JSON). No zero
  // byte either, which can stand nowhere in JSON and which the parser would
  // take for the end of the text.
  if (body.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos) return malformed();
  SendBodyShape shape;
  if (!nlohmann::json::sax_parse(body.begin(), body.end(), &shape) || shape.step != SendBodyShape::Step::Done)
    return malformed();
  if (shape.isCommand) {
    // Printable ASCII only, as every name is.
    if (!std::all_of(shape.name.begin(), shape.name.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
      return malformed();
    const Command* c = findCommand(shape.name);
    if (c == nullptr) return Error{"unknown command: " + shape.name};
    return Press{c};
  }
  if (shape.number != SendBodyShape::Number::Unsigned || shape.code > static_cast<std::uint64_t>(kMaxCode))
    return outOfRange();
  return Press{FreeCode{static_cast<std::int32_t>(shape.code)}};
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
