// OSC address-pattern matching.
//
// Without braces, a pattern is a run of one-character tokens (a literal, '?'
// or a "[...]" set) and stars, and is matched in one pass: on a mismatch,
// the last star of the current part takes one more character and the pass
// resumes after that star. Only the last star ever needs to: any earlier one
// could only shift tokens it already found a place for. A star never takes
// a '/', and once a '/' of the pattern meets one of the address, the parts
// before it are settled for good. That costs O(pattern x address part) at
// worst and is linear in the usual cases, with no memory. Runs of plain
// characters are compared a word at a time, and the longer searches (for a
// set's ']', a choice's ',' or '}', a run of '?', a star's next character)
// look at a word at a time too.
//
// Braces give choices of different lengths, which one resume point cannot
// cover. A group that ends its part with no star before it is still decided
// in the same pass (one choice must be the rest of the address part). Any
// other group sends the match, from the start of that part on, part by part:
// a part with braces is read token by token while keeping the set of
// positions in the address part that the tokens read so far can end at (a
// bit set), again O(pattern x address part). The set is one machine word for
// parts under 64 characters, a word array (on the heap past 255) otherwise.

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "osc/match.hpp"

namespace tavo::osc {
namespace {

using Word = std::uint64_t;
constexpr std::size_t kWordBits = 64;

// Eight characters at a time, in a word: flags are the high bits of bytes.
constexpr Word kLow7 = 0x7f7f7f7f7f7f7f7f;
constexpr Word kHigh = ~kLow7;
constexpr Word spread(char c) { return Word{0x0101010101010101} * static_cast<unsigned char>(c); }
// The bytes of x that are not zero (no carry crosses a byte).
constexpr Word nonZero(Word x) { return (((x & kLow7) + kLow7) | x) & kHigh; }
// The bytes of w that are one of `cs`.
template <class... Chars>
constexpr Word bytesOf(Word w, Chars... cs) {
  return kHigh & ~(nonZero(w ^ spread(cs)) & ...);
}
inline Word load8(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// The m < 8 characters at p as a word, as load8 would place them, with zero
// bytes after them. Reads the 8 - m characters before p, which must exist.
inline Word loadEnd(const char* p, std::size_t m) {
  const Word w = load8(p + m - 8);
  const unsigned unused = 8 * unsigned(8 - m);
  if constexpr (std::endian::native == std::endian::little) {
    return w >> unused;
  } else {
    return w << unused;
  }
}
// Flags by memory order: the index of the first and of the last flagged
// byte, the flags without the first one, the flags (or bytes) of the first
// k < 8 bytes only.
inline std::size_t firstFlagged(Word flags) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::size_t(std::countr_zero(flags)) / 8;
  } else {
    return std::size_t(std::countl_zero(flags)) / 8;
  }
}
inline std::size_t lastFlagged(Word flags) {
  if constexpr (std::endian::native == std::endian::little) {
    return std::size_t(63 - std::countl_zero(flags)) / 8;
  } else {
    return 7 - std::size_t(std::countr_zero(flags)) / 8;
  }
}
inline Word withoutFirst(Word flags) {
  if constexpr (std::endian::native == std::endian::little) {
    return flags & (flags - 1);
  } else {
    return flags & ~(Word{1} << (63 - std::countl_zero(flags)));
  }
}
inline Word flaggedBefore(Word flags, std::size_t k) {
  if constexpr (std::endian::native == std::endian::little) {
    return flags & ((Word{1} << (8 * k)) - 1);
  } else {
    return flags & ~(~Word{0} >> (8 * k));
  }
}

// Calls visit(i) for each position i >= from of s that holds one of
// `stops`, in order, until it returns true; returns that position, or
// s.size(). A word at a time; the last few characters through the word that
// ends where s ends (one at a time when all of s is shorter than a word).
template <class Visit, class... Stops>
inline std::size_t scan(std::string_view s, std::size_t from, Visit visit, Stops... stops) {
  const char* d = s.data();
  const std::size_t n = s.size();
  constexpr std::size_t kNone = std::string_view::npos;
  auto visitWord = [&](Word flags, std::size_t base) {
    for (; flags != 0; flags = withoutFirst(flags)) {
      if (const std::size_t i = base + firstFlagged(flags); visit(i)) return i;
    }
    return kNone;
  };
  for (; from + 8 <= n; from += 8) {
    if (const std::size_t i = visitWord(bytesOf(load8(d + from), stops...), from); i != kNone) return i;
  }
  if (from < n && n >= 8) {
    const Word flags = flaggedBefore(bytesOf(loadEnd(d + from, n - from), stops...), n - from);
    if (const std::size_t i = visitWord(flags, from); i != kNone) return i;
  } else {
    for (; from < n; ++from) {
      if (((s[from] == stops) || ...) && visit(from)) return from;
    }
  }
  return n;
}

// The first position at or after `from` where s holds a character that
// `flags` (for a word) and `stop` (for one character) pick, or s.size(): the
// same walk as scan(), stopping at the first one.
template <class Flags, class Stop>
inline std::size_t findFirst(std::string_view s, std::size_t from, Flags flags, Stop stop) {
  const char* d = s.data();
  const std::size_t n = s.size();
  for (; from + 8 <= n; from += 8) {
    if (const Word f = flags(load8(d + from)); f != 0) return from + firstFlagged(f);
  }
  if (from == n) return n;
  if (n >= 8) {
    const Word f = flaggedBefore(flags(loadEnd(d + from, n - from)), n - from);
    return f != 0 ? from + firstFlagged(f) : n;
  }
  while (from < n && !stop(s[from])) ++from;
  return from;
}
// The first position at or after `from` that holds one of `stops`.
template <class... Stops>
inline std::size_t findAny(std::string_view s, std::size_t from, Stops... stops) {
  return findFirst(
      s, from, [=](Word w) { return bytesOf(w, stops...); }, [=](char c) { return ((c == stops) || ...); });
}
// The first position at or after `from` that holds anything but `c`.
inline std::size_t findOther(std::string_view s, std::size_t from, char c) {
  return findFirst(
      s, from, [=](Word w) { return nonZero(w ^ spread(c)); }, [=](char x) { return x != c; });
}

// Where the "[...]" set opened at pattern[open] closes, or npos when it does
// not close within its part.
std::size_t setClose(std::string_view pattern, std::size_t open) {
  const std::size_t close = findAny(pattern, open + 1, ']', '/');
  return close < pattern.size() && pattern[close] == ']' ? close : std::string_view::npos;
}

// The "[...]" set opened at pattern[open], read in one pass: where it
// closes (npos when it does not close within its part) and whether it
// accepts `ch`. A leading '!' negates, "a-z" is a range (written backwards,
// "z-a", it covers the same characters), and a '-' first or last is itself.
struct SetRead {
  std::size_t close;
  bool accepts;
};
SetRead readSet(std::string_view pattern, std::size_t open, char ch) {
  const std::size_t n = pattern.size();
  const auto c = static_cast<unsigned char>(ch);
  std::size_t i = open + 1;
  const bool negate = i < n && pattern[i] == '!';
  if (negate) ++i;
  bool in = false;
  while (i < n && pattern[i] != '/') {
    const auto lo = static_cast<unsigned char>(pattern[i]);
    if (lo == ']') return {i, in != negate};
    if (i + 2 < n && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      const auto hi = static_cast<unsigned char>(pattern[i + 2]);
      if (hi == '/') break;
      in = in || (c >= std::min(lo, hi) && c <= std::max(lo, hi));
      i += 3;
    } else {
      in = in || c == lo;
      ++i;
    }
  }
  return {std::string_view::npos, false};
}

// Where the one-character token at pattern[i] ends (the part was checked to
// be well-formed).
inline std::size_t tokenEnd(std::string_view pattern, std::size_t i) {
  return pattern[i] == '[' ? setClose(pattern, i) + 1 : i + 1;
}

// Reads the one-character token at pattern[i] (a literal, '?' or a set, never
// '*'), says whether it accepts `ch`, and moves i past it. The part was
// checked to be well-formed.
inline bool tokenAccepts(std::string_view pattern, std::size_t& i, char ch) {
  const char t = pattern[i];
  if (t == '?') {
    ++i;
    return true;
  }
  if (t == '[') {
    const SetRead set = readSet(pattern, i, ch);
    i = set.close + 1;
    return set.accepts;
  }
  ++i;
  return t == ch;
}

enum class Outcome { NoMatch, Match, Braces };

// A table of the characters in `chars`.
constexpr std::array<bool, 256> charTable(std::string_view chars, bool in) {
  std::array<bool, 256> table{};
  table.fill(!in);
  for (const char c : chars) table[static_cast<unsigned char>(c)] = in;
  return table;
}
// Characters that are neither a wildcard nor '/': each matches itself.
constexpr auto kPlain = charTable("?*[{/", false);
constexpr bool isPlain(char c) { return kPlain[static_cast<unsigned char>(c)]; }
// Whether x and y are the same text: inline, as they are mostly short.
inline bool sameText(std::string_view x, std::string_view y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// The one-pass match of a pattern (or of one part) without braces. Stops
// with Braces at the first '{' it reads, with the part it is in starting at
// pattern[partP] and address[partA] (all parts before it matched).
Outcome glob(std::string_view pattern, std::string_view address, std::size_t& partP, std::size_t& partA) {
  constexpr std::size_t kNone = std::string_view::npos;
  const std::size_t pn = pattern.size();
  const std::size_t an = address.size();
  std::size_t p = 0;
  std::size_t a = 0;
  std::size_t starP = kNone;  // where to resume after the current part's last star
  std::size_t starA = 0;      // and the address position that star has reached
  partP = 0;
  partA = 0;
  for (;;) {
    // Runs of characters that match themselves, a word at a time first. The
    // word where the run ends (at a difference or a wildcard) takes it to
    // that byte; what is left of a run near the end, one at a time.
    while (p + 8 <= pn && a + 8 <= an) {
      const Word w = load8(pattern.data() + p);
      const Word diff = w ^ load8(address.data() + a);
      // A difference in the first half of the word (a '/' before a star,
      // say): the loop below is quicker for so few.
      if (flaggedBefore(diff, 4) != 0) break;
      const Word stops = nonZero(diff) | bytesOf(w, '?', '*', '[', '{');
      const std::size_t k = stops != 0 ? firstFlagged(stops) : 8;
      if (Word slashes = bytesOf(w, '/'); slashes != 0) {
        if (k < 8) slashes = flaggedBefore(slashes, k);
        if (slashes != 0) {
          starP = kNone;  // the parts so far are settled
          partP = p + lastFlagged(slashes) + 1;
          partA = a + lastFlagged(slashes) + 1;
        }
      }
      p += k;
      a += k;
      if (k < 8) break;
    }
    while (p < pn && a < an && pattern[p] == address[a]) {
      if (!isPlain(pattern[p])) {
        if (pattern[p] != '/') break;  // a wildcard, even one the address also has
        starP = kNone;                 // the parts so far are settled
        partP = p + 1;
        partA = a + 1;
      }
      ++p;
      ++a;
    }
    if (p < pn) {
      const char t = pattern[p];
      if (t == '*') {
        do ++p;
        while (p < pn && pattern[p] == '*');
        if (p == pn || pattern[p] == '/') {
          // A star that ends its part takes the rest of it, and nothing
          // after this can be mended by moving a star of this part.
          // Address parts are mostly short: one character at a time.
          while (a < an && address[a] != '/') ++a;
          starP = kNone;
        } else {
          starP = p;
          starA = a;
        }
        continue;
      }
      if (t == '{') {
        // A group that ends its part, with no star before it in the part,
        // needs one of its choices to be the rest of the address part: that
        // is decided here, in the same pass that finds the group's end.
        const std::size_t end = findAny(address, a, '/');
        const std::string_view rest = address.substr(a, end - a);
        bool found = false;
        std::size_t from = p + 1;  // where the choice being read starts
        const std::size_t close = scan(
            pattern, from,
            [&](std::size_t i) {
              found = found || sameText(pattern.substr(from, i - from), rest);
              from = i + 1;
              return pattern[i] != ',';
            },
            ',', '}', '/');
        if (close == pn || pattern[close] == '/') return Outcome::NoMatch;  // not well-formed
        if (starP != kNone || (close + 1 < pn && pattern[close + 1] != '/')) return Outcome::Braces;
        if (!found) return Outcome::NoMatch;
        p = close + 1;
        a = end;
        continue;
      }
      if (a < an) {
        const char ch = address[a];
        if (t == '?') {
          if (ch != '/') {
            // A run of '?' takes as many characters, up to a '/': one at a
            // time, or a word at a time once it is eight long.
            if (p + 8 <= pn && load8(pattern.data() + p) == spread('?')) {
              const std::size_t run = std::min(findOther(pattern, p, '?') - p, an - a);
              const std::size_t taken = findAny(address.substr(0, a + run), a, '/') - a;
              p += taken;
              a += taken;
              continue;
            }
            do {
              ++p;
              ++a;
            } while (p < pn && pattern[p] == '?' && a < an && address[a] != '/');
            continue;
          }
        } else if (t == '[') {
          const SetRead set = readSet(pattern, p, ch);
          if (set.close == kNone) return Outcome::NoMatch;  // not well-formed
          if (ch != '/' && set.accepts) {
            p = set.close + 1;
            ++a;
            continue;
          }
        }
      }
    } else if (a == an) {
      return Outcome::Match;
    }
    // A mismatch, or one side ended first: the last star takes one more
    // character, and when a plain character follows the star, all of them
    // up to where that character next appears.
    if (starP == kNone || starA == an || address[starA] == '/') return Outcome::NoMatch;
    ++starA;
    const char next = pattern[starP];
    if (isPlain(next)) starA = findAny(address, starA, next, '/');
    a = starA;
    p = starP;
  }
}

// The positions 0..n (n < 64) of an address part that are reached, as one
// word, and the set being built from it for the next token.
class ShortReach {
 public:
  explicit ShortReach(std::size_t n) : all_((Word{2} << n) - 1) {}

  [[nodiscard]] bool has(std::size_t p) const { return (cur_ >> p) & 1; }
  [[nodiscard]] bool empty() const { return cur_ == 0; }
  template <class F>
  void forEach(F f) const {  // every reached position, in order
    for (Word bits = cur_; bits != 0; bits &= bits - 1) f(std::size_t(std::countr_zero(bits)));
  }
  void startNext() { next_ = 0; }
  void reachNext(std::size_t p) { next_ |= Word{1} << p; }
  void advance() { cur_ = next_; }
  void starFromFirst() {  // '*': every position from the first one reached on
    if (cur_ != 0) cur_ = (~Word{0} << std::countr_zero(cur_)) & all_;
  }

 private:
  Word all_;
  Word cur_ = 1;  // nothing read yet: at position 0
  Word next_ = 0;
};

// The same for parts of any length.
class LongReach {
 public:
  explicit LongReach(std::size_t n) : n_(n), words_(n / kWordBits + 1) {
    Word* base = inline_.data();
    if (2 * words_ > inline_.size()) {
      heap_.assign(2 * words_, 0);
      base = heap_.data();
    }
    cur_ = base;
    next_ = base + words_;
    cur_[0] = 1;
  }
  LongReach(const LongReach&) = delete;
  LongReach& operator=(const LongReach&) = delete;

  [[nodiscard]] bool has(std::size_t p) const { return (cur_[p / kWordBits] >> (p % kWordBits)) & 1; }
  [[nodiscard]] bool empty() const {
    return std::all_of(cur_, cur_ + words_, [](Word w) { return w == 0; });
  }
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

// A part with braces, by the set of reachable positions.
template <class Reach>
bool matchBracePart(std::string_view pattern, std::string_view address) {
  const std::size_t n = address.size();
  Reach reach(n);
  for (std::size_t i = 0; i < pattern.size();) {
    switch (pattern[i]) {
      case '*':
        reach.starFromFirst();
        ++i;
        break;
      case '{': {
        std::size_t close = i + 1;
        while (close < pattern.size() && pattern[close] != '}') ++close;
        if (close == pattern.size()) return false;  // not well-formed
        reach.startNext();
        reach.forEach([&](std::size_t p) {
          // Each comma-separated choice in pattern(i, close), against address[p...].
          std::size_t at = p;
          bool fits = true;
          for (std::size_t k = i + 1;; ++k) {
            if (k == close || pattern[k] == ',') {
              if (fits) reach.reachNext(at);
              if (k == close) break;
              at = p;
              fits = true;
            } else if (fits) {
              fits = at < n && address[at] == pattern[k];
              ++at;
            }
          }
        });
        reach.advance();
        i = close + 1;
        break;
      }
      default: {
        if (pattern[i] == '[' && setClose(pattern, i) == std::string_view::npos) return false;
        const std::size_t token = i;
        reach.startNext();
        reach.forEach([&](std::size_t p) {
          std::size_t j = token;
          if (p < n && tokenAccepts(pattern, j, address[p])) reach.reachNext(p + 1);
        });
        reach.advance();
        i = tokenEnd(pattern, i);
        break;
      }
    }
    if (reach.empty()) return false;  // whatever follows, well-formed or not
  }
  return reach.has(n);
}

// Part by part, from a part boundary on, for patterns with braces.
bool matchParts(std::string_view pattern, std::string_view address) {
  for (;;) {
    std::size_t pEnd = 0;
    bool braces = false;
    for (; pEnd < pattern.size() && pattern[pEnd] != '/'; ++pEnd) braces = braces || pattern[pEnd] == '{';
    std::size_t aEnd = 0;
    while (aEnd < address.size() && address[aEnd] != '/') ++aEnd;
    const std::string_view p = pattern.substr(0, pEnd);
    const std::string_view a = address.substr(0, aEnd);
    bool same;
    if (braces) {
      same = a.size() < kWordBits ? matchBracePart<ShortReach>(p, a) : matchBracePart<LongReach>(p, a);
    } else {
      std::size_t unusedP = 0;
      std::size_t unusedA = 0;
      same = glob(p, a, unusedP, unusedA) == Outcome::Match;
    }
    if (!same) return false;
    const bool patternDone = pEnd == pattern.size();
    const bool addressDone = aEnd == address.size();
    if (patternDone || addressDone) return patternDone && addressDone;
    pattern.remove_prefix(pEnd + 1);
    address.remove_prefix(aEnd + 1);
  }
}

}  // namespace

bool matches(std::string_view pattern, std::string_view address) {
  std::size_t partP = 0;
  std::size_t partA = 0;
  switch (glob(pattern, address, partP, partA)) {
    case Outcome::Match:
      return true;
    case Outcome::NoMatch:
      return false;
    case Outcome::Braces:
      break;
  }
  return matchParts(pattern.substr(partP), address.substr(partA));
}

}  // namespace tavo::osc
