// Decoding datagrams: the project's decoder beside liblo's deserializer, on
// the same bytes, in the same run.
//
// Each side does the work a receiver needs before it can act on a message:
// ours decodes (which validates every byte range) and walks every argument;
// liblo's lo_message_deserialise validates, copies the message and builds
// its argument array, which is then walked the same way and freed. A bundle
// is taken apart element by element for liblo, as its server does, with
// each element deserialised in turn.

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/paired.hpp"
#include "osc/packet.hpp"
#include "tests/support/osc_encode.hpp"

#if TAVO_HAVE_LIBLO
#include <lo/lo_lowlevel.h>
#endif

namespace {

using tavo::osc::Datagram;
using tavo::osc::MessageBuilder;

// The name ends up in the names of both benchmarks, so one entry always yields a pair timed on
// identical bytes.
struct Case {
  std::string name;
  Datagram bytes;
};

// Fills a blob with a fixed pattern, so each run decodes the same bytes. The conversion to
// std::byte keeps the low eight bits: index 0 gives 7, index 9 gives 286, stored as 30. As 31 is
// odd, the pattern repeats only after 256 bytes.
std::vector<std::byte> filled(std::size_t n) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::byte(i * 31 + 7);
  return v;
}

std::vector<Case> cases() {
  std::vector<Case> t;
  t.push_back({"float", MessageBuilder("/tavo/amp/vol/up").f(1.0F).bytes()});
  t.push_back({"code-int", MessageBuilder("/tavo/amp/code").i(0x2B0).bytes()});
  // T, F and N add only a letter to the tag string and no argument data, so this case also covers
  // arguments that occupy no bytes of their own.
  t.push_back({"every-tag", MessageBuilder("/tavo/amp/every/tag")
                                .i(-7)
                                .h(1LL << 40)
                                .f(0.5F)
                                .d(2.25)
                                .s("a string argument")
                                .b(filled(12))
                                .T()
                                .F()
                                .N()
                                .t(tavo::osc::TimeTag{0x83AA7E8000000000ULL})
                                .bytes()});
  {
    const char* addresses[] = {"/tavo/amp/input/tape", "/tavo/amp/input/md",    "/tavo/amp/input/cd",
                               "/tavo/amp/input/cdr",  "/tavo/amp/input/dvd",   "/tavo/amp/vol/up",
                               "/tavo/amp/vol/down",   "/tavo/amp/code"};
    std::vector<Datagram> elements;
    for (const char* a : addresses) elements.push_back(MessageBuilder(a).f(1.0F).bytes());
    // The loop gave this last address a float too. Replacing it leaves seven float messages and
    // one integer message in the bundle.
    elements.back() = MessageBuilder("/tavo/amp/code").i(0x1A2).bytes();
    t.push_back({"bundle-8", tavo::osc::bundle(tavo::osc::TimeTag{1}, elements)});
  }
  // 61,440 bytes of blob, which with address, tags and length still fits one UDP datagram. Both
  // walks read only the blob's size, so the payload weighs on the decoding side alone.
  t.push_back({"blob-60k", MessageBuilder("/tavo/amp/blob").b(filled(std::size_t{60} * 1024)).bytes()});
  return t;
}

// What both sides take from an argument, so that neither walk is optimised away.
std::uint64_t touchOurs(const tavo::osc::Argument& a) {
  using tavo::osc::Type;
  // The casts mirror those in walkLiblo, so change both together. A negative integer wraps: -7
  // adds 4294967289. A floating value must truncate into the unsigned 64-bit range, since the
  // conversion is undefined otherwise; the table's 0.5 and 2.25 add 0 and 2.
  switch (a.type) {
    case Type::Int32: return static_cast<std::uint32_t>(a.i32);
    case Type::Int64: return static_cast<std::uint64_t>(a.i64);
    case Type::Float32: return static_cast<std::uint64_t>(a.f32);
    case Type::Float64: return static_cast<std::uint64_t>(a.f64);
    // The emptiness test comes before text[0], which must not be read from an empty text. "a
    // string argument" adds 17 for its length and 97 for its first letter, 114 in all.
    case Type::String: return a.text.size() + static_cast<unsigned char>(a.text.empty() ? 0 : a.text[0]);
    case Type::Blob: return a.blob.size();
    case Type::TimeTag: return a.time.raw;
    case Type::True: return 1;
    case Type::False:
    case Type::Nil: return 0;
  }
  return 0;
}

