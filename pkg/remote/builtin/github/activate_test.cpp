#include <gtest/gtest.h>

#include "remote/builtin/github/github.h"
#include "test/fakes/github/fake_github.h"
#include "utils/sshutil/sshutil.h"

namespace kelpo::remote::builtin::github {
namespace {

using fakes::github::Failure;
using fakes::github::FakeGitHub;
using FJson = fakes::github::Json;

constexpr const char* kHook = "http://ci.example.com:8000/api/hook?access_token=h1";
constexpr const char* kEndpoint = "http://ci.example.com:8000/api/hook";
constexpr const char* kTitle = "kelpo@ci.example.com:8000";

struct Env {
  FakeGitHub fake;
  std::shared_ptr<GitHub> gh;
  types::User user;
  types::Repo repo;
  types::Keypair keys;

  explicit Env(bool is_private, bool private_mode = false) {
    fake.AddAccount("tok", FakeGitHub::Testdata("get-user.json"));
    fake.AddRepo("octocat", "Hello-World", FakeGitHub::Testdata("get-repo.json"));
    fake.SetHooks("octocat", "Hello-World", FJson::array());
    fake.SetKeys("octocat", "Hello-World", FJson::array());
    config::Config cfg;
    cfg.Remote.Base = fake.URL();
    cfg.Remote.Private = private_mode;
    gh = New(cfg);
    user.Login = "octocat";
    user.Token = "tok";
    repo.Owner = "octocat";
    repo.Name = "Hello-World";
    repo.FullName = "octocat/Hello-World";
    repo.Private = is_private;
    repo.Self = "http://ci.example.com:8000/octocat/Hello-World";
    keys.Public = "ssh-rsa AAAAB3NzaC1yc2E new\n";
    keys.Private = "-----BEGIN RSA PRIVATE KEY-----\n...";
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests()) out.push_back(r.method + " " + r.api_path);
    return out;
  }
  FJson Key(std::string title, int64_t id) const {
    FJson k = FakeGitHub::Testdata("get-keys.json")[0];
    k["title"] = title;
    k["id"] = id;
    return k;
  }
  FJson HookAt(std::string url, int64_t id) const {
    FJson h = FakeGitHub::Testdata("get-hooks.json")[0];
    h["config"]["url"] = url;
    h["id"] = id;
    return h;
  }
};

const std::string kRepo = "/repos/octocat/Hello-World";

TEST(Activate, PublicRepositoryGetsAHookOnly) {
  Env s(/*is_private=*/false);
  ASSERT_TRUE(s.gh->Activate(s.user, s.repo, s.keys, kHook));
  EXPECT_EQ(s.Calls(),
            (std::vector<std::string>{"GET " + kRepo + "/hooks", "POST " + kRepo + "/hooks"}));
  auto posted = s.fake.Requests("POST", kRepo + "/hooks").at(0).JSON();
  EXPECT_EQ(posted, FJson::parse(R"({"name":"web","events":["push","pull_request"],
      "config":{"url":"http://ci.example.com:8000/api/hook?access_token=h1","content_type":"form"}})"));
  EXPECT_FALSE(posted.contains("active"));
  EXPECT_EQ(s.fake.Hooks("octocat", "Hello-World").size(), 1u);
  EXPECT_TRUE(s.fake.Keys("octocat", "Hello-World").empty());
}

TEST(Activate, PrivateRepositoryReplacesTheKeyWithTheSystemsTitle) {
  for (bool private_mode : {false, true}) {
    SCOPED_TRACE(private_mode ? "private mode" : "private repository");
    Env s(/*is_private=*/!private_mode, private_mode);
    s.fake.SetKeys("octocat", "Hello-World",
                   FJson::array({s.Key("octocat@octomac", 1), s.Key(kTitle, 2)}));
    ASSERT_TRUE(s.gh->Activate(s.user, s.repo, s.keys, kHook));
    EXPECT_EQ(s.Calls(),
              (std::vector<std::string>{"GET " + kRepo + "/keys", "DELETE " + kRepo + "/keys/2",
                                        "POST " + kRepo + "/keys", "GET " + kRepo + "/hooks",
                                        "POST " + kRepo + "/hooks"}));
    auto keys = s.fake.Keys("octocat", "Hello-World");
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0]["title"], "octocat@octomac");  // another title is left alone
    EXPECT_EQ(keys[1]["title"], kTitle);
    EXPECT_EQ(keys[1]["key"], s.keys.Public);
    EXPECT_EQ(s.fake.Requests("POST", kRepo + "/keys").at(0).JSON(),
              (FJson{{"title", kTitle}, {"key", s.keys.Public}}));
  }
}

