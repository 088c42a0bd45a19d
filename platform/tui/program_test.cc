#include "platform/tui/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/tui/screen.h"

namespace quorvane::tui {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct WorkerMsg {
  std::string text;
};

// EchoModel shows the keys it got, the window size, and whether its tick and its worker came back.
struct EchoModel {
  std::vector<std::string> keys;
  int width = 0;
  int height = 0;
  bool ticked = false;
  std::string worker;
  bool throw_in_command = false;

  Cmd Init() const {
    if (throw_in_command) {
      return []() -> Msg { throw std::runtime_error("boom"); };
    }
    return Batch({Tick(std::chrono::milliseconds(5), TickMsg{1}), [] { return WorkerMsg{"from worker"}; }});
  }

  std::pair<EchoModel, Cmd> Update(const Msg& msg) const {
    EchoModel next = *this;
    if (const auto* key = msg.Get<KeyMsg>()) {
      if (key->name == "!") {
        throw std::logic_error("model broke");
      }
      if (key->name == "ctrl+o") {
        return {next, Cmd()};  // a key that changes nothing on screen
      }
      next.keys.push_back(key->name);
      if (key->name == "q" || key->name == "esc" || key->name == "ctrl+c") {
        return {next, Quit()};
      }
    } else if (const auto* size = msg.Get<WindowSizeMsg>()) {
      next.width = size->width;
      next.height = size->height;
    } else if (msg.Is<TickMsg>()) {
      next.ticked = true;
    } else if (const auto* w = msg.Get<WorkerMsg>()) {
      next.worker = w->text;
    }
    return {next, Cmd()};
  }

  std::string View() const {
    std::string k;
    for (const std::string& name : keys) {
      k += "[" + name + "]";
    }
    return "keys: " + k + "\nsize: " + std::to_string(width) + "x" + std::to_string(height) +
           "\nticked: " + (ticked ? "yes" : "no") + "\nworker: " + worker;
  }
};

// Pty is a pseudo-terminal pair of 80 x 24; the program runs on the slave side, the test types and reads
// on the master side.
class Pty {
 public:
  Pty() {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
    }
  }
  ~Pty() {
    if (master_ >= 0) {
      ::close(master_);
    }
    if (slave_ >= 0) {
      ::close(slave_);
    }
  }
  int master() const { return master_; }
  int slave() const { return slave_; }

  void Type(std::string_view bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // WaitFor reads the screen bytes until `text` shows after what earlier waits found; the limit only keeps a
  // broken program from hanging the test.
  bool WaitFor(std::string_view text) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (std::size_t at = seen_.find(text, mark_); at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "never saw " << testing::PrintToString(std::string(text)) << " in "
                      << testing::PrintToString(seen_.substr(mark_));
        return false;
      }
      ReadSome(100);
    }
  }

  // WaitForFrame reads until the last frame drawn holds every one of `texts`.
  bool WaitForFrame(std::initializer_list<std::string_view> texts) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::size_t home = seen_.rfind("\x1b[H");
      std::string_view frame = home == std::string::npos ? std::string_view() : std::string_view(seen_).substr(home);
      bool all = frame.ends_with("\x1b[J");
      for (std::string_view t : texts) {
        all = all && frame.find(t) != std::string_view::npos;
      }
      if (all) {
        mark_ = seen_.size();
        return true;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "last frame is " << testing::PrintToString(std::string(frame));
        return false;
      }
      ReadSome(100);
    }
  }

  // Drain reads what is left once the program has ended.
  const std::string& Drain() {
    while (ReadSome(50)) {
    }
    return seen_;
  }

 private:
  bool ReadSome(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) {
      return false;
    }
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) {
      return false;
    }
    seen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string seen_;
  std::size_t mark_ = 0;
};

termios Modes(int fd) {
  termios t{};
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  return t;
}

void ExpectSameModes(const termios& want, const termios& got) {
  EXPECT_EQ(got.c_iflag, want.c_iflag);
  EXPECT_EQ(got.c_oflag, want.c_oflag);
  EXPECT_EQ(got.c_cflag, want.c_cflag);
  EXPECT_EQ(got.c_lflag, want.c_lflag);
  EXPECT_EQ(std::memcmp(got.c_cc, want.c_cc, sizeof want.c_cc), 0);
}

Options On(const Pty& pty) {
  Options o;
  o.input_fd = pty.slave();
  o.output_fd = pty.slave();
  return o;
}

