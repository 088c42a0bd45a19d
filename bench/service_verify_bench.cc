// POST /verify-attachment of quorvane-service with a 1 MiB document and its sidecar, against the work the
// service cannot avoid, measured in the same run: the same verification in this process plus nginx
// receiving the same body over TLS (a location that reads it whole and discards it). The signer's DID
// document is served by nginx on loopback, its _did records by knot, timestamps are off. The service is
// driven by wrk with keep-alive over one connection and over 32; the reference runs as many threads, each
// posting the body to nginx on a kept-alive connection and then verifying, and counts the two together as
// one request. Each thread has an nginx process of its own, as each connection to the service has a thread
// of its own there, so that no request of the reference waits in another's queue. The sides take turns in short rounds, so that both meet the same load of a shared
// machine, and every latency of every round counts; an untimed pass of each side at each concurrency
// comes first.
//
// Then the in-process verifications per second at 32 threads with the home (where each verification
// stores its DID cache snapshot) on the disk, against the same with the home on tmpfs (/dev/shm), in
// alternating rounds.
//
// Goals, printed beside the figures: p99 at 1 and at 32 connections at most 1.5 times the reference's; on
// the disk at least 0.8 times the verifications per second on tmpfs. Fails (exit 1) when a goal is
// missed, when any request fails or when any answer is not a valid verification.
//
//   build/bench/service_verify_bench [rounds] [seconds per round]
#include <curl/curl.h>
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
#include "test/profile_home.h"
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
constexpr int kReceivers = kConnections;
constexpr double kMaxP99Ratio = 1.5;
constexpr double kMinDiskThroughputRatio = 0.8;

// The receiving location: nginx reads the whole body into memory before it asks the upstream, which is
// sent none of it and answers 204 at once; the body is then dropped.
constexpr std::string_view kDiscardLocation = R"(location = /discard {
  client_max_body_size 16m;
  client_body_buffer_size 16m;
  proxy_pass http://unix:@DIR@/sink.sock:/;
  proxy_pass_request_body off;
  proxy_set_header Content-Length "";
})";
constexpr std::string_view kSinkServer = R"(server {
  listen unix:@DIR@/sink.sock;
  access_log off;
  location / { return 204; }
})";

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

