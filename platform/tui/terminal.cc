#include "platform/tui/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/tui/screen.h"

namespace quorvane::tui {
namespace {

// The session open now, for the exit() path; one event loop runs at a time.
std::atomic<TerminalSession*> g_open_session{nullptr};

void RestoreAtExit() {
  if (TerminalSession* s = g_open_session.load()) {
    s->Restore();
  }
}

// The handler writes to the wake-up pipe only while a watch is installed; the pipe itself is never closed.
std::atomic<int> g_wake_fd{-1};
std::atomic<unsigned> g_pending{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<unsigned>::is_always_lock_free,
              "the signal handler needs lock-free atomics");

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH};

extern "C" void OnSignal(int sig) {
  int saved_errno = errno;
  g_pending.fetch_or(1u << sig);
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    char c = 's';
    if (::write(fd, &c, 1) < 0) {
      // Full pipe: a wake-up is already waiting.
    }
  }
  errno = saved_errno;
}

// The handlers' wake-up pipe, made at the first install and deliberately never closed (two descriptors for
// the process's life): no handler can outlive a descriptor it may write to. A failure to make it is not kept,
// so a later install tries again.
std::mutex g_wake_pipe_mu;
int g_wake_read_fd = -1;
int g_wake_write_fd = -1;

// OpenWakePipe gives 0 once the pipe exists, or the errno of the failure to make it.
int OpenWakePipe() {
  std::lock_guard lock(g_wake_pipe_mu);
  if (g_wake_read_fd >= 0) {
    return 0;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return errno;
  }
  g_wake_read_fd = fds[0];
  g_wake_write_fd = fds[1];
  return 0;
}

int WakeReadFd() {
  std::lock_guard lock(g_wake_pipe_mu);
  return g_wake_read_fd;
}

void DrainWakePipe() {
  const int fd = WakeReadFd();
  char buf[256];
  while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

std::optional<WindowSizeMsg> QuerySize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) {
    return std::nullopt;
  }
  return WindowSizeMsg{ws.ws_col, ws.ws_row};
}

errors::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (n < 0) {
      return errors::Fail(
          errors::Typed(errors::SystemError{errno}, "writing to the terminal: " + errors::ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

errors::Result<std::unique_ptr<TerminalSession>> TerminalSession::Open(int in_fd, int out_fd, bool alt_screen) {
  static std::once_flag at_exit_once;
  std::call_once(at_exit_once, [] { std::atexit(RestoreAtExit); });

  std::unique_ptr<TerminalSession> s(new TerminalSession(in_fd, out_fd, alt_screen));
  if (::isatty(in_fd)) {
    termios t{};
    if (::tcgetattr(in_fd, &t) != 0) {
      return errors::Fail(
          errors::Typed(errors::SystemError{errno}, "reading the terminal modes: " + errors::ErrnoText(errno)));
    }
    s->saved_ = t;
    // Raw input: every byte as it comes, no echo, no signals from keys (ctrl+c is a key for the model).
    // Output processing stays on, so that lines other code prints meanwhile still start at the margin.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(in_fd, TCSANOW, &t) != 0) {
      return errors::Fail(errors::Typed(errors::SystemError{errno}, "setting raw mode: " + errors::ErrnoText(errno)));
    }
  }
  s->open_ = true;
  g_open_session.store(s.get());
  std::string setup;
  if (alt_screen) {
    setup += kEnterAltScreen;
  }
  setup += kHideCursor;
  if (auto w = WriteAll(out_fd, setup); !w) {
    s->Restore();
    return std::unexpected(w.error());
  }
  return s;
}

TerminalSession::~TerminalSession() { Restore(); }

void TerminalSession::Restore() {
  if (!open_) {
    return;
  }
  open_ = false;
  TerminalSession* self = this;
  g_open_session.compare_exchange_strong(self, nullptr);
  std::string back = "\x1b[0m";
  back += kShowCursor;
  back += alt_screen_ ? kLeaveAltScreen : std::string_view("\r\n");
  (void)WriteAll(out_fd_, back);  // a terminal that is gone cannot be restored; the modes still are
  if (saved_) {
    ::tcsetattr(in_fd_, TCSANOW, &*saved_);
  }
}

struct SignalWatch::Saved {
  struct sigaction old[std::size(kSignals)];
  bool installed = false;
};

errors::Result<std::unique_ptr<SignalWatch>> SignalWatch::Install() {
  if (int code = OpenWakePipe(); code != 0) {
    return errors::Fail(
        errors::Typed(errors::SystemError{code}, "making the signals' wake-up pipe: " + errors::ErrnoText(code)));
  }
  std::unique_ptr<SignalWatch> w(new SignalWatch());
  w->saved_ = std::make_unique<Saved>();
  DrainWakePipe();  // wake-ups left from an earlier watch
  g_pending.store(0);
  {
    std::lock_guard lock(g_wake_pipe_mu);
    g_wake_fd.store(g_wake_write_fd);
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    if (::sigaction(kSignals[i], &sa, &w->saved_->old[i]) != 0) {
      int code = errno;
      for (std::size_t j = 0; j < i; ++j) {
        ::sigaction(kSignals[j], &w->saved_->old[j], nullptr);
      }
      g_wake_fd.store(-1);
      return errors::Fail(
          errors::Typed(errors::SystemError{code}, "installing signal handlers: " + errors::ErrnoText(code)));
    }
  }
  w->saved_->installed = true;
  return w;
}

void SignalWatch::Uninstall() {
  if (!saved_ || !saved_->installed) {
    return;
  }
  saved_->installed = false;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], &saved_->old[i], nullptr);
  }
  g_wake_fd.store(-1);
}

SignalWatch::~SignalWatch() { Uninstall(); }

int SignalWatch::wake_fd() const { return WakeReadFd(); }

unsigned SignalWatch::TakePending() {
  // Empty the pipe before taking the bits: a signal in between leaves its bit for this call or its byte
  // for the next poll, never a bit without a wake-up.
  if (g_wake_fd.load() >= 0) {
    DrainWakePipe();
  }
  return g_pending.exchange(0);
}

}  // namespace quorvane::tui
