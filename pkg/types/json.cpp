/*
 * Converts the records to and from JSON. Reading goes from ParseJson to FromJson, whose Decode
 * starts a Reader that walks nested records recursively; all readers of one call share a single
 * error slot, so the first type error is reported while the remaining fields are still filled.
 * Writing has two routes: ToJson builds a document that Dump turns into text, and AppendJson
 * writes User and Build straight into a string. Both routes use the same keys and the same rules
 * for leaving fields out, so a change to a field of those records, or of one nested in a build,
 * belongs in both as well as in ReadFields.
 */
#include "types/json.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/encoding/json_member.h"
#include "platform/encoding/text.h"
#include "platform/encoding/utf8.h"

namespace kelpo::types {

namespace {

using J = nlohmann::json;

// --- writing helpers ---

Json MapToJson(const std::optional<StringMap>& m) {
  // Keeps an absent map (null) apart from an empty one ({}); Reader::Map restores the same
  // difference.
  if (!m) return Json(nullptr);
  Json out = Json::object();
  for (const auto& [k, v] : *m) out[k] = v;
  return out;
}

// Leaves out empty values. Since the readers do not touch a field whose key is missing, such a
// value comes back as empty only when the target record started out empty.
void PutIf(Json& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}
void PutIf(Json& out, const char* key, int64_t v) {
  if (v != 0) out[key] = v;
}
// Overload choice follows the argument's exact type: a plain int would be ambiguous between
// int64_t and bool, and a string literal would pick this bool version, so pass the record fields
// themselves.
void PutIf(Json& out, const char* key, bool v) {
  if (v) out[key] = v;
}

// --- reading helpers ---

// The JSON decoder's name for a value's kind, as used in type errors.
std::string KindOf(const J& v) {
  switch (v.type()) {
    case J::value_t::string:
      return "string";
    case J::value_t::boolean:
      return "bool";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned:
    case J::value_t::number_float:
      // Numbers carry their text along, so 1.5 is reported as "number 1.5".
      return "number " + v.dump();
    case J::value_t::array:
      return "array";
    case J::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// Reads the fields of one JSON object into a record, keeping the first type error.
class Reader {
 public:
  // Keeps references to the object and to the error slot, so both must outlive the reader. Nested
  // readers are given the same slot, which makes "first error" hold for the whole tree and not
  // just for one level.
  Reader(const J& obj, std::string path, std::optional<Error>& first)
      : obj_(obj), path_(std::move(path)), first_(first) {}

  // The member for a field key: the exact key, otherwise the last one that differs only in
  // case.
  const J* Find(std::string_view key) const {
    return platform::encoding::JsonMember(obj_, key, platform::encoding::FoldPick::Last);
  }

  void Str(const char* key, std::string& out) {
    const J* v = Find(key);
    // A missing key and an explicit null both leave the field as it was, and neither is an error;
    // Bool and Int do the same.
    if (!v || v->is_null()) return;
    if (!v->is_string()) return Mismatch(*v, key, "string");
    out = v->get<std::string>();
  }

  void Bool(const char* key, bool& out) {
    const J* v = Find(key);
    if (!v || v->is_null()) return;
    if (!v->is_boolean()) return Mismatch(*v, key, "bool");
    out = v->get<bool>();
  }

  void Int(const char* key, int64_t& out) {
    const J* v = Find(key);
    if (!v || v->is_null()) return;
    // The library counts unsigned values as integers too and stores parsed non-negative numbers as
    // unsigned, so the signed case has to be singled out here. The unsigned branch then guards the
    // range: 9223372036854775807 is accepted, while one more is a mismatch. Floats are refused
    // even when whole, such as 1.0.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= INT64_MAX) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      Mismatch(*v, key, "int64");
    }
  }

  void Map(const char* key, std::optional<StringMap>& out) {
    const J* v = Find(key);
    if (!v) return;
    // Unlike the scalar readers, a null here clears the field, while a missing key still leaves it
    // alone.
    if (v->is_null()) {
      out.reset();
      return;
    }
    if (!v->is_object()) return Mismatch(*v, key, "map[string]string");
    // Entries are merged into a map that is already there: keys the object does not name keep
    // their old values.
    if (!out) out.emplace();
    for (auto m = v->begin(); m != v->end(); ++m) {
      // A null value only makes sure the key exists: a new key gets an empty string and an old one
      // keeps its value.
      if (m->is_null()) {
        (*out)[m.key()];
      } else if (m->is_string()) {
        (*out)[m.key()] = m->get<std::string>();
      } else {
        // The entry's key joins the field name in the error, as in Job.environment.GO. The loop
        // goes on, so the remaining string entries are still stored.
        Mismatch(*m, std::string(key) + "." + m.key(), "string");
      }
    }
  }

  // Only declared here, since the definition leads through ReadRecord to the ReadFields overloads,
  // which themselves need the complete Reader.
  template <class T>
  void Record(const char* key, std::shared_ptr<T>& out);

  void Jobs(const char* key, std::vector<std::shared_ptr<Job>>& out);

 private:
  void Mismatch(const J& v, const std::string& key, const char* type) {
    // Later mismatches are dropped. A string where a build's number belongs gives "json: cannot
    // unmarshal string into field Build.number of type int64".
    if (first_) return;
    first_ = Error("json: cannot unmarshal " + KindOf(v) + " into field " + path_ + "." + key +
                   " of type " + type);
  }

  const J& obj_;
  std::string path_;
  std::optional<Error>& first_;
};

// The ReadFields overloads tie each key to its field, and ReadRecord picks one by the record's
// type. Fields are read in the order of these calls and not in the order of the text, so that
// order decides which of several type errors counts as the first.
void ReadFields(Reader& r, User& v) {
  r.Int("id", v.ID);
  r.Str("login", v.Login);
  r.Str("email", v.Email);
  r.Str("gravatar_id", v.Avatar);
  r.Bool("active", v.Active);
  r.Bool("admin", v.Admin);
}

void ReadFields(Reader& r, Hooks& v) {
  r.Bool("pull_request", v.PullRequest);
  r.Bool("push", v.Push);
  r.Bool("tags", v.Tags);
}

void ReadFields(Reader& r, Perm& v) {
  r.Bool("pull", v.Pull);
  r.Bool("push", v.Push);
  r.Bool("admin", v.Admin);
}

void ReadFields(Reader& r, Repo& v) {
  r.Int("id", v.ID);
  r.Str("owner", v.Owner);
  r.Str("name", v.Name);
  r.Str("full_name", v.FullName);
  r.Str("self_url", v.Self);
  r.Str("link_url", v.Link);
  r.Str("clone_url", v.Clone);
  r.Str("default_branch", v.Branch);
  r.Bool("private", v.Private);
  r.Bool("trusted", v.Trusted);
  r.Int("timeout", v.Timeout);
  r.Record("hooks", v.Hooks);
  r.Record("perms", v.Perms);
}

void ReadFields(Reader& r, Author& v) {
  r.Str("login", v.Login);
  r.Str("email", v.Email);
}

void ReadFields(Reader& r, Commit& v) {
  r.Str("sha", v.Sha);
  r.Str("ref", v.Ref);
  r.Str("branch", v.Branch);
  r.Str("message", v.Message);
  r.Str("timestamp", v.Timestamp);
  r.Str("remote", v.Remote);
  r.Record("author", v.Author);
}

void ReadFields(Reader& r, PullRequest& v) {
  r.Int("number", v.Number);
  r.Str("title", v.Title);
  r.Record("base_commit", v.Base);
}

void ReadFields(Reader& r, Job& v) {
  r.Int("id", v.ID);
  r.Int("number", v.Number);
  r.Str("status", v.Status);
  r.Int("exit_code", v.ExitCode);
  r.Int("started_at", v.Started);
  r.Int("finished_at", v.Finished);
  r.Map("environment", v.Environment);
}

void ReadFields(Reader& r, Build& v) {
  // This key is upper case, unlike the "id" of the other records, and ToJson and AppendJson write
  // it the same way. A lower-case "id" is still read through the case-insensitive fallback of
  // Find.
  r.Int("ID", v.ID);
  r.Int("number", v.Number);
  r.Str("status", v.Status);
  r.Int("started_at", v.Started);
  r.Int("finished_at", v.Finished);
  r.Record("head_commit", v.Commit);
  r.Record("pull_request", v.PullRequest);
  r.Jobs("jobs", v.Jobs);
}

void ReadFields(Reader& r, Token& v) {
  r.Str("kind", v.Kind);
  r.Str("label", v.Label);
  r.Int("expiry", v.Expiry);
  r.Int("issued_at", v.Issued);
}

void ReadFields(Reader& r, Keypair& v) {
  r.Str("public", v.Public);
  r.Str("private", v.Private);
}

void ReadFields(Reader& r, Netrc& v) {
  r.Str("machine", v.Machine);
  r.Str("login", v.Login);
  r.Str("user", v.Password);
}

void ReadFields(Reader& r, RepoCommit& v) {
  r.Int("id", v.ID);
  r.Str("owner", v.Owner);
  r.Str("name", v.Name);
  r.Str("full_name", v.FullName);
  r.Int("number", v.Number);
  r.Str("state", v.State);
  r.Int("started_at", v.Started);
  r.Int("finished_at", v.Finished);
}

// The pointer serves only to select the overload and is never dereferenced, so Record may pass the
// null pointer of a field that is not set yet. A new record type needs its own overload before
// Decode or Record can be used with it.
const char* NameOf(const User*) { return "User"; }
const char* NameOf(const Repo*) { return "Repo"; }
const char* NameOf(const Build*) { return "Build"; }
const char* NameOf(const Job*) { return "Job"; }
const char* NameOf(const Commit*) { return "Commit"; }
const char* NameOf(const Author*) { return "Author"; }
const char* NameOf(const PullRequest*) { return "PullRequest"; }
const char* NameOf(const Token*) { return "Token"; }
const char* NameOf(const Keypair*) { return "Keypair"; }
const char* NameOf(const Netrc*) { return "Netrc"; }
const char* NameOf(const Hooks*) { return "Hooks"; }
const char* NameOf(const Perm*) { return "Perm"; }
const char* NameOf(const RepoCommit*) { return "RepoCommit"; }

// Fills a record from an object value; `path` names it in errors ("Build.head_commit").
template <class T>
void ReadRecord(const J& obj, T& out, const std::string& path, std::optional<Error>& first) {
  Reader r(obj, path, first);
  ReadFields(r, out);
}

// Reads a nested record: a missing key leaves the pointer alone and null resets it. An object is
// read into the existing record if there is one, so fields it does not name survive and other
// holders of the same pointer see the change.
template <class T>
void Reader::Record(const char* key, std::shared_ptr<T>& out) {
  const J* v = Find(key);
  if (!v) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_object())
    return Mismatch(*v, key, (std::string("*types.") + NameOf(out.get())).c_str());
  if (!out) out = std::make_shared<T>();
  // The path grows by one key per level, so a bad sha inside a build is reported as
  // Build.head_commit.sha.
  ReadRecord(*v, *out, path_ + "." + key, first_);
}

// Replaces the whole list instead of merging, unlike Map and Record. The new list is built aside
// and moved in at the end; a value that is not an array leaves the old list in place.
void Reader::Jobs(const char* key, std::vector<std::shared_ptr<Job>>& out) {
  const J* v = Find(key);
  if (!v) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_array()) return Mismatch(*v, key, "[]*types.Job");
  std::vector<std::shared_ptr<Job>> jobs;
  for (const auto& e : *v) {
    std::shared_ptr<Job> job;
    if (e.is_object()) {
      job = std::make_shared<Job>();
      // Elements share the list's path without an index, so the error text does not tell which job
      // was at fault.
      ReadRecord(e, *job, path_ + "." + key, first_);
    } else if (!e.is_null()) {
      Mismatch(e, key, "types.Job");
    }
    // Runs for null and mismatched elements too, which become null pointers. This keeps positions
    // equal to those in the array, and users of the list must expect null entries.
    jobs.push_back(std::move(job));
  }
  out = std::move(jobs);
}

// Entry point behind every FromJson. A top-level null succeeds and changes nothing. When a field
// has the wrong type the call fails, yet the other fields have been filled by then, so a failed
// call can leave the record partly updated.
template <class T>
Status Decode(const J& j, T& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) {
    return Fail("json: cannot unmarshal " + KindOf(j) + " into value of type types." +
                NameOf(&out));
  }
  std::optional<Error> first;
  ReadRecord(j, out, NameOf(&out), first);
  if (first) return Fail(*first);
  return {};
}

}  // namespace