// Starting from the address length keeps a message whose arguments add nothing, such as a lone
// Nil, apart from the 0 that means rejected. The "float" case gives 16 + 1 = 17.
std::uint64_t walkOurs(const tavo::osc::Message& m) {
  std::uint64_t sum = m.address.size();
  for (const tavo::osc::Argument& a : tavo::osc::arguments(m)) sum += touchOurs(a);
  return sum;
}

// Decodes and walks one datagram; 0 when it did not decode.
std::uint64_t ours(const Datagram& d) {
  auto r = tavo::osc::decode(tavo::osc::view(d));
  // There are two ways to have no packet, an error or a result holding an empty value. Both must
  // be ruled out before the dereference below.
  if (!r || !r.value()) return 0;
  const tavo::osc::Packet& p = *r.value();
  if (p.kind == tavo::osc::Packet::Kind::Message) return walkOurs(p.message);
  // Starts at 1 so that a valid bundle without elements does not look rejected. Only messages
  // directly inside the bundle are walked; a nested bundle adds nothing.
  std::uint64_t sum = 1;
  for (const tavo::osc::Packet& e : tavo::osc::elements(p.bundle)) {
    if (e.kind == tavo::osc::Packet::Kind::Message) sum += walkOurs(e.message);
  }
  return sum;
}

