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
//
// `mldsa44_bench --vs-reference`, in a build that found the reference AVX2 sources, times key generation,
// signing and verification of ours (AVX2) and of the reference in turn in this one process, on the same
// inputs (QUORVANE_BENCH_ROUNDS rounds, 15 by default, of QUORVANE_BENCH_CALLS calls, 1,000 by default),
// checks that keys and signatures are equal byte for byte and both accept, and prints the median time of a
// call and the median of the rounds' ratios (ours over the reference's).
#include <x86intrin.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <cstring>
#include <functional>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "platform/mldsa44/keccak.h"
#include "platform/mldsa44/mldsa44.h"
#include "platform/mldsa44/backend.h"
#include "platform/mldsa44/scheme.h"

#if defined(QUORVANE_MLDSA44_REFERENCE)
// The reference's entry points, and the random bytes it asks for: the benchmark gives it the seed of the
// key it should make.
extern "C" {
int pqcrystals_dilithium2_avx2_keypair(uint8_t* pk, uint8_t* sk);
int pqcrystals_dilithium2_avx2_signature_internal(uint8_t* sig, size_t* siglen, const uint8_t* m, size_t mlen,
                                                  const uint8_t* pre, size_t prelen, const uint8_t* rnd,
                                                  const uint8_t* sk);
int pqcrystals_dilithium2_avx2_verify_internal(const uint8_t* sig, size_t siglen, const uint8_t* m, size_t mlen,
                                               const uint8_t* pre, size_t prelen, const uint8_t* pk);
void randombytes(uint8_t* out, size_t outlen);
void pqcrystals_dilithium_fips202x4_avx2_f1600x4(void* state, const uint64_t* rc);
void pqcrystals_dilithium_fips202_avx2_shake256(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);
extern const uint64_t pqcrystals_dilithium_fips202_avx2_KeccakF_RoundConstants[24];
void pqcrystals_dilithium2_avx2_ntt_avx(void* a, const void* qdata);
void pqcrystals_dilithium2_avx2_invntt_avx(void* a, const void* qdata);
extern const int32_t pqcrystals_dilithium2_avx2_qdata[624];
}

namespace {
const uint8_t* reference_seed = nullptr;
}  // namespace

void randombytes(uint8_t* out, size_t outlen) {
  if (reference_seed == nullptr || outlen != 32) {
    std::fprintf(stderr, "the reference asked for random bytes the benchmark did not set\n");
    std::abort();
  }
  std::memcpy(out, reference_seed, outlen);
}
#endif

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
void BM_KeccakX4PlusOne(benchmark::State& state) {
  alignas(32) uint64_t st[100] = {1, 2, 3};
  uint64_t one[25] = {4, 5, 6};
  uint64_t start = __rdtsc();
  for (auto _ : state) {
    in::KeccakF1600x4PlusOneAvx2(st, one);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(one);
  }
  SetCycles(state, start);
}
BENCHMARK(BM_KeccakX4PlusOne);

