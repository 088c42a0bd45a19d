#include "internal/console/console.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/testing.h"

namespace quorvane::console {
namespace {

using namespace std::chrono_literals;

// A pseudo-terminal pair: the test types on the master side, the code under test reads the slave side.
class PtyPair {
 public:
  PtyPair() {
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
  }
  ~PtyPair() {
    CloseMaster();
    ::close(slave_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }
  void Type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  // WaitForRaw waits until the code under test has taken the terminal out of line mode: keys typed before
  // then would be flushed with the line buffer.
  void WaitForRaw() const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    termios mode{};
    while (std::chrono::steady_clock::now() < deadline) {
      if (::tcgetattr(slave_, &mode) == 0 && (mode.c_lflag & ICANON) == 0) {
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the terminal never left line mode";
  }
  void CloseMaster() {
    if (master_ >= 0) {
      ::close(master_);
      master_ = -1;
    }
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Pipe collects what HoldForExitOn prints.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::string Drain() const {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int fds[2] = {-1, -1};
};

// Screen is a terminal that collects what HoldForExitOn prints: the slave side of a pseudo-terminal whose
// output passes unchanged (no line-feed translation), read back on the master side.
class Screen {
 public:
  Screen() {
    EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    termios mode{};
    EXPECT_EQ(::tcgetattr(slave_, &mode), 0);
    ::cfmakeraw(&mode);
    EXPECT_EQ(::tcsetattr(slave_, TCSANOW, &mode), 0);
    EXPECT_EQ(::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK), 0);
  }
  ~Screen() {
    ::close(master_);
    ::close(slave_);
  }
  int fd() const { return slave_; }
  std::string Drain() const {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

// Hold runs HoldForExitOn in a thread of its own and tells when it has returned.
class Hold {
 public:
  Hold(int in_fd, int out_fd) : thread_([=, this] {
    HoldForExitOn(in_fd, out_fd);
    done_ = true;
  }) {}
  // Returned waits a bounded time for the wait to end.
  bool Returned(std::chrono::milliseconds within = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return done_;
  }

 private:
  std::atomic<bool> done_{false};
  std::jthread thread_;
};

TEST(IsTerminalTest, OnlyATerminalIsOne) {
  PtyPair pty;
  Pipe pipe;
  test::TempDir dir;
  int file = ::open(dir.Write("f", "x").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_TRUE(IsTerminal(pty.slave()));
  EXPECT_FALSE(IsTerminal(pipe.fds[0]));
  EXPECT_FALSE(IsTerminal(file));
  EXPECT_FALSE(IsTerminal(-1));
  ::close(file);

  // What a full-screen program says before it draws nothing.
  EXPECT_EQ(NotATerminal(pty.slave(), pty.slave()), "");
  EXPECT_EQ(NotATerminal(pty.slave(), pipe.fds[1]), "standard output is not a terminal");
  EXPECT_EQ(NotATerminal(pipe.fds[0], pty.slave()), "standard input is not a terminal");
  EXPECT_EQ(NotATerminal(pipe.fds[0], -1), "neither standard input nor standard output is a terminal");
}

TEST(HoldForExitTest, WithoutATerminalReturnsAtOnceAndPrintsNothing) {
  Pipe in;
  Pipe out;
  HoldForExitOn(in.fds[0], out.fds[1]);
  EXPECT_EQ(out.Drain(), "");
  // Typed at a terminal, but the output goes on into a pipe (`quorvane-check | head`): nobody would see the
  // prompt, so there is no wait either.
  PtyPair pty;
  HoldForExitOn(pty.slave(), out.fds[1]);
  EXPECT_EQ(out.Drain(), "");
  Screen screen;
  HoldForExitOn(in.fds[0], screen.fd());
  EXPECT_EQ(screen.Drain(), "");
}

TEST(HoldForExitTest, EachQuitKeyEndsTheWaitAndTheModeIsRestored) {
  const struct {
    std::string_view name;
    std::string_view keys;
  } kCases[] = {{"q", "q"}, {"Q", "Q"}, {"Esc", "\x1b"}, {"Ctrl+C", "\x03"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PtyPair pty;
    Screen out;
    termios before{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &before), 0);
    {
      Hold hold(pty.slave(), out.fd());
      pty.WaitForRaw();
      pty.Type(c.keys);
      ASSERT_TRUE(hold.Returned());
    }
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(out.Drain(), "\n  Press q to quit...\n");
  }
}

TEST(HoldForExitTest, OtherKeysAndArrowsDoNotEndTheWait) {
  PtyPair pty;
  Screen out;
  Hold hold(pty.slave(), out.fd());
  pty.WaitForRaw();
  // Enter, a letter, the arrow keys in both encodings and one split across writes: none of them is Esc.
  pty.Type("\rx\x1b[A\x1bOB");
  pty.Type("\x1b[");
  std::this_thread::sleep_for(10ms);
  pty.Type("1;5C");
  EXPECT_FALSE(hold.Returned(400ms));
  pty.Type("q");
  EXPECT_TRUE(hold.Returned());
}

TEST(HoldForExitTest, WhileWaitingNothingIsEchoed) {
  PtyPair pty;
  Screen out;
  Hold hold(pty.slave(), out.fd());
  pty.WaitForRaw();
  pty.Type("abc");
  EXPECT_FALSE(hold.Returned(200ms));
  pollfd p{.fd = pty.master(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(::poll(&p, 1, 100), 0) << "typed keys were echoed";
  pty.Type("q");
  EXPECT_TRUE(hold.Returned());
}

TEST(HoldForExitTest, TheEndOfInputEndsTheWait) {
  PtyPair pty;
  Screen out;
  Hold hold(pty.slave(), out.fd());
  pty.WaitForRaw();
  pty.CloseMaster();
  EXPECT_TRUE(hold.Returned());
}

}  // namespace
}  // namespace quorvane::console
