/*
 * Turns a repository and one of its builds into a status document with a single project, written
 * as XML. NewCC chooses the activity, status, label and time from the build, and Marshal writes
 * them out as attributes.
 */
#include "ccmenu/ccmenu.h"

#include <fmt/format.h>

#include <ctime>
#include <string_view>

#include "platform/encoding/markup.h"

namespace kelpo::ccmenu {

namespace {

// Only the value is escaped; the name goes out as it is.
void appendAttr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  platform::encoding::AppendXMLAttrEscaped(out, value);
  out += '"';
}

}  // namespace

std::string FormatRFC3339Local(int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  tzset();  // follow the TZ the process runs under
  // A time that cannot be broken down into a calendar date gives an empty string.
  if (localtime_r(&t, &tm) == nullptr) return "";
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900LL,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is split off first so that the divisions work on a positive number: -12600 seconds
  // gives 210 minutes, written as "-03:30".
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

  // Pending and running builds keep the values above and get no time. Otherwise the time is the
  // build's start, and a status not matched below stays unknown.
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
  // Without a project the result is an empty Projects element.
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
