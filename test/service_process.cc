/*
 * Runs the service as a child process for tests and reports on it from outside. Start decides
 * whether a lost port allows further tries, and StartOnce does one try: it picks ports, builds the
 * environment, spawns the program and polls until it is ready. Output goes to files in a temporary
 * directory, which the readiness test and LostPort read back. The exit is collected once, in
 * Running, and kept in exit_status_; Wait, Stop and the destructor all go through it, since a
 * reaped pid must not be signalled or waited for again.
 */
#include "test/service_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/text/format.h"
#include "test/daemon.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that doesn't exist reads as empty, as with the stderr file when standard error is a
// broken pipe.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Uses the error-code forms because entries under /proc can vanish during the walk. A directory
// that can't be opened counts as 0.
int CountEntries(const fs::path& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

}  // namespace

std::unique_ptr<ServiceProcess> ServiceProcess::Start(const TempHome& home, ServiceOptions options) {
  // Ports picked on each try, by this fixture or by the caller's pick_ports, are picked again when another
  // process took one first; fixed ports are tried once.
  auto start = [&](bool last) {
    // Each try works on a fresh copy, so ports picked for a failed try don't carry over to the
    // next.
    ServiceOptions tried = options;
    if (tried.pick_ports) {
      tried.pick_ports(tried);
    }
    return StartOnce(home, std::move(tried), last);
  };
  // Arguments given without pick_ports, or one fixed port, mean a single try. So does wait_ready
  // off, as the call then returns before a lost port could be noticed.
  const bool picked =
      options.pick_ports || (options.args.empty() && options.api_port == 0 && options.static_port == 0);
  if (!picked || !options.wait_ready) {
    return start(true);
  }
  return StartOnFreePorts(start, [](const std::unique_ptr<ServiceProcess>& p) { return p->LostPort(); });
}

// The exit is tested first: once the process has ended, what it wrote to its stderr file is
// complete.
bool ServiceProcess::LostPort() { return !Running() && SaysAddressInUse(Stderr()); }

