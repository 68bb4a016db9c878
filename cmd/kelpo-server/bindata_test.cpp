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
