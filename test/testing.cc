/*
 * Gives tests their paths, loopback ports, repeatable bytes, special files and held locks.
 * FreePort and ClosedPort share BindLoopbackPort and differ in what they do with its socket: the
 * first closes it, the second keeps it open. A system call that fails in the port, file and lock
 * helpers is reported through gtest, so the calling test fails even if it ignores the returned
 * value.
 */
#include "test/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace quorvane::test {
namespace {

std::filesystem::path FromEnv(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset; taken as a value it would make ProgramPath give the
  // relative path bin/<name>.
  return std::filesystem::path((value != nullptr && *value != '\0') ? value : fallback);
}

}  // namespace

std::filesystem::path ProgramPath(std::string_view name) {
  return FromEnv("QUORVANE_BUILD_DIR", QUORVANE_TEST_BUILD_DIR) / "bin" / name;
}

std::filesystem::path SourcePath(std::string_view rel) {
  return FromEnv("QUORVANE_SOURCE_DIR", QUORVANE_TEST_SOURCE_DIR) / rel;
}

unsigned FileMode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    ADD_FAILURE() << "stat " << path << ": " << std::strerror(errno);
    return 0;
  }
  // The mask drops the file type and keeps setuid, setgid and sticky beside the nine rwx bits:
  // 0100644 gives 0644.
  return st.st_mode & 07777;
}

std::vector<std::string> DirNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::ranges::sort(names);
  return names;
}

namespace {

// BindLoopbackPort binds a new TCP socket to a port of 127.0.0.1 the kernel picks; it gives the port (0 on a
// failure, which fails the test) and leaves the socket in `fd` (-1 when none was made).
int BindLoopbackPort(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  // Port 0 is replaced only in the kernel, so getsockname has to overwrite `addr` before the port
  // is read from it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "bind 127.0.0.1:0: " << std::strerror(errno);
  } else {
    port = ntohs(addr.sin_port);
  }
  return port;
}

}  // namespace

int FreePort() {
  int fd = -1;
  const int port = BindLoopbackPort(fd);
  if (fd >= 0) {
    ::close(fd);
  }
  return port;
}

bool SaysAddressInUse(std::string_view output) {
  constexpr std::string_view kWords = "address already in use";
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // `lower` is applied to `output` alone, so kWords has to stay in lower case. An empty subrange
  // means no match.
  return !std::ranges::search(output, kWords, {}, lower).empty();
}

int ClosedPort() {
  int fd = -1;
  const int port = BindLoopbackPort(fd);
  // The socket stays open until the process ends: that is what keeps the port closed to everyone else.
  if (port == 0 && fd >= 0) {
    ::close(fd);
  }
  return port;
}

std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < size; ++i) {
    // A 64-bit LCG; its top byte has a period far beyond any test size.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    out[i] = static_cast<std::uint8_t>(state >> 56);
  }
  return out;
}

void MakePipe(const std::filesystem::path& path) {
  std::error_code ec;
  // mkfifo refuses a name that exists, so the old entry goes first, a whole folder included. An
  // error here is ignored because mkfifo then reports it.
  std::filesystem::remove_all(path, ec);
  EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0) << path << ": " << std::strerror(errno);
}

void MakeDevice(const std::filesystem::path& path, const std::filesystem::path& like) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  struct stat st {};
  if (::stat(like.c_str(), &st) == 0 && ::mknod(path.c_str(), S_IFCHR | 0666, st.st_rdev) == 0) {
    return;
  }
  // Reached when either stat or mknod failed. A successful create_symlink clears `ec`, so an error
  // left by remove_all does not fail the test.
  std::filesystem::create_symlink(like, path, ec);
  EXPECT_FALSE(ec) << path << ": " << ec.message();
}

NoDocuments MakeNoDocuments(const std::filesystem::path& dir) {
  NoDocuments made{.pipe = dir / "pipe", .device = dir / "device"};
  MakePipe(made.pipe);
  MakeDevice(made.device, "/dev/null");
  return made;
}

FlockHold::FlockHold(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
  EXPECT_GE(fd_, 0) << path << ": " << std::strerror(errno);
  if (fd_ >= 0) {
    // An flock belongs to the open file, not the process, so a second open in this same process
    // conflicts too. LOCK_NB makes a taken lock fail the test at once instead of hanging it.
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path << ": " << std::strerror(errno);
  }
}

FlockHold::~FlockHold() {
  if (fd_ >= 0) {
    ::close(fd_);  // releases the flock
  }
}

void LeaveLockOfAKilledHolder(const std::filesystem::path& path) {
  int ready[2] = {-1, -1};
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const char* name = path.c_str();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    // Only async-signal-safe calls in the child of a process that may run threads.
    const int fd = ::open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::_exit(1);
    }
    char line[24];
    char* at = line + sizeof line;
    *--at = '\n';
    // Digits are filled in from the end of the buffer: for 4711 they go in as 1, 1, 7, 4 before
    // the newline, and `at` ends on the 4.
    for (pid_t n = ::getpid(); n > 0; n /= 10) {
      *--at = static_cast<char>('0' + n % 10);
    }
    // The ready byte goes out last, so a parent that reads it knows the lock is held and the id is
    // written.
    if (::write(fd, at, static_cast<size_t>(line + sizeof line - at)) < 0 || ::write(ready[1], "x", 1) != 1) {
      ::_exit(1);
    }
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  // The parent's write end is closed by now, so a child that exits early gives end of file here
  // rather than an endless wait.
  char c = 0;
  const bool holding = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(holding) << path << ": the holder could not take the lock";
}

}  // namespace quorvane::test
