/*
 * Exercises `GitHub::Hook` from request to parsed result: a test loads a stored payload, wraps it
 * in a POST as JSON or as a form, and checks the fields that come back. Three outcomes are kept
 * apart: a failed Result for a body that cannot be decoded, a successful Result with a null
 * pointer for a delivery that builds nothing, and a successful Result with a hook. The Result
 * therefore has to be checked before the pointer, and the pointer before its fields. Variants are
 * made by parsing a stored payload, editing it and dumping it again, and `GetPayload` is also
 * tested directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "platform/encoding/percent.h"
#include "platform/http/request.h"
#include "remote/builtin/github/github.h"
#include "types/json.h"

namespace kelpo::remote::builtin::github {
namespace {

namespace http = kelpo::platform::http;

std::string Payload(const std::string& name) {
  // Binary mode keeps the stored bytes as they are, with no newline translation on any platform.
  std::ifstream in(std::string(KELPO_SOURCE_DIR) + "/test/testdata/github/" + name,
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A JSON-encoded delivery (content type "json").
http::Request JsonDelivery(const std::string& event, const std::string& body,
                           const std::string& target = "/api/hook?access_token=t") {
  platform::net::Headers h;
  // An empty event leaves the header out altogether; the first case of `EventsThatBuildNothing`
  // relies on this to send a delivery that names no event.
  if (!event.empty()) h.Set("X-GitHub-Event", event);
  h.Set("Content-Type", "application/json");
  return http::Request::Make("POST", target, h, body);
}

// A form-encoded delivery (content type "form", as the system registers its hooks).
http::Request FormDelivery(const std::string& event, const std::string& body) {
  platform::net::Headers h;
  // The header name is in lower case here and in mixed case in `JsonDelivery`, so the tests that
  // use both helpers also need header lookup to ignore case.
  h.Set("x-github-event", event);
  h.Set("Content-Type", "application/x-www-form-urlencoded");
  // The JSON has to be escaped: a raw "&" in it would end the payload field early, and a raw "+"
  // would decode as a space.
  return http::Request::Make("POST", "/api/hook?access_token=t", h,
                             "payload=" + platform::encoding::QueryEscape(body));
}

Result<std::shared_ptr<types::Hook>> Parse(const http::Request& r) {
  // A new `GitHub` for each delivery means that no state carries over from one case to the next.
  GitHub gh;
  return gh.Hook(r);
}

// `nlohmann::json` sorts members by name, so a dumped copy is not byte for byte the stored file;
// tests may only rely on its content.
nlohmann::json Doc(const std::string& name) { return nlohmann::json::parse(Payload(name)); }

TEST(Hook, EventsThatBuildNothing) {
  // These are successes with a null hook, not errors. The "issues" case has a body that is not
  // JSON and still must succeed, so the event has to be ruled out before the body is decoded.
  for (auto [event, body] : std::vector<std::pair<std::string, std::string>>{
           {"", Payload("push.json")},
           {"ping", Payload("ping.json")},
           {"issues", "not even json"},
           {"push", Payload("push-tag-deleted.json")},
           {"pull_request", Payload("pull_request-closed.json")}}) {
    auto hook = Parse(JsonDelivery(event, body));
    // A failed Result has no value to dereference, so this must be an ASSERT, which leaves the
    // test before the next line reads `*hook`.
    ASSERT_TRUE(hook) << event << ": " << hook.error().Message();
    EXPECT_EQ(*hook, nullptr) << event;
  }
}

TEST(Hook, PushFromTheExamplePayload) {
  auto hook = Parse(JsonDelivery("push", Payload("push.json")));
  ASSERT_TRUE(hook) << hook.error().Message();
  ASSERT_NE(*hook, nullptr);
  const auto& h = **hook;
  EXPECT_EQ(h.PullRequest, nullptr);
  ASSERT_NE(h.Repo, nullptr);
  EXPECT_EQ(h.Repo->Owner, "Codertocat");
  EXPECT_EQ(h.Repo->Name, "Hello-World");
  EXPECT_EQ(h.Repo->FullName, "Codertocat/Hello-World");
  EXPECT_EQ(h.Repo->Link, "https://github.com/Codertocat/Hello-World");
  EXPECT_EQ(h.Repo->Clone, "https://github.com/Codertocat/Hello-World.git");
  EXPECT_EQ(h.Repo->Branch, "master");
  EXPECT_FALSE(h.Repo->Private);
  ASSERT_NE(h.Commit, nullptr);
  EXPECT_EQ(h.Commit->Sha, "6113728f27ae82c7b1a177c8d03f9e96e0adf246");
  EXPECT_EQ(h.Commit->Ref, "refs/heads/master");
  EXPECT_EQ(h.Commit->Branch, "master");
  EXPECT_EQ(h.Commit->Message, "Initial commit");
  EXPECT_EQ(h.Commit->Timestamp, "2019-05-15T15:19:25Z");
  EXPECT_EQ(h.Commit->Remote, "https://github.com/Codertocat/Hello-World.git");
  ASSERT_NE(h.Commit->Author, nullptr);
  EXPECT_EQ(h.Commit->Author->Login, "Codertocat");
  EXPECT_EQ(h.Commit->Author->Email, "21031067+Codertocat@users.noreply.github.com");
}

TEST(Hook, PushRefsAndOwner) {
  struct Case {
    std::string ref;
    bool built;
    std::string branch;
  };
  // A push to gh-pages builds nothing. For the rest, every "refs/heads/" is removed and not just
  // the leading one: "refs/heads/a/refs/heads/b" loses both and becomes "a/b". A tag holds no such
  // text, so its full ref stays as the branch.
  for (const Case& c : std::vector<Case>{
           {"refs/heads/gh-pages", false, ""},
           {"refs/heads/feature/x", true, "feature/x"},
           {"refs/heads/a/refs/heads/b", true, "a/b"},
           {"refs/tags/v1", true, "refs/tags/v1"},
       }) {
    auto doc = Doc("push.json");
    doc["ref"] = c.ref;
    auto hook = Parse(JsonDelivery("push", doc.dump()));
    ASSERT_TRUE(hook) << c.ref;
    // Fatal on a mismatch, because the check below dereferences the hook whenever `c.built` is
    // set.
    ASSERT_EQ(*hook != nullptr, c.built) << c.ref;
    if (c.built) {
      EXPECT_EQ((*hook)->Commit->Branch, c.branch);
    }
  }
  // A tag push from the Enterprise example passes too.
  auto tag = Parse(JsonDelivery("push", Payload("push-tag.json")));
  ASSERT_TRUE(tag && *tag);
  EXPECT_EQ((*tag)->Commit->Branch, "refs/tags/simple-tag");
  EXPECT_EQ((*tag)->Commit->Author->Email, "Codertocat@Octocoders.io");

  auto doc = Doc("push.json");
  // Replacing the whole owner object removes any login it had, so the expected "only-name" can
  // only come from the name member. In the same way the commit author has just a username to
  // supply `Login`.
  doc["repository"]["owner"] = {{"name", "only-name"}, {"email", "x@y"}};
  doc["head_commit"]["author"] = {{"name", "N"}, {"email", "e@x"}, {"username", "u"}};
  auto hook = Parse(JsonDelivery("push", doc.dump()));
  ASSERT_TRUE(hook && *hook);
  EXPECT_EQ((*hook)->Repo->Owner, "only-name");
  EXPECT_EQ((*hook)->Commit->Author->Login, "u");
  EXPECT_EQ((*hook)->Commit->Author->Email, "e@x");
}

TEST(Hook, FormJsonAndQueryDeliveriesAgree) {
  std::string body = Payload("push.json");
  auto json = Parse(JsonDelivery("push", body));
  auto form = Parse(FormDelivery("push", body));
  // The body "ignored" is not JSON, so this delivery can only succeed if the payload is taken from
  // the query string, even with a JSON content type.
  auto query = Parse(
      JsonDelivery("push", "ignored",
                   "/api/hook?access_token=t&payload=" + platform::encoding::QueryEscape(body)));
  for (auto* h : {&json, &form, &query}) {
    ASSERT_TRUE(*h) << h->error().Message();
    ASSERT_NE(**h, nullptr);
  }
  // Comparing the marshalled text covers whatever `Marshal` writes, without naming the fields one
  // by one; the JSON delivery is the reference for the other two.
  for (auto* h : {&form, &query}) {
    EXPECT_EQ(types::Marshal(*(**h)->Commit), types::Marshal(*(*json)->Commit));
    EXPECT_EQ(types::Marshal(*(**h)->Repo), types::Marshal(*(*json)->Repo));
  }
}

TEST(Hook, PullRequestOpenedAndSynchronize) {
  for (const char* file : {"pull_request-opened.json", "pull_request-synchronize.json"}) {
    SCOPED_TRACE(file);
    auto hook = Parse(FormDelivery("pull_request", Payload(file)));
    ASSERT_TRUE(hook) << hook.error().Message();
    ASSERT_NE(*hook, nullptr);
    const auto& h = **hook;
    EXPECT_EQ(h.Repo->Owner, "Codertocat");
    EXPECT_EQ(h.Repo->Name, "Hello-World");
    EXPECT_EQ(h.Repo->FullName, "Codertocat/Hello-World");
    EXPECT_EQ(h.Repo->Link, "https://github.com/Codertocat/Hello-World");
    // Two branches are in play: the repository keeps its default branch "master", while the commit
    // below carries the pull request's own branch "changes".
    EXPECT_EQ(h.Repo->Branch, "master");
    EXPECT_EQ(h.Commit->Sha, "ec26c3e57ca3a959ca5aad62de7213c562f8c821");
    // The ref is built from the pull request number: 2 gives "refs/pull/2/merge".
    EXPECT_EQ(h.Commit->Ref, "refs/pull/2/merge");
    EXPECT_EQ(h.Commit->Branch, "changes");
    EXPECT_EQ(h.Commit->Message, "");
    EXPECT_EQ(h.Commit->Remote, "https://github.com/Codertocat/Hello-World.git");
    EXPECT_EQ(h.Commit->Author->Login, "Codertocat");
    EXPECT_EQ(h.Commit->Author->Email, "");
    // Only the shape of the timestamp is checked: exactly nine fractional digits and a literal
    // "+0000 UTC". This differs from a push, whose timestamp is expected in the payload's own
    // format.
    EXPECT_TRUE(std::regex_match(h.Commit->Timestamp,
                                 std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{9} \+0000 UTC)")))
        << h.Commit->Timestamp;
    ASSERT_NE(h.PullRequest, nullptr);
    EXPECT_EQ(h.PullRequest->Number, 2);
    EXPECT_EQ(h.PullRequest->Title, "Update the README with new information.");
    ASSERT_NE(h.PullRequest->Base, nullptr);
    EXPECT_EQ(h.PullRequest->Base->Sha, "f95f852bd8fca8fcc58a9a2d6c842781e32a215e");
    EXPECT_EQ(h.PullRequest->Base->Ref, "master");
    EXPECT_EQ(h.PullRequest->Base->Remote, "https://github.com/Codertocat/Hello-World.git");
    // For the base commit the branch name is found in `Ref` only; `Branch` stays empty and there
    // is no author object.
    EXPECT_EQ(h.PullRequest->Base->Branch, "");
    EXPECT_EQ(h.PullRequest->Base->Author, nullptr);
  }
}

TEST(Hook, PullRequestActionsStatesAndDefaults) {
  struct Case {
    std::string action, state;
    bool built;
  };
  // Action and state must both fit: "opened" with state "closed" builds nothing, and neither does
  // "reopened" with state "open".
  for (const Case& c : std::vector<Case>{{"opened", "open", true},
                                         {"synchronize", "open", true},
                                         {"opened", "closed", false},
                                         {"reopened", "open", false},
                                         {"edited", "open", false},
                                         {"closed", "closed", false}}) {
    auto doc = Doc("pull_request-opened.json");
    doc["action"] = c.action;
    doc["pull_request"]["state"] = c.state;
    auto hook = Parse(JsonDelivery("pull_request", doc.dump()));
    ASSERT_TRUE(hook);
    EXPECT_EQ(*hook != nullptr, c.built) << c.action << "/" << c.state;
  }
  auto doc = Doc("pull_request-opened.json");
  // Only the number inside the pull_request object is changed, so the expected "refs/pull/7/merge"
  // shows which member the ref is built from. With default_branch erased, the branch must still
  // come out as "master".
  doc["pull_request"]["number"] = 7;
  doc["repository"].erase("default_branch");
  auto hook = Parse(JsonDelivery("pull_request", doc.dump()));
  ASSERT_TRUE(hook && *hook);
  EXPECT_EQ((*hook)->Commit->Ref, "refs/pull/7/merge");
  EXPECT_EQ((*hook)->Repo->Branch, "master");

  // No pull_request object: no "open" state, so no hook.
  auto bare = Parse(JsonDelivery("pull_request", R"({"action":"opened"})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, nullptr);
}

TEST(Hook, UntrustedPayloads) {
  struct Case {
    std::string name, event, body;
    bool want_error;
  };
  // Both documents nest far past `kMaxJsonDepth` (10000): 100000 arrays here and 50000 objects
  // below. They are balanced, so depth is the only reason to reject them.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::string deep_obj;
  for (int i = 0; i < 50000; ++i) deep_obj += "{\"head_commit\":";
  deep_obj += "1" + std::string(50000, '}');
  auto wrong_ref = Doc("push.json");
  wrong_ref["ref"] = 12;
  auto wrong_repo = Doc("push.json");
  wrong_repo["repository"] = "nope";
  auto wrong_number = Doc("pull_request-opened.json");
  // Text and fractions must be refused rather than converted: neither "7" nor 7.5 may be read as
  // 7.
  wrong_number["pull_request"]["number"] = "7";
  auto fractional = Doc("pull_request-opened.json");
  fractional["pull_request"]["number"] = 7.5;
  auto huge = Doc("push.json");
  // 8 << 20 is 8388608 characters. The case expects success, so a message of this size must not
  // run into a limit.
  huge["head_commit"]["message"] = std::string(8 << 20, 'm');

  std::vector<Case> cases = {
      {"empty body", "push", "", true},
      {"not json", "push", "payload?", true},
      {"truncated", "push", Payload("push.json").substr(0, 100), true},
      {"array", "push", "[1,2]", true},
      {"string", "pull_request", "\"x\"", true},
      {"deep arrays", "push", deep, true},
      {"deep objects", "pull_request", deep_obj, true},
      {"ref of another type", "push", wrong_ref.dump(), true},
      {"repository of another type", "push", wrong_repo.dump(), true},
      {"number as text", "pull_request", wrong_number.dump(), true},
      {"fractional number", "pull_request", fractional.dump(), true},
      {"trailing garbage", "push", Payload("push.json") + "}", true},
      {"empty object", "push", "{}", false},
      {"null members", "push", R"({"ref":null,"head_commit":null,"repository":{"owner":null}})",
       false},
      {"huge message", "push", huge.dump(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hook = Parse(JsonDelivery(c.event, c.body));
    // The message is built conditionally because `error()` may only be called on a failed Result.
    EXPECT_EQ(!hook, c.want_error) << (hook ? "no error" : hook.error().Message());
  }
  // An empty push payload gives a hook of empty values (the handler then finds no repository).
  auto empty = Parse(JsonDelivery("push", "{}"));
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ((*empty)->Repo->FullName, "");
  EXPECT_EQ((*empty)->Commit->Author->Login, "");
}

TEST(Hook, FormBodyWithoutPayloadLeavesNothingToDecode) {
  platform::net::Headers h;
  h.Set("X-GitHub-Event", "push");
  h.Set("Content-Type", "application/x-www-form-urlencoded");
  // Neither the form nor the query has a payload field. The expected message is the one for blank
  // text, so the raw body "other=1" must not be handed to the decoder in its place.
  auto hook = Parse(http::Request::Make("POST", "/api/hook", h, "other=1"));
  ASSERT_FALSE(hook);
  EXPECT_EQ(hook.error().Message(), "unexpected end of JSON input");
}

TEST(GetPayload, FormValueElseBody) {
  platform::net::Headers h;
  h.Set("Content-Type", "application/x-www-form-urlencoded");
  // The order of preference is the form field in the body ("b"), then the query parameter ("q"),
  // then the raw body, as the JSON request at the end shows.
  EXPECT_EQ(GetPayload(http::Request::Make("POST", "/h?payload=q", h, "payload=b")), "b");
  EXPECT_EQ(GetPayload(http::Request::Make("POST", "/h?payload=q", h, "x=1")), "q");
  platform::net::Headers j;
  j.Set("Content-Type", "application/json");
  EXPECT_EQ(GetPayload(http::Request::Make("POST", "/h", j, "{\"a\":1}")), "{\"a\":1}");
}

}  // namespace
}  // namespace kelpo::remote::builtin::github
