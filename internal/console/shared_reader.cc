#include "internal/console/shared_reader.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvane::console {

struct SharedLineReader::Core {
  Core(int fd, std::size_t buffer_size) : reader(fd, buffer_size) {}

  std::mutex mu;
  std::condition_variable_any cv;
  LineReader reader;                   // touched by the reader thread alone
  std::deque<Line> ready;              // complete lines that no asker has taken yet
  std::optional<errors::Error> ended;  // the end of the input or a read error, once met
  std::size_t askers = 0;
  bool started = false;
  bool retired = false;  // the owner is gone: read nothing more, hand nothing out
};

// The reader thread reads a line whenever more askers wait than lines are ready, and
// ends at the end of the input or when its reader is dropped. Its share of the core keeps it alive even
// while a read outlasts the reader.
void SharedLineReader::ReadWhileAsked(std::shared_ptr<Core> core) {
  std::unique_lock lock(core->mu);
  for (;;) {
    core->cv.wait(lock, [&] { return core->retired || core->askers > core->ready.size(); });
    if (core->retired) {
      return;
    }
    lock.unlock();
    Line line = core->reader.ReadLine();
    lock.lock();
    if (core->retired) {
      return;
    }
    const bool last = !line.ok();
    if (last) {
      core->ended = *line.error;
    }
    core->ready.push_back(std::move(line));
    core->cv.notify_all();
    if (last) {
      return;
    }
  }
}

SharedLineReader::SharedLineReader(int fd, std::size_t buffer_size)
    : core_(std::make_shared<Core>(fd, buffer_size)) {}

SharedLineReader::~SharedLineReader() {
  std::lock_guard lock(core_->mu);
  core_->retired = true;
  core_->cv.notify_all();
}

Line SharedLineReader::ReadLine() { return *ReadLine(std::stop_token()); }

std::optional<Line> SharedLineReader::ReadLine(std::stop_token stop, std::optional<Deadline> deadline) {
  Core& core = *core_;
  std::unique_lock lock(core.mu);
  if (!core.started && !core.ended) {
    core.started = true;
    try {
      std::thread(ReadWhileAsked, core_).detach();
    } catch (const std::system_error& e) {
      core.ended = errors::Newf("reading standard input: %s", e.what());
    }
  }
  ++core.askers;
  core.cv.notify_all();
  const auto answered = [&] { return !core.ready.empty() || core.ended.has_value(); };
  const bool got = deadline ? core.cv.wait_until(lock, stop, *deadline, answered) : core.cv.wait(lock, stop, answered);
  --core.askers;
  if (!got) {
    return std::nullopt;
  }
  if (core.ready.empty()) {
    return Line{"", core.ended};
  }
  Line line = std::move(core.ready.front());
  core.ready.pop_front();
  return line;
}

}  // namespace quorvane::console
