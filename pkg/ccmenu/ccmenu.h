// The CCTray project-status feed ("cc.xml") that desktop build monitors read: one project per
// repository, describing its newest build.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "types/types.h"

namespace kelpo::ccmenu {

inline constexpr const char* ActivityBuilding = "Building";
inline constexpr const char* ActivitySleeping = "Sleeping";
inline constexpr const char* StatusSuccess = "Success";
inline constexpr const char* StatusFailure = "Failure";
inline constexpr const char* StatusException = "Exception";
inline constexpr const char* StatusUnknown = "Unknown";

// The element "Project"; every attribute is always written, an empty one as "".
struct CCProject {
  std::string Name;             // owner "/" name
  std::string Activity;         // "Building" or "Sleeping"
  std::string LastBuildStatus;  // "Success", "Failure", "Exception" or "Unknown"
  std::string LastBuildLabel;   // the build number, or "Unknown"
  std::string LastBuildTime;    // RFC 3339 in local time, or empty
  std::string WebURL;           // the repository's page address
};

// The element "Projects" holding one project.
struct CCProjects {
  std::shared_ptr<CCProject> Project;
};

// The feed for a repository whose newest build is build. A pending or running build reports
// activity "Building" with no label and no time; any other reports "Sleeping" with its number
// and start time.
std::shared_ptr<CCProjects> NewCC(const types::Repo& repo, const types::Build& build);

// The XML document: the element alone, no declaration and no line breaks, attributes in the
// order of the fields above.
std::string Marshal(const CCProjects& projects);

// Unix seconds as RFC 3339 with whole seconds in the process's local time zone ("Z" when its
// offset then is zero, "+hh:mm"/"-hh:mm" otherwise).
std::string FormatRFC3339Local(int64_t unix_seconds);

}  // namespace kelpo::ccmenu