TEST(Activate, SameAddressEditsTheHookAnotherTokenAddsOne) {
  Env s(false);
  FJson listed = s.HookAt(kHook, 77);
  listed["config"]["insecure_ssl"] = "1";
  s.fake.SetHooks("octocat", "Hello-World", FJson::array({listed}));
  ASSERT_TRUE(s.gh->Activate(s.user, s.repo, s.keys, kHook));
  EXPECT_EQ(s.Calls(),
            (std::vector<std::string>{"GET " + kRepo + "/hooks", "PATCH " + kRepo + "/hooks/77"}));
  FJson patch = s.fake.Requests("PATCH", kRepo + "/hooks/77").at(0).JSON();
  EXPECT_EQ(patch["id"], 77);
  EXPECT_EQ(patch["active"], true);
  EXPECT_EQ(patch["created_at"], listed["created_at"]);
  EXPECT_EQ(patch["events"], FJson::array({"push", "pull_request"}));
  // The config object is replaced whole: the extra entry is gone.
  EXPECT_EQ(patch["config"], (FJson{{"url", kHook}, {"content_type", "form"}}));
  EXPECT_FALSE(patch.contains("ping_url"));

  s.fake.ClearRequests();
  ASSERT_TRUE(s.gh->Activate(s.user, s.repo, s.keys,
                             "http://ci.example.com:8000/api/hook?access_token=h2"));
  EXPECT_EQ(s.Calls(),
            (std::vector<std::string>{"GET " + kRepo + "/hooks", "POST " + kRepo + "/hooks"}));
  EXPECT_EQ(s.fake.Hooks("octocat", "Hello-World").size(), 2u);
}

TEST(Activate, FailuresStopAtTheFirstStep) {
  {
    Env s(true);
    s.fake.AddFailure(Failure{
        .method = "POST", .path = kRepo + "/keys", .status = 422, .message = "Validation Failed"});
    auto st = s.gh->Activate(s.user, s.repo, s.keys, kHook);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "POST " + s.fake.API() + "repos/octocat/Hello-World/keys: 422 Validation Failed");
    EXPECT_TRUE(s.fake.Requests("GET", kRepo + "/hooks").empty());  // no hook after a key failure
  }
  {
    // A failed lookup counts as not found: the key is still created.
    Env s(true);
    s.fake.AddFailure(Failure{.method = "GET", .path = kRepo + "/keys", .status = 500});
    s.fake.AddFailure(
        Failure{.method = "POST", .path = kRepo + "/hooks", .status = 404, .message = "Not Found"});
    auto st = s.gh->Activate(s.user, s.repo, s.keys, kHook);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::NotFound));
    EXPECT_EQ(s.fake.Keys("octocat", "Hello-World").size(), 1u);  // the key stays
  }
  {
    Env s(true);
    auto st = s.gh->Activate(s.user, s.repo, s.keys, "http://ci.example.com:port/api/hook");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("parse ")) << st.error().Message();
    EXPECT_TRUE(s.fake.Requests().empty());
  }
  {
    // A listed hook without id cannot be edited; the request is not sent.
    Env s(false);
    FJson listed = s.HookAt(kHook, 1);
    listed.erase("id");
    s.fake.SetHooks("octocat", "Hello-World", FJson::array({listed}));
    ASSERT_FALSE(s.gh->Activate(s.user, s.repo, s.keys, kHook));
    EXPECT_EQ(s.Calls(), (std::vector<std::string>{"GET " + kRepo + "/hooks"}));
  }
}

TEST(Activate, WithAGeneratedKeyPair) {
  Env s(true);
  auto key = utils::sshutil::GeneratePrivateKey();
  ASSERT_TRUE(key);
  s.keys.Public = utils::sshutil::MarshalPublicKey(key->Public());
  s.keys.Private = utils::sshutil::MarshalPrivateKey(*key);
  ASSERT_TRUE(s.gh->Activate(s.user, s.repo, s.keys, kHook));
  EXPECT_EQ(s.fake.Keys("octocat", "Hello-World")[0]["key"], s.keys.Public);
}

TEST(Deactivate, RemovesTheFirstMatchingHookAndTheKey) {
  Env s(true);
  s.fake.SetKeys("octocat", "Hello-World", FJson::array({s.Key("other", 1), s.Key(kTitle, 2)}));
  s.fake.SetHooks("octocat", "Hello-World",
                  FJson::array({s.HookAt("https://example.com/webhook", 10),
                                s.HookAt(std::string(kEndpoint) + "?access_token=a", 11),
                                s.HookAt(std::string(kEndpoint) + "?access_token=b", 12)}));
  ASSERT_TRUE(s.gh->Deactivate(s.user, s.repo, kEndpoint));
  EXPECT_EQ(s.Calls(),
            (std::vector<std::string>{"GET " + kRepo + "/keys", "DELETE " + kRepo + "/keys/2",
                                      "GET " + kRepo + "/hooks", "DELETE " + kRepo + "/hooks/11"}));
  auto hooks = s.fake.Hooks("octocat", "Hello-World");
  ASSERT_EQ(hooks.size(), 2u);
  EXPECT_EQ(hooks[1]["id"], 12);
  EXPECT_EQ(s.fake.Keys("octocat", "Hello-World").size(), 1u);
}

