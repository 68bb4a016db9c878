#include "yaml/config.h"

#include <gtest/gtest.h>

#include "yaml/lint.h"
#include "yaml/yaml.h"

namespace kelpo::yaml {
namespace {

const char* kFull = R"(
setup:
  image: setup-plugin
clone:
  image: git
build:
  image: golang:1.4
  pull: yes
  privileged: true
  environment: [GOPATH=/go, "1.0"]
  entrypoint: [/bin/sh, -c]
  command: [make]
  volumes: [/tmp:/tmp]
  working_dir: /src
  net: host
  when:
    owner: team
    branch: master
    matrix: {go: "1.4"}
  commands:
    - go test
    - 'true'
  cache: [vendor]
compose:
  db: {image: postgres}
publish:
  s3: {image: plugins/s3, bucket: b}
deploy:
  heroku: ~
notify:
  slack: {image: slack}
matrix:
  zeta: [1, 2]
  alpha: [x]
axis: {go: "1.4"}
when: {branch: master}
extra: ignored
)";

TEST(ConfigYaml, DecodesEveryField) {
  auto r = UnmarshalConfig(kFull);
  ASSERT_TRUE(r.ok()) << r.error->Message();
  const auto& c = *r.value;
  ASSERT_TRUE(c.Setup && c.Clone && c.Build);
  EXPECT_EQ(c.Setup->Image, "setup-plugin");
  const auto& b = *c.Build;
  EXPECT_EQ(b.Image, "golang:1.4");
  EXPECT_TRUE(b.Pull);
  EXPECT_TRUE(b.Privileged);
  EXPECT_EQ(b.Environment, (std::vector<std::string>{"GOPATH=/go", "1.0"}));
  EXPECT_EQ(b.Entrypoint, (std::vector<std::string>{"/bin/sh", "-c"}));
  EXPECT_EQ(b.Command, std::vector<std::string>{"make"});
  EXPECT_EQ(b.Volumes, std::vector<std::string>{"/tmp:/tmp"});
  EXPECT_EQ(b.WorkingDir, "/src");
  EXPECT_EQ(b.NetworkMode, "host");
  ASSERT_TRUE(b.Condition);
  EXPECT_EQ(b.Condition->Owner, "team");
  EXPECT_EQ(b.Condition->Branch, "master");
  EXPECT_EQ(b.Condition->Matrix, (types::StringMap{{"go", "1.4"}}));
  // Keys without a field stay in the step's own map, and only there.
  EXPECT_EQ(b.Config.size(), 2u);
  EXPECT_EQ(b.Config.at("commands").size(), 2u);
  EXPECT_EQ(b.Config.at("cache")[0].as<std::string>(), "vendor");
  EXPECT_EQ(c.Compose->at("db")->Image, "postgres");
  EXPECT_EQ(c.Publish->at("s3")->Config.at("bucket").as<std::string>(), "b");
  ASSERT_TRUE(c.Deploy->count("heroku"));
  EXPECT_EQ(c.Deploy->at("heroku"), nullptr);
  ASSERT_TRUE(c.Matrix);
  EXPECT_EQ(*c.Matrix, (types::Matrix{{"zeta", {"1", "2"}}, {"alpha", {"x"}}}));  // file order
  EXPECT_EQ(c.Axis, (types::StringMap{{"go", "1.4"}}));
}

TEST(ConfigYaml, WrongKindsAreReportedAndTheRestIsRead) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {"build: {image: go, command: make}\n",
       "line 1: cannot unmarshal `make` into a list of texts"},
      {"build: {image: go, pull: maybe}\n", "cannot unmarshal `maybe` into a boolean"},
      {"build: {image: go, pull: 'true'}\n", "into a boolean"},
      {"build: {image: go, net: [a]}\n", "cannot unmarshal !!seq into a text"},
      {"build: {image: go, when: x}\n", "into types.Condition"},
      {"build: {image: go}\nsetup: [1]\n", "line 2: cannot unmarshal !!seq into types.Step"},
      {"build: {image: go}\npublish: [1]\n", "into a mapping of steps"},
      {"build: {image: go}\nmatrix: [1]\n", "into a mapping of lists"},
      {"build: {image: go}\nmatrix: {a: 1}\n", "into a list of texts"},
      {"build: {image: go}\naxis: {a: [1]}\n", "into a text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = UnmarshalConfig(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error->Message().starts_with("yaml: unmarshal errors:\n  line "));
    EXPECT_NE(r.error->Message().find(c.error_part), std::string::npos) << r.error->Message();
    ASSERT_TRUE(r.value->Build);
    EXPECT_EQ(r.value->Build->Image, "go");
  }
  auto list = UnmarshalConfig("- a\n- b\n");
  EXPECT_FALSE(list.ok());
  EXPECT_FALSE(list.value->Build);
  auto bad_item = UnmarshalConfig("build: {environment: [A, [B], C]}\n");
  EXPECT_FALSE(bad_item.ok());
  EXPECT_EQ(bad_item.value->Build->Environment, (std::vector<std::string>{"A", "C"}));
}

