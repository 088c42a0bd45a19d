/*
 * Relays TCP connections with a fixed lag, using threads throughout. One acceptor thread polls the
 * listening socket and starts a relay thread per client; each relay connects upstream and runs one
 * Pipe per direction, and each Pipe has a writer thread of its own. `mu_` guards the relay list
 * and the open descriptors, which the destructor uses to wake relays that are still blocked before
 * joining them.
 */
#include "bench/delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <string>

namespace quorvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

void NoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process.
bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Pipe moves bytes from `from` to `to`, each chunk sent `delay` after it arrived; the end of input is passed
// on (as a half close) just as late.
void Pipe(int from, int to, std::chrono::milliseconds delay) {
  struct Chunk {
    Clock::time_point due;
    std::string data;  // empty: the end
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Chunk> queue;
  // Sending has its own thread so that reading goes on during the delay. With 25 ms, chunks
  // arriving at 0 and 10 ms leave at about 25 and 35 ms, not 25 and 50.
  std::thread writer([&] {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !queue.empty(); });
        chunk = std::move(queue.front());
        queue.pop_front();
      }
      std::this_thread::sleep_until(chunk.due);
      if (chunk.data.empty() || !WriteAll(to, chunk.data)) {
        ::shutdown(to, SHUT_WR);
        return;
      }
    }
  });
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    std::lock_guard lock(mu);
    // A receive error is queued like an end of input. Real chunks hold at least one byte, so the
    // empty string can mark the end.
    queue.push_back({Clock::now() + delay, n > 0 ? buffer.substr(0, static_cast<std::size_t>(n)) : std::string()});
    cv.notify_one();
    if (n <= 0) {
      break;
    }
  }
  writer.join();
}

}  // namespace

std::unique_ptr<DelayProxy> DelayProxy::Start(int upstream_port, std::chrono::milliseconds delay) {
  std::unique_ptr<DelayProxy> p(new DelayProxy());
  p->upstream_port_ = upstream_port;
  p->delay_ = delay;
  p->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back into `addr`.
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  if (p->listen_fd_ < 0 || ::bind(p->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(p->listen_fd_, 64) != 0 ||
      ::getsockname(p->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return nullptr;
  }
  p->port_ = ntohs(addr.sin_port);
  // Started last, once the fields AcceptLoop reads are set. The raw pointer stays valid because
  // the destructor joins this thread.
  p->acceptor_ = std::thread([raw = p.get()] { raw->AcceptLoop(); });
  return p;
}

// The acceptor is joined first, so no relay is added afterwards. The relays are joined without
// holding `mu_`, because each one takes it to remove its descriptors before it ends.
DelayProxy::~DelayProxy() {
  stopping_ = true;
  if (acceptor_.joinable()) {
    acceptor_.join();
  }
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) {
      ::shutdown(fd, SHUT_RDWR);  // wakes relays whose peers never closed
    }
  }
  for (std::thread& t : relays_) {
    t.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
  }
}

void DelayProxy::AcceptLoop() {
  while (!stopping_) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice `stopping_` even when no client connects.
    if (::poll(&pfd, 1, 50) <= 0) {
      continue;
    }
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      continue;
    }
    connections_++;
    std::lock_guard lock(mu_);
    relays_.emplace_back([this, client] { Relay(client); });
  }
}

void DelayProxy::Relay(int client) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = Loopback(upstream_port_);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(client);
    if (upstream >= 0) {
      ::close(upstream);
    }
    return;
  }
  // Without this, Nagle's algorithm could hold back small segments and add to the intended delay.
  NoDelay(client);
  NoDelay(upstream);
  {
    std::lock_guard lock(mu_);
    open_fds_.push_back(client);
    open_fds_.push_back(upstream);
  }
  std::thread back([&] { Pipe(upstream, client, delay_); });
  Pipe(client, upstream, delay_);
  back.join();
  {
    // Removed before closing: the kernel may reuse a closed descriptor's number, and the
    // destructor would then shut down an unrelated one.
    std::lock_guard lock(mu_);
    std::erase(open_fds_, client);
    std::erase(open_fds_, upstream);
  }
  ::close(client);
  ::close(upstream);
}

}  // namespace quorvane::bench
