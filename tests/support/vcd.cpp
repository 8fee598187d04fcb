// A Value Change Dump is a stream of whitespace-separated tokens: header
// sections "$keyword ... $end" up to "$enddefinitions $end", then timestamps
// "#<n>" and value changes ("0!", "b1 !", "r0.5 !") in any line layout.

#include "tests/support/vcd.hpp"

#include <charconv>
#include <cstddef>
#include <limits>
#include <string>

namespace tavo::gpio {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The record's tokens, one at a time.
struct Tokens {
  std::string_view text;
  std::size_t pos = 0;

  // The next token, or an empty view at the end.
  std::string_view next() {
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !isSpace(text[pos])) ++pos;
    return text.substr(start, pos - start);
  }
};

// A token as an error text may quote it: cut, and printable only.
std::string shown(std::string_view token) {
  constexpr std::size_t kShown = 40;
  std::string out;
  for (const char c : token.substr(0, kShown)) out += (c >= 0x21 && c <= 0x7e) ? c : '?';
  if (token.size() > kShown) out += "...";
  return "\"" + out + "\"";
}

// The tokens of a section up to its "$end" (not included).
Result<std::vector<std::string_view>> section(Tokens& in, std::string_view keyword) {
  std::vector<std::string_view> body;
  for (std::string_view t = in.next(); t != "$end"; t = in.next()) {
    if (t.empty()) return Error{std::string(keyword) + " without its $end"};
    body.push_back(t);
  }
  return body;
}

bool parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// How a time in the record's units becomes microseconds: divided by
// `factor` (units per microsecond) when `divide`, else multiplied by it.
struct Timescale {
  std::int64_t factor = 1;
  bool divide = false;
};

// "1us", "1 us", "10 ns", "100ms", ...
Result<Timescale> parseTimescale(const std::vector<std::string_view>& body) {
  std::string joined;
  for (std::string_view t : body) joined += t;
  std::size_t digits = 0;
  while (digits < joined.size() && joined[digits] >= '0' && joined[digits] <= '9') ++digits;
  const std::string_view number = std::string_view(joined).substr(0, digits);
  const std::string_view unit = std::string_view(joined).substr(digits);
  std::int64_t n = 0;
  if ((number != "1" && number != "10" && number != "100") || !parseInt(number, n))
    return Error{"unsupported $timescale " + shown(joined)};
  struct Unit {
    std::string_view name;
    std::int64_t perUs;  // units per microsecond (> 1) or, negated, microseconds per unit
  };
  constexpr Unit kUnits[] = {{"s", -1'000'000}, {"ms", -1'000}, {"us", -1}, {"ns", 1'000}, {"ps", 1'000'000},
                             {"fs", 1'000'000'000}};
  for (const Unit& u : kUnits) {
    if (u.name != unit) continue;
    if (u.perUs < 0) return Timescale{-u.perUs * n, false};
    return Timescale{u.perUs / n, true};
  }
  return Error{"unsupported $timescale " + shown(joined)};
}

struct Var {
  std::string_view id;
  std::string_view name;
  std::int64_t width;
};

}  // namespace

Result<std::vector<Change>> readVcd(std::string_view text, std::string_view wire) {
  Tokens in{text};
  Timescale scale;
  std::vector<Var> vars;

  // -- the header
  for (;;) {
    const std::string_view t = in.next();
    if (t.empty()) return Error{"no $enddefinitions"};
    if (t.front() != '$') return Error{"unexpected " + shown(t) + " in the header"};
    Result<std::vector<std::string_view>> body = section(in, t);
    if (!body) return body.error();
    const std::vector<std::string_view>& b = body.value();
    if (t == "$enddefinitions") break;
    if (t == "$timescale") {
      Result<Timescale> s = parseTimescale(b);
      if (!s) return s.error();
      scale = s.value();
    } else if (t == "$var") {
      // $var <type> <width> <id> <name> [<bit range>] $end
      std::int64_t width = 0;
      if (b.size() < 4 || b.size() > 5 || !parseInt(b[1], width) || width < 1)
        return Error{"bad $var section: " + shown(b.empty() ? t : b[0])};
      vars.push_back({b[2], b[3], width});
    }
    // $date, $version, $comment, $scope, $upscope and sections of other
    // writers carry nothing the changes need.
  }

  // -- the wire
  const Var* chosen = nullptr;
  for (const Var& v : vars) {
    const bool wanted = wire.empty() ? vars.size() == 1 || v.name == "line26" : v.name == wire;
    if (wanted && chosen == nullptr) chosen = &v;
  }
  if (chosen == nullptr) {
    if (vars.empty()) return Error{"no wire defined"};
    return Error{wire.empty() ? std::to_string(vars.size()) + " wires and none named line26"
                              : "no wire named " + shown(wire)};
  }
  if (chosen->width != 1) return Error{"wire " + shown(chosen->name) + " is not 1 bit wide"};
  const auto declared = [&vars](std::string_view id) {
    for (const Var& v : vars)
      if (v.id == id) return true;
    return false;
  };

  // -- the changes
  std::vector<Change> changes;
  std::int64_t now = 0;
  bool haveTime = false;
  for (std::string_view t = in.next(); !t.empty(); t = in.next()) {
    const char c = t.front();
    if (c == '#') {
      std::int64_t units = 0;
      if (!parseInt(t.substr(1), units) || units < 0) return Error{"bad time " + shown(t)};
      if (!scale.divide && units > std::numeric_limits<std::int64_t>::max() / scale.factor)
        return Error{"time out of range " + shown(t)};
      const std::int64_t us = scale.divide ? units / scale.factor : units * scale.factor;
      if (haveTime && us < now) return Error{"time goes back at " + shown(t)};
      now = us;
      haveTime = true;
      continue;
    }
    if (c == '$') {
      if (t == "$dumpvars" || t == "$dumpon" || t == "$dumpoff" || t == "$dumpall" || t == "$end") continue;
      if (t == "$comment") {
        Result<std::vector<std::string_view>> skipped = section(in, t);
        if (!skipped) return skipped.error();
        continue;
      }
      return Error{"unexpected " + shown(t) + " among the changes"};
    }
    char value = 0;
    std::string_view id;
    switch (c) {
      case '0':
      case '1':
        value = c;
        id = t.substr(1);
        break;
      case 'x':
      case 'X':
      case 'z':
      case 'Z':
        value = 'x';
        id = t.substr(1);
        break;
      case 'b':
      case 'B':
      case 'r':
      case 'R': {
        id = in.next();
        if (id.empty()) return Error{"change " + shown(t) + " without its wire"};
        if (id == chosen->id) {
          const std::string_view bits = t.substr(1);
          if (c == 'r' || c == 'R' || bits.empty()) return Error{"bad change " + shown(t) + " of the 1-bit wire"};
          const char last = bits.back();  // the wire's one bit
          if (last == '0' || last == '1') value = last;
          else if (last == 'x' || last == 'X' || last == 'z' || last == 'Z') value = 'x';
          else return Error{"bad change " + shown(t) + " of the 1-bit wire"};
        }
        break;
      }
      default:
        return Error{"unexpected " + shown(t) + " among the changes"};
    }
    if (id.empty()) return Error{"change " + shown(t) + " without its wire"};
    if (!declared(id)) return Error{"change " + shown(t) + " of a wire never declared"};
    if (id != chosen->id || value == 0) continue;
    changes.push_back(Change{now, value});
  }
  return changes;
}

}  // namespace tavo::gpio
