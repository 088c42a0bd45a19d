// quorvane-service's memory under a burst of large uploads: 32 connections each POST a 9 MiB body to
// /verify-attachment at once, once with the document as the large member and once with the file name (whose
// text the reply gives back), for a few rounds. The reference is the bytes in flight (32 x 9 MiB): the
// service's peak resident memory over a burst is to stay within 1.5 times that, and 5 s after the last
// burst it is to hold no more than 64 MiB above what it held before the first. Prints the figures beside the
// reference and the goals; exits 1 when a goal is missed or a request fails.
//
//   build/bench/service_upload_bench [rounds]
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "test/service_process.h"
#include "test/testing.h"

namespace {

using quorvane::text::Sprintf;

constexpr int kUploads = 32;
constexpr std::size_t kBodySize = std::size_t{9} << 20;
constexpr double kPeakGoal = 1.5;                     // times the bytes in flight
constexpr long kSettledGoalKiB = 64 * 1024;           // above what the service held before
constexpr std::chrono::seconds kSettleTime{5};

// StatusKiB reads a "Name:   123 kB" line of /proc/<pid>/status; -1 when it cannot.
long StatusKiB(pid_t pid, const std::string& name) {
  std::ifstream in(Sprintf("/proc/%d/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) {
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// ResetPeak starts the process's high-water mark of resident memory again from what it holds now.
bool ResetPeak(pid_t pid) {
  std::ofstream out(Sprintf("/proc/%d/clear_refs", pid));
  out << "5";
  return static_cast<bool>(out.flush());
}

// Body is a request of kBodySize bytes whose large member is `member`: the document (base64 of a pattern)
// or the file name (plain letters).
std::string Body(const std::string& member) {
  if (member == "file_content") {
    const std::size_t raw = (kBodySize - 64) / 4 * 3;
    const std::vector<std::uint8_t> doc = quorvane::test::Pattern(raw);
    return R"({"filename":"big.bin","file_content":")" + quorvane::text::Base64Encode(doc) + R"("})";
  }
  std::string name(kBodySize - 64, 'n');
  return R"({"filename":")" + name + R"(","file_content":"YWJj"})";
}

struct Burst {
  int failed = 0;
  long peak_kib = 0;
};

Burst RunBurst(const quorvane::test::ServiceProcess& service, const std::string& token, const std::string& body) {
  Burst burst;
  if (!ResetPeak(service.Pid())) {
    std::fprintf(stderr, "cannot reset the service's peak memory\n");
    burst.failed = kUploads;
    return burst;
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kUploads; ++i) {
    clients.emplace_back([&] {
      quorvane::http::Request req;
      req.method = "POST";
      req.url = service.ApiUrl("/verify-attachment");
      req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
      req.body = body;
      req.ca_file = service.ca_file.native();
      req.timeout = std::chrono::seconds(120);
      req.max_body_bytes = 2 * kBodySize;
      req.follow_redirects = false;
      auto res = quorvane::http::Do(req);
      if (!res || res->status != 200 || res->truncated) {
        failed.fetch_add(1);
      }
    });
  }
  for (std::thread& t : clients) {
    t.join();
  }
  burst.failed = failed.load();
  burst.peak_kib = StatusKiB(service.Pid(), "VmHWM");
  return burst;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  quorvane::test::TempHome home;
  auto service = quorvane::test::ServiceProcess::Start(home);
  if (!service || !service->Running()) {
    std::fprintf(stderr, "quorvane-service did not start\n");
    return 1;
  }
  const std::string token = home.Read("session-token");
  // What the service holds once it has answered a small upload: the state before the bursts.
  {
    quorvane::http::Request req;
    req.method = "POST";
    req.url = service->ApiUrl("/verify-attachment");
    req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    req.body = R"({"filename":"a.txt","file_content":"YWJj"})";
    req.ca_file = service->ca_file.native();
    req.timeout = std::chrono::seconds(30);
    if (auto res = quorvane::http::Do(req); !res || res->status != 200) {
      std::fprintf(stderr, "the first upload failed\n");
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before_kib = StatusKiB(service->Pid(), "VmRSS");

  const double in_flight_mib = static_cast<double>(kUploads) * static_cast<double>(kBodySize) / (1 << 20);
  const double peak_goal_mib = kPeakGoal * in_flight_mib;
  std::printf("reference: %d uploads of %.0f MiB in flight = %.0f MiB; goals: peak <= %.1fx = %.0f MiB, "
              "%lld s after the bursts <= %.0f MiB above the %.1f MiB held before\n",
              kUploads, static_cast<double>(kBodySize) / (1 << 20), in_flight_mib, kPeakGoal, peak_goal_mib,
              static_cast<long long>(kSettleTime.count()), kSettledGoalKiB / 1024.0, before_kib / 1024.0);

  bool ok = true;
  double worst_peak_mib = 0;
  for (const std::string member : {"file_content", "filename"}) {
    const std::string body = Body(member);
    for (int round = 1; round <= rounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      const Burst burst = RunBurst(*service, token, body);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const double peak_mib = burst.peak_kib / 1024.0;
      worst_peak_mib = std::max(worst_peak_mib, peak_mib);
      std::printf("large %-12s round %d: peak %7.1f MiB = %.2fx the bytes in flight (goal %.1fx), %.1f s, "
                  "%d failed\n",
                  member.c_str(), round, peak_mib, peak_mib / in_flight_mib, kPeakGoal, seconds, burst.failed);
      ok = ok && burst.failed == 0;
    }
  }
  std::this_thread::sleep_for(kSettleTime);
  const long after_kib = StatusKiB(service->Pid(), "VmRSS");
  const double grown_mib = (after_kib - before_kib) / 1024.0;
  std::printf("held before %.1f MiB, %lld s after the bursts %.1f MiB: %+.1f MiB (goal <= %.0f MiB)\n",
              before_kib / 1024.0, static_cast<long long>(kSettleTime.count()), after_kib / 1024.0, grown_mib,
              kSettledGoalKiB / 1024.0);
  const bool peak_ok = worst_peak_mib <= peak_goal_mib;
  const bool settled_ok = after_kib - before_kib <= kSettledGoalKiB;
  std::printf("peak: %s; memory given back: %s\n", peak_ok ? "goal met" : "GOAL MISSED",
              settled_ok ? "goal met" : "GOAL MISSED");
  if (service->Stop(SIGTERM) != 0) {
    std::fprintf(stderr, "quorvane-service did not stop cleanly:\n%s\n", service->Stderr().c_str());
    ok = false;
  }
  return ok && peak_ok && settled_ok ? 0 : 1;
}
