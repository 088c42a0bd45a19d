// The built quorvane-service started as a user starts it, for the tests of the service and its clients: in a temporary home, on
// free ports, its output in files, stopped with a signal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "test/testing.h"

namespace quorvane::test {

struct ServiceOptions {
  std::vector<std::string> args;  // after the program name; empty gives "run" on the two ports below
  std::vector<std::string> env;   // "NAME=value" or a bare "NAME" to unset, on top of the home's entries
  int api_port = 0;               // 0 picks a free port
  int static_port = 0;
  // Wait for "TLS enabled" and both ports; false returns as soon as the process started.
  bool wait_ready = true;
  // The program to run; empty for the built one.
  std::filesystem::path program;
  // Standard error is a pipe nobody reads any more (every write to it fails), as for a service without a
  // console; readiness is then judged by the ports alone.
  bool broken_stderr = false;
  // Called before each try when set, to pick the ports the caller names itself (in `args`, api_port and
  // static_port, or the home's config.json); a start that lost a picked port is then tried again.
  std::function<void(ServiceOptions&)> pick_ports;
};

class ServiceProcess {
 public:
  // Start spawns the program with the home of `home`; it fails the test when the service does not come up
  // (or exits first, when wait_ready is set) within 20 s.
  static std::unique_ptr<ServiceProcess> Start(const TempHome& home, ServiceOptions options = {});
  ~ServiceProcess();

  int ApiPort() const { return api_port_; }
  int StaticPort() const { return static_port_; }
  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // Stop sends `sig` and waits for the exit; the exit status (128 + signal when killed).
  int Stop(int sig);
  // Wait waits for the process to end by itself; the exit status, or -1 after the time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();
  // LostPort tells whether the process ended because a port it was to listen on was taken.
  bool LostPort();

  // OpenFds counts the process's open descriptors; Threads its threads.
  int OpenFds() const;
  int Threads() const;
  // PeakMemory is the most memory the process has held at once so far (its peak resident set), in bytes.
  std::int64_t PeakMemory() const;
  // Memory is what the process holds now (its resident set), in bytes.
  std::int64_t Memory() const;

  std::string ApiUrl(std::string_view path) const;
  std::string StaticUrl(std::string_view path) const;
  // CaFile is the certificate the service serves (its self-signed one in the home by default).
  std::filesystem::path ca_file;

 private:
  ServiceProcess() = default;
  static std::unique_ptr<ServiceProcess> StartOnce(const TempHome& home, ServiceOptions options,
                                                   bool report_exit);

  TempDir out_dir_;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  int api_port_ = 0;
  int static_port_ = 0;
};

// Fetch sends one request to the service, trusting `ca_file`.
errors::Result<http::Response> Fetch(const ServiceProcess& service, std::string method, std::string url,
                                     http::Headers headers = {}, std::string body = "");

}  // namespace quorvane::test
