/*
 * Turns TOML text and KELPO_* variables into one Config. The tables returned by Sections and
 * TopLists describe each field by name, kind and accessor, and both passes use them: DecodeToml
 * looks up the keys of the file, then OverlayEnv builds a variable name for each field and lets a
 * non-empty value replace what the file gave. LoadBytes runs the passes in that order, then fills
 * an empty session secret from the auth secret and fails if it is still empty. Load reads the file
 * and hands its bytes to LoadBytes. Errors come back as Status or Result values, and the first one
 * ends the load.
 */
#include "config/config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/encoding/text.h"

namespace kelpo::config {

namespace {

// --- the shape of the record ---

enum class Kind { Text, Flag, Int, List };

// get returns the member's address as void*, so kind is the sole record of its real type. Store
// and OverlayOne cast by kind; a kind that disagrees with the member still compiles but writes
// through a pointer of the wrong type.
struct Field {
  const char* name;
  Kind kind;
  void* (*get)(Config&);
};

// The name serves both passes: Match compares key spellings with it, and OverlayEnv upper-cases it
// into the variable name.
struct Section {
  const char* name;       // field name in Config
  const char* type_name;  // used in error messages
  std::vector<Field> fields;
};

// The member's name is both turned into text and used in the accessor, so the two cannot drift
// apart. The lambda captures nothing, which is what lets it convert to the plain function pointer
// in Field.
#define KELPO_FIELD(sec, f, kind)                                \
  Field {                                                        \
#f, Kind::kind, [](Config & c) -> void* { return &c.sec.f; } \
  }

// Sections in declaration order, which is also the order of the environment overlay.
const std::vector<Section>& Sections() {
  // Built once, on the first call, and kept until the process ends; the pointers Match returns
  // point into this vector. A field of Config missing from the table can be set neither from the
  // file nor from the environment.
  static const std::vector<Section> sections = {
      {"Remote",
       "config.Remote",
       {KELPO_FIELD(Remote, Kind, Text), KELPO_FIELD(Remote, Base, Text),
        KELPO_FIELD(Remote, Orgs, List), KELPO_FIELD(Remote, Open, Flag),
        KELPO_FIELD(Remote, Private, Flag), KELPO_FIELD(Remote, SkipVerify, Flag)}},
      {"Auth",
       "config.Auth",
       {KELPO_FIELD(Auth, Client, Text), KELPO_FIELD(Auth, Secret, Text),
        KELPO_FIELD(Auth, Authorize, Text), KELPO_FIELD(Auth, AccessToken, Text),
        KELPO_FIELD(Auth, RequestToken, Text), KELPO_FIELD(Auth, Scope, List)}},
      {"Server",
       "config.Server",
       {KELPO_FIELD(Server, Base, Text), KELPO_FIELD(Server, Addr, Text),
        KELPO_FIELD(Server, Cert, Text), KELPO_FIELD(Server, Key, Text),
        KELPO_FIELD(Server, Scheme, Text), KELPO_FIELD(Server, Hostname, Text)}},
      {"Session",
       "config.Session",
       {KELPO_FIELD(Session, Secret, Text), KELPO_FIELD(Session, Expires, Int)}},
      {"Agents", "config.Agents", {KELPO_FIELD(Agents, Secret, Text)}},
      {"Database",
       "config.Database",
       {KELPO_FIELD(Database, Driver, Text), KELPO_FIELD(Database, Datasource, Text)}},
      {"Docker",
       "config.Docker",
       {KELPO_FIELD(Docker, Cert, Text), KELPO_FIELD(Docker, Key, Text),
        KELPO_FIELD(Docker, Addr, Text), KELPO_FIELD(Docker, Swarm, Flag)}},
      {"Github",
       "config.Github",
       {KELPO_FIELD(Github, Client, Text), KELPO_FIELD(Github, Secret, Text),
        KELPO_FIELD(Github, Orgs, List), KELPO_FIELD(Github, Open, Flag)}},
      {"GithubEnterprise",
       "config.GithubEnterprise",
       {KELPO_FIELD(GithubEnterprise, URL, Text), KELPO_FIELD(GithubEnterprise, Client, Text),
        KELPO_FIELD(GithubEnterprise, Secret, Text), KELPO_FIELD(GithubEnterprise, Private, Flag),
        KELPO_FIELD(GithubEnterprise, SkipVerify, Flag), KELPO_FIELD(GithubEnterprise, Open, Flag),
        KELPO_FIELD(GithubEnterprise, Orgs, List)}},
      {"Bitbucket",
       "config.Bitbucket",
       {KELPO_FIELD(Bitbucket, Client, Text), KELPO_FIELD(Bitbucket, Secret, Text),
        KELPO_FIELD(Bitbucket, Open, Flag), KELPO_FIELD(Bitbucket, Orgs, List)}},
      {"Gitlab",
       "config.Gitlab",
       {KELPO_FIELD(Gitlab, URL, Text), KELPO_FIELD(Gitlab, Client, Text),
        KELPO_FIELD(Gitlab, Secret, Text), KELPO_FIELD(Gitlab, SkipVerify, Flag),
        KELPO_FIELD(Gitlab, Open, Flag), KELPO_FIELD(Gitlab, Orgs, List)}},
  };
  return sections;
}

// The two lists at the top level of the record.
const std::vector<Field>& TopLists() {
  // Written out without the macro, which expects a section between the record and the member.
  static const std::vector<Field> lists = {
      Field{"Environment", Kind::List, [](Config& c) -> void* { return &c.Environment; }},
      Field{"Plugins", Kind::List, [](Config& c) -> void* { return &c.Plugins; }},
  };
  return lists;
}

#undef KELPO_FIELD

// Type names for error messages, not the C++ types of the members.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "string";
    case Kind::Flag:
      return "bool";
    case Kind::Int:
      return "int64";
    case Kind::List:
      return "[]string";
  }
  return "";
}

