/*
 * Exercises the GitHub remote end to end against an in-process fake server, checking both the
 * returned values and the exact requests sent. Most tests register accounts, repositories or
 * failures with the fake, build a remote through ForFake and then inspect the fake's request log.
 * Tests that need an unusual address set URL and API on a GitHub object directly. Error texts are
 * compared closely, so rewording a message in the client shows up here.
 */
#include "remote/builtin/github/github.h"

#include <gtest/gtest.h>

#include <set>

#include "test/fakes/github/fake_github.h"

namespace kelpo::remote::builtin::github {
namespace {

using fakes::github::Failure;
using fakes::github::FakeGitHub;
using FJson = fakes::github::Json;

// Goes through New, so the fake's address is treated as an Enterprise base and requests arrive
// under "/api/v3/". Each call gives a new remote with an empty permission cache; a test about
// caching must hold on to one.
std::shared_ptr<GitHub> ForFake(const FakeGitHub& gh, bool private_mode = false) {
  config::Config cfg;
  cfg.Remote.Base = gh.URL();
  cfg.Remote.Private = private_mode;
  return New(cfg);
}

// The token selects the account in the fake, while the login matters just for Perm's cache key.
// The two need not belong together.
types::User UserWith(const std::string& login, const std::string& token) {
  types::User u;
  u.Login = login;
  u.Token = token;
  return u;
}

TEST(New, BaseAddressRules) {
  struct Case {
    std::string base, url, api;
  };
  // Each row gives the configured base and the two addresses New must derive from it. The empty
  // base keeps both defaults, and an explicit port survives into both addresses.
  for (const Case& c : std::vector<Case>{
           {"", "https://github.com", "https://api.github.com/"},
           {"https://github.com", "https://github.com", "https://api.github.com/"},
           {"https://github.com/", "https://github.com", "https://api.github.com/"},
           {"https://github.company.com", "https://github.com", "https://api.github.com/"},
           {"https://gh.example.com", "https://gh.example.com", "https://gh.example.com/api/v3/"},
           {"https://gh.example.com/", "https://gh.example.com", "https://gh.example.com//api/v3/"},
           {"https://gh.example.com//", "https://gh.example.com/",
            "https://gh.example.com///api/v3/"},
           {"http://gh.example.com:8080", "http://gh.example.com:8080",
            "http://gh.example.com:8080/api/v3/"},
       }) {
    config::Config cfg;
    cfg.Remote.Base = c.base;
    // The flags and credentials are set for every row, so their copying is checked for public and
    // Enterprise addresses alike.
    cfg.Remote.Private = true;
    cfg.Remote.SkipVerify = true;
    cfg.Auth.Client = "id";
    cfg.Auth.Secret = "secret";
    auto gh = New(cfg);
    EXPECT_EQ(gh->URL, c.url) << c.base;
    EXPECT_EQ(gh->API, c.api) << c.base;
    EXPECT_TRUE(gh->PrivateMode);
    EXPECT_TRUE(gh->SkipVerify);
    EXPECT_EQ(gh->Client, "id");
    EXPECT_EQ(gh->Secret, "secret");
  }
}

TEST(APIClient, SendsAcceptAndBearerAndReportsGitHubsMessage) {
  FakeGitHub fake;
  fake.AddAccount("tok", FakeGitHub::Testdata("get-user.json"),
                  FakeGitHub::Testdata("get-user-emails.json"));
  auto gh = ForFake(fake);
  // One Login makes two requests, the profile and then its addresses, which is the order checked
  // below.
  auto user = gh->Login("tok", "refresh");
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ((*user)->Login, "octocat");
  EXPECT_EQ((*user)->Email, "octocat@github.com");
  EXPECT_EQ((*user)->Token, "tok");
  EXPECT_EQ((*user)->Secret, "refresh");
  // Login leaves ID and Admin at their defaults, as GitHub's answers do not decide them.
  EXPECT_EQ((*user)->ID, 0);
  EXPECT_FALSE((*user)->Admin);

  auto sent = fake.Requests();
  // Asserted fatally because the next lines index into the list.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/api/v3/user");
  EXPECT_EQ(sent[1].path, "/api/v3/user/emails");
  EXPECT_EQ(sent[1].raw_query, "");  // no paging parameters
  for (const auto& r : sent) {
    EXPECT_EQ(r.Header("Accept"), "application/vnd.github.v3+json");
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  }

  // A token the fake does not know is answered with 401; GitHub's own message must reach the
  // caller.
  auto bad = gh->Login("wrong", "");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("401 Bad credentials"), std::string::npos)
      << bad.error().Message();
  EXPECT_EQ(bad.error().Message().find("wrong"), std::string::npos);  // the token is not shown
}

TEST(APIClient, EmptyTokenSendsNothing) {
  FakeGitHub fake;
  auto gh = ForFake(fake);
  // The empty token is refused by the client itself, before a connection is used, which the empty
  // request log at the end confirms.
  auto orgs = gh->Orgs(UserWith("octocat", ""));
  ASSERT_FALSE(orgs);
  EXPECT_NE(orgs.error().Message().find("OAuthError: Refresh: Token expired; no Refresh Token"),
            std::string::npos)
      << orgs.error().Message();
  // The error still names the address that would have been requested, so the failed operation can
  // be recognised.
  EXPECT_TRUE(orgs.error().Message().starts_with("Get \"" + fake.API() + "user/orgs"))
      << orgs.error().Message();
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(APIClient, UnparsableBaseFailsEveryRequest) {
  GitHub gh;
  gh.URL = "https://gh.example.com";
  // "port" is not a number, so the address cannot be parsed. Setting API directly bypasses New,
  // which does not check the address itself.
  gh.API = "https://gh.example.com:port/api/v3/";
  auto repo = gh.Repo(UserWith("u", "t"), "o", "n");
  ASSERT_FALSE(repo);
  // The parse error comes from the request, not from construction, so a bad base shows up on first
  // use.
  EXPECT_TRUE(repo.error().Message().starts_with("parse ")) << repo.error().Message();
}

TEST(APIClient, NextPageFromLinkHeader) {
  // Zero means there is no further page, which is how a paging loop knows to stop.
  EXPECT_EQ(NextPage(""), 0);
  EXPECT_EQ(
      NextPage(
          R"(<https://api.github.com/user/orgs?page=2>; rel="next", <https://api.github.com/user/orgs?page=5>; rel="last")"),
      2);
  // Links for "prev" and "first" also carry page numbers; without a "next" link they must not be
  // followed.
  EXPECT_EQ(
      NextPage(
          R"(<https://api.github.com/user/orgs?page=1>; rel="prev", <https://api.github.com/user/orgs?page=1>; rel="first")"),
      0);
  // The number must come from the page parameter: here 3, not the 5 of per_page, whose name also
  // ends in "page".
  EXPECT_EQ(NextPage(R"(<https://api.github.com/user/orgs?per_page=5&page=3>; rel="next")"), 3);
  // A page value that is not a number counts as no next page instead of an error.
  EXPECT_EQ(NextPage(R"(<https://api.github.com/user/orgs?page=x>; rel="next")"), 0);
}

struct EmailCase {
  std::string name;
  std::string html_url;
  FJson emails;
  std::string want_email;  // "" means the error
};

TEST(Login, EmailChoice) {
  const std::string no_verified = "No verified Email address for GitHub account";
  // For a github.com profile an address must be verified to be accepted, so an unverified primary
  // is passed over or ends in the error. For other hosts an unverified address will do, and the
  // error remains for an empty list.
  std::vector<EmailCase> cases = {
      {"public, primary verified", "https://github.com/octocat",
       FJson::parse(R"([{"email":"a@x","primary":true,"verified":true}])"), "a@x"},
      {"public, primary verified second", "https://github.com/octocat",
       FJson::parse(R"([{"email":"a@x","primary":true,"verified":false},
                        {"email":"b@x","primary":true,"verified":true}])"),
       "b@x"},
      {"public, only primary unverified", "https://github.com/octocat",
       FJson::parse(R"([{"email":"a@x","primary":true,"verified":false}])"), ""},
      {"enterprise, only primary unverified", "https://gh.example.com/octocat",
       FJson::parse(R"([{"email":"a@x","primary":true,"verified":false},
                        {"email":"b@x","primary":false,"verified":false}])"),
       "a@x"},
      {"enterprise, no addresses", "https://gh.example.com/octocat", FJson::array(), ""},
      {"no html_url counts as enterprise", "", FJson::parse(R"([{"email":"c@x","verified":true}])"),
       "c@x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGitHub fake;
    FJson user = FakeGitHub::Testdata("get-user.json");
    // Removing the member differs from setting it to an empty string: this case covers a profile
    // record without html_url at all.
    if (c.html_url.empty()) {
      user.erase("html_url");
    } else {
      user["html_url"] = c.html_url;
    }
    fake.AddAccount("tok", user, c.emails);
    auto got = ForFake(fake)->Login("tok", "");
    if (c.want_email.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), no_verified);
    } else {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ((*got)->Email, c.want_email);
    }
  }
}

