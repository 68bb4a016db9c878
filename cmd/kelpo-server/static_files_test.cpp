// The /static/ file server over a small in-memory file system.
#include "static_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/http/server.h"
#include "platform/http/testing/client.h"

namespace kelpo::main {
namespace {

using http::testing::Fetch;
using http::testing::Response;

// Files and folders alike get this time from the fake file system. The conditional tests write the
// same second out as literal dates, so changing it means changing those strings too.
constexpr int64_t kTime = 1436644174;  // Sat, 11 Jul 2015 19:49:34 GMT

// Each test gets its own HTTP server on the loopback address, with FileServer mounted at /static
// over the files map. Requests go through Do, so the checks see real statuses, headers and bodies.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files["/index.html"] = "<!DOCTYPE html><p>home</p>";
    files["/scripts/app.js"] = "0123456789";
    files["/styles/site.css"] = "body{}";
    files["/images/logo.svg"] = "<svg/>";
    files["/notes"] = "plain words\n";
    // The length is needed: the literal begins with a NUL, so without it the string would come out
    // empty.
    files["/blob"] = std::string("\x00\x01\x02", 3);
    files["/docs/a<b>.txt"] = "x";
    // Looks paths up in the map at request time. Folders are not stored; one exists when some file
    // name begins with its path and a slash.
    auto fs = [this](const std::string& path) {
      FileEntry e;
      if (auto it = files.find(path); it != files.end()) {
        e.kind = FileEntry::Kind::kFile;
        e.data = it->second;
        e.mod_time = kTime;
        return e;
      }
      // The added slash keeps siblings apart: "/docs" becomes "/docs/", which a file named
      // "/docs2" would not match. The root already ends in one.
      std::string prefix = path == "/" ? "/" : path + "/";
      std::set<std::string> names;
      for (const auto& [name, data] : files) {
        if (!name.starts_with(prefix)) continue;
        std::string rest = name.substr(prefix.size());
        size_t slash = rest.find('/');
        // For the root, "/scripts/app.js" leaves "scripts/app.js", which is cut to "scripts/",
        // while "/notes" stays "notes". The set sorts the names and merges files that share a
        // folder.
        names.insert(slash == std::string::npos ? rest : rest.substr(0, slash + 1));
      }
      // Neither a file nor a folder: the entry goes back with its default kind, which the server
      // answers with 404.
      if (names.empty()) return e;
      e.kind = FileEntry::Kind::kDir;
      e.names.assign(names.begin(), names.end());
      e.mod_time = kTime;
      return e;
    };
    srv = std::make_unique<http::Server>(FileServer(fs, "/static"));
    // Port 0 lets the system pick a free port; Do asks the server which one it got.
    ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
    srv->Start();
  }
  void TearDown() override { srv->Stop(); }

  // The headers are raw lines, each ending in CRLF. A failed fetch is recorded and yields an empty
  // Response, so the test goes on to its own checks.
  Response Do(const std::string& method, const std::string& target,
              const std::string& headers = {}) {
    auto res = Fetch(srv->Port(), method, target, headers);
    EXPECT_TRUE(res) << (res ? "" : res.error().Message());
    return res ? *res : Response{};
  }

  std::map<std::string, std::string> files;
  std::unique_ptr<http::Server> srv;
};

