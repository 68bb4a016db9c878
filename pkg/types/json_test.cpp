/*
 * Pins down the JSON forms of the records from both sides: the exact text written, and what
 * reading does with odd, missing or mistyped input. The writing tests go through ToJson and
 * Marshal against literal text. The AppendJson tests use the document writer's output as the
 * yardstick for the direct writer, so the two must agree byte for byte. The reading tests fill
 * records through Unmarshal or FromJson and look at both the returned Status and the fields. Tests
 * share no state; FullBuild makes a fresh record on each call.
 */
#include "types/json.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelpo::types {
namespace {

// RepoID and the job's BuildID are set to nonzero values so that a leak into the JSON would change
// the text. The pull request's Base stays null to exercise an absent record inside a present one.
std::shared_ptr<Build> FullBuild() {
  auto b = std::make_shared<Build>();
  b->ID = 7;
  b->RepoID = 3;
  b->Number = 12;
  b->Status = StatusSuccess;
  b->Started = 1436636974;
  b->Finished = 1436637000;
  b->Commit = std::make_shared<Commit>(Commit{"abc", "refs/heads/master", "master", "fix it",
                                              "2015-07-11T19:49:34+02:00", "https://x/y.git",
                                              std::make_shared<Author>(Author{"octo", "o@x"})});
  auto pr = std::make_shared<PullRequest>();
  pr->Number = 4;
  pr->Title = "t";
  b->PullRequest = pr;
  auto job = std::make_shared<Job>();
  job->ID = 9;
  job->BuildID = 7;
  job->Number = 1;
  job->Status = StatusFailure;
  job->ExitCode = 2;
  job->Environment = StringMap{{"go", "1.4"}, {"db", "pg"}};
  b->Jobs.push_back(job);
  return b;
}

// The whole text is compared, so key order counts. The environment was filled with go first but
// comes out as db, go, because StringMap is a sorted map.
TEST(TypesJsonWrite, BuildKeysInFieldOrder) {
  EXPECT_EQ(Marshal(*FullBuild()),
            R"({"ID":7,"number":12,"status":"success","started_at":1436636974,)"
            R"("finished_at":1436637000,"head_commit":{"sha":"abc","ref":"refs/heads/master",)"
            R"("branch":"master","message":"fix it","timestamp":"2015-07-11T19:49:34+02:00",)"
            R"("remote":"https://x/y.git","author":{"login":"octo","email":"o@x"}},)"
            R"("pull_request":{"number":4,"title":"t","base_commit":null},)"
            R"("jobs":[{"id":9,"number":1,"status":"failure","exit_code":2,"started_at":0,)"
            R"("finished_at":0,"environment":{"db":"pg","go":"1.4"}}]})");
}

TEST(TypesJsonWrite, BuildWithoutJobsOrPullRequest) {
  Build b;
  b.ID = 7;
  auto j = ToJson(b);
  EXPECT_EQ(j["ID"], 7);
  EXPECT_FALSE(j.contains("id"));
  EXPECT_FALSE(j.contains("jobs"));
  EXPECT_FALSE(j.contains("RepoID"));
  // The key must be checked before it is indexed: operator[] on a mutable document inserts a null
  // for a missing key, which would make the null check below pass by itself.
  ASSERT_TRUE(j.contains("pull_request"));
  EXPECT_TRUE(j["pull_request"].is_null());
  EXPECT_TRUE(j["head_commit"].is_null());
}

// Keeps apart an optional without a value (null) and one holding an empty map ({}).
TEST(TypesJsonWrite, JobEnvironmentAbsentIsNullEmptyIsObject) {
  Job job;
  EXPECT_TRUE(ToJson(job)["environment"].is_null());
  job.Environment.emplace();
  EXPECT_EQ(ToJson(job)["environment"].dump(), "{}");
  EXPECT_FALSE(ToJson(job).contains("build_id"));
}

// With only ID and the two credentials set, the text is just the id: the other fields are left out
// while empty or false, and the credentials are left out even when filled.
TEST(TypesJsonWrite, UserNeverShowsCredentials) {
  User u;
  u.ID = 1;
  u.Token = "tok";
  u.Secret = "sec";
  EXPECT_EQ(Marshal(u), R"({"id":1})");
  u.Login = "octo";
  u.Email = "o@x";
  u.Avatar = "abc";
  u.Active = true;
  u.Admin = true;
  EXPECT_EQ(
      Marshal(u),
      R"({"id":1,"login":"octo","email":"o@x","gravatar_id":"abc","active":true,"admin":true})");
}

// UserID, Keys and Params are filled yet must not show. Absent hooks are written as null, whereas
// absent perms have no key at all, so the two cannot be handled alike.
TEST(TypesJsonWrite, RepoHidesKeysParamsAndOwnerId) {
  Repo r;
  r.ID = 5;
  r.UserID = 2;
  r.Owner = "o";
  r.Name = "n";
  r.FullName = "o/n";
  r.Timeout = 60;
  r.Keys = std::make_shared<Keypair>(Keypair{"ssh-rsa AAA", "-----BEGIN"});
  r.Params = StringMap{{"SECRET", "x"}};
  EXPECT_EQ(Marshal(r),
            R"({"id":5,"owner":"o","name":"n","full_name":"o/n","self_url":"","link_url":"",)"
            R"("clone_url":"","default_branch":"","private":false,"trusted":false,"timeout":60,)"
            R"("hooks":null})");
  r.Hooks = std::make_shared<Hooks>(Hooks{true, true, false});
  r.Perms = std::make_shared<Perm>(Perm{true, false, false});
  auto j = ToJson(r);
  EXPECT_EQ(j["hooks"].dump(), R"({"pull_request":true,"push":true,"tags":false})");
  EXPECT_EQ(j["perms"].dump(), R"({"pull":true,"push":false,"admin":false})");
}

// The three fields set first never appear, so the object is empty. Expiry is still zero in the
// second text and is therefore omitted, while Kind, Label and Issued show.
TEST(TypesJsonWrite, TokenShowsOnlyItsContent) {
  Token t;
  t.ID = 3;
  t.UserID = 4;
  t.Login = "octo";
  EXPECT_EQ(Marshal(t), "{}");
  t.Kind = TokenUser;
  t.Label = "ci";
  t.Issued = 100;
  EXPECT_EQ(Marshal(t), R"({"kind":"u","label":"ci","issued_at":100})");
}

TEST(TypesJsonWrite, SmallRecords) {
  EXPECT_EQ(Marshal(Netrc{"github.com", "octo", "pw"}),
            R"({"machine":"github.com","login":"octo","user":"pw"})");
  EXPECT_EQ(Marshal(Keypair{}), "{}");
  EXPECT_EQ(Marshal(Keypair{"pub", ""}), R"({"public":"pub"})");
  EXPECT_EQ(Marshal(RepoCommit{1, "o", "n", "o/n", 2, "success", 3, 4}),
            R"({"id":1,"owner":"o","name":"n","full_name":"o/n","number":2,"state":"success",)"
            R"("started_at":3,"finished_at":4})");
}

// An empty list has two forms, [] from ToJson and null from ToJsonOrNull. Once it has elements the
// forms agree, and an absent element keeps its place as null.
TEST(TypesJsonWrite, ListsAndAbsentRecords) {
  std::vector<std::shared_ptr<User>> users;
  EXPECT_EQ(ToJson(users).dump(), "[]");
  EXPECT_TRUE(ToJsonOrNull(users).is_null());
  users.push_back(std::make_shared<User>());
  users.push_back(nullptr);
  EXPECT_EQ(Dump(ToJsonOrNull(users)), R"([{"id":0},null])");
  EXPECT_EQ(Marshal(std::shared_ptr<Repo>()), "null");

  Json doc;
  // This assignment compiles through the to_json overload, which nlohmann finds by the record's
  // namespace.
  doc["user"] = User{};
  EXPECT_EQ(Dump(doc), R"({"user":{"id":0}})");
}

// The byte 0xFF cannot occur in UTF-8; EF BF BD is the encoding of U+FFFD, its replacement.
TEST(TypesJsonWrite, InvalidUtf8DoesNotFail) {
  Commit c;
  c.Message = "bad \xff byte";
  EXPECT_NE(Marshal(c).find("bad \xEF\xBF\xBD byte"), std::string::npos);
}

// Texts come out exactly as the document writer puts them, escapes, other scripts and broken
// bytes (replaced) wherever they stand.
TEST(TypesJsonWrite, TextsAreWrittenAsTheDocumentWriterWritesThem) {
  for (const std::string& text : {
           std::string(""), std::string("plain"), std::string("q\"b\\s/\b\f\n\r\t"),
           std::string("nul\0and\x1f", 8), std::string("caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x9a\x80"),
           std::string("esc\n then bad \xff"), std::string("\xc3"), std::string("ok \xc3\xa9 \xed\xa0\x80"),
           std::string("\"\x80\""),
       }) {
    Commit c;
    c.Message = text;
    // Including the next key pins the end of the text too: a cut or overlong message would not be
    // followed directly by the timestamp key.
    const std::string want = "\"message\":" + Dump(Json(text)) + ",\"timestamp\"";
    EXPECT_NE(Marshal(c).find(want), std::string::npos) << Marshal(c) << "\nwant " << want;
  }
}

// Plain texts are looked at eight bytes at a time: a byte that needs escaping (or is not ASCII)
// is found at every place of a word and of the bytes after the last whole word, next to the
// bytes just inside and outside the plain range.
TEST(TypesJsonWrite, EveryByteThatNeedsEscapingIsFoundWhereverItStands) {
  // The NUL needs the count constructor, since a string built from a literal would stop at it and
  // be empty. The two-byte entry also shifts everything after it by one place.
  const std::string odd[] = {std::string(1, '\0'), "\x1f", "\"", "\\", "\x80", "\xc3\xa9", "\xff"};
  // These are the neighbours of the special bytes: blank follows 0x1f, ! and # enclose the quote,
  // [ and ] enclose the backslash, and 0x7f is the last byte before 0x80.
  const std::string plain[] = {" ", "!", "#", "[", "]", "~", "\x7f"};
  auto check = [](const std::string& text) {
    User u;
    u.Login = text;
    std::string got;
    AppendJson(got, u);
    // A failed ASSERT inside a lambda leaves only the lambda, so the loops go on to the remaining
    // texts.
    ASSERT_EQ(got, Dump(ToJson(u)));
  };
  // Eighteen bytes make two whole words and two left over; the shorter lengths cover no whole
  // word, exact multiples of eight and every size of remainder from one to seven.
  for (std::size_t len = 1; len <= 18; ++len) {
    for (const auto& filler : plain) {
      for (std::size_t at = 0; at < len; ++at) {
        for (const auto& bad : odd) {
          std::string text;
          for (std::size_t i = 0; i < len; ++i) text += i == at ? bad : filler;
          check(text);
        }
      }
      check(std::string(len, filler[0]));
    }
  }
}

// Folding applies to nested records as well: SHA inside Head_Commit reaches Commit->Sha.
TEST(TypesJsonRead, KeysMatchExactlyOrIgnoringCase) {
  Build b;
  ASSERT_TRUE(Unmarshal(R"({"id":3,"Status":"killed","NUMBER":4,"Head_Commit":{"SHA":"x"}})", b));
  EXPECT_EQ(b.ID, 3);
  EXPECT_EQ(b.Status, "killed");
  EXPECT_EQ(b.Number, 4);
  ASSERT_TRUE(b.Commit);
  EXPECT_EQ(b.Commit->Sha, "x");
}

TEST(TypesJsonRead, ExactKeyWinsOverOtherCase) {
  for (const char* body : {R"({"id":1,"ID":2})", R"({"ID":2,"id":1})"}) {
    Build b;
    ASSERT_TRUE(Unmarshal(body, b));
    EXPECT_EQ(b.ID, 2) << body;
  }
  // nlohmann::json keeps object keys sorted, so "ID" precedes "id" however the text orders them.
  // Build thus meets its exact key first and User meets it last, and the exact one must win both
  // ways.
  User u;
  ASSERT_TRUE(Unmarshal(R"({"ID":2,"id":1})", u));
  EXPECT_EQ(u.ID, 1);
}

// Unread fields must stay untouched under any spelling, so a client cannot set credentials or
// owner ids through a body. Netrc takes its Password from "user", and "password" matches nothing.
TEST(TypesJsonRead, KeysThatAreNeverReadAreIgnored) {
  User u;
  ASSERT_TRUE(Unmarshal(R"({"login":"a","token":"t","secret":"s","Token":"T"})", u));
  EXPECT_EQ(u.Login, "a");
  EXPECT_EQ(u.Token, "");
  EXPECT_EQ(u.Secret, "");

  Netrc n;
  ASSERT_TRUE(Unmarshal(R"({"password":"p"})", n));
  EXPECT_EQ(n.Password, "");
  ASSERT_TRUE(Unmarshal(R"({"user":"p"})", n));
  EXPECT_EQ(n.Password, "p");

  Repo r;
  ASSERT_TRUE(
      Unmarshal(R"({"user_id":9,"UserID":9,"keys":{"private":"k"},"params":{"a":"b"}})", r));
  EXPECT_EQ(r.UserID, 0);
  EXPECT_FALSE(r.Keys);
  EXPECT_FALSE(r.Params);

  Token t;
  ASSERT_TRUE(Unmarshal(R"({"id":1,"user_id":2,"login":"x","kind":"u"})", t));
  EXPECT_EQ(t.ID, 0);
  EXPECT_EQ(t.UserID, 0);
  EXPECT_EQ(t.Login, "");
  EXPECT_EQ(t.Kind, "u");
}

// Null means different things by field: timeout keeps its 60, while hooks and environment are
// cleared. An empty environment object still produces a map, just one without entries.
TEST(TypesJsonRead, MissingKeysKeepValuesNullClearsNested) {
  Repo r;
  r.Name = "keep";
  r.Timeout = 60;
  r.Hooks = std::make_shared<Hooks>(Hooks{true, true, false});
  ASSERT_TRUE(
      Unmarshal(R"({"trusted":true,"timeout":null,"hooks":{"tags":true},"unknown":[1]})", r));
  EXPECT_EQ(r.Name, "keep");
  EXPECT_EQ(r.Timeout, 60);
  EXPECT_TRUE(r.Trusted);
  ASSERT_TRUE(r.Hooks);
  // Filled into the existing record: the other switches stay.
  EXPECT_TRUE(r.Hooks->Push);
  EXPECT_TRUE(r.Hooks->Tags);
  ASSERT_TRUE(Unmarshal(R"({"hooks":null})", r));
  EXPECT_FALSE(r.Hooks);

  Job job;
  ASSERT_TRUE(Unmarshal(R"({"environment":{}})", job));
  ASSERT_TRUE(job.Environment);
  EXPECT_TRUE(job.Environment->empty());
  ASSERT_TRUE(Unmarshal(R"({"environment":null})", job));
  EXPECT_FALSE(job.Environment);
}

// Each body has one bad value, and the message names the path from the outermost record, without
// list positions. 18446744073709551615 is refused because it is above the int64 maximum,
// 9223372036854775807.
TEST(TypesJsonRead, WrongTypesFailButRestIsRead) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"number":"7","status":"ok"})",
       "json: cannot unmarshal string into field Build.number of type int64"},
      {R"({"number":1.5,"status":"ok"})",
       "json: cannot unmarshal number 1.5 into field Build.number of type int64"},
      {R"({"number":18446744073709551615,"status":"ok"})",
       "json: cannot unmarshal number 18446744073709551615 into field Build.number of type int64"},
      {R"({"status":true})", "json: cannot unmarshal bool into field Build.status of type string"},
      {R"({"status":"ok","head_commit":{"author":{"login":5}}})",
       "json: cannot unmarshal number 5 into field Build.head_commit.author.login of type string"},
      {R"({"status":"ok","pull_request":[]})",
       "json: cannot unmarshal array into field Build.pull_request of type *types.PullRequest"},
      {R"({"status":"ok","jobs":[{"environment":{"a":1}}]})",
       "json: cannot unmarshal number 1 into field Build.jobs.environment.a of type string"},
      {R"({"status":"ok","jobs":{}})",
       "json: cannot unmarshal object into field Build.jobs of type []*types.Job"},
  };
  for (const auto& c : cases) {
    Build b;
    auto st = Unmarshal(c.body, b);
    ASSERT_FALSE(st) << c.body;
    EXPECT_EQ(st.error().Message(), c.error) << c.body;
    // The body whose status is itself mistyped has no "ok" to find, so only the others are checked
    // for having been read on past the error.
    if (std::string(c.body).find(R"("status":"ok")") != std::string::npos) {
      EXPECT_EQ(b.Status, "ok") << c.body;
    }
  }
}

