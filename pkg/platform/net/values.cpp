/*
 * Keeps form entries in one vector and converts between that vector and query text. Lookups
 * compare keys one entry after another, so the first match is the earliest added. Both public
 * parsers run parseQuery, which adds each good pair in text order and keeps duplicates; they
 * differ only in how they report a pair left out.
 */
#include "platform/net/values.h"

#include <algorithm>

#include "platform/encoding/percent.h"
#include "platform/encoding/quote.h"

namespace kelpo::platform::net {

using encoding::Plus;

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return {};
}

std::optional<std::string> Values::Lookup(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Values::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.first == key; });
}

void Values::Add(std::string key, std::string value) {
  entries_.emplace_back(std::move(key), std::move(value));
}

void Values::Set(std::string key, std::string value) {
  // Del must come first: after Add it would remove the new entry too, and key would already be
  // moved from.
  Del(key);
  Add(std::move(key), std::move(value));
}

void Values::Del(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return e.first == key; });
}

void Values::Append(const Values& other) {
  entries_.insert(entries_.end(), other.entries_.begin(), other.entries_.end());
}

std::string Values::Encode(KeyOrder order) const {
  std::string out;
  auto append = [&out](const Entry& e) {
    // Every entry writes at least '=', so out is empty only before the first one, even when key
    // and value are both empty.
    if (!out.empty()) out += '&';
    out += encoding::QueryEscape(e.first);
    out += '=';
    out += encoding::QueryEscape(e.second);
  };
  if (order == KeyOrder::AsAdded) {
    for (const Entry& e : entries_) append(e);
    return out;
  }
  // Sorting pointers leaves entries_ untouched and copies no strings. The stable sort keeps equal
  // keys in added order: b=2, a, b=1 becomes a, b=2, b=1.
  std::vector<const Entry*> sorted;
  sorted.reserve(entries_.size());
  for (const Entry& e : entries_) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Entry* a, const Entry* b) { return a->first < b->first; });
  for (const Entry* e : sorted) append(*e);
  return out;
}

namespace {

// Reads every pair into values, leaving out those with a problem; false when any was left out.
// problem, when given, gets the first one's text (the server never shows it, so it builds none).
bool parseQuery(std::string_view query, Values& values, std::string* problem) {
  bool clean = true;
  auto leave_out = [&](auto describe) {
    // clean is still true only at the first problem, so later ones never overwrite its text.
    if (problem && clean) *problem = describe();
    clean = false;
  };
  auto bad_escape = [](std::string_view part, std::size_t at) {
    return [=] { return "invalid URL escape " + encoding::Quote(part.substr(at, 3)); };
  };
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Without the npos case, npos + 1 would wrap to 0 and the loop would read the same text
    // forever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Tested before decoding, so an escaped "%3B" is ordinary data.
    if (pair.find(';') != std::string_view::npos) {
      leave_out([] { return std::string("invalid semicolon separator in query"); });
      continue;
    }
    // Splits at the first '=' only: "a=1=2" gives key "a" and value "1=2". Without one, the whole
    // pair is the key.
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // The key is decoded before the value, so "%zz=%yy" reports "%zz".
    auto k = encoding::PercentDecode(key, Plus::Space);
    if (!k) {
      leave_out(bad_escape(key, k.error()));
      continue;
    }
    auto v = encoding::PercentDecode(value, Plus::Space);
    if (!v) {
      leave_out(bad_escape(value, v.error()));
      continue;
    }
    values.Add(std::move(*k), std::move(*v));
  }
  return clean;
}

}  // namespace

Values ParseQuery(std::string_view query, bool* ok) {
  Values values;
  const bool clean = parseQuery(query, values, nullptr);
  if (ok) *ok = clean;
  return values;
}

Result<Values> ParseQueryStrict(std::string_view query) {
  Values values;
  std::string problem;
  // Pairs already read are dropped with values on failure.
  if (!parseQuery(query, values, &problem)) return Fail(std::move(problem));
  return values;
}

}  // namespace kelpo::platform::net
