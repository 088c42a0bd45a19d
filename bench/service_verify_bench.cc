// POST /verify-attachment of quorvane-service with a 1 MiB document and its sidecar, against the same
// verification in this process, in the same run. The signer's DID document is served by nginx on loopback,
// its _did records by knot, timestamps are off. The service is driven by wrk with keep-alive, over one
// connection (against verifications one after another here) and over 32 (against 32 threads here). The two
// sides take turns in short rounds, so that both meet the same load of a shared machine, and every latency
// of every round counts; an untimed pass of each side at each concurrency comes first. Prints the latencies
// and their p99 ratios and fails (exit 1) when a ratio is above 2, when any request fails or when any answer
// is not a valid verification.
//
//   build/bench/service_verify_bench [rounds] [seconds per round]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test/service_process.h"
#include "cmd/quorvane-service/verify_settings.h"
#include "internal/didcore/document.h"
#include "internal/dns/didcore_checks.h"
#include "internal/signer/signer.h"
#include "internal/signer/test_install.h"
#include "internal/verifier/verifier.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "test/knot_harness.h"
#include "test/nginx_harness.h"
#include "test/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane;
using Clock = std::chrono::steady_clock;
using text::Sprintf;

constexpr std::size_t kDocumentBytes = std::size_t{1} << 20;
constexpr int kConnections = 32;
constexpr double kMaxRatio = 2.0;

constexpr std::string_view kScript = R"(-- POST the prepared body; count answers that are not a valid verification.
wrk.method = "POST"
local f = assert(io.open(os.getenv("BENCH_BODY"), "rb"))
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN")
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) unverified = 0 end
function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"verified":true', 1, true) then unverified = unverified + 1 end
end
function done(summary, latency, requests)
  local bad = 0
  for _, t in ipairs(threads) do bad = bad + t:get("unverified") end
  io.write(string.format("unverified %d\n", bad))
  for i = 1, #latency do
    local value, count = latency(i)
    io.write(string.format("latency_us %d %d\n", value, count))
  end
end
)";

// Samples are the latencies of one side, in milliseconds, with the failures seen.
struct Samples {
  std::vector<double> ms;
  long failures = 0;

  void Add(const Samples& more) {
    ms.insert(ms.end(), more.ms.begin(), more.ms.end());
    failures += more.failures;
  }
  double Percentile(double q) const {
    if (ms.empty()) {
      return 0;
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
  }
};

// InProcess verifies the pair from `threads` threads for `seconds`, as the service would (same options).
Samples InProcess(const fs::path& doc, const verifier::VerifyOptions& options, int threads, int seconds) {
  std::vector<std::vector<double>> per(threads);
  std::atomic<long> failures{0};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (Clock::now() < end) {
        const auto start = Clock::now();
        const verifier::Verification v = verifier::Verify(doc.native(), doc.native() + ".vrfy", options);
        per[t].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!v.ok() || !v.result.signature_valid) {
          ++failures;
        }
      }
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  Samples out;
  for (auto& p : per) {
    out.ms.insert(out.ms.end(), p.begin(), p.end());
  }
  out.failures = failures.load();
  return out;
}

