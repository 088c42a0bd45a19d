// The live connections of one server: each one's socket, what it is doing and the deadline it must meet.
// Closing the server drops them at once instead of waiting for each to time out; a connection past its
// deadline (a handshake, a head) stops being read; and the number served at once stays within a limit,
// room for a new connection being made by closing the one that has waited longest for a request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

namespace quorvane::https {

class ConnectionSet {
 public:
  using Clock = std::chrono::steady_clock;

  // ConnectionSet serves at most `limit` connections at once; `log` (may be empty) gets a line when the
  // limit first makes room by closing a connection, and when it first closes a new one, and again only
  // after a connection has come in below the limit.
  ConnectionSet(std::size_t limit, std::function<void(const std::string&)> log);
  ~ConnectionSet();
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // Admit takes a place for a connection about to be served: a free one, else the place of the connection
  // that has waited longest for a request, which is closed. False when every place is busy: the connection
  // is to be closed unserved.
  bool Admit();
  // Release gives back a place taken by Admit for a connection that is never tracked.
  void Release();

  // Track records the socket of an admitted connection whose handshake starts, due by `deadline`. Forget
  // gives its place back; it runs before the socket is closed, so a recorded socket is always still the
  // connection's own.
  void Track(int fd, Clock::time_point deadline);
  void Forget(int fd);
  // Waiting: the connection waits for a request and may be closed to make room. Busy: it reads a head due
  // by `deadline`, or serves a request (no deadline).
  void Waiting(int fd);
  void Busy(int fd, std::optional<Clock::time_point> deadline);
  // Overdue tells whether the connection missed a deadline (its reading has then been shut).
  bool Overdue(int fd);

  // DropAll shuts every recorded socket down, which wakes its thread and ends the connection; sockets
  // tracked afterwards are shut at once.
  void DropAll();

  // Open is the number of places taken.
  std::size_t Open();

 private:
  struct Entry {
    bool waiting = false;
    bool evicted = false;  // closed to make room: its place went to another connection
    bool overdue = false;
    Clock::time_point since;  // of the wait
    std::optional<Clock::time_point> deadline;
  };

  void Watch();
  void Say(const std::string& line);

  const std::size_t limit_;
  const std::function<void(const std::string&)> log_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<int, Entry> conns_;
  std::size_t taken_ = 0;
  std::size_t peak_ = 0;  // of taken_ since memory was last given back
  // When memory goes back next: a moment after many connections have ended, when no more than a few are
  // left open.
  std::optional<Clock::time_point> give_back_at_;
  // Said since a connection was last let in below the limit: that room was made, that one was closed.
  bool said_making_room_ = false;
  bool said_all_busy_ = false;
  bool closing_ = false;
  bool stop_ = false;
  std::thread watch_;
};

}  // namespace quorvane::https
