// The built-in asset store: the executable's table over static/, and a fixture tree with nested
// folders compiled by the same generator.
#include "bindata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/http/context.h"

namespace kelpo::main::fixture {
Result<std::string> Asset(const std::string& name);
std::string MustAsset(const std::string& name);
Result<std::vector<std::string>> AssetDir(const std::string& name);
const AssetTable& _bindata();
const bintree& _bintree();
}  // namespace kelpo::main::fixture

namespace kelpo::main {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

const std::string kStaticDir = KELPO_SOURCE_DIR "/cmd/kelpo-server/static";
// The tree the executable's store is compiled from: the static folder, the generated
// scripts/kelpo.min.js and the vendored libraries.
const std::string kStagedDir = KELPO_STAGED_DIR;
const std::string kFixtureDir = KELPO_SOURCE_DIR "/cmd/kelpo-server/testdata/assets";
const std::string kPrefix = "cmd/kelpo-server/static";
const std::string kIndex = "cmd/kelpo-server/static/index.html";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every regular file below dir, as asset paths.
std::set<std::string> filesBelow(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      out.insert(kPrefix + "/" + fs::relative(e.path(), dir).generic_string());
  }
  return out;
}

std::string gzipOf(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = data.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string errorOf(const Result<std::string>& r) { return r ? "<no error>" : r.error().Message(); }
std::string errorOf(const Result<std::vector<std::string>>& r) {
  return r ? "<no error>" : r.error().Message();
}

TEST(BuiltInAssets, TableHoldsExactlyTheFilesOfTheStagedTree) {
  std::set<std::string> keys;
  for (const auto& [path, func] : _bindata()) keys.insert(path);
  EXPECT_EQ(keys, filesBelow(kStagedDir));
  EXPECT_TRUE(keys.count(kIndex));
  // Every file of the static folder is in it, as it is on disk.
  for (const auto& path : filesBelow(kStaticDir)) {
    ASSERT_TRUE(keys.count(path)) << path;
    EXPECT_EQ(*Asset(path), readFile(kStaticDir + path.substr(kPrefix.size()))) << path;
  }
}

// The application's own files: the shell, scripts, views, style sheet and images.
const char* const kApplicationPaths[] = {
    "favicon.png",
    "images/logo.svg",
    "index.html",
    "scripts/controllers/builds.js",
    "scripts/controllers/commits.js",
    "scripts/controllers/repos.js",
    "scripts/controllers/users.js",
    "scripts/kelpo.js",
    "scripts/kelpo.min.js",
    "scripts/filters/filter.js",
    "scripts/filters/gravatar.js",
    "scripts/filters/time.js",
    "scripts/services/builds.js",
    "scripts/services/feed.js",
    "scripts/services/logs.js",
    "scripts/services/repos.js",
    "scripts/services/tokens.js",
    "scripts/services/users.js",
    "scripts/term.js",
    "scripts/views/build.html",
    "scripts/views/build_out.html",
    "scripts/views/builds.html",
    "scripts/views/login.html",
    "scripts/views/repos.html",
    "scripts/views/repos_add.html",
    "scripts/views/repos_del.html",
    "scripts/views/repos_edit.html",
    "scripts/views/repos_env.html",
    "scripts/views/user.html",
    "scripts/views/users.html",
    "styles/kelpo.css",
};

// The third-party files the page loads (path below vendor/, path in node_modules), each
// with a text its right version holds.
struct Library {
  std::string path, module, marker;
};
const Library kLibraries[] = {
    {"angular/angular.min.js", "angular/angular.min.js", "AngularJS v1.3.15"},
    {"angular-route/angular-route.min.js", "angular-route/angular-route.min.js",
     "AngularJS v1.3.15"},
    {"angular-resource/angular-resource.min.js", "angular-resource/angular-resource.min.js",
     "AngularJS v1.3.15"},
    {"moment/moment.min.js", "moment/min/moment.min.js", "2.6.0"},
    {"octicons/octicons.css", "octicons/octicons/octicons.css", "octicons"},
    {"octicons/octicons.woff", "octicons/octicons/octicons.woff", "wOFF"},
    {"material-design-iconic-font/css/material-design-iconic-font.min.css",
     "material-design-iconic-font/dist/css/material-design-iconic-font.min.css", "v=2.2.0"},
    {"material-design-iconic-font/fonts/Material-Design-Iconic-Font.woff2",
     "material-design-iconic-font/dist/fonts/Material-Design-Iconic-Font.woff2", "wOF2"},
    {"material-design-iconic-font/fonts/Material-Design-Iconic-Font.woff",
     "material-design-iconic-font/dist/fonts/Material-Design-Iconic-Font.woff", "wOFF"},
    {"typeface-droid-sans-mono/files/droid-sans-mono-latin-400.woff2",
     "typeface-droid-sans-mono/files/droid-sans-mono-latin-400.woff2", "wOF2"},
    {"typeface-droid-sans-mono/files/droid-sans-mono-latin-400.woff",
     "typeface-droid-sans-mono/files/droid-sans-mono-latin-400.woff", "wOFF"},
    {"typeface-roboto/files/roboto-latin-300.woff2", "typeface-roboto/files/roboto-latin-300.woff2",
     "wOF2"},
    {"typeface-roboto/files/roboto-latin-300.woff", "typeface-roboto/files/roboto-latin-300.woff",
     "wOFF"},
    {"typeface-roboto/files/roboto-latin-400.woff2", "typeface-roboto/files/roboto-latin-400.woff2",
     "wOF2"},
    {"typeface-roboto/files/roboto-latin-400.woff", "typeface-roboto/files/roboto-latin-400.woff",
     "wOFF"},
    {"typeface-roboto/files/roboto-latin-700.woff2", "typeface-roboto/files/roboto-latin-700.woff2",
     "wOF2"},
    {"typeface-roboto/files/roboto-latin-700.woff", "typeface-roboto/files/roboto-latin-700.woff",
     "wOFF"},
    {"typeface-roboto/files/roboto-latin-900.woff2", "typeface-roboto/files/roboto-latin-900.woff2",
     "wOF2"},
    {"typeface-roboto/files/roboto-latin-900.woff", "typeface-roboto/files/roboto-latin-900.woff",
     "wOFF"},
};

TEST(BuiltInAssets, ApplicationPathsAndVendoredLibrariesAndNothingElse) {
  std::set<std::string> app, vendor;
  for (const auto& [path, func] : _bindata()) {
    (path.starts_with(kPrefix + "/vendor/") ? vendor : app).insert(path);
  }
  std::set<std::string> expected_app;
  for (const char* path : kApplicationPaths) expected_app.insert(kPrefix + "/" + path);
  EXPECT_EQ(app, expected_app);

  std::set<std::string> expected_vendor;
  for (const auto& lib : kLibraries) {
    const std::string path = kPrefix + "/vendor/" + lib.path;
    expected_vendor.insert(path);
    auto bytes = Asset(path);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    EXPECT_EQ(*bytes, readFile(KELPO_SOURCE_DIR "/node_modules/" + lib.module)) << path;
    EXPECT_NE(bytes->find(lib.marker), std::string::npos) << path << " lacks " << lib.marker;
  }
  EXPECT_EQ(vendor, expected_vendor);

  // Only what the page loads: no sources, maps or other formats, and folders are no assets.
  for (const std::string name :
       {"vendor/angular/angular.js", "vendor/angular/angular.min.js.map", "vendor/angular",
        "vendor", "vendor/octicons/octicons.ttf", "scripts/kelpo.min.js.tmp"}) {
    EXPECT_EQ(errorOf(Asset(kPrefix + "/" + name)), "Asset " + kPrefix + "/" + name + " not found");
  }
  auto libs = AssetDir(kPrefix + "/vendor");
  ASSERT_TRUE(libs) << libs.error().Message();
  EXPECT_THAT(*libs, UnorderedElementsAre("angular", "angular-route", "angular-resource", "moment",
                                          "octicons", "material-design-iconic-font",
                                          "typeface-droid-sans-mono", "typeface-roboto"));
}

// kelpo.min.js is the pieces back to back, in this order, nothing between them.
TEST(BuiltInAssets, MinifiedScriptIsTheConcatenationOfThePieces) {
  const char* const pieces[] = {
      "scripts/kelpo.js",
      "scripts/services/builds.js",
      "scripts/services/feed.js",
      "scripts/services/logs.js",
      "scripts/services/repos.js",
      "scripts/services/tokens.js",
      "scripts/services/users.js",
      "scripts/filters/filter.js",
      "scripts/filters/gravatar.js",
      "scripts/filters/time.js",
      "scripts/controllers/builds.js",
      "scripts/controllers/commits.js",
      "scripts/controllers/repos.js",
      "scripts/controllers/users.js",
      "scripts/term.js",
  };
  std::string expected;
  for (const char* piece : pieces) {
    const std::string text = readFile(kStaticDir + "/" + piece);
    ASSERT_FALSE(text.empty()) << piece;
    expected += text;
  }
  auto min = Asset(kPrefix + "/scripts/kelpo.min.js");
  ASSERT_TRUE(min) << min.error().Message();
  EXPECT_EQ(*min, expected);
}

// Every record carries the file's real size and the modification time of the staged file;
// the generated script is never older than its pieces.
TEST(BuiltInAssets, RecordsCarryRealSizesAndStagedTimes) {
  int64_t newest_piece = 0, min_time = 0;
  for (const auto& [path, loader] : _bindata()) {
    auto loaded = loader();
    ASSERT_TRUE(loaded) << path;
    const asset& a = **loaded;
    const std::string file = kStagedDir + path.substr(kPrefix.size());
    EXPECT_EQ(a.info.Name(), path);
    EXPECT_EQ(a.info.Size(), static_cast<int64_t>(a.bytes.size())) << path;
    EXPECT_EQ(a.info.Size(), static_cast<int64_t>(fs::file_size(file))) << path;
    EXPECT_EQ(a.info.Mode(), 0644u);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(a.info.ModTime(), static_cast<int64_t>(st.st_mtime)) << path;
    EXPECT_GT(a.info.ModTime(), 0) << path;
    if (path == kPrefix + "/scripts/kelpo.min.js") {
      min_time = a.info.ModTime();
    } else if (path.starts_with(kPrefix + "/scripts/") && path.ends_with(".js")) {
      newest_piece = std::max(newest_piece, a.info.ModTime());
    }
  }
  EXPECT_GE(min_time, newest_piece);
}

TEST(BuiltInAssets, IndexPageIsServedAsOnDiskAndHoldsNoTemplateActions) {
  auto bytes = Asset(kIndex);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(*bytes, readFile(kStaticDir + "/index.html"));
  EXPECT_EQ(MustAsset(kIndex), *bytes);
  EXPECT_EQ(bytes->find("{{"), std::string::npos);
}

TEST(BuiltInAssets, RootAndStaticFolderListings) {
  auto root = AssetDir("");
  ASSERT_TRUE(root);
  EXPECT_THAT(*root, UnorderedElementsAre("cmd"));
  auto folder = AssetDir(kPrefix);
  ASSERT_TRUE(folder) << folder.error().Message();
  std::vector<std::string> expected;
  for (const auto& e : fs::directory_iterator(kStagedDir)) {
    expected.push_back(e.path().filename().string());
  }
  EXPECT_THAT(*folder, UnorderedElementsAreArray(expected));
}

TEST(BuiltInAssets, MustAssetOfAnUnknownNameIsAnUnrecoverableFailure) {
  try {
    MustAsset("nope.html");
    FAIL() << "no failure";
  } catch (const platform::http::PanicError& e) {
    EXPECT_STREQ(e.what(), "asset: Asset(nope.html): Asset nope.html not found");
  }
}

TEST(AssetStore, BackslashesReadAsSlashesAndErrorsRepeatTheNameAsGiven) {
  const std::string back = "cmd\\kelpo-server\\static\\index.html";
  auto bytes = fixture::Asset(back);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(*bytes, readFile(kFixtureDir + "/index.html"));
  EXPECT_EQ(*bytes, *fixture::Asset(kIndex));

  EXPECT_EQ(errorOf(fixture::Asset("cmd\\kelpo-server\\static\\missing.html")),
            "Asset cmd\\kelpo-server\\static\\missing.html not found");
  auto dir = fixture::AssetDir("cmd\\kelpo-server\\static\\scripts");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->size(), 7u);
  EXPECT_EQ(errorOf(fixture::AssetDir("cmd\\kelpo-server\\static\\index.html")),
            "Asset cmd\\kelpo-server\\static\\index.html not found");
}

