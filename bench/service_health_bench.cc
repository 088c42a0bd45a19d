// GET /health of quorvane-service against nginx serving a small static file, both over TLS 1.3 with
// keep-alive from 64 connections, measured by wrk in the same run. Prints both rates and their ratio and
// fails (exit 1) when the service reaches less than half of nginx's rate or any request fails.
//
//   build/bench/service_health_bench [seconds]
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>

#include "platform/text/format.h"
#include "test/nginx_harness.h"
#include "test/service_process.h"
#include "test/testing.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  auto nginx = NginxServer::Start();
  if (!nginx) {
    std::fprintf(stderr, "nginx: %s\n", nginx.error().Text().c_str());
    return 1;
  }
  (*nginx)->Publish("/small.json", "{\"status\":\"running\",\"version\":\"2.2.0\"}\n");

  // The service's log goes to a file, as nginx keeps its access log; a start that lost a picked port is tried
  // again on others.
  quorvane::test::TempHome home;
  auto service = quorvane::test::ServiceProcess::Start(home);
  if (!service || !service->Running()) {
    std::fprintf(stderr, "quorvane-service did not start\n");
    return 1;
  }

  auto theirs = Wrk((*nginx)->Url("/small.json"), seconds);
  auto ours = Wrk(service->ApiUrl("/health"), seconds);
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
