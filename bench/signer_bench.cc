// Signing a 1 GiB file without a timestamp against `openssl dgst -sha256` on the same file, in the same run:
// each iteration times the openssl command and then quorvane-sign itself (both started as child processes,
// so both pay for a process start and meet the same page cache), and takes quorvane-sign's peak memory from
// the kernel's account of the child. A second benchmark times SignWithResult in this process.
// Reported: both times, their ratio (signing over openssl; 1.0 means as fast, the goal is at most 1.05) and
// the peak resident memory of the signing program (the goal is under 32 MiB whatever the size).
// QUORVANE_SIGNER_BENCH_MIB sets another file size.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_home.h"
#include "bench/bench_support.h"
#include "internal/signer/signer.h"

namespace {

namespace fs = std::filesystem;
using quorvane::bench::ChildRun;
using quorvane::bench::Clock;
using quorvane::bench::RunChild;

struct Setup {
  fs::path dir;
  fs::path file;
  std::size_t size = 0;
};

Setup& Bench() {
  static Setup setup;
  return setup;
}

// Prepare makes a home with one profile (QUORVANE_HOME points at it from here on) and the file to sign.
bool Prepare(Setup& s) {
  s.dir = quorvane::bench::MakeTempDir("signer-bench");
  if (s.dir.empty() || !quorvane::bench::MakeBenchHome(s.dir / "home")) {
    return false;
  }
  s.file = s.dir / "data.bin";
  s.size = quorvane::bench::SizeFromEnv("QUORVANE_SIGNER_BENCH_MIB", 1024);
  return quorvane::bench::WritePatternFile(s.file, s.size);
}

void BM_SignProgramVsOpenssl(benchmark::State& state) {
  const Setup& s = Bench();
  const std::vector<std::string> openssl = {"openssl", "dgst", "-sha256", "-r", s.file.string()};
  const std::vector<std::string> sign = {QUORVANE_SIGN_PROGRAM, s.file.string(), "--no-timestamp", "--local",
                                         "--no-tui", "--if-exists", "replace"};
  // Read once so that the first timed pass does not pay for the disk alone.
  if (!RunChild(openssl).ok) {
    state.SkipWithError("openssl dgst failed");
    return;
  }
  double openssl_seconds = 0;
  double sign_seconds = 0;
  long peak_kib = 0;
  for (auto _ : state) {
    ChildRun theirs = RunChild(openssl);
    ChildRun ours = RunChild(sign);
    if (!theirs.ok || !ours.ok) {
      state.SkipWithError("a run failed");
      return;
    }
    openssl_seconds += theirs.seconds;
    sign_seconds += ours.seconds;
    peak_kib = std::max(peak_kib, ours.max_rss_kib);
    state.SetIterationTime(ours.seconds);
  }
  const auto n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(s.size) * state.iterations());
  state.counters["openssl_s"] = openssl_seconds / n;
  state.counters["sign_s"] = sign_seconds / n;
  state.counters["ratio"] = sign_seconds / openssl_seconds;
  state.counters["sign_peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
}

void BM_SignWithResult(benchmark::State& state) {
  const Setup& s = Bench();
  auto signer = quorvane::signer::New("");
  if (!signer) {
    state.SkipWithError(signer.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = signer->SignWithResult(s.file, {.no_timestamp = true});
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!result) {
      state.SkipWithError(result.error().Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(s.size) * state.iterations());
}

BENCHMARK(BM_SignProgramVsOpenssl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SignWithResult)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Prepare(Bench())) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(Bench().dir, ec);
  return 0;
}
