/*
 * Runs a program on a new pseudo-terminal and plays the user at its console. Start forks the child
 * onto the terminal, and Type writes to the master side. Nothing reads in the background: Pump
 * alone moves what the child shows into the one buffer that the searches look through, so the
 * waiting calls pump as they go. Whichever of Running and Wait first sees the child's end records
 * it, and the destructor relies on that record.
 */
#include "test/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace quorvane::test {
namespace {

using std::chrono::steady_clock;

// Exit code 3 gives 3, and death by SIGKILL (9) gives 137, as a shell reports it.
int StatusOf(int raw) {
  if (WIFEXITED(raw)) {
    return WEXITSTATUS(raw);
  }
  if (WIFSIGNALED(raw)) {
    return 128 + WTERMSIG(raw);
  }
  return -1;
}

}  // namespace

errors::Result<std::unique_ptr<PtyProcess>> PtyProcess::Start(const std::filesystem::path& program,
                                                             const std::vector<std::string>& args,
                                                             const EnvVars& env, const PtyOptions& options) {
  // Everything the child needs is made before the fork: only async-signal-safe calls follow it.
  std::vector<std::string> argv_store;
  argv_store.push_back(program.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_store is complete, since a later push_back could move the
  // strings they point into.
  for (auto& a : argv_store) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> env_store = ChildEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : env_store) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  int out_fd = -1;
  // Opened in the parent, so that a failure comes back with its path and errno instead of as a
  // child's exit status.
  if (!options.stdout_file.empty()) {
    out_fd = ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0) {
      return errors::Fail(errors::PathError("open", options.stdout_file.native(), errno));
    }
  }
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(options.columns);
  ws.ws_row = static_cast<unsigned short>(options.rows);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    const int code = errno;
    if (out_fd >= 0) {
      ::close(out_fd);
    }
    return errors::Fail(errors::Wrap(errors::Typed(errors::SystemError{code}, errors::ErrnoText(code)), "forkpty"));
  }
  // A program that cannot be executed shows up as exit status 127, not as an error from Start.
  if (pid == 0) {
    if (out_fd >= 0) {
      ::dup2(out_fd, STDOUT_FILENO);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (out_fd >= 0) {
    ::close(out_fd);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  std::unique_ptr<PtyProcess> p(new PtyProcess());
  p->master_ = master;
  p->pid_ = pid;
  return p;
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  if (master_ >= 0) {
    ::close(master_);
  }
}

void PtyProcess::Type(std::string_view keys) {
  while (!keys.empty()) {
    const ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool PtyProcess::Pump(std::chrono::milliseconds wait) {
  pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
  const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  // A wait that ran out or was interrupted is not a closed terminal, so the caller may go on.
  if (ready <= 0) {
    return true;
  }
  char buf[4096];
  const ssize_t n = ::read(master_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // EIO: every descriptor of the terminal's other side has closed.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

bool PtyProcess::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitForOutputAfter(needle, 0, timeout) != std::string::npos;
}

std::size_t PtyProcess::WaitForOutputAfter(std::string_view needle, std::size_t from,
                                           std::chrono::milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  // The search starts again at `from` after each read, so text split over two reads is found.
  // Positions count from the start of the output: after a 5-byte match at 40, the next search can
  // begin at 45.
  auto found = [&] { return from > output_.size() ? std::string::npos : output_.find(needle, from); };
  while (found() == std::string::npos) {
    if (steady_clock::now() >= deadline) {
      return std::string::npos;
    }
    if (!Pump(std::chrono::milliseconds(20))) {
      return found();
    }
  }
  return found();
}

bool PtyProcess::Running() {
  Pump(std::chrono::milliseconds(0));
  if (exited_) {
    return false;
  }
  int raw = 0;
  // This reaps the child, after which its pid may be reused; exited_ keeps the destructor and Wait
  // from using it again.
  if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
    exited_ = true;
    status_ = StatusOf(raw);
  }
  return !exited_;
}

int PtyProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = steady_clock::now() + timeout;
  while (!exited_) {
    int raw = 0;
    const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      exited_ = true;
      status_ = StatusOf(raw);
      break;
    }
    if (steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &raw, 0);
      exited_ = true;
      status_ = -1;
      return -1;
    }
    // Keeps reading while waiting: a child blocked on a full terminal buffer would never end.
    Pump(std::chrono::milliseconds(10));
  }
  // What the child wrote just before it ended.
  while (Pump(std::chrono::milliseconds(50))) {
    pollfd p{.fd = master_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) <= 0) {
      break;
    }
  }
  return status_;
}

}  // namespace quorvane::test
