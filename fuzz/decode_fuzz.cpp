// Fuzz target: any bytes as one datagram. Whatever decode() accepts must be
// walkable without leaving the datagram, and must survive a round trip
// through the encoder unchanged.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "osc/packet.hpp"
#include "tests/support/osc_encode.hpp"

namespace {

using namespace tavo::osc;

// Aborts rather than exits, so that libFuzzer counts a broken rule as a crash and keeps the input
// that caused it.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "decode_fuzz: %s\n", what);
  std::abort();
}

// The half-open range of the datagram's bytes, against which a view's start and end are both
// checked. An empty view passes before its pointer is looked at, so it may point anywhere.
struct Within {
  const std::byte* begin;
  const std::byte* end;
  void check(const void* p, std::size_t n, const char* what) const {
    const auto* b = static_cast<const std::byte*>(p);
    if (n == 0) return;
    if (b < begin || b + n > end) fail(what);
  }
};

// Volatile, so the compiler must keep the store and with it the reads in touch(), whose sum
// nothing else uses.
volatile std::size_t sink;

// Reads every byte the views reach, so the sanitizers see any stray one.
void touch(const void* p, std::size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  std::size_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += b[i];
  sink = sink + sum;
}

std::vector<Argument> argumentsOf(const Message& m) { return {arguments(m).begin(), arguments(m).end()}; }

// Compares every field whatever the type, so the fields a type does not use must also come out
// equal from both decodes.
bool sameArguments(const std::vector<Argument>& a, const std::vector<Argument>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Argument& x = a[i];
    const Argument& y = b[i];
    if (x.type != y.type || x.i32 != y.i32 || x.i64 != y.i64 || x.time.raw != y.time.raw || x.text != y.text)
      return false;
    // Floats compared by their bits: NaNs must come back as they went.
    if (std::bit_cast<std::uint32_t>(x.f32) != std::bit_cast<std::uint32_t>(y.f32) ||
        std::bit_cast<std::uint64_t>(x.f64) != std::bit_cast<std::uint64_t>(y.f64))
      return false;
    // The sizes go first: this form of std::equal reads as many bytes from y as x has.
    if (x.blob.size() != y.blob.size() ||
        !std::equal(x.blob.begin(), x.blob.end(), y.blob.begin()))
      return false;
  }
  return true;
}

// The message built again from what was decoded decodes to the same thing.
void roundTrip(const Message& m, const std::vector<Argument>& args) {
  MessageBuilder b(m.address);
  for (const Argument& a : args) {
    // A type without a case here would add nothing to the rebuilt message, and the tag comparison
    // below would then fail.
    switch (a.type) {
      case Type::Int32: b.i(a.i32); break;
      case Type::Int64: b.h(a.i64); break;
      case Type::Float32: b.f(a.f32); break;
      case Type::Float64: b.d(a.f64); break;
      case Type::String: b.s(a.text); break;
      case Type::Blob: b.b(a.blob); break;
      case Type::True: b.T(); break;
      case Type::False: b.F(); break;
      case Type::Nil: b.N(); break;
      case Type::TimeTag: b.t(a.time); break;
    }
  }
  // Kept in a local because the decoded message holds views into these bytes, which must outlive
  // `r`.
  const Datagram again = b.bytes();
  auto r = decode(view(again));
  if (!r.ok() || !r.value() || r.value()->kind != Packet::Kind::Message) fail("re-encoded message does not decode");
  const Message& m2 = r.value()->message;
  if (m2.address != m.address || m2.tags != m.tags) fail("re-encoded message has another address or tags");
  if (!sameArguments(argumentsOf(m2), args)) fail("re-encoded message has other arguments");
}

void checkMessage(const Message& m, const Within& w) {
  // One byte more than the text, so that the byte after it is also inside the datagram: for "/ab",
  // four bytes are checked.
  w.check(m.address.data(), m.address.size() + 1, "address outside the datagram");
  w.check(m.tags.data(), m.tags.size(), "tags outside the datagram");
  w.check(m.data.data(), m.data.size(), "argument bytes outside the datagram");
  if (m.address.empty() || m.address.front() != '/') fail("message address without '/'");
  if (m.address.find('\0') != std::string_view::npos) fail("zero byte inside the address");
  const std::vector<Argument> args = argumentsOf(m);
  // Each tag must yield exactly one argument, so an iteration that stops early is caught here.
  if (args.size() != m.tags.size()) fail("argument count differs from the tags");
  for (const Argument& a : args) {
    if (a.type == Type::String) {
      w.check(a.text.data(), a.text.size() + 1, "string outside the datagram");
      touch(a.text.data(), a.text.size());
    }
    if (a.type == Type::Blob) {
      w.check(a.blob.data(), a.blob.size(), "blob outside the datagram");
      touch(a.blob.data(), a.blob.size());
    }
  }
  touch(m.data.data(), m.data.size());
  roundTrip(m, args);
}

}  // namespace

// decode() has three outcomes, handled in turn: an error, which must carry text; success without a
// packet; and a packet, which is walked.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes datagram(reinterpret_cast<const std::byte*>(data), size);
  auto r = decode(datagram);
  if (!r.ok()) {
    if (r.error().text.empty()) fail("failure without text");
    return 0;
  }
  if (!r.value()) {
    // Input may be passed over only if it is empty or starts with neither '/' nor '#': "hello" may
    // be, "/x" must give a packet or an error. The size test guards data[0].
    if (size > 0 && (data[0] == '/' || data[0] == '#')) fail("an OSC packet was passed over");
    return 0;
  }
  const Within w{datagram.data(), datagram.data() + datagram.size()};
  // Walk the bundle tree with an explicit stack: nesting may be thousands
  // deep.
  std::vector<Packet> todo{*r.value()};
  while (!todo.empty()) {
    // A copy, since the element is popped next and the pushes below may move the vector's storage
    // while p.bundle is still in use.
    const Packet p = todo.back();
    todo.pop_back();
    if (p.kind == Packet::Kind::Message) {
      checkMessage(p.message, w);
      continue;
    }
    // Checked before elements() walks these bytes. The bound is the whole datagram, even for a
    // nested bundle.
    w.check(p.bundle.elements.data(), p.bundle.elements.size(), "bundle elements outside the datagram");
    for (const Packet& e : elements(p.bundle)) todo.push_back(e);
  }
  return 0;
}
