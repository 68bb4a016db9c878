// The byte streams of container output, the platform's own: the Docker client hands out a
// ReadCloser for a container's log stream, the runner collects it into a StringWriter, the
// live-log stream writes it out as server-sent events, the datastore keeps it as a blob.
#pragma once

#include "platform/io/io.h"

namespace kelpo::docker {

using Reader = platform::io::Reader;
using Writer = platform::io::Writer;
using ReadCloser = platform::io::ReadCloser;
using StringReader = platform::io::StringReader;
using StringWriter = platform::io::StringWriter;

}  // namespace kelpo::docker