// --- key spellings ---

bool IsWordChar(unsigned char c) {
  // Bytes of multi-byte characters count as letters, so words never split inside them.
  return std::isalnum(c) || c == '_' || c >= 0x80;
}

// Changes ASCII letters alone and ignores the locale, so bytes of multi-byte characters pass
// through unchanged.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// First letter of each word upper-cased; words are separated by anything but letters,
// digits and underscores.
std::string TitleSpelling(std::string_view key) {
  // An underscore is a word character here, so "skip_verify" becomes "Skip_verify", while "a-b"
  // becomes "A-B".
  std::string out(key);
  bool start = true;
  for (char& c : out) {
    if (!IsWordChar(static_cast<unsigned char>(c))) {
      start = true;
      continue;
    }
    if (start) c = Upper(c);
    start = false;
  }
  return out;
}

// Underscores removed, the character after each upper-cased, and the first upper-cased.
std::string CamelSpelling(std::string_view key) {
  // "skip_verify" becomes "SkipVerify", but "url" becomes "Url", which is why the upper-case
  // spelling is needed as well.
  std::string out;
  bool up = true;
  for (char c : key) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? Upper(c) : c;
    up = false;
  }
  return out;
}

// Keeps underscores. For keys it makes "url" match URL; OverlayEnv also uses it on field names,
// where SkipVerify becomes SKIPVERIFY.
std::string UpperSpelling(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = Upper(c);
  return out;
}

// The first of the three spellings that names one of `names`, if any.
template <class NameOf, class T>
const T* Match(std::string_view key, const std::vector<T>& items, NameOf name_of) {
  // The spelling is the outer loop, so an earlier spelling wins over an earlier item. The
  // comparison is exact: "skipverify" yields "Skipverify" twice and then "SKIPVERIFY", and none of
  // them equals "SkipVerify".
  for (const std::string& spelling : {TitleSpelling(key), CamelSpelling(key), UpperSpelling(key)}) {
    for (const T& item : items) {
      if (spelling == name_of(item)) return &item;
    }
  }
  return nullptr;
}

// --- TOML decoding ---

int64_t LineOf(const toml::source_region& src) { return static_cast<int64_t>(src.begin.line); }

const char* TomlTypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::array:
      return "array";
    case toml::node_type::table:
      return "table";
    default:
      return "none";
  }
}

// Takes the line from the key and quotes the key as the file spells it, not one of the spellings
// tried.
Error Undefined(const toml::key& key, const char* type_name) {
  return Error(
      fmt::format("toml: unmarshal: line {}: field corresponding to `{}' is not defined in `{}'",
                  LineOf(key.source()), key.str(), type_name));
}

// Names the types and the field but leaves out the value, since a misplaced value may be a secret.
Error Mismatch(const toml::node& node, const std::string& where, Kind kind) {
  return Error(
      fmt::format("toml: line {}: cannot load TOML value of type {} into field {} of type {}",
                  LineOf(node.source()), TomlTypeName(node), where, KindName(kind)));
}