// --- writing ---

Json ToJson(const User& v) {
  Json out = Json::object();
  // The id is written even when it is 0; the other fields appear only when set. AppendJson for
  // User follows the same rule.
  out["id"] = v.ID;
  PutIf(out, "login", v.Login);
  PutIf(out, "email", v.Email);
  PutIf(out, "gravatar_id", v.Avatar);
  PutIf(out, "active", v.Active);
  PutIf(out, "admin", v.Admin);
  return out;
}

Json ToJson(const Repo& v) {
  Json out = Json::object();
  out["id"] = v.ID;
  out["owner"] = v.Owner;
  out["name"] = v.Name;
  out["full_name"] = v.FullName;
  out["self_url"] = v.Self;
  out["link_url"] = v.Link;
  out["clone_url"] = v.Clone;
  out["default_branch"] = v.Branch;
  out["private"] = v.Private;
  out["trusted"] = v.Trusted;
  out["timeout"] = v.Timeout;
  out["hooks"] = ToJson(v.Hooks);
  // Perms is the one field left out when unset; every other key is present, even with an empty or
  // zero value.
  if (v.Perms) out["perms"] = ToJson(*v.Perms);
  return out;
}

Json ToJson(const Build& v) {
  Json out = Json::object();
  out["ID"] = v.ID;
  out["number"] = v.Number;
  out["status"] = v.Status;
  out["started_at"] = v.Started;
  out["finished_at"] = v.Finished;
  out["head_commit"] = ToJson(v.Commit);
  out["pull_request"] = ToJson(v.PullRequest);
  // An empty list drops the key altogether, so reading the result into a build that already has
  // jobs leaves those jobs in place.
  if (!v.Jobs.empty()) out["jobs"] = ToJson(v.Jobs);
  return out;
}