TEST(ProgramTest, RunsOnAPseudoTerminalAndRestoresIt) {
  Pty pty;
  const termios before = Modes(pty.slave());
  errors::Result<EchoModel> result = EchoModel{};
  std::thread run([&] { result = tui::Run(EchoModel{}, On(pty)); });

  ASSERT_TRUE(pty.WaitFor(std::string(kEnterAltScreen) + std::string(kHideCursor)));
  ASSERT_TRUE(pty.WaitFor("size: 80x24"));                                // the size message at the start
  ASSERT_TRUE(pty.WaitForFrame({"ticked: yes", "worker: from worker"}));  // the tick and the worker's result
  termios raw = Modes(pty.slave());
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);

  pty.Type("a\x1b[A\x1bOB\x1b[Z\t\r");
  ASSERT_TRUE(pty.WaitFor("keys: [a][up][down][shift+tab][tab][enter]"));
  pty.Type("é7 ");
  ASSERT_TRUE(pty.WaitFor("[é][7][ ]"));

  // A resize: the terminal gets its new size and the program a message.
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  ASSERT_EQ(::ioctl(pty.master(), TIOCSWINSZ, &ws), 0);
  ::kill(::getpid(), SIGWINCH);
  ASSERT_TRUE(pty.WaitFor("size: 100x30"));

  pty.Type("q");
  run.join();
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->keys.back(), "q");
  EXPECT_THAT(pty.Drain(), EndsWith(std::string(kShowCursor) + std::string(kLeaveAltScreen)));
  ExpectSameModes(before, Modes(pty.slave()));
}

TEST(ProgramTest, QuitsWithQEscAndCtrlC) {
  const struct {
    std::string_view name;
    std::string bytes;
    std::string want;
  } kCases[] = {
      {"q", "q", "q"},
      {"lone esc, after the wait", "\x1b", "esc"},
      {"ctrl+c arrives as a key, not a signal", "\x03", "ctrl+c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    const termios before = Modes(pty.slave());
    errors::Result<EchoModel> result = EchoModel{};
    std::thread run([&] { result = tui::Run(EchoModel{}, On(pty)); });
    ASSERT_TRUE(pty.WaitFor("worker: from worker"));
    pty.Type(c.bytes);
    run.join();
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->keys, std::vector<std::string>{c.want});
    EXPECT_THAT(pty.Drain(), EndsWith(std::string(kShowCursor) + std::string(kLeaveAltScreen)));
    ExpectSameModes(before, Modes(pty.slave()));
  }
}

TEST(ProgramTest, RedrawsOnlyWhatChanged) {
  Pty pty;
  std::thread run([&] { (void)tui::Run(EchoModel{}, On(pty)); });
  ASSERT_TRUE(pty.WaitForFrame({"ticked: yes", "worker: from worker"}));
  std::size_t before = pty.Drain().size();
  // ctrl+o leaves the view as it was, so only the key after it draws a frame: home, every line followed by an
  // erase to its end, and an erase of what lies below.
  pty.Type("\x0f");
  pty.Type("x");
  ASSERT_TRUE(pty.WaitForFrame({"keys: [x]"}));
  std::string drawn = pty.Drain().substr(before);
  std::size_t frames = 0;
  for (std::size_t at = drawn.find("\x1b[H"); at != std::string::npos; at = drawn.find("\x1b[H", at + 1)) {
    ++frames;
  }
  EXPECT_EQ(frames, 1u) << testing::PrintToString(drawn);
  EXPECT_THAT(drawn, StartsWith("\x1b[Hkeys: [x]\x1b[K\r"));
  EXPECT_THAT(drawn, EndsWith("worker: from worker\x1b[K\x1b[J"));
  pty.Type("q");
  run.join();
}

TEST(ProgramTest, AFailingCommandEndsTheLoopWithAnError) {
  Pty pty;
  const termios before = Modes(pty.slave());
  EchoModel model;
  model.throw_in_command = true;
  auto result = tui::Run(model, On(pty));
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().Text(), HasSubstr("boom"));
  ExpectSameModes(before, Modes(pty.slave()));
}

TEST(ProgramTest, AModelThatThrowsEndsTheLoopWithAnError) {
  Pty pty;
  const termios before = Modes(pty.slave());
  errors::Result<EchoModel> result = EchoModel{};
  std::thread run([&] { result = tui::Run(EchoModel{}, On(pty)); });
  ASSERT_TRUE(pty.WaitFor("worker: from worker"));
  pty.Type("!");
  run.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().Text(), HasSubstr("model broke"));
  EXPECT_THAT(pty.Drain(), EndsWith(std::string(kShowCursor) + std::string(kLeaveAltScreen)));
  ExpectSameModes(before, Modes(pty.slave()));
}

TEST(ProgramTest, SigintEndsTheLoopWithInterrupted) {
  Pty pty;
  const termios before = Modes(pty.slave());
  errors::Result<EchoModel> result = EchoModel{};
  std::thread run([&] { result = tui::Run(EchoModel{}, On(pty)); });
  ASSERT_TRUE(pty.WaitFor("worker: from worker"));
  ::kill(::getpid(), SIGINT);
  run.join();
  ASSERT_FALSE(result.has_value());
  const Interrupted* why = errors::Find<Interrupted>(result.error());
  ASSERT_NE(why, nullptr);
  EXPECT_EQ(why->signal, SIGINT);
  EXPECT_THAT(pty.Drain(), EndsWith(std::string(kShowCursor) + std::string(kLeaveAltScreen)));
  ExpectSameModes(before, Modes(pty.slave()));
}

