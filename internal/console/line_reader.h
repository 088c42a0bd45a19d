// Lines read from a descriptor through a buffer of one's own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace quorvane::console {

// EndOfInput is the detail of a read that met the end of the input.
struct EndOfInput {};

// Line is one answer: the text (trimmed of white space at both ends) and, when the read failed (the end of
// input included), the error together with whatever was read before it.
struct Line {
  std::string text;
  std::optional<errors::Error> error;
  bool ok() const { return !error.has_value(); }
};

// LineReader reads lines from a descriptor through a buffer of its own.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;
  // The longest line an answer may be, its line end included; a longer one is read to its end and answers
  // empty, so that no input holds more than this in memory.
  static constexpr std::size_t kMaxLineSize = 65536;
  explicit LineReader(int fd, std::size_t buffer_size = kBufferSize, std::size_t max_line = kMaxLineSize);
  // ReadLine reads up to and including the next "\n".
  Line ReadLine();

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t max_line_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

}  // namespace quorvane::console
