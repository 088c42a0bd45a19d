#include "internal/console/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string_view>

#include "internal/console/prompt.h"
#include "platform/tui/keys.h"

namespace quorvane::console {
namespace {

constexpr std::string_view kHoldPrompt = "\n  Press q to quit...";
constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // nowhere to say it; the wait goes on regardless
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What a terminating signal's handler needs to put the terminal back before the process dies.
std::atomic<int> g_raw_fd{-1};
termios g_saved_mode{};

extern "C" void RestoreAndDie(int sig) {
  const int fd = g_raw_fd.load();
  if (fd >= 0) {
    ::tcsetattr(fd, TCSANOW, &g_saved_mode);
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// RawMode holds the terminal of `fd` in raw mode (no line input, no echo, Ctrl+C a byte like any other) and
// restores the mode it found when it goes, or when a terminating signal arrives meanwhile.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd, &saved_) != 0) {
      return;
    }
    termios raw = saved_;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_saved_mode = saved_;
    g_raw_fd.store(fd);
    struct sigaction sa {};
    sa.sa_handler = RestoreAndDie;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < old_actions_.size(); ++i) {
      ::sigaction(kRestoreSignals[i], &sa, &old_actions_[i]);
    }
    active_ = ::tcsetattr(fd, TCSAFLUSH, &raw) == 0;
    if (!active_) {
      Release();
    }
  }
  ~RawMode() {
    if (active_) {
      ::tcsetattr(fd_, TCSAFLUSH, &saved_);
      Release();
    }
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  bool active() const { return active_; }

 private:
  void Release() {
    g_raw_fd.store(-1);
    for (std::size_t i = 0; i < old_actions_.size(); ++i) {
      ::sigaction(kRestoreSignals[i], &old_actions_[i], nullptr);
    }
  }

  int fd_;
  termios saved_{};
  std::array<struct sigaction, std::size(kRestoreSignals)> old_actions_{};
  bool active_ = false;
};

bool EndsTheWait(const tui::KeyMsg& key) {
  return key.name == "q" || key.name == "Q" || key.name == "esc" || key.name == "ctrl+c";
}

// WaitForQuitKey reads keys until one ends the wait, the input ends or a read fails. A lone Esc is told from
// the start of an escape sequence by the short pause after it.
void WaitForQuitKey(int fd) {
  tui::KeyDecoder decoder;
  char buf[64];
  for (;;) {
    std::vector<tui::KeyMsg> keys;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int timeout_ms = decoder.Pending() ? static_cast<int>(tui::kEscapeWait.count()) : -1;
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready < 0) {
      return;
    }
    if (ready == 0) {
      keys = decoder.Flush();
    } else {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (n <= 0) {
        return;
      }
      keys = decoder.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    for (const tui::KeyMsg& key : keys) {
      if (EndsTheWait(key)) {
        return;
      }
    }
  }
}

}  // namespace

bool IsTerminal(int fd) {
  termios mode{};
  return fd >= 0 && ::tcgetattr(fd, &mode) == 0;
}

std::string NotATerminal(int in_fd, int out_fd) {
  const bool in = IsTerminal(in_fd);
  const bool out = IsTerminal(out_fd);
  if (in && out) {
    return "";
  }
  if (!in && !out) {
    return "neither standard input nor standard output is a terminal";
  }
  return in ? "standard output is not a terminal" : "standard input is not a terminal";
}

void HoldForExit() { HoldForExitOn(STDIN_FILENO, STDOUT_FILENO); }

void HoldForExitOn(int in_fd, int out_fd) {
  if (!IsTerminal(in_fd) || !IsTerminal(out_fd)) {
    return;
  }
  {
    // Raw mode first: entering it drops what was typed before, so the prompt must come after it or a key
    // pressed as soon as the prompt shows could be lost and the wait never end.
    RawMode raw(in_fd);
    WriteAll(out_fd, kHoldPrompt);
    if (!raw.active()) {
      // No raw mode: a line (or the end of input) ends the wait instead.
      if (in_fd == STDIN_FILENO) {
        (void)ReadLine();
      } else {
        (void)LineReader(in_fd).ReadLine();
      }
      return;
    }
    WaitForQuitKey(in_fd);
  }
  WriteAll(out_fd, "\n");
}

}  // namespace quorvane::console
