/*
 * Answers the requests that activate, show, change, delete, watch and unwatch a repository.
 * PostRepo fetches the repository from the remote and completes it before storing it; the other
 * handlers work on the one RequireRepo returns. User, remote, store and session come from the
 * request context. PutRepo reads its body through from_json into optional fields, so that absent
 * members leave the stored values alone, and GetRepo and PutRepo shape their answers with
 * repoResp.
 */
#include "server/repos.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/encoding/json_member.h"
#include "remote/remote.h"
#include "server/context.h"
#include "server/session/session.h"
#include "store/store.h"
#include "utils/httputil/httputil.h"
#include "utils/sshutil/sshutil.h"

namespace kelpo::server {

namespace {

constexpr std::string_view kRepoExists = "Repository already exists";
constexpr int64_t kDefaultTimeout = 60;  // minutes

// The member of obj under key: an exact match first, otherwise the first one that differs
// only in letter case; nullptr when there is none.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  return platform::encoding::JsonMember(obj, key, platform::encoding::FoldPick::First);
}

// Throws, so one wrong type rejects the whole body. For {"trusted": "yes"} the text is: json:
// cannot unmarshal string into field "trusted" of type bool.
[[noreturn]] void typeError(std::string_view key, const nlohmann::json& value,
                            std::string_view want) {
  throw std::invalid_argument("json: cannot unmarshal " + std::string(value.type_name()) +
                              " into field \"" + std::string(key) + "\" of type " +
                              std::string(want));
}

// A missing member and an explicit null both give nullopt, which callers read as "leave
// unchanged"; false is a value of its own.
std::optional<bool> optBool(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) typeError(key, *v, "bool");
  return v->get<bool>();
}

std::optional<int64_t> optInt(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = member(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  // The JSON library parses non-negative numbers as unsigned, and is_number_integer is true for
  // them too. This branch must come first so that 9223372036854775808, one above INT64_MAX, is
  // refused instead of turning negative in the cast.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) typeError(key, *v, "int64");
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  // A number written with a fraction, even 60.0, is a float to the library and is refused.
  if (!v->is_number_integer()) typeError(key, *v, "int64");
  return v->get<int64_t>();
}

// The base comes from the current request, so the links that PostRepo stores and registers depend
// on the address under which the server was called.
std::string link(const http::Context& c, std::string_view path) {
  return utils::httputil::GetURL(c.Req()) + std::string(path);
}

// Whether the caller watches the repository: no star is false, a failing datastore an error.
Result<bool> starred(store::Store& store, const std::shared_ptr<types::User>& user,
                     const std::shared_ptr<types::Repo>& repo) {
  if (!user) return false;
  auto watched = store.Starred(user, repo);
  if (!watched && !NotFound(watched.error())) return Fail(watched.error());
  // Any error left at this point is a not-found, which reads as false.
  return watched && *watched;
}

types::Perm permsOf(const http::Context& c) {
  auto perm = ToPerm(c);
  return perm ? *perm : types::Perm{};
}

}  // namespace

// Touches only the fields the body names: {"timeout": 90} sets Timeout and leaves the rest of out
// as it was.
void from_json(const nlohmann::json& j, repoReq& out) {
  if (j.is_null()) return;
  if (!j.is_object()) typeError("", j, "server.repoReq");
  if (auto trusted = optBool(j, "trusted")) out.Trusted = trusted;
  if (auto timeout = optInt(j, "timeout")) out.Timeout = timeout;
  if (const nlohmann::json* hooks = member(j, "hooks"); hooks && !hooks->is_null()) {
    if (!hooks->is_object()) typeError("hooks", *hooks, "server.hooks");
    // Starts from the hooks already in out, so a body that names only push does not reset the pull
    // request setting.
    repoReq::hooks h = out.Hooks.value_or(repoReq::hooks{});
    if (auto push = optBool(*hooks, "push")) h.Push = push;
    if (auto pull = optBool(*hooks, "pull_request")) h.PullRequest = pull;
    out.Hooks = h;
  }
  if (const nlohmann::json* params = member(j, "params"); params && !params->is_null()) {
    if (!params->is_object()) typeError("params", *params, "map[string]string");
    // Built aside and moved into out once every value has passed. {"A": "1", "B": null} gives A as
    // "1" and B as an empty string; an empty object gives an empty map, which is not the same as
    // no params.
    types::StringMap map;
    for (auto it = params->begin(); it != params->end(); ++it) {
      if (it->is_null()) {
        map[it.key()] = "";
      } else if (it->is_string()) {
        map[it.key()] = it->get<std::string>();
      } else {
        typeError("params", *it, "string");
      }
    }
    out.Params = std::move(map);
  }
}