std::unique_ptr<ServiceProcess> ServiceProcess::StartOnce(const TempHome& home, ServiceOptions options,
                                                          bool report_exit) {
  std::unique_ptr<ServiceProcess> p(new ServiceProcess);
  p->api_port_ = options.api_port != 0 ? options.api_port : FreePort();
  p->static_port_ = options.static_port != 0 ? options.static_port : FreePort();
  p->ca_file = home.Path() / "localhost.crt";
  if (options.args.empty()) {
    options.args = {"run", "--api-port", std::to_string(p->api_port_), "--static-port",
                    std::to_string(p->static_port_)};
  }
  std::vector<std::string> changes = home.Env();
  // The staging directory goes under the test's own temporary directory, not the user's runtime one.
  changes.push_back("XDG_RUNTIME_DIR");
  changes.push_back("TMPDIR=" + home.UserHome().native());
  changes.push_back("QUORVANE_LOG_FILE");
  changes.push_back("ProgramFiles");
  // The caller's entries come last, so they override the ones above: ChildEnvironment lets the
  // later change to a name win.
  changes.insert(changes.end(), options.env.begin(), options.env.end());
  std::vector<std::string> env = ChildEnvironment(EnvVars(changes));

  const std::string program =
      options.program.empty() ? ProgramPath("quorvane-service").native() : options.program.native();
  std::vector<std::string> argv_s = {program};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv = ExecArgs(argv_s);
  std::vector<char*> envp = ExecArgs(env);

  // Files rather than pipes: the service never blocks on a full pipe, no one has to read along,
  // and tests can look at the output at any time, even after the exit.
  const std::string out = (p->out_dir_.Path() / "stdout").native();
  const std::string err = (p->out_dir_.Path() / "stderr").native();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int broken[2] = {-1, -1};
  // The read end is closed before the spawn, so the pipe has no reader from the child's first
  // write on.
  if (options.broken_stderr && ::pipe2(broken, O_CLOEXEC) == 0) {
    ::close(broken[0]);
    posix_spawn_file_actions_adddup2(&actions, broken[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // The child starts with nothing blocked and with these three signals at their default action,
  // whatever the test process uses, so that Stop reaches it as usual.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = ::posix_spawn(&p->pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (broken[1] >= 0) {
    ::close(broken[1]);
  }
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << program << ": " << std::strerror(rc);
    // After a failed spawn the pid has no defined value. -1 makes Running answer false and keeps
    // the destructor from signalling anything.
    p->pid_ = -1;
    return p;
  }
  if (!options.wait_ready) {
    return p;
  }
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    // Comes before the readiness test so that an early exit ends the wait at once instead of after
    // 20 s. With `report_exit` off the exit is not a test failure yet, as the caller may try
    // again.
    if (!p->Running()) {
      if (report_exit) {
        ADD_FAILURE() << "quorvane-service exited with " << p->exit_status_ << "\n" << p->Stderr();
      }
      return p;
    }
    const bool logged = options.broken_stderr || p->Stderr().find("TLS enabled") != std::string::npos;
    // Asks whether this very process holds both ports; a plain connection could be answered by
    // another process that took the port first.
    if (logged && test::HoldsPort(p->pid_, p->api_port_) && test::HoldsPort(p->pid_, p->static_port_)) {
      return p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "quorvane-service did not come up:\n" << p->Stderr();
  return p;
}

// Running has just found the child alive and unreaped, so the pid still belongs to it. The
// blocking wait after SIGKILL leaves no zombie behind.
ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && Running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ServiceProcess::Stdout() const { return ReadAll(out_dir_.Path() / "stdout"); }
std::string ServiceProcess::Stderr() const { return ReadAll(out_dir_.Path() / "stderr"); }

// Also collects the exit: the first call after the end reaps the process and stores its status,
// and later calls answer from exit_status_ without another wait. A kill by SIGKILL (9) is stored
// as 137.
bool ServiceProcess::Running() {
  if (pid_ <= 0 || exit_status_ >= 0) {
    return false;
  }
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) {
    return true;
  }
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

// Returns -1 on a time-out and leaves the process running. A process that was never started gives
// -1 at once.
int ServiceProcess::Wait(std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Running()) {
    if (Clock::now() >= until) {
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_status_;
}

// If the process has already ended, no signal is sent and its stored status is returned. Otherwise
// Wait's default of 20 s applies, so -1 means that it outlived the signal.
int ServiceProcess::Stop(int sig) {
  if (Running()) {
    ::kill(pid_, sig);
  }
  return Wait();
}

// Reads /proc, so this needs a live process; after the exit has been collected the directory is
// gone and the count is 0.
int ServiceProcess::OpenFds() const { return CountEntries(text::Sprintf("/proc/%d/fd", pid_)); }
int ServiceProcess::Threads() const { return CountEntries(text::Sprintf("/proc/%d/task", pid_)); }

namespace {

// StatusBytes gives the line `key` ("VmHWM:   123456 kB") of /proc/<pid>/status, in bytes.
std::int64_t StatusBytes(pid_t pid, std::string_view key) {
  std::ifstream in(text::Sprintf("/proc/%d/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) {
      // atoll skips the blanks after the key and stops before " kB": 123456 gives 123456 * 1024 =
      // 126418944 bytes.
      return std::atoll(line.c_str() + key.size()) * 1024;
    }
  }
  ADD_FAILURE() << "no " << key << " line for process " << pid;
  return 0;
}

}  // namespace

// The peak doesn't fall when memory is given back, whereas Memory can go down between two calls.
std::int64_t ServiceProcess::PeakMemory() const { return StatusBytes(pid_, "VmHWM:"); }
std::int64_t ServiceProcess::Memory() const { return StatusBytes(pid_, "VmRSS:"); }

std::string ServiceProcess::ApiUrl(std::string_view path) const {
  return text::Sprintf("https://127.0.0.1:%d%s", api_port_, path);
}
std::string ServiceProcess::StaticUrl(std::string_view path) const {
  return text::Sprintf("https://127.0.0.1:%d%s", static_port_, path);
}

errors::Result<http::Response> Fetch(const ServiceProcess& service, std::string method, std::string url,
                                     http::Headers headers, std::string body) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.ca_file = service.ca_file.native();
  req.timeout = std::chrono::seconds(30);
  // A redirect comes back as the response itself, so tests can check its status and headers.
  req.follow_redirects = false;
  return http::Do(req);
}

}  // namespace quorvane::test
