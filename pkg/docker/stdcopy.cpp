#include "docker/stdcopy.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

namespace kelpo::docker {

namespace {
constexpr std::size_t kHeaderLen = 8;
constexpr std::size_t kStartBufLen = 32 * 1024 + 1 + kHeaderLen;  // 32777
// Frames up to this size are held whole and handed over in one write. A header can announce
// up to 4 GiB, so a larger frame is passed through in pieces as its bytes arrive: what the
// header claims never decides how much memory is taken.
constexpr std::size_t kWholeFrameMax = std::size_t{1} << 20;
}  // namespace

Result<int64_t> StdCopy(Writer& stdout_dst, Writer& stderr_dst, Reader& src) {
  // Not value-initialised: a large frame's buffer is only touched where bytes arrive.
  std::unique_ptr<char[]> buf(new char[kStartBufLen]);
  std::size_t cap = kStartBufLen;
  // Buffered bytes are [start, end). A consumed frame only advances start; the bytes after it
  // move to the front once, when more must be read, rather than after every frame, which
  // would copy a buffer full of small frames once per frame.
  std::size_t start = 0;
  std::size_t end = 0;
  int64_t written = 0;

  // Reads until `want` bytes are buffered. False at the source's end with fewer buffered.
  auto fill = [&](std::size_t want) -> Result<bool> {
    while (end - start < want) {
      if (start > 0) {
        std::memmove(buf.get(), buf.get() + start, end - start);
        end -= start;
        start = 0;
      }
      auto n = src.Read(std::span<char>(buf.get() + end, cap - end));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return false;
      end += *n;
    }
    return true;
  };

  auto put = [&](Writer& dst, std::string_view bytes) -> Status {
    auto nw = dst.Write(bytes);
    if (!nw) return std::unexpected(nw.error());
    if (*nw < bytes.size()) return std::unexpected(ErrShortWrite);
    written += static_cast<int64_t>(bytes.size());
    return {};
  };

  for (;;) {
    // Every frame already buffered whole, without a read between them: most output comes in
    // small frames, many to a read. The positions are plain locals here, which stay in
    // registers across the writes (the lambdas above hold references to the others).
    {
      const char* const base = buf.get();
      const char* p = base + start;
      const char* const e = base + end;
      int64_t done = 0;
      Status failed;
      while (static_cast<std::size_t>(e - p) >= kHeaderLen) {
        const auto* h = reinterpret_cast<const unsigned char*>(p);
        const unsigned char stream = h[0];
        if (stream > 2) {
          failed = std::unexpected(ErrInvalidStdHeader);
          break;
        }
        const std::size_t frame = (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) |
                                  (std::size_t{h[6]} << 8) | std::size_t{h[7]};
        if (frame > static_cast<std::size_t>(e - p) - kHeaderLen) break;
        auto nw =
            (stream == 2 ? stderr_dst : stdout_dst).Write(std::string_view(p + kHeaderLen, frame));
        if (!nw) {
          failed = std::unexpected(nw.error());
          break;
        }
        if (*nw < frame) {
          failed = std::unexpected(ErrShortWrite);
          break;
        }
        done += static_cast<int64_t>(frame);
        p += frame + kHeaderLen;
      }
      written += done;
      start = static_cast<std::size_t>(p - base);
      if (!failed) return std::unexpected(failed.error());
    }
    if (start == end) start = end = 0;

    auto have_header = fill(kHeaderLen);
    if (!have_header) return std::unexpected(have_header.error());
    if (!*have_header) return written;

    const auto* h = reinterpret_cast<const unsigned char*>(buf.get() + start);
    Writer* dst = nullptr;
    switch (h[0]) {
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
    const std::size_t frame = (std::size_t{h[4]} << 24) | (std::size_t{h[5]} << 16) |
                              (std::size_t{h[6]} << 8) | std::size_t{h[7]};

    if (frame > kWholeFrameMax) {
      // In pieces: whatever of the payload is buffered, then each read as it comes. The
      // pieces written before the source ends stay written.
      start += kHeaderLen;
      std::size_t left = frame;
      while (left > 0) {
        if (start == end) {
          start = end = 0;
          auto n = src.Read(std::span<char>(buf.get(), cap));
          if (!n) return std::unexpected(n.error());
          if (*n == 0) return written;
          end = *n;
        }
        const std::size_t piece = std::min(left, end - start);
        if (auto st = put(*dst, std::string_view(buf.get() + start, piece)); !st) {
          return std::unexpected(st.error());
        }
        left -= piece;
        start += piece;
      }
      if (start == end) start = end = 0;
      continue;
    }

    if (frame + kHeaderLen > cap) {
      std::unique_ptr<char[]> grown(new char[frame + kHeaderLen + 1]);
      std::memcpy(grown.get(), buf.get() + start, end - start);
      buf = std::move(grown);
      cap = frame + kHeaderLen + 1;
      end -= start;
      start = 0;
    }

    auto have_frame = fill(frame + kHeaderLen);
    if (!have_frame) return std::unexpected(have_frame.error());
    if (!*have_frame) return written;

    if (auto st = put(*dst, std::string_view(buf.get() + start + kHeaderLen, frame)); !st) {
      return std::unexpected(st.error());
    }
    start += frame + kHeaderLen;
    if (start == end) start = end = 0;
  }
}

}  // namespace kelpo::docker