types::Json repoResp::ToJson() const {
  types::Json out = repo ? types::ToJson(*repo) : types::Json::object();
  // The caller's permissions are reported once, under "permissions", and not a second time by the
  // repository's own member.
  out.erase("perms");
  out["permissions"] = types::ToJson(perms);
  // The build parameters are held back together with the public key when keys is not set.
  if (keys && repo) {
    // The public half only: no answer ever carries a private key.
    types::Json pair = types::Json::object();
    pair["public"] = repo->Keys ? repo->Keys->Public : std::string();
    out["keypair"] = std::move(pair);
    if (repo->Params && !repo->Params->empty()) {
      types::Json params = types::Json::object();
      for (const auto& [k, v] : *repo->Params) params[k] = v;
      out["params"] = std::move(params);
    }
  }
  // Left out when false, so a client must read a missing member as not watched.
  if (starred) out["starred"] = true;
  return out;
}

void PostRepo(http::Context& c) {
  auto user = ToUser(c);
  if (!user) {
    c.AbortWithStatus(401);
    return;
  }
  auto remote = ToRemote(c);
  auto store = ToDatastore(c);
  auto session = ToSession(c);
  const std::string owner = c.Param("owner");
  const std::string name = c.Param("name");

  auto fetched = remote->Repo(*user, owner, name);
  if (!fetched) {
    c.AbortWithError(404, fetched.error());
    return;
  }
  auto perm = remote->Perm(*user, owner, name);
  if (!perm) {
    c.AbortWithError(404, perm.error());
    return;
  }
  // The lookup can succeed and still hold a null pointer; no permissions at all is answered like
  // permissions without admin.
  if (!*perm || !(*perm)->Admin) {
    c.AbortWithError(403, Error("must be repository admin"));
    return;
  }
  // Must come before key generation and Activate, so that a repeated request changes nothing at
  // GitHub.
  if (auto existing = store->RepoName(owner, name); existing) {
    c.Text(409, kRepoExists);
    c.Abort();
    return;
  } else if (!NotFound(existing.error())) {
    // Nothing is activated at GitHub for a repository that could not be stored.
    c.AbortWithError(500, existing.error());
    return;
  }

  std::shared_ptr<types::Repo> repo = *fetched;

  // The hook token names the repository and nobody: it is good for deliveries to it only.
  types::Token hook_token;
  hook_token.Kind = types::TokenHook;
  hook_token.Label = repo->FullName;
  auto token_text = session->GenerateToken(hook_token);
  if (!token_text) {
    c.AbortWithError(500, token_text.error());
    return;
  }
  const std::string hook_link = link(c, "/api/hook?access_token=") + *token_text;

  repo->UserID = user->ID;
  repo->Hooks = std::make_shared<types::Hooks>();
  repo->Hooks->Push = true;
  repo->Hooks->PullRequest = true;
  repo->Hooks->Tags = false;
  repo->Timeout = kDefaultTimeout;
  repo->Self = link(c, "/") + repo->FullName;

  // The pair has to be complete before Activate, which is handed both halves.
  auto key = utils::sshutil::GeneratePrivateKey();
  if (!key) {
    c.AbortWithError(500, key.error());
    return;
  }
  repo->Keys = std::make_shared<types::Keypair>();
  repo->Keys->Public = utils::sshutil::MarshalPublicKey(key->Public());
  repo->Keys->Private = utils::sshutil::MarshalPrivateKey(*key);

  // Activation comes before storing, so a repository that GitHub refused leaves no row here.
  if (auto st = remote->Activate(*user, *repo, *repo->Keys, hook_link); !st) {
    c.AbortWithError(500, st.error());
    return;
  }
  if (auto st = store->AddRepo(repo); !st) {
    c.AbortWithError(500, st.error());
    return;
  }
  (void)store->AddStar(user, repo);

  AnswerJSON(c, 200, *repo);
}

