// The REST calls: the account, organisations, repositories, files, hooks and deploy keys.
#include <fmt/format.h>

#include "platform/encoding/base64.h"
#include "platform/encoding/percent.h"
#include "platform/httpclient/url.h"
#include "remote/builtin/github/github.h"

namespace kelpo::remote::builtin::github {
namespace {

std::string RepoPath(const std::string& owner, const std::string& name) {
  return "repos/" + Segments({owner, name});
}

// Call only after `r.Err()` was found set, since the optional is dereferenced unchecked.
std::unexpected<Error> DecodeFail(const Reader& r) { return Fail(*r.Err()); }

// `type_name()` gives the library's names, so a boolean reads "boolean" here but "bool" in the
// errors of `Reader`.
std::unexpected<Error> NotAList(const Json& v, std::string_view what) {
  return Fail(
      fmt::format("json: cannot unmarshal {} into field {} of type array", v.type_name(), what));
}

// With content type "form", GitHub sends the JSON in a form field named payload, which is where
// `GetPayload` looks first. There is no "active" member, and `CreateUpdateHook` counts on that to
// keep the listed value.
Json HookSettings(const std::string& address) {
  Json config = Json::object();
  config["url"] = address;
  config["content_type"] = "form";
  Json hook = Json::object();
  hook["name"] = "web";
  hook["events"] = Json::array({"push", "pull_request"});
  hook["config"] = config;
  return hook;
}

// The id of a listed hook or key as path text; fails when it has none.
Result<std::string> IdOf(const Json& record, std::string_view what) {
  // A missing id and one that is not an integer fail alike, before a request path is built from
  // it.
  auto id = record.find("id");
  if (id == record.end() || !id->is_number_integer()) {
    return Fail(fmt::format("{} without id cannot be changed", what));
  }
  return std::to_string(id->get<int64_t>());
}

}  // namespace

// Makes two requests, for the account and then for its addresses. The address that is both primary
// and verified wins; failing that, an account outside `DefaultURL` gets the first one listed, and
// any other account is an error.
Result<Account> GetUserEmail(const APIClient& client) {
  auto user = client.Get("user");
  if (!user) return Fail(user.error());
  Reader r;
  const Json* u = r.Root(user->body, "user");
  Account account;
  account.Login = r.String(u, "login", "user.login");
  account.HTMLURL = r.String(u, "html_url", "user.html_url");
  // Checked before the second request, so a malformed account answer costs no further call.
  if (r.Err()) return DecodeFail(r);

  auto emails = client.Get("user/emails");
  if (!emails) return Fail(emails.error());
  if (!emails->body.is_array() && !emails->body.is_null()) return NotAList(emails->body, "emails");
  struct Email {
    std::string address;
    bool primary, verified;
  };
  std::vector<Email> list;
  if (emails->body.is_array()) {
    for (const Json& e : emails->body) {
      const Json* obj = r.Root(e, "emails[]");
      list.push_back({r.String(obj, "email", "email.email"),
                      r.Bool(obj, "primary", "email.primary"),
                      r.Bool(obj, "verified", "email.verified")});
    }
  }
  // The whole list is decoded before one is chosen, so a malformed entry fails the call even if an
  // earlier entry would have qualified.
  if (r.Err()) return DecodeFail(r);
  for (const auto& e : list) {
    if (e.primary && e.verified) {
      account.Email = e.address;
      return account;
    }
  }
  // GitHub Enterprise installations often have no verified addresses: take the first one.
  if (!account.HTMLURL.starts_with(DefaultURL) && !list.empty()) {
    account.Email = list.front().address;
    return account;
  }
  return Fail("No verified Email address for GitHub account");
}

Result<std::vector<std::string>> GetOrgs(const APIClient& client) {
  std::vector<std::string> logins;
  int page = 1;
  while (page > 0) {
    auto res = client.Get("user/orgs?page=" + std::to_string(page));
    if (!res) return Fail(res.error());  // pages read so far are dropped
    Reader r;
    if (res->body.is_array()) {
      for (const Json& org : res->body) {
        // A null entry, or one without a login, adds an empty string instead of being skipped.
        logins.push_back(r.String(r.Root(org, "orgs[]"), "login", "org.login"));
      }
    } else if (!res->body.is_null()) {
      return NotAList(res->body, "orgs");
    }
    if (r.Err()) return DecodeFail(r);
    // The loop runs on as long as the answer names a following page; zero ends it.
    page = res->next_page;
  }
  return logins;
}

Result<RepoRecord> GetRepo(const APIClient& client, const std::string& owner,
                           const std::string& name) {
  auto res = client.Get(RepoPath(owner, name));
  if (!res) return Fail(res.error());
  Reader r;
  const Json* repo = r.Root(res->body, "repository");
  RepoRecord rec;
  rec.FullName = r.String(repo, "full_name", "repository.full_name");
  rec.HTMLURL = r.String(repo, "html_url", "repository.html_url");
  rec.CloneURL = r.String(repo, "clone_url", "repository.clone_url");
  rec.Private = r.Bool(repo, "private", "repository.private");
  rec.DefaultBranch = r.String(repo, "default_branch", "repository.default_branch");
  // `HasPermissions` distinguishes an answer without permissions (absent or null) from one that
  // lists them all as false.
  if (const Json* perms = r.Object(repo, "permissions", "repository.permissions")) {
    rec.HasPermissions = true;
    rec.Permissions.Admin = r.Bool(perms, "admin", "permissions.admin");
    rec.Permissions.Push = r.Bool(perms, "push", "permissions.push");
    rec.Permissions.Pull = r.Bool(perms, "pull", "permissions.pull");
  }
  // One check after all the reads is enough, because the reader keeps its error; a wrong type in
  // any member above discards the whole record.
  if (r.Err()) return DecodeFail(r);
  return rec;
}

Result<std::string> GetFile(const APIClient& client, const std::string& owner,
                            const std::string& name, const std::string& path,
                            const std::string& ref) {
  std::string target = RepoPath(owner, name) + "/contents/";
  // The file path keeps its slashes; each segment is escaped on its own.
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    // For "docs/a.yml" the first round takes "docs" (start 0, slash 4) and the second starts at 5.
    // No slash is found then, so the count is huge and `substr` cuts it off at the end of the
    // path, giving "a.yml".
    target += platform::encoding::PathSegmentEscape(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    target += '/';
    start = slash + 1;
  }
  // Without a ref GitHub reads from the default branch, so an empty one is left out instead of
  // being sent as an empty value.
  if (!ref.empty()) target += "?ref=" + platform::encoding::QueryEscape(ref);
  auto res = client.Get(target);
  if (!res) return Fail(res.error());
  // GitHub answers a directory path with an array of entries. Testing for it before `Root` gives a
  // clear message instead of a type error.
  if (res->body.is_array()) return Fail(fmt::format("{} is a directory, not a file", path));
  Reader r;
  const Json* file = r.Root(res->body, "contents");
  std::string encoding = r.String(file, "encoding", "contents.encoding");
  std::string content = r.String(file, "content", "contents.content");
  if (r.Err()) return DecodeFail(r);
  // A null answer or a missing encoding reads as "" and so ends here as well.
  if (encoding != "base64") return Fail("cannot decode non-base64");
  // GitHub wraps the content in lines.
  return platform::encoding::Base64Decode(content, {.skip_line_breaks = true});
}

// --- hooks ----------------------------------------------------------------------------------

Result<Json> GetHook(const APIClient& client, const std::string& owner, const std::string& name,
                     const std::string& address) {
  // The result has three forms: an error when the listing fails, a JSON null when no hook matches,
  // and otherwise the hook's record. Callers have to test for null before they use it.
  auto res = client.Get(RepoPath(owner, name) + "/hooks");
  if (!res) return Fail(res.error());
  if (!res->body.is_array()) {
    if (res->body.is_null()) return Json(nullptr);
    return NotAList(res->body, "hooks");
  }
  for (const Json& hook : res->body) {
    // Entries of an unexpected shape are passed over rather than reported, so one odd hook does
    // not hide a match further on.
    if (!hook.is_object()) continue;
    auto config = hook.find("config");
    if (config == hook.end() || !config->is_object()) continue;
    auto url = config->find("url");
    // A prefix is enough, so an address ending in "/hook" also finds a hook stored with
    // "/hook?access_token=t". The first match in list order is returned.
    if (url != config->end() && url->is_string() && url->get<std::string>().starts_with(address)) {
      return hook;
    }
  }
  return Json(nullptr);
}

Result<Json> CreateHook(const APIClient& client, const std::string& owner, const std::string& name,
                        const std::string& address) {
  Json body = HookSettings(address);
  auto res = client.Do("POST", RepoPath(owner, name) + "/hooks", &body);
  if (!res) return Fail(res.error());
  return res->body;
}

Result<Json> CreateUpdateHook(const APIClient& client, const std::string& owner,
                              const std::string& name, const std::string& address) {
  auto found = GetHook(client, owner, name, address);
  // A failed listing is treated like an absent hook: creation is tried anyway, and the caller sees
  // the outcome of that request, not the listing error.
  if (!found || found->is_null()) return CreateHook(client, owner, name, address);
  auto id = IdOf(*found, "hook");
  if (!id) return Fail(id.error());
  // The listed record with its settings replaced (the config object as a whole).
  Json body = Json::object();
  // Only these members are sent back, and those the record lacks are left out. "active" is not
  // overwritten below, so a hook that was switched off stays off.
  for (const char* k : {"id", "name", "events", "active", "config", "created_at", "updated_at"}) {
    if (found->contains(k)) body[k] = (*found)[k];
  }
  Json settings = HookSettings(address);
  body["name"] = settings["name"];
  body["events"] = settings["events"];
  // Replacing config also replaces the stored url, which may differ from the new address after the
  // matched prefix.
  body["config"] = settings["config"];
  auto res = client.Do("PATCH", RepoPath(owner, name) + "/hooks/" + *id, &body);
  if (!res) return Fail(res.error());
  return res->body;
}

kelpo::Status DeleteHook(const APIClient& client, const std::string& owner, const std::string& name,
                         const std::string& address) {
  auto found = GetHook(client, owner, name, address);
  // Unlike in `CreateUpdateHook`, a failed lookup is reported here: treating it as "none found"
  // would claim a removal that was never attempted.
  if (!found) return Fail(found.error());
  // Nothing to remove counts as success, so deleting twice is harmless.
  if (found->is_null()) return {};
  auto id = IdOf(*found, "hook");
  if (!id) return Fail(id.error());
  auto res = client.Do("DELETE", RepoPath(owner, name) + "/hooks/" + *id);
  if (!res) return Fail(res.error());
  return {};
}

// --- deploy keys ----------------------------------------------------------------------------

Result<Json> GetKey(const APIClient& client, const std::string& owner, const std::string& name,
                    const std::string& title) {
  // Uses the same three-way result as `GetHook`, but the title has to match exactly, not just by
  // prefix.
  auto res = client.Get(RepoPath(owner, name) + "/keys");
  if (!res) return Fail(res.error());
  if (!res->body.is_array()) {
    if (res->body.is_null()) return Json(nullptr);
    return NotAList(res->body, "keys");
  }
  for (const Json& key : res->body) {
    if (!key.is_object()) continue;
    auto t = key.find("title");
    if (t != key.end() && t->is_string() && t->get<std::string>() == title) return key;
  }
  return Json(nullptr);
}

Result<Json> CreateKey(const APIClient& client, const std::string& owner, const std::string& name,
                       const std::string& title, const std::string& key) {
  Json body = Json::object();
  body["title"] = title;
  body["key"] = key;
  auto res = client.Do("POST", RepoPath(owner, name) + "/keys", &body);
  if (!res) return Fail(res.error());
  return res->body;
}

Result<Json> CreateUpdateKey(const APIClient& client, const std::string& owner,
                             const std::string& name, const std::string& title,
                             const std::string& key) {
  // The old key is removed before the new one is posted, as GitHub refuses a key that is already
  // in use. A failed lookup, a record without an id or a failed DELETE does not stop the creation,
  // and only the result of `CreateKey` is returned.
  auto found = GetKey(client, owner, name, title);
  if (found && !found->is_null()) {
    // A key cannot be edited: the old one goes, whatever the outcome.
    if (auto id = IdOf(*found, "key")) {
      (void)client.Do("DELETE", RepoPath(owner, name) + "/keys/" + *id);
    }
  }
  return CreateKey(client, owner, name, title, key);
}

kelpo::Status DeleteKey(const APIClient& client, const std::string& owner, const std::string& name,
                        const std::string& title) {
  auto found = GetKey(client, owner, name, title);
  // Lookup errors, a missing id and a failed request are all returned; only an absent key passes
  // as success.
  if (!found) return Fail(found.error());
  if (found->is_null()) return {};
  auto id = IdOf(*found, "key");
  if (!id) return Fail(id.error());
  auto res = client.Do("DELETE", RepoPath(owner, name) + "/keys/" + *id);
  if (!res) return Fail(res.error());
  return {};
}

// The title depends on the host alone, so two addresses that differ only in their path share one
// title. `GetKey` compares titles exactly, so changing this format would leave keys stored under
// the old title unfound.
Result<std::string> GetKeyTitle(const std::string& address) {
  auto u = platform::httpclient::ParseURL(address);
  if (!u) return Fail(u.error());
  return "kelpo@" + u->Host;
}

}  // namespace kelpo::remote::builtin::github