TEST(Login, FailureOfEitherRequestIsReturned) {
  FakeGitHub fake;
  fake.AddAccount("tok", FakeGitHub::Testdata("get-user.json"),
                  FakeGitHub::Testdata("get-user-emails.json"));
  // The profile request succeeds and the address request fails once, so the test shows that a
  // half-read account is not returned.
  fake.AddFailure(Failure{.method = "GET",
                          .path = "/user/emails",
                          .status = 503,
                          .message = "Service Unavailable",
                          .times = 1});
  auto got = ForFake(fake)->Login("tok", "");
  ASSERT_FALSE(got);
  // Pins the message layout: method, full address, status code, then the server's text.
  EXPECT_EQ(got.error().Message(), "GET " + fake.API() + "user/emails: 503 Service Unavailable");
}

// Copies the first organization of the test data for each login, so entries keep a realistic shape
// and differ in login alone.
FJson Orgs(std::initializer_list<std::string> logins) {
  FJson page = FJson::array();
  for (const auto& l : logins) {
    FJson org = FakeGitHub::Testdata("get-user-orgs.json")[0];
    org["login"] = l;
    page.push_back(org);
  }
  return page;
}

TEST(Orgs, AllPagesInOrder) {
  FakeGitHub fake;
  // The pages hold two, one and two entries. The shorter middle page shows that paging goes on
  // until there is no next page and does not stop at a small one.
  fake.AddAccount("tok", FakeGitHub::Testdata("get-user.json"), FJson::array(),
                  {Orgs({"a", "b"}), Orgs({"c"}), Orgs({"d", "e"})});
  auto orgs = ForFake(fake)->Orgs(UserWith("octocat", "tok"));
  ASSERT_TRUE(orgs) << orgs.error().Message();
  EXPECT_EQ(*orgs, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  auto sent = fake.Requests("GET", "/user/orgs");
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Page numbers start at 1 and the first request names its page as well: "page=1", "page=2",
    // "page=3".
    EXPECT_EQ(sent[i].raw_query, "page=" + std::to_string(i + 1));  // no page size is sent
  }
}

