// A server process that a test starts and stops itself: in a process group of its own, standard input from
// /dev/null, both outputs appended to a log file, no signal blocked or ignored. The harnesses of real peers
// (nginx, knot, pebble) run theirs through it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "test/run.h"

namespace quorvane::test {

// HoldsPort tells whether process `pid` has a socket on `port` of 127.0.0.1 (or of every address):
// listening for TCP, bound for UDP. A server that a test started is ready only when it holds its ports
// itself: something answering there may be another test's server that took the port first, in which case
// this one is about to end with "address already in use".
bool HoldsPort(pid_t pid, int port, bool udp = false);

class Daemon {
 public:
  Daemon() = default;
  Daemon(Daemon&& other) noexcept;
  Daemon& operator=(Daemon&& other) noexcept;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon() { Stop(); }

  // Spawn starts argv[0], a path, with the parent's environment changed by `env`.
  static errors::Result<Daemon> Spawn(const std::vector<std::string>& argv, const std::filesystem::path& log,
                                      const EnvVars& env = {});

  // Ended tells without waiting whether the process is gone, and how ("exited with status 1").
  std::optional<std::string> Ended();
  // Wait waits until the process is gone and tells how, as Ended does.
  std::string Wait();
  // HasEnded tells without waiting whether the process is gone, leaving how for Ended or Wait to tell.
  bool HasEnded() const;
  // Stop sends TERM and waits up to `grace` before it kills the whole group. Nothing happens once stopped.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  bool Running() const { return pid_ > 0; }
  // Signal sends `sig` to the process alone; false once it is gone.
  bool Signal(int sig) const { return pid_ > 0 && ::kill(pid_, sig) == 0; }
  // Holds tells whether this process holds `port` (see HoldsPort).
  bool Holds(int port, bool udp = false) const { return pid_ > 0 && HoldsPort(pid_, port, udp); }

 private:
  explicit Daemon(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// AcceptsTCP tells whether something accepts connections on 127.0.0.1 at `port`. A connection that met
// itself (its own port was the one asked for, which the kernel allows when nothing listens there) is not.
bool AcceptsTCP(int port);

}  // namespace quorvane::test
