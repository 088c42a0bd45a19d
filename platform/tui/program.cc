#include "platform/tui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files/unique_fd.h"
#include "platform/tui/screen.h"
#include "platform/tui/terminal.h"

namespace quorvane::tui {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_running{false};

// CommandFailed is what a worker posts when its function threw: the loop ends with an error.
struct CommandFailed {
  std::string what;
};

// Mailbox is where workers post their results. Workers keep it alive after the loop has ended (a quit does
// not wait for them); once closed it takes nothing and its pipe is gone, so a late result is dropped and
// never written into a descriptor that meanwhile belongs to someone else.
class Mailbox {
 public:
  errors::Status Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return errors::Fail(
          errors::Typed(errors::SystemError{errno}, "making the wake-up pipe: " + errors::ErrnoText(errno)));
    }
    read_fd_ = files::UniqueFd(fds[0]);
    write_fd_ = files::UniqueFd(fds[1]);
    return {};
  }
  ~Mailbox() { Close(); }

  void Post(Msg msg) {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    queue_.push_back(std::move(msg));
    char c = 'm';
    if (::write(write_fd_.get(), &c, 1) < 0) {
      // Full pipe: the loop is already due to wake.
    }
  }

  void DrainInto(std::deque<Msg>& out) {
    char buf[256];
    while (::read(read_fd_.get(), buf, sizeof buf) > 0) {
    }
    std::lock_guard lock(mu_);
    for (Msg& m : queue_) {
      out.push_back(std::move(m));
    }
    queue_.clear();
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
    queue_.clear();
    read_fd_.Reset();
    write_fd_.Reset();
  }

  int read_fd() const { return read_fd_.get(); }

 private:
  std::mutex mu_;
  std::deque<Msg> queue_;
  bool closed_ = false;
  files::UniqueFd read_fd_;
  files::UniqueFd write_fd_;
};

// Workers owns the threads that run commands. The loop does not wait for them, but they must not outlive
// Run: a process that exits while a worker is still inside a library (OpenSSL keeps per-thread state that
// only the thread's own end releases) tears that state from under it. So Run joins them once the terminal
// is back, and finished ones are joined as new ones start, so that a long session keeps no dead threads.
class Workers {
 public:
  Workers() = default;
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { JoinAll(); }

  // Start runs `fn` on a new thread; it throws std::system_error when no thread can be made.
  void Start(std::function<void()> fn) {
    ReapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([fn = std::move(fn), done] {
      fn();
      done->store(true);
    });
    running_.push_back({std::move(thread), std::move(done)});
  }