TEST(Orgs, FailureOnSecondPageDropsEverything) {
  FakeGitHub fake;
  fake.AddAccount("tok", FakeGitHub::Testdata("get-user.json"), FJson::array(),
                  {Orgs({"a"}), Orgs({"b"}), Orgs({"c"})});
  // The query restricts the failure to the second page, so the first page is read successfully
  // before the error.
  fake.AddFailure(Failure{.method = "GET", .path = "/user/orgs", .query = "page=2", .status = 500});
  auto orgs = ForFake(fake)->Orgs(UserWith("octocat", "tok"));
  ASSERT_FALSE(orgs);
  EXPECT_EQ(orgs.error().Message(), "GET " + fake.API() + "user/orgs?page=2: 500 Server Error");
  // Two requests mean that the third page was not asked for and the second was not retried.
  EXPECT_EQ(fake.Requests("GET", "/user/orgs").size(), 2u);
}

TEST(Orgs, MissingLoginGivesEmptyEntryAndTestdataPage) {
  FakeGitHub fake;
  FJson page = FakeGitHub::Testdata("get-user-orgs.json");
  // An organization without a login yields an empty string instead of being skipped or failing the
  // whole list.
  page.push_back(FJson::object());
  fake.AddAccount("tok", FakeGitHub::Testdata("get-user.json"), FJson::array(), {page});
  auto orgs = ForFake(fake)->Orgs(UserWith("octocat", "tok"));
  ASSERT_TRUE(orgs);
  EXPECT_EQ(*orgs, (std::vector<std::string>{"github", ""}));
}

