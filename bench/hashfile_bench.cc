// HashFile against `openssl dgst -sha256` on the same 1 GiB file, in the same run: each iteration times the
// openssl command (started as a child process, its digest checked) and then HashFile, so both meet the same
// page cache. Reported: both throughputs, their time ratio (HashFile over openssl, as every benchmark here
// puts it: 1.0 means as fast, below is faster) and the peak resident memory of a fresh process that hashes
// the file once (this program started again with --hash-once; the aim is under 32 MiB whatever the size),
// taken from the kernel's account of that child. QUORVANE_HASHFILE_BENCH_MIB sets another file size.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "internal/crypto/sha256.h"

namespace {

namespace fs = std::filesystem;
using quorvane::bench::Clock;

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

// HashOnce is the fresh child's whole work: the digest of `path` on standard output.
int HashOnce(const char* path) {
  auto digest = quorvane::crypto::HashFile(path);
  if (!digest) {
    std::fprintf(stderr, "%s\n", digest.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", digest->c_str());
  return 0;
}

void BM_HashFileVsOpenssl(benchmark::State& state) {
  const BenchFile& file = File();
  // The fresh child comes first, while this process is still small: a child started by vfork and exec is
  // charged with its parent's peak as well as its own. Its read is also the one that warms the page cache.
  const quorvane::bench::ChildRun once = quorvane::bench::RunChild(
      {"/proc/self/exe", "--hash-once", file.path.string()}, quorvane::bench::ChildOutput::kCapture);
  if (!once.ok) {
    state.SkipWithError("the fresh hashing process failed");
    return;
  }
  double openssl_seconds = 0;
  double ours_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::string theirs = quorvane::bench::OpensslSha256Hex(file.path);
    const double openssl_elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    auto ours = quorvane::crypto::HashFile(file.path);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    if (!ours || theirs.empty() || *ours != theirs || once.out != theirs + "\n") {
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
  state.counters["ratio"] = ours_seconds / openssl_seconds;
  state.counters["hash_once_peak_rss_MiB"] = static_cast<double>(once.max_rss_kib) / 1024.0;
}

BENCHMARK(BM_HashFileVsOpenssl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--hash-once") {
    return HashOnce(argv[2]);
  }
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
