// Percent-encoding (%XX) of URL parts, query strings and form bodies. Which bytes stay as they
// are differs by place (a query value, a path, one path segment); each rule is a named set here
// and one loop serves them all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kelpo::platform::encoding {

// A set of bytes, built at compile time.
class ByteSet {
 public:
  constexpr ByteSet() = default;
  // The bytes of chars.
  constexpr explicit ByteSet(std::string_view chars) {
    for (char c : chars) add(static_cast<unsigned char>(c));
  }
  // The bytes from lo to hi, both included.
  static constexpr ByteSet Range(unsigned char lo, unsigned char hi) {
    ByteSet s;
    for (unsigned b = lo; b <= hi; ++b) s.add(static_cast<unsigned char>(b));
    return s;
  }
  constexpr ByteSet operator|(const ByteSet& other) const {
    ByteSet s;
    for (std::size_t i = 0; i < bits_.size(); ++i) s.bits_[i] = bits_[i] | other.bits_[i];
    return s;
  }
  constexpr bool Has(char c) const {
    const auto b = static_cast<unsigned char>(c);
    return (bits_[b >> 6] >> (b & 63)) & 1;
  }
  // Whether every byte of text is in the set.
  constexpr bool HasAll(std::string_view text) const {
    for (char c : text) {
      if (!Has(c)) return false;
    }
    return true;
  }

 private:
  constexpr void add(unsigned char b) { bits_[b >> 6] |= std::uint64_t{1} << (b & 63); }

  std::array<std::uint64_t, 4> bits_{};
};

// ASCII letters and digits and "-._~": what no part of a URL needs escaped.
inline constexpr ByteSet kUnreserved = ByteSet::Range('a', 'z') | ByteSet::Range('A', 'Z') |
                                       ByteSet::Range('0', '9') | ByteSet("-._~");

// How a blank is written and a '+' is read: as themselves, or by the form rule ('+' for a
// blank, as query strings and form bodies have it).
enum class Plus { Literal, Space };

// Every byte outside keep as %XX (upper-case hex digits); with Plus::Space a blank as '+'.
std::string PercentEscape(std::string_view text, const ByteSet& keep, Plus blank = Plus::Literal);

// A query or form key or value: kUnreserved stays, a blank becomes '+', every other byte %XX.
std::string QueryEscape(std::string_view text);
// A path: kUnreserved, '/' and the sub-delimiters a path may carry (":@!$&'()*+,;=") stay.
std::string PathEscape(std::string_view path);
// One path segment: only kUnreserved stays (a blank is %20, '/' is %2F), and the segments "."
// and ".." are escaped whole, so that a segment can never change the path it stands in.
std::string PathSegmentEscape(std::string_view segment);

// The bytes text spells with its %XX escapes decoded (hex digits of either case); with
// Plus::Space a '+' reads as a blank. Fails on a '%' that two hex digits do not follow, giving
// that '%''s offset in text (error texts show text.substr(offset, 3)).
std::expected<std::string, std::size_t> PercentDecode(std::string_view text, Plus plus);
// As PercentDecode, but a '%' that starts no escape stays as written (for options read
// leniently).
std::string PercentDecodeLenient(std::string_view text, Plus plus);
// The offset of the first '%' that starts no escape, npos when every one does.
std::size_t FindBadEscape(std::string_view text);

}  // namespace kelpo::platform::encoding