TEST(Repo, FromGitHubsRecord) {
  FakeGitHub fake;
  fake.AddAccount("tok", FakeGitHub::Testdata("get-user.json"));
  fake.AddRepo("octocat", "Hello-World", FakeGitHub::Testdata("get-repo.json"));
  FJson bare = FakeGitHub::Testdata("get-repo.json");
  // Without default_branch the remote must fall back to "master". The record is also made public,
  // so the private result further down can come from private mode alone.
  bare.erase("default_branch");
  bare["private"] = false;
  fake.AddRepo("octocat", "bare", bare);

  auto repo = ForFake(fake)->Repo(UserWith("octocat", "tok"), "octocat", "Hello-World");
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_EQ((*repo)->Owner, "octocat");
  EXPECT_EQ((*repo)->Name, "Hello-World");
  EXPECT_EQ((*repo)->FullName, "octocat/Hello-World");
  EXPECT_EQ((*repo)->Link, "https://github.com/octocat/Hello-World");
  EXPECT_EQ((*repo)->Clone, "https://github.com/octocat/Hello-World.git");
  EXPECT_EQ((*repo)->Branch, "master");
  // Self, Timeout and Keys are not GitHub's to fill, so Repo must leave them at their defaults.
  EXPECT_EQ((*repo)->Self, "");
  EXPECT_EQ((*repo)->Timeout, 0);
  EXPECT_EQ((*repo)->Keys, nullptr);

  auto plain = ForFake(fake)->Repo(UserWith("octocat", "tok"), "octocat", "bare");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Branch, "master");
  EXPECT_FALSE((*plain)->Private);
  // The same public record read in private mode must come back as private.
  auto forced =
      ForFake(fake, /*private_mode=*/true)->Repo(UserWith("octocat", "tok"), "octocat", "bare");
  ASSERT_TRUE(forced);
  EXPECT_TRUE((*forced)->Private);

  auto missing = ForFake(fake)->Repo(UserWith("octocat", "tok"), "octocat", "nope");
  ASSERT_FALSE(missing);
  // The kind is checked besides the text, since callers can tell a missing repository from other
  // failures by it.
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
  EXPECT_EQ(missing.error().Message(), "GET " + fake.API() + "repos/octocat/nope: 404 Not Found");
}

TEST(Repo, NamesCannotLeaveTheirPathSegment) {
  FakeGitHub fake;
  fake.AddAccount("tok", FakeGitHub::Testdata("get-user.json"));
  // The outcomes of the two lookups do not matter; what counts is the raw path each one put on the
  // wire.
  auto gh = ForFake(fake);
  (void)gh->Repo(UserWith("octocat", "tok"), "..", "..");
  (void)gh->Repo(UserWith("octocat", "tok"), "a/b", "c?d");
  auto sent = fake.Requests();
  ASSERT_EQ(sent.size(), 2u);
  // Dots are escaped too: a plain ".." segment could be resolved away and lead to a different
  // endpoint.
  EXPECT_EQ(sent[0].raw_path, "/api/v3/repos/%2E%2E/%2E%2E");
  // An unescaped "/" would add a path level and an unescaped "?" would start a query; the empty
  // query below confirms the latter.
  EXPECT_EQ(sent[1].raw_path, "/api/v3/repos/a%2Fb/c%3Fd");
  EXPECT_EQ(sent[1].raw_query, "");
}

