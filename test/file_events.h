// What the kernel reports of a file or a folder while a test watches it (inotify): how often a file is
// opened, or put in place in a folder, by the programs a test runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace quorvane::test {

class FileEvents {
 public:
  // FileEvents watches `path` for the events of `mask` (IN_OPEN, IN_MOVED_TO, ...) from now on; a path that
  // cannot be watched is a test failure.
  FileEvents(const std::filesystem::path& path, std::uint32_t mask);
  ~FileEvents();
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  // Count gives how many of the events have come so far: of the watched file itself, or of the entry `name`
  // of a watched folder.
  int Count(std::string_view name = {});

 private:
  int fd_ = -1;
  std::map<std::string, int, std::less<>> counts_;  // by the entry's name, "" for the watched path itself
};

}  // namespace quorvane::test