std::optional<Samples> Wrk(const test::ServiceProcess& svc, const fs::path& script, const fs::path& body,
                           const std::string& token, int connections, int seconds) {
  const int threads = std::min(connections, 4);
  auto run = test::Run("/usr/bin/wrk",
                       {Sprintf("-t%d", threads), Sprintf("-c%d", connections), Sprintf("-d%ds", seconds), "--timeout",
                        "20s", "-s", script.native(), svc.ApiUrl("/verify-attachment")},
                       test::EnvVars{"BENCH_BODY=" + body.native(), "BENCH_TOKEN=" + token}, "",
                       std::chrono::seconds(seconds + 120));
  if (run.exit_status != 0) {
    std::fprintf(stderr, "wrk failed:\n%s%s\n", run.stdout_text.c_str(), run.stderr_text.c_str());
    return std::nullopt;
  }
  Samples l;
  std::smatch m;
  const std::string& out = run.stdout_text;
  const std::regex sample(R"(latency_us (\d+) (\d+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), sample); it != std::sregex_iterator(); ++it) {
    l.ms.insert(l.ms.end(), std::stoul((*it)[2]), std::stod((*it)[1]) / 1000.0);
  }
  if (std::regex_search(out, m, std::regex(R"(unverified (\d+))"))) {
    l.failures += std::stol(m[1]);
  }
  if (std::regex_search(out, m,
                        std::regex(R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    l.failures += std::stol(m[1]) + std::stol(m[2]) + std::stol(m[3]) + std::stol(m[4]);
  }
  return l;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  test::TempHome home;
  test::TempDir dir;
  ::setenv("QUORVANE_HOME", home.Path().c_str(), 1);

  auto nginx = test::NginxServer::Start();
  if (!nginx) {
    return Fail("nginx: " + nginx.error().Text());
  }
  auto profile = signer::testutil::MakeProfile(home.Path(), {.name = "acme", .did = (*nginx)->Did()});
  if (!profile) {
    return Fail("profile: " + profile.error().Text());
  }
  config::Config cfg = signer::testutil::ConfigFor({*profile}, "acme", {}, "off");
  if (!config::Save(cfg, home.Path() / "config.json")) {
    return Fail("config.json not written");
  }
  const std::string did_doc = signer::testutil::DIDDocumentFor((*nginx)->Did(), {*profile});
  (*nginx)->PublishDid("", did_doc);
  auto parsed = didcore::ParseDIDDocument(did_doc);
  auto key_hex = parsed ? dns::ActiveKeyDERHex(*parsed) : errors::Result<std::string>(std::unexpected(parsed.error()));
  if (!key_hex) {
    return Fail("key: " + key_hex.error().Text());
  }
  const std::string port = std::to_string((*nginx)->Port());
  auto knot = test::KnotServer::Start(
      {{"127.0.0.1\\%3a" + port,
        {"_did IN URI 1 0 \"did:web:127.0.0.1\\%3A" + port + "\"", "_did IN TLSA 3 1 0 " + *key_hex}}});
  if (!knot) {
    return Fail("knot: " + knot.error());
  }
  ::setenv("SSL_CERT_FILE", (*nginx)->CaFile().c_str(), 1);
  ::setenv(std::string(dns::kResolverVariable).c_str(), (*knot)->Address().c_str(), 1);

  // The pair: 1 MiB document and its sidecar, signed without a timestamp.
  const std::vector<std::uint8_t> pattern = test::Pattern(kDocumentBytes);
  const fs::path doc = dir.Write("report.pdf", std::span<const std::uint8_t>(pattern));
  auto signer = signer::New("");
  if (!signer) {
    return Fail("signer: " + signer.error().Text());
  }
  if (auto s = signer->SignWithResult(doc, {.no_timestamp = true}); !s) {
    return Fail("sign: " + s.error().Text());
  }
  const std::string sidecar = ReadFile(doc.native() + ".vrfy");
  const fs::path body =
      dir.Write("body.json", R"({"filename":"report.pdf","file_content":")" + text::Base64Encode(ReadFile(doc)) +
                                 R"(","signature":)" + sidecar + "}");
  const fs::path script = dir.Write("verify.lua", kScript);
  const verifier::VerifyOptions options =
      service::MakeVerifyOptions(service::LoadVerifySettings(home.Path()), false, (home.Path() / "did.json").native());

  auto svc = test::ServiceProcess::Start(
      home, {.env = {"SSL_CERT_FILE=" + (*nginx)->CaFile().native(),
                     std::string(dns::kResolverVariable) + "=" + (*knot)->Address()}});
  if (!svc || !svc->Running()) {
    return Fail("quorvane-service did not start");
  }
  const std::string token = home.Read("session-token");
  auto check = test::Fetch(*svc, "POST", svc->ApiUrl("/verify-attachment"),
                                       {{"Authorization", "Bearer " + token}}, ReadFile(body));
  if (!check || check->body.find("\"verified\":true") == std::string::npos ||
      check->body.find("\"binding\":\"CORROBORATED\"") == std::string::npos) {
    return Fail("the service does not verify the pair: " + (check ? check->body : check.error().Text()));
  }

  // The untimed pass warms the page cache and the first costs of connections. A fresh service's first burst
  // of 32 connections is also slower than any later one: its connection threads touch their memory for the
  // first time (about 30,000 page faults, 120 MiB, against a few hundred in a later burst). Counted in short
  // rounds, that once-per-process cost set the whole p99.
  (void)InProcess(doc, options, 1, 1);
  (void)InProcess(doc, options, kConnections, 1);
  if (!Wrk(*svc, script, body, token, 1, 1) || !Wrk(*svc, script, body, token, kConnections, 1)) {
    return 1;
  }
  Samples here_one, there_one, here_many, there_many;
  for (int r = 0; r < rounds; ++r) {
    here_one.Add(InProcess(doc, options, 1, seconds));
    auto one = Wrk(*svc, script, body, token, 1, seconds);
    here_many.Add(InProcess(doc, options, kConnections, seconds));
    auto many = Wrk(*svc, script, body, token, kConnections, seconds);
    if (!one || !many) {
      return 1;
    }
    there_one.Add(*one);
    there_many.Add(*many);
  }

  auto line = [](const char* what, const Samples& l) {
    std::printf("%-44s p50 %8.2f ms  p99 %8.2f ms  %6zu requests  %ld failed\n", what, l.Percentile(0.50),
                l.Percentile(0.99), l.ms.size(), l.failures);
  };
  std::printf("%d rounds of %d s per side and concurrency, 1 MiB document, timestamps off\n", rounds, seconds);
  line("in-process Verify, 1 thread", here_one);
  line("POST /verify-attachment, 1 connection", there_one);
  line("in-process Verify, 32 threads", here_many);
  line("POST /verify-attachment, 32 connections", there_many);
  const double ratio_one = here_one.Percentile(0.99) > 0 ? there_one.Percentile(0.99) / here_one.Percentile(0.99) : 0;
  const double ratio_many =
      here_many.Percentile(0.99) > 0 ? there_many.Percentile(0.99) / here_many.Percentile(0.99) : 0;
  std::printf("p99 ratio, 1 connection:   %.2f (want at most %.1f)\n", ratio_one, kMaxRatio);
  std::printf("p99 ratio, 32 connections: %.2f (want at most %.1f)\n", ratio_many, kMaxRatio);
  const bool ok = ratio_one > 0 && ratio_one <= kMaxRatio && ratio_many > 0 && ratio_many <= kMaxRatio &&
                  there_one.failures == 0 && there_many.failures == 0 && !there_one.ms.empty() &&
                  !there_many.ms.empty() && here_one.failures == 0 && here_many.failures == 0;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
