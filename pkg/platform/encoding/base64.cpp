/*
 * Encodes bytes as base64 and decodes them, in the standard or the URL alphabet. Base64Encode
 * packs three bytes into 24 bits and writes them as four digits; Base64Decode picks one of three
 * decoders by its options, each with its own rule for padding and line breaks. The decoders look
 * digits up in a 256-entry table, where -1 marks a byte outside the alphabet, and report bad input
 * with an offset into it.
 */
#include "platform/encoding/base64.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kelpo::platform::encoding {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int, 256>;

Table tableOf(const char* alphabet) {
  Table t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[std::uint8_t(alphabet[i])] = i;
  return t;
}

const char* alphabetOf(Base64Alphabet a) { return a == Base64Alphabet::URL ? kURL : kStandard; }

const Table& valuesOf(Base64Alphabet a) {
  // Built once, at the first call, even when several threads make it together.
  static const Table standard = tableOf(kStandard), url = tableOf(kURL);
  return a == Base64Alphabet::URL ? url : standard;
}

std::unexpected<Error> illegal(std::size_t at) {
  return Fail("illegal base64 data at input byte " + std::to_string(at));
}

// Groups of four, padding only at the very end.
Result<std::string> decodeStrict(std::string_view in, const Table& value) {
  // Points at the start of the incomplete last group: 6 characters give offset 4.
  if (in.size() % 4 != 0) return illegal(in.size() - in.size() % 4);
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      if (c == '=' && last && k >= 2) {
        if (k == 2 && in[i + 3] != '=') return illegal(i + 3);
        ++pad;
        v <<= 6;
        continue;
      }
      if (pad > 0) return illegal(i + k);
      // The cast keeps bytes of 0x80 and above from becoming negative indexes where char is
      // signed.
      const int d = value[std::uint8_t(c)];
      if (d < 0) return illegal(i + k);
      v = (v << 6) | std::uint32_t(d);
    }
    // Padding shifts in zero bits, so the first byte sits at the same place in every group: for
    // "QQ==" v is 1040 (16 * 64 + 16) shifted left by 12, and v >> 16 is 65, 'A'.
    out += char(v >> 16);
    if (pad < 2) out += char((v >> 8) & 0xff);
    if (pad < 1) out += char(v & 0xff);
  }
  return out;
}

// As a stream of characters with line breaks skipped; padding ends the data.
Result<std::string> decodeSkippingBreaks(std::string_view in, const Table& value) {
  std::string out;
  int quantum[4];
  std::size_t have = 0, pad = 0;
  std::size_t last = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\n' || c == '\r') continue;
    last = i;
    if (pad > 0) {
      // Only more '=' may follow the first, and only up to a full group: in "QQ===" the one at
      // offset 4 is illegal.
      if (c != '=' || have + pad >= 4) return illegal(i);
      ++pad;
      continue;
    }
    if (c == '=') {
      if (have < 2) return illegal(i);
      pad = 1;
      continue;
    }
    const int v = value[std::uint8_t(c)];
    if (v < 0) return illegal(i);
    quantum[have++] = v;
    if (have == 4) {
      out += char((quantum[0] << 2) | (quantum[1] >> 4));
      out += char(((quantum[1] & 15) << 4) | (quantum[2] >> 2));
      out += char(((quantum[2] & 3) << 6) | quantum[3]);
      have = 0;
    }
  }
  if (pad > 0) {
    if (have + pad != 4) return illegal(last);
    out += char((quantum[0] << 2) | (quantum[1] >> 4));
    if (have == 3) out += char(((quantum[1] & 15) << 4) | (quantum[2] >> 2));
    return out;
  }
  if (have != 0) return illegal(in.size());
  return out;
}

// Padding optional: trailing '=' are dropped and the bits read as they come.
Result<std::string> decodeUnpadded(std::string_view in, const Table& value) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // One leftover character holds 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return illegal(in.size() - 1);
  std::string out;
  out.reserve(in.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    const int v = value[std::uint8_t(in[i])];
    if (v < 0) return illegal(i);
    // Old bits may fall off the top of acc, because at most the 12 lowest are still needed: "QUI"
    // gives 'A' from 1044 >> 4 and 'B' from the low byte of 66824 >> 2.
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view in, const Base64Options& options) {
  const char* alphabet = alphabetOf(options.alphabet);
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(std::uint8_t(in[i])) << 16) |
                      (std::uint32_t(std::uint8_t(in[i + 1])) << 8) | std::uint8_t(in[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // A lone 'A' gives the digits 16 and 16, so "QQ==", or "QQ" without padding.
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) {
      out += alphabet[(v >> 6) & 63];
    } else if (options.padding) {
      out += '=';
    }
    if (options.padding) out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in, const Base64Options& options) {
  const Table& value = valuesOf(options.alphabet);
  // Tested first, so with line breaks skipped the padding option has no effect and a short last
  // group must be padded.
  if (options.skip_line_breaks) return decodeSkippingBreaks(in, value);
  if (!options.padding) return decodeUnpadded(in, value);
  return decodeStrict(in, value);
}

}  // namespace kelpo::platform::encoding
