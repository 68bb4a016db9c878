// The file server behind /static/: a read-only file system (the built-in assets, or a folder on
// disk) served the usual way: the content type from the file name, Last-Modified with
// If-Modified-Since and If-Unmodified-Since, single byte ranges, a folder's index.html or a
// listing of its entries, and 404 for what does not exist.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.h"

namespace kelpo::main {

namespace http = kelpo::platform::http;

// What a file system finds at a path.
struct FileEntry {
  enum class Kind { kFile, kDir, kMissing, kForbidden, kFailed } kind = Kind::kMissing;
  std::string data;                // a file's bytes
  std::vector<std::string> names;  // a folder's entries (folders end in "/")
  int64_t mod_time = 0;            // Unix seconds; 0: unknown
};

// Opens a cleaned, rooted path such as "/scripts/kelpo.js" or "/".
using FileSystem = std::function<FileEntry(const std::string& path)>;

// The built-in assets below "cmd/kelpo-server/static". The file information is this file
// system's own: every entry reports the time the process started.
FileSystem AssetFileSystem();
// The files below root on disk.
FileSystem DirFileSystem(std::string root);
// first's entry, or fallback's where first has nothing at the path (kMissing).
FileSystem OverlayFileSystem(FileSystem first, FileSystem fallback);

// Serves the request path with prefix removed from fs.
http::HandlerFunc FileServer(FileSystem fs, std::string prefix);

// The content type of a file name by its extension; "" when unknown.
std::string TypeByExtension(std::string_view name);

}  // namespace kelpo::main