// Writes one TOML value into the field after checking its type, with no conversion between types:
// 8080 is refused for a text field. On a mismatch the field keeps what it had. The where argument
// is used for messages alone.
Status Store(const toml::node& node, const Field& field, const std::string& where, Config& cfg) {
  void* target = field.get(cfg);
  switch (field.kind) {
    case Kind::Text:
      if (!node.is_string()) return Fail(Mismatch(node, where, field.kind));
      *static_cast<std::string*>(target) = *node.value<std::string>();
      return {};
    case Kind::Flag:
      if (!node.is_boolean()) return Fail(Mismatch(node, where, field.kind));
      *static_cast<bool*>(target) = *node.value<bool>();
      return {};
    case Kind::Int:
      if (!node.is_integer()) return Fail(Mismatch(node, where, field.kind));
      *static_cast<int64_t*>(target) = *node.value<int64_t>();
      return {};
    case Kind::List: {
      const toml::array* arr = node.as_array();
      if (!arr) return Fail(Mismatch(node, where, field.kind));
      // Collected aside and moved into the record after every element has passed, so a bad element
      // leaves the field's list unchanged. An empty array gives an empty list.
      List list;
      for (const toml::node& e : *arr) {
        if (!e.is_string()) {
          return Fail(Error(fmt::format(
              "toml: line {}: cannot load TOML value of type {} into an element of field {} of "
              "type string",
              LineOf(e.source()), TomlTypeName(e), where)));
        }
        list.push_back(*e.value<std::string>());
      }
      *static_cast<List*>(target) = std::move(list);
      return {};
    }
  }
  return {};
}

// The members of a table in the order they stand in the file, so the first fault found is the
// first one in the file.
std::vector<std::pair<const toml::key*, const toml::node*>> InFileOrder(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> members;
  for (const auto& [k, v] : t) members.emplace_back(&k, &v);
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    const auto& x = a.first->source().begin;
    const auto& y = b.first->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return members;
}

Status DecodeSection(const toml::table& table, const Section& section, Config& cfg) {
  // "skip_verify" and "SkipVerify" are different keys to TOML yet reach the same field; when both
  // are present, the one later in the file wins.
  for (const auto& [key, node] : InFileOrder(table)) {
    const Field* field =
        Match(key->str(), section.fields, [](const Field& f) { return std::string_view(f.name); });
    // A nested table such as [remote.extra] ends here too, because "extra" arrives as a key that
    // names no field.
    if (!field) return Fail(Undefined(*key, section.type_name));
    auto st = Store(*node, *field, std::string(section.name) + "." + field->name, cfg);
    if (!st) return st;
  }
  return {};
}

Status DecodeToml(const toml::table& root, Config& cfg) {
  for (const auto& [key, node] : InFileOrder(root)) {
    const Section* section =
        Match(key->str(), Sections(), [](const Section& s) { return std::string_view(s.name); });
    if (section) {
      // Null for a plain value and also for an array of tables such as [[remote]]; an inline table
      // is accepted.
      const toml::table* table = node->as_table();
      if (!table) {
        return Fail(Error(fmt::format(
            "toml: line {}: cannot load TOML value of type {} into field {} of type {}",
            LineOf(node->source()), TomlTypeName(*node), section->name, section->type_name)));
      }
      auto st = DecodeSection(*table, *section, cfg);
      if (!st) return st;
      continue;
    }
    // Anything that is not a section must be one of the two top-level lists; other keys are an
    // error rather than being skipped.
    const Field* list =
        Match(key->str(), TopLists(), [](const Field& f) { return std::string_view(f.name); });
    if (!list) return Fail(Undefined(*key, "config.Config"));
    auto st = Store(*node, *list, list->name, cfg);
    if (!st) return st;
  }
  return {};
}

// --- environment overlay ---

Result<bool> ParseFlag(const std::string& var, const std::string& s) {
  // The message quotes the rejected value; text fields do not pass through here, so their contents
  // stay out of it.
  if (auto v = platform::encoding::ParseBool(s)) return *v;
  return Fail(fmt::format("config: {}: invalid flag value \"{}\" (want true or false)", var, s));
}