// SHAKE256 of a public key to 64 bytes (ten permutations): the hash of key generation and verification.
void BM_Shake256PublicKey(benchmark::State& state) {
  std::vector<uint8_t> pk(ml::kPublicKeySize, 0x42);
  uint8_t out[64];
  for (auto _ : state) {
    in::Shake h = in::Shake::Shake256();
    h.Absorb(pk);
    h.Squeeze(out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Shake256PublicKey);

#if defined(QUORVANE_MLDSA44_REFERENCE)
void BM_ReferenceKeccakX4(benchmark::State& state) {
  alignas(32) uint64_t st[100] = {1, 2, 3};
  uint64_t start = __rdtsc();
  for (auto _ : state) {
    pqcrystals_dilithium_fips202x4_avx2_f1600x4(st, pqcrystals_dilithium_fips202_avx2_KeccakF_RoundConstants);
    benchmark::DoNotOptimize(st);
  }
  SetCycles(state, start);
}
BENCHMARK(BM_ReferenceKeccakX4);

void TimeReferenceTransform(benchmark::State& state, void (*transform)(void*, const void*)) {
  in::Poly p;
  for (int j = 0; j < in::kN; ++j) {
    p.c[j] = (j * 7919) % in::kQ;
  }
  uint64_t start = __rdtsc();
  for (auto _ : state) {
    alignas(32) in::Poly a = p;
    transform(a.c, pqcrystals_dilithium2_avx2_qdata);
    benchmark::DoNotOptimize(a);
  }
  SetCycles(state, start);
}
void BM_ReferenceNtt(benchmark::State& state) { TimeReferenceTransform(state, pqcrystals_dilithium2_avx2_ntt_avx); }
void BM_ReferenceInvNtt(benchmark::State& state) {
  TimeReferenceTransform(state, pqcrystals_dilithium2_avx2_invntt_avx);
}
BENCHMARK(BM_ReferenceNtt);
BENCHMARK(BM_ReferenceInvNtt);

void BM_ReferenceShake256PublicKey(benchmark::State& state) {
  std::vector<uint8_t> pk(ml::kPublicKeySize, 0x42);
  uint8_t out[64];
  for (auto _ : state) {
    pqcrystals_dilithium_fips202_avx2_shake256(out, sizeof out, pk.data(), pk.size());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReferenceShake256PublicKey);
#endif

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

#if defined(QUORVANE_MLDSA44_REFERENCE)
// One side of the comparison: `calls` calls of an operation over the inputs, the microseconds of one call.
template <class Call>
double MicrosPerCall(std::size_t calls, Call call) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < calls; ++i) {
    call(i);
  }
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / static_cast<double>(calls);
}

int CompareWithReference() {
  if (!in::CpuHasAvx2()) {
    std::fprintf(stderr, "no AVX2 here: the reference cannot run\n");
    return 1;
  }
  const in::Backend& backend = in::Avx2Backend();
  const std::size_t rounds = quorvane::bench::RoundsFromEnv(15);
  const std::size_t calls = quorvane::bench::CountFromEnv("QUORVANE_BENCH_CALLS", 1000);
  constexpr size_t kPk = ml::kPublicKeySize;
  constexpr size_t kSk = ml::kPrivateKeySize;
  constexpr size_t kSig = ml::kSignatureSize;
  // Inputs: a seed and a message per call; the key of the first seed signs, rnd is zero.
  std::vector<std::array<uint8_t, 32>> seeds(calls);
  std::vector<std::array<uint8_t, 64>> messages(calls);
  for (std::size_t i = 0; i < calls; ++i) {
    seeds[i] = Seed(0x1000 + i);
    messages[i].fill(0x5A);
    std::memcpy(messages[i].data(), &i, sizeof i);
  }
  const uint8_t header[2] = {0, 0};
  const uint8_t rnd[32] = {};
  std::vector<uint8_t> our_pk(calls * kPk), our_sk(calls * kSk), ref_pk(calls * kPk), ref_sk(calls * kSk);
  std::vector<uint8_t> our_sig(calls * kSig), ref_sig(calls * kSig);
  std::vector<uint8_t> our_ok(calls), ref_ok(calls);
  bool equal = true;
  auto check = [&](const char* what, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a != b) {
      std::fprintf(stderr, "%s differ from the reference's\n", what);
      equal = false;
    }
  };

  auto keygen_ours = [&] {
    return MicrosPerCall(calls, [&](std::size_t i) {
      in::KeyGenInternal(backend, seeds[i].data(), &our_pk[i * kPk], &our_sk[i * kSk]);
    });
  };
  auto keygen_ref = [&] {
    return MicrosPerCall(calls, [&](std::size_t i) {
      reference_seed = seeds[i].data();
      pqcrystals_dilithium2_avx2_keypair(&ref_pk[i * kPk], &ref_sk[i * kSk]);
    });
  };
  const uint8_t* sk = &our_sk[0];
  const uint8_t* pk = &our_pk[0];
  auto sign_ours = [&] {
    return MicrosPerCall(calls, [&](std::size_t i) {
      auto status = in::SignInternal(backend, sk, {header, messages[i]}, rnd, &our_sig[i * kSig]);
      benchmark::DoNotOptimize(status);
    });
  };
  auto sign_ref = [&] {
    return MicrosPerCall(calls, [&](std::size_t i) {
      size_t len = 0;
      pqcrystals_dilithium2_avx2_signature_internal(&ref_sig[i * kSig], &len, messages[i].data(), messages[i].size(),
                                                    header, sizeof header, rnd, sk);
    });
  };
  auto verify_ours = [&] {
    return MicrosPerCall(calls, [&](std::size_t i) {
      our_ok[i] = in::VerifyInternal(backend, pk, {header, messages[i]}, &our_sig[i * kSig]) ? 1 : 0;
    });
  };
  auto verify_ref = [&] {
    return MicrosPerCall(calls, [&](std::size_t i) {
      ref_ok[i] = pqcrystals_dilithium2_avx2_verify_internal(&our_sig[i * kSig], kSig, messages[i].data(),
                                                              messages[i].size(), header, sizeof header, pk) == 0
                      ? 1
                      : 0;
    });
  };

  struct Operation {
    const char* name;
    std::function<double()> ours;
    std::function<double()> theirs;
    std::function<void()> compare;
  };
  // Key generation first: signing and verification use its first key.
  const Operation operations[] = {
      {"keygen", keygen_ours, keygen_ref,
       [&] {
         check("public keys", our_pk, ref_pk);
         check("private keys", our_sk, ref_sk);
       }},
      {"sign", sign_ours, sign_ref, [&] { check("signatures", our_sig, ref_sig); }},
      {"verify", verify_ours, verify_ref,
       [&] {
         check("verdicts", our_ok, ref_ok);
         if (our_ok != std::vector<uint8_t>(calls, 1)) {
           std::fprintf(stderr, "a signature was refused\n");
           equal = false;
         }
       }},
  };
  std::printf("%zu rounds of %zu calls, one process, ours (%s) and the reference in turn\n", rounds, calls,
              backend.name);
  for (const Operation& op : operations) {
    auto paired = quorvane::bench::Interleave(
        rounds, [&]() -> std::optional<double> { return op.theirs(); },
        [&]() -> std::optional<double> { return op.ours(); }, true);
    op.compare();
    if (!paired) {
      return 1;
    }
    std::printf("%s\n", paired->Line(op.name, "reference", " us").c_str());
  }
  std::printf(equal ? "outputs byte-equal\n" : "OUTPUTS DIFFER\n");
  return equal ? 0 : 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]).starts_with("--vs=")) {
    return CompareWith(std::string(std::string_view(argv[1]).substr(5)));
  }
  if (argc == 2 && std::string_view(argv[1]) == "--vs-reference") {
#if defined(QUORVANE_MLDSA44_REFERENCE)
    return CompareWithReference();
#else
    std::fprintf(stderr, "built without the reference sources (QUORVANE_MLDSA44_REFERENCE_DIR)\n");
    return 1;
#endif
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
