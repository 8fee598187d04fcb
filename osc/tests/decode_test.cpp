/*
 * Checks the OSC decoder by feeding it exact bytes and comparing what comes back, either as one
 * line of text or as pointers into the datagram. Inputs are written by hand or built with the
 * encoder helpers; outcome() decodes them and describe() walks an accepted packet with its
 * iterators, so a table case covers validation and walking together. A separate test pins the
 * encoder to handwritten bytes, as many cases rely on it. Decoded packets are views, so a Datagram
 * has to outlive the packet read from it. The deepest nesting is walked with an explicit stack,
 * not with the recursive describe().
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "osc/packet.hpp"
#include "tests/support/osc_encode.hpp"

namespace tavo::osc {
namespace {

using namespace std::string_view_literals;

// Bytes written out by hand (embedded zero bytes need the "..."sv form).
Datagram raw(std::string_view s) {
  Datagram d;
  // A char above 0x7f may be negative, but the conversion to std::byte keeps its bit pattern:
  // '\xff' becomes the byte ff.
  for (const char c : s) d.push_back(std::byte(c));
  return d;
}

// Joins the parts in order and adds nothing between them, neither sizes nor padding. A case
// therefore has to write its own size fields, which is what lets it state a wrong one, such as
// int32(1000) before a 12-byte message.
Datagram cat(std::initializer_list<Datagram> parts) {
  Datagram d;
  for (const Datagram& p : parts) d.insert(d.end(), p.begin(), p.end());
  return d;
}

// Makes a size, length or argument field that cat() can place anywhere. It is signed so that a
// case can write -1 as a blob length or -4 as an element size.
Datagram int32(std::int32_t v) {
  Datagram d;
  appendInt32(d, v);
  return d;
}

std::string hex(Bytes b) {
  std::string out;
  // Two hex digits and the terminating zero for one byte.
  char buf[3];
  for (const std::byte x : b) {
    // The explicit unsigned is needed because a std::byte is not promoted to an integer when
    // passed through "...".
    std::snprintf(buf, sizeof buf, "%02x", unsigned(x));
    out += buf;
  }
  return out;
}

// Every field that does not belong to the argument's type keeps its default.
void expectOnlyOwnField(const Argument& a) {
  // Each check below reads as "the argument has this type, or the field is at its default".
  // ArgumentIterator reuses one Argument for the whole walk, so a value left over from the
  // previous argument would show up here.
  const Type t = a.type;
  EXPECT_TRUE(t == Type::Int32 || a.i32 == 0);
  EXPECT_TRUE(t == Type::Int64 || a.i64 == 0);
  EXPECT_TRUE(t == Type::Float32 || a.f32 == 0);
  EXPECT_TRUE(t == Type::Float64 || a.f64 == 0);
  EXPECT_TRUE(t == Type::String || a.text.empty());
  EXPECT_TRUE(t == Type::Blob || a.blob.empty());
  // The default time tag is 1, not 0, so the comparison is with a fresh TimeTag.
  EXPECT_TRUE(t == Type::TimeTag || a.time.raw == TimeTag{}.raw);
}

// One line per packet, e.g. `#0000000000000001[/a i:1; /b s:x]`.
std::string describe(const Packet& p) {
  // Calls itself once per nesting level, so stack use grows with the depth of the packet; fine for
  // the table's shallow bundles, not for thousands of levels.
  if (p.kind == Packet::Kind::Bundle) {
    // 16 hex digits and a terminating zero take 17 characters. The fixed width keeps leading
    // zeros, so both 32-bit halves of the tag stay visible.
    char tt[20];
    std::snprintf(tt, sizeof tt, "%016llx", static_cast<unsigned long long>(p.bundle.time.raw));
    std::string out = std::string("#") + tt + "[";
    // Empty before the first element, "; " from then on, so an empty bundle prints as "[]".
    const char* sep = "";
    // e refers to the packet held inside the iterator and is replaced at the next step, so it is
    // used up before the loop moves on.
    for (const Packet& e : elements(p.bundle)) {
      out += sep + describe(e);
      sep = "; ";
    }
    return out + "]";
  }
  std::string out(p.message.address);
  // Counted apart from the text so that the walk can be checked against the tag string at the end.
  std::size_t count = 0;
  for (const Argument& a : arguments(p.message)) {
    expectOnlyOwnField(a);
    ++count;
    out += ' ';
    switch (a.type) {
      case Type::Int32: out += "i:" + std::to_string(a.i32); break;
      case Type::Int64: out += "h:" + std::to_string(a.i64); break;
      // std::to_string prints floating-point values with six decimals, so 2.5 becomes "2.500000"
      // in the expected strings.
      case Type::Float32: out += "f:" + std::to_string(a.f32); break;
      case Type::Float64: out += "d:" + std::to_string(a.f64); break;
      case Type::String: out += "s:\"" + std::string(a.text) + "\""; break;
      case Type::Blob:
        // Up to 16 bytes are shown in full; a longer blob is reduced to its size to keep the line
        // readable.
        out += "b:" + (a.blob.size() <= 16 ? hex(a.blob) : std::to_string(a.blob.size()) + " bytes");
        break;
      case Type::TimeTag: {
        char tt[20];
        std::snprintf(tt, sizeof tt, "%016llx", static_cast<unsigned long long>(a.time.raw));
        out += std::string("t:") + tt;
        break;
      }
      case Type::True: out += "T"; break;
      case Type::False: out += "F"; break;
      case Type::Nil: out += "N"; break;
    }
  }
  // One argument per tag, including T, F and N, which have no bytes in the data: the tags "iTN"
  // must give three steps.
  EXPECT_EQ(count, p.message.tags.size()) << out;
  return out;
}

// "error: <text>", "ignored", or the packet described.
std::string outcome(const Datagram& d) {
  // The packet in r points into d, so the text is built completely before returning and holds no
  // view.
  const auto r = decode(view(d));
  // The order matters: a failure has no optional to look at, and an ignored datagram has no packet
  // to describe.
  if (!r.ok()) return "error: " + r.error().text;
  if (!r.value().has_value()) return "ignored";
  return describe(*r.value());
}

// `what` is printed when the case fails, and `expected` must equal the text from outcome()
// exactly.
struct Case {
  const char* what;
  Datagram datagram;
  std::string expected;
};

// The two halves of each tag differ, and so do the two tags, so swapped halves or a tag taken from
// the wrong nesting level changes the text.
const TimeTag kT1{0x0000000100000002};
const TimeTag kT2{0x0000000300000004};

TEST(Decode, Table) {
  // Three bytes need one byte of padding and four need none, so the pair covers both sides of the
  // rounding.
  const std::byte three[] = {std::byte{1}, std::byte{2}, std::byte{3}};
  const std::byte four[] = {std::byte{0xde}, std::byte{0xad}, std::byte{0xbe}, std::byte{0xef}};
  // Both messages are 12 bytes: address, tag string and argument take 4 each. The element sizes
  // below build on this: 16 covers `a` and "junk", while 8 ends just before the integer of `a`.
  const Datagram a = MessageBuilder("/a").i(1).bytes();
  const Datagram b = MessageBuilder("/b").s("x").bytes();
  // 16 bytes: the 8-byte start tag and the 8-byte time tag, with no elements yet.
  const Datagram hdr = cat({raw("#bundle\0"sv), raw("\0\0\0\1\0\0\0\2"sv)});  // time kT1
  // A message to /a whose tag string is `tags`, written as it is.
  const auto tagged = [](std::string tags) {
    // Setting the tags directly lets a case leave out the ',' or use unsupported tags. No argument
    // bytes are added, so a failure at the first tag comes from the tag itself.
    MessageBuilder m("/a");
    m.tags = std::move(tags);
    return m.bytes();
  };

  // Neighbouring cases often differ only in which check fails first. With ",ic" and no data, the
  // missing integer gives EOF before 'c' is reached; with ",ix" and an integer present, 'x' is
  // reported. A blob of length 5 with 4 bytes left is an invalid length, while length 3 with
  // exactly 3 bytes left passes that check and fails with EOF on its padding. Keep such pairs
  // together when changing the decoder's order of checks.
  const std::vector<Case> cases = {
      // -- every accepted tag, read back
      {"all tags via the encoder",
       MessageBuilder("/tavo/amp/all")
           .i(-7).h(-9'000'000'000).f(2.5f).d(-0.125).s("hey").s("four").s("").b(three).b(four)
           .T().F().N().t(TimeTag{0x0123456789abcdef}).bytes(),
       "/tavo/amp/all i:-7 h:-9000000000 f:2.500000 d:-0.125000 s:\"hey\" s:\"four\" s:\"\" "
       "b:010203 b:deadbeef T F N t:0123456789abcdef"},
      {"tags written by hand",
       raw("/x\0\0,ihfdsbt\0\0\0\0"
           "\xff\xff\xff\xfe"
           "\0\0\0\1\0\0\0\2"
           "\x40\x20\0\0"
           "\xbf\xc0\0\0\0\0\0\0"
           "ab\0\0"
           "\0\0\0\1\x7f\0\0\0"
           "\x80\0\0\0\0\0\0\1"sv),
       "/x i:-2 h:4294967298 f:2.500000 d:-0.125000 s:\"ab\" b:7f t:8000000000000001"},
      {"extreme integers", MessageBuilder("/x").i(std::numeric_limits<std::int32_t>::min())
                               .h(std::numeric_limits<std::int64_t>::max()).bytes(),
       "/x i:-2147483648 h:9223372036854775807"},
      {"empty tag string: no arguments", raw("/a\0\0\0\0\0\0"sv), "/a"},
      {"lone comma: no arguments", raw("/a\0\0,\0\0\0"sv), "/a"},
      {"bytes after the last argument are ignored", cat({a, raw("junk")}), "/a i:1"},
      {"shortest address", raw("/\0\0\0,\0\0\0"sv), "/"},

      // -- the first byte
      {"empty datagram", {}, "error: EOF"},
      {"other first byte", raw("x\0\0\0,\0\0\0"sv), "ignored"},
      {"zero first byte", raw("\0\0\0\0"sv), "ignored"},
      {"lone slash", raw("/"), "error: EOF"},

      // -- strings
      {"address without its zero byte", raw("/abc"), "error: EOF"},
      {"address without its padding", raw("/abcd\0"sv), "error: EOF"},
      {"address only, no tag string", raw("/a\0\0"sv), "error: EOF"},
      {"tag string without its zero byte", raw("/a\0\0,iii"sv), "error: EOF"},
      {"string argument without its zero byte", raw("/a\0\0,s\0\0abc"sv), "error: EOF"},
      {"string argument without its padding", raw("/a\0\0,s\0\0abcd\0\0"sv), "error: EOF"},

      // -- tag string and tags, in tag order
      {"tag string without a comma", raw("/a\0\0ii\0\0\0\0\0\1"sv), "error: unsupported type tag string ii"},
      {"unknown tag", raw("/a\0\0,ci\0\0\0\0\1"sv), "error: unsupported type tag: c"},
      {"unknown tag after a missing int", raw("/a\0\0,ic\0"sv), "error: EOF"},
      {"unknown tag after an int", cat({raw("/a\0\0,ix\0"sv), int32(5)}), "error: unsupported type tag: x"},
      {"a tag OSC 1.0 leaves optional", raw("/a\0\0,r\0\0\0\0\0\0"sv), "error: unsupported type tag: r"},
      {"array tag", raw("/a\0\0,[i]\0\0\0\0\0\0\0\1"sv), "error: unsupported type tag: ["},

      // -- the datagram's bytes in a failure text: printable ASCII as it is,
      // a backslash doubled, every other byte \xNN; cut after 64 bytes
      {"a forged log line and a screen clear in a tag string",
       tagged("x\n2026/12/20 21:04:05 forged\x1b[2J"),
       R"(error: unsupported type tag string x\x0a2026/12/20 21:04:05 forged\x1b[2J)"},
      {"carriage return, DEL, bytes above 0x7e, a backslash", tagged("\r\x7f\x80\xff\\x0a"),
       R"(error: unsupported type tag string \x0d\x7f\x80\xff\\x0a)"},
      {"an escape byte as the unknown tag", tagged(",\x1bi"), R"(error: unsupported type tag: \x1b)"},
      {"a line feed as the unknown tag", tagged(",\n"), R"(error: unsupported type tag: \x0a)"},
      {"a backslash as the unknown tag", tagged(",\\"), R"(error: unsupported type tag: \\)"},
      {"64 bytes of tag string are quoted whole", tagged(std::string(64, 'i')),
       "error: unsupported type tag string " + std::string(64, 'i')},
      {"a longer tag string is cut after 64 bytes", tagged(std::string(65, 'i')),
       "error: unsupported type tag string " + std::string(64, 'i') + "..."},
      {"the cut counts the datagram's bytes, not the escaped text",
       tagged(std::string(63, 'i') + "\t\t" + std::string(3000, 'i')),
       "error: unsupported type tag string " + std::string(63, 'i') + R"(\x09...)"},

      // -- numbers: nothing left is EOF, part of one is unexpected EOF
      {"int32, none left", raw("/a\0\0,i\0\0"sv), "error: EOF"},
      {"int32, 2 of 4", raw("/a\0\0,i\0\0\0\1"sv), "error: unexpected EOF"},
      {"float32, 3 of 4", raw("/a\0\0,f\0\0\0\0\0"sv), "error: unexpected EOF"},
      {"int64, 7 of 8", raw("/a\0\0,h\0\0\0\0\0\0\0\0\0"sv), "error: unexpected EOF"},
      {"float64, 4 of 8", raw("/a\0\0,d\0\0\0\0\0\0"sv), "error: unexpected EOF"},
      {"time tag, none left", raw("/a\0\0,t\0\0"sv), "error: EOF"},
      {"time tag, 1 of 8", raw("/a\0\0,t\0\0\0"sv), "error: unexpected EOF"},
      {"second int missing", cat({raw("/a\0\0,ii\0"sv), int32(1)}), "error: EOF"},

      // -- blobs
      {"blob length, none left", raw("/a\0\0,b\0\0"sv), "error: EOF"},
      {"blob length, 2 of 4", raw("/a\0\0,b\0\0\0\0"sv), "error: unexpected EOF"},
      {"blob length 0", cat({raw("/a\0\0,b\0\0"sv), int32(0)}), "error: readBlob: invalid blob length 0"},
      {"blob length negative", cat({raw("/a\0\0,b\0\0"sv), int32(-1), raw("abcd")}),
       "error: readBlob: invalid blob length -1"},
      {"blob longer than the data", cat({raw("/a\0\0,b\0\0"sv), int32(5), raw("abcd")}),
       "error: readBlob: invalid blob length 5"},
      {"blob without its padding", cat({raw("/a\0\0,b\0\0"sv), int32(3), raw("abc")}), "error: EOF"},
      {"blob with part of its padding", cat({raw("/a\0\0,b\0\0"sv), int32(2), raw("ab\0"sv)}),
       "error: EOF"},
      {"blob of exactly 4", cat({raw("/a\0\0,b\0\0"sv), int32(4), raw("abcd")}), "/a b:61626364"},

      // -- bundles
      {"empty bundle", hdr, "#0000000100000002[]"},
      {"bundle of two messages", bundle(kT1, {a, b}), "#0000000100000002[/a i:1; /b s:\"x\"]"},
      {"nested bundle, then a message", bundle(kT1, {bundle(kT2, {a}), b}),
       "#0000000100000002[#0000000300000004[/a i:1]; /b s:\"x\"]"},
      {"nested empty bundles", bundle(kT1, {bundle(kT2, {}), bundle(kT2, {bundle(kT1, {})})}),
       "#0000000100000002[#0000000300000004[]; #0000000300000004[#0000000100000002[]]]"},
      {"element with trailing bytes inside its size, then another",
       cat({hdr, int32(16), a, raw("junk"), int32(std::int32_t(b.size())), b}),
       "#0000000100000002[/a i:1; /b s:\"x\"]"},
      {"element size past the end counts as the rest", cat({hdr, int32(1000), a}), "#0000000100000002[/a i:1]"},
      {"element size cuts a message short", cat({hdr, int32(8), a}), "error: EOF"},
      {"element size 0", cat({hdr, int32(0), a}), "error: EOF"},
      {"negative element size counts as 0", cat({hdr, int32(-4), a}), "error: EOF"},
      {"element size, 3 of 4", cat({hdr, raw("\0\0\0"sv)}), "error: unexpected EOF"},
      {"element size, 1 of 4 after an element", cat({hdr, int32(std::int32_t(a.size())), a, raw("\0"sv)}),
       "error: unexpected EOF"},
      {"element of another kind", cat({hdr, int32(8), raw("x\0\0\0,\0\0\0"sv)}),
       "error: unsupported OSC packet type: only Bundle and Message are supported"},
      {"nested bundle whose size cuts it short",
       cat({hdr, int32(18), hdr, raw("\0\0"sv), int32(12), a}), "error: unexpected EOF"},
      {"failure in an element after a nested bundle", bundle(kT1, {bundle(kT2, {a}), raw("/z\0\0"sv)}),
       "error: EOF"},
      {"failure deep inside a nested bundle", bundle(kT1, {a, bundle(kT2, {bundle(kT2, {raw("/z\0\0"sv)})})}),
       "error: EOF"},
      {"bad start tag", raw("#bundl\0\0\0\0\0\0\0\0\0\1"sv), "error: invalid bundle start tag: #bundl"},
      {"bad start tag on a nested bundle", bundle(kT1, {raw("#foo\0\0\0\0\0\0\0\0\0\0\0\1"sv)}),
       "error: invalid bundle start tag: #foo"},
      {"bad start tag with control bytes and a backslash", raw("#bu\\n\x1b]0;x\a\0\0\0\0"sv),
       R"(error: invalid bundle start tag: #bu\\n\x1b]0;x\x07)"},
      {"long bad start tag is cut", cat({raw("#"), raw(std::string(99, 'b')), raw("\0\0\0\0"sv)}),
       "error: invalid bundle start tag: #" + std::string(63, 'b') + "..."},
      {"start tag without its zero byte", raw("#bundle"), "error: EOF"},
      {"time tag, none left", raw("#bundle\0"sv), "error: EOF"},
      {"time tag, 7 of 8", raw("#bundle\0\0\0\0\0\0\0\0"sv), "error: unexpected EOF"},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the ones after it.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.datagram), c.expected) << c.what;
  }
}

// Compares the encoder with bytes written by hand. Without this, a mistake shared by encoder and
// decoder would cancel out in the cases that use both.
TEST(Decode, EncoderWritesTheWireFormat) {
  const std::byte blob[] = {std::byte{0x7f}};
  // The values have easily checked bytes: 4294967298 is 2^32 + 2, so its words are 1 and 2. The
  // tag string ",ihfdsbt" is already 8 characters long, yet takes 12 bytes, because at least one
  // zero byte must follow it.
  EXPECT_EQ(MessageBuilder("/x").i(-2).h(4294967298).f(2.5f).d(-0.125).s("ab").b(blob)
                .t(TimeTag{0x8000000000000001}).bytes(),
            raw("/x\0\0,ihfdsbt\0\0\0\0"
                "\xff\xff\xff\xfe"
                "\0\0\0\1\0\0\0\2"
                "\x40\x20\0\0"
                "\xbf\xc0\0\0\0\0\0\0"
                "ab\0\0"
                "\0\0\0\1\x7f\0\0\0"
                "\x80\0\0\0\0\0\0\1"sv));
  // This message is 8 bytes long, which is the element size expected at the end of the bundle
  // header below.
  const Datagram m = raw("/a\0\0,\0\0\0"sv);
  EXPECT_EQ(bundle(kT1, {m}), cat({raw("#bundle\0\0\0\0\1\0\0\0\2\0\0\0\x08"sv), m}));
}

TEST(Decode, ViewsPointIntoTheDatagram) {
  // The layout behind the offsets below: the 14-character address takes 16 bytes with its zeros,
  // ",is" takes 4, so the arguments start at 20. The integer fills 20 to 23 and "hi" with its
  // padding 24 to 27.
  const Datagram d = MessageBuilder("/tavo/amp/code").i(0x1a2).s("hi").bytes();
  const auto r = decode(view(d));
  // ASSERT stops the test here, as the next line dereferences the optional.
  ASSERT_TRUE(r.ok() && r.value().has_value());
  const Message& m = r.value()->message;
  EXPECT_EQ(m.address, "/tavo/amp/code");
  EXPECT_EQ(m.tags, "is");
  // Cast to const void* because one side points to char and the other to std::byte; it is the
  // address that is compared, not the text.
  EXPECT_EQ(static_cast<const void*>(m.address.data()), static_cast<const void*>(d.data()));
  EXPECT_EQ(m.data.data(), d.data() + 20);
  EXPECT_EQ(m.data.size(), 8u);  // exactly the argument bytes
  // The iterator holds its own copies of the views, so it may outlive the temporary Arguments it
  // came from.
  auto it = arguments(m).begin();
  ++it;
  EXPECT_EQ(static_cast<const void*>(it->text.data()), static_cast<const void*>(d.data() + 24));
  ++it;
  // Equality looks only at the tag index: after two steps it is 2, the number of tags, which is
  // where end() stands.
  EXPECT_TRUE(it == arguments(m).end());
}

// The largest UDP payload, most of it one blob.
TEST(Decode, FullSizeDatagram) {
  constexpr std::size_t kMax = 65535;
  // 12 bytes: "/big" needs a zero byte and so takes 8, and ",b" takes 4. With the 4-byte length
  // after it, the blob starts at offset 16.
  const Datagram head = raw("/big\0\0\0\0,b\0\0"sv);
  // Always fills the datagram to kMax, whatever length is declared, so the length alone decides
  // whether the blob fits. The filler depends on the position, so neighbouring bytes differ and an
  // end that is off by one is noticed.
  auto withBlob = [&](std::int32_t length) {
    Datagram d = cat({head, int32(length)});
    for (std::size_t i = d.size(); i < kMax; ++i) d.push_back(std::byte(i * 7));
    return d;
  };

  // 65535 - 19 = 65516, which needs no padding. The 3 spare bytes come after the last argument and
  // are ignored.
  const std::int32_t fits = kMax - 16 - 3;  // a multiple of 4; 3 bytes are left over
  const Datagram d = withBlob(fits);
  ASSERT_EQ(d.size(), kMax);
  const auto r = decode(view(d));
  ASSERT_TRUE(r.ok() && r.value().has_value()) << (r.ok() ? "ignored" : r.error().text);
  // Copied, because the reference points into a temporary iterator that is gone after this
  // statement. The blob view in the copy still points into d.
  const Argument blob = *arguments(r.value()->message).begin();
  ASSERT_EQ(blob.type, Type::Blob);
  EXPECT_EQ(blob.blob.data(), d.data() + 16);
  EXPECT_EQ(blob.blob.size(), std::size_t(fits));
  EXPECT_EQ(blob.blob.back(), d[16 + fits - 1]);

  // 65519 bytes follow the length field. A length of 65517 is within them, but rounds up to 65520
  // with its padding.
  EXPECT_EQ(outcome(withBlob(fits + 1)), "error: EOF");  // its padding would pass the end
  // Here the length itself, 65520, is more than the 65519 bytes left, so the length check fails
  // before padding matters.
  EXPECT_EQ(outcome(withBlob(fits + 4)), "error: readBlob: invalid blob length 65520");
}

// `levels` bundles, each inside the one before, around `innermost`; every
// tenth level also holds a message after its inner bundle, so that both the
// validation and the walk go all the way down and all the way back up.
Datagram deeplyNested(std::size_t levels, const Datagram& innermost) {
  const Datagram sibling = raw("/s\0\0,\0\0\0"sv);
  Datagram d = innermost;
  // Built from the inside out, because a bundle has to state the size of its finished contents.
  // The level counts down from levels - 1 to 0, so the outermost bundle is level 0.
  for (std::size_t level = levels; level-- > 0;) {
    Datagram outer = raw("#bundle\0"sv);
    // The level is stored as the time tag, so that a walk can check how deep it is.
    appendUint64(outer, level);
    appendInt32(outer, std::int32_t(d.size()));
    outer.insert(outer.end(), d.begin(), d.end());
    // Added after the inner bundle, so it is reached only by a walk that comes back up to this
    // level.
    if (level % 10 == 0) {
      appendInt32(outer, std::int32_t(sibling.size()));
      outer.insert(outer.end(), sibling.begin(), sibling.end());
    }
    d = std::move(outer);
  }
  return d;
}

TEST(Decode, ThreeThousandNestedBundles) {
  constexpr std::size_t kLevels = 3000;  // 20 bytes a level, 12 per sibling
  // 3000 levels of 20 bytes, 300 siblings of 12 and the 12-byte inner message make 63612 bytes,
  // which stays within the limit checked next.
  const Datagram d = deeplyNested(kLevels, MessageBuilder("/in").i(42).bytes());
  ASSERT_LE(d.size(), 65535u);

  const auto r = decode(view(d));
  ASSERT_TRUE(r.ok() && r.value().has_value()) << (r.ok() ? "ignored" : r.error().text);
  ASSERT_EQ(r.value()->kind, Packet::Kind::Bundle);

  // Walk it one level at a time, keeping the open levels' iterators.
  std::vector<std::pair<ElementIterator, ElementIterator>> open;
  // The outermost bundle is pushed before the loop, so its own time tag, 0, is not compared below.
  open.emplace_back(elements(r.value()->bundle).begin(), elements(r.value()->bundle).end());
  std::size_t deepest = 0;
  std::size_t siblings = 0;
  std::int32_t innermost = 0;
  while (!open.empty()) {
    auto& [it, end] = open.back();
    if (it == end) {
      // Popping destroys the pair that `it` and `end` refer to, so the loop must start over before
      // touching them again.
      open.pop_back();
      continue;
    }
    // Copied before advancing, since ++it overwrites the packet that *it refers to.
    const Packet p = *it;
    // Advanced before anything is pushed: emplace_back may move the stack's storage and leave `it`
    // dangling. It also makes this level resume after the inner bundle once that one is popped.
    ++it;
    if (p.kind == Packet::Kind::Bundle) {
      // Checked before the push: with only the outermost level open the size is 1, which is the
      // tag of the bundle just inside it.
      EXPECT_EQ(p.bundle.time.raw, open.size());  // each level's tag is its depth
      open.emplace_back(elements(p.bundle).begin(), elements(p.bundle).end());
      // Taken after the push, so the bundle with tag 2999 brings it to 3000.
      deepest = std::max(deepest, open.size());
    } else if (p.message.address == "/s") {
      ++siblings;
    } else {
      EXPECT_EQ(p.message.address, "/in");
      innermost = arguments(p.message).begin()->i32;
    }
  }
  EXPECT_EQ(deepest, kLevels);
  // Levels 0, 10, ... 2990 each hold one sibling, 300 in all; a walk that failed to return to an
  // outer level would count fewer.
  EXPECT_EQ(siblings, kLevels / 10);
  EXPECT_EQ(innermost, 42);

  // A fault at the very bottom is still found.
  EXPECT_EQ(outcome(deeplyNested(kLevels, raw("?\0\0\0"sv))),
            "error: unsupported OSC packet type: only Bundle and Message are supported");
}

}  // namespace
}  // namespace tavo::osc
