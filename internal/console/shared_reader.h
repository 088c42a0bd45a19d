// One reader of a descriptor for several askers, any of whom may stop waiting.
//
// A program's prompts and a background wait for Enter (the manual DNS step) read the same standard input.
// A plain blocking read cannot be taken back: once started, the next line would go to a waiter that no
// longer cares. Here one reader thread does the reading, and only while someone asks; it hands each line
// to whoever is asking when the line is complete. A line that nobody claims waits for the next asker, and
// once the input has ended every later asker gets the end at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>

#include "internal/console/line_reader.h"

namespace quorvane::console {

class SharedLineReader {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  explicit SharedLineReader(int fd, std::size_t buffer_size = LineReader::kBufferSize);
  // Dropping the reader never blocks: a read in progress finishes on its own thread and its line is lost.
  ~SharedLineReader();
  SharedLineReader(const SharedLineReader&) = delete;
  SharedLineReader& operator=(const SharedLineReader&) = delete;

  // ReadLine waits for the next line (or the end of the input, or a read error).
  Line ReadLine();
  // ReadLine gives the next line, or none when `stop` is requested or `deadline` passes first. A caller
  // that gave up has withdrawn: the line that comes later goes to the next asker.
  std::optional<Line> ReadLine(std::stop_token stop, std::optional<Deadline> deadline = std::nullopt);

 private:
  struct Core;
  // ReadWhileAsked is the reader thread.
  static void ReadWhileAsked(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace quorvane::console
