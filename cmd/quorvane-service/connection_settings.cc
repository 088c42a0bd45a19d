/*
 * Turns the process's resource limits and a few environment variables into the deadlines and
 * connection counts for the two servers. The counts start from a budget, the tightest of the
 * open-file, per-user task and cgroup task limits, which is then split between the servers.
 * Environment values are applied over these defaults, and one that doesn't parse is logged and
 * leaves the default in place.
 */
#include "cmd/quorvane-service/connection_settings.h"

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "cmd/quorvane-service/fsutil.h"
#include "cmd/quorvane-service/logfile.h"
#include "platform/text/duration.h"

namespace quorvane::service {
namespace {

constexpr std::size_t kMostConnections = 1024;
// This floor wins over the limits: a budget that works out lower, even 0, is raised to 8.
constexpr std::size_t kFewestConnections = 8;
// Open files a connection may hold: its socket and the files of its request.
constexpr std::uint64_t kFilesPerConnection = 4;
// Kept for everything else: the listeners, the log, the sync loop, a verification's own connections.
constexpr std::uint64_t kFilesKept = 64;
constexpr std::uint64_t kTasksKept = 32;

// On entry `out` holds the default, and it is written only once the value has parsed as positive.
// An empty variable counts as unset and logs nothing.
void DurationSetting(std::string_view variable, std::chrono::milliseconds& out) {
  const std::string value = Env(std::string(variable).c_str());
  if (value.empty()) {
    return;
  }
  auto parsed = text::ParseDuration(value);
  if (!parsed || *parsed <= std::chrono::nanoseconds(0)) {
    Logf("Warning: %s=%s is not a positive duration (such as 20s); keeping %s", variable, value,
         text::FormatDuration(out));
    return;
  }
  // The cast truncates, so a positive value under a millisecond would become a zero deadline; it
  // is raised to 1 ms instead.
  out = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(*parsed));
}

// The comparison comes first because the subtraction is unsigned and would wrap to a huge number.
// With 1024 open files, (1024 - 64) / 4 gives 240 connections.
std::uint64_t Below(std::uint64_t limit, std::uint64_t kept, std::uint64_t each) {
  return limit > kept ? (limit - kept) / each : 0;
}

// CgroupTasks is the task limit of the process's cgroup (what systemd's TasksMax sets), or none.
std::optional<std::uint64_t> CgroupTasks() {
  std::ifstream cgroup("/proc/self/cgroup");
  for (std::string line; std::getline(cgroup, line);) {
    // Only the cgroup v2 entry starts with "0::"; what follows is the group's path, starting with
    // a slash.
    if (!line.starts_with("0::")) {
      continue;
    }
    std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/pids.max");
    std::string value;
    std::uint64_t n = 0;
    if (max >> value) {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // An unlimited group holds the word "max", which fails to parse and so counts as no limit.
      if (ec == std::errc() && end == value.data() + value.size()) {
        return n;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::size_t ConnectionBudget() {
  std::uint64_t budget = kMostConnections;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    budget = std::min(budget, Below(files.rlim_cur, kFilesKept, kFilesPerConnection));
  }
  rlimit tasks{};
  if (::getrlimit(RLIMIT_NPROC, &tasks) == 0 && tasks.rlim_cur != RLIM_INFINITY) {
    budget = std::min(budget, Below(tasks.rlim_cur, kTasksKept, 1));
  }
  if (const auto cgroup = CgroupTasks()) {
    budget = std::min(budget, Below(*cgroup, kTasksKept, 1));
  }
  return static_cast<std::size_t>(std::max<std::uint64_t>(budget, kFewestConnections));
}

ConnectionSettings ConnectionSettingsFromEnvironment() {
  ConnectionSettings s;
  DurationSetting(kHandshakeTimeoutVariable, s.handshake_timeout);
  DurationSetting(kFirstRequestTimeoutVariable, s.first_request_timeout);
  DurationSetting(kHeadTimeoutVariable, s.head_timeout);
  // The static server answers the plug-ins' few file downloads; most of the room is the API's.
  const std::size_t budget = ConnectionBudget();
  s.static_connections = std::max<std::size_t>(budget / 4, 2);
  // Subtracting the quarter, rather than taking three quarters, loses nothing to rounding: 9
  // splits into 2 and 7.
  s.api_connections = std::max<std::size_t>(budget - budget / 4, 2);
  if (const std::string value = Env(std::string(kMaxConnectionsVariable).c_str()); !value.empty()) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n == 0) {
      Logf("Warning: %s=%s is not a positive number; keeping %d and %d", kMaxConnectionsVariable, value,
           s.api_connections, s.static_connections);
    } else {
      // The variable's number goes to each server whole, not split, and replaces the budget
      // without being capped by it.
      s.api_connections = n;
      s.static_connections = n;
    }
  }
  return s;
}

}  // namespace quorvane::service
