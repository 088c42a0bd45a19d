// GET /health of quorvane-service against nginx serving a small static file, both over TLS 1.3 with
// keep-alive from 64 connections, measured by wrk in the same run. Prints both rates and their ratio and
// fails (exit 1) when the service reaches less than half of nginx's rate or any request fails.
//
//   build/bench/service_health_bench [seconds]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/format.h"
#include "test/daemon.h"
#include "test/nginx_harness.h"
#include "test/testing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quorvane::test::NginxServer;
using quorvane::text::Sprintf;

constexpr int kConnections = 64;
constexpr double kWantRatio = 0.5;

struct WrkResult {
  double rps = 0;
  long errors = 0;  // socket errors and non-2xx answers
  std::string output;
};

std::optional<WrkResult> Wrk(const std::string& url, int seconds) {
  auto run = quorvane::test::Run(
      "/usr/bin/wrk", {"-t4", Sprintf("-c%d", kConnections), Sprintf("-d%ds", seconds), "--timeout", "5s", url}, {}, "",
      std::chrono::seconds(seconds + 60));
  if (run.exit_status != 0) {
    std::fprintf(stderr, "wrk %s failed:\n%s%s\n", url.c_str(), run.stdout_text.c_str(), run.stderr_text.c_str());
    return std::nullopt;
  }
  WrkResult r;
  r.output = run.stdout_text;
  std::smatch m;
  if (std::regex_search(r.output, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    r.rps = std::stod(m[1]);
  }
  if (std::regex_search(r.output, m,
                        std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    r.errors += std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
  }
  if (std::regex_search(r.output, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) {
    r.errors += std::stol(m[1]);
  }
  return r;
}

// Service runs quorvane-service in a fresh home on free ports, its log in a file (as nginx keeps its
// access log), and stops it when it goes.
class Service {
 public:
  explicit Service(const quorvane::test::TempDir& dir) {
    api_port_ = quorvane::test::FreePort();
    const int static_port = quorvane::test::FreePort();
    fs::create_directories(dir.Path() / "home");
    const std::string program = quorvane::test::ProgramPath("quorvane-service").native();
    std::vector<std::string> args = {
        program, "run", "--api-port", std::to_string(api_port_), "--static-port", std::to_string(static_port)};
    std::vector<std::string> env = quorvane::test::ChildEnvironment(
        quorvane::test::EnvVars{"QUORVANE_HOME=" + (dir.Path() / "home").native(), "TMPDIR=" + dir.Path().native(),
                                "XDG_RUNTIME_DIR", "QUORVANE_LOG_FILE"});
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    const std::string log = (dir.Path() / "service.log").native();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Ready waits until the API port accepts connections.
  bool Ready() const {
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      if (quorvane::test::AcceptsTCP(api_port_)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string Url() const { return Sprintf("https://127.0.0.1:%d/health", api_port_); }

 private:
  int api_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  auto nginx = NginxServer::Start();
  if (!nginx) {
    std::fprintf(stderr, "nginx: %s\n", nginx.error().Text().c_str());
    return 1;
  }
  (*nginx)->Publish("/small.json", "{\"status\":\"running\",\"version\":\"2.2.0\"}\n");

  quorvane::test::TempDir dir;
  Service service(dir);
  if (!service.Ready()) {
    std::fprintf(stderr, "quorvane-service did not start; its log is in %s\n", (dir.Path() / "service.log").c_str());
    return 1;
  }

  auto theirs = Wrk((*nginx)->Url("/small.json"), seconds);
  auto ours = Wrk(service.Url(), seconds);
  if (!theirs || !ours) {
    return 1;
  }
  const double ratio = theirs->rps > 0 ? ours->rps / theirs->rps : 0;
  std::printf("nginx  static file  TLS 1.3, %d connections: %10.0f requests/s, %ld errors\n", kConnections, theirs->rps,
              theirs->errors);
  std::printf("quorvane-service /health                  : %10.0f requests/s, %ld errors\n", ours->rps, ours->errors);
  std::printf("ratio %.2f (want at least %.2f)\n", ratio, kWantRatio);
  const bool ok = ratio >= kWantRatio && ours->errors == 0 && ours->rps > 0;
  if (!ok) {
    std::printf("FAIL\n%s\n", ours->output.c_str());
  }
  return ok ? 0 : 1;
}