TEST(ConfigYaml, WritesEveryField) {
  auto empty = MarshalConfig(types::Config{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            "setup: ~\nclone: ~\nbuild: ~\ncompose: {}\npublish: {}\ndeploy: {}\nnotify: {}\n"
            "matrix: {}\naxis: {}\n");
  types::Config c;
  c.Build = std::make_shared<types::Step>();
  auto one = MarshalConfig(c);
  ASSERT_TRUE(one);
  EXPECT_NE(one->find("build:\n  image: \"\"\n  pull: false\n  privileged: false\n"
                      "  environment: []\n  entrypoint: []\n  command: []\n  volumes: []\n"
                      "  working_dir: \"\"\n  net: \"\"\n  when: ~\n"),
            std::string::npos)
      << *one;
}

TEST(ConfigYaml, WrittenTextReadsBackTheSame) {
  auto first = UnmarshalConfig(kFull);
  auto text = MarshalConfig(*first.value);
  ASSERT_TRUE(text);
  auto second = UnmarshalConfig(*text);
  ASSERT_TRUE(second.ok()) << second.error->Message();
  auto again = MarshalConfig(*second.value);
  EXPECT_EQ(*again, *text);
  const auto& b = *second.value->Build;
  EXPECT_EQ(b.Environment[1], "1.0");
  // A quoted free-form value stays a text, a plain one stays plain.
  EXPECT_EQ(b.Config.at("commands")[1].Tag(), "!");
  EXPECT_NE(text->find("- \"true\""), std::string::npos);
  EXPECT_EQ(*second.value->Matrix, (types::Matrix{{"zeta", {"1", "2"}}, {"alpha", {"x"}}}));
  EXPECT_EQ(text->find("extra"), std::string::npos);
  EXPECT_EQ(text->find("\nwhen:"), std::string::npos);
}

TEST(ParseCondition, Table) {
  struct Case {
    const char* text;
    bool present;
    const char* branch;
    bool error;
  };
  const Case cases[] = {
      {"build: {image: go}\n", false, "", false},
      {"when:\n  branch: master\n", true, "master", false},
      {"when: ~\n", false, "", false},
      {"when: {owner: team}\n", true, "", false},
      {"when: master\n", false, "", true},
      {"when: {branch: [a]}\n", true, "", true},
      {"when: {branch: a: b}\n", false, "", true},
      {"- when\n", false, "", true},
      {"", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseCondition(c.text);
    EXPECT_EQ(r.value != nullptr, c.present);
    if (r.value) {
      EXPECT_EQ(r.value->Branch, c.branch);
    }
    EXPECT_EQ(r.error.has_value(), c.error);
  }
}

TEST(Lint, RulesInOrderWithTheirMessages) {
  struct Case {
    const char* text;
    std::vector<std::string> failures;
  };
  const Case cases[] = {
      {"build: {image: go, commands: [make]}\n", {}},
      {"",
       {"Yaml must define a build section", "Yaml must define a build image",
        "Yaml must define build commands"}},
      {"build: {commands: [make]}\n", {"Yaml must define a build image"}},
      {"build: {image: go}\n", {"Yaml must define build commands"}},
      {"build: {image: go, commands: ~}\n", {"Yaml must define build commands"}},
      {"build: {image: go, commands: [make]}\nsetup: {image: a/b}\nclone: {image: c/d}\n",
       {"Yaml must use trusted setup plugins", "Yaml must use trusted clone plugins"}},
      {"build: {image: go, commands: [make]}\npublish: {x: {image: s3}, y: {image: e/vil}}\n"
       "deploy: {z: ~, w: {image: a/b}}\nnotify: {n: {image: a/b}}\n",
       {"Yaml must use trusted publish plugins", "Yaml must use trusted deploy plugins",
        "Yaml must use trusted notify plugins"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = UnmarshalConfig(c.text);
    ASSERT_TRUE(config.ok());
    std::vector<std::string> failures;
    for (auto rule : lintRules) {
      if (auto st = rule(*config.value); !st) failures.push_back(st.error().Message());
    }
    EXPECT_EQ(failures, c.failures);
  }
}

}  // namespace
}  // namespace kelpo::yaml