TEST(Perm, CacheHitCaseFailuresAndEviction) {
  FakeGitHub fake;
  fake.AddAccount("tok", FakeGitHub::Testdata("get-user.json"));
  FJson repo = FakeGitHub::Testdata("get-repo.json");
  fake.AddRepo("octocat", "Hello-World", repo);
  fake.SetPermissions("tok", "octocat", "Hello-World",
                      FJson{{"admin", false}, {"push", true}, {"pull", true}});
  // The same remote is used to the end of the test because the cache belongs to it.
  auto gh = ForFake(fake);
  auto user = UserWith("octocat", "tok");

  auto first = gh->Perm(user, "octocat", "Hello-World");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE((*first)->Admin);
  EXPECT_TRUE((*first)->Push);
  EXPECT_TRUE((*first)->Pull);
  auto again = gh->Perm(user, "octocat", "Hello-World");
  ASSERT_TRUE(again);
  // Compares pointers, not contents: equality proves the record came from the cache.
  EXPECT_EQ(*again, *first);  // the same shared record, no request
  EXPECT_EQ(fake.Requests().size(), 1u);

  // Another letter case is another key (and here a repository GitHub does not know).
  auto other_case = gh->Perm(user, "Octocat", "Hello-World");
  // Keys compare exactly, so "octocat/Octocat/Hello-World" misses and a second request goes out.
  ASSERT_FALSE(other_case);
  EXPECT_EQ(fake.Requests().size(), 2u);
  // Failures are not cached: asking again asks GitHub again.
  ASSERT_FALSE(gh->Perm(user, "Octocat", "Hello-World"));
  EXPECT_EQ(fake.Requests().size(), 3u);

  // Fill the cache with 1028 other keys: the first entry is then the least recently used.
  for (int i = 0; i < 1027; ++i) fake.AddRepo("o", "r" + std::to_string(i), repo);
  // One entry from before plus these 1027 make 1028, which is DefaultCacheSize, so nothing is
  // evicted yet. Each lookup must succeed, as failures would leave the cache short.
  for (int i = 0; i < 1027; ++i) ASSERT_TRUE(gh->Perm(user, "o", "r" + std::to_string(i)));
  fake.ClearRequests();
  // This hit also moves Hello-World to the most recent place, leaving r0 as the oldest entry.
  ASSERT_TRUE(gh->Perm(user, "octocat", "Hello-World"));  // still cached: 1028 entries
  EXPECT_TRUE(fake.Requests().empty());
  ASSERT_TRUE(gh->Perm(user, "o", "r0"));  // r0 becomes the most recent; r1 the oldest
  fake.AddRepo("o", "new", repo);
  ASSERT_TRUE(gh->Perm(user, "o", "new"));  // the 1029th key evicts r1
  fake.ClearRequests();
  // Had the cache evicted by age of insertion, r0 would be gone; no request shows that reading it
  // renewed its place.
  ASSERT_TRUE(gh->Perm(user, "o", "r0"));
  EXPECT_TRUE(fake.Requests().empty());
  // The single request proves that r1 was the entry evicted.
  ASSERT_TRUE(gh->Perm(user, "o", "r1"));
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST(Perm, AbsentPermissionsAreAllFalseAndLoginIsPartOfTheKey) {
  FakeGitHub fake;
  fake.AddAccount("tok", FakeGitHub::Testdata("get-user.json"));
  FJson repo = FakeGitHub::Testdata("get-repo.json");
  // A record without permissions must grant nothing, and that answer is still a success, not an
  // error.
  repo.erase("permissions");
  fake.AddRepo("octocat", "Hello-World", repo);
  auto gh = ForFake(fake);
  auto perm = gh->Perm(UserWith("octocat", "tok"), "octocat", "Hello-World");
  ASSERT_TRUE(perm);
  EXPECT_FALSE((*perm)->Admin || (*perm)->Push || (*perm)->Pull);
  // The token is the same but the login differs, so the key differs and a second request is
  // needed.
  ASSERT_TRUE(gh->Perm(UserWith("someone", "tok"), "octocat", "Hello-World"));
  EXPECT_EQ(fake.Requests().size(), 2u);
}

TEST(Script, ReadsKelpoYmlAtTheHeadCommit) {
  FakeGitHub fake;
  fake.AddAccount("tok", FakeGitHub::Testdata("get-user.json"));
  fake.AddRepo("octocat", "Hello-World", FakeGitHub::Testdata("get-repo.json"));
  std::string yml = "image: go\nscript:\n  - go test ./...\n" + std::string(200, '#') + "\n";
  fake.SetFile("octocat", "Hello-World", ".kelpo.yml", "abc123", yml);
  // Stored under an empty ref, this is what the fake returns when the request names no commit.
  fake.SetFile("octocat", "Hello-World", ".kelpo.yml", "", "default: branch\n");
  auto gh = ForFake(fake);
  auto user = UserWith("octocat", "tok");
  types::Repo repo;
  repo.Owner = "octocat";
  repo.Name = "Hello-World";
  types::Build build;
  build.Commit = std::make_shared<types::Commit>();
  build.Commit->Sha = "abc123";

  auto got = gh->Script(user, repo, build);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, yml);
  EXPECT_EQ(fake.Requests().back().path, "/api/v3/repos/octocat/Hello-World/contents/.kelpo.yml");
  EXPECT_EQ(fake.Requests().back().raw_query, "ref=abc123");

  // An empty Sha must leave the ref parameter out altogether, which makes GitHub read the default
  // branch.
  build.Commit->Sha = "";
  got = gh->Script(user, repo, build);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "default: branch\n");
  EXPECT_EQ(fake.Requests().back().raw_query, "");

  // An unknown commit must give NotFound and not fall back to the default branch's file.
  build.Commit->Sha = "missing";
  got = gh->Script(user, repo, build);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrorKind::NotFound));
  EXPECT_NE(got.error().Message().find("404 Not Found"), std::string::npos);
}

