// The fake's own behaviour, and the OAuth web flow of the real client against it.
#include "test/fakes/github/fake_github.h"

#include <gtest/gtest.h>

#include "oauth2/oauth2.h"
#include "platform/httpclient/httpclient.h"
#include "platform/httpclient/url.h"

namespace kelpo::fakes::github {
namespace {

namespace hc = kelpo::platform::httpclient;

// The addresses come from the running fake because its port is only known once it listens. The id
// and secret must equal those the tests pass to SetOAuthApp. RedirectURL is only compared as text,
// so nothing has to listen on port 8080.
std::shared_ptr<oauth2::Config> AppConfig(const FakeGitHub& gh) {
  auto c = std::make_shared<oauth2::Config>();
  c->ClientId = "app-id";
  c->ClientSecret = "app-secret";
  c->Scope = "repo,repo:status,user:email";
  c->AuthURL = gh.AuthorizeURL();
  c->TokenURL = gh.TokenURL();
  c->RedirectURL = "http://localhost:8080/authorize";
  return c;
}

TEST(FakeGitHub, OAuthWebFlowWithTheRealClient) {
  FakeGitHub gh;
  gh.SetOAuthApp("app-id", "app-secret");
  gh.AddCode("code-1", "gho_token");
  auto cfg = AppConfig(gh);

  // The browser leg: the authorize address redirects back with the code and the state.
  auto url = cfg->AuthCodeURL("xyz");
  ASSERT_TRUE(url) << url.error().Message();
  // Following the redirect would send the client on to localhost:8080 and lose the 302 answer,
  // whose Location header is what the test checks.
  auto no_follow = std::make_shared<hc::Transport>(hc::TransportOptions{.follow_redirects = false});
  auto res = hc::Client(no_follow).Get(*url);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 302);
  // The code is the one given to AddCode, and the state "xyz" passed to AuthCodeURL has to come
  // back unchanged.
  EXPECT_EQ(res->headers.Get("Location"), "http://localhost:8080/authorize?code=code-1&state=xyz");
  auto seen = gh.Requests("GET", "/login/oauth/authorize").at(0);
  EXPECT_EQ(seen.Query("scope"), "repo,repo:status,user:email");
  EXPECT_EQ(seen.Query("response_type"), "code");

  // The server leg: the code is exchanged, with the app's credentials in the form and as
  // basic authentication; GitHub's default answer is form-encoded.
  for (std::string format : {"", "json"}) {
    SCOPED_TRACE(format);
    gh.SetTokenFormat(format);
    // A fresh transport for each pass keeps the first pass's token from standing in for the
    // second's. The same code is exchanged in both passes, so the fake must not use it up.
    auto t = std::make_shared<oauth2::Transport>();
    t->Config = cfg;
    auto tok = t->Exchange("code-1");
    ASSERT_TRUE(tok) << tok.error().Message();
    EXPECT_EQ((*tok)->AccessToken, "gho_token");
    EXPECT_EQ((*tok)->RefreshToken, "");
    EXPECT_FALSE((*tok)->Expired());
  }
  // Both passes posted to this endpoint; index 0 is the request of the first one.
  auto posted = gh.Requests("POST", "/login/oauth/access_token").at(0);
  EXPECT_EQ(posted.Header("Authorization"), hc::BasicAuth("app-id", "app-secret"));
  EXPECT_EQ(posted.Form().Get("client_secret"), "app-secret");
  EXPECT_EQ(posted.Form().Get("grant_type"), "authorization_code");
  EXPECT_EQ(posted.Form().Get("redirect_uri"), "http://localhost:8080/authorize");
}

TEST(FakeGitHub, RefusedExchangeGivesNoToken) {
  FakeGitHub gh;
  gh.SetOAuthApp("app-id", "app-secret");
  auto t = std::make_shared<oauth2::Transport>();
  t->Config = AppConfig(gh);
  // No code was added to this fake, so the exchange is refused. The client reports that as an
  // empty access token.
  auto tok = t->Exchange("bad-code");
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().Message(), "received empty access token from authorization server");
  // The client cannot read an XML answer and quotes it in its error. Only the start of the message
  // is compared, leaving the rest of the body free to change.
  gh.SetTokenFormat("xml");
  tok = t->Exchange("bad-code");
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().Message().starts_with("got bad response from server: \"<OAuth>"));
}

TEST(FakeGitHub, ApiNeedsAKnownTokenAndRecordsEverything) {
  FakeGitHub gh;
  gh.AddAccount("tok", FakeGitHub::Testdata("get-user.json"));
  hc::Request req;
  // API() ends in a slash, so the path is appended without one; URL() has none, so the root
  // request further down adds it.
  req.url = gh.API() + "user?x=1";
  auto anon = hc::DefaultClient().Do(req);
  ASSERT_TRUE(anon);
  EXPECT_EQ(anon->status, 401);
  EXPECT_NE(anon->body.find("Bad credentials"), std::string::npos);
  // Only this header differs from the refused request, so the change from 401 to 200 is due to the
  // token.
  req.headers.Set("Authorization", "Bearer tok");
  auto ok = hc::DefaultClient().Do(req);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Json::parse(ok->body)["login"], "octocat");
  auto all = gh.Requests();
  // The refused request is recorded too: index 0 is the 401, index 1 the accepted one.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].method, "GET");
  EXPECT_EQ(all[1].path, "/api/v3/user");
  EXPECT_EQ(all[1].api_path, "/user");
  EXPECT_EQ(all[1].Query("x"), "1");
  // The header was set as "Authorization"; the lower-case lookup shows that names match regardless
  // of case.
  EXPECT_EQ(all[1].Header("authorization"), "Bearer tok");
  // The root serves the API too, as the public API host does.
  req.url = gh.URL() + "/user";
  ASSERT_EQ(hc::DefaultClient().Do(req)->status, 200);
}

TEST(FakeGitHub, FailuresCountDownAndHooksChange) {
  FakeGitHub gh;
  // The Get and Post calls below send no Authorization header, which would otherwise be answered
  // with 401.
  gh.RequireToken(false);
  gh.AddRepo("o", "n", FakeGitHub::Testdata("get-repo.json"));
  // The path is the API path, without "/api/v3". With times = 1 the first GET uses up the failure
  // and gets 502, and the second reaches the repository and gets 200.
  gh.AddFailure(
      Failure{.method = "GET", .path = "/repos/o/n", .status = 502, .message = "Bad", .times = 1});
  EXPECT_EQ(hc::DefaultClient().Get(gh.API() + "repos/o/n")->status, 502);
  EXPECT_EQ(hc::DefaultClient().Get(gh.API() + "repos/o/n")->status, 200);

  auto created = hc::DefaultClient().Post(gh.API() + "repos/o/n/hooks", "application/json",
                                          FakeGitHub::Testdata("post-hooks-request.json").dump());
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 201);
  // The fake assigns the id, so it is read from the answer and then used to build the DELETE
  // address.
  auto id = Json::parse(created->body)["id"].get<int64_t>();
  ASSERT_EQ(gh.Hooks("o", "n").size(), 1u);
  hc::Request del;
  del.method = "DELETE";
  del.url = gh.API() + "repos/o/n/hooks/" + std::to_string(id);
  EXPECT_EQ(hc::DefaultClient().Do(del)->status, 204);
  EXPECT_TRUE(gh.Hooks("o", "n").empty());
  // Repeating the same DELETE gives 404 because the first one removed the hook from the fake's
  // state.
  EXPECT_EQ(hc::DefaultClient().Do(del)->status, 404);
}

}  // namespace
}  // namespace kelpo::fakes::github