TEST(TypesJsonRead, NotAnObjectOrNotJson) {
  User u;
  auto st = Unmarshal("[1]", u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal array into value of type types.User");
  // A top-level null counts as success, unlike the array above.
  EXPECT_TRUE(Unmarshal("null", u));
  st = Unmarshal("{\"login\":", u);
  ASSERT_FALSE(st);
  // Only the prefix is compared, because the rest of a syntax error's wording may come from the
  // parser.
  EXPECT_TRUE(st.error().Message().starts_with("json: ")) << st.error().Message();
  EXPECT_FALSE(Unmarshal("", u));
}

TEST(TypesJsonRead, RoundTripOfAFullBuild) {
  auto want = FullBuild();
  Build got;
  ASSERT_TRUE(Unmarshal(Marshal(*want), got));
  EXPECT_EQ(got.ID, 7);
  EXPECT_EQ(got.RepoID, 0);  // never in JSON
  // The texts can match although RepoID was 3 and is now 0, since that field is in neither of
  // them.
  EXPECT_EQ(Marshal(got), Marshal(*want));
  ASSERT_EQ(got.Jobs.size(), 1u);
  EXPECT_EQ(got.Jobs[0]->BuildID, 0);
  EXPECT_EQ(got.Jobs[0]->Environment->at("go"), "1.4");
}

TEST(TypesJsonRead, Lists) {
  std::vector<std::shared_ptr<Job>> jobs;
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"([{"number":1},null,{"number":2}])"), jobs));
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0]->Number, 1);
  EXPECT_FALSE(jobs[1]);
  EXPECT_EQ(jobs[2]->Number, 2);
  // An object is refused before the list is touched, so three records are still there and it is
  // the null below that empties it.
  EXPECT_FALSE(FromJson(nlohmann::json::parse(R"({"number":1})"), jobs));
  ASSERT_TRUE(FromJson(nlohmann::json(nullptr), jobs));
  EXPECT_TRUE(jobs.empty());

  // Starting from an absent record shows that reading an object allocates one.
  std::shared_ptr<Perm> perm;
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"push":true})"), perm));
  ASSERT_TRUE(perm);
  EXPECT_TRUE(perm->Push);
}