TEST(AssetStore, DirectoriesAreNoAssetsAndFilesAreNoDirectories) {
  EXPECT_EQ(errorOf(fixture::Asset(kPrefix + "/scripts")),
            "Asset cmd/kelpo-server/static/scripts not found");
  auto scripts = fixture::AssetDir(kPrefix + "/scripts");
  ASSERT_TRUE(scripts) << scripts.error().Message();
  EXPECT_THAT(*scripts, UnorderedElementsAre("controllers", "filters", "services", "views",
                                             "kelpo.js", "kelpo.min.js", "term.js"));

  auto root = fixture::AssetDir("");
  ASSERT_TRUE(root);
  EXPECT_THAT(*root, UnorderedElementsAre("cmd"));
  EXPECT_THAT(*fixture::AssetDir("cmd"), UnorderedElementsAre("kelpo-server"));
  EXPECT_THAT(*fixture::AssetDir("cmd/kelpo-server"), UnorderedElementsAre("static"));
  EXPECT_THAT(*fixture::AssetDir(kPrefix + "/scripts/views"),
              UnorderedElementsAre("build_out.html", "empty.html"));

  EXPECT_EQ(errorOf(fixture::AssetDir(kIndex)), "Asset " + kIndex + " not found");
  EXPECT_EQ(errorOf(fixture::AssetDir("cmd/nothing")), "Asset cmd/nothing not found");
  for (const char* name : {"cmd", "cmd/kelpo-server", "cmd/kelpo-server/static"}) {
    EXPECT_EQ(errorOf(fixture::Asset(name)), std::string("Asset ") + name + " not found");
  }
}

