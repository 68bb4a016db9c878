// The built-in asset store: the web interface's files compiled into the executable, each as
// one gzip stream, addressed by their path in the source tree ("cmd/kelpo-server/static/...").
// The data, the loaders, the path table and the directory tree are generated at build time
// (kelpo_bindata.cpp, by kelpo_bindata_gen); the operations over them live in bindata.cpp.
//
// Every load decompresses anew into a buffer that belongs to the caller; the tables never change
// after they are built, so any number of threads may use the store at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace kelpo::main {

// File information of one asset.
struct bindataFileInfo {
  std::string name;     // the asset's full path
  int64_t size = 0;     // plain size in bytes
  uint32_t mode = 0;    // permission bits (0644), no type bits
  int64_t modTime = 0;  // the file's modification time when compiled in, Unix seconds

  bool IsDir() const { return false; }
  int64_t ModTime() const { return modTime; }
  uint32_t Mode() const { return mode; }
  const std::string& Name() const { return name; }
  int64_t Size() const { return size; }
  const void* Sys() const { return nullptr; }
};

// One loaded asset: its plain bytes (the caller's) and its file information.
struct asset {
  std::string bytes;
  bindataFileInfo info;
};

using AssetFunc = Result<std::shared_ptr<asset>> (*)();
using AssetTable = std::map<std::string, AssetFunc, std::less<>>;

// One node of the directory tree: a file has its loader and no children; a directory has no
// loader.
struct bintree {
  AssetFunc Func = nullptr;
  std::map<std::string, bintree, std::less<>> Children;
};

// Decompresses one gzip stream; errors read "Read %q: %v" with the asset's path.
Result<std::string> bindataRead(std::string_view data, const std::string& name);

// --- the executable's assets (generated) ---

// The plain bytes of the file asset with that path ("\" read as "/"); "Asset %s not found" for
// any other name, directories included.
Result<std::string> Asset(const std::string& name);
// Asset, or an unrecoverable failure (http::Panic) "asset: Asset(NAME): ERROR".
std::string MustAsset(const std::string& name);
// The entry names of a directory of the tree ("" is the root); "Asset %s not found" for file
// paths and unknown paths.
Result<std::vector<std::string>> AssetDir(const std::string& name);
// The path table and the tree, built once on first use.
const AssetTable& _bindata();
const bintree& _bintree();

// --- the operations, over any table (the generated code calls these) ---

bintree bindataTree(const AssetTable& table);
Result<std::string> bindataAsset(const AssetTable& table, const std::string& name);
std::string bindataMustAsset(const AssetTable& table, const std::string& name);
Result<std::vector<std::string>> bindataAssetDir(const bintree& root, const std::string& name);

}  // namespace kelpo::main