// The sign is taken off and the rest checked by hand because from_chars accepts no leading plus:
// "+42" is parsed as "42". A lone sign, blanks or a suffix as in "12h" fail the digit check.
Result<int64_t> ParseInt(const std::string& var, const std::string& s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
  if (!all_digits) return Fail(fmt::format("config: {}: invalid integer \"{}\"", var, s));
  // Parse with the sign attached so the most negative value is accepted.
  std::string text = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits are left by now, so a failure means the number does not fit: 9223372036854775808
  // is one more than the largest int64_t.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(fmt::format("config: {}: integer \"{}\" out of range", var, s));
  }
  return value;
}

// Splits at every comma outside braces, so "a={x,y},b" gives two entries. Entries are kept
// as written; a trailing comma gives an empty last entry.
List SplitList(const std::string& s) {
  List out;
  std::string cur;
  // Number of braces open at this point. A closing brace without a partner does not take it below
  // zero, while a brace left open keeps all later commas from splitting.
  int depth = 0;
  for (char c : s) {
    if (c == '{') {
      ++depth;
    } else if (c == '}' && depth > 0) {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next entry is
      // gathered.
      cur.clear();
      continue;
    }
    cur += c;
  }
  // Pushed even when empty, so "," gives two empty entries. An empty input would give one, but
  // OverlayOne returns before splitting an empty value.
  out.push_back(std::move(cur));
  return out;
}

Status OverlayOne(const std::string& var, const Field& field, Config& cfg, const LookupEnv& env) {
  auto value = env(var);
  // An empty variable counts as unset, so the environment can replace a text or list from the file
  // but cannot blank it.
  if (!value || value->empty()) return {};
  void* target = field.get(cfg);
  switch (field.kind) {
    case Kind::Text:
      *static_cast<std::string*>(target) = *value;
      return {};
    case Kind::Flag: {
      auto b = ParseFlag(var, *value);
      if (!b) return Fail(b.error());
      *static_cast<bool*>(target) = *b;
      return {};
    }
    case Kind::Int: {
      auto i = ParseInt(var, *value);
      if (!i) return Fail(i.error());
      *static_cast<int64_t*>(target) = *i;
      return {};
    }
    // Replaces the whole list from the file; nothing is appended.
    case Kind::List:
      *static_cast<List*>(target) = SplitList(*value);
      return {};
  }
  return {};
}

Status OverlayEnv(Config& cfg, const LookupEnv& env) {
  for (const Section& section : Sections()) {
    for (const Field& field : section.fields) {
      // Field SkipVerify of section GithubEnterprise is looked up as
      // KELPO_GITHUBENTERPRISE_SKIPVERIFY.
      std::string var = "KELPO_" + UpperSpelling(section.name) + "_" + UpperSpelling(field.name);
      auto st = OverlayOne(var, field, cfg, env);
      if (!st) return st;
    }
  }
  // These names have no section part, as in KELPO_PLUGINS.
  for (const Field& field : TopLists()) {
    auto st = OverlayOne("KELPO_" + UpperSpelling(field.name), field, cfg, env);
    if (!st) return st;
  }
  return {};
}

}  // namespace

// Returns a copy, because a later change to the environment may invalidate the pointer from
// getenv.
std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::shared_ptr<Config>> LoadBytes(std::string_view data, const LookupEnv& env) {
  auto cfg = std::make_shared<Config>();

  toml::table root;
  // The parser reports malformed text by throwing; the exception is turned into an error value
  // here, keeping just the line number.
  try {
    root = toml::parse(data);
  } catch (const toml::parse_error& e) {
    return Fail(fmt::format("toml: line {}: parse error", LineOf(e.source())));
  }
  if (auto st = DecodeToml(root, *cfg); !st) return Fail(st.error());
  if (auto st = OverlayEnv(*cfg, env); !st) return Fail(st.error());

  // Tokens are never signed with an empty key.
  if (cfg->Session.Secret.empty()) cfg->Session.Secret = cfg->Auth.Secret;
  // Checked after both passes, so a secret from either source is enough.
  if (cfg->Session.Secret.empty()) {
    return Fail(
        "config: no session secret: set [session] secret or [auth] secret "
        "(or KELPO_SESSION_SECRET / KELPO_AUTH_SECRET)");
  }
  return cfg;
}

Result<std::shared_ptr<Config>> Load(const std::string& path, const LookupEnv& env) {
  // With O_CLOEXEC the descriptor is not inherited by programs the process executes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string data;
  char buf[65536];
  for (;;) {
    // One read may return less than the whole file, so the loop goes on until read returns zero at
    // the end.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno before the message is built.
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return LoadBytes(data, env);
}

}  // namespace kelpo::config
