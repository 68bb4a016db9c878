// The repository feeds for outside tools: an SVG status badge of the latest build of a branch
// and a CCTray project feed ("cc.xml") of the newest build. Both answer every caller who names
// a registered repository, private ones included, so badges can be embedded in pages that
// anonymous visitors see.
#pragma once

#include <string_view>

#include "platform/http/context.h"

namespace kelpo::server {

namespace http = kelpo::platform::http;

// The five badges, written unchanged.
inline constexpr std::string_view badgeSuccess =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="91" height="20">)~"
    R"~(<linearGradient id="a" x2="0" y2="100%">)~"
    R"~(<stop offset="0" stop-color="#bbb" stop-opacity=".1"/>)~"
    R"~(<stop offset="1" stop-opacity=".1"/></linearGradient>)~"
    R"~(<rect rx="3" width="91" height="20" fill="#555"/>)~"
    R"~(<rect rx="3" x="37" width="54" height="20" fill="#4c1"/>)~"
    R"~(<path fill="#4c1" d="M37 0h4v20h-4z"/>)~"
    R"~(<rect rx="3" width="91" height="20" fill="url(#a)"/>)~"
    R"~(<g fill="#fff" text-anchor="middle" )~"
    R"~(font-family="DejaVu Sans,Verdana,Geneva,sans-serif" font-size="11">)~"
    R"~(<text x="19.5" y="15" fill="#010101" fill-opacity=".3">build</text>)~"
    R"~(<text x="19.5" y="14">build</text>)~"
    R"~(<text x="63" y="15" fill="#010101" fill-opacity=".3">success</text>)~"
    R"~(<text x="63" y="14">success</text></g></svg>)~";
inline constexpr std::string_view badgeStarted =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="87" height="20">)~"
    R"~(<linearGradient id="a" x2="0" y2="100%">)~"
    R"~(<stop offset="0" stop-color="#bbb" stop-opacity=".1"/>)~"
    R"~(<stop offset="1" stop-opacity=".1"/></linearGradient>)~"
    R"~(<rect rx="3" width="87" height="20" fill="#555"/>)~"
    R"~(<rect rx="3" x="37" width="50" height="20" fill="#dfb317"/>)~"
    R"~(<path fill="#dfb317" d="M37 0h4v20h-4z"/>)~"
    R"~(<rect rx="3" width="87" height="20" fill="url(#a)"/>)~"
    R"~(<g fill="#fff" text-anchor="middle" )~"
    R"~(font-family="DejaVu Sans,Verdana,Geneva,sans-serif" font-size="11">)~"
    R"~(<text x="19.5" y="15" fill="#010101" fill-opacity=".3">build</text>)~"
    R"~(<text x="19.5" y="14">build</text>)~"
    R"~(<text x="61" y="15" fill="#010101" fill-opacity=".3">started</text>)~"
    R"~(<text x="61" y="14">started</text></g></svg>)~";
inline constexpr std::string_view badgeFailure =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="83" height="20">)~"
    R"~(<linearGradient id="a" x2="0" y2="100%">)~"
    R"~(<stop offset="0" stop-color="#bbb" stop-opacity=".1"/>)~"
    R"~(<stop offset="1" stop-opacity=".1"/></linearGradient>)~"
    R"~(<rect rx="3" width="83" height="20" fill="#555"/>)~"
    R"~(<rect rx="3" x="37" width="46" height="20" fill="#e05d44"/>)~"
    R"~(<path fill="#e05d44" d="M37 0h4v20h-4z"/>)~"
    R"~(<rect rx="3" width="83" height="20" fill="url(#a)"/>)~"
    R"~(<g fill="#fff" text-anchor="middle" )~"
    R"~(font-family="DejaVu Sans,Verdana,Geneva,sans-serif" font-size="11">)~"
    R"~(<text x="19.5" y="15" fill="#010101" fill-opacity=".3">build</text>)~"
    R"~(<text x="19.5" y="14">build</text>)~"
    R"~(<text x="59" y="15" fill="#010101" fill-opacity=".3">failure</text>)~"
    R"~(<text x="59" y="14">failure</text></g></svg>)~";
inline constexpr std::string_view badgeError =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="76" height="20">)~"
    R"~(<linearGradient id="a" x2="0" y2="100%">)~"
    R"~(<stop offset="0" stop-color="#bbb" stop-opacity=".1"/>)~"
    R"~(<stop offset="1" stop-opacity=".1"/></linearGradient>)~"
    R"~(<rect rx="3" width="76" height="20" fill="#555"/>)~"
    R"~(<rect rx="3" x="37" width="39" height="20" fill="#9f9f9f"/>)~"
    R"~(<path fill="#9f9f9f" d="M37 0h4v20h-4z"/>)~"
    R"~(<rect rx="3" width="76" height="20" fill="url(#a)"/>)~"
    R"~(<g fill="#fff" text-anchor="middle" )~"
    R"~(font-family="DejaVu Sans,Verdana,Geneva,sans-serif" font-size="11">)~"
    R"~(<text x="19.5" y="15" fill="#010101" fill-opacity=".3">build</text>)~"
    R"~(<text x="19.5" y="14">build</text>)~"
    R"~(<text x="55.5" y="15" fill="#010101" fill-opacity=".3">error</text>)~"
    R"~(<text x="55.5" y="14">error</text></g></svg>)~";
inline constexpr std::string_view badgeNone =
    R"~(<svg xmlns="http://www.w3.org/2000/svg" width="75" height="20">)~"
    R"~(<linearGradient id="a" x2="0" y2="100%">)~"
    R"~(<stop offset="0" stop-color="#bbb" stop-opacity=".1"/>)~"
    R"~(<stop offset="1" stop-opacity=".1"/></linearGradient>)~"
    R"~(<rect rx="3" width="75" height="20" fill="#555"/>)~"
    R"~(<rect rx="3" x="37" width="38" height="20" fill="#9f9f9f"/>)~"
    R"~(<path fill="#9f9f9f" d="M37 0h4v20h-4z"/>)~"
    R"~(<rect rx="3" width="75" height="20" fill="url(#a)"/>)~"
    R"~(<g fill="#fff" text-anchor="middle" )~"
    R"~(font-family="DejaVu Sans,Verdana,Geneva,sans-serif" font-size="11">)~"
    R"~(<text x="19.5" y="15" fill="#010101" fill-opacity=".3">build</text>)~"
    R"~(<text x="19.5" y="14">build</text>)~"
    R"~(<text x="55" y="15" fill="#010101" fill-opacity=".3">none</text>)~"
    R"~(<text x="55" y="14">none</text></g></svg>)~";

// GET /api/badges/:owner/:name/status.svg: 200 with the badge of the latest build of the
// branch named by the query value "branch" (the default branch when empty); the "none" badge
// when that branch has no build.
void GetBadge(http::Context& c);
// GET /api/badges/:owner/:name/cc.xml: 200 with the CCTray feed of the newest build; 404 with
// an empty body when the repository has none.
void GetCC(http::Context& c);

}  // namespace kelpo::server
