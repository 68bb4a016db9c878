/*
 * Checks the context's answers, binding and stored values through a real server, and request
 * parsing without one. The fixture registers one route for each behaviour, starts the server in
 * its constructor, and each test sends requests to it and compares status, headers and body. A
 * middleware ahead of the routes copies the errors recorded for the latest request into the
 * fixture, where the tests read them under a lock.
 */
#include "platform/http/context.h"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"

namespace kelpo::platform::http {

// A record as the server's handlers bind them: JSON by its keys, form values by field name.
struct Sample {
  std::string Login;
  int64_t Count = 0;
  bool Active = false;
};
// Each key is optional, so a missing one keeps the default. A present key of the wrong type makes
// get_to throw, which ShouldBind turns into an error and Bind into a 400.
void from_json(const nlohmann::json& j, Sample& s) {
  if (j.contains("login")) j.at("login").get_to(s.Login);
  if (j.contains("count")) j.at("count").get_to(s.Count);
  if (j.contains("active")) j.at("active").get_to(s.Active);
}
// These names are capitalised while the JSON keys are lower case, so the cases can tell which
// decoder ran.
void FromForm(const net::Values& v, Sample& s) {
  BindField(v, "Login", s.Login);
  BindField(v, "Count", s.Count);
  BindField(v, "Active", s.Active);
}
// A record without form binding.
struct Plain {
  std::string Name;
};
// The test sends Plain only as a form, but ShouldBind compiles its JSON branch for every record
// type and so needs this function.
void from_json(const nlohmann::json& j, Plain& p) { j.at("name").get_to(p.Name); }

namespace {

using testing::Fetch;

class ContextTest : public ::testing::Test {
 protected:
  ContextTest() : router(RouterOptions{.debug = false}) {
    router.Use([this](Context& c) {
      // The errors are read after the rest of the chain has run. The answer is buffered until the
      // chain returns, so they are in place before the client can see it.
      c.Next();
      std::lock_guard lock(mu);
      // Cleared for every request, so a test sees the errors of the last one alone.
      errors.clear();
      for (const auto& e : c.Errors()) errors.push_back(e.Message());
    });
    router.GET("/replace", [](Context& c) {
      // The abort doesn't leave the lambda, so 404, 500 and 200 are set in turn and the last one
      // is sent.
      c.AbortWithStatus(404);
      c.SetStatus(500);
      c.JSON(200, nlohmann::json{{"ok", true}});
    });
    router.GET("/fixed", [](Context& c) {
      (void)c.Write("body");
      // The body has begun with the default 200, so neither this status nor the 403 after it takes
      // effect.
      c.SetStatus(500);
      c.AbortWithStatus(403);
    });
    router.GET("/last", [](Context& c) {
      c.AbortWithError(400, Error("first"));
      c.SetStatus(204);
    });
    router.GET("/status-only", [](Context& c) { c.SetStatus(200); });
    router.GET("/xml", [](Context& c) { c.XML(200, "<Projects></Projects>"); });
    router.GET("/data", [](Context& c) {
      // The literal is split because "\x01b" would be read as one longer hex escape, swallowing
      // the b.
      c.Data(200, "",
             "raw\x01"
             "bytes");
    });
    router.GET("/svg", [](Context& c) { c.Data(200, "image/svg+xml", "<svg/>"); });
    router.GET("/go", [](Context& c) { c.Redirect(303, "/login#error=token_exchange"); });
    router.POST("/go", [](Context& c) { c.Redirect(303, "next?x=1"); });
    router.GET("/json-list", [](Context& c) { c.JSON(200, nlohmann::json(nullptr)); });
    // The byte 0xFF can't occur in valid UTF-8.
    router.GET("/bad-utf8", [](Context& c) { c.JSON(200, std::string("a\xff")); });
    auto bind = [](Context& c) {
      Sample s;
      // Bind has already set the 400 and recorded the error, so the handler must only return.
      if (!c.Bind(s)) return;
      c.JSON(200, nlohmann::json{{"Login", s.Login}, {"Count", s.Count}, {"Active", s.Active}});
    };
    router.POST("/bind", bind);
    router.PATCH("/bind", bind);
    router.GET("/bind", bind);
    router.POST("/plain", [](Context& c) {
      Plain p;
      if (!c.Bind(p)) return;
      c.Text(200, "name=" + p.Name);
    });
    router.GET("/values", [](Context& c) {
      c.Set<int>("n", 7);
      c.Set<std::string>("s", "text");
      const int* n = c.Get<int>("n");
      // any_cast needs the exact type, so a stored int is not found as a long, even though it
      // would convert.
      const long* wrong = c.Get<long>("n");
      c.Text(200, std::to_string(n ? *n : -1) + " " + (wrong ? "typed-wrong" : "typed-ok") + " " +
                      *c.Get<std::string>("s") + " " + (c.Has("none") ? "has" : "hasnot"));
    });
    server = std::make_unique<Server>(router.AsHandler());
    // Port 0 lets the system pick a free port, which the tests get from Port(). EXPECT is used
    // because ASSERT returns from the function, which a constructor doesn't allow.
    EXPECT_TRUE(server->Listen("127.0.0.1:0"));
    server->Start();
  }
  std::vector<std::string> Errors() {
    // Requests run on worker threads, so the list is copied under the lock rather than returned by
    // reference.
    std::lock_guard lock(mu);
    return errors;
  }

