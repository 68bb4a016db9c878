/*
 * Pins down the order in which parameters are substituted, which sections of a configuration
 * receive them, and what comes out when the text or an injected value breaks the YAML. Most
 * InjectSafe checks decode the output again and look at single fields. For unreadable input the
 * output is compared with the exact encoding of an empty configuration.
 */
#include "yaml/inject/inject.h"

#include <gtest/gtest.h>

#include "yaml/config.h"

namespace kelpo::yaml::inject {
namespace {

TEST(Inject, Table) {
  struct Case {
    const char* text;
    std::optional<types::StringMap> params;
    const char* want;
  };
  const Case cases[] = {
      {"$$AB $$A", types::StringMap{{"A", "x"}, {"AB", "y"}}, "y x"},  // longer name first
      {"$$A $$B", std::nullopt, "$$A $$B"},
      {"$$A $$B", types::StringMap{}, "$$A $$B"},
      {"$$A$$A-$A", types::StringMap{{"A", "1"}}, "11-$A"},
      // A value naming a later (smaller) parameter is substituted again; an earlier one not.
      {"$$B", types::StringMap{{"A", "x"}, {"B", "[$$A]"}}, "[x]"},
      {"$$A", types::StringMap{{"A", "[$$B]"}, {"B", "x"}}, "[$$B]"},
      {"$$FOO_BAR $$FOO", types::StringMap{{"FOO", "f"}, {"FOO_BAR", "fb"}}, "fb f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Inject(c.text, c.params), c.want) << c.text;
  }
}

// TOKEN stands once under build and once in each of the three sections that take parameters, so
// one substitution shows both the kept and the replaced case. The top-level "when" and "unknown"
// are there to be dropped by the re-encoding.
const char* kConfig = R"(
build:
  image: go
  commands:
    - echo $$TOKEN
deploy:
  heroku:
    image: heroku
    token: $$TOKEN
publish:
  s3:
    secret: $$TOKEN
notify:
  slack:
    url: $$TOKEN
when:
  branch: master
unknown: 1
)";

TEST(InjectSafe, ParametersReachOnlyPublishDeployAndNotify) {
  auto out = InjectSafe(kConfig, types::StringMap{{"TOKEN", "s3cret"}});
  auto c = UnmarshalConfig(out);
  ASSERT_TRUE(c.ok()) << out;
  EXPECT_EQ(c.value->Build->Config.at("commands")[0].as<std::string>(), "echo $$TOKEN");
  EXPECT_EQ(c.value->Deploy->at("heroku")->Config.at("token").as<std::string>(), "s3cret");
  EXPECT_EQ(c.value->Publish->at("s3")->Config.at("secret").as<std::string>(), "s3cret");
  EXPECT_EQ(c.value->Notify->at("slack")->Config.at("url").as<std::string>(), "s3cret");
  // Only the nine sections remain: no top-level "when", no unknown key.
  auto root = Load(out);
  ASSERT_TRUE(root);
  std::vector<std::string> keys;
  for (const auto& kv : *root) keys.push_back(kv.first.Scalar());
  EXPECT_EQ(keys, (std::vector<std::string>{"setup", "clone", "build", "compose", "publish",
                                            "deploy", "notify", "matrix", "axis"}));
}

TEST(InjectSafe, ValueThatBreaksTheTextEmptiesTheInjectedSections) {
  // Filled in, "token: $$TOKEN" becomes "token: a: b", which YAML rejects. That makes the whole
  // injected text unreadable, so all three sections come from an empty record.
  auto out = InjectSafe(kConfig, types::StringMap{{"TOKEN", "a: b"}});
  auto c = UnmarshalConfig(out);
  ASSERT_TRUE(c.ok()) << out;
  ASSERT_TRUE(c.value->Build);  // taken from the given text, which still reads
  EXPECT_EQ(c.value->Build->Image, "go");
  EXPECT_TRUE(c.value->Publish->empty());
  EXPECT_TRUE(c.value->Deploy->empty());
  EXPECT_TRUE(c.value->Notify->empty());
}

TEST(InjectSafe, UnreadableTextGivesAnEmptyConfiguration) {
  const std::string empty =
      "setup: ~\nclone: ~\nbuild: ~\ncompose: {}\npublish: {}\ndeploy: {}\nnotify: {}\n"
      "matrix: {}\naxis: {}\n";
  // The 200000 brackets are well below the byte limit, so it is the nesting limit that stops them.
  // Empty text is no error for the reader: it loads as a null node.
  EXPECT_EQ(InjectSafe("a: b: c", types::StringMap{{"A", "1"}}), empty);
  EXPECT_EQ(InjectSafe(std::string(200000, '['), types::StringMap{}), empty);
  EXPECT_EQ(InjectSafe("", std::nullopt), empty);
}

TEST(Parse, ReturnsTheRecordAlsoOnError) {
  // A number is the wrong kind for setup, which gives the error, yet build is still decoded. With
  // "a: b: c" no node tree exists at all, so the record is there but has no build.
  auto r = parse("build: {image: go}\nsetup: 5\n");
  EXPECT_FALSE(r.ok());
  ASSERT_TRUE(r.value && r.value->Build);
  EXPECT_EQ(r.value->Build->Image, "go");
  auto bad = parse("a: b: c");
  EXPECT_FALSE(bad.ok());
  ASSERT_TRUE(bad.value);
  EXPECT_FALSE(bad.value->Build);
}

}  // namespace
}  // namespace kelpo::yaml::inject
