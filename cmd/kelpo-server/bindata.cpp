#include "bindata.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/encoding/quote.h"
#include "platform/http/context.h"

namespace kelpo::main {

namespace {

std::string canonical(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

Error notFound(const std::string& name) { return Error("Asset " + name + " not found"); }

Error readError(const std::string& name, const std::string& reason) {
  return Error("Read " + platform::encoding::Quote(name) + ": " + reason);
}

// Whether data starts with a gzip member header that can be read: the magic bytes, deflate,
// and the ten fixed bytes. Returns the reason when not.
std::string headerProblem(std::string_view data) {
  if (data.empty()) return "EOF";
  if (data.size() < 10) return "unexpected EOF";
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b ||
      data[2] != 8) {
    return "gzip: invalid header";
  }
  return {};
}

}  // namespace

Result<std::string> bindataRead(std::string_view data, const std::string& name) {
  if (auto problem = headerProblem(data); !problem.empty()) return Fail(readError(name, problem));

  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Fail(readError(name, "gzip: cannot inflate"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());

  std::string out;
  std::string problem;
  char chunk[16384];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      // Another member may follow, as in a concatenation of gzip files.
      std::string_view rest(reinterpret_cast<const char*>(zs.next_in), zs.avail_in);
      if (problem = headerProblem(rest); !problem.empty()) break;
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      problem = "unexpected EOF";
    } else if (rc == Z_DATA_ERROR && zs.msg &&
               (std::strcmp(zs.msg, "incorrect data check") == 0 ||
                std::strcmp(zs.msg, "incorrect length check") == 0)) {
      problem = "gzip: invalid checksum";
    } else {
      problem = "flate: corrupt input before offset " + std::to_string(zs.total_in);
    }
    break;
  }
  inflateEnd(&zs);
  if (!problem.empty()) return Fail(readError(name, problem));
  return out;
}

bintree bindataTree(const AssetTable& table) {
  bintree root;
  for (const auto& [path, func] : table) {
    bintree* node = &root;
    size_t start = 0;
    for (;;) {
      size_t slash = path.find('/', start);
      node =
          &node->Children[path.substr(start, slash == std::string::npos ? slash : slash - start)];
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    node->Func = func;
  }
  return root;
}

Result<std::string> bindataAsset(const AssetTable& table, const std::string& name) {
  auto it = table.find(canonical(name));
  if (it == table.end()) return Fail(notFound(name));
  auto loaded = it->second();
  if (!loaded) {
    return Fail("Asset " + name + " can't read by error: " + loaded.error().Message());
  }
  return std::move((*loaded)->bytes);
}

std::string bindataMustAsset(const AssetTable& table, const std::string& name) {
  auto bytes = bindataAsset(table, name);
  if (!bytes) platform::http::Panic("asset: Asset(" + name + "): " + bytes.error().Message());
  return std::move(*bytes);
}

Result<std::vector<std::string>> bindataAssetDir(const bintree& root, const std::string& name) {
  const bintree* node = &root;
  if (!name.empty()) {
    const std::string path = canonical(name);
    size_t start = 0;
    for (;;) {
      size_t slash = path.find('/', start);
      std::string_view segment = std::string_view(path).substr(
          start, slash == std::string::npos ? std::string::npos : slash - start);
      auto child = node->Children.find(segment);
      if (child == node->Children.end()) return Fail(notFound(name));
      node = &child->second;
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  if (node->Func) return Fail(notFound(name));
  std::vector<std::string> names;
  names.reserve(node->Children.size());
  for (const auto& [entry, child] : node->Children) names.push_back(entry);
  return names;
}

}  // namespace kelpo::main