TEST(Script, ContentEncodings) {
  FakeGitHub fake;
  fake.AddAccount("tok", FakeGitHub::Testdata("get-user.json"));
  fake.AddRepo("o", "n", FakeGitHub::Testdata("get-repo.json"));
  // This handler answers for the file itself and uses the ref as a switch: each ref name selects
  // one altered answer, and "base" matches none, so the test data goes out as it is.
  fake.Handle("GET", "/repos/o/n/contents/.kelpo.yml", [](const fakes::github::Recorded& r) {
    fakes::github::Answer a;
    FJson file = FakeGitHub::Testdata("get-contents-file.json");  // "encoded content ..."
    if (r.Query("ref") == "utf8") file["encoding"] = "utf-8";
    if (r.Query("ref") == "none") file.erase("encoding");
    // Line breaks of both kinds, "\n" and "\r\n", are placed inside the base64 text; decoding has
    // to skip them.
    if (r.Query("ref") == "wrapped") file["content"] = "aW1h\nZ2U6\r\nIGdv\n";
    // GitHub answers with an array when the path is a directory.
    if (r.Query("ref") == "dir") file = FJson::array();
    a.body = file;
    return a;
  });
  auto gh = ForFake(fake);
  types::Repo repo;
  repo.Owner = "o";
  repo.Name = "n";
  types::Build build;
  build.Commit = std::make_shared<types::Commit>();
  // Sets the commit's Sha and runs Script, so the argument arrives at the handler as its ref.
  auto at = [&](const std::string& ref) {
    build.Commit->Sha = ref;
    return gh->Script(UserWith("u", "tok"), repo, build);
  };
  EXPECT_EQ(at("utf8").error().Message(), "cannot decode non-base64");
  EXPECT_EQ(at("none").error().Message(), "cannot decode non-base64");
  // The test data's content is plain text beginning "encoded content". The seven letters of
  // "encoded" fill bytes 0 to 6 and are valid base64 characters, so the space at byte 7 is the
  // first illegal one.
  EXPECT_EQ(at("base").error().Message(), "illegal base64 data at input byte 7");
  EXPECT_EQ(at("wrapped").value(), "image: go");
  EXPECT_FALSE(at("dir"));
}

TEST(Netrc, MachineWithPortAndFixedPassword) {
  GitHub gh;
  gh.URL = "https://gh.example.com:8443";
  auto n = gh.Netrc(UserWith("octocat", "tok"));
  ASSERT_TRUE(n);
  // The port stays part of the machine name.
  EXPECT_EQ((*n)->Machine, "gh.example.com:8443");
  EXPECT_EQ((*n)->Login, "tok");
  EXPECT_EQ((*n)->Password, "x-oauth-basic");
  config::Config cfg;
  // With an empty configuration the machine comes from DefaultURL.
  EXPECT_EQ((*New(cfg)->Netrc(UserWith("a", "b")))->Machine, "github.com");
  // Netrc parses URL on every call, so a change to the field takes effect at once and a bad port
  // is reported as an error.
  gh.URL = "https://gh.example.com:port";
  EXPECT_FALSE(gh.Netrc(UserWith("a", "b")));
}

}  // namespace
}  // namespace kelpo::remote::builtin::github
