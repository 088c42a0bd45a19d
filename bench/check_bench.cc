// quorvane-check of a managed home (two profiles, three identities, four registries: 13 requests to nginx,
// the enrolment-service double and three trust registry doubles) against one curl process making the same
// 13 requests in turn, each on its own TLS connection, both through loopback proxies that hold every byte
// 25 ms in each direction. Reported: both times, their ratio (the goal is at most 1.5) and the connections
// each opened through the proxies (the check's HTTP client keeps a connection for the next request to the
// same server; curl is made to open one per request, as the reference asks). QUORVANE_CHECK_BENCH_DELAY_MS sets another delay.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/delay_proxy.h"
#include "cmd/quorvane-check/check_machine.h"
#include "internal/pemio/keyfile.h"
#include "platform/text/format.h"

namespace {

using quorvane::bench::DelayProxy;
using quorvane::text::Sprintf;

struct Setup {
  quorvane::check::testutil::Machine machine;
  std::map<int, std::unique_ptr<DelayProxy>> proxies;  // by upstream port
  std::vector<std::string> env;                        // the check's environment, whole
  std::vector<std::string> curl;                       // the reference command line
  std::chrono::milliseconds delay{25};
};

Setup& Bench() {
  static Setup setup;
  return setup;
}

// Requests counts what nginx, the enrolment double and the registries have answered so far.
std::size_t Requests(std::size_t nginx_at_least = 0) {
  const auto& m = Bench().machine;
  std::size_t n = m.nginx_->AccessLines(nginx_at_least).size() + m.enrol_->Requests().size();
  for (const auto& r : m.registries_) {
    n += r->Requests().size();
  }
  return n;
}

int Connections() {
  int n = 0;
  for (const auto& [port, proxy] : Bench().proxies) {
    n += proxy->Connections();
  }
  return n;
}

// CurlRequest is one request of the reference, on a connection of its own (the server closes it and curl
// keeps no TLS session to resume).
void CurlRequest(std::vector<std::string>& args, const std::string& url, std::vector<std::string> headers = {},
                 const std::string& post = "") {
  if (!args.empty()) {
    args.push_back("--next");
  } else {
    args.push_back("curl");
  }
  const std::string ca = Bench().machine.CaBundle().native();
  for (const std::string& a : {std::string("-s"), std::string("-o"), std::string("/dev/null"),
                               std::string("--no-sessionid"), std::string("--cacert"), ca, std::string("-H"),
                               std::string("Connection: close")}) {
    args.push_back(a);
  }
  for (const std::string& h : headers) {
    args.push_back("-H");
    args.push_back(h);
  }
  if (!post.empty()) {
    args.insert(args.end(), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", post});
  }
  args.push_back(url);
}

bool Prepare(Setup& s) {
  if (const char* ms = std::getenv("QUORVANE_CHECK_BENCH_DELAY_MS"); ms != nullptr && std::atoi(ms) > 0) {
    s.delay = std::chrono::milliseconds(std::atoi(ms));
  }
  auto& m = s.machine;
  m.via = [&s](int port) {
    auto& proxy = s.proxies[port];
    if (!proxy) {
      proxy = DelayProxy::Start(port, s.delay);
    }
    return proxy ? proxy->Port() : port;
  };
  if (auto started = m.Start(); !started) {
    std::fprintf(stderr, "nginx: %s\n", started.error().Text().c_str());
    return false;
  }
  m.Managed();
  // The department's public key file made again from its own key, so that the check passes (exit 0).
  auto key = quorvane::pemio::LoadX25519PrivateKey(m.keys_[1].dir / "encryption.pem");
  if (!key || !quorvane::pemio::SaveX25519PublicKey(key->PublicKey(), m.keys_[1].dir / "encryption.pub")) {
    return false;
  }
  s.env = quorvane::test::ChildEnvironment(m.Env());

  const std::string web = m.WebOrigin();
  const std::string enrol = m.UrlOf(m.enrol_->Port());
  const std::string bearer = "Authorization: Bearer " + std::string(quorvane::check::testutil::kOrgToken);
  const std::string query = R"({"authorization_id":"issuer","entity_id":"did:web:quorvane-check.invalid"})";
  const std::string agent = "User-Agent: Quorvane-ConfigCheck/1.0 (c++)";
  const std::string accept = "Accept: application/json";
  std::vector<std::string>& c = s.curl;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string registry = m.UrlOf(m.registries_[i]->Port());
    CurlRequest(c, registry + "/.well-known/did.json");
    CurlRequest(c, registry + "/authorization", {accept}, query);
    if (i == 1) {
      CurlRequest(c, registry + "/authorization", {accept, "Authorization: Bearer registry-secret"}, query);
    }
    if (i == 2) {
      CurlRequest(c, registry + "/", {accept});
    }
  }
  CurlRequest(c, web + "/.well-known/did.json", {agent, accept});
  CurlRequest(c, web + "/public/sales/did.json", {agent, accept});
  CurlRequest(c, enrol + "/api/business/b-1/public/sales/did.json", {bearer, accept});
  CurlRequest(c, web + "/.well-known/did.json", {agent, accept});
  CurlRequest(c, enrol + "/api/business/b-1/profiles", {bearer, accept});

  // The check must pass and make the 13 requests (3 of them to nginx), or the comparison means nothing.
  const std::size_t before = Requests();
  auto first = quorvane::bench::RunChild({QUORVANE_CHECK_PROGRAM, "-tui=false"}, quorvane::bench::ChildOutput::kCapture,
                                         false, s.env);
  const std::size_t made = Requests(3) - before;
  if (!first.ok || made != 13 || first.out.find("Result: PASS") == std::string::npos) {
    std::fprintf(stderr, "the check did not pass with 13 requests (%zu made):\n%s", made, first.out.c_str());
    return false;
  }
  return true;
}

quorvane::bench::ChildRun RunWithEnv(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return quorvane::bench::RunChild(args, quorvane::bench::ChildOutput::kDiscard, true, env);
}

void BM_CheckVsCurl(benchmark::State& state) {
  Setup& s = Bench();
  double ours_total = 0;
  double theirs_total = 0;
  int ours_connections = 0;
  int theirs_connections = 0;
  for (auto _ : state) {
    int before = Connections();
    const auto theirs = RunWithEnv(s.curl, s.env);
    theirs_connections = Connections() - before;
    before = Connections();
    const auto ours = RunWithEnv({QUORVANE_CHECK_PROGRAM, "-tui=false"}, s.env);
    ours_connections = Connections() - before;
    if (!theirs.ok || !ours.ok) {
      state.SkipWithError("a run failed");
      return;
    }
    theirs_total += theirs.seconds;
    ours_total += ours.seconds;
    state.SetIterationTime(ours.seconds);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["check_s"] = ours_total / iterations;
  state.counters["curl_s"] = theirs_total / iterations;
  state.counters["ratio"] = ours_total / theirs_total;
  state.counters["check_connections"] = ours_connections;
  state.counters["curl_connections"] = theirs_connections;
  state.counters["delay_ms"] = static_cast<double>(s.delay.count());
}

BENCHMARK(BM_CheckVsCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Prepare(Bench())) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
