// OSC 1.0 packet decoding.
//
// decode() checks every byte range a later walk will touch, nested bundles
// included, so the argument walk (inline in packet.hpp) and the element walk
// below can read without checks. Failure texts
// (they end up in the service's log line):
//   "EOF"                 the data ends before a string's zero byte or its
//                         padding, before a number, or before a blob's
//                         padding; also an empty datagram or bundle element
//   "unexpected EOF"      the data ends inside a number (time tags and blob
//                         lengths included, and a bundle element's size)
//   "unsupported type tag string <tags>"     tag string not starting with ','
//   "unsupported type tag: <c>"              a tag we do not accept
//   "readBlob: invalid blob length <n>"      0, negative, or past the data
//   "invalid bundle start tag: <s>"          a '#' packet that is not "#bundle"
//   "unsupported OSC packet type: only Bundle and Message are supported"
//                         a bundle element starting with neither '/' nor '#'
// The datagram's own bytes in these texts (<tags>, <c>, <s>) are escaped, as
// the texts reach a log: printable ASCII stays as it is, a backslash is
// written "\\" and every other byte "\xNN" (two lower-case hex digits), so
// a line feed or a terminal control sequence can neither start a forged log
// line nor be forged itself; a quoted string is cut after 64 bytes, then
// "...".
//
// Nothing recurses: nested bundles are validated with an explicit stack whose
// depth is bounded by the datagram's size (each level costs at least 20 bytes).

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "osc/packet.hpp"

namespace tavo::osc {
namespace {

constexpr std::string_view kBundleTag = "#bundle";
constexpr std::size_t kBundleHeader = 16;  // "#bundle\0" and the time tag

using detail::load32;
using detail::load64;

// A blob of `len` bytes with its padding.
constexpr std::size_t padded(std::size_t len) { return (len + 3) & ~std::size_t{3}; }

enum class Fault : std::uint8_t {
  None,
  Eof,
  UnexpectedEof,
  TagString,
  Tag,
  BlobLength,
  BundleTag,
  ElementType,
};

// What went wrong, with the detail its text needs. Kept cheap so the
// success path never builds a string.
struct Problem {
  Fault fault = Fault::None;
  std::string_view text;    // TagString, BundleTag
  std::int32_t number = 0;  // BlobLength
  char tag = 0;             // Tag
};

constexpr std::size_t kQuotedBytes = 64;

// Appends byte `c` as the log may show it.
void appendEscaped(std::string& out, char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u == '\\') {
    out += "\\\\";
  } else if (u >= 0x20 && u <= 0x7e) {
    out += c;
  } else {
    constexpr std::string_view kHex = "0123456789abcdef";
    out += "\\x";
    out += kHex[u >> 4];
    out += kHex[u & 0xf];
  }
}

// `prefix`, then the datagram's bytes `s` escaped and cut.
std::string quoted(std::string_view prefix, std::string_view s) {
  std::string out(prefix);
  for (const char c : s.substr(0, kQuotedBytes)) appendEscaped(out, c);
  if (s.size() > kQuotedBytes) out += "...";
  return out;
}

Error toError(const Problem& p) {
  switch (p.fault) {
    case Fault::UnexpectedEof:
      return Error{"unexpected EOF"};
    case Fault::TagString:
      return Error{quoted("unsupported type tag string ", p.text)};
    case Fault::Tag:
      return Error{quoted("unsupported type tag: ", std::string_view(&p.tag, 1))};
    case Fault::BlobLength:
      return Error{"readBlob: invalid blob length " + std::to_string(p.number)};
    case Fault::BundleTag:
      return Error{quoted("invalid bundle start tag: ", p.text)};
    case Fault::ElementType:
      return Error{"unsupported OSC packet type: only Bundle and Message are supported"};
    case Fault::None:
    case Fault::Eof:
      break;
  }
  return Error{"EOF"};
}

// Checked reads over data[pos, end).
struct Cursor {
  const std::byte* data;
  std::size_t pos;
  std::size_t end;

  [[nodiscard]] std::size_t left() const { return end - pos; }