TEST(AssetStore, StraySlashesFindNothing) {
  for (const std::string& name :
       std::vector<std::string>{"/" + kIndex, kIndex + "/", "cmd//kelpo-server/static/index.html",
                                "./" + kIndex, "cmd/kelpo-server/static/scripts/../index.html"}) {
    EXPECT_EQ(errorOf(fixture::Asset(name)), "Asset " + name + " not found") << name;
  }
  for (const std::string& name :
       std::vector<std::string>{"/", "/cmd", "cmd/", "cmd//kelpo-server", kPrefix + "/scripts/",
                                "/" + kPrefix, kPrefix + "//scripts"}) {
    EXPECT_EQ(errorOf(fixture::AssetDir(name)), "Asset " + name + " not found") << name;
  }
}

TEST(AssetStore, LoaderRecordsAndTree) {
  std::set<std::string> keys;
  for (const auto& [path, loader] : fixture::_bindata()) {
    keys.insert(path);
    const std::string file = kFixtureDir + path.substr(kPrefix.size());
    auto loaded = loader();
    ASSERT_TRUE(loaded) << path;
    const asset& a = **loaded;
    EXPECT_EQ(a.bytes, readFile(file)) << path;
    EXPECT_EQ(a.info.Name(), path);
    EXPECT_EQ(a.info.Size(), static_cast<int64_t>(fs::file_size(file))) << path;
    EXPECT_EQ(a.info.Mode(), 0644u);
    EXPECT_FALSE(a.info.IsDir());
    EXPECT_EQ(a.info.Sys(), nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(a.info.ModTime(), static_cast<int64_t>(st.st_mtime)) << path;

    // The tree reaches the same loader; a file node has no children.
    const bintree* node = &fixture::_bintree();
    std::stringstream segments(path);
    for (std::string segment; std::getline(segments, segment, '/');) {
      EXPECT_EQ(node->Func, nullptr) << "directory above " << path;
      ASSERT_TRUE(node->Children.count(segment)) << path;
      node = &node->Children.find(segment)->second;
    }
    EXPECT_EQ(node->Func, loader);
    EXPECT_TRUE(node->Children.empty());
  }
  EXPECT_EQ(keys, filesBelow(kFixtureDir));
  EXPECT_EQ(keys.count(kPrefix + "/scripts/views/empty.html"), 1u);
  EXPECT_EQ(*fixture::Asset(kPrefix + "/scripts/views/empty.html"), "");
}

TEST(AssetStore, ConcurrentLoadsGetIndependentBuffers) {
  const std::string path = kPrefix + "/scripts/kelpo.js";
  Result<std::string> a, b;
  std::thread ta([&] { a = fixture::Asset(path); });
  std::thread tb([&] { b = fixture::Asset(path); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->data(), b->data());
  (*a)[0] = '#';
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*fixture::Asset(path), *b);
}

TEST(AssetStore, ReadErrorsNameTheAsset) {
  const std::string plain = "hello, assets\n";
  const std::string gz = gzipOf(plain);
  EXPECT_EQ(*bindataRead(gz, "x"), plain);
  EXPECT_EQ(*bindataRead(gz + gzipOf("more"), "x"), plain + "more");

  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  std::string bad_len = gz;
  bad_len[bad_len.size() - 1] ^= 0x01;
  std::string bad_magic = gz;
  bad_magic[0] = 'x';
  struct Case {
    std::string data, name, error;
  } cases[] = {
      {"", "a.js", "Read \"a.js\": EOF"},
      {gz.substr(0, 5), "a.js", "Read \"a.js\": unexpected EOF"},
      {bad_magic, "a.js", "Read \"a.js\": gzip: invalid header"},
      {gz.substr(0, gz.size() - 4), "a.js", "Read \"a.js\": unexpected EOF"},
      {bad_crc, "a.js", "Read \"a.js\": gzip: invalid checksum"},
      {bad_len, "a.js", "Read \"a.js\": gzip: invalid checksum"},
      {gz + "junk-after-the-stream", "a.js", "Read \"a.js\": gzip: invalid header"},
      {"", "we\"ird\\name\n", "Read \"we\\\"ird\\\\name\\n\": EOF"},
  };
  for (const auto& c : cases) {
    auto r = bindataRead(c.data, c.name);
    EXPECT_EQ(errorOf(r), c.error) << c.name << " " << c.data.size();
  }
  // Garbage inside the deflate data.
  std::string corrupt = gz;
  for (size_t i = 10; i < corrupt.size() - 8; ++i) corrupt[i] = static_cast<char>(0xff);
  EXPECT_THAT(errorOf(bindataRead(corrupt, "a.js")),
              ::testing::StartsWith("Read \"a.js\": flate: corrupt input before offset "));
}

TEST(AssetStore, LoaderFailuresAreWrapped) {
  AssetTable table = {{"broken.js", []() -> Result<std::shared_ptr<asset>> {
                         return Fail("Read \"broken.js\": unexpected EOF");
                       }}};
  EXPECT_EQ(errorOf(bindataAsset(table, "broken.js")),
            "Asset broken.js can't read by error: Read \"broken.js\": unexpected EOF");
  try {
    bindataMustAsset(table, "broken.js");
    FAIL() << "no failure";
  } catch (const platform::http::PanicError& e) {
    EXPECT_STREQ(e.what(),
                 "asset: Asset(broken.js): Asset broken.js can't read by error: Read "
                 "\"broken.js\": unexpected EOF");
  }
}

}  // namespace
}  // namespace kelpo::main
