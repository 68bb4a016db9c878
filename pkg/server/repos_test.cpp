/*
 * Drives the repository routes with requests sent through Do, against a fake GitHub (gh) and a
 * store (db), and checks the answer, the stored record and what GitHub was asked or left holding.
 * A test first gives its users rights at the fake, then either activates the repository through
 * the route or puts it straight into the store with Registered. Rights live at GitHub under the
 * user's token and the record lives in the store, so the two can be varied separately. Reading the
 * store back after a request shows what the handler really saved, which the answer alone cannot.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "server/handlers_fixture_test.h"

namespace kelpo::server::testing {
namespace {

constexpr const char* kRepoPath = "/api/repos/octocat/Hello-World";

// Serves both as the rights the fake GitHub reports and as the expected "permissions" member of an
// answer. JSON equality compares the whole object, so an additional or missing right in the answer
// fails the test.
Json Perms(bool pull, bool push, bool admin) {
  return Json{{"pull", pull}, {"push", push}, {"admin", admin}};
}

class RepoTest : public HandlerTest {
 protected:
  // Returning early does not by itself keep gtest from running the test body, which is why every
  // test opens with KELPO_REQUIRE_READY.
  void SetUp() override {
    HandlerTest::SetUp();
    if (!Ready()) return;
    gh.AddRepo("octocat", "Hello-World", FakeGitHub::Testdata("get-repo.json"));
  }

  // A signed-in user with the given rights on octocat/Hello-World at GitHub.
  std::shared_ptr<types::User> UserWith(const std::string& login, Json perms,
                                        bool system_admin = false) {
    auto user = AddUser(login, system_admin);
    // The rights are stored under this user's token, so two users of one test can hold different
    // rights on the same repository.
    gh.SetPermissions(user->Token, "octocat", "Hello-World", std::move(perms));
    return user;
  }

  // Puts the repository into the store without calling the activation route, so no hook or deploy
  // key is created at GitHub. Tests that need those to exist must activate with POST instead. The
  // returned record is the one read back from the store, with the parameters added.
  std::shared_ptr<types::Repo> Registered(int64_t owner_id, bool is_private = false) {
    auto repo = AddRepo("octocat", "Hello-World", owner_id, is_private);
    auto stored = ReadRepo("octocat", "Hello-World");
    // Tests search answers for this value to prove that parameters stay hidden, and compare
    // against this map to prove that they were left unchanged.
    stored->Params = types::StringMap{{"SECRET", "hunter2"}};
    EXPECT_TRUE(db->SetRepo(stored));
    return stored;
  }

  // False covers three cases: no such repository, a star lookup without a result, and no star. A
  // test expecting false should therefore know that the repository is still stored.
  bool Watches(const std::shared_ptr<types::User>& user) {
    auto repo = ReadRepo("octocat", "Hello-World");
    if (!repo) return false;
    auto starred = db->Starred(user, repo);
    return starred && *starred;
  }
};

// --- activation ---

TEST_P(RepoTest, AnonymousActivationIs401) {
  KELPO_REQUIRE_READY();
  auto res = Do("POST", kRepoPath);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "");
  // No request reached GitHub, so the caller was turned away before any lookup was made.
  EXPECT_TRUE(gh.Requests().empty());
}

TEST_P(RepoTest, ActivationRegistersHookKeyAndRecord) {
  KELPO_REQUIRE_READY();
  auto user = UserWith("octocat", Perms(true, true, true));
  Json record = FakeGitHub::Testdata("get-repo.json");
  record["private"] = true;  // private: the deploy key is installed too
  // SetUp already added the unchanged record; this copy has to take its place, or the checks for
  // "private" and for the one deploy key below would fail.
  gh.AddRepo("octocat", "Hello-World", record);

  auto res = Do("POST", kRepoPath, AuthHeader("octocat"));
  ASSERT_EQ(res.status, 200) << logs->All();
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  Json body = ParseBody(res);
  EXPECT_GT(body["id"].get<int64_t>(), 0);
  EXPECT_EQ(body["owner"], "octocat");
  EXPECT_EQ(body["name"], "Hello-World");
  EXPECT_EQ(body["full_name"], "octocat/Hello-World");
  EXPECT_EQ(body["link_url"], record["html_url"]);
  EXPECT_EQ(body["clone_url"], record["clone_url"]);
  EXPECT_EQ(body["default_branch"], "master");
  EXPECT_EQ(body["private"], true);
  EXPECT_EQ(body["trusted"], false);
  EXPECT_EQ(body["timeout"], 60);
  EXPECT_EQ(body["self_url"], Base() + "/octocat/Hello-World");
  // The whole object is compared, so a new repository must start with exactly push and pull
  // request on and tags off.
  EXPECT_EQ(body["hooks"], Json({{"pull_request", true}, {"push", true}, {"tags", false}}));
  // The caller has push permission, yet the activation answer carries no key pair, unlike the
  // answers of GetRepo and PutRepo.
  EXPECT_FALSE(body.contains("keypair"));
  EXPECT_FALSE(body.contains("keys"));
  // Searching the raw text finds a leaked private key under whatever member name it might appear.
  EXPECT_EQ(res.body.find("PRIVATE KEY"), std::string::npos);

  auto stored = ReadRepo("octocat", "Hello-World");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->UserID, user->ID);
  ASSERT_TRUE(stored->Keys);
  EXPECT_TRUE(stored->Keys->Public.starts_with("ssh-rsa "));
  EXPECT_NE(stored->Keys->Private.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  // Activating also makes the user a watcher; no watch request was sent.
  EXPECT_TRUE(Watches(user));

  // The hook points back at this server with a hook token for the repository.
  Json hooks = gh.Hooks("octocat", "Hello-World");
  // Has to be fatal, because hooks[0] is read next.
  ASSERT_EQ(hooks.size(), 1u);
  std::string url = hooks[0]["config"]["url"];
  const std::string prefix = Base() + "/api/hook?access_token=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // Cutting Base() off leaves "/api/hook?access_token=...". The request is made without an
  // "Authorization" header, so GetLogin takes the token from the form value and verifies its
  // signature.
  auto token = sessions->GetLogin(http::Request::Make("POST", url.substr(Base().size())));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->Kind, "h");
  EXPECT_EQ(token->Label, "octocat/Hello-World");
  EXPECT_EQ(token->Login, "");
  // An issue time of 0 does no harm here, because GetLogin applies the lifetime only to kind "s".
  // With a lifetime of 3600, an "s" token issued at 0 would have ended at second 3600 of 1970.
  EXPECT_EQ(token->Issued, 0);

  Json keys = gh.Keys("octocat", "Hello-World");
  ASSERT_EQ(keys.size(), 1u);
  // Looks for GitHub's key inside the stored one instead of comparing them, so the stored text may
  // carry more, such as a final line break.
  EXPECT_NE(stored->Keys->Public.find(keys[0]["key"].get<std::string>()), std::string::npos);

  // Neither the hook token nor the GitHub token went to the log.
  EXPECT_FALSE(logs->Contains(url.substr(prefix.size())));
  EXPECT_FALSE(logs->Contains(user->Token));
}

TEST_P(RepoTest, ActivationNeedsGitHubAdminBeforeTheExistenceTest) {
  KELPO_REQUIRE_READY();
  auto owner = UserWith("octocat", Perms(true, true, true));
  // This user may push but is not an administrator, so the 403 below shows that push permission is
  // not enough to activate.
  UserWith("hubot", Perms(true, true, false));
  Registered(owner->ID);

  // A repository administrator of a registered repository: 409, after the GitHub lookups.
  auto res = Do("POST", kRepoPath, AuthHeader("octocat"));
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body, "Repository already exists");
  // The repository lookup and the permission question use the same GitHub path, hence two
  // requests. Both were made although the repository was already registered, so the existence test
  // comes after them.
  EXPECT_EQ(gh.Requests("GET", "/repos/octocat/Hello-World").size(), 2u);
  // Registered creates no hook, so an empty list proves that the refused activation added none.
  EXPECT_TRUE(gh.Hooks("octocat", "Hello-World").empty());

  // Anybody else gets 403, registered or not.
  res = Do("POST", kRepoPath, AuthHeader("hubot"));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "");
  // With the record gone, the same request must still answer 403: the status does not tell this
  // user whether the repository is registered.
  db->DelRepo(ReadRepo("octocat", "Hello-World"));
  res = Do("POST", kRepoPath, AuthHeader("hubot"));
  EXPECT_EQ(res.status, 403);
  EXPECT_FALSE(ReadRepo("octocat", "Hello-World"));
  EXPECT_TRUE(gh.Hooks("octocat", "Hello-World").empty());
}

TEST_P(RepoTest, ExistenceTestUsesThePathSpelling) {
  KELPO_REQUIRE_READY();
  auto user = UserWith("octocat", Perms(true, true, true));
  Json record = FakeGitHub::Testdata("get-repo.json");
  record["full_name"] = "OctoCat/hello-world";  // GitHub's own spelling
  gh.AddRepo("octocat", "hello-world", record);
  // UserWith granted rights on "Hello-World" only; this path spelling needs its own entry.
  gh.SetPermissions(user->Token, "octocat", "hello-world", Perms(true, true, true));

  auto res = Do("POST", "/api/repos/octocat/hello-world", AuthHeader("octocat"));
  ASSERT_EQ(res.status, 200) << logs->All();
  EXPECT_EQ(ParseBody(res)["full_name"], "OctoCat/hello-world");
  // The link follows GitHub's full name and not the request path: a request for
  // octocat/hello-world yields a link ending in /OctoCat/hello-world.
  EXPECT_EQ(ParseBody(res)["self_url"], Base() + "/OctoCat/hello-world");

  // Repeats the path spelling, which differs from the full name in the first answer, and must
  // still be recognised as the same repository.
  res = Do("POST", "/api/repos/octocat/hello-world", AuthHeader("octocat"));
  EXPECT_EQ(res.status, 409);
}

TEST_P(RepoTest, GitHubFailuresDuringActivation) {
  KELPO_REQUIRE_READY();
  UserWith("octocat", Perms(true, true, true));

  // Unknown at GitHub: 404.
  auto res = Do("POST", "/api/repos/octocat/Nothing", AuthHeader("octocat"));
  EXPECT_EQ(res.status, 404);

  // The repository answers, the permission question fails: 404.
  std::atomic<int> calls{0};
  // Both GitHub questions arrive on this one path, so only the counter can tell them apart: call 0
  // gets the repository, later calls get the 500.
  gh.Handle("GET", "/repos/octocat/Spoon-Knife", [&calls](const fakes::github::Recorded&) {
    fakes::github::Answer a;
    if (calls++ == 0) {
      a.body = FakeGitHub::Testdata("get-repo.json");
      a.body["full_name"] = "octocat/Spoon-Knife";
    } else {
      a.status = 500;
      a.body = Json{{"message", "Server Error"}};
    }
    return a;
  });
  res = Do("POST", "/api/repos/octocat/Spoon-Knife", AuthHeader("octocat"));
  EXPECT_EQ(res.status, 404);
  // Exactly two calls show that the failure came from the second question and that it was not
  // tried again.
  EXPECT_EQ(calls.load(), 2);

  // GitHub refuses the hook: 500 and nothing stored.
  gh.AddFailure({.method = "POST",
                 .path = "/repos/octocat/Hello-World/hooks",
                 .query = "",
                 .status = 422,
                 .message = "Validation Failed"});
  res = Do("POST", kRepoPath, AuthHeader("octocat"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(ReadRepo("octocat", "Hello-World"));
}

// --- reading ---

TEST_P(RepoTest, AnonymousReadOfAPublicRepository) {
  KELPO_REQUIRE_READY();
  auto owner = UserWith("octocat", Perms(true, true, true));
  Registered(owner->ID);
  auto res = Do("GET", kRepoPath);
  ASSERT_EQ(res.status, 200);
  Json body = ParseBody(res);
  EXPECT_EQ(body["full_name"], "octocat/Hello-World");
  // Without a user, a public repository still grants pull, and nothing more.
  EXPECT_EQ(body["permissions"], Perms(true, false, false));
  EXPECT_FALSE(body.contains("starred"));
  EXPECT_FALSE(body.contains("params"));
  EXPECT_FALSE(body.contains("keypair"));
  EXPECT_EQ(res.body.find("hunter2"), std::string::npos);
}

TEST_P(RepoTest, GatesInFrontOfTheRepository) {
  KELPO_REQUIRE_READY();
  auto owner = UserWith("octocat", Perms(true, true, true));
  UserWith("hubot", Perms(false, false, false));
  // Unregistered: 401 anonymous, 404 signed in.
  EXPECT_EQ(Do("GET", kRepoPath).status, 401);
  EXPECT_EQ(Do("GET", kRepoPath, AuthHeader("octocat")).status, 404);
  // Private: 401 anonymous, 404 without access at GitHub.
  AddRepo("octocat", "Hello-World", owner->ID, /*is_private=*/true);
  EXPECT_EQ(Do("GET", kRepoPath).status, 401);
  // The same 404 as for an unregistered repository, so a signed-in user without access cannot tell
  // the two cases apart. Anonymous callers likewise see 401 in both.
  EXPECT_EQ(Do("GET", kRepoPath, AuthHeader("hubot")).status, 404);
  EXPECT_EQ(Do("GET", kRepoPath, AuthHeader("octocat")).status, 200);
}