// The direct writer must give the document writer's bytes exactly, for every text it may meet.
TEST(AppendJson, SameTextAsTheDocument) {
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote \" backslash \\ slash /",
      "controls \b\f\n\r\t \x01\x1f end",
      std::string("nul \0 inside", 12),
      "del \x7f and é, 日本, 😀",
      "lone continuation \x80 here",
      "overlong \xc0\x80 and \xe0\x80\xaf",
      "surrogate \xed\xa0\x80",
      "past the range \xf4\x90\x80\x80",
      "cut short \xe6\x97",
      "\xff\xfe",
      "mixed \xc3\xa9\xc3 then text",
  };
  // The flags follow the text so that omission is covered: an empty text leaves both false, while
  // "plain", with five bytes, sets both.
  for (const auto& t : texts) {
    User u;
    u.ID = -7;
    u.Login = t;
    u.Email = t.empty() ? "" : "e-" + t;
    u.Avatar = t;
    u.Active = !t.empty();
    u.Admin = t.size() % 2 == 1;
    std::string got;
    AppendJson(got, u);
    EXPECT_EQ(got, Dump(ToJson(u))) << t;

    auto author = std::make_shared<Author>(Author{t, t + "@x"});
    // One commit carries an author and the base has none, so both forms of that member are
    // compared in a single build.
    auto commit = std::make_shared<Commit>(Commit{t, "refs/heads/" + t, t, t, t, t, author});
    auto base = std::make_shared<Commit>(Commit{t, t, t, t, t, t, nullptr});
    Build b;
    b.ID = 1;
    // The largest int64, which together with the negative Started tests the number formatting at
    // its edges.
    b.Number = 9223372036854775807;
    b.Status = t;
    b.Started = -1;
    b.Commit = commit;
    b.PullRequest = std::make_shared<PullRequest>(PullRequest{3, t, base});
    // AppendJson adds to what is already there, so without this the user's text would stand in
    // front of the build's.
    got.clear();
    AppendJson(got, b);
    EXPECT_EQ(got, Dump(ToJson(b))) << t;

    auto job = [&](std::optional<StringMap> env) {
      auto j = std::make_shared<Job>();
      j->ID = 5;
      j->Number = 2;
      j->Status = t;
      j->ExitCode = 255;
      j->Environment = std::move(env);
      return j;
    };
    // Covers an absent environment, an empty one, one with the odd text as key and value, and an
    // absent job.
    b.Jobs = {job(std::nullopt), job(StringMap{}), job(StringMap{{t, t}, {"A", "b"}}), nullptr};
    got.clear();
    AppendJson(got, b);
    EXPECT_EQ(got, Dump(ToJson(b))) << t;
  }
}

TEST(AppendJson, AbsentRecordsAndLists) {
  Build bare;
  std::string got;
  AppendJson(got, bare);
  EXPECT_EQ(got, Dump(ToJson(bare)));

  std::vector<std::shared_ptr<Build>> none;
  got.clear();
  AppendJsonOrNull(got, none);
  EXPECT_EQ(got, "null");
  EXPECT_EQ(got, Dump(ToJsonOrNull(none)));

  // The null in the middle checks the separators around an absent element.
  std::vector<std::shared_ptr<Build>> some = {std::make_shared<Build>(), nullptr,
                                              std::make_shared<Build>()};
  some[2]->Number = 2;
  some[2]->Commit = std::make_shared<Commit>();
  got.clear();
  AppendJsonOrNull(got, some);
  EXPECT_EQ(got, Dump(ToJsonOrNull(some)));

  User nobody;
  got.clear();
  AppendJson(got, nobody);
  EXPECT_EQ(got, R"({"id":0})");
}

}  // namespace
}  // namespace kelpo::types
