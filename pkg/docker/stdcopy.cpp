#include "docker/stdcopy.h"

#include <cstring>
#include <memory>
#include <string_view>

namespace kelpo::docker {

namespace {
constexpr std::size_t kHeaderLen = 8;
constexpr std::size_t kStartBufLen = 32 * 1024 + 1 + kHeaderLen;  // 32777
}  // namespace

Result<int64_t> StdCopy(Writer& stdout_dst, Writer& stderr_dst, Reader& src) {
  // Not value-initialised: a large frame's buffer is only touched where bytes arrive.
  std::unique_ptr<char[]> buf(new char[kStartBufLen]);
  std::size_t cap = kStartBufLen;
  std::size_t nr = 0;  // buffered bytes
  int64_t written = 0;

  // Reads until `want` bytes are buffered. False at the source's end with fewer buffered.
  auto fill = [&](std::size_t want) -> Result<bool> {
    while (nr < want) {
      auto n = src.Read(std::span<char>(buf.get() + nr, cap - nr));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return false;
      nr += *n;
    }
    return true;
  };

  for (;;) {
    auto have_header = fill(kHeaderLen);
    if (!have_header) return std::unexpected(have_header.error());
    if (!*have_header) return written;

    Writer* dst = nullptr;
    switch (static_cast<unsigned char>(buf[0])) {
      case 0:  // standard input frames go with standard output
      case 1:
        dst = &stdout_dst;
        break;
      case 2:
        dst = &stderr_dst;
        break;
      default:
        return std::unexpected(ErrInvalidStdHeader);
    }

    const auto* h = reinterpret_cast<const unsigned char*>(buf.get());
    const std::size_t frame = (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) |
                              (std::size_t{h[6]} << 8) | std::size_t{h[7]};
    if (frame + kHeaderLen > cap) {
      std::unique_ptr<char[]> grown(new char[frame + kHeaderLen + 1]);
      std::memcpy(grown.get(), buf.get(), nr);
      buf = std::move(grown);
      cap = frame + kHeaderLen + 1;
    }

    auto have_frame = fill(frame + kHeaderLen);
    if (!have_frame) return std::unexpected(have_frame.error());
    if (!*have_frame) return written;

    auto nw = dst->Write(std::string_view(buf.get() + kHeaderLen, frame));
    if (!nw) return std::unexpected(nw.error());
    if (*nw < frame) return std::unexpected(ErrShortWrite);
    written += static_cast<int64_t>(frame);

    const std::size_t used = frame + kHeaderLen;
    if (nr > used) std::memmove(buf.get(), buf.get() + used, nr - used);
    nr -= used;
  }
}

}  // namespace kelpo::docker
