/*
 * Escapes and decodes %XX text with two loops that copy unchanged runs whole. The escaping
 * functions differ only in the set of kept bytes and the blank rule they hand to PercentEscape,
 * apart from the dot segments. Both decoders share decode and differ in what a malformed escape
 * does.
 */
#include "platform/encoding/percent.h"

#include "platform/encoding/text.h"

namespace kelpo::platform::encoding {
namespace {

// '%' is not kept, so text that is already escaped is escaped again: "%41" becomes "%2541". '+' is
// kept, so a path must be decoded with Plus::Literal.
constexpr ByteSet kPathKeeps = kUnreserved | ByteSet("/:@!$&'()*+,;=");

enum class BadEscape { Fail, Keep };

// Appends text decoded to out, copying the runs between escapes whole. Returns the offset of
// the first '%' that starts no escape when bad is Fail (out then holds what came before it),
// npos otherwise.
std::size_t decode(std::string_view text, Plus plus, BadEscape bad, std::string& out) {
  out.reserve(out.size() + text.size());
  const bool plus_as_space = plus == Plus::Space;
  // Start of the text not yet copied to out.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside text, and the second is looked at only when the first is
      // valid.
      const int hi = i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
      const int lo = hi >= 0 ? HexValue(text[i + 2]) : -1;
      if (lo < 0) {
        if (bad == BadEscape::Fail) return i;
        // The '%' stays in the current run and only it is passed over, so "%%41" still decodes to
        // "%A".
        continue;
      }
      out.append(text.data() + run, i - run);
      out += static_cast<char>(hi * 16 + lo);
      // Together with the loop's own step this passes the three bytes of the escape.
      i += 2;
      run = i + 1;
    } else if (c == '+' && plus_as_space) {
      out.append(text.data() + run, i - run);
      out += ' ';
      run = i + 1;
    }
  }
  out.append(text.data() + run, text.size() - run);
  return std::string_view::npos;
}

}  // namespace

std::string PercentEscape(std::string_view text, const ByteSet& keep, Plus blank) {
  std::string out;
  out.reserve(text.size());
  const bool blank_as_plus = blank == Plus::Space;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (keep.Has(c)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (c == ' ' && blank_as_plus) {
      out += '+';
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHexUpper[b >> 4];
      out += kHexUpper[b & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
  return out;
}

// A literal '+' is written %2B, so a '+' in the result can only stand for a blank.
std::string QueryEscape(std::string_view text) {
  return PercentEscape(text, kUnreserved, Plus::Space);
}

std::string PathEscape(std::string_view path) { return PercentEscape(path, kPathKeeps); }

std::string PathSegmentEscape(std::string_view segment) {
  // Dots belong to kUnreserved, so PercentEscape would leave these two segments as they are.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return PercentEscape(segment, kUnreserved);
}

std::expected<std::string, std::size_t> PercentDecode(std::string_view text, Plus plus) {
  std::string out;
  if (std::size_t bad = decode(text, plus, BadEscape::Fail, out); bad != std::string_view::npos) {
    return std::unexpected(bad);
  }
  return out;
}

std::string PercentDecodeLenient(std::string_view text, Plus plus) {
  std::string out;
  decode(text, plus, BadEscape::Keep, out);
  return out;
}

// Must accept the same escapes as decode, so that the offset equals the one PercentDecode fails
// with.
std::size_t FindBadEscape(std::string_view text) {
  for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
    if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) return i;
    i += 2;
  }
  return std::string_view::npos;
}

}  // namespace kelpo::platform::encoding