  // Room for an n-byte number: "EOF" when nothing is left, "unexpected EOF"
  // when only part of it is.
  [[gnu::always_inline]] bool need(std::size_t n, Problem& p) const {
    if (left() >= n) return true;
    p.fault = left() == 0 ? Fault::Eof : Fault::UnexpectedEof;
    return false;
  }

  // A string: its characters, a zero byte and zero padding to a multiple
  // of 4. The first zero byte is found in 4-byte steps, as the block holding
  // it must be whole anyway; a missing zero byte or padding is "EOF".
  [[gnu::always_inline]] bool string(std::string_view& out, Problem& p) {
    const std::byte* start = data + pos;
    const std::size_t n = left();
    for (std::size_t at = 0; at + 4 <= n; at += 4) {
      std::uint32_t block;
      std::memcpy(&block, start + at, 4);
      if (((block - 0x01010101u) & ~block & 0x80808080u) == 0) continue;  // no zero byte in it
      std::size_t len = at;
      while (start[len] != std::byte{0}) ++len;
      out = std::string_view(reinterpret_cast<const char*>(start), len);
      pos += at + 4;
      return true;
    }
    p.fault = Fault::Eof;
    return false;
  }
};

// Checks the arguments `tags` describe, starting at c.pos; on success c.pos is
// just past the last one.
[[gnu::always_inline]] inline bool checkArguments(std::string_view tags, Cursor& c, Problem& p) {
  for (const char tag : tags) {
    switch (tag) {
      case 'i':
      case 'f':
        if (!c.need(4, p)) return false;
        c.pos += 4;
        break;
      case 'h':
      case 'd':
      case 't':
        if (!c.need(8, p)) return false;
        c.pos += 8;
        break;
      case 's': {
        std::string_view ignored;
        if (!c.string(ignored, p)) return false;
        break;
      }
      case 'b': {
        if (!c.need(4, p)) return false;
        const auto len = std::int32_t(load32(c.data + c.pos));
        c.pos += 4;
        if (len <= 0 || std::size_t(len) > c.left()) {
          p.fault = Fault::BlobLength;
          p.number = len;
          return false;
        }
        if (padded(std::size_t(len)) > c.left()) {  // the padding is missing
          p.fault = Fault::Eof;
          return false;
        }
        c.pos += padded(std::size_t(len));
        break;
      }
      case 'T':
      case 'F':
      case 'N':
        break;
      default:
        p.fault = Fault::Tag;
        p.tag = tag;
        return false;
    }
  }
  return true;
}

// A message in data[c.pos, c.end): address, tag string, arguments. Bytes after
// the last argument are ignored.
[[gnu::always_inline]] inline bool parseMessage(Cursor c, Message& out, Problem& p) {
  std::string_view address;
  std::string_view tags;
  if (!c.string(address, p) || !c.string(tags, p)) return false;
  if (!tags.empty()) {
    if (tags.front() != ',') {
      p.fault = Fault::TagString;
      p.text = tags;
      return false;
    }
    tags.remove_prefix(1);
  }
  const std::size_t start = c.pos;
  if (!checkArguments(tags, c, p)) return false;
  out.address = address;
  out.tags = tags;
  out.data = Bytes(c.data + start, c.pos - start);
  return true;
}

// "#bundle" and the time tag; on success c.pos is at the first element.
bool parseBundleHeader(Cursor& c, TimeTag& time, Problem& p) {
  std::string_view tag;
  if (!c.string(tag, p)) return false;
  if (tag != kBundleTag) {
    p.fault = Fault::BundleTag;
    p.text = tag;
    return false;
  }
  if (!c.need(8, p)) return false;
  time.raw = load64(c.data + c.pos);
  c.pos += 8;
  return true;
}

// Where the element whose size field is at `pos` lies: its size, with a
// negative size counted as 0 and one past `end` as the rest.
struct Span {
  std::size_t begin;
  std::size_t end;
};
inline Span elementAt(const std::byte* data, std::size_t pos, std::size_t end) {
  const auto size = std::int32_t(load32(data + pos));
  const std::size_t begin = pos + 4;
  const std::size_t left = end - begin;
  const std::size_t n = size < 0 ? 0 : std::min(std::size_t(size), left);
  return Span{begin, begin + n};
}

// The end offsets of the bundles being validated, innermost last. Shallow
// bundles stay in the inline part; only deep nesting reaches the heap.
class EndStack {
 public:
  void push(std::size_t end) {
    if (size_ < inline_.size()) {
      inline_[size_] = end;
    } else {
      spill_.push_back(end);
    }
    ++size_;
  }
  std::size_t pop() {
    --size_;
    if (size_ < inline_.size()) return inline_[size_];
    const std::size_t end = spill_.back();
    spill_.pop_back();
    return end;
  }
  [[nodiscard]] bool empty() const { return size_ == 0; }