TEST(Deactivate, NothingToRemoveAndFailures) {
  {
    Env s(false);
    ASSERT_TRUE(s.gh->Deactivate(s.user, s.repo, kEndpoint));
    EXPECT_EQ(s.Calls(), (std::vector<std::string>{"GET " + kRepo + "/hooks"}));
  }
  {
    Env s(true);
    s.fake.SetKeys("octocat", "Hello-World", FJson::array({s.Key(kTitle, 2)}));
    s.fake.SetHooks("octocat", "Hello-World", FJson::array({s.HookAt(kHook, 5)}));
    s.fake.AddFailure(Failure{.method = "DELETE",
                              .path = kRepo + "/keys/2",
                              .status = 403,
                              .message = "Must have admin rights to Repository."});
    auto st = s.gh->Deactivate(s.user, s.repo, kEndpoint);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("403 Must have admin rights to Repository."),
              std::string::npos);
    EXPECT_EQ(s.fake.Hooks("octocat", "Hello-World").size(), 1u);  // the hook stays
  }
  {
    Env s(true);
    s.fake.AddFailure(Failure{.method = "GET", .path = kRepo + "/keys", .status = 500});
    ASSERT_FALSE(s.gh->Deactivate(s.user, s.repo, kEndpoint));
    EXPECT_TRUE(s.fake.Requests("GET", kRepo + "/hooks").empty());
  }
}

TEST(KeyTitle, HostWithPort) {
  EXPECT_EQ(GetKeyTitle("http://ci.example.com:8000/api/hook?access_token=x").value(), kTitle);
  EXPECT_EQ(GetKeyTitle("https://ci.example.com/api/hook").value(), "kelpo@ci.example.com");
  EXPECT_EQ(GetKeyTitle("http://[::1]:8080/api/hook").value(), "kelpo@[::1]:8080");
  EXPECT_FALSE(GetKeyTitle("http://h:x/"));
}

TEST(Status, TableAndRequest) {
  struct Case {
    std::string status, state, description;
  };
  std::vector<Case> cases = {
      {"pending", "pending", "this build is pending"},
      {"running", "pending", "this build is pending"},
      {"success", "success", "the build was successful"},
      {"failure", "failure", "the build failed"},
      {"error", "error", "oops, something went wrong"},
      {"killed", "error", "oops, something went wrong"},
      {"Success", "error", "oops, something went wrong"},
      {"", "error", "oops, something went wrong"},
  };
  Env s(false);
  for (const auto& c : cases) {
    EXPECT_EQ(getStatus(c.status), c.state) << c.status;
    EXPECT_EQ(getDesc(c.status), c.description) << c.status;
  }
  types::Build build;
  build.Number = 42;
  build.Status = "killed";
  build.Commit = std::make_shared<types::Commit>();
  build.Commit->Sha = "6dcb09b5b57875f334f61aebed695e2e4193db5e";
  ASSERT_TRUE(s.gh->Status(s.user, s.repo, build));
  build.Status = "running";
  ASSERT_TRUE(s.gh->Status(s.user, s.repo, build));
  auto posted = s.fake.Statuses("octocat", "Hello-World");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0]["sha"], build.Commit->Sha);
  EXPECT_EQ(posted[0]["body"], FJson::parse(R"({"state":"error",
      "target_url":"http://ci.example.com:8000/octocat/Hello-World/42",
      "description":"oops, something went wrong","context":"Kelpo"})"));
  EXPECT_EQ(posted[1]["body"]["state"], "pending");
  EXPECT_EQ(posted[1]["body"]["description"], "this build is pending");
  EXPECT_EQ(s.fake.Requests().at(0).api_path, kRepo + "/statuses/" + build.Commit->Sha);
}

TEST(Status, WithoutHeadCommitOrWithAGitHubError) {
  Env s(false);
  types::Build build;
  build.Status = "success";
  ASSERT_FALSE(s.gh->Status(s.user, s.repo, build));
  EXPECT_TRUE(s.fake.Requests().empty());

  build.Commit = std::make_shared<types::Commit>();
  build.Commit->Sha = "abc";
  s.fake.AddFailure(Failure{.method = "POST",
                            .path = kRepo + "/statuses/abc",
                            .status = 422,
                            .message = "No commit found for SHA: abc"});
  auto st = s.gh->Status(s.user, s.repo, build);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "POST " + s.fake.API() +
                "repos/octocat/Hello-World/statuses/abc: 422 No commit found for SHA: abc");
}

}  // namespace
}  // namespace kelpo::remote::builtin::github