void benchOurs(benchmark::State& state, const Datagram& d) {
  // One untimed trial run. Without it a rejected datagram would be timed on its early return and
  // look very fast.
  if (ours(d) == 0) {
    state.SkipWithError("our decoder rejected the datagram");
    return;
  }
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(ours(d));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

#if TAVO_HAVE_LIBLO

// The type string and the argument array run in parallel, one letter for each entry, and both
// belong to the message, so this must finish before the message is freed. Letters without a case,
// F and N among them, add 0, as in touchOurs.
std::uint64_t walkLiblo(lo_message m) {
  const int argc = lo_message_get_argc(m);
  lo_arg** argv = lo_message_get_argv(m);
  const char* types = lo_message_get_types(m);
  std::uint64_t sum = 0;
  for (int i = 0; i < argc; ++i) {
    const lo_arg* a = argv[i];
    switch (types[i]) {
      case 'i': sum += static_cast<std::uint32_t>(a->i); break;
      case 'h': sum += static_cast<std::uint64_t>(a->h); break;
      case 'f': sum += static_cast<std::uint64_t>(a->f); break;
      case 'd': sum += static_cast<std::uint64_t>(a->d); break;
      // The characters start at the member s itself, hence the address for strlen. An empty string
      // needs no test here: its first byte is the terminator, which adds 0.
      case 's': sum += std::strlen(&a->s) + static_cast<unsigned char>(a->s); break;
      case 'b': sum += static_cast<std::uint32_t>(a->blob.size); break;
      // The seconds are widened before the shift, because shifting a 32-bit value by 32 is
      // undefined.
      case 't': sum += (std::uint64_t{a->t.sec} << 32) | a->t.frac; break;
      case 'T': sum += 1; break;
      default: break;
    }
  }
  return sum;
}

// Deserialises one message, walks and frees it; 0 when liblo rejected it.
std::uint64_t libloMessage(const std::byte* data, std::size_t size) {
  int result = 0;
  lo_message m = lo_message_deserialise(const_cast<std::byte*>(data), size, &result);  // NOLINT: liblo reads only
  if (m == nullptr) return 0;
  // The added 1 separates an accepted message whose arguments sum to 0 from a rejected one. The
  // sum is taken before the free because the walk reads the message's own memory.
  const std::uint64_t sum = 1 + walkLiblo(m);
  lo_message_free(m);
  return sum;
}

std::uint64_t liblo(const Datagram& d) {
  const std::byte* p = d.data();
  const std::size_t n = d.size();
  if (n > 0 && p[0] == std::byte{'/'}) return libloMessage(p, n);
  // A bundle header is 16 bytes: "#bundle" with its terminating zero, which the comparison of 8
  // includes, then an 8-byte time tag. Checking the length first keeps memcmp inside the datagram.
  if (n < 16 || std::memcmp(p, "#bundle", 8) != 0) return 0;
  std::uint64_t sum = 1;
  // Each element is a 4-byte big-endian length followed by that many bytes. The first one in
  // "bundle-8" has its length, 32, at offset 16 and its data at 20, so the next starts at 52.
  // Since pos never passes n, the bounds tests subtract from n and cannot wrap.
  for (std::size_t pos = 16; pos < n;) {
    if (n - pos < 4) return 0;
    std::uint32_t len;
    // Copied out because the length sits in a byte buffer that promises no alignment for a 32-bit
    // read.
    std::memcpy(&len, p + pos, 4);
    len = ntohl(len);
    pos += 4;
    if (len > n - pos) return 0;
    // Empty elements and nested bundles are stepped over, which matches what ours() adds up. One
    // rejected message makes the whole datagram count as rejected.
    if (len > 0 && p[pos] == std::byte{'/'}) {
      const std::uint64_t s = libloMessage(p + pos, len);
      if (s == 0) return 0;
      sum += s;
    }
    pos += len;
  }
  return sum;
}

void benchLiblo(benchmark::State& state, const Datagram& d) {
  // liblo takes a non-const pointer: the copy checks that it leaves the bytes alone.
  const Datagram before = d;  // NOLINT(performance-unnecessary-copy-initialization)
  // The order matters: the comparison has to follow the call to see any change it made. Either
  // failure skips the case.
  if (liblo(d) == 0 || d != before) {
    state.SkipWithError("liblo rejected the datagram");
    return;
  }
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(liblo(d));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

#else

// Has the same signature as the real benchmark, so main registers pairs without a condition of its
// own.
void benchLiblo(benchmark::State& state, const Datagram&) {
  state.SkipWithError("skipped: liblo was not found when this was built (install liblo-dev and rebuild)");
}

#endif

}  // namespace

int main(int argc, char** argv) {
#if !TAVO_HAVE_LIBLO
  std::printf("liblo was not found when this was built: its cases are skipped (install liblo-dev and rebuild)\n");
#endif
  static const std::vector<Case> table = cases();
  for (const Case& c : table) {
    std::printf("datagram %-10s %6zu bytes\n", c.name.c_str(), c.bytes.size());
    benchmark::RegisterBenchmark(("decode/ours/" + c.name).c_str(), benchOurs, c.bytes);
    benchmark::RegisterBenchmark(("decode/liblo/" + c.name).c_str(), benchLiblo, c.bytes);
  }
  tavo::bench::PairReporter reporter;
  // The run fills the reporter, so the pairs can be printed only afterwards.
  if (!tavo::bench::runInterleaved(argc, argv, reporter)) return 2;
  std::printf("\n## Decoding a datagram: ours beside liblo's lo_message_deserialise\n");
  reporter.printPairs("decode", "liblo", [](const std::string&, double o, double l) {
    // Ours may take at most half of liblo's time: 50 against 100 is met, 51 is missed. The verdict
    // is only printed and does not change the exit status.
    return o <= 0.5 * l ? std::string("met (<= 0.5)") : std::string("MISSED (<= 0.5)");
  });
  return 0;
}