 private:
  std::array<std::size_t, 32> inline_;  // no need to clear: only pushed slots are read
  std::vector<std::size_t> spill_;
  std::size_t size_ = 0;
};

// Validates every element of the bundle whose elements lie in data[pos, end).
bool checkElements(const std::byte* data, std::size_t pos, std::size_t end, Problem& p) {
  EndStack outer;
  for (;;) {
    if (pos == end) {
      if (outer.empty()) return true;
      end = outer.pop();  // the inner bundle ended where its element did
      continue;
    }
    if (end - pos < 4) {
      p.fault = Fault::UnexpectedEof;
      return false;
    }
    const Span e = elementAt(data, pos, end);
    if (e.begin == e.end) {
      p.fault = Fault::Eof;
      return false;
    }
    Cursor c{data, e.begin, e.end};
    switch (char(data[e.begin])) {
      case '/': {
        Message ignored;
        if (!parseMessage(c, ignored, p)) return false;
        pos = e.end;
        break;
      }
      case '#': {
        TimeTag ignored;
        if (!parseBundleHeader(c, ignored, p)) return false;
        outer.push(end);
        pos = c.pos;
        end = e.end;
        break;
      }
      default:
        p.fault = Fault::ElementType;
        return false;
    }
  }
}

}  // namespace

Result<std::optional<Packet>> decode(Bytes datagram) {
  if (datagram.empty()) return Error{"EOF"};
  Problem p;
  Packet packet;
  Cursor c{datagram.data(), 0, datagram.size()};
  switch (char(datagram[0])) {
    case '/':
      packet.kind = Packet::Kind::Message;
      if (!parseMessage(c, packet.message, p)) return toError(p);
      break;
    case '#':
      packet.kind = Packet::Kind::Bundle;
      if (!parseBundleHeader(c, packet.bundle.time, p) ||
          !checkElements(c.data, c.pos, c.end, p)) {
        return toError(p);
      }
      packet.bundle.elements = datagram.subspan(c.pos);
      break;
    default:
      return std::optional<Packet>{};
  }
  return std::optional<Packet>{packet};
}

// ---- walking a validated bundle --------------------------------------------

ElementIterator::ElementIterator(const Bundle& b) : data_(b.elements) { load(); }

ElementIterator Elements::end() const {
  ElementIterator it;
  it.offset_ = bundle.elements.size();
  return it;
}

ElementIterator& ElementIterator::operator++() {
  offset_ = next_;
  load();
  return *this;
}

void ElementIterator::load() {
  if (offset_ >= data_.size()) return;
  const Span e = elementAt(data_.data(), offset_, data_.size());
  next_ = e.end;
  const Bytes bytes = data_.subspan(e.begin, e.end - e.begin);
  current_ = Packet{};
  if (char(bytes[0]) == '#') {
    current_.kind = Packet::Kind::Bundle;
    current_.bundle.time.raw = load64(bytes.data() + 8);
    current_.bundle.elements = bytes.subspan(kBundleHeader);
  } else {
    // Validated already, so this only finds the views again.
    Problem ignored;
    current_.kind = Packet::Kind::Message;
    parseMessage(Cursor{bytes.data(), 0, bytes.size()}, current_.message, ignored);
  }
}

}  // namespace tavo::osc
