/*
 * Starts a child program, feeds its standard input and collects both outputs under one deadline.
 * Run builds the argument and environment arrays, spawns the child on three pipes in a process
 * group of its own, and serves the pipes from a single poll loop so that none of them can block
 * the others. Once both outputs are closed it waits for the exit. When the deadline passes in
 * either phase, the whole group is killed and a short second deadline bounds what is left.
 */
#include "test/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace quorvane::test {
namespace {

using std::chrono::steady_clock;

// After a kill, grandchildren outside the group could keep the pipes open; stop reading after this.
constexpr std::chrono::seconds kDrainAfterKill{5};
// The pause between two non-blocking waits for the exit, so that waiting doesn't spin.
constexpr std::chrono::milliseconds kExitPoll{5};

// Sole owner of a descriptor, with -1 for none. It can be moved but not copied, so a descriptor is
// closed by one owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void Close() {
    // The member is reset as part of the close, so a second Close or the destructor does nothing
    // and can't hit a number reused since.
    if (fd_ >= 0) {
      ::close(std::exchange(fd_, -1));
    }
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

bool MakePipe(Pipe& p) {
  int fds[2];
  // Close-on-exec keeps the pipe ends out of the spawned program. Its copies on 0, 1 and 2
  // survive, because dup2 doesn't pass the flag on.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return true;
}

// For an entry without '=' find gives npos and the whole entry is the name, which is how a bare
// "NAME" matches "NAME=value".
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// SpawnSetup owns the posix_spawn attribute and file-action objects.
struct SpawnSetup {
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// SigpipeBlock keeps a write to a closed stdin pipe from killing the test on this thread, and swallows the
// signal it left pending.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeBlock() {
    // If SIGPIPE was blocked before, a pending one may belong to the caller and is left alone.
    // Otherwise it has to be taken before the old mask returns, or it would be delivered at that
    // moment.
    if (!sigismember(&old_, SIGPIPE)) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec zero{0, 0};
      while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
};

// Takes at most one chunk per call and returns to the poll loop, so a chatty output can't keep the
// other pipes from being served. Closing `fd` is how it tells Run that this output has ended.
void Drain(Fd& fd, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      return;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      return;
    }
    fd.Close();  // end of output, or an error that ends it
    return;
  }
}

// An exit with 3 gives 3; a kill by SIGKILL (9) gives 137 and sets term_signal to 9.
int StatusOf(int wstatus, RunResult& result) {
  if (WIFEXITED(wstatus)) {
    return WEXITSTATUS(wstatus);
  }
  if (WIFSIGNALED(wstatus)) {
    result.term_signal = WTERMSIG(wstatus);
    return 128 + result.term_signal;
  }
  return -1;
}

}  // namespace

std::vector<std::string> ChildEnvironment(const EnvVars& env) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    out.emplace_back(*e);
  }
  // Changes apply in order and each one first removes what is there under its name, so the last
  // entry for a name wins and no duplicates of it remain.
  for (const std::string& change : env.entries()) {
    std::string_view name = NameOf(change);
    std::erase_if(out, [&](const std::string& have) { return NameOf(have) == name; });
    if (change.find('=') != std::string::npos) {
      out.push_back(change);
    }
  }
  return out;
}

// The pointers stay valid while `texts` and its strings are neither changed nor destroyed; the
// caller keeps them until the exec is done.
std::vector<char*> ExecArgs(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) {
    out.push_back(t.data());
  }
  out.push_back(nullptr);
  return out;
}

