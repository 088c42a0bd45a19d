#include "test/pause_point.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "test/testing.h"

namespace quorvane::test {

PausePoint::PausePoint(const std::filesystem::path& dir, std::string_view variable)
    : variable_(variable), path_(dir / "pause") {
  MakePipe(path_);
}

bool PausePoint::Reached(const Daemon& program) const {
  // Opened without waiting for a writer, so a program that ends first is seen to end.
  const int in = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) {
    return false;
  }
  std::string said;
  bool reached = false;
  while (!reached) {
    char buf[64];
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n > 0) {
      said.append(buf, static_cast<std::size_t>(n));
      reached = said.ends_with("paused\n");
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      break;
    }
    if (program.HasEnded()) {
      break;
    }
    pollfd p{.fd = in, .events = POLLIN, .revents = 0};
    ::poll(&p, 1, 20);
  }
  ::close(in);
  return reached;
}

void PausePoint::Release(const Daemon& program) const {
  // The program opens the pipe to read once it has said it paused; until then a writer finds no reader.
  while (!program.HasEnded()) {
    const int out = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (out >= 0) {
      ::close(out);
      return;
    }
    ::poll(nullptr, 0, 10);
  }
}

}  // namespace quorvane::test
