// Text put into HTML or XML markup.
#pragma once

#include <string>
#include <string_view>

namespace kelpo::platform::encoding {

// The five markup characters become references (& &amp;, < &lt;, > &gt;, " &#34;, ' &#39;);
// every other byte stays as it is.
std::string HTMLEscape(std::string_view text);

// An XML attribute value: the five as HTMLEscape writes them, tab, line feed and carriage
// return as &#x9; &#xA; &#xD; (attribute normalisation would turn them into blanks), and what
// XML cannot carry (malformed UTF-8, characters outside XML's Char range) as U+FFFD.
void AppendXMLAttrEscaped(std::string& out, std::string_view text);

}  // namespace kelpo::platform::encoding
