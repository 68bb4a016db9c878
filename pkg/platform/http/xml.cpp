// A small reader for binding XML bodies: the child elements of the root element as name/value
// pairs (text content with the predefined entities and character references decoded).
#include <cctype>
#include <string>

#include "platform/encoding/utf8.h"
#include "platform/http/context.h"

namespace kelpo::platform::http::detail {

namespace {

// Recursive descent over the input with one cursor, pos_, which the parsing steps leave just
// behind what they consumed. Root() opens the root element and content() walks its children,
// calling itself for nested ones.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Result<net::Values> Root() {
    if (!skipMisc()) return Fail("XML syntax error: unexpected end of input");
    std::string name;
    bool empty = false;
    if (auto st = openTag(name, empty); !st) return std::unexpected(st.error());
    net::Values fields;
    if (!empty) {
      // Passing no text target drops text that stands directly in the root: a root with the text
      // x, a child b holding 1 and an empty child c gives b = "1" and c = "".
      if (auto st = content(name, &fields, nullptr, 0); !st) return std::unexpected(st.error());
    }
    // Reaching the end is the wanted outcome here, so the result is ignored; the position check
    // catches what is left, an unclosed comment included.
    skipMisc();
    if (pos_ != s_.size()) return Fail("XML syntax error: content after the root element");
    return fields;
  }

 private:
  bool eof() const { return pos_ >= s_.size(); }
  bool startsWith(std::string_view p) const { return s_.substr(pos_).starts_with(p); }
  void skipSpace() {
    while (!eof() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  bool skipPast(std::string_view end) {
    size_t at = s_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }
  // Skips white space, declarations, comments and doctype; false at end of input.
  bool skipMisc() {
    for (;;) {
      skipSpace();
      if (eof()) return false;
      if (startsWith("<?")) {
        if (!skipPast("?>")) return false;
      } else if (startsWith("<!--")) {
        // Tested before the plain "<!" case, since a comment may hold a > of its own.
        if (!skipPast("-->")) return false;
      } else if (startsWith("<!")) {
        if (!skipPast(">")) return false;
      } else {
        return true;
      }
    }
  }
  Status openTag(std::string& name, bool& empty) {
    if (eof() || s_[pos_] != '<') return Fail("XML syntax error: expected element");
    ++pos_;
    size_t start = pos_;
    while (!eof() && !std::isspace(static_cast<unsigned char>(s_[pos_])) && s_[pos_] != '>' &&
           s_[pos_] != '/')
      ++pos_;
    name = std::string(s_.substr(start, pos_ - start));
    if (name.empty()) return Fail("XML syntax error: empty element name");
    // Attributes are skipped, quoted values included.
    while (!eof() && s_[pos_] != '>') {
      char c = s_[pos_];
      // A quoted value is jumped over whole, so a > or / inside it does not end the tag.
      if (c == '"' || c == '\'') {
        size_t close = s_.find(c, pos_ + 1);
        if (close == std::string_view::npos) return Fail("XML syntax error: unclosed attribute");
        pos_ = close + 1;
        continue;
      }
      ++pos_;
    }
    if (eof()) return Fail("XML syntax error: unclosed tag");
    // pos_ is at the closing >, so a / right before it marks an element without content; a / at
    // the end of a quoted value is followed by the quote and does not count.
    empty = s_[pos_ - 1] == '/';
    ++pos_;
    return {};
  }
  Status entity(std::string& out) {
    size_t semi = s_.find(';', pos_);
    if (semi == std::string_view::npos) return Fail("XML syntax error: bad entity");
    std::string_view e = s_.substr(pos_ + 1, semi - pos_ - 1);
    pos_ = semi + 1;
    if (e == "lt")
      out += '<';
    else if (e == "gt")
      out += '>';
    else if (e == "amp")
      out += '&';
    else if (e == "quot")
      out += '"';
    else if (e == "apos")
      out += '\'';
    else if (e.starts_with('#')) {
      unsigned long cp = 0;
      try {
        // Both "#65" and "#x41" give 65, the letter A.
        cp = e.size() > 1 && (e[1] == 'x' || e[1] == 'X')
                 ? std::stoul(std::string(e.substr(2)), nullptr, 16)
                 : std::stoul(std::string(e.substr(1)), nullptr, 10);
      } catch (...) {
        return Fail("XML syntax error: bad character reference");
      }
      if (cp > 0x10FFFF) return Fail("XML syntax error: bad character reference");
      encoding::AppendRune(out, static_cast<char32_t>(cp));
    } else {
      return Fail("XML syntax error: unknown entity");
    }
    return {};
  }
  // Reads the content of element `name` up to its end tag. Children of the root become
  // fields; text collects into *text.
  Status content(const std::string& name, net::Values* fields, std::string* text, int depth) {
    // Bounds the recursion: the root's content has depth 0, and an element with content 65 levels
    // below it is refused.
    if (depth > 64) return Fail("XML syntax error: nesting too deep");
    for (;;) {
      if (eof()) return Fail("XML syntax error: unexpected end of input");
      // This and the other special forms are tested before the bare <, which would take them for a
      // child element.
      if (startsWith("</")) {
        pos_ += 2;
        size_t close = s_.find('>', pos_);
        if (close == std::string_view::npos) return Fail("XML syntax error: unclosed end tag");
        std::string_view end = s_.substr(pos_, close - pos_);
        // White space before the closing > is allowed, so "a " still matches a.
        while (!end.empty() && std::isspace(static_cast<unsigned char>(end.back())))
          end.remove_suffix(1);
        if (end != name)
          return Fail("XML syntax error: element <" + name + "> closed by </" + std::string(end) +
                      ">");
        pos_ = close + 1;
        return {};
      }
      if (startsWith("<!--")) {
        if (!skipPast("-->")) return Fail("XML syntax error: unclosed comment");
        continue;
      }
      if (startsWith("<![CDATA[")) {
        size_t start = pos_ + 9;
        if (!skipPast("]]>")) return Fail("XML syntax error: unclosed CDATA");
        // pos_ is now past the 3-character end mark. For a section at position 0 that holds ab,
        // start is 9, pos_ is 14 and the length is 14 - 3 - 9 = 2. Entities inside stay undecoded.
        if (text) text->append(s_.substr(start, pos_ - 3 - start));
        continue;
      }
      if (startsWith("<?")) {
        if (!skipPast("?>")) return Fail("XML syntax error: unclosed instruction");
        continue;
      }
      if (s_[pos_] == '<') {
        std::string child;
        bool empty = false;
        if (auto st = openTag(child, empty); !st) return st;
        std::string child_text;
        if (!empty) {
          // With fields null, deeper elements are parsed and checked but add nothing: x, a nested
          // element holding y, then z gives the text "xz".
          if (auto st = content(child, nullptr, &child_text, depth + 1); !st) return st;
        }
        if (fields) fields->Add(child, std::move(child_text));
        continue;
      }
      if (s_[pos_] == '&') {
        std::string decoded;
        // Decoded even where the text is dropped, so a bad entity directly in the root still
        // fails.
        if (auto st = entity(decoded); !st) return st;
        if (text) *text += decoded;
        continue;
      }
      // White space is kept as it stands.
      if (text) *text += s_[pos_];
      ++pos_;
    }
  }

  // A view, not a copy: the body must outlive the Reader.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<net::Values> XMLFields(std::string_view body) { return Reader(body).Root(); }

}  // namespace kelpo::platform::http::detail