RunResult Run(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvVars& env,
              std::string_view stdin_text, std::chrono::milliseconds timeout) {
  RunResult result;
  std::vector<std::string> argv_text{program.native()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv = ExecArgs(argv_text);
  std::vector<std::string> env_text = ChildEnvironment(env);
  std::vector<char*> envp = ExecArgs(env_text);

  Pipe in, out, err;
  if (!MakePipe(in) || !MakePipe(out) || !MakePipe(err)) {
    result.exit_status = 127;
    result.stderr_text = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), 1);
  ::posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), 2);
  // Its own process group, so a time-out kills what it started too; default signals and an empty mask,
  // whatever the test process has set.
  sigset_t none, defaults;
  // The empty mask also matters for SigpipeBlock below: without it the child would inherit SIGPIPE
  // as blocked.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  ::posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(&setup.attr, 0);
  ::posix_spawnattr_setsigmask(&setup.attr, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  SigpipeBlock no_sigpipe;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // The parent must drop the child's ends. With a write end still open here, the outputs would
  // never reach their end and the read loop would run into the deadline.
  in.read.Close();
  out.write.Close();
  err.write.Close();
  if (rc != 0) {
    result.exit_status = 127;
    result.stderr_text = "posix_spawn " + program.native() + ": " + std::strerror(rc);
    return result;
  }

  ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);
  // With nothing to send, the child sees the end of its input at once.
  if (stdin_text.empty()) {
    in.write.Close();
  }
  auto deadline = steady_clock::now() + timeout;
  // The negative pid addresses the group, whose number is the child's pid. The child has not been
  // reaped yet, so the number can't have passed to another process. The new deadline gives a 60 s
  // run until 65 s at most for reading the rest.
  auto kill_group = [&] {
    ::kill(-pid, SIGKILL);
    result.timed_out = true;
    deadline = steady_clock::now() + kDrainAfterKill;
  };

  // An open stdin alone doesn't keep the loop going: once both outputs are closed, unsent input is
  // dropped.
  while (out.read.open() || err.read.open()) {
    const auto now = steady_clock::now();
    if (now >= deadline) {
      if (result.timed_out) {
        break;
      }
      kill_group();
      continue;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (out.read.open()) {
      fds[n++] = {out.read.get(), POLLIN, 0};
    }
    if (err.read.open()) {
      fds[n++] = {err.read.get(), POLLIN, 0};
    }
    if (in.write.open()) {
      fds[n++] = {in.write.get(), POLLOUT, 0};
    }
    // The cast rounds down, so 0.4 ms left would become 0 and poll would spin; adding 1 makes it
    // wait past the deadline instead.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int ready = ::poll(fds, n, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      break;
    }
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      // Hang-ups and errors count as well as data: the read or write that follows reports them and
      // closes the pipe.
      if (fds[i].revents == 0) {
        continue;
      }
      if (fds[i].fd == out.read.get()) {
        Drain(out.read, result.stdout_text);
      } else if (fds[i].fd == err.read.get()) {
        Drain(err.read, result.stderr_text);
      } else {
        ssize_t w = ::write(in.write.get(), stdin_text.data(), stdin_text.size());
        if (w > 0) {
          // A pipe may take just a part: of 100000 bytes with 65536 accepted, 34464 wait for the
          // next round.
          stdin_text.remove_prefix(static_cast<std::size_t>(w));
        }
        if (stdin_text.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
          in.write.Close();  // all given, or the child stopped reading
        }
      }
    }
  }
  in.write.Close();

  // Outputs closed; the program may still run (or have detached them). Keep to the deadline.
  int wstatus = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &wstatus, WNOHANG);
    if (got == pid) {
      break;
    }
    // The child can't be waited for, so exit_status keeps its initial -1.
    if (got < 0 && errno != EINTR) {
      return result;
    }
    if (got == 0 && steady_clock::now() >= deadline) {
      // Reached without a time-out when the program closed its outputs but runs on. The first pass
      // kills the group and extends the deadline; the blocking wait comes if that passes too.
      if (!result.timed_out) {
        kill_group();
      } else {
        ::waitpid(pid, &wstatus, 0);  // killed; it cannot take long
        break;
      }
    }
    std::this_thread::sleep_for(kExitPoll);
  }
  result.exit_status = StatusOf(wstatus, result);
  return result;
}

}  // namespace quorvane::test