TEST_F(FileServerTest, ContentTypesFromNamesOrContent) {
  // The last two names have no extension, so their types have to come from the bytes: readable
  // text for one, control bytes for the other.
  const std::pair<std::string, std::string> cases[] = {
      {"/static/scripts/app.js", "text/javascript; charset=utf-8"},
      {"/static/styles/site.css", "text/css; charset=utf-8"},
      {"/static/images/logo.svg", "image/svg+xml"},
      {"/static/notes", "text/plain; charset=utf-8"},
      {"/static/blob", "application/octet-stream"},
  };
  for (const auto& [target, type] : cases) {
    Response res = Do("GET", target);
    EXPECT_EQ(res.status, 200) << target;
    EXPECT_EQ(res.Header("Content-Type"), type) << target;
    EXPECT_EQ(res.Header("Last-Modified"), "Sat, 11 Jul 2015 19:49:34 GMT");
    EXPECT_EQ(res.Header("Accept-Ranges"), "bytes");
  }
  EXPECT_EQ(Do("GET", "/static/scripts/app.js").body, "0123456789");
  Response head = Do("HEAD", "/static/scripts/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(FileServerTest, FoldersAndRedirects) {
  // The root folder holds an index.html, which is served in place of a listing.
  Response root = Do("GET", "/static/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, files["/index.html"]);

  // The redirect adds the slash because relative links in a listing resolve inside the folder only
  // when its address ends in one.
  Response dir = Do("GET", "/static/scripts");
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.Header("Location"), "/static/scripts/");

  Response listing = Do("GET", "/static/docs/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("Content-Type"), "text/html; charset=utf-8");
  // The name is escaped differently in each place: percent-encoded in the link, as HTML entities
  // in the visible text.
  EXPECT_THAT(listing.body, ::testing::HasSubstr("<a href=\"a%3Cb%3E.txt\">a&lt;b&gt;.txt</a>"));
  Response top = Do("GET", "/static/images/");
  EXPECT_THAT(top.body, ::testing::HasSubstr(">logo.svg</a>"));

  Response slash = Do("GET", "/static/scripts/app.js/");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.Header("Location"), "/static/scripts/app.js");

  // The index page is sent to its folder, so it has a single address.
  Response index = Do("GET", "/static/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.Header("Location"), "/static/");

  Response missing = Do("GET", "/static/scripts/none.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
}

TEST_F(FileServerTest, ConditionalRequests) {
  // Despite its name, this is exactly the file's own second. Equal counts as unchanged and gives
  // 304; one second less gives 200.
  const std::string later = "If-Modified-Since: Sat, 11 Jul 2015 19:49:34 GMT\r\n";
  const std::string earlier = "If-Modified-Since: Sat, 11 Jul 2015 19:49:33 GMT\r\n";
  EXPECT_EQ(Do("GET", "/static/scripts/app.js", later).status, 304);
  EXPECT_EQ(Do("GET", "/static/scripts/app.js", earlier).status, 200);
  // The same moment in the older HTTP date form, with a full weekday and a two-digit year, must
  // compare as equal.
  EXPECT_EQ(
      Do("GET", "/static/scripts/app.js", "If-Modified-Since: Saturday, 11-Jul-15 19:49:34 GMT\r\n")
          .status,
      304);
  EXPECT_EQ(Do("GET", "/static/scripts/app.js", "If-Modified-Since: garbage\r\n").status, 200);
  EXPECT_EQ(
      Do("GET", "/static/scripts/app.js", "If-Unmodified-Since: Sat, 11 Jul 2015 19:49:33 GMT\r\n")
          .status,
      412);
}

TEST_F(FileServerTest, ByteRanges) {
  // The file has 10 bytes and range ends are inclusive. "-2" means the last two, 8 to 9; an end of
  // 100 is clamped to 9; a start of 10 is already past the data. Several ranges at once get the
  // whole file with 200.
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=3-1", 416, "", "bytes */10"},
      {"pages=1-2", 416, "", "bytes */10"},
      {"bytes=0-1,4-5", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    Response res = Do("GET", "/static/scripts/app.js", "Range: " + c.range + "\r\n");
    EXPECT_EQ(res.status, c.status) << c.range;
    // The body of a 416 is left unchecked, so the empty string in those rows is no expectation.
    if (c.status != 416) {
      EXPECT_EQ(res.body, c.body) << c.range;
    }
    EXPECT_EQ(res.Header("Content-Range"), c.content_range) << c.range;
  }
  // A range for another version of the file gets the whole file.
  Response stale = Do("GET", "/static/scripts/app.js",
                      "Range: bytes=0-1\r\nIf-Range: Sat, 11 Jul 2015 00:00:00 GMT\r\n");
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "0123456789");
}

// Only what the first file system lacks comes from the fallback; a refusal or a failure stands.
TEST(OverlayFileSystem, FallsBackOnlyForMissingEntries) {
  auto entry = [](FileEntry::Kind kind, std::string data) {
    FileEntry e;
    e.kind = kind;
    e.data = std::move(data);
    return e;
  };
  std::map<std::string, FileEntry> disk = {
      {"/a.js", entry(FileEntry::Kind::kFile, "disk")},
      {"/secret", entry(FileEntry::Kind::kForbidden, "")},
      {"/broken", entry(FileEntry::Kind::kFailed, "")},
  };
  // A default FileEntry means the path is missing, the one answer that lets the fallback be asked.
  auto first = [&disk](const std::string& path) {
    auto it = disk.find(path);
    return it == disk.end() ? FileEntry{} : it->second;
  };
  // Finds any path and puts it into the data, so the result shows which file system answered.
  auto fallback = [&entry](const std::string& path) {
    return entry(FileEntry::Kind::kFile, "built-in " + path);
  };
  FileSystem fs = OverlayFileSystem(first, fallback);
  struct Case {
    std::string path;
    FileEntry::Kind kind;
    std::string data;
  } cases[] = {
      {"/a.js", FileEntry::Kind::kFile, "disk"},
      {"/b.js", FileEntry::Kind::kFile, "built-in /b.js"},
      {"/secret", FileEntry::Kind::kForbidden, ""},
      {"/broken", FileEntry::Kind::kFailed, ""},
  };
  for (const auto& c : cases) {
    FileEntry got = fs(c.path);
    EXPECT_EQ(got.kind, c.kind) << c.path;
    EXPECT_EQ(got.data, c.data) << c.path;
  }
  // The lambda refers to the live map, so this shows that the overlay asks the first file system
  // again on each call.
  disk.erase("/a.js");
  EXPECT_EQ(fs("/a.js").data, "built-in /a.js");
}

TEST(TypeByExtension, KnownAndUnknownNames) {
  EXPECT_EQ(TypeByExtension("a/b/kelpo.min.js"), "text/javascript; charset=utf-8");
  // Extensions match regardless of case.
  EXPECT_EQ(TypeByExtension("favicon.PNG"), "image/png");
  EXPECT_EQ(TypeByExtension("fonts/x.woff2"), "font/woff2");
  // The dot belongs to a folder, so the name has no extension and the type is empty.
  EXPECT_EQ(TypeByExtension("dir.d/README"), "");
  EXPECT_EQ(TypeByExtension("archive.unknown"), "");
}

}  // namespace
}  // namespace kelpo::main
