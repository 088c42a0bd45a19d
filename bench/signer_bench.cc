// Signing a 1 GiB file without a timestamp against `openssl dgst -sha256` on the same file, in the same run:
// each iteration times the openssl command and then quorvane-sign itself (both started as child processes,
// so both pay for a process start and meet the same page cache), and takes quorvane-sign's peak memory from
// the kernel's account of the child. A second benchmark times SignWithResult in this process.
// Reported: both times, their ratio (signing over openssl; 1.0 means as fast, the goal is at most 1.05) and
// the peak resident memory of the signing program (the goal is under 32 MiB whatever the size).
// QUORVANE_SIGNER_BENCH_MIB sets another file size.
#include <fcntl.h>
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

#include "internal/config/config.h"
#include "internal/signer/signer.h"
#include "internal/signer/test_install.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Setup {
  fs::path dir;
  fs::path file;
  std::size_t size = 0;
};

Setup& Bench() {
  static Setup setup;
  return setup;
}

std::size_t FileSize() {
  const char* mib = std::getenv("QUORVANE_SIGNER_BENCH_MIB");
  const long n = mib != nullptr ? std::atol(mib) : 0;
  return static_cast<std::size_t>(n > 0 ? n : 1024) << 20;
}

// Prepare makes a home with one profile (QUORVANE_HOME points at it from here on) and the file to sign.
bool Prepare(Setup& s) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/signer-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return false;
  }
  s.dir = pattern;
  const fs::path home = s.dir / "home";
  fs::create_directories(home);
  ::setenv("QUORVANE_HOME", home.c_str(), 1);
  auto profile = quorvane::signer::testutil::MakeProfile(home, {.name = "bench", .did = "did:web:bench.example"});
  if (!profile) {
    std::fprintf(stderr, "profile: %s\n", profile.error().Text().c_str());
    return false;
  }
  quorvane::config::Config config = quorvane::signer::testutil::ConfigFor({*profile}, "bench");
  if (!quorvane::config::Save(config, home / "config.json")) {
    return false;
  }
  s.file = s.dir / "data.bin";
  s.size = FileSize();
  std::ofstream out(s.file, std::ios::binary);
  std::vector<char> chunk(std::size_t{1} << 20);
  std::uint64_t x = 0x9E3779B97F4A7C15u;  // xorshift: content that no layer can shortcut
  for (std::size_t written = 0; written < s.size; written += chunk.size()) {
    for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(chunk.data() + i, &x, 8);
    }
    out.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), s.size - written)));
  }
  return static_cast<bool>(out.flush());
}

struct ChildRun {
  bool ok = false;
  double seconds = 0;
  long max_rss_kib = 0;
};

// RunChild starts `argv` with its output discarded and waits for it, taking its time and peak memory.
ChildRun RunChild(std::vector<std::string> args, bool search_path) {
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = search_path ? ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ)
                                  : ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ChildRun run;
  if (spawned != 0) {
    return run;
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) {
    return run;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.max_rss_kib = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

void BM_SignProgramVsOpenssl(benchmark::State& state) {
  const Setup& s = Bench();
  const std::vector<std::string> openssl = {"openssl", "dgst", "-sha256", "-r", s.file.string()};
  const std::vector<std::string> sign = {QUORVANE_SIGN_PROGRAM, s.file.string(), "--no-timestamp", "--local",
                                         "--no-tui", "--if-exists", "replace"};
  // Read once so that the first timed pass does not pay for the disk alone.
  if (!RunChild(openssl, true).ok) {
    state.SkipWithError("openssl dgst failed");
    return;
  }
  double openssl_seconds = 0;
  double sign_seconds = 0;
  long peak_kib = 0;
  for (auto _ : state) {
    ChildRun theirs = RunChild(openssl, true);
    ChildRun ours = RunChild(sign, false);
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
