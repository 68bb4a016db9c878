#include "platform/encoding/json_member.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kelpo::platform::encoding {
namespace {

// The value found (its dump), or "<none>".
template <class BasicJson>
std::string found(const BasicJson& doc, std::string_view key, FoldPick pick) {
  const BasicJson* v = JsonMember(doc, key, pick);
  return v ? v->dump() : "<none>";
}

TEST(JsonMember, ExactNameWinsThenTheCallersPickAmongFoldedOnes) {
  struct Case {
    std::string doc, key, first, last;
  } cases[] = {
      {R"({"login":"a"})", "login", R"("a")", R"("a")"},
      {R"({"LOGIN":"a"})", "login", R"("a")", R"("a")"},
      {R"({"Login":"a","login":"b","LOGIN":"c"})", "login", R"("b")", R"("b")"},
      // No exact name: the first or the last folded match in document order.
      {R"({"Login":"a","LOGIN":"b","LoGiN":"c"})", "login", R"("a")", R"("c")"},
      {R"({"LOGIN":"a","Login":"b"})", "login", R"("a")", R"("b")"},
      // Null is a member like any other (the readers treat it as empty themselves).
      {R"({"LOGIN":null})", "login", "null", "null"},
      {R"({"logins":"a","log":"b"})", "login", "<none>", "<none>"},
      // Only ASCII letters fold.
      {R"({"access-token":"a"})", "access_token", "<none>", "<none>"},
      {"{}", "login", "<none>", "<none>"},
      {R"(["login"])", "login", "<none>", "<none>"},
      {R"("login")", "login", "<none>", "<none>"},
      {"null", "login", "<none>", "<none>"},
  };
  for (const auto& c : cases) {
    auto ordered = nlohmann::ordered_json::parse(c.doc);
    EXPECT_EQ(found(ordered, c.key, FoldPick::First), c.first) << c.doc;
    EXPECT_EQ(found(ordered, c.key, FoldPick::Last), c.last) << c.doc;
  }
}

TEST(JsonMember, UnorderedDocumentsPickInKeyOrder) {
  // std::map order: "LOGIN" < "LoGiN" < "Login".
  auto doc = nlohmann::json::parse(R"({"Login":"a","LOGIN":"b","LoGiN":"c"})");
  EXPECT_EQ(found(doc, "login", FoldPick::First), R"("b")");
  EXPECT_EQ(found(doc, "login", FoldPick::Last), R"("a")");
  EXPECT_EQ(found(doc, "Login", FoldPick::First), R"("a")");
}

}  // namespace
}  // namespace kelpo::platform::encoding
