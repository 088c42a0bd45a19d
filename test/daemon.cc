/*
 * Starts a program as a child process in its own process group, follows it until it ends, and
 * tells whether it holds a port. A Daemon owns one child through pid_, where -1 means there is
 * none. Whichever of Ended, Wait or Stop reaps the child clears pid_, since the kernel may then
 * give the number to another process. The port checks stand apart: HoldsPort ties a socket to a
 * process through /proc, and AcceptsTCP only tries to connect.
 */
#include "test/daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/text/format.h"

namespace quorvane::test {
namespace {

// Expects the status of a child that has ended; waitpid without WUNTRACED reports no stopped ones,
// so what did not exit was killed by a signal.
std::string ExitText(int status) {
  if (WIFEXITED(status)) {
    return text::Sprintf("exited with status %d", WEXITSTATUS(status));
  }
  return text::Sprintf("killed by signal %d", WTERMSIG(status));
}

// SocketInodes gives the inodes of the sockets on `port` of 127.0.0.1 or of every address in the kernel's
// table (/proc/net/tcp or udp), only those in state `state` when it is given.
std::set<std::string> SocketInodes(const char* table, int port, const char* state) {
  std::set<std::string> inodes;
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the heading
  const std::string loopback = text::Sprintf("0100007F:%04X", port);
  const std::string any = text::Sprintf("00000000:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
    // Splitting on white space makes the inode the tenth field, because the two queue sizes are
    // joined by a colon, as are the timer's parts.
    if (!(fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
      continue;
    }
    // Inode 0 marks an entry that no longer belongs to an open socket, such as one in TIME_WAIT.
    if ((local == loopback || local == any) && (state == nullptr || st == state) && inode != "0") {
      inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

// The kernel's table lists sockets without their process, so the inodes found there are matched
// against the links in the process's fd directory.
bool HoldsPort(pid_t pid, int port, bool udp) {
  // TCP's state 0A is LISTEN; a bound UDP socket is in 07.
  const std::set<std::string> inodes =
      udp ? SocketInodes("/proc/net/udp", port, "07") : SocketInodes("/proc/net/tcp", port, "0A");
  if (inodes.empty()) {
    return false;
  }
  std::error_code ec;
  const std::filesystem::path fds = text::Sprintf("/proc/%d/fd", pid);
  // If the process is gone or its directory cannot be read, ec is set and the answer is false.
  for (auto it = std::filesystem::directory_iterator(fds, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code gone;  // a descriptor closed while listed is simply not the socket
    const std::string target = std::filesystem::read_symlink(it->path(), gone).native();
    // The link reads "socket:[12345]": 8 characters before the inode and one after, so 14 - 9
    // leaves the 5 digits.
    if (!gone && target.starts_with("socket:[") && target.ends_with("]") &&
        inodes.contains(target.substr(8, target.size() - 9))) {
      return true;
    }
  }
  return false;
}

Daemon::Daemon(Daemon&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

// The child already owned is stopped first, or nothing would reap it; the self check keeps an
// assignment to itself from stopping its own child.
Daemon& Daemon::operator=(Daemon&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

// The program needs a path, as posix_spawn does not search PATH, and argv_text must not be empty.
errors::Result<Daemon> Daemon::Spawn(const std::vector<std::string>& argv_text, const std::filesystem::path& log,
                                     const EnvVars& env) {
  std::vector<std::string> args = argv_text;
  std::vector<char*> argv = ExecArgs(args);
  std::vector<std::string> env_text = ChildEnvironment(env);
  std::vector<char*> envp = ExecArgs(env_text);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in order, so stdout is already the log when stderr is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // Group 0 makes the child the leader of a new group whose id is its pid, which lets Stop signal
  // the whole group with -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Default actions too: a test run started with signals ignored (a background job ignores SIGINT) must not
  // hand that on.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The group, mask and default signals set above take effect only with their flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) {
    return std::unexpected(errors::PathError("posix_spawn", args.front(), rc));
  }
  return Daemon(pid);
}

// Does not block. The exit text is given once; as the child is then reaped, later calls say
// "stopped".
std::optional<std::string> Daemon::Ended() {
  if (pid_ <= 0) {
    return "stopped";
  }
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return ExitText(status);
  }
  return std::nullopt;
}

std::string Daemon::Wait() {
  if (pid_ <= 0) {
    return "stopped";
  }
  int status = 0;
  // A signal caught by the test process can interrupt the wait, which is then simply resumed.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return ExitText(status);
}

bool Daemon::HasEnded() const {
  if (pid_ <= 0) {
    return true;
  }
  siginfo_t info{};
  // WNOWAIT leaves the child unreaped, so this can be const and a later Ended or Wait still gets
  // the status. With no ended child waitid also returns 0, hence the check of si_pid.
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

// SIGTERM goes to the child alone; if it outlives the grace period, SIGKILL goes to its whole
// group. Until it is reaped the pid stays reserved, so the signals cannot reach an unrelated
// process.
void Daemon::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  const auto give_up = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= give_up) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

bool AcceptsTCP(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  sockaddr_in own{};
  socklen_t len = sizeof own;
  // If the kernel picks the target port as the local port, TCP can connect a socket to itself with
  // no listener. Both ports are in network order, so they compare directly.
  if (ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0 && own.sin_port == addr.sin_port) {
    ok = false;  // connected to itself: nothing listens there
  }
  ::close(fd);
  return ok;
}

}  // namespace quorvane::test