  Router router;
  std::mutex mu;
  std::vector<std::string> errors;
  // Declared last and so destroyed first, while the mutex and the error list that the middleware
  // uses still exist.
  std::unique_ptr<Server> server;
};

TEST_F(ContextTest, StatusIsReplacedUntilTheBodyStarts) {
  auto r = Fetch(server->Port(), "GET", "/replace");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");

  auto fixed = Fetch(server->Port(), "GET", "/fixed");
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->status, 200);
  EXPECT_EQ(fixed->body, "body");

  auto last = Fetch(server->Port(), "GET", "/last");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 204);
  EXPECT_EQ(last->body, "");
  // The error stays recorded although a later status replaced its 400.
  EXPECT_EQ(Errors(), std::vector<std::string>{"first"});
}

TEST_F(ContextTest, AnswerKinds) {
  auto status = Fetch(server->Port(), "GET", "/status-only");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->body, "");
  // Setting a status alone must not invent a content type, while the length is still sent as 0.
  EXPECT_FALSE(status->headers.Has("Content-Type"));
  EXPECT_EQ(status->Header("Content-Length"), "0");

  auto xml = Fetch(server->Port(), "GET", "/xml");
  EXPECT_EQ(xml->Header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_EQ(xml->body, "<Projects></Projects>");

  auto data = Fetch(server->Port(), "GET", "/data");
  EXPECT_FALSE(data->headers.Has("Content-Type"));
  EXPECT_EQ(data->body,
            "raw\x01"
            "bytes");

  auto svg = Fetch(server->Port(), "GET", "/svg");
  EXPECT_EQ(svg->Header("Content-Type"), "image/svg+xml");

  auto go = Fetch(server->Port(), "GET", "/go");
  EXPECT_EQ(go->status, 303);
  EXPECT_EQ(go->Header("Location"), "/login#error=token_exchange");
  auto go_post = Fetch(server->Port(), "POST", "/go");
  EXPECT_EQ(go_post->status, 303);
  EXPECT_EQ(go_post->Header("Location"), "/next?x=1");  // relative to the request's path
  // A redirect writes its small HTML link only for GET.
  EXPECT_EQ(go_post->body, "");

  auto null_list = Fetch(server->Port(), "GET", "/json-list");
  // A null value is still a JSON document, so the body is its text and a newline rather than
  // empty.
  EXPECT_EQ(null_list->body, "null\n");

  auto bad = Fetch(server->Port(), "GET", "/bad-utf8");
  EXPECT_EQ(bad->status, 200);
  EXPECT_EQ(bad->body, "\"a\xEF\xBF\xBD\"\n");  // replaced, not a failure

  auto values = Fetch(server->Port(), "GET", "/values");
  // In order: the int found by its type, the long not found, the string, and a key that was never
  // set.
  EXPECT_EQ(values->body, "7 typed-ok text hasnot");
}

// One request and its outcome. An empty answer also marks a decoding failure, for which the loop
// expects exactly one recorded error.
struct BindCase {
  std::string method;
  std::string target;
  std::string headers;
  std::string body;
  int status;
  std::string answer;  // JSON text expected, or "" for an empty body
};

