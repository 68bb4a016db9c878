/*
 * Answers requests under a URL prefix from a pluggable file system, a function that takes a rooted
 * path and returns a FileEntry by value. FileServer turns the URL into such a path, settles the
 * redirects that give a file or folder one address, and hands the entry to the content, listing or
 * error answer. A lookup failure travels as the entry's kind until it becomes a status. The asset
 * file system reports one time fixed at process start, while the disk one reads anew at each call.
 */
#include "static_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "bindata.h"
#include "platform/encoding/httpdate.h"
#include "platform/encoding/markup.h"
#include "platform/encoding/percent.h"
#include "platform/encoding/text.h"
#include "platform/http/path.h"

namespace kelpo::main {

namespace {

constexpr std::string_view kAssetRoot = "cmd/kelpo-server/static";

// The built-in files carry no time of their own that a browser could use; they report the
// moment the process started, which changes exactly when the executable (and so the files) may.
const int64_t kProcessStart = static_cast<int64_t>(std::time(nullptr));

using platform::encoding::HTMLEscape;
using platform::encoding::HTTPDate;
using platform::encoding::ParseHTTPDate;

// A guess from the first bytes when the name says nothing.
std::string sniff(std::string_view data) {
  // Looks at no more than 512 bytes. The 14 characters kept after leading white space are just
  // enough for the longest prefix tested, "<!doctype html"; lower-casing makes the test blind to
  // case.
  std::string_view head = data.substr(0, 512);
  size_t i = head.find_first_not_of(" \t\r\n\f");
  std::string start =
      i == std::string_view::npos ? "" : platform::encoding::ToLower(head.substr(i, 14));
  if (start.starts_with("<!doctype html") || start.starts_with("<html") ||
      start.starts_with("<head") || start.starts_with("<body")) {
    return "text/html; charset=utf-8";
  }
  // unsigned char matters: as a signed char, a byte from 0x80 up would be negative and fall below
  // 0x20, and UTF-8 text would be taken for binary. Empty data has no such byte and ends as plain
  // text.
  for (unsigned char ch : head) {
    if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f' && ch != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

struct Range {
  int64_t start = 0, length = 0;
};

// Parses a Range header against size. Returns false for a header that cannot be satisfied;
// ranges stays empty when the header asks for nothing usable (serve the whole file).
bool parseRanges(std::string_view header, int64_t size, std::vector<Range>& ranges) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return false;
  header.remove_prefix(kPrefix.size());
  bool overlap = false;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view part = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.empty()) continue;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return false;
    std::string first(part.substr(0, dash)), last(part.substr(dash + 1));
    auto digits = [](const std::string& s) {
      // At most 18 digits fit in an int64_t, so stoll below can't overflow and throw. Signs and
      // inner spaces are refused.
      return !s.empty() && s.size() < 19 &&
             std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    };
    Range r;
    if (first.empty()) {
      if (!digits(last)) return false;
      int64_t n = std::stoll(last);
      if (n == 0) continue;
      // A suffix counts from the end: with size 10, "-3" gives start 7 and length 3, and "-50" is
      // cut to the whole file.
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      if (!digits(first)) return false;
      int64_t a = std::stoll(first);
      if (a >= size) continue;  // no overlap with this range
      int64_t b = size - 1;
      if (!last.empty()) {
        if (!digits(last)) return false;
        // The end is inclusive and cut to the last byte: with size 10, "4-99" gives b = 9 and
        // length 6. An end before the start, as in "5-2", refuses the whole header.
        b = std::min<int64_t>(std::stoll(last), size - 1);
        if (b < a) return false;
      }
      r.start = a;
      r.length = b - a + 1;
    }
    overlap = true;
    ranges.push_back(r);
  }
  return overlap;
}

void notFound(http::Context& c) { c.Text(404, "404 page not found\n"); }

void failure(http::Context& c, FileEntry::Kind kind) {
  if (kind == FileEntry::Kind::kForbidden) {
    c.Text(403, "403 Forbidden\n");
  } else if (kind == FileEntry::Kind::kFailed) {
    c.Text(500, "500 Internal Server Error\n");
  } else {
    notFound(c);
  }
}

// Answers 304 or 412 when the request's conditions say so; true when it answered.
bool checkConditions(http::Context& c, int64_t mod_time) {
  if (mod_time == 0) return false;
  const auto& req = c.Req();
  if (auto ius = req.Header().Lookup("If-Unmodified-Since")) {
    // An unreadable date is ignored, as if the header weren't sent. Both sides are whole seconds,
    // and a file changed in the very second named still passes.
    if (auto t = ParseHTTPDate(*ius); t && mod_time > *t) {
      c.SetStatus(412);
      return true;
    }
  }
  // If-None-Match takes precedence over If-Modified-Since in HTTP. No entity tags are compared
  // here, so its mere presence rules out the 304.
  if ((req.Method() == "GET" || req.Method() == "HEAD") && !req.Header().Has("If-None-Match")) {
    if (auto ims = req.Header().Lookup("If-Modified-Since")) {
      if (auto t = ParseHTTPDate(*ims); t && mod_time <= *t) {
        c.SetHeader("Last-Modified", HTTPDate(mod_time));
        c.SetStatus(304);
        return true;
      }
    }
  }
  return false;
}

void serveContent(http::Context& c, const std::string& name, const FileEntry& file) {
  // Set before the conditions are checked, so that a 304 or 412 carries it too.
  if (file.mod_time != 0) c.SetHeader("Last-Modified", HTTPDate(file.mod_time));
  if (checkConditions(c, file.mod_time)) return;
  std::string type = TypeByExtension(name);
  if (type.empty()) type = sniff(file.data);
  c.SetHeader("Accept-Ranges", "bytes");

  const int64_t size = static_cast<int64_t>(file.data.size());
  auto range = c.Req().Header().Lookup("Range");
  // A range applies only while the file is the one the client saw (If-Range).
  if (range && file.mod_time != 0) {
    if (auto if_range = c.Req().Header().Lookup("If-Range")) {
      // The comparison is of text, so the client must send back the exact Last-Modified string; an
      // entity tag or another date drops the range and the whole file goes out.
      if (*if_range != HTTPDate(file.mod_time)) range.reset();
    }
  }
  if (range) {
    std::vector<Range> ranges;
    if (!parseRanges(*range, size, ranges)) {
      c.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      c.Text(416, "invalid range: failed to overlap\n");
      return;
    }
    // One range is answered with that part; several (rare from browsers) with the whole file.
    if (ranges.size() == 1) {
      const Range& r = ranges.front();
      // Both ends are inclusive: start 4 and length 6 of 10 bytes give "bytes 4-9/10".
      c.SetHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                       std::to_string(r.start + r.length - 1) + "/" +
                                       std::to_string(size));
      c.Data(206, type, file.data.substr(r.start, r.length));
      return;
    }
  }
  c.Data(200, type, file.data);
}

