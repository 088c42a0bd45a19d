// What the service fixes at start-up and its handlers read afterwards, and the stop signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/quorvane-service/plugins.h"
#include "internal/config/lock.h"
#include "platform/https/router.h"
#include "platform/https/server.h"

namespace quorvane::service {

inline constexpr std::string_view kVersion = "2.2.0";
inline constexpr int kDefaultAPIPort = 8080;
inline constexpr int kDefaultStaticPort = 8000;

// StopSignal is closed once, at shutdown, and never opened again.
class StopSignal {
 public:
  // Close closes it; later calls do nothing.
  void Close();
  bool Closed() const;
  // WaitFor returns true as soon as it is closed, false when `d` passed first.
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

class SyncRunner;

// ServiceState is written by StartServers before the listeners start and only read afterwards. It holds
// the routers the servers point into, so it stays where it was made.
struct ServiceState {
  ServiceState() = default;
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  int api_port = 0;     // 0 until chosen
  int static_port = 0;  // 0 until chosen
  std::filesystem::path home;
  // Where /sign stages sidecars; empty when the directory is not usable (staging is then off).
  std::filesystem::path signed_dir;
  std::string environment;
  PluginRegistry plugins;
  std::string session_token;
  StopSignal stop;
  // The home's service lock, held from the start until the servers are closed; none when the home cannot
  // hold one (a home that does not exist).
  std::optional<config::ServiceLock> lock;

  https::Router api_router;
  https::Router static_router;
  std::unique_ptr<https::Server> api_server;
  std::unique_ptr<https::Server> static_server;
  std::thread api_thread;
  std::thread static_thread;

  // The member sync: the runner the loop and POST /sync share (its running flag lets one pass run at a
  // time), and the loop's thread when there is one.
  std::shared_ptr<SyncRunner> sync_runner;
  std::thread sync_thread;
};

}  // namespace quorvane::service
