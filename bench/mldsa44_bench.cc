// ML-DSA-44 key generation, signing and verification, through the public functions (fastest code
// for this CPU) and through the portable code, and the steps they spend most of their time in: the
// transform, its inverse and the Keccak permutation. Signing takes a new message each iteration, since
// the number of rejected candidates, and so the time, depends on it. The "cycles" counter is TSC
// ticks per operation.
//
// `mldsa44_bench --vs=OTHER` compares this build with another build of this benchmark (an older one,
// kept outside the tree): for the AVX2 key generation, signing and verification it runs OTHER and itself
// in turn, A B A B, each as a child process measuring that one benchmark, and prints the median of the
// rounds' time ratios (ours over theirs) and the speed-up it means. QUORVANE_BENCH_ROUNDS sets the rounds.
#include <x86intrin.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <cstring>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "platform/mldsa44/keccak.h"
#include "platform/mldsa44/mldsa44.h"
#include "platform/mldsa44/backend.h"
#include "platform/mldsa44/scheme.h"

namespace {

namespace ml = quorvane::mldsa44;
namespace in = quorvane::mldsa44::internal;

const in::Backend& BackendOf(const benchmark::State& state) {
  return state.range(0) == 1 && in::CpuHasAvx2() ? in::Avx2Backend() : in::PortableBackend();
}

void SetCycles(benchmark::State& state, uint64_t start) {
  state.counters["cycles"] = benchmark::Counter(static_cast<double>(__rdtsc() - start) /
                                                static_cast<double>(state.iterations()));
}

std::array<uint8_t, 32> Seed(uint64_t i) {
  std::array<uint8_t, 32> seed{};
  for (int b = 0; b < 8; ++b) {
    seed[b] = static_cast<uint8_t>(i >> (8 * b));
  }
  return seed;
}

void BM_KeyGen(benchmark::State& state) {
  const in::Backend& backend = BackendOf(state);
  state.SetLabel(backend.name);
  std::array<uint8_t, ml::kPublicKeySize> pk;
  std::array<uint8_t, ml::kPrivateKeySize> sk;
  uint64_t i = 0;
  uint64_t start = __rdtsc();
  for (auto _ : state) {
    auto seed = Seed(i++);
    in::KeyGenInternal(backend, seed.data(), pk.data(), sk.data());
    benchmark::DoNotOptimize(pk);
  }
  SetCycles(state, start);
}

void BM_Sign(benchmark::State& state) {
  const in::Backend& backend = BackendOf(state);
  state.SetLabel(backend.name);
  auto keys = ml::GenerateKey(Seed(7));
  std::vector<uint8_t> message(64, 0x5A);
  const uint8_t header[2] = {0, 0};
  const uint8_t rnd[32] = {};
  std::array<uint8_t, ml::kSignatureSize> sig;
  uint64_t i = 0;
  uint64_t start = __rdtsc();
  for (auto _ : state) {
    ++i;
    std::memcpy(message.data(), &i, sizeof i);
    auto status = in::SignInternal(backend, keys.private_key.data(), {header, message}, rnd, sig.data());
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(sig);
  }
  SetCycles(state, start);
}

void BM_Verify(benchmark::State& state) {
  const in::Backend& backend = BackendOf(state);
  state.SetLabel(backend.name);
  auto keys = ml::GenerateKey(Seed(7));
  std::vector<uint8_t> message(64, 0x5A);
  auto sig = ml::Sign(keys.private_key, message);
  if (!sig) {
    state.SkipWithError("signing failed");
    return;
  }
  const uint8_t header[2] = {0, 0};
  uint64_t start = __rdtsc();
  for (auto _ : state) {
    bool ok = in::VerifyInternal(backend, keys.public_key.data(), {header, message}, sig->data());
    benchmark::DoNotOptimize(ok);
  }
  SetCycles(state, start);
}

// The forward and inverse transform of one polynomial, the steps signing repeats most.
void TimeTransform(benchmark::State& state, void (*in::Backend::*transform)(in::Poly&)) {
  const in::Backend& backend = BackendOf(state);
  state.SetLabel(backend.name);
  in::Poly p;
  for (int j = 0; j < in::kN; ++j) {
    p.c[j] = (j * 7919) % in::kQ;
  }
  uint64_t start = __rdtsc();
  for (auto _ : state) {
    in::Poly a = p;
    (backend.*transform)(a);
    benchmark::DoNotOptimize(a);
  }
  SetCycles(state, start);
}

void BM_Ntt(benchmark::State& state) { TimeTransform(state, &in::Backend::ntt); }
void BM_InvNtt(benchmark::State& state) { TimeTransform(state, &in::Backend::inv_ntt); }

// One Keccak-f[1600] permutation, and four at once (the sampling of the matrix and of the masks).
void BM_Keccak(benchmark::State& state) {
  uint64_t st[25] = {1, 2, 3};
  uint64_t start = __rdtsc();
  for (auto _ : state) {
    in::KeccakF1600(st);
    benchmark::DoNotOptimize(st);
  }
  SetCycles(state, start);
}

void BM_KeccakX4(benchmark::State& state) {
  if (!in::CpuHasAvx2()) {
    state.SkipWithError("no AVX2");
    return;
  }
  alignas(32) uint64_t st[100] = {1, 2, 3};
  uint64_t start = __rdtsc();
  for (auto _ : state) {
    in::KeccakF1600x4Avx2(st);
    benchmark::DoNotOptimize(st);
  }
  SetCycles(state, start);
}

// The public entry points, with their size checks and randomness.
void BM_PublicSignVerify(benchmark::State& state) {
  auto keys = ml::GenerateKey(Seed(9));
  std::vector<uint8_t> message(256, 0x33);
  for (auto _ : state) {
    auto sig = ml::Sign(keys.private_key, message);
    bool ok = sig && ml::Verify(keys.public_key, message, *sig);
    benchmark::DoNotOptimize(ok);
  }
}

// Argument 0: portable code, 1: AVX2 when the CPU has it.
BENCHMARK(BM_KeyGen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sign)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Verify)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ntt)->Arg(0)->Arg(1);
BENCHMARK(BM_InvNtt)->Arg(0)->Arg(1);
BENCHMARK(BM_Keccak);
BENCHMARK(BM_KeccakX4);
BENCHMARK(BM_PublicSignVerify)->Unit(benchmark::kMicrosecond);


