#include "internal/console/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/text/strings.h"

namespace quorvane::console {
LineReader::LineReader(int fd, std::size_t buffer_size) : fd_(fd), buf_(buffer_size == 0 ? 1 : buffer_size) {}

Line LineReader::ReadLine() {
  std::string text;
  for (;;) {
    if (start_ < end_) {
      const char* begin = buf_.data() + start_;
      const void* nl = std::memchr(begin, '\n', end_ - start_);
      if (nl != nullptr) {
        const std::size_t len = static_cast<const char*>(nl) - begin + 1;
        text.append(begin, len);
        start_ += len;
        return Line{std::string(text::TrimSpace(text)), std::nullopt};
      }
      text.append(begin, end_ - start_);
      start_ = end_ = 0;
    }
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Line{std::string(text::TrimSpace(text)), errors::PathError("read", "standard input", errno)};
    }
    if (n == 0) {
      return Line{std::string(text::TrimSpace(text)), errors::Typed(EndOfInput{}, "end of input")};
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
}

}  // namespace quorvane::console
