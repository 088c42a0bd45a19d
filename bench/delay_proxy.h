// A TCP relay on loopback that holds every byte for a fixed delay in each direction, as a far peer's round
// trip would: what one side sends reaches the other side `delay` later, however it is cut into segments.
// Each accepted connection gets its own connection to the upstream port.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::bench {

class DelayProxy {
 public:
  // Start listens on a free port of 127.0.0.1 and relays to 127.0.0.1:`upstream_port`; null when it
  // cannot listen.
  static std::unique_ptr<DelayProxy> Start(int upstream_port, std::chrono::milliseconds delay);
  ~DelayProxy();
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  int Port() const { return port_; }
  // Connections counts the connections accepted so far.
  int Connections() const { return connections_.load(); }

 private:
  DelayProxy() = default;
  void AcceptLoop();
  void Relay(int client);

  int listen_fd_ = -1;
  int port_ = 0;
  int upstream_port_ = 0;
  std::chrono::milliseconds delay_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::thread> relays_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
};

}  // namespace quorvane::bench