void GetRepo(http::Context& c) {
  auto repo = RequireRepo(c);
  auto user = ToUser(c);
  repoResp resp{.repo = repo.get(), .perms = permsOf(c)};
  if (user) {
    // Set only for a signed-in caller with push permission; for an anonymous one it is left unset
    // whatever the permissions say.
    resp.keys = resp.perms.Push;
    auto watched = starred(*ToDatastore(c), user, repo);
    if (!watched) {
      c.AbortWithError(500, watched.error());
      return;
    }
    resp.starred = *watched;
  }
  AnswerJSON(c, 200, resp.ToJson());
}

void PutRepo(http::Context& c) {
  auto repo = RequireRepo(c);
  auto user = ToUser(c);
  auto store = ToDatastore(c);

  repoReq in;
  if (!c.Bind(in)) return;

  // Params replace the stored set as a whole, so a client has to send again the entries it wants
  // to keep. Hooks are merged one by one instead.
  if (in.Params) repo->Params = *in.Params;
  if (in.Hooks) {
    if (!repo->Hooks) repo->Hooks = std::make_shared<types::Hooks>();
    if (in.Hooks->Push) repo->Hooks->Push = *in.Hooks->Push;
    if (in.Hooks->PullRequest) repo->Hooks->PullRequest = *in.Hooks->PullRequest;
  }
  // Trust and time limits decide what a build may do on this server: system administrators
  // only; anybody else's values are ignored without complaint.
  const bool admin = user && user->Admin;
  if (in.Trusted && admin) repo->Trusted = *in.Trusted;
  if (in.Timeout && admin) repo->Timeout = *in.Timeout;

  if (auto st = store->SetRepo(repo); !st) {
    c.AbortWithError(500, st.error());
    return;
  }

  repoResp resp{.repo = repo.get(), .perms = permsOf(c), .keys = true};
  auto watched = starred(*store, user, repo);
  if (!watched) {
    c.AbortWithError(500, watched.error());
    return;
  }
  resp.starred = *watched;
  AnswerJSON(c, 200, resp.ToJson());
}

void DeleteRepo(http::Context& c) {
  auto repo = RequireRepo(c);
  auto user = ToUser(c);
  if (!user) {
    c.AbortWithStatus(401);
    return;
  }
  auto remote = ToRemote(c);
  auto store = ToDatastore(c);

  // A failed removal at GitHub (the repository or its hook may be gone there already) does not
  // keep the repository registered here; the answer still reports the failure.
  int code = 200;
  // This link lacks the access_token query that PostRepo appended, so it does not equal the
  // registered hook address, and finding the hook must not depend on equality.
  if (auto st = remote->Deactivate(*user, *repo, link(c, "/api/hook")); !st) {
    code = 400;
    c.RecordError(st.error());
  }
  // A datastore failure overrides the 400 from above: when both steps fail, both errors are
  // recorded and the answer is 500.
  if (auto st = store->DelRepo(repo); !st) {
    code = 500;
    c.RecordError(st.error());
  }
  if (code != 200) {
    c.AbortWithStatus(code);
    return;
  }
  c.SetStatus(200);
}

void Subscribe(http::Context& c) {
  auto user = ToUser(c);
  if (!user) {
    c.AbortWithStatus(401);
    return;
  }
  if (auto st = ToDatastore(c)->AddStar(user, RequireRepo(c)); !st) {
    // Watching twice is the caller's mistake; anything else is the database's.
    c.AbortWithError(st.error().Is(ErrorKind::UniqueViolation) ? 400 : 500, st.error());
    return;
  }
  c.SetStatus(200);
}

void Unsubscribe(http::Context& c) {
  auto user = ToUser(c);
  if (!user) {
    c.AbortWithStatus(401);
    return;
  }
  // Unlike in Subscribe, no failure here is put down to the caller; each one is answered 500.
  if (auto st = ToDatastore(c)->DelStar(user, RequireRepo(c)); !st) {
    c.AbortWithError(500, st.error());
    return;
  }
  c.SetStatus(200);
}

}  // namespace kelpo::server