// CpuTime runs `program` for the one benchmark `name` and gives its CPU time per operation in µs.
std::optional<double> CpuTime(const std::string& program, const std::string& name) {
  quorvane::bench::ChildRun run =
      quorvane::bench::RunChild({program, "--benchmark_filter=^" + name + "$", "--benchmark_min_time=0.3",
                                 "--benchmark_format=json"},
                                quorvane::bench::ChildOutput::kCapture, true);
  const std::size_t entry = run.out.find("\"name\": \"" + name + "\"");
  const std::string key = "\"cpu_time\": ";
  const std::size_t at = entry == std::string::npos ? entry : run.out.find(key, entry);
  if (!run.ok || at == std::string::npos) {
    return std::nullopt;
  }
  return std::strtod(run.out.c_str() + at + key.size(), nullptr);
}

int CompareWith(const std::string& other) {
  const std::size_t rounds = quorvane::bench::RoundsFromEnv(9);
  for (const char* name : {"BM_KeyGen/1", "BM_Sign/1", "BM_Verify/1"}) {
    auto paired = quorvane::bench::Interleave(
        rounds, [&] { return CpuTime(other, name); }, [&] { return CpuTime("/proc/self/exe", name); });
    if (!paired) {
      std::fprintf(stderr, "%s: a run failed (is %s a build of this benchmark?)\n", name, other.c_str());
      return 1;
    }
    std::printf("%s, %.1f %% faster\n", paired->Line(name, "other build", " us").c_str(),
                (1 / paired->RatioMedian() - 1) * 100);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with("--vs=")) {
    return CompareWith(std::string(std::string_view(argv[1]).substr(5)));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
