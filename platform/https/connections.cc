#include "platform/https/connections.h"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "platform/text/format.h"

namespace quorvane::https {
namespace {

// After this many connections at once, their threads' memory is handed back to the system once no more
// than a few are left (a client keeps one open) and none has ended for a moment: the allocator keeps what
// it freed otherwise. The moment lets the threads end first, since an ending thread still frees (what it
// kept for itself, on its way out) after its connection is gone.
constexpr std::size_t kGiveBackAfter = 16;
constexpr std::size_t kFewLeft = 4;
constexpr auto kQuietBeforeGivingBack = std::chrono::milliseconds(250);

}  // namespace

ConnectionSet::ConnectionSet(std::size_t limit, std::function<void(const std::string&)> log)
    : limit_(limit == 0 ? 1 : limit), log_(std::move(log)), watch_([this] { Watch(); }) {}

ConnectionSet::~ConnectionSet() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  watch_.join();
}

void ConnectionSet::Say(const std::string& line) {
  if (log_) {
    log_(line);
  }
}

bool ConnectionSet::Admit() {
  std::unique_lock lock(mu_);
  if (taken_ < limit_) {
    ++taken_;
    peak_ = std::max(peak_, taken_);
    said_making_room_ = said_all_busy_ = false;
    return true;
  }
  Entry* oldest = nullptr;
  int oldest_fd = -1;
  for (auto& [fd, e] : conns_) {
    if (e.waiting && !e.evicted && (oldest == nullptr || e.since < oldest->since)) {
      oldest = &e;
      oldest_fd = fd;
    }
  }
  if (oldest != nullptr) {
    const bool first = !std::exchange(said_making_room_, true);
    oldest->evicted = true;  // its place is the new connection's from now on
    ::shutdown(oldest_fd, SHUT_RDWR);
    lock.unlock();
    if (first) {
      Say(text::Sprintf("%d connections open, the most this server serves at once: closing those that wait "
                        "longest for a request to make room",
                        limit_));
    }
    return true;
  }
  const bool first = !std::exchange(said_all_busy_, true);
  lock.unlock();
  if (first) {
    Say(text::Sprintf("%d connections open, the most this server serves at once, all busy: new connections are "
                      "closed until one ends",
                      limit_));
  }
  return false;
}

void ConnectionSet::Release() {
  std::lock_guard lock(mu_);
  --taken_;
}

void ConnectionSet::Track(int fd, Clock::time_point deadline) {
  {
    std::lock_guard lock(mu_);
    if (closing_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    conns_[fd] = Entry{.deadline = deadline};
  }
  changed_.notify_all();
}

void ConnectionSet::Forget(int fd) {
  {
    std::lock_guard lock(mu_);
    const auto it = conns_.find(fd);
    if (it == conns_.end()) {
      return;
    }
    if (!it->second.evicted) {
      --taken_;
    }
    conns_.erase(it);
    if (conns_.size() > kFewLeft || peak_ < kGiveBackAfter) {
      return;
    }
    give_back_at_ = Clock::now() + kQuietBeforeGivingBack;
  }
  changed_.notify_all();
}

void ConnectionSet::Waiting(int fd) {
  std::lock_guard lock(mu_);
  if (auto it = conns_.find(fd); it != conns_.end()) {
    it->second.waiting = true;
    it->second.since = Clock::now();
    it->second.deadline.reset();
  }
}

void ConnectionSet::Busy(int fd, std::optional<Clock::time_point> deadline) {
  {
    std::lock_guard lock(mu_);
    if (auto it = conns_.find(fd); it != conns_.end()) {
      it->second.waiting = false;
      it->second.deadline = it->second.overdue ? std::nullopt : deadline;
    }
  }
  if (deadline) {
    changed_.notify_all();
  }
}

bool ConnectionSet::Overdue(int fd) {
  std::lock_guard lock(mu_);
  const auto it = conns_.find(fd);
  return it != conns_.end() && it->second.overdue;
}

void ConnectionSet::DropAll() {
  std::lock_guard lock(mu_);
  closing_ = true;
  for (const auto& [fd, e] : conns_) {
    ::shutdown(fd, SHUT_RDWR);
  }
}

std::size_t ConnectionSet::Open() {
  std::lock_guard lock(mu_);
  return taken_;
}

// Watch shuts the reading of every connection that passes its deadline: a read waiting on it ends at once,
// and what the connection then writes (a reply saying why) still goes out. It also gives memory back once
// a burst of connections has ended.
void ConnectionSet::Watch() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    std::optional<Clock::time_point> next;
    const auto now = Clock::now();
    for (auto& [fd, e] : conns_) {
      if (!e.deadline) {
        continue;
      }
      if (*e.deadline <= now) {
        e.overdue = true;
        e.deadline.reset();
        ::shutdown(fd, SHUT_RD);
      } else if (!next || *e.deadline < *next) {
        next = e.deadline;
      }
    }
    if (give_back_at_ && *give_back_at_ <= now) {
      give_back_at_.reset();
      if (conns_.size() > kFewLeft) {
        continue;  // a new burst: given back once it has ended
      }
      peak_ = taken_;
      lock.unlock();
      (void)::malloc_trim(0);  // returns whether anything went back; either way there is nothing to do
      lock.lock();
      continue;
    }
    if (give_back_at_ && (!next || *give_back_at_ < *next)) {
      next = give_back_at_;
    }
    if (next) {
      changed_.wait_until(lock, *next);
    } else {
      changed_.wait(lock);
    }
  }
}

}  // namespace quorvane::https
