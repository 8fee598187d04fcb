// OSC 1.0 datagram building (for the sender tool, tests, fuzz seeds and
// benchmarks). Writes exactly what it is given: a tag string set by hand or a
// zero-length blob goes out as is, which is how tests build bad datagrams.

#include "tests/support/osc_encode.hpp"

#include <bit>

namespace tavo::osc {
namespace {

// Writes the most significant byte first: the byte cast keeps the low eight bits of each shifted
// value, so 0x01020304 goes out as 01 02 03 04.
void appendUint32(Datagram& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(std::byte(v >> shift));
}

}  // namespace

void appendString(Datagram& out, std::string_view s) {
  // Padding is counted from this string's own start, so the string takes a multiple of 4 bytes
  // whatever `out` already holds.
  const std::size_t start = out.size();
  for (const char c : s) out.push_back(std::byte(c));
  // The zero byte goes in before the padding is counted: "abc" takes 4 bytes, "abcd" takes 8 and
  // an empty string 4.
  out.push_back(std::byte{0});
  while ((out.size() - start) % 4 != 0) out.push_back(std::byte{0});
}

void appendInt32(Datagram& out, std::int32_t v) { appendUint32(out, std::uint32_t(v)); }

void appendUint64(Datagram& out, std::uint64_t v) {
  appendUint32(out, std::uint32_t(v >> 32));
  appendUint32(out, std::uint32_t(v));
}

MessageBuilder& MessageBuilder::i(std::int32_t v) {
  tags += 'i';
  appendInt32(data, v);
  return *this;
}

MessageBuilder& MessageBuilder::h(std::int64_t v) {
  tags += 'h';
  appendUint64(data, std::uint64_t(v));
  return *this;
}

MessageBuilder& MessageBuilder::f(float v) {
  tags += 'f';
  // The bit pattern is sent, not a converted number: 1.5 goes out as 0x3fc00000, where a numeric
  // cast would send 1.
  appendUint32(data, std::bit_cast<std::uint32_t>(v));
  return *this;
}

MessageBuilder& MessageBuilder::d(double v) {
  tags += 'd';
  appendUint64(data, std::bit_cast<std::uint64_t>(v));
  return *this;
}

MessageBuilder& MessageBuilder::s(std::string_view v) {
  tags += 's';
  appendString(data, v);
  return *this;
}

MessageBuilder& MessageBuilder::b(std::span<const std::byte> v) {
  tags += 'b';
  // The size sent leaves out the padding, so a reader can tell data from filler.
  appendInt32(data, std::int32_t(v.size()));
  data.insert(data.end(), v.begin(), v.end());
  // The outer % 4 keeps a full block from gaining four extra bytes: 5 bytes get 3 of padding, 8
  // get none.
  data.insert(data.end(), (4 - v.size() % 4) % 4, std::byte{0});
  return *this;
}

MessageBuilder& MessageBuilder::T() {
  // T, F and N are whole in their tag; adding bytes to `data` would shift the arguments after
  // them.
  tags += 'T';
  return *this;
}

MessageBuilder& MessageBuilder::F() {
  tags += 'F';
  return *this;
}

MessageBuilder& MessageBuilder::N() {
  tags += 'N';
  return *this;
}

MessageBuilder& MessageBuilder::t(TimeTag v) {
  tags += 't';
  appendUint64(data, v.raw);
  return *this;
}

Datagram MessageBuilder::bytes() const {
  Datagram out;
  // The 8 is the most that two strings can gain, each up to 4 bytes of zero and padding.
  out.reserve(address.size() + tags.size() + data.size() + 8);
  appendString(out, address);
  appendString(out, tags);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Datagram bundle(TimeTag time, std::initializer_list<Datagram> elements) {
  // The explicit span selects the other overload; the list's array outlives this call, so the view
  // stays valid.
  return bundle(time, std::span<const Datagram>(elements.begin(), elements.size()));
}

Datagram bundle(TimeTag time, std::span<const Datagram> elements) {
  Datagram out;
  appendString(out, "#bundle");
  appendUint64(out, time.raw);
  for (const Datagram& e : elements) {
    // An element may itself be the result of bundle(), which is how bundles nest.
    appendInt32(out, std::int32_t(e.size()));
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

}  // namespace tavo::osc
