// Splits Docker's multiplexed container output (frames of an 8-byte header and a payload)
// back into standard output and standard error.
#pragma once

#include <cstdint>

#include "docker/io.h"
#include "platform/error/error.h"

namespace kelpo::docker {

inline const Error ErrInvalidStdHeader{"Unrecognized input header"};
inline const Error ErrShortWrite{"short write"};

// Copies every complete frame's payload, in one write per frame, to stdout_dst (stream 0 or 1)
// or stderr_dst (stream 2) and returns the number of payload bytes written. The end of the
// source ends the copy without error (an incomplete last frame is dropped). A frame larger
// than 1 MiB goes through in pieces as its bytes arrive, so the memory taken never follows
// what a header announces; of such a frame cut short, the pieces that came stay written. A read or write
// error, a short write, or an unknown stream byte (ErrInvalidStdHeader) is returned as the
// error; what was written before stays written. The source is not closed.
Result<int64_t> StdCopy(Writer& stdout_dst, Writer& stderr_dst, Reader& src);

}  // namespace kelpo::docker
