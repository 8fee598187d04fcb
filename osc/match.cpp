// OSC address-pattern matching.
//
// Pattern and address are split at '/' and compared part by part. A part
// without wildcards is a plain comparison. Otherwise the pattern part is read
// token by token while keeping the set of positions in the address part that
// the tokens read so far can end at (a bit set). Each token costs O(address
// part) at most, so a match costs O(pattern x address part): no backtracking,
// whatever the pattern. Address parts up to 255 characters need no heap.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

#include "osc/match.hpp"

namespace tavo::osc {
namespace {

using Word = std::uint64_t;
constexpr std::size_t kWordBits = 64;

// Positions 0..n of an address part, twice: the set the tokens read so far
// reach, and the one being built from it for the next token.
class Reach {
 public:
  explicit Reach(std::size_t n) : n_(n), words_(n / kWordBits + 1) {
    Word* base = inline_.data();
    if (2 * words_ > inline_.size()) {
      heap_.assign(2 * words_, 0);
      base = heap_.data();
    }
    cur_ = base;
    next_ = base + words_;
    cur_[0] = 1;  // nothing read yet: at position 0
  }
  Reach(const Reach&) = delete;
  Reach& operator=(const Reach&) = delete;

  [[nodiscard]] bool has(std::size_t p) const { return (cur_[p / kWordBits] >> (p % kWordBits)) & 1; }
  [[nodiscard]] bool empty() const {
    return std::all_of(cur_, cur_ + words_, [](Word w) { return w == 0; });
  }

  // Calls f(p) for every reached position p, in order (the end of the part,
  // p == n, included).
  template <class F>
  void forEach(F f) const {
    for (std::size_t w = 0; w < words_; ++w) {
      for (Word bits = cur_[w]; bits != 0; bits &= bits - 1) {
        f(w * kWordBits + std::size_t(std::countr_zero(bits)));
      }
    }
  }

  void startNext() { std::fill(next_, next_ + words_, Word{0}); }
  void reachNext(std::size_t p) { next_[p / kWordBits] |= Word{1} << (p % kWordBits); }
  void advance() { std::swap(cur_, next_); }

  // '*': every position from the first one reached onwards.
  void starFromFirst() {
    std::size_t w = 0;
    while (w < words_ && cur_[w] == 0) ++w;
    if (w == words_) return;
    cur_[w] = ~Word{0} << std::countr_zero(cur_[w]);
    std::fill(cur_ + w + 1, cur_ + words_, ~Word{0});
    const std::size_t used = (n_ + 1) % kWordBits;  // keep positions <= n only
    if (used != 0) cur_[words_ - 1] &= (Word{1} << used) - 1;
  }

 private:
  std::size_t n_;
  std::size_t words_;
  std::array<Word, 8> inline_{};
  std::vector<Word> heap_;
  Word* cur_;
  Word* next_;
};

// The characters a "[...]" set accepts; `body` is what lies between the
// brackets. A leading '!' negates; "a-z" is a range; a '-' first or last is
// itself. A range written backwards ("z-a") covers the same characters.
class CharSet {
 public:
  explicit CharSet(std::string_view body) {
    bool negate = false;
    if (!body.empty() && body.front() == '!') {
      negate = true;
      body.remove_prefix(1);
    }
    for (std::size_t i = 0; i < body.size();) {
      const auto lo = static_cast<unsigned char>(body[i]);
      if (i + 2 < body.size() && body[i + 1] == '-') {
        const auto hi = static_cast<unsigned char>(body[i + 2]);
        for (unsigned c = std::min(lo, hi); c <= std::max(lo, hi); ++c) add(c);
        i += 3;
      } else {
        add(lo);
        ++i;
      }
    }
    if (negate) {
      for (Word& w : bits_) w = ~w;
    }
  }
  [[nodiscard]] bool has(char ch) const {
    const auto c = static_cast<unsigned char>(ch);
    return (bits_[c / kWordBits] >> (c % kWordBits)) & 1;
  }

 private:
  void add(unsigned c) { bits_[c / kWordBits] |= Word{1} << (c % kWordBits); }
  std::array<Word, 4> bits_{};
};

// One '/'-free pattern part against one address part.
bool matchPart(std::string_view pattern, std::string_view address) {
  if (pattern.find_first_of("?*[{") == std::string_view::npos) return pattern == address;

  Reach reach(address.size());
  auto step = [&](auto accepts) {  // one character that `accepts` takes
    reach.startNext();
    reach.forEach([&](std::size_t p) {
      if (p < address.size() && accepts(address[p])) reach.reachNext(p + 1);
    });
    reach.advance();
  };

  for (std::size_t i = 0; i < pattern.size();) {
    const char c = pattern[i];
    switch (c) {
      case '*':
        reach.starFromFirst();
        ++i;
        break;
      case '?':
        step([](char) { return true; });
        ++i;
        break;
      case '[': {
        const std::size_t close = pattern.find(']', i + 1);
        if (close == std::string_view::npos) return false;  // not well-formed
        const CharSet set(pattern.substr(i + 1, close - i - 1));
        step([&](char ch) { return set.has(ch); });
        i = close + 1;
        break;
      }
      case '{': {
        const std::size_t close = pattern.find('}', i + 1);
        if (close == std::string_view::npos) return false;  // not well-formed
        const std::string_view choices = pattern.substr(i + 1, close - i - 1);
        reach.startNext();
        reach.forEach([&](std::size_t p) {
          const std::string_view rest = address.substr(p);
          std::size_t from = 0;
          for (;;) {
            const std::size_t comma = std::min(choices.find(',', from), choices.size());
            const std::string_view choice = choices.substr(from, comma - from);
            if (rest.starts_with(choice)) reach.reachNext(p + choice.size());
            if (comma == choices.size()) break;
            from = comma + 1;
          }
        });
        reach.advance();
        i = close + 1;
        break;
      }
      default:
        step([c](char ch) { return ch == c; });
        ++i;
        break;
    }
    if (reach.empty()) return false;  // whatever follows, well-formed or not
  }
  return reach.has(address.size());
}

}  // namespace

bool matches(std::string_view pattern, std::string_view address) {
  for (;;) {
    const std::size_t pEnd = std::min(pattern.find('/'), pattern.size());
    const std::size_t aEnd = std::min(address.find('/'), address.size());
    if (!matchPart(pattern.substr(0, pEnd), address.substr(0, aEnd))) return false;
    const bool patternDone = pEnd == pattern.size();
    const bool addressDone = aEnd == address.size();
    if (patternDone || addressDone) return patternDone && addressDone;
    pattern.remove_prefix(pEnd + 1);
    address.remove_prefix(aEnd + 1);
  }
}

}  // namespace tavo::osc
