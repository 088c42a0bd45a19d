// JWS signing and verification of the Gaia-X package against `openssl speed` in the same run: each benchmark
// has openssl measure the bare primitive (once per algorithm) (P-256 ECDSA or Ed25519 sign/s and verify/s, over its small
// fixed input), then measures ours on a whole credential: SignJWT of LegalPerson claims (JSON writing,
// base64url, hashing, the signature) and VerifySignature of such a token with an in-memory resolver (the
// key lookup and the JWK import included). Both rates are per second of CPU time, as openssl speed counts
// them, so a busy machine slows both alike.
// Reported: ours/s, openssl's/s and their ratio; the aims are es256_sign_ratio >= 0.7,
// es256_verify_ratio >= 0.55, eddsa_sign_ratio >= 0.75, eddsa_verify_ratio >= 0.7.
// QUORVANE_JWS_BENCH_SECONDS sets how long openssl measures each primitive (default 2).
#include <time.h>

#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "internal/gaiax/credential.h"
#include "internal/gaiax/sign.h"
#include "internal/gaiax/test_support.h"
#include "internal/gaiax/verify.h"

namespace {

using namespace quorvane;

struct Rates {
  double sign = 0;
  double verify = 0;
};

// OpensslRates runs `openssl speed -mr` for one algorithm ("ecdsap256" or "ed25519") and reads its
// machine-readable result line: "+F4:<n>:<bits>:<sign/s>:<verify/s>" for ECDSA, "+F6:<n>:<bits>:<name>:
// <sign/s>:<verify/s>" for EdDSA.
std::optional<Rates> OpensslRates(const std::string& algorithm) {
  const std::string seconds = std::to_string(bench::CountFromEnv("QUORVANE_JWS_BENCH_SECONDS", 2));
  bench::ChildRun run =
      bench::RunChild({"openssl", "speed", "-mr", "-seconds", seconds, algorithm}, bench::ChildOutput::kCapture, true);
  if (!run.ok) {
    return std::nullopt;
  }
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    const bool ecdsa = line.starts_with("+F4:");
    const bool eddsa = line.starts_with("+F6:");
    if (!ecdsa && !eddsa) {
      continue;
    }
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, ':');) {
      fields.push_back(f);
    }
    const std::size_t first = ecdsa ? 3 : 4;
    if (fields.size() < first + 2) {
      return std::nullopt;
    }
    return Rates{std::stod(fields[first]), std::stod(fields[first + 1])};
  }
  return std::nullopt;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Setup {
  gaiax::testing::Issuer org{"did:web:org.example"};
  json::Value claims = gaiax::testing::LegalPersonClaims(org.Did(), "Smith & Sons Consulting Ltd.",
                                                         gaiax::testing::ValidFor(90));
  gaiax::Resolver resolver;
  Setup() {
    gaiax::testing::MemoryResolver docs;
    docs.documents[org.Did()] = org.Document();
    resolver = docs.AsResolver();
  }
};

Setup& Bench() {
  static Setup setup;
  return setup;
}

enum class Op { kSign, kVerify };

void Measure(benchmark::State& state, const gaiax::Signer& signer, const std::string& algorithm, Op op,
             const char* ratio_name) {
  Setup& s = Bench();
  // Google Benchmark calls this a few times while it settles the iteration count; openssl measures once.
  static std::map<std::string, std::optional<Rates>> measured;
  if (!measured.contains(algorithm)) {
    measured[algorithm] = OpensslRates(algorithm);
  }
  const std::optional<Rates>& reference = measured[algorithm];
  if (!reference) {
    state.SkipWithError("openssl speed failed");
    return;
  }
  auto token = gaiax::SignJWT(signer, s.org.Did(), "vc+jwt", s.claims);
  if (!token) {
    state.SkipWithError("SignJWT failed");
    return;
  }
  const gaiax::Credential cred = gaiax::Parse(*token).value();
  const double start = ThreadCpuSeconds();
  for (auto _ : state) {
    if (op == Op::kSign) {
      auto signed_token = gaiax::SignJWT(signer, s.org.Did(), "vc+jwt", s.claims);
      if (!signed_token) {
        state.SkipWithError("SignJWT failed");
        return;
      }
      benchmark::DoNotOptimize(signed_token->data());
    } else if (!gaiax::VerifySignature(cred, s.resolver)) {
      state.SkipWithError("VerifySignature failed");
      return;
    }
  }
  const double ours = static_cast<double>(state.iterations()) / (ThreadCpuSeconds() - start);
  const double theirs = op == Op::kSign ? reference->sign : reference->verify;
  state.counters["ours_per_s"] = ours;
  state.counters["openssl_per_s"] = theirs;
  state.counters[ratio_name] = ours / theirs;
  state.counters["token_bytes"] = static_cast<double>(token->size());
}

void BM_ES256Sign(benchmark::State& state) {
  Measure(state, Bench().org.Gx(), "ecdsap256", Op::kSign, "es256_sign_ratio");
}
void BM_ES256Verify(benchmark::State& state) {
  Measure(state, Bench().org.Gx(), "ecdsap256", Op::kVerify, "es256_verify_ratio");
}
void BM_EdDSASign(benchmark::State& state) {
  Measure(state, Bench().org.Active(), "ed25519", Op::kSign, "eddsa_sign_ratio");
}
void BM_EdDSAVerify(benchmark::State& state) {
  Measure(state, Bench().org.Active(), "ed25519", Op::kVerify, "eddsa_verify_ratio");
}

BENCHMARK(BM_ES256Sign)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ES256Verify)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EdDSASign)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EdDSAVerify)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