  void JoinAll() {
    for (Worker& w : running_) {
      w.thread.join();
    }
    running_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void ReapFinished() {
    std::erase_if(running_, [](Worker& w) {
      if (!w.done->load()) {
        return false;
      }
      w.thread.join();
      return true;
    });
  }

  std::vector<Worker> running_;
};

struct Timer {
  Clock::time_point due;
  std::uint64_t seq = 0;  // keeps timers with the same deadline in the order they were set
  Msg msg;
  bool operator>(const Timer& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

constexpr unsigned Bit(int sig) { return 1u << sig; }

class Loop {
 public:
  // `signal_fd` is the signal watch's wake-up descriptor, or -1 when signals are not caught.
  Loop(internal::ModelBox& model, const Options& options, std::shared_ptr<Mailbox> mailbox, Workers& workers,
       int signal_fd)
      : model_(model), options_(options), mailbox_(std::move(mailbox)), workers_(workers), signal_fd_(signal_fd) {}

  // Run gives the signal that ended the loop (0 for none) or a failure.
  errors::Result<int> Run() {
    if (auto size = Size()) {
      size_ = *size;
    }
    Dispatch(model_.Init());
    if (size_.width > 0) {
      queue_.push_back(size_);
    }
    for (;;) {
      if (auto failed = Deliver(); !failed) {
        return std::unexpected(std::move(failed.error()));
      }
      if (quit_) {
        return 0;
      }
      if (auto drawn = Draw(); !drawn) {
        return std::unexpected(std::move(drawn.error()));
      }
      auto woke = Wait();
      if (!woke) {
        return std::unexpected(std::move(woke.error()));
      }
      if (*woke != 0) {
        return *woke;
      }
    }
  }

 private:
  std::optional<WindowSizeMsg> Size() const {
    if (auto s = QuerySize(options_.output_fd)) {
      return s;
    }
    return QuerySize(options_.input_fd);
  }

  void Dispatch(const Cmd& cmd) {
    switch (cmd.kind()) {
      case Cmd::Kind::kNone:
        return;
      case Cmd::Kind::kQuit:
        quit_ = true;
        return;
      case Cmd::Kind::kSend:
        queue_.push_back(cmd.Message());
        return;
      case Cmd::Kind::kTick:
        timers_.push(Timer{Clock::now() + cmd.Delay(), next_seq_++, cmd.Message()});
        return;
      case Cmd::Kind::kBatch:
        for (const Cmd& part : cmd.Parts()) {
          Dispatch(part);
        }
        return;
      case Cmd::Kind::kRun:
        Spawn(cmd.Function());
        return;
    }
  }

  void Spawn(const Cmd::Func& fn) {
    try {
      workers_.Start([mailbox = mailbox_, fn] {
        Msg result;
        try {
          result = fn();
        } catch (const std::exception& e) {
          result = CommandFailed{e.what()};
        } catch (...) {
          result = CommandFailed{"unknown exception"};
        }
        if (!result.Empty()) {
          mailbox->Post(std::move(result));
        }
      });
    } catch (const std::system_error& e) {
      spawn_failure_ = e.what();
    }
  }

  // Deliver hands the model every message that is due, in order, until one quits.
  errors::Status Deliver() {
    if (!spawn_failure_.empty()) {
      return errors::Fail("starting a command: " + spawn_failure_);
    }
    Clock::time_point now = Clock::now();
    while (!timers_.empty() && timers_.top().due <= now) {
      queue_.push_back(timers_.top().msg);
      timers_.pop();
    }
    mailbox_->DrainInto(queue_);
    while (!queue_.empty() && !quit_) {
      Msg msg = std::move(queue_.front());
      queue_.pop_front();
      if (msg.Is<QuitMsg>()) {
        quit_ = true;
        break;
      }
      if (const auto* failed = msg.Get<CommandFailed>()) {
        return errors::Fail("command failed: " + failed->what);
      }
      Dispatch(model_.Update(msg));
      if (!spawn_failure_.empty()) {
        return errors::Fail("starting a command: " + spawn_failure_);
      }
    }
    return {};
  }

  errors::Status Draw() {
    std::string frame = Frame(model_.View(), size_.width, size_.height);
    if (frame == last_frame_) {
      return {};
    }
    last_frame_ = std::move(frame);
    return WriteAll(options_.output_fd, last_frame_);
  }

  // Wait sleeps until input, a wake-up or the next deadline, and queues what came; it gives the signal that
  // ends the loop, or 0.
  errors::Result<int> Wait() {
    Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (!timers_.empty()) {
      deadline = timers_.top().due;
    }
    if (escape_deadline_ && (!deadline || *escape_deadline_ < *deadline)) {
      deadline = escape_deadline_;
    }
    int timeout = -1;
    if (deadline) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
      timeout = static_cast<int>(std::clamp<decltype(ms)>(ms, 0, 1 << 30));
    }
    // A negative descriptor (no signal watch) is passed over by poll.
    pollfd fds[3] = {{mailbox_->read_fd(), POLLIN, 0}, {options_.input_fd, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    int ready = ::poll(fds, 3, timeout);
    if (ready < 0 && errno != EINTR) {
      return errors::Fail(errors::Typed(errors::SystemError{errno}, "waiting for input: " + errors::ErrnoText(errno)));
    }
    if (int sig = TakeSignals(); sig != 0) {
      return sig;
    }
    if (ready > 0 && (fds[1].revents & POLLNVAL) != 0) {
      return errors::Fail("reading the terminal: input descriptor is not open");
    }
    if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (auto read = ReadInput(); !read) {
        return std::unexpected(std::move(read.error()));
      }
    }
    if (escape_deadline_ && Clock::now() >= *escape_deadline_) {
      escape_deadline_.reset();
      for (KeyMsg& key : decoder_.Flush()) {
        queue_.push_back(std::move(key));
      }
    }
    return 0;
  }

  int TakeSignals() {
    unsigned pending = SignalWatch::TakePending();
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
      if (pending & Bit(sig)) {
        return sig;
      }
    }
    if (pending & Bit(SIGWINCH)) {
      if (auto size = Size()) {
        size_ = *size;
        last_frame_.clear();  // the terminal may have moved things about: draw everything again
        queue_.push_back(size_);
      }
    }
    return 0;
  }

  errors::Status ReadInput() {
    char buf[4096];
    ssize_t n = ::read(options_.input_fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      return {};
    }
    if (n < 0 && errno != EIO) {
      return errors::Fail(
          errors::Typed(errors::SystemError{errno}, "reading the terminal: " + errors::ErrnoText(errno)));
    }
    if (n <= 0) {
      // End of input (or EIO, the way a terminal says it hung up): nobody is left to press a key.
      return errors::Fail("reading the terminal: input closed");
    }
    for (KeyMsg& key : decoder_.Feed(std::string_view(buf, static_cast<std::size_t>(n)))) {
      queue_.push_back(std::move(key));
    }
    if (decoder_.Pending()) {
      escape_deadline_ = Clock::now() + options_.escape_wait;
    } else {
      escape_deadline_.reset();
    }
    return {};
  }

  internal::ModelBox& model_;
  const Options& options_;
  std::shared_ptr<Mailbox> mailbox_;
  Workers& workers_;
  int signal_fd_;
  std::deque<Msg> queue_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t next_seq_ = 0;
  KeyDecoder decoder_;
  std::optional<Clock::time_point> escape_deadline_;
  WindowSizeMsg size_;
  std::string last_frame_;
  std::string spawn_failure_;
  bool quit_ = false;
};

errors::Error SignalError(int sig) {
  if (sig == SIGINT) {
    return errors::Typed(Interrupted{sig}, "interrupted");
  }
  return errors::Typed(Interrupted{sig}, "ended by signal " + std::to_string(sig));
}

}  // namespace

namespace internal {

errors::Status RunLoop(ModelBox& model, const Options& given) {
  if (g_running.exchange(true)) {
    return errors::Fail("another full-screen program is already running");
  }
  struct Release {
    ~Release() { g_running.store(false); }
  } release;
  // Keys come from the terminal the screen is drawn on: standard input that is not one (a list piped into a
  // loop of runs) holds no one's keys, so the controlling terminal is read instead where there is one.
  Options options = given;
  files::UniqueFd terminal;
  if (options.input_fd == STDIN_FILENO && ::isatty(STDIN_FILENO) == 0 && ::isatty(options.output_fd) == 1) {
    terminal = files::UniqueFd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (terminal) {
      options.input_fd = terminal.get();
    }
  }

  for (int fd : {options.input_fd, options.output_fd}) {
    if (fd < 0 || ::fcntl(fd, F_GETFD) < 0) {
      return errors::Failf("terminal descriptor %d is not open", fd);
    }
  }
  auto mailbox = std::make_shared<Mailbox>();
  if (auto opened = mailbox->Open(); !opened) {
    return opened;
  }
  std::unique_ptr<SignalWatch> signals;
  if (options.catch_signals) {
    auto installed = SignalWatch::Install();
    if (!installed) {
      return std::unexpected(std::move(installed.error()));
    }
    signals = std::move(*installed);
  }
  auto session = TerminalSession::Open(options.input_fd, options.output_fd, options.alt_screen);
  if (!session) {
    return std::unexpected(std::move(session.error()));
  }

  // Declared before the loop so that its threads are joined on every way out of this function.
  Workers workers;
  errors::Result<int> ended = 0;
  try {
    Loop loop(model, options, mailbox, workers, signals ? signals->wake_fd() : -1);
    ended = loop.Run();
  } catch (const std::exception& e) {
    ended = errors::Fail(std::string("full-screen program failed: ") + e.what());
  } catch (...) {
    ended = errors::Fail("full-screen program failed: unknown exception");
  }
  // Restore in this order: the screen and modes first, then the signal dispositions, so that a signal
  // raised again below meets the terminal as the user left it.
  (*session)->Restore();
  if (signals) {
    signals->Uninstall();
  }
  mailbox->Close();
  // A signal that ends the process ends it now, as its sender asked, without waiting for the work.
  if (ended && *ended != 0 && *ended != SIGINT) {
    std::raise(*ended);
  }
  // Otherwise the work still running finishes here, with the terminal already restored.
  workers.JoinAll();
  if (!ended) {
    return std::unexpected(std::move(ended.error()));
  }
  if (*ended != 0) {
    return errors::Fail(SignalError(*ended));
  }
  return {};
}

}  // namespace internal
}  // namespace quorvane::tui
