/*
 * Splits the bytes of a descriptor into lines, refilling one buffer with read() whenever it runs
 * empty. What follows a line end stays between start_ and end_ for the next call, so one reader
 * must serve all reads of a descriptor.
 */
#include "internal/console/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/text/strings.h"

namespace quorvane::console {

// A size of 0 becomes 1, since a read of zero bytes returns 0 and would pass for the end of input.
LineReader::LineReader(int fd, std::size_t buffer_size, std::size_t max_line)
    : fd_(fd), buf_(buffer_size == 0 ? 1 : buffer_size), max_line_(max_line) {}

Line LineReader::ReadLine() {
  std::string text;
  std::size_t length = 0;  // of the line so far, also of what a too long line dropped
  auto take = [&](const char* begin, std::size_t n) {
    length += n;
    if (length > max_line_) {
      // Swapping frees the storage, which clear() would keep; length goes on growing, so later
      // pieces are dropped too.
      std::string().swap(text);
    } else {
      text.append(begin, n);
    }
  };
  auto answer = [&](std::optional<errors::Error> error) {
    return Line{length > max_line_ ? std::string() : std::string(text::TrimSpace(text)), std::move(error)};
  };
  for (;;) {
    if (start_ < end_) {
      const char* begin = buf_.data() + start_;
      const void* nl = std::memchr(begin, '\n', end_ - start_);
      if (nl != nullptr) {
        const std::size_t len = static_cast<const char*>(nl) - begin + 1;
        take(begin, len);
        start_ += len;
        return answer(std::nullopt);
      }
      take(begin, end_ - start_);
      start_ = end_ = 0;
    }
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) {
      // A signal interrupted the read before any byte came; text so far is kept.
      continue;
    }
    if (n < 0) {
      return answer(errors::PathError("read", "standard input", errno));
    }
    if (n == 0) {
      return answer(errors::Typed(EndOfInput{}, "end of input"));
    }
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
}

}  // namespace quorvane::console
