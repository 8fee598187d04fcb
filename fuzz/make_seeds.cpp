// Writes the fuzz targets' seed corpora: real datagrams the service meets
// (every argument type, bundles, nested bundles, every kind of wildcard) and,
// for the matcher, patterns paired with addresses.
//   tavo-fuzz-seeds DIR    writes DIR/decode, DIR/match, DIR/dispatch and DIR/timed

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "service/commands.hpp"
#include "tests/support/osc_encode.hpp"

namespace {

using namespace tavo::osc;
namespace fs = std::filesystem;

void write(const fs::path& dir, const std::string& name, const Datagram& d) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), static_cast<std::streamsize>(d.size()));
}

void write(const fs::path& dir, const std::string& name, const std::string& text) {
  write(dir, name, Datagram(reinterpret_cast<const std::byte*>(text.data()), reinterpret_cast<const std::byte*>(text.data()) + text.size()));
}

Datagram code(int c) { return MessageBuilder("/tavo/amp/code").i(c).bytes(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tavo-fuzz-seeds DIR\n", stderr);
    return 2;
  }
  const fs::path root = argv[1];
  const std::vector<std::byte> blob = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}};
  const TimeTag later{0xE000000080000000ull};

  // Datagrams: both the decoder's and the dispatcher's seeds.
  const std::vector<std::pair<std::string, Datagram>> datagrams = {
      {"every-tag", MessageBuilder("/tavo/amp/code")
                        .i(0x1A2).h(-9'000'000'000).f(2.5f).d(-0.125).s("four").b(blob).T().F().N().t(later)
                        .bytes()},
      {"no-arguments", MessageBuilder("/tavo/amp/vol/up").bytes()},
      {"float-argument", MessageBuilder("/tavo/amp/vol/down").f(1.0f).bytes()},
      {"code-negative", code(-1)},
      {"code-wide", code(4096)},
      {"code-after-string", MessageBuilder("/tavo/amp/code").s("x").i(0x2B0).bytes()},
      {"halt", MessageBuilder("/tavo/amp/halt").bytes()},
      {"unknown-address", MessageBuilder("/tavo/amp/unknown").i(1).bytes()},
      {"pattern-star", MessageBuilder("/tavo/amp/input/*").bytes()},
      {"pattern-question", MessageBuilder("/tavo/amp/input/c?").bytes()},
      {"pattern-set", MessageBuilder("/tavo/amp/input/[a-m]d").bytes()},
      {"pattern-negated-set", MessageBuilder("/tavo/amp/input/[!c]d").bytes()},
      {"pattern-choices", MessageBuilder("/tavo/amp/vol/{up,down,mute}").bytes()},
      {"pattern-everything", MessageBuilder("/tavo/*/{vol,input}/[!x-z]*?").i(3).bytes()},
      {"bundle", bundle(TimeTag{1}, {code(1), code(2)})},
      {"bundle-timed", bundle(later, {MessageBuilder("/tavo/amp/vol/up").bytes()})},
      {"bundle-nested", bundle(TimeTag{1}, {bundle(TimeTag{0}, {code(3), bundle(TimeTag{1}, {code(5)})}), code(1),
                                            bundle(later, {code(4)}), code(2)})},
      {"bundle-with-halt", bundle(TimeTag{1}, {MessageBuilder("/tavo/amp/*").bytes(), MessageBuilder("/tavo/amp/halt").bytes()})},
      {"bundle-empty", bundle(TimeTag{1}, std::vector<Datagram>{})},
  };
  for (const auto& [name, d] : datagrams) {
    write(root / "decode", name, d);
    write(root / "dispatch", name, d);
  }
  write(root / "decode", "not-osc", std::string("hello"));

  // The matcher's: "pattern\0address", or a bare pattern (against every
  // registered address).
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"plain", "/tavo/amp/vol/up"},
      {"star", "/tavo/amp/*/up"},
      {"stars", "/*/*/*"},
      {"question", "/tavo/amp/vol/u?"},
      {"set-range", "/tavo/amp/input/[a-d]d"},
      {"set-negated", "/tavo/amp/input/[!c]d"},
      {"set-dashes", "/x/[-a][a-]"},
      {"set-backwards", "/x/[z-a]"},
      {"choices", "/tavo/amp/input/{c,cd,md}r"},
      {"choices-empty", "/x/{,a}"},
      {"unclosed-set", "/tavo/amp/[vol"},
      {"unclosed-choices", "/tavo/amp/{vol"},
      {"mixed", "/tavo/*/{vol,input}/[!x-z]*?"},
  };
  for (const auto& [name, pattern] : pairs) {
    write(root / "match", name, pattern);
    write(root / "match", name + "-vs-address", pattern + std::string(1, '\0') + "/tavo/amp/input/cdr");
  }

  // The timed dispatcher's: scripts (see timed_fuzz.cpp). Beside these,
  // fuzz/corpus/timed keeps inputs the fuzzer found (found-*), which between
  // them reach the call ring's wrap and full paths, the pages each store
  // gives back, and the waiting bundles' drops, release and packing, and
  // fail when the store is packed wrongly or a bundle released early. Steps: 0x00 ms ms
  // moves the clock (0x10: seconds); 0x01 pad a message now; 0x02 ...
  // a bundle (0x10: due at once; 0x20: the offset in seconds); 0x03 drains
  // (in a call: returns); 0x04 pad n a burst of messages; 0x05 s s step pad
  // n a burst of bundles. A pad byte with 0x80 set is (pad & 0x7F) x 512.
  const std::vector<std::pair<std::string, std::vector<unsigned char>>> scripts = {
      // Calls that queue more while they run: the ring fills, wraps and
      // gives its pages back.
      {"ring", {0x04, 0xA0, 0x07, 0x03, 0x04, 0xA0, 0x07, 0x03, 0x01, 0xBF, 0x03, 0x01, 0xBF, 0x03, 0x04, 0x90, 0x30,
                0x03, 0x00, 0x00, 0x40, 0x03}},
      // 256 bundles of 2 KiB a second ahead, one more, then all due.
      {"store", {0x25, 0x00, 0x01, 0x01, 0x84, 0xFF, 0x22, 0x00, 0x02, 0x00, 0x00, 0x80, 0x10, 0x00, 0x0A, 0x03}},
      // Bundles past the store's bytes, due in mixed order, released a few
      // at a time.
      {"store-bytes", {0x25, 0x00, 0x05, 0xF0, 0xBC, 0x0F, 0x00, 0x00, 0x50, 0x03, 0x00, 0x01, 0x00, 0x03, 0x10, 0x00,
                       0x05, 0x03}},
      // A bundle with nested ones due later, one at once, one in the past.
      {"nested", {0x02, 0x00, 0x20, 0x05, 0x00, 0x10, 0x83, 0x00, 0x30, 0x02, 0x00, 0x40, 0x01, 0x93, 0x00, 0x00, 0x01,
                  0x00, 0x01, 0x02, 0x12, 0xFF, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x40, 0x03, 0x00, 0x00,
                  0x40, 0x03}},
  };
  for (const auto& [name, bytes] : scripts) {
    write(root / "timed", name,
          Datagram(reinterpret_cast<const std::byte*>(bytes.data()), reinterpret_cast<const std::byte*>(bytes.data()) + bytes.size()));
  }
  return 0;
}