TEST_F(ContextTest, BodyBinding) {
  const std::vector<BindCase> cases = {
      {"POST", "/bind", "Content-Type: application/json\r\n",
       R"({"login":"octo","count":3,"active":true})", 200,
       R"({"Active":true,"Count":3,"Login":"octo"})"},
      {"PATCH", "/bind", "Content-Type: Application/JSON; charset=utf-8\r\n", R"({"login":"a"})",
       200, R"({"Active":false,"Count":0,"Login":"a"})"},
      // Not JSON, an empty body and a mistyped member under the JSON type: 400.
      {"PATCH", "/bind", "Content-Type: application/json\r\n", "{not json", 400, ""},
      {"PATCH", "/bind", "Content-Type: application/json\r\n", "", 400, ""},
      {"PATCH", "/bind", "Content-Type: application/json\r\n", R"({"count":"x"})", 400, ""},
      // XML by the root's child elements, field names exact.
      {"POST", "/bind", "Content-Type: text/xml\r\n",
       "<?xml version=\"1.0\"?><Sample><Login>x&amp;y</Login><Count>9</Count><login>no</login>"
       "</Sample>",
       200, R"({"Active":false,"Count":9,"Login":"x&y"})"},
      {"POST", "/bind", "Content-Type: application/xml\r\n", "<Sample><Login>x</Sample>", 400, ""},
      // Form values by field name, letter case included; the body before the query.
      {"POST", "/bind?Login=fromquery&Count=4",
       "Content-Type: application/x-www-form-urlencoded\r\n", "Login=frombody&login=lower", 200,
       R"({"Active":false,"Count":4,"Login":"frombody"})"},
      {"GET", "/bind?Login=q&Active=true", "Content-Type: application/json\r\n", "", 200,
       R"({"Active":true,"Count":0,"Login":"q"})"},
      // No content type: an empty record, no error.
      {"POST", "/bind", "", "whatever", 200, R"({"Active":false,"Count":0,"Login":""})"},
  };
  for (const auto& tc : cases) {
    // Names the request in a failure message, as all cases share the same assertions.
    SCOPED_TRACE(tc.method + " " + tc.target + " " + tc.body);
    auto r = Fetch(server->Port(), tc.method, tc.target, tc.headers, tc.body);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, tc.status);
    if (tc.answer.empty()) {
      EXPECT_EQ(r->body, "");
      EXPECT_EQ(Errors().size(), 1u);  // the decoding error, for the log
    } else {
      ASSERT_FALSE(r->body.empty());
      // Both sides are parsed, so key order and the trailing newline don't matter.
      EXPECT_EQ(nlohmann::json::parse(r->body), nlohmann::json::parse(tc.answer));
      EXPECT_TRUE(Errors().empty());
    }
  }
  // A record without form binding stays empty.
  auto plain = Fetch(server->Port(), "POST", "/plain",
                     "Content-Type: application/x-www-form-urlencoded\r\n", "Name=x");
  // The form does carry Name=x, but without a FromForm for Plain the binding succeeds and leaves
  // the record untouched.
  EXPECT_EQ(plain->body, "name=");
}

TEST(RequestTest, TargetForms) {
  bool ok = false;
  // The absolute form carries scheme and host in the target, so the host is known without a Host
  // header. The path is kept both decoded and as sent, and %41 in the query decodes to A.
  auto abs = Request::Make("GET", "http://example.com:8080/a%20b/c?x=1&y=%41", {}, {}, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(abs.URLScheme(), "http");
  EXPECT_EQ(abs.URLHost(), "example.com:8080");
  EXPECT_EQ(abs.Host(), "example.com:8080");
  EXPECT_EQ(abs.Path(), "/a b/c");
  EXPECT_EQ(abs.RawPath(), "/a%20b/c");
  EXPECT_EQ(abs.Query("y"), "A");

  net::Headers h;
  h.Add("host", "ci.example.org");
  auto origin = Request::Make("GET", "/x?a=1&a=2&b", h);
  EXPECT_EQ(origin.Host(), "ci.example.org");
  // Added as "host" and read as "HOST": header names match whatever their letter case.
  EXPECT_EQ(origin.Header("HOST"), "ci.example.org");
  // Repeated keys keep all their values, in the order sent.
  EXPECT_EQ(origin.Query().GetAll("a"), (std::vector<std::string>{"1", "2"}));
  // A key without "=" counts as present.
  EXPECT_TRUE(origin.Query().Has("b"));

  // "%zz" is not a hex escape, so the target is reported as bad through ok.
  Request::Make("GET", "/bad%zz", {}, {}, &ok);
  EXPECT_FALSE(ok);

  // A form body counts only for POST, PUT and PATCH with the form content type.
  net::Headers form;
  form.Add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  EXPECT_EQ(Request::Make("POST", "/?k=q", form, "k=b").FormValue("k"), "b");
  EXPECT_EQ(Request::Make("GET", "/?k=q", form, "k=b").FormValue("k"), "q");
  // DELETE ignores the body and this target has no query, so nothing is left to find.
  EXPECT_EQ(Request::Make("DELETE", "/", form, "k=b").FormValue("k"), "");
}

}  // namespace
}  // namespace kelpo::platform::http
