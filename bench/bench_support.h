// What the benchmarks share: a scratch folder, a large file of content no layer can shortcut, and child
// processes timed as a whole (wall time, peak memory, CPU time) so that our programs and the reference
// tools are measured the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::bench {

using Clock = std::chrono::steady_clock;

// MakeTempDir makes "$TMPDIR/<name>-XXXXXX" (TMPDIR unset or empty: /tmp); empty with a message on
// standard error when it cannot.
std::filesystem::path MakeTempDir(const std::string& name);

// SizeFromEnv reads a size in MiB from `variable`, `default_mib` when it is unset or not a positive number,
// and gives it in bytes.
std::size_t SizeFromEnv(const char* variable, std::size_t default_mib);

// CountFromEnv is the same for a plain count.
std::size_t CountFromEnv(const char* variable, std::size_t fallback);

// WritePatternFile writes `size` bytes of xorshift output to `path`.
bool WritePatternFile(const std::filesystem::path& path, std::size_t size);

struct ChildRun {
  bool ok = false;       // started, and exited with status 0
  int exit_status = -1;  // its exit status; -1 when it did not start or was killed
  double seconds = 0;
  double cpu_seconds = 0;  // user and system time of the child
  // The kernel charges a child started by vfork and exec with its parent's peak as well as its own: a
  // child's peak tells of the child only while this process is the smaller.
  long max_rss_kib = 0;
  std::string out;  // standard output, when captured
};

enum class ChildOutput { kDiscard, kCapture, kInherit };

// RunChild starts `args` (argv[0] looked up on PATH unless it holds a slash) and waits for it. Standard
// error is discarded along with standard output when `quiet_errors` is set. The child gets `env`
// ("NAME=value" entries, the whole environment) when it is not empty, else this process's environment.
ChildRun RunChild(std::vector<std::string> args, ChildOutput output = ChildOutput::kDiscard,
                  bool quiet_errors = false, std::vector<std::string> env = {});

// ChildRunFrom waits for `pid`, started at `start`, and gives its account.
ChildRun ChildRunFrom(int pid, Clock::time_point start);

// OpensslSha256Hex runs `openssl dgst -sha256 -r <file>`, the reference for hashing, and gives the hex
// digest it printed, or "" when it failed.
std::string OpensslSha256Hex(const std::filesystem::path& path);

// MaxRssKiB is this process's peak resident memory so far.
long MaxRssKiB();

// Median of the values (0 for none).
double Median(std::vector<double> values);

// Pairing measures two sides of a comparison in turn, round by round, so that a load that comes and goes
// while it runs weighs on both alike; each round gives one ratio, and the median of the rounds is what
// counts. A figure is whatever the sides measure (seconds, or operations a second), the same for both.
struct Paired {
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ratios;  // ours over theirs, round by round

  double OursMedian() const { return Median(ours); }
  double TheirsMedian() const { return Median(theirs); }
  double RatioMedian() const { return Median(ratios); }
  double RatioMin() const;
  double RatioMax() const;
  // Line is "<what>: ours <a>, <reference> <b> (medians of <n> rounds), ratio <r> (<min>-<max>)", the
  // figures with `unit` after them.
  std::string Line(const std::string& what, const std::string& reference, const std::string& unit) const;
};

using Side = std::function<std::optional<double>()>;

// Interleave runs `theirs` and `ours` in turn, A B A B ..., for `rounds` rounds (ours first in every other
// round when `alternate_first`), and gives their figures; nothing when a run failed.
std::optional<Paired> Interleave(std::size_t rounds, const Side& theirs, const Side& ours, bool alternate_first = false);

// RoundsFromEnv is QUORVANE_BENCH_ROUNDS, else `fallback`.
std::size_t RoundsFromEnv(std::size_t fallback);

// ThreadCpuSeconds is the CPU time this thread has used.
double ThreadCpuSeconds();

// RateFor runs `op` (true when it worked) until it has used `cpu_seconds` of this thread's CPU time and gives
// its rate per CPU second, as `openssl speed` counts; nothing when an op failed.
template <class Op>
std::optional<double> RateFor(double cpu_seconds, Op op) {
  const double start = ThreadCpuSeconds();
  std::size_t done = 0;
  double used = 0;
  while ((used = ThreadCpuSeconds() - start) < cpu_seconds) {
    for (int i = 0; i < 64; ++i, ++done) {
      if (!op()) {
        return std::nullopt;
      }
    }
  }
  return static_cast<double>(done) / used;
}

}  // namespace quorvane::bench