Json ToJson(const Job& v) {
  Json out = Json::object();
  out["id"] = v.ID;
  out["number"] = v.Number;
  out["status"] = v.Status;
  out["exit_code"] = v.ExitCode;
  out["started_at"] = v.Started;
  out["finished_at"] = v.Finished;
  out["environment"] = MapToJson(v.Environment);
  return out;
}

Json ToJson(const Commit& v) {
  Json out = Json::object();
  out["sha"] = v.Sha;
  out["ref"] = v.Ref;
  out["branch"] = v.Branch;
  out["message"] = v.Message;
  out["timestamp"] = v.Timestamp;
  out["remote"] = v.Remote;
  out["author"] = ToJson(v.Author);
  return out;
}

Json ToJson(const Author& v) {
  Json out = Json::object();
  out["login"] = v.Login;
  out["email"] = v.Email;
  return out;
}

Json ToJson(const PullRequest& v) {
  Json out = Json::object();
  out["number"] = v.Number;
  out["title"] = v.Title;
  out["base_commit"] = ToJson(v.Base);
  return out;
}

Json ToJson(const Token& v) {
  // All four fields are optional, so an empty token gives {}.
  Json out = Json::object();
  PutIf(out, "kind", v.Kind);
  PutIf(out, "label", v.Label);
  PutIf(out, "expiry", v.Expiry);
  PutIf(out, "issued_at", v.Issued);
  return out;
}

