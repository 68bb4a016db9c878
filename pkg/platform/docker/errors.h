// How Engine answers become errors.
#pragma once

#include <string>

#include "platform/error/error.h"

namespace kelpo::platform::docker {

// The error for an Engine answer of status 400 or above: the Engine's message (the body's
// "message" member when the body is JSON, else the body's text without surrounding white
// space), or the status line when the body is empty. 404 is ErrorKind::NotFound.
Error EngineError(int status, const std::string& reason, const std::string& body);

}  // namespace kelpo::platform::docker
