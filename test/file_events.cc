/*
 * Queues inotify events from construction on and drains them only when a count is asked for. Reads
 * do not block, so an empty queue ends the drain, and totals add up in counts_ across calls.
 */
#include "test/file_events.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvane::test {

FileEvents::FileEvents(const std::filesystem::path& path, std::uint32_t mask)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  EXPECT_GE(fd_, 0);
  EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), mask), 0) << path;
}

FileEvents::~FileEvents() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

int FileEvents::Count(std::string_view name) {
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        ADD_FAILURE() << "inotify lost events";
      } else {
        ++counts_[event->len > 0 ? std::string(event->name) : std::string()];
      }
      // `len` includes the NUL padding after the name, so this lands on the next event.
      p += sizeof(inotify_event) + event->len;
    }
  }
  auto found = counts_.find(name);
  return found == counts_.end() ? 0 : found->second;
}

}  // namespace quorvane::test