TEST_P(RepoTest, PullOnlyReaderSeesStarButNoKeysOrParams) {
  KELPO_REQUIRE_READY();
  auto owner = UserWith("octocat", Perms(true, true, true));
  auto reader = UserWith("hubot", Perms(true, false, false));
  auto repo = Registered(owner->ID);

  auto res = Do("GET", kRepoPath, AuthHeader("hubot"));
  ASSERT_EQ(res.status, 200);
  Json body = ParseBody(res);
  EXPECT_EQ(body["permissions"], Perms(true, false, false));
  EXPECT_FALSE(body.contains("starred"));

  // The star is added only after the first read, so the two answers differ in it alone. It must
  // not open the keys or parameters, which depend on push permission.
  ASSERT_TRUE(db->AddStar(reader, repo));
  body = ParseBody(Do("GET", kRepoPath, AuthHeader("hubot")));
  EXPECT_EQ(body["starred"], true);
  EXPECT_FALSE(body.contains("params"));
  EXPECT_FALSE(body.contains("keypair"));
}

TEST_P(RepoTest, PushReaderSeesPublicKeyAndParamsNeverThePrivateKey) {
  KELPO_REQUIRE_READY();
  // Administration is left out on purpose of the rights: push alone must be enough to see the
  // public key and the parameters.
  auto owner = UserWith("octocat", Perms(true, true, false));
  Registered(owner->ID);
  auto res = Do("GET", kRepoPath, AuthHeader("octocat"));
  ASSERT_EQ(res.status, 200);
  Json body = ParseBody(res);
  EXPECT_EQ(body["permissions"], Perms(true, true, false));
  // Equality with a one-member object also rules out a private part beside the public key.
  EXPECT_EQ(body["keypair"], Json({{"public", "ssh-rsa AAAApublic\n"}}));
  EXPECT_EQ(body["params"], Json({{"SECRET", "hunter2"}}));
  EXPECT_EQ(res.body.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(res.body.find("private_key"), std::string::npos);

  // A system administrator has every permission without asking GitHub.
  AddUser("root", /*admin=*/true);
  // Drops what the earlier request by "octocat" left in the list, so the empty list below speaks
  // for the administrator's request only.
  gh.ClearRequests();
  body = ParseBody(Do("GET", kRepoPath, AuthHeader("root")));
  EXPECT_EQ(body["permissions"], Perms(true, true, true));
  EXPECT_TRUE(body.contains("keypair"));
  EXPECT_TRUE(gh.Requests().empty());
}

// --- settings ---

TEST_P(RepoTest, SettingsTable) {
  KELPO_REQUIRE_READY();
  auto owner = UserWith("octocat", Perms(true, true, true));  // repository admin only
  AddUser("root", /*admin=*/true);
  // The check receives the stored record, not the answer. Ignored settings still answer 200, so
  // only the store shows whether a change was refused. A row without a check passes nullptr.
  struct Case {
    const char* what;
    const char* who;
    std::string body;
    int status;
    std::function<void(const types::Repo&)> check;
  } cases[] = {
      {"timeout by a repository administrator is ignored", "octocat", R"({"timeout": 120})", 200,
       [](const types::Repo& r) { EXPECT_EQ(r.Timeout, 60); }},
      {"trusted by a repository administrator is ignored", "octocat", R"({"trusted": true})", 200,
       [](const types::Repo& r) { EXPECT_FALSE(r.Trusted); }},
      {"timeout and trusted by a system administrator", "root",
       R"({"timeout": 120, "trusted": true})", 200,
       [](const types::Repo& r) {
         EXPECT_EQ(r.Timeout, 120);
         EXPECT_TRUE(r.Trusted);
       }},
      {"null params leave them", "octocat", R"({"params": null})", 200,
       [](const types::Repo& r) {
         EXPECT_EQ(r.Params, (types::StringMap{{"SECRET", "hunter2"}}));
       }},
      {"params replace the whole map", "octocat", R"({"params": {"A": "1", "B": "2"}})", 200,
       [](const types::Repo& r) {
         // Equality shows replacement rather than merging: a merged map would still hold "SECRET".
         EXPECT_EQ(r.Params, (types::StringMap{{"A", "1"}, {"B", "2"}}));
       }},
      {"push hook off keeps the pull request switch", "octocat", R"({"hooks": {"push": false}})",
       200,
       [](const types::Repo& r) {
         EXPECT_FALSE(r.Hooks->Push);
         // The request named only "push"; the absent switch stays an empty optional and leaves the
         // stored value alone.
         EXPECT_TRUE(r.Hooks->PullRequest);
       }},
      {"null switches and tags change nothing", "octocat",
       R"({"hooks": {"push": null, "pull_request": null, "tags": true}})", 200,
       [](const types::Repo& r) {
         EXPECT_TRUE(r.Hooks->Push);
         EXPECT_TRUE(r.Hooks->PullRequest);
         // repoReq has no member for "tags", so the true in the request is dropped like any
         // unknown member.
         EXPECT_FALSE(r.Hooks->Tags);
       }},
      {"keys differing in letter case still match", "octocat",
       R"({"Hooks": {"Pull_Request": false}})", 200,
       [](const types::Repo& r) { EXPECT_FALSE(r.Hooks->PullRequest); }},
      {"unknown members and the read-back object are accepted", "octocat",
       R"({"id": 99, "full_name": "x/y", "permissions": {"admin": true}, "starred": true})", 200,
       [](const types::Repo& r) { EXPECT_EQ(r.FullName, "octocat/Hello-World"); }},
      {"not JSON", "octocat", "{timeout: 1", 400,
       [](const types::Repo& r) { EXPECT_EQ(r.Timeout, 60); }},
      {"empty JSON body", "octocat", "", 400, nullptr},
      {"a timeout of the wrong type", "root", R"({"timeout": "120"})", 400,
       [](const types::Repo& r) { EXPECT_EQ(r.Timeout, 60); }},
      {"a parameter that is not a string", "octocat", R"({"params": {"A": 1}})", 400,
       [](const types::Repo& r) {
         EXPECT_EQ(r.Params, (types::StringMap{{"SECRET", "hunter2"}}));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Each row starts from a fresh record. Otherwise the timeout of 120 saved by the third row
    // would still be there when later rows expect 60. The first pass finds nothing to delete.
    if (auto old = ReadRepo("octocat", "Hello-World")) db->DelRepo(old);
    Registered(owner->ID);
    auto res =
        Do("PATCH", kRepoPath, AuthHeader(tc.who) + "Content-Type: application/json\r\n", tc.body);
    EXPECT_EQ(res.status, tc.status) << res.body;
    auto stored = ReadRepo("octocat", "Hello-World");
    // Has to be fatal, because the check below dereferences the record.
    ASSERT_TRUE(stored);
    if (tc.check) tc.check(*stored);
    if (tc.status == 200) {
      EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
      Json body = ParseBody(res);
      EXPECT_TRUE(body.contains("permissions"));
      EXPECT_TRUE(body.contains("keypair"));
    } else {
      EXPECT_EQ(res.body, "");
    }
  }
}

TEST_P(RepoTest, SettingsAnswerCarriesKeysParamsAndStar) {
  KELPO_REQUIRE_READY();
  // Push without administration is enough to change parameters and to see the keys in the answer.
  auto owner = UserWith("octocat", Perms(true, true, false));
  auto repo = Registered(owner->ID);
  ASSERT_TRUE(db->AddStar(owner, repo));
  auto res = Do("PATCH", kRepoPath, AuthHeader("octocat") + "Content-Type: application/json\r\n",
                R"({"params": {"TOKEN": "abc"}})");
  ASSERT_EQ(res.status, 200);
  Json body = ParseBody(res);
  EXPECT_EQ(body["params"], Json({{"TOKEN", "abc"}}));
  EXPECT_EQ(body["keypair"], Json({{"public", "ssh-rsa AAAApublic\n"}}));
  EXPECT_EQ(body["starred"], true);
  EXPECT_EQ(body["permissions"], Perms(true, true, false));
  EXPECT_EQ(res.body.find("PRIVATE KEY"), std::string::npos);

  // Emptied parameters leave the answer without "params".
  res = Do("PATCH", kRepoPath, AuthHeader("octocat") + "Content-Type: application/json\r\n",
           R"({"params": {}})");
  ASSERT_EQ(res.status, 200);
  EXPECT_FALSE(ParseBody(res).contains("params"));
  auto stored = ReadRepo("octocat", "Hello-World");
  // The store may hand back emptied parameters as an absent map or as an empty one; both count as
  // emptied.
  EXPECT_TRUE(!stored->Params || stored->Params->empty());
  // Settings written back keep the deploy key, though the request never opened it.
  ASSERT_TRUE(stored->Keys);
  // `repo` was read before the first PATCH, so this compares the key from before both writes with
  // the one stored after them.
  EXPECT_EQ(stored->Keys->Private, repo->Keys->Private);
  EXPECT_EQ(stored->Keys->Public, repo->Keys->Public);
}

TEST_P(RepoTest, SettingsNeedPush) {
  KELPO_REQUIRE_READY();
  auto owner = UserWith("octocat", Perms(true, true, true));
  UserWith("hubot", Perms(true, false, false));
  Registered(owner->ID);
  const std::string json = "Content-Type: application/json\r\n";
  EXPECT_EQ(Do("PATCH", kRepoPath, json, R"({"timeout": 5})").status, 401);
  EXPECT_EQ(
      Do("PATCH", kRepoPath, AuthHeader("hubot") + json, R"({"hooks": {"push": false}})").status,
      404);
  // The refused request asked for this switch to be turned off, so finding it still on proves that
  // nothing was applied.
  EXPECT_TRUE(ReadRepo("octocat", "Hello-World")->Hooks->Push);
}

// --- removal ---

TEST_P(RepoTest, RemovalTakesHookKeyAndRecord) {
  KELPO_REQUIRE_READY();
  auto user = UserWith("octocat", Perms(true, true, true));
  Json record = FakeGitHub::Testdata("get-repo.json");
  record["private"] = true;
  gh.AddRepo("octocat", "Hello-World", record);
  // Activates through the route instead of using Registered, since only that leaves a hook at
  // GitHub, and a private repository gets a deploy key as well.
  ASSERT_EQ(Do("POST", kRepoPath, AuthHeader("octocat")).status, 200);
  // Without these two checks, the empty lists after the removal would prove nothing.
  ASSERT_EQ(gh.Hooks("octocat", "Hello-World").size(), 1u);
  ASSERT_EQ(gh.Keys("octocat", "Hello-World").size(), 1u);

  auto res = Do("DELETE", kRepoPath, AuthHeader("octocat"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_TRUE(gh.Hooks("octocat", "Hello-World").empty());
  EXPECT_TRUE(gh.Keys("octocat", "Hello-World").empty());
  EXPECT_FALSE(ReadRepo("octocat", "Hello-World"));
}

TEST_P(RepoTest, RemovalGoesOnWhenGitHubFails) {
  KELPO_REQUIRE_READY();
  auto user = UserWith("octocat", Perms(true, true, true));
  Registered(user->ID);
  gh.AddFailure({.method = "GET",
                 .path = "/repos/octocat/Hello-World/hooks",
                 .query = "",
                 .status = 404,
                 .message = "Not Found"});
  auto res = Do("DELETE", kRepoPath, AuthHeader("octocat"));
  // The status reports GitHub's failure although the record is gone, so a client must not take
  // this 400 to mean that the repository is still registered.
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(ReadRepo("octocat", "Hello-World"));
}

TEST_P(RepoTest, RemovalNeedsPush) {
  KELPO_REQUIRE_READY();
  auto owner = UserWith("octocat", Perms(true, true, true));
  UserWith("hubot", Perms(true, false, false));
  Registered(owner->ID);
  EXPECT_EQ(Do("DELETE", kRepoPath).status, 401);
  EXPECT_EQ(Do("DELETE", kRepoPath, AuthHeader("hubot")).status, 404);
  // Neither refused request may have removed the record.
  EXPECT_TRUE(ReadRepo("octocat", "Hello-World"));
}

// --- watching ---

TEST_P(RepoTest, WatchAndUnwatch) {
  KELPO_REQUIRE_READY();
  auto user = UserWith("octocat", Perms(true, true, false));
  Registered(user->ID);
  auto res = Do("POST", std::string(kRepoPath) + "/watch", AuthHeader("octocat"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");
  EXPECT_TRUE(Watches(user));
  // Watching twice is an error, whereas unwatching twice, below, answers 200 both times.
  EXPECT_EQ(Do("POST", std::string(kRepoPath) + "/watch", AuthHeader("octocat")).status, 400);

  res = Do("DELETE", std::string(kRepoPath) + "/unwatch", AuthHeader("octocat"));
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(Watches(user));
  EXPECT_EQ(Do("DELETE", std::string(kRepoPath) + "/unwatch", AuthHeader("octocat")).status, 200);
  EXPECT_EQ(Do("POST", std::string(kRepoPath) + "/watch").status, 401);
}

// Runs every test once per engine, so whatever is stored and read back has to behave alike in
// SQLite and Postgres.
INSTANTIATE_TEST_SUITE_P(Engines, RepoTest, ::testing::Values(Engine::SQLite, Engine::Postgres),
                         sqltest::EngineParamName);

}  // namespace
}  // namespace kelpo::server::testing