void serveListing(http::Context& c, FileEntry dir) {
  if (checkConditions(c, dir.mod_time)) return;
  if (dir.mod_time != 0) c.SetHeader("Last-Modified", HTTPDate(dir.mod_time));
  // Directory reads come in no fixed order, so the names are sorted to keep the listing stable.
  std::sort(dir.names.begin(), dir.names.end());
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& name : dir.names) {
    std::string href = platform::encoding::PathEscape(name);
    // A name like "a:b" would read as a scheme.
    if (href.find(':') != std::string::npos) href.insert(0, "./");
    body += "<a href=\"" + HTMLEscape(href) + "\">" + HTMLEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  c.Data(200, "text/html; charset=utf-8", std::move(body));
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

std::string TypeByExtension(std::string_view name) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kTypes = {
      {".css", "text/css; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder name: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = platform::encoding::ToLower(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return {};
}

FileSystem AssetFileSystem() {
  return [](const std::string& path) {
    FileEntry entry;
    std::string name(kAssetRoot);
    if (path != "/") name += path;
    if (auto bytes = Asset(name)) {
      entry.kind = FileEntry::Kind::kFile;
      entry.data = std::move(*bytes);
      entry.mod_time = kProcessStart;
      return entry;
    }
    auto names = AssetDir(name);
    if (!names) return entry;  // missing
    entry.kind = FileEntry::Kind::kDir;
    entry.mod_time = kProcessStart;
    for (auto& child : *names) {
      // A child that can itself be listed is a folder, and gets the trailing "/" that
      // FileEntry::names promises.
      bool dir = static_cast<bool>(AssetDir(name + "/" + child));
      entry.names.push_back(dir ? child + "/" : child);
    }
    return entry;
  };
}

FileSystem DirFileSystem(std::string root) {
  return [root = std::move(root)](const std::string& path) {
    FileEntry entry;
    const std::string full = root + path;
    auto fail = [&entry](int err) {
      // A path that runs through a plain file (ENOTDIR) counts as missing, so an overlay tries its
      // fallback; errors other than these and the permission ones become a 500.
      entry.kind = (err == ENOENT || err == ENOTDIR) ? FileEntry::Kind::kMissing
                   : (err == EACCES || err == EPERM) ? FileEntry::Kind::kForbidden
                                                     : FileEntry::Kind::kFailed;
      return entry;
    };
    struct stat st {};
    if (::stat(full.c_str(), &st) != 0) return fail(errno);
    entry.mod_time = static_cast<int64_t>(st.st_mtime);
    if (S_ISDIR(st.st_mode)) {
      DIR* dir = ::opendir(full.c_str());
      if (!dir) return fail(errno);
      while (dirent* e = ::readdir(dir)) {
        std::string child = e->d_name;
        if (child == "." || child == "..") continue;
        struct stat cst {};
        // stat follows links, so a link to a folder is listed as a folder. A child whose stat
        // fails, such as a dangling link, stays listed under its plain name.
        bool is_dir = ::stat((full + "/" + child).c_str(), &cst) == 0 && S_ISDIR(cst.st_mode);
        entry.names.push_back(is_dir ? child + "/" : child);
      }
      ::closedir(dir);
      entry.kind = FileEntry::Kind::kDir;
      return entry;
    }
    // Devices, sockets and pipes end as a 403 without being opened; opening a pipe could block the
    // request.
    if (!S_ISREG(st.st_mode)) return fail(EACCES);
    std::ifstream in(full, std::ios::binary);
    if (!in) return fail(errno ? errno : EACCES);
    std::ostringstream s;
    s << in.rdbuf();
    entry.data = s.str();
    entry.kind = FileEntry::Kind::kFile;
    return entry;
  };
}

FileSystem OverlayFileSystem(FileSystem first, FileSystem fallback) {
  return [first = std::move(first), fallback = std::move(fallback)](const std::string& path) {
    FileEntry entry = first(path);
    // Just kMissing falls through: a forbidden or failed entry of the first hides the fallback's.
    // A folder found in the first comes back with its own names, so a listing isn't a merge of the
    // two.
    if (entry.kind != FileEntry::Kind::kMissing) return entry;
    return fallback(path);
  };
}

http::HandlerFunc FileServer(FileSystem fs, std::string prefix) {
  return [fs = std::move(fs), prefix = std::move(prefix)](http::Context& c) {
    const std::string& url = c.Req().Path();
    if (!url.starts_with(prefix)) {
      notFound(c);
      return;
    }
    std::string rest = url.substr(prefix.size());
    if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
    const std::string path = http::CleanPath(rest);

    // A folder's page is served at the folder's own address.
    if (url.ends_with("/index.html")) {
      // Decided from the URL alone, before any lookup, so it also applies where no such file
      // exists.
      c.Redirect(301, "./");
      return;
    }
    FileEntry entry = fs(path);
    if (entry.kind != FileEntry::Kind::kFile && entry.kind != FileEntry::Kind::kDir) {
      failure(c, entry.kind);
      return;
    }
    if (entry.kind == FileEntry::Kind::kDir) {
      if (!url.ends_with('/')) {
        // Relative links in a page resolve against its address, so a folder needs its slash: from
        // "/static/scripts" the target "scripts/" leads to "/static/scripts/".
        c.Redirect(301, baseName(url) + "/");
        return;
      }
      const std::string index = path == "/" ? "/index.html" : path + "/index.html";
      // The index goes through fs again, so with an overlay a folder on disk without index.html
      // can still show the fallback's.
      FileEntry page = fs(index);
      if (page.kind == FileEntry::Kind::kFile) {
        serveContent(c, index, page);
      } else {
        serveListing(c, std::move(entry));
      }
      return;
    }
    if (url.ends_with('/')) {
      // A file has the opposite rule: "/static/app.js/" is sent to "../app.js", which resolves to
      // "/static/app.js".
      c.Redirect(301, "../" + baseName(url));
      return;
    }
    serveContent(c, path, entry);
  };
}

}  // namespace kelpo::main