// Receiver posts the body to one nginx over one kept-alive TLS connection.
class Receiver {
 public:
  Receiver(const test::NginxServer& nginx, const std::string& body)
      : curl_(curl_easy_init(), curl_easy_cleanup), body_(body) {
    url_ = nginx.Url("/discard");
    ca_ = nginx.CaFile().native();
    curl_easy_setopt(curl_.get(), CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_.get(), CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(curl_.get(), CURLOPT_POST, 1L);
    curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(curl_.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(curl_.get(), CURLOPT_NOPROXY, "*");
    headers_ = curl_slist_append(nullptr, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Expect:");  // no 100-continue round trip: wrk sends none either
    curl_easy_setopt(curl_.get(), CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_.get(), CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) {
      return size * n;
    });
  }
  ~Receiver() { curl_slist_free_all(headers_); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Post sends the body once; true when nginx took it whole and answered 204.
  bool Post() {
    long status = 0;
    return curl_easy_perform(curl_.get()) == CURLE_OK &&
           curl_easy_getinfo(curl_.get(), CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 204;
  }

 private:
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
  const std::string& body_;
  std::string url_;
  std::string ca_;
  curl_slist* headers_ = nullptr;
};

// Reference is what the reference side measured: each request whole, and its two parts apart.
struct Reference {
  Samples whole;
  Samples received;
  Samples verified;
  void Add(const Reference& more) {
    whole.Add(more.whole);
    received.Add(more.received);
    verified.Add(more.verified);
  }
};

// InProcess verifies the pair from `threads` threads for `seconds`, as the service would (same options),
// each thread first posting the body to a receiver when `receivers` are given; the verifications done.
Reference InProcess(const fs::path& doc, const verifier::VerifyOptions& options, int threads, int seconds,
                    const std::vector<std::unique_ptr<test::NginxServer>>* receivers = nullptr,
                    const std::string* body = nullptr) {
  std::vector<Reference> per(threads);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::optional<Receiver> receiver;
      if (receivers != nullptr) {
        receiver.emplace(*(*receivers)[t % receivers->size()], *body);
      }
      Reference& mine = per[t];
      while (Clock::now() < end) {
        const auto start = Clock::now();
        if (receiver && !receiver->Post()) {
          ++mine.whole.failures;
        }
        const auto received = Clock::now();
        const verifier::Verification v = verifier::Verify(doc.native(), doc.native() + ".vrfy", options);
        const auto done = Clock::now();
        mine.received.ms.push_back(std::chrono::duration<double, std::milli>(received - start).count());
        mine.verified.ms.push_back(std::chrono::duration<double, std::milli>(done - received).count());
        mine.whole.ms.push_back(std::chrono::duration<double, std::milli>(done - start).count());
        if (!v.ok() || !v.result.signature_valid) {
          ++mine.whole.failures;
        }
      }
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  Reference out;
  for (const Reference& p : per) {
    out.Add(p);
  }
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
  curl_global_init(CURL_GLOBAL_DEFAULT);
  test::TempHome home;
  test::TempDir dir;
  ::setenv("QUORVANE_HOME", home.Path().c_str(), 1);

  auto nginx = test::NginxServer::Start();
  if (!nginx) {
    return Fail("nginx: " + nginx.error().Text());
  }
  auto profile = test::WriteProfile(home.Path(), {.name = "acme", .did = (*nginx)->Did()});
  if (!profile) {
    return Fail("profile: " + profile.error().Text());
  }
  config::Config cfg = test::ConfigOf({*profile}, "acme", {.tsa_mode = "off"});
  if (!config::Save(cfg, home.Path() / "config.json")) {
    return Fail("config.json not written");
  }
  const std::string did_doc = test::DocumentText((*nginx)->Did(), {*profile});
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

  // The receivers of the reference, and the same home on tmpfs.
  std::vector<std::unique_ptr<test::NginxServer>> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    auto r = test::NginxServer::Start(
        {.locations = std::string(kDiscardLocation), .servers = std::string(kSinkServer)});
    if (!r) {
      return Fail("nginx receiver: " + r.error().Text());
    }
    receivers.push_back(std::move(*r));
  }
  const std::string body_text = ReadFile(body);
  if (!Receiver(*receivers[0], body_text).Post()) {
    return Fail("nginx does not take the body: " + receivers[0]->ErrorLog());
  }
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string saved_tmpdir = tmpdir != nullptr ? tmpdir : "";
  ::setenv("TMPDIR", "/dev/shm", 1);
  test::TempDir shm;
  saved_tmpdir.empty() ? ::unsetenv("TMPDIR") : ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  const fs::path shm_home = shm.Path() / ".quorvane";
  std::error_code ec;
  fs::copy(home.Path(), shm_home, fs::copy_options::recursive, ec);
  if (ec) {
    return Fail("copying the home to " + shm_home.native() + ": " + ec.message());
  }
  fs::remove_all(shm_home / "cache", ec);
  const verifier::VerifyOptions shm_options =
      service::MakeVerifyOptions(service::LoadVerifySettings(shm_home), false, (shm_home / "did.json").native());

  // The untimed pass warms the page cache and the first costs of connections. A fresh service's first burst
  // of 32 connections is also slower than any later one: its connection threads touch their memory for the
  // first time (about 30,000 page faults, 120 MiB, against a few hundred in a later burst). Counted in short
  // rounds, that once-per-process cost set the whole p99.
  (void)InProcess(doc, options, 1, 1, &receivers, &body_text);
  (void)InProcess(doc, options, kConnections, 1, &receivers, &body_text);
  if (!Wrk(*svc, script, body, token, 1, 1) || !Wrk(*svc, script, body, token, kConnections, 1)) {
    return 1;
  }
  Reference ref_one, ref_many;
  Samples there_one, there_many;
  for (int r = 0; r < rounds; ++r) {
    ref_one.Add(InProcess(doc, options, 1, seconds, &receivers, &body_text));
    auto one = Wrk(*svc, script, body, token, 1, seconds);
    ref_many.Add(InProcess(doc, options, kConnections, seconds, &receivers, &body_text));
    auto many = Wrk(*svc, script, body, token, kConnections, seconds);
    if (!one || !many) {
      return 1;
    }
    there_one.Add(*one);
    there_many.Add(*many);
  }

  // Verifications per second with the home on the disk and on tmpfs, in turns.
  std::size_t on_disk = 0;
  std::size_t on_tmpfs = 0;
  long throughput_failures = 0;
  for (int r = 0; r < rounds; ++r) {
    const Reference disk = InProcess(doc, options, kConnections, seconds);
    ::setenv("QUORVANE_HOME", shm_home.c_str(), 1);
    const Reference tmpfs = InProcess(doc, shm_options, kConnections, seconds);
    ::setenv("QUORVANE_HOME", home.Path().c_str(), 1);
    on_disk += disk.whole.ms.size();
    on_tmpfs += tmpfs.whole.ms.size();
    throughput_failures += disk.whole.failures + tmpfs.whole.failures;
  }

  auto line = [](const char* what, const Samples& l) {
    std::printf("%-48s p50 %8.2f ms  p99 %8.2f ms  %6zu requests  %ld failed\n", what, l.Percentile(0.50),
                l.Percentile(0.99), l.ms.size(), l.failures);
  };
  auto parts = [](const Reference& r) {
    std::printf("%-48s p50 %8.2f ms  p99 %8.2f ms\n", "  of which nginx receiving the body", r.received.Percentile(0.50),
                r.received.Percentile(0.99));
    std::printf("%-48s p50 %8.2f ms  p99 %8.2f ms\n", "  of which the in-process verification",
                r.verified.Percentile(0.50), r.verified.Percentile(0.99));
  };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  std::printf("%d rounds of %d s per side and concurrency, 1 MiB document, timestamps off\n", rounds, seconds);
  line("reference (nginx receives, then Verify), 1 thread", ref_one.whole);
  parts(ref_one);
  line("POST /verify-attachment, 1 connection", there_one);
  line("reference, 32 threads", ref_many.whole);
  parts(ref_many);
  line("POST /verify-attachment, 32 connections", there_many);
  const double ratio_one = ratio(there_one.Percentile(0.99), ref_one.whole.Percentile(0.99));
  const double ratio_many = ratio(there_many.Percentile(0.99), ref_many.whole.Percentile(0.99));
  const double total = static_cast<double>(rounds * seconds);
  const double disk_rate = static_cast<double>(on_disk) / total;
  const double tmpfs_rate = static_cast<double>(on_tmpfs) / total;
  const double ratio_disk = ratio(disk_rate, tmpfs_rate);
  std::printf("p99 against the reference, 1 connection:   %.2f (goal: at most %.1f)\n", ratio_one, kMaxP99Ratio);
  std::printf("p99 against the reference, 32 connections: %.2f (goal: at most %.1f)\n", ratio_many, kMaxP99Ratio);
  std::printf("in-process verifications per second, 32 threads: home on the disk %.0f, on tmpfs %.0f\n", disk_rate,
              tmpfs_rate);
  std::printf("disk against tmpfs: %.2f (goal: at least %.1f)\n", ratio_disk, kMinDiskThroughputRatio);
  const bool ok = ratio_one > 0 && ratio_one <= kMaxP99Ratio && ratio_many > 0 && ratio_many <= kMaxP99Ratio &&
                  ratio_disk >= kMinDiskThroughputRatio && there_one.failures == 0 && there_many.failures == 0 &&
                  !there_one.ms.empty() && !there_many.ms.empty() && ref_one.whole.failures == 0 &&
                  ref_many.whole.failures == 0 && throughput_failures == 0;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
