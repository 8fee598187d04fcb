// Fuzz target: a pattern and an address, split from the input at its first
// zero byte (no zero byte: the input is the pattern, matched against every
// registered address). Short inputs are also judged against a plain
// definition of the pattern language, written for clarity, not speed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "osc/match.hpp"
#include "service/commands.hpp"
#include "service/service.hpp"

namespace {

using std::string_view;

// Pattern and address, both up to this long, are checked against the
// definition below.
constexpr std::size_t kJudged = 48;

// True when every '[' and '{' of every part has its closing bracket in the
// same part.
bool wellFormed(string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '[' && p[i] != '{') continue;
    const char close = p[i] == '[' ? ']' : '}';
    const std::size_t j = p.find(close, i + 1);
    const std::size_t slash = p.find('/', i + 1);
    if (j == string_view::npos || slash < j) return false;
    i = j;
  }
  return true;
}

// Whether "[body]" accepts `ch`: a leading '!' negates, "x-y" is a range in
// either direction, a '-' first or last stands for itself.
bool inSet(string_view body, unsigned char ch) {
  bool negate = false;
  if (!body.empty() && body.front() == '!') {
    negate = true;
    body.remove_prefix(1);
  }
  bool in = false;
  for (std::size_t i = 0; i < body.size();) {
    const auto lo = static_cast<unsigned char>(body[i]);
    if (i + 2 < body.size() && body[i + 1] == '-') {
      const auto hi = static_cast<unsigned char>(body[i + 2]);
      if ((lo <= ch && ch <= hi) || (hi <= ch && ch <= lo)) in = true;
      i += 3;
    } else {
      if (ch == lo) in = true;
      ++i;
    }
  }
  return in != negate;
}

// The definition, by recursion on the pattern, with every (pattern, address)
// position pair decided once.
struct Definition {
  string_view p, a;
  std::vector<signed char> memo;  // -1 unknown, else the answer

  Definition(string_view pattern, string_view address)
      : p(pattern), a(address), memo((pattern.size() + 1) * (address.size() + 1), -1) {}

  bool at(std::size_t i, std::size_t j) {
    signed char& m = memo[i * (a.size() + 1) + j];
    if (m < 0) m = decide(i, j) ? 1 : 0;
    return m == 1;
  }

  bool decide(std::size_t i, std::size_t j) {
    if (i == p.size()) return j == a.size();
    const char c = p[i];
    const bool more = j < a.size();
    switch (c) {
      case '*':  // any run, not across a '/'
        for (std::size_t k = j;; ++k) {
          if (at(i + 1, k)) return true;
          if (k == a.size() || a[k] == '/') return false;
        }
      case '?':
        return more && a[j] != '/' && at(i + 1, j + 1);
      case '[': {
        const std::size_t close = p.find(']', i + 1);
        return more && a[j] != '/' && inSet(p.substr(i + 1, close - i - 1), static_cast<unsigned char>(a[j])) &&
               at(close + 1, j + 1);
      }
      case '{': {
        const std::size_t close = p.find('}', i + 1);
        const string_view body = p.substr(i + 1, close - i - 1);
        for (std::size_t from = 0;;) {
          const std::size_t comma = std::min(body.find(',', from), body.size());
          const string_view choice = body.substr(from, comma - from);
          if (a.substr(j).starts_with(choice) && at(close + 1, j + choice.size())) return true;
          if (comma == body.size()) return false;
          from = comma + 1;
        }
      }
      default:
        return more && a[j] == c && at(i + 1, j + 1);
    }
  }
};

bool defined(string_view pattern, string_view address) {
  if (!wellFormed(pattern)) return false;
  return Definition(pattern, address).at(0, 0);
}

void judge(string_view pattern, string_view address) {
  const bool got = tavo::osc::matches(pattern, address);
  if (pattern.size() > kJudged || address.size() > kJudged) return;
  if (got != defined(pattern, address)) {
    std::fprintf(stderr, "match_fuzz: matches(\"%.*s\", \"%.*s\") = %d, the definition says %d\n",
                 static_cast<int>(pattern.size()), pattern.data(), static_cast<int>(address.size()), address.data(),
                 got, !got);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t zero = input.find('\0');
  if (zero != string_view::npos) {
    judge(input.substr(0, zero), input.substr(zero + 1));
    return 0;
  }
  for (const tavo::NamedCode& row : tavo::kNamedCodes) judge(input, row.address);
  judge(input, tavo::kCodeAddress);
  judge(input, tavo::kHaltAddress);
  return 0;
}
