#include "ccmenu/ccmenu.h"

#include <fmt/format.h>

#include <ctime>
#include <string_view>

namespace kelpo::ccmenu {

namespace {

bool isXMLChar(uint32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// Decodes one UTF-8 sequence at text[i]; sets len to the bytes it used (1 for a bad byte,
// which gives 0xFFFFFFFF).
uint32_t decodeRune(std::string_view text, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t n = 0;
  uint32_t r = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFFFFFF;
  }
  if (i + n > text.size()) return 0xFFFFFFFF;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFFFFFF;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFFFFFF;
  len = n;
  return r;
}

// Attribute text: markup characters and the white space that attribute normalisation would
// change become character references; what XML cannot carry becomes U+FFFD.
void appendEscaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    const uint32_t r = decodeRune(text, i, len);
    switch (r) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (r == 0xFFFFFFFF || !isXMLChar(r)) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
}

void appendAttr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  appendEscaped(out, value);
  out += '"';
}

}  // namespace

std::string FormatRFC3339Local(int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  tzset();  // follow the TZ the process runs under
  if (localtime_r(&t, &tm) == nullptr) return "";
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900LL,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out;
}

std::shared_ptr<CCProjects> NewCC(const types::Repo& repo, const types::Build& build) {
  auto project = std::make_shared<CCProject>();
  project->Name = repo.Owner + "/" + repo.Name;
  project->WebURL = repo.Self;
  project->Activity = ActivityBuilding;
  project->LastBuildStatus = StatusUnknown;
  project->LastBuildLabel = StatusUnknown;

  if (build.Status != types::StatusPending && build.Status != types::StatusRunning) {
    project->Activity = ActivitySleeping;
    project->LastBuildTime = FormatRFC3339Local(build.Started);
    project->LastBuildLabel = std::to_string(build.Number);
  }

  if (build.Status == types::StatusSuccess) {
    project->LastBuildStatus = StatusSuccess;
  } else if (build.Status == types::StatusFailure) {
    project->LastBuildStatus = StatusFailure;
  } else if (build.Status == types::StatusError || build.Status == types::StatusKilled) {
    project->LastBuildStatus = StatusException;
  }

  auto projects = std::make_shared<CCProjects>();
  projects->Project = std::move(project);
  return projects;
}

std::string Marshal(const CCProjects& projects) {
  std::string out = "<Projects>";
  if (const auto& p = projects.Project) {
    out += "<Project";
    appendAttr(out, "name", p->Name);
    appendAttr(out, "activity", p->Activity);
    appendAttr(out, "lastBuildStatus", p->LastBuildStatus);
    appendAttr(out, "lastBuildLabel", p->LastBuildLabel);
    appendAttr(out, "lastBuildTime", p->LastBuildTime);
    appendAttr(out, "webUrl", p->WebURL);
    out += "></Project>";
  }
  out += "</Projects>";
  return out;
}

}  // namespace kelpo::ccmenu
