/*
 * Replaces the characters that markup can't hold literally, with one lookup behind both functions
 * so that their five references agree. HTMLEscape works byte by byte and returns a new string.
 * AppendXMLAttrEscaped has to judge whole characters, so it decodes UTF-8 and appends to the
 * caller's string.
 */
#include "platform/encoding/markup.h"

#include "platform/encoding/utf8.h"

namespace kelpo::platform::encoding {
namespace {

// The reference for a markup character; nullptr for any other.
const char* markupReference(char32_t c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return nullptr;
  }
}

// Tab, line feed and carriage return pass here, so the caller must test for them first to write
// them as references.
bool isXMLChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

std::string HTMLEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (const char* ref = markupReference(static_cast<unsigned char>(c))) {
      out += ref;
    } else {
      out += c;
    }
  }
  return out;
}

void AppendXMLAttrEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Rune r = DecodeRune(text, i);
    if (const char* ref = markupReference(r.value)) {
      out += ref;
    } else if (r.value == '\t') {
      out += "&#x9;";
    } else if (r.value == '\n') {
      out += "&#xA;";
    } else if (r.value == '\r') {
      out += "&#xD;";
    } else if (!r.valid || !isXMLChar(r.value)) {
      // U+FFFD in UTF-8, one for each decoded unit.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, r.size));
    }
    i += r.size;
  }
}

}  // namespace kelpo::platform::encoding
