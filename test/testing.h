// What the system's tests share: temporary folders and homes, running programs, paths, ports, test data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "test/run.h"
#include "test/temp_dir.h"

namespace quorvane::test {

// ProgramPath is <build dir>/bin/<name>, the build dir taken from QUORVANE_BUILD_DIR (CTest sets it) or,
// when that is unset, the one this library was configured in.
std::filesystem::path ProgramPath(std::string_view name);

// SourcePath is `rel` under the source tree, from QUORVANE_SOURCE_DIR or the configured source dir.
std::filesystem::path SourcePath(std::string_view rel);

// FreePort gives a TCP port on 127.0.0.1 that was free a moment ago: the kernel picks it for a socket
// bound to port 0, which is then closed. Another process may take it before the caller binds it; servers
// that can bind port 0 themselves should do so instead.
int FreePort();

// SaysAddressInUse tells whether a server's output reports a bind that met a taken port ("address already in
// use", in any case: nginx, pebble and the service each spell it their own way).
bool SaysAddressInUse(std::string_view output);

// A port picked by FreePort can be taken by another process before the server binds it. StartOnFreePorts
// calls `start(last)`, which picks its own ports, again while `lost_port(result)` says that happened, at most
// kPortAttempts times; `last` is true for the call whose result is given back whatever it is.
inline constexpr int kPortAttempts = 5;
template <typename Start, typename LostPort>
auto StartOnFreePorts(Start&& start, LostPort&& lost_port) {
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kPortAttempts;
    auto started = start(last);
    if (last || !lost_port(started)) {
      return started;
    }
  }
}

// ClosedPort gives a TCP port on 127.0.0.1 where nothing listens for the rest of the test process: a socket
// bound to it that never listens holds it, so connections are refused and no server started meanwhile (by
// this test or one running beside it) can take the port. For tests of an unreachable peer; not for UDP.
int ClosedPort();

// FileMode gives the permission bits of `path`; a path that cannot be examined fails the test and gives 0.
unsigned FileMode(const std::filesystem::path& path);
// DirNames gives the names of the entries of `dir`, sorted.
std::vector<std::string> DirNames(const std::filesystem::path& dir);

// Pattern gives `size` bytes that are the same on every call and do not repeat with a short period, so a
// shifted or truncated copy shows.
std::vector<std::uint8_t> Pattern(std::size_t size);

// MakePipe puts a named pipe without a writer at `path` (opening it to read waits for one), in place of
// what was there. MakeDevice puts a character device at `path` that is the same device as `like`
// ("/dev/null", "/dev/zero": never ends), made with mknod (tests run as root; where devices cannot be made,
// a link to `like` stands in).
void MakePipe(const std::filesystem::path& path);
void MakeDevice(const std::filesystem::path& path, const std::filesystem::path& like);

// NoDocuments are two entries of a folder that are no documents: a named pipe and the null device.
struct NoDocuments {
  std::filesystem::path pipe;
  std::filesystem::path device;
};
NoDocuments MakeNoDocuments(const std::filesystem::path& dir);

// FlockHold holds an flock (LOCK_EX) on the file at `path`, made if missing, for as long as it lives: to
// the programs under test it is another live process holding that lock of the home. A file it cannot lock
// fails the test.
class FlockHold {
 public:
  explicit FlockHold(const std::filesystem::path& path);
  ~FlockHold();
  FlockHold(const FlockHold&) = delete;
  FlockHold& operator=(const FlockHold&) = delete;

 private:
  int fd_ = -1;
};

// LeaveLockOfAKilledHolder leaves at `path` what a writer killed (SIGKILL) while it held an flock there
// leaves: the file with the dead process's id as its line. A lock that could not be left so fails the test.
void LeaveLockOfAKilledHolder(const std::filesystem::path& path);

}  // namespace quorvane::test