TEST(ProgramTest, TermAndHangupRestoreThenEndTheProcessBySignal) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Pty pty;
    const termios before = Modes(pty.slave());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto result = tui::Run(EchoModel{}, On(pty));
      ::_exit(result.has_value() ? 0 : 3);  // only reached if the signal did not end the process
    }
    ASSERT_TRUE(pty.WaitFor("worker: from worker"));
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_THAT(pty.Drain(), EndsWith(std::string(kShowCursor) + std::string(kLeaveAltScreen)));
    ExpectSameModes(before, Modes(pty.slave()));
  }
}

TEST(ProgramTest, OneProgramAtATime) {
  Pty pty;
  std::thread run([&] { (void)tui::Run(EchoModel{}, On(pty)); });
  ASSERT_TRUE(pty.WaitFor("worker: from worker"));
  Pty other;
  auto second = tui::Run(EchoModel{}, On(other));
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().Text(), HasSubstr("already running"));
  pty.Type("q");
  run.join();
}

// QuitModel ends its loop as soon as it starts.
struct QuitModel {
  Cmd Init() const { return Quit(); }
  std::pair<QuitModel, Cmd> Update(const Msg&) const { return {*this, Cmd()}; }
  std::string View() const { return ""; }
};

// A signal handled on another thread while a loop ends must not write its wake-up byte into a descriptor the
// loop has given up and the process has opened again for something else. Each run's end is followed by a
// pipe that takes the lowest free descriptors while signals keep coming; none of them may get a byte.
TEST(ProgramTest, ASignalWhileTheLoopEndsWritesIntoNoReusedDescriptor) {
  Pty pty;
  std::atomic<bool> stop{false};
  std::thread signaller([&] {
    while (!stop.load()) {
      ::pthread_kill(::pthread_self(), SIGWINCH);  // handled on this thread, ignored between runs
      std::this_thread::yield();
    }
  });
  std::vector<int> reused;
  for (int i = 0; i < 100; ++i) {
    auto result = tui::Run(QuitModel{}, On(pty));
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    reused.insert(reused.end(), {fds[0], fds[1]});
  }
  stop.store(true);
  signaller.join();
  for (std::size_t i = 0; i < reused.size(); i += 2) {
    char c;
    EXPECT_EQ(::read(reused[i], &c, 1), -1) << "a stray byte in the pipe opened after run " << i / 2;
  }
  for (int fd : reused) {
    ::close(fd);
  }
}

std::atomic<int> g_worker_threads_ended{0};

// ThreadEndMark stands for what a library keeps per thread and frees only when the thread ends (OpenSSL's
// error queue and random generators): its destructor runs at the end of the worker's thread.
struct ThreadEndMark {
  bool touched = false;
  ~ThreadEndMark() { g_worker_threads_ended.fetch_add(1); }
};

// SlowWorkerModel starts a command that is still working when the loop ends, by a quit or by a failure.
struct SlowWorkerModel {
  bool quit = true;
  Cmd Init() const {
    Cmd slow = [] {
      thread_local ThreadEndMark mark;
      mark.touched = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // still running when the loop ends
      return Msg(WorkerMsg{"late"});
    };
    return quit ? Batch({slow, Quit()}) : slow;
  }
  std::pair<SlowWorkerModel, Cmd> Update(const Msg&) const { return {*this, Cmd()}; }
  std::string View() const { return "working"; }
};

// Leaving never leaves a worker behind: Run returns only once the thread of every command it started has
// ended, so a process may exit right after it without tearing per-thread state.
TEST(ProgramTest, RunReturnsOnlyOnceItsWorkersHaveEnded) {
  for (bool quit : {true, false}) {
    SCOPED_TRACE(quit ? "quit" : "failure");
    g_worker_threads_ended.store(0);
    Pty pty;
    Options o = On(pty);
    int fds[2] = {-1, -1};
    if (!quit) {
      ASSERT_EQ(::pipe(fds), 0);
      ::close(fds[1]);
      o.input_fd = fds[0];  // input that has ended: the loop fails at once
    }
    auto result = tui::Run(SlowWorkerModel{.quit = quit}, o);
    EXPECT_EQ(result.has_value(), quit);
    EXPECT_EQ(g_worker_threads_ended.load(), 1);
    if (!quit) {
      ::close(fds[0]);
    }
  }
}

TEST(ProgramTest, RefusesDescriptorsThatAreNotOpen) {
  Pty pty;
  for (int bad : {-1, 1 << 20}) {
    SCOPED_TRACE(bad);
    Options o = On(pty);
    o.input_fd = bad;
    auto result = tui::Run(EchoModel{}, o);
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().Text(), HasSubstr("is not open"));
  }
}

TEST(ProgramTest, EndOfInputEndsTheLoop) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  Pty pty;
  Options o = On(pty);
  o.input_fd = fds[0];  // not a terminal: no raw mode, and nothing will ever be typed
  auto result = tui::Run(EchoModel{}, o);
  ::close(fds[0]);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().Text(), HasSubstr("input closed"));
  EXPECT_THAT(pty.Drain(), StartsWith(std::string(kEnterAltScreen)));
}

}  // namespace
}  // namespace quorvane::tui