Json ToJson(const Keypair& v) {
  Json out = Json::object();
  PutIf(out, "public", v.Public);
  PutIf(out, "private", v.Private);
  return out;
}

Json ToJson(const Netrc& v) {
  Json out = Json::object();
  out["machine"] = v.Machine;
  out["login"] = v.Login;
  out["user"] = v.Password;
  return out;
}

Json ToJson(const Hooks& v) {
  Json out = Json::object();
  out["pull_request"] = v.PullRequest;
  out["push"] = v.Push;
  out["tags"] = v.Tags;
  return out;
}

Json ToJson(const Perm& v) {
  Json out = Json::object();
  out["pull"] = v.Pull;
  out["push"] = v.Push;
  out["admin"] = v.Admin;
  return out;
}

Json ToJson(const RepoCommit& v) {
  Json out = Json::object();
  out["id"] = v.ID;
  out["owner"] = v.Owner;
  out["name"] = v.Name;
  out["full_name"] = v.FullName;
  out["number"] = v.Number;
  out["state"] = v.State;
  out["started_at"] = v.Started;
  out["finished_at"] = v.Finished;
  return out;
}

// Writes compact text with UTF-8 left unescaped. The replace handler puts a replacement character
// for invalid bytes; the library's default handler would throw on them.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// --- writing without a document ---

