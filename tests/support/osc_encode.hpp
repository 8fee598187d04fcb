#pragma once
// Builds OSC 1.0 datagrams. The service itself only receives; this is for the
// project's own sender tool, the tests, the fuzz seeds and the benchmarks.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "osc/packet.hpp"

namespace tavo::osc {

using Datagram = std::vector<std::byte>;

// A message under construction: each call appends one argument and its tag.
struct MessageBuilder {
  std::string address;
  std::string tags = ",";
  Datagram data;

  explicit MessageBuilder(std::string_view addr) : address(addr) {}
  MessageBuilder& i(std::int32_t v);
  MessageBuilder& h(std::int64_t v);
  MessageBuilder& f(float v);
  MessageBuilder& d(double v);
  MessageBuilder& s(std::string_view v);
  MessageBuilder& b(std::span<const std::byte> v);
  MessageBuilder& T();
  MessageBuilder& F();
  MessageBuilder& N();
  MessageBuilder& t(TimeTag v);
  [[nodiscard]] Datagram bytes() const;  // address, tag string, arguments
};

// "#bundle", the time tag, then each element as its 32-bit size and its bytes.
Datagram bundle(TimeTag time, std::initializer_list<Datagram> elements);
Datagram bundle(TimeTag time, std::span<const Datagram> elements);

// Appends `s`, its zero byte and the padding to a multiple of 4.
void appendString(Datagram& out, std::string_view s);
void appendInt32(Datagram& out, std::int32_t v);  // big-endian
void appendUint64(Datagram& out, std::uint64_t v);

inline Bytes view(const Datagram& d) { return Bytes(d.data(), d.size()); }

}  // namespace tavo::osc
