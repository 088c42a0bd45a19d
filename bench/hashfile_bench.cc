// HashFile against `openssl dgst -sha256` on the same 1 GiB file, in the same run: each iteration times the
// openssl command (started as a child process, its digest checked) and then HashFile, so both meet the same
// page cache. Reported: both throughputs, their ratio (HashFile over openssl; 1.0 means as fast) and how much
// the process's peak memory grew while hashing. QUORVANE_HASHFILE_BENCH_MIB sets another file size.
#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "internal/crypto/sha256.h"

namespace {

namespace fs = std::filesystem;
using quorvane::bench::Clock;
using quorvane::bench::MaxRssKiB;

struct BenchFile {
  fs::path dir;
  fs::path path;
  std::size_t size = 0;
};

BenchFile& File() {
  static BenchFile file;
  return file;
}

bool MakeFile(BenchFile& file) {
  file.dir = quorvane::bench::MakeTempDir("hashfile-bench");
  if (file.dir.empty()) {
    return false;
  }
  file.path = file.dir / "data.bin";
  file.size = quorvane::bench::SizeFromEnv("QUORVANE_HASHFILE_BENCH_MIB", 1024);
  return quorvane::bench::WritePatternFile(file.path, file.size);
}

void BM_HashFileVsOpenssl(benchmark::State& state) {
  const BenchFile& file = File();
  double openssl_seconds = 0;
  double ours_seconds = 0;
  // Read once so that the first timed pass does not pay for the disk alone.
  if (!quorvane::crypto::HashFile(file.path)) {
    state.SkipWithError("HashFile failed");
    return;
  }
  const long rss_before = MaxRssKiB();
  for (auto _ : state) {
    auto start = Clock::now();
    std::string theirs = quorvane::bench::OpensslSha256Hex(file.path);
    const double openssl_elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    auto ours = quorvane::crypto::HashFile(file.path);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    if (!ours || theirs.empty() || *ours != theirs) {
      state.SkipWithError("digests differ, or a run failed");
      return;
    }
    openssl_seconds += openssl_elapsed;
    ours_seconds += elapsed;
    state.SetIterationTime(elapsed);
  }
  const double mib = static_cast<double>(file.size) / (1 << 20) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(file.size) * state.iterations());
  state.counters["hashfile_MiBps"] = mib / ours_seconds;
  state.counters["openssl_MiBps"] = mib / openssl_seconds;
  state.counters["ratio"] = openssl_seconds / ours_seconds;
  state.counters["rss_growth_KiB"] = static_cast<double>(MaxRssKiB() - rss_before);
}

BENCHMARK(BM_HashFileVsOpenssl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!MakeFile(File())) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(File().dir, ec);
  return 0;
}