namespace {

// Whether every byte is printable ASCII other than '"' and '\': such a text (most of what the
// records hold) is written as it stands. Eight bytes a look.
bool plainAscii(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  // Each test is exact as a whole: a borrow only runs on past a byte that was found already.
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // Flags a word if any byte has its high bit set, is below 0x20, or equals '"' (0x22) or '\'
  // (0x5C). The XOR turns an equal byte into zero for hasZero. For the control test, 0x0A - 0x20
  // gives 0xEA, whose high bit is set, whereas 'A' gives 0x21 and passes.
  auto special = [&](uint64_t w) {
    return (w & kHighs) | ((w - 0x20 * kOnes) & ~w & kHighs) | hasZero(w ^ (0x22 * kOnes)) |
           hasZero(w ^ (0x5C * kOnes));
  };
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    // memcpy allows any alignment. Byte order does not matter, because all eight bytes undergo the
    // same tests.
    std::memcpy(&w, s.data() + i, 8);
    if (special(w)) return false;
  }
  // The last zero to seven bytes are tested singly, and the conditions must stay equal to those of
  // special(). DEL (0x7F) passes both, as JSON does not require it to be escaped.
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Writes a quoted JSON string by one of three routes: plain text is copied whole, invalid UTF-8
// goes through Dump, and valid text with escapes or non-ASCII characters is copied in runs between
// the escapes.
void putString(std::string& out, std::string_view s) {
  if (plainAscii(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  // Has to come before the loop below, which copies bytes from 0x80 up without looking at them.
  if (!platform::encoding::ValidUTF8(s)) {
    // Replacement characters exactly where the document's writer puts them.
    out += Dump(Json(std::string(s)));
    return;
  }
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the cast, a platform with signed char would see UTF-8 bytes as negative and take
    // them for control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the untouched bytes before the special one, then moves the run past it. For a"b the
    // loop copies a, sets run to 2 and adds \"; the append after the loop brings the b.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        out += "\\u00";
        out.push_back(platform::encoding::kHexLower[c >> 4]);
        out.push_back(platform::encoding::kHexLower[c & 15]);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void putInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void putBool(std::string& out, bool v) { out += v ? "true" : "false"; }

// A key with its colon; the keys are the records' own, plain ASCII.
void putKey(std::string& out, bool& first, std::string_view key) {
  // The caller starts with first set to true and shares it among the keys of one object; each
  // later key then brings its own comma, whichever optional fields were skipped.
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out += key;
  out += "\":";
}

// A null pointer is written as null, here and in the three writers below. All fields of these
// records are always present, so the commas can be part of the fixed key text.
void putAuthor(std::string& out, const std::shared_ptr<Author>& a) {
  if (!a) {
    out += "null";
    return;
  }
  out += "{\"login\":";
  putString(out, a->Login);
  out += ",\"email\":";
  putString(out, a->Email);
  out.push_back('}');
}

void putCommit(std::string& out, const std::shared_ptr<Commit>& c) {
  if (!c) {
    out += "null";
    return;
  }
  out += "{\"sha\":";
  putString(out, c->Sha);
  out += ",\"ref\":";
  putString(out, c->Ref);
  out += ",\"branch\":";
  putString(out, c->Branch);
  out += ",\"message\":";
  putString(out, c->Message);
  out += ",\"timestamp\":";
  putString(out, c->Timestamp);
  out += ",\"remote\":";
  putString(out, c->Remote);
  out += ",\"author\":";
  putAuthor(out, c->Author);
  out.push_back('}');
}

void putPullRequest(std::string& out, const std::shared_ptr<PullRequest>& pr) {
  if (!pr) {
    out += "null";
    return;
  }
  out += "{\"number\":";
  putInt(out, pr->Number);
  out += ",\"title\":";
  putString(out, pr->Title);
  out += ",\"base_commit\":";
  putCommit(out, pr->Base);
  out.push_back('}');
}

void putJob(std::string& out, const std::shared_ptr<Job>& j) {
  if (!j) {
    out += "null";
    return;
  }
  out += "{\"id\":";
  putInt(out, j->ID);
  out += ",\"number\":";
  putInt(out, j->Number);
  out += ",\"status\":";
  putString(out, j->Status);
  out += ",\"exit_code\":";
  putInt(out, j->ExitCode);
  out += ",\"started_at\":";
  putInt(out, j->Started);
  out += ",\"finished_at\":";
  putInt(out, j->Finished);
  out += ",\"environment\":";
  // Matches MapToJson: an absent map is null and an empty one is {}.
  if (!j->Environment) {
    out += "null";
  } else {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : *j->Environment) {
      if (!first) out.push_back(',');
      first = false;
      // These keys are data and not fixed names, so they need the escaping that putKey leaves out.
      putString(out, k);
      out.push_back(':');
      putString(out, v);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

}  // namespace

// Appends to out without clearing it, so several values can be joined in one buffer, as
// AppendJsonOrNull does. Keys and omissions follow ToJson for User.
void AppendJson(std::string& out, const User& v) {
  bool first = true;
  out.push_back('{');
  putKey(out, first, "id");
  putInt(out, v.ID);
  if (!v.Login.empty()) {
    putKey(out, first, "login");
    putString(out, v.Login);
  }
  if (!v.Email.empty()) {
    putKey(out, first, "email");
    putString(out, v.Email);
  }
  if (!v.Avatar.empty()) {
    putKey(out, first, "gravatar_id");
    putString(out, v.Avatar);
  }
  if (v.Active) {
    putKey(out, first, "active");
    putBool(out, true);
  }
  if (v.Admin) {
    putKey(out, first, "admin");
    putBool(out, true);
  }
  out.push_back('}');
}

void AppendJson(std::string& out, const Build& v) {
  out += "{\"ID\":";
  putInt(out, v.ID);
  out += ",\"number\":";
  putInt(out, v.Number);
  out += ",\"status\":";
  putString(out, v.Status);
  out += ",\"started_at\":";
  putInt(out, v.Started);
  out += ",\"finished_at\":";
  putInt(out, v.Finished);
  out += ",\"head_commit\":";
  putCommit(out, v.Commit);
  out += ",\"pull_request\":";
  putPullRequest(out, v.PullRequest);
  // The key disappears for an empty list, just as in ToJson for Build.
  if (!v.Jobs.empty()) {
    out += ",\"jobs\":[";
    for (std::size_t i = 0; i < v.Jobs.size(); ++i) {
      if (i) out.push_back(',');
      putJob(out, v.Jobs[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

void AppendJsonOrNull(std::string& out, const std::vector<std::shared_ptr<Build>>& list) {
  // An empty list is written as null, not as [], so readers of this text must accept both null and
  // an array.
  if (list.empty()) {
    out += "null";
    return;
  }
  // Only a capacity hint to save reallocations: three builds ask for 1920 more bytes, and longer
  // text still grows the string as needed.
  out.reserve(out.size() + list.size() * 640);
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    if (list[i]) {
      AppendJson(out, *list[i]);
    } else {
      out += "null";
    }
  }
  out.push_back(']');
}

// --- reading ---

Status FromJson(const nlohmann::json& j, User& out) { return Decode(j, out); }
Status FromJson(const nlohmann::json& j, Repo& out) { return Decode(j, out); }
Status FromJson(const nlohmann::json& j, Build& out) { return Decode(j, out); }
Status FromJson(const nlohmann::json& j, Job& out) { return Decode(j, out); }
Status FromJson(const nlohmann::json& j, Commit& out) { return Decode(j, out); }
Status FromJson(const nlohmann::json& j, Author& out) { return Decode(j, out); }
Status FromJson(const nlohmann::json& j, PullRequest& out) { return Decode(j, out); }
Status FromJson(const nlohmann::json& j, Token& out) { return Decode(j, out); }
Status FromJson(const nlohmann::json& j, Keypair& out) { return Decode(j, out); }
Status FromJson(const nlohmann::json& j, Netrc& out) { return Decode(j, out); }
Status FromJson(const nlohmann::json& j, Hooks& out) { return Decode(j, out); }
Status FromJson(const nlohmann::json& j, Perm& out) { return Decode(j, out); }
Status FromJson(const nlohmann::json& j, RepoCommit& out) { return Decode(j, out); }

// Turns the library's parse exceptions into a failed Result, so malformed text reaches the caller
// as an error value. The document is not checked against any record here; FromJson does that.
Result<nlohmann::json> ParseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string msg = e.what();
    if (auto pos = msg.find("] "); msg.starts_with("[json.exception") && pos != std::string::npos) {
      msg = msg.substr(pos + 2);
    }
    return Fail("json: " + msg);
  }
}

}  // namespace kelpo::types
