// HashFile against `openssl dgst -sha256` on the same 1 GiB file, in the same run: each iteration times the
// openssl command (started as a child process, its digest checked) and then HashFile, so both meet the same
// page cache. Reported: both throughputs, their ratio (HashFile over openssl; 1.0 means as fast) and how much
// the process's peak memory grew while hashing. QUORVANE_HASHFILE_BENCH_MIB sets another file size.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/crypto/sha256.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct BenchFile {
  fs::path dir;
  fs::path path;
  std::size_t size = 0;
};

BenchFile& File() {
  static BenchFile file;
  return file;
}

std::size_t FileSize() {
  const char* mib = std::getenv("QUORVANE_HASHFILE_BENCH_MIB");
  const long n = mib != nullptr ? std::atol(mib) : 0;
  return static_cast<std::size_t>(n > 0 ? n : 1024) << 20;
}

bool MakeFile(BenchFile& file) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hashfile-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return false;
  }
  file.dir = pattern;
  file.path = file.dir / "data.bin";
  file.size = FileSize();
  std::ofstream out(file.path, std::ios::binary);
  std::vector<char> chunk(std::size_t{1} << 20);
  std::uint64_t x = 0x9E3779B97F4A7C15u;  // xorshift: content that no layer can shortcut
  for (std::size_t written = 0; written < file.size; written += chunk.size()) {
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, 8);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), file.size - written)));
  }
  return static_cast<bool>(out.flush());
}

// OpensslDigest runs `openssl dgst -sha256 -r <file>` and gives the hex digest it printed, or "" on failure.
std::string OpensslDigest(const fs::path& path) {
  int out[2];
  if (::pipe(out) != 0) {
    return "";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string file = path.string();
  char* argv[] = {const_cast<char*>("openssl"), const_cast<char*>("dgst"), const_cast<char*>("-sha256"),
                  const_cast<char*>("-r"), file.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "openssl", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (spawned != 0) {
    return "";
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "";
  }
  return text.substr(0, text.find(' '));
}

long MaxRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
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
    std::string theirs = OpensslDigest(file.path);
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
