#pragma once
// A decoded OSC 1.0 packet is a read-only view over the datagram it came from:
// nothing is copied, and every view stays valid as long as those bytes do.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"

namespace tavo::osc {

using Bytes = std::span<const std::byte>;

// The 64-bit OSC time tag: seconds since 1900-01-01 in the high 32 bits and a
// binary fraction of a second in the low 32 bits. 0 and 1 mean "immediately".
struct TimeTag {
  std::uint64_t raw = 1;
};

enum class Type : char {
  Int32 = 'i',
  Int64 = 'h',
  Float32 = 'f',
  Float64 = 'd',
  String = 's',
  Blob = 'b',
  True = 'T',
  False = 'F',
  Nil = 'N',
  TimeTag = 't',
};

// One argument as handlers see it. Only the field that belongs to `type` is
// meaningful; the others keep their zero value.
struct Argument {
  Type type = Type::Nil;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string_view text;  // String
  Bytes blob;             // Blob: the bytes without their padding
  TimeTag time{};         // TimeTag
};

struct Message {
  std::string_view address;  // the address pattern, without its zero byte
  std::string_view tags;     // the type tags after the ',' (empty when none)
  Bytes data;                // the argument bytes, already validated
};

// Walks a message's arguments in order. The message was validated when it
// was decoded, so walking cannot fail.
class ArgumentIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Argument;
  using difference_type = std::ptrdiff_t;
  using pointer = const Argument*;
  using reference = const Argument&;

  ArgumentIterator() = default;
  explicit ArgumentIterator(const Message& m);

  const Argument& operator*() const { return current_; }
  const Argument* operator->() const { return &current_; }
  ArgumentIterator& operator++();
  void operator++(int) { ++*this; }
  friend bool operator==(const ArgumentIterator& a, const ArgumentIterator& b) {
    return a.tag_ == b.tag_;
  }

 private:
  friend struct Arguments;  // builds the end position
  void load();
  std::string_view tags_;
  Bytes data_;
  std::size_t tag_ = 0;     // index of the current tag; tags_.size() at the end
  std::size_t offset_ = 0;  // where the current argument's bytes start
  std::size_t next_ = 0;    // where the next argument's bytes start
  Argument current_;
};

struct Arguments {
  const Message& message;
  [[nodiscard]] ArgumentIterator begin() const { return ArgumentIterator(message); }
  [[nodiscard]] ArgumentIterator end() const;
};
inline Arguments arguments(const Message& m) { return Arguments{m}; }

// Walking arguments is on every message's path, so it is inline.
namespace detail {
inline std::uint32_t load32(const std::byte* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}
inline std::uint64_t load64(const std::byte* p) { return (std::uint64_t(load32(p)) << 32) | load32(p + 4); }
}  // namespace detail

inline ArgumentIterator::ArgumentIterator(const Message& m) : tags_(m.tags), data_(m.data) { load(); }

inline ArgumentIterator Arguments::end() const {
  ArgumentIterator it;
  it.tag_ = message.tags.size();
  return it;
}

inline ArgumentIterator& ArgumentIterator::operator++() {
  ++tag_;
  offset_ = next_;
  load();
  return *this;
}

[[gnu::always_inline]] inline void ArgumentIterator::load() {
  if (tag_ >= tags_.size()) return;
  const std::byte* at = data_.data() + offset_;
  current_ = Argument{};
  current_.type = Type(tags_[tag_]);
  std::size_t size = 0;
  switch (current_.type) {
    case Type::Int32:
      current_.i32 = std::int32_t(detail::load32(at));
      size = 4;
      break;
    case Type::Float32:
      current_.f32 = std::bit_cast<float>(detail::load32(at));
      size = 4;
      break;
    case Type::Int64:
      current_.i64 = std::int64_t(detail::load64(at));
      size = 8;
      break;
    case Type::Float64:
      current_.f64 = std::bit_cast<double>(detail::load64(at));
      size = 8;
      break;
    case Type::TimeTag:
      current_.time.raw = detail::load64(at);
      size = 8;
      break;
    case Type::String: {
      const auto* text = reinterpret_cast<const char*>(at);
      std::size_t len = 0;
      while (text[len] != 0) ++len;  // validated: the zero byte is inside data_
      current_.text = std::string_view(text, len);
      size = (len + 4) & ~std::size_t{3};
      break;
    }
    case Type::Blob: {
      const std::size_t len = detail::load32(at);
      current_.blob = Bytes(at + 4, len);
      size = 4 + ((len + 3) & ~std::size_t{3});
      break;
    }
    case Type::True:
    case Type::False:
    case Type::Nil:
      break;
  }
  next_ = offset_ + size;
}

struct Bundle {
  TimeTag time{};
  Bytes elements;  // the bytes after the time tag, already validated
};

struct Packet {
  enum class Kind { Message, Bundle };
  Kind kind = Kind::Message;
  Message message;  // when kind == Message
  Bundle bundle;    // when kind == Bundle
};

// Walks a bundle's elements in order, each decoded from its own `size` bytes
// (the bundle was validated when it was decoded, so walking cannot fail).
class ElementIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Packet;
  using difference_type = std::ptrdiff_t;
  using pointer = const Packet*;
  using reference = const Packet&;

  ElementIterator() = default;
  explicit ElementIterator(const Bundle& b);

  const Packet& operator*() const { return current_; }
  const Packet* operator->() const { return &current_; }
  ElementIterator& operator++();
  void operator++(int) { ++*this; }
  friend bool operator==(const ElementIterator& a, const ElementIterator& b) {
    return a.offset_ == b.offset_;
  }

 private:
  friend struct Elements;  // builds the end position
  void load();
  Bytes data_;
  std::size_t offset_ = 0;  // start of the current element's size field; data_.size() at the end
  std::size_t next_ = 0;    // start of the next element's size field
  Packet current_;
};

struct Elements {
  const Bundle& bundle;
  [[nodiscard]] ElementIterator begin() const { return ElementIterator(bundle); }
  [[nodiscard]] ElementIterator end() const;
};
inline Elements elements(const Bundle& b) { return Elements{b}; }

// Decodes one datagram as one OSC packet and validates all of it, nested
// bundles included, without recursion and without reading past `datagram`.
//   "/..."  a message; "#..." a bundle;
//   any other first byte (or none): no packet, no failure (std::nullopt);
//   malformed input: the failure with its exact text (see decode.cpp).
Result<std::optional<Packet>> decode(Bytes datagram);

}  // namespace tavo::osc
