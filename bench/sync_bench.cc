// A forced member sync pass of quorvane-service (POST /sync?force=1) that installs 100 grants with
// post-quantum pairs, against curl making the same requests in sequence, each on a new connection: the poll,
// the 100 grant fetches from the enrolment-service double, the 200 document fetches from nginx (each grant's
// signer and profile documents) and the 100 acknowledgements. The service keeps its connections to the two
// servers between requests, as a keep-alive client does. The home lies on tmpfs (/dev/shm when there is
// one), so that flushes to disk are not what is measured. The two sides take turns; between rounds the
// member's home is put back as it was before the grants. Prints the medians, their ratio and the service's
// peak memory, and fails (exit 1) when the ratio is above 1.5, the peak above 48 MiB, or a pass did not
// install every grant.
//
//   build/bench/sync_bench [rounds] [grants]
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "internal/config/config.h"
#include "platform/text/format.h"
#include "test/member_machine.h"
#include "test/service_process.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using Clock = std::chrono::steady_clock;
using text::Sprintf;

constexpr double kMaxRatio = 1.5;
constexpr long kMaxPeakKiB = 48 * 1024;

int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

long PeakKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) {
      return std::atol(line.c_str() + 6);
    }
  }
  return 0;
}

// One curl config entry: a request on a connection of its own. curl starts every entry afresh, so each one
// names the trusted CAs and fails on an error status.
std::string CurlEntry(const std::string& url, const fs::path& ca, const std::string& token,
                      const std::string& ack_body = "") {
  std::string entry = "next\nurl = \"" + url + "\"\noutput = \"/dev/null\"\ncacert = \"" + ca.native() +
                      "\"\nfail\nsilent\nshow-error\nheader = \"Connection: close\"\n";
  if (!token.empty()) {
    entry += "header = \"Authorization: Bearer " + token + "\"\nheader = \"Accept: application/json\"\n";
  }
  if (!ack_body.empty()) {
    entry += "header = \"Content-Type: application/json\"\ndata = \"" + ack_body + "\"\n";
  }
  return entry;
}

// ResetHome puts the member's home back as it was before any grant: its config.json, no state, no keys or
// documents but the member's own.
void ResetHome(const test::MemberMachine& m) {
  (void)m.WriteConfig();
  std::error_code ec;
  fs::remove_all(m.Home().Path() / "identities", ec);
  fs::remove_all(m.Home().Path() / "public", ec);
  fs::remove_all(m.Home().Path() / "cache", ec);
  for (const auto& e : fs::directory_iterator(m.Home().Path() / "keys", ec)) {
    if (e.path().filename() != test::kMemberSlug) {
      fs::remove_all(e.path(), ec);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int grants = argc > 2 ? std::max(1, std::atoi(argv[2])) : 100;
  if (::access("/dev/shm", W_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
  // The hosted service keeps connections open between answers, so the double does here too.
  auto started = test::MemberMachine::Start(/*keep_connections=*/true);
  if (!started) {
    return Fail("member machine: " + started.error().Text());
  }
  test::MemberMachine& m = **started;
  std::vector<std::string> names;
  for (int i = 0; i < grants; ++i) {
    names.push_back(Sprintf("shared-%03d", i));
    if (auto g = m.Grant({.name = names.back(), .pq = true}); !g) {
      return Fail("grant: " + g.error().Text());
    }
  }

  // The service starts without the member identity, so that its own loop stays off; then the member's
  // config.json is written (every pass reads it afresh).
  config::Config bare = m.MemberConfig();
  bare.identities.clear();
  if (!m.WriteConfig(bare)) {
    return Fail("config.json not written");
  }
  auto svc = test::ServiceProcess::Start(m.Home(), {.env = m.Env()});
  if (!svc || !svc->Running()) {
    return Fail("quorvane-service did not start");
  }
  const std::string token = m.Home().Read("session-token");

  // The reference: the same requests with curl, in sequence, each on a new connection.
  const std::string member_token(test::kMemberToken);
  const fs::path& ca = m.CaBundle();
  std::string requests = CurlEntry(m.Enrolment().Url("/api/business/biz-1/member/sync"), ca, member_token);
  for (const std::string& name : names) {
    requests += CurlEntry(m.Enrolment().Url("/api/business/biz-1/member/grants/" + name + "/1"), ca, member_token);
    requests += CurlEntry(m.Nginx().Url("/.well-known/did.json"), ca, "");
    requests += CurlEntry(m.Nginx().Url("/public/" + name + "/did.json"), ca, "");
    requests += CurlEntry(m.Enrolment().Url("/api/business/biz-1/member/grants/" + name + "/1/ack"), ca,
                          member_token, R"({\"agent\":\"quorvane-service/2.2.0 windows\",\"state\":\"installed\"})");
  }
  const fs::path config_file = m.Home().UserHome() / "curl.config";
  std::ofstream(config_file) << requests.substr(requests.find('\n') + 1);  // no "next" before the first

  std::vector<double> service_s, curl_s;
  for (int r = 0; r < rounds; ++r) {
    ResetHome(m);
    const auto t0 = Clock::now();
    auto res = test::Fetch(*svc, "POST", svc->ApiUrl("/sync?force=1"), {{"Authorization", "Bearer " + token}});
    service_s.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    const bool all = res && res->status == 200 &&
                     res->body.find("\"installed\":[\"" + names.front() + "@1\"") != std::string::npos &&
                     res->body.find(names.back() + "@1\"]") != std::string::npos &&
                     res->body.find("\"error\"") == std::string::npos;
    if (!all) {
      return Fail("the pass did not install every grant: " + (res ? res->body.substr(0, 2000) : res.error().Text()));
    }
    const bench::ChildRun curl =
        bench::RunChild({"curl", "--config", config_file.native()});
    if (!curl.ok) {
      return Fail("curl failed");
    }
    curl_s.push_back(curl.seconds);
  }
  const long peak = PeakKiB(svc->Pid());
  const double service_median = Median(service_s);
  const double curl_median = Median(curl_s);
  const double ratio = service_median / curl_median;
  std::printf("forced pass installing %d grants (%d rounds)\n", grants, rounds);
  std::printf("  quorvane-service POST /sync?force=1  median %.3f s\n", service_median);
  std::printf("  curl, %d requests, new connections   median %.3f s\n", 1 + 4 * grants, curl_median);
  std::printf("  ratio %.2f (limit %.1f)\n", ratio, kMaxRatio);
  std::printf("  service peak memory %.1f MiB (limit %ld MiB)\n", static_cast<double>(peak) / 1024, kMaxPeakKiB / 1024);
  svc->Stop(SIGTERM);
  if (ratio > kMaxRatio) {
    return Fail("the pass is too slow against curl");
  }
  if (peak > kMaxPeakKiB) {
    return Fail("the service's peak memory is above the limit");
  }
  return 0;
}
