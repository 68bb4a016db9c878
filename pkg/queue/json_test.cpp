#include "queue/json.h"

#include <gtest/gtest.h>

namespace kelpo::queue {
namespace {

TEST(WorkJson, EveryKeyWrittenAbsentOnesAsNull) {
  Work w;
  EXPECT_EQ(types::Marshal(w),
            R"({"user":null,"repo":null,"build":null,"keypair":null,"netrc":null,"yaml":"",)"
            R"("environment":null,"plugins":null})");
}

TEST(WorkJson, FilledWork) {
  Work w;
  w.User = std::make_shared<types::User>();
  w.User->Login = "octocat";
  w.User->Token = "gh-secret";
  w.Repo = std::make_shared<types::Repo>();
  w.Repo->FullName = "team/app";
  w.Repo->Keys = std::make_shared<types::Keypair>(types::Keypair{"ssh-rsa AAA", "PRIV"});
  w.Build = std::make_shared<types::Build>();
  w.Build->ID = 7;
  w.Build->Jobs.push_back(std::make_shared<types::Job>());
  w.Keys = w.Repo->Keys;
  w.Netrc = std::make_shared<types::Netrc>(types::Netrc{"github.com", "octocat", "pw"});
  w.Yaml = "build:\n  image: go\n";
  w.Env = std::vector<std::string>{};
  w.Plugins = std::vector<std::string>{"plugins/*"};

  auto j = ToJson(w);
  EXPECT_EQ(j["yaml"], "YnVpbGQ6CiAgaW1hZ2U6IGdvCg==");
  EXPECT_EQ(j["keypair"]["private"], "PRIV");  // the work carries the key pair ...
  EXPECT_FALSE(j["repo"].contains("keys"));    // ... the repository's own form never does
  EXPECT_FALSE(j["user"].contains("token"));
  EXPECT_EQ(j["netrc"]["user"], "pw");
  EXPECT_EQ(j["build"]["ID"], 7);
  EXPECT_EQ(j["build"]["jobs"].size(), 1u);
  EXPECT_EQ(j["environment"], types::Json::array());
  EXPECT_EQ(j["plugins"], types::Json({"plugins/*"}));

  Work back;
  ASSERT_TRUE(types::Unmarshal(types::Dump(j), back));
  EXPECT_EQ(back.Yaml, w.Yaml);
  ASSERT_TRUE(back.Keys);
  EXPECT_EQ(back.Keys->Private, "PRIV");
  ASSERT_TRUE(back.Netrc);
  EXPECT_EQ(back.Netrc->Password, "pw");
  ASSERT_TRUE(back.Build);
  EXPECT_EQ(back.Build->ID, 7);
  ASSERT_TRUE(back.Env);
  EXPECT_TRUE(back.Env->empty());
  EXPECT_EQ(back.Plugins, w.Plugins);
}

TEST(WorkJson, Base64RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    Work w;
    w.Yaml = bytes;
    Work back;
    ASSERT_TRUE(FromJson(nlohmann::json::parse(types::Dump(ToJson(w))), back));
    ASSERT_EQ(back.Yaml, bytes) << "length " << i;
    bytes += static_cast<char>(i * 37);
  }
}

TEST(WorkJson, ReadingErrors) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"YAML":"YQ=="})", true},  // letter case ignored
      {R"({"yaml":null,"unknown":1})", true},
      {R"({"yaml":"YQ="})", false},
      {R"({"yaml":"Y!=="})", false},
      {R"({"yaml":"YQ==YQ=="})", false},
      {R"({"yaml":5})", false},
      {R"({"environment":"a"})", false},
      {R"({"plugins":[1]})", false},
      {R"({"build":{"ID":"x"}})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) {
    Work w;
    EXPECT_EQ(types::Unmarshal(c.json, w).has_value(), c.ok) << c.json;
  }
  Work w;
  ASSERT_TRUE(types::Unmarshal(R"({"Yaml":"YQ=="})", w));
  EXPECT_EQ(w.Yaml, "a");
}

}  // namespace
}  // namespace kelpo::queue
