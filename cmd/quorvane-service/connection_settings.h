// What the service's two servers allow a connection: deadlines for its handshake, its first request and
// each request head, and how many connections each serves at once. The deadlines can be set in the
// environment (a duration such as "20s" or "500ms"), the limit too; without it, the limit comes from
// what the process may hold (open files, tasks).
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace quorvane::service {

inline constexpr std::string_view kHandshakeTimeoutVariable = "QUORVANE_HANDSHAKE_TIMEOUT";
inline constexpr std::string_view kFirstRequestTimeoutVariable = "QUORVANE_FIRST_REQUEST_TIMEOUT";
inline constexpr std::string_view kHeadTimeoutVariable = "QUORVANE_HEAD_TIMEOUT";
// The most connections each server serves at once.
inline constexpr std::string_view kMaxConnectionsVariable = "QUORVANE_MAX_CONNECTIONS";

struct ConnectionSettings {
  std::chrono::milliseconds handshake_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds first_request_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
  std::size_t api_connections = 0;
  std::size_t static_connections = 0;
};

// ConnectionSettingsFromEnvironment reads the settings; a value that is not a positive duration or count
// is logged as a warning and the default kept.
ConnectionSettings ConnectionSettingsFromEnvironment();

// ConnectionBudget is how many connections the process can serve at once, both servers together: well
// below its limit of open files (a request may hold a few) and of tasks (one thread each), and no more
// than 1024.
std::size_t ConnectionBudget();

}  // namespace quorvane::service
