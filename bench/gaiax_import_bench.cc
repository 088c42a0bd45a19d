// quorvane-gaiax wallet import of zip archives, each a child process whose peak memory is the kernel's
// account of it, beside the archive's size and what it inflates to; the reference in the same run is the
// same program listing an empty wallet (what the process costs before it reads anything).
//
// The archives: a Gaia-X claim alone; the claim among 990 entries that are no credentials and inflate to
// 1 MiB each; the claim with 990 more (expired) LegalPersons of the organisation, each verified before it
// is refused; 300 entries of token-shaped text just under 1 MiB each; 1100 such entries padded with white
// space. The last two pass the import's bound of bytes read and are refused (exit status 1), the first
// three are imported. Reported: zip_KiB, inflated_MiB, the import's peak_rss_MiB, the reference's
// ref_rss_MiB and their difference extra_MiB (the goal: a few MiB whatever the archive inflates to), and
// did_fetches, the DID documents one import fetched, beside the issuers its tokens name (the goal: one
// fetch per issuer, however many tokens each signed). The issuers' DID documents are served by the test
// nginx, as in real use.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "internal/gaiax/credential.h"
#include "internal/gaiax/test_support.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "test/nginx_harness.h"

namespace {

namespace fs = std::filesystem;
namespace gt = quorvane::gaiax::testing;
using quorvane::bench::ChildRun;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Entry is one member of an archive: its name, size and a function that fills its bytes from an offset.
struct Entry {
  std::string name;
  std::size_t size = 0;
  std::function<void(std::size_t offset, char* into, std::size_t n)> fill;
};

Entry Text(std::string name, std::string text) {
  const std::size_t size = text.size();
  return {std::move(name), size, [text = std::move(text)](std::size_t offset, char* into, std::size_t n) {
            std::copy_n(text.data() + offset, n, into);
          }};
}

// Padded is `head` followed by `pad` up to `size` bytes.
Entry Padded(std::string name, std::string head, char pad, std::size_t size) {
  return {std::move(name), size, [head = std::move(head), pad](std::size_t offset, char* into, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
              into[i] = offset + i < head.size() ? head[offset + i] : pad;
            }
          }};
}

// WriteZip streams the entries into a deflated zip archive; false when libarchive fails.
bool WriteZip(const fs::path& path, const std::vector<Entry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
      archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK) {
    return false;
  }
  std::vector<char> chunk(kMiB);
  for (const Entry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> header(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(header.get(), e.name.c_str());
    archive_entry_set_filetype(header.get(), AE_IFREG);
    archive_entry_set_perm(header.get(), 0644);
    archive_entry_set_size(header.get(), static_cast<la_int64_t>(e.size));
    if (archive_write_header(a.get(), header.get()) != ARCHIVE_OK) {
      return false;
    }
    for (std::size_t done = 0; done < e.size;) {
      const std::size_t n = std::min(chunk.size(), e.size - done);
      e.fill(done, chunk.data(), n);
      if (archive_write_data(a.get(), chunk.data(), n) != static_cast<la_ssize_t>(n)) {
        return false;
      }
      done += n;
    }
  }
  return archive_write_close(a.get()) == ARCHIVE_OK;
}

struct Scenario {
  std::string name;
  int want_status = 0;
  int issuers = 0;  // the issuers whose documents the import needs
  fs::path zip;
  fs::path home;
  std::size_t inflated = 0;
};

struct Setup {
  fs::path dir;
  std::unique_ptr<quorvane::test::NginxServer> nginx;
  std::unique_ptr<gt::Issuer> org;
  std::vector<Scenario> scenarios;
  fs::path empty_home;
};

Setup& S() {
  static Setup setup;
  return setup;
}

// Claim gives the four tokens of a claim of `org` (did:web:<nginx>:org), valid for 30 more days.
std::vector<Entry> Claim(const quorvane::test::NginxServer& nginx, const gt::Issuer& org) {
  const gt::Issuer notary(nginx.Did("notary"));
  const gt::Issuer compliance(nginx.Did("compliance"));
  for (const auto& [path, issuer] : {std::pair{"org", &org}, {"notary", &notary}, {"compliance", &compliance}}) {
    nginx.PublishDid(path, quorvane::json::WriteCompact(issuer->Document()));
  }
  const gt::Span span = gt::ValidFor(30);
  std::vector<std::string> tokens = {notary.Sign(gt::LRNClaims(notary.Did(), org.Did(), span)),
                                     org.Sign(gt::LegalPersonClaims(org.Did(), "Widgets Ltd.", span)),
                                     org.Sign(gt::TermsClaims(org.Did(), span))};
  std::vector<quorvane::gaiax::Credential> vouched;
  for (const std::string& t : tokens) {
    vouched.push_back(quorvane::gaiax::Parse(t).value());
  }
  tokens.push_back(compliance.Sign(gt::ComplianceClaims(compliance.Did(), org.Did(), span, vouched)));
  std::vector<Entry> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    out.push_back(Text(quorvane::text::Sprintf("claim/%d.jwt", i), tokens[i]));
  }
  return out;
}

bool Prepare(Setup& s) {
  s.dir = quorvane::bench::MakeTempDir("gaiax-import-bench");
  auto nginx = quorvane::test::NginxServer::Start();
  if (s.dir.empty() || !nginx) {
    return false;
  }
  s.nginx = std::move(*nginx);
  s.org = std::make_unique<gt::Issuer>(s.nginx->Did("org"));
  const std::vector<Entry> claim = Claim(*s.nginx, *s.org);
  std::vector<std::pair<Scenario, std::vector<Entry>>> plans;
  plans.push_back({{.name = "claim", .want_status = 0, .issuers = 3}, claim});
  std::vector<Entry> junk = claim;
  for (int i = 0; i < 990; ++i) {
    junk.push_back(Padded(quorvane::text::Sprintf("notes/%d.html", i), "<html>", 'x', kMiB));
  }
  plans.push_back({{.name = "claim_and_990_junk", .want_status = 0, .issuers = 3}, std::move(junk)});
  std::vector<Entry> one_issuer = claim;
  const gt::Span expired{quorvane::text::Time::Now().Add(-std::chrono::hours(24 * 60)),
                         quorvane::text::Time::Now().Add(-std::chrono::hours(24))};
  for (int i = 0; i < 990; ++i) {
    one_issuer.push_back(Text(quorvane::text::Sprintf("old/lp-%d.jwt", i),
                              s.org->Sign(gt::LegalPersonClaims(s.org->Did(), quorvane::text::Sprintf("Widgets %d", i),
                                                                  expired))));
  }
  plans.push_back({{.name = "claim_and_990_of_one_issuer", .want_status = 0, .issuers = 3}, std::move(one_issuer)});
  std::vector<Entry> shaped;
  for (int i = 0; i < 300; ++i) {
    shaped.push_back(Padded(quorvane::text::Sprintf("t/%d.jwt", i), "a.b.", 'A', kMiB - 64));
  }
  plans.push_back({{.name = "300_token_shaped", .want_status = 1}, std::move(shaped)});
  std::vector<Entry> padded;
  for (int i = 0; i < 1100; ++i) {
    padded.push_back(Padded(quorvane::text::Sprintf("p/%d.jwt", i), "a.b.c", ' ', kMiB - 64));
  }
  plans.push_back({{.name = "1100_padded_tokens", .want_status = 1}, std::move(padded)});
  for (auto& [scenario, entries] : plans) {
    scenario.zip = s.dir / (scenario.name + ".zip");
    scenario.home = s.dir / ("home-" + scenario.name);
    for (const Entry& e : entries) {
      scenario.inflated += e.size;
    }
    if (!WriteZip(scenario.zip, entries)) {
      return false;
    }
    fs::create_directories(scenario.home);
    s.scenarios.push_back(std::move(scenario));
  }
  s.empty_home = s.dir / "home-empty";
  fs::create_directories(s.empty_home);
  return true;
}

std::vector<std::string> Env(const fs::path& home) {
  return {"QUORVANE_HOME=" + home.native(), "HOME=" + home.native(),
          "SSL_CERT_FILE=" + S().nginx->CaFile().native(), "PATH=/usr/bin:/bin"};
}

void BM_WalletImport(benchmark::State& state, const Scenario& scenario) {
  const std::vector<std::string> import = {QUORVANE_GAIAX_PROGRAM, "wallet", "import", scenario.zip.native()};
  const std::vector<std::string> reference = {QUORVANE_GAIAX_PROGRAM, "wallet", "list", "--offline"};
  long peak_kib = 0;
  long reference_kib = 0;
  const std::size_t fetched_before = S().nginx->AccessLines().size();
  for (auto _ : state) {
    ChildRun ref = quorvane::bench::RunChild(reference, quorvane::bench::ChildOutput::kDiscard, true,
                                             Env(S().empty_home));
    ChildRun ours = quorvane::bench::RunChild(import, quorvane::bench::ChildOutput::kDiscard, true, Env(scenario.home));
    if (!ref.ok || ours.exit_status != scenario.want_status) {
      state.SkipWithError(quorvane::text::Sprintf("exit status %d, want %d", ours.exit_status, scenario.want_status)
                              .c_str());
      return;
    }
    peak_kib = std::max(peak_kib, ours.max_rss_kib);
    reference_kib = std::max(reference_kib, ref.max_rss_kib);
    state.SetIterationTime(ours.seconds);
  }
  state.counters["zip_KiB"] = static_cast<double>(fs::file_size(scenario.zip)) / 1024.0;
  state.counters["inflated_MiB"] = static_cast<double>(scenario.inflated) / static_cast<double>(kMiB);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  state.counters["ref_rss_MiB"] = static_cast<double>(reference_kib) / 1024.0;
  state.counters["extra_MiB"] = static_cast<double>(peak_kib - reference_kib) / 1024.0;
  state.counters["exit_status"] = scenario.want_status;
  // nginx logs a request just after its answer: wait for the lines of one fetch per issuer at least.
  const std::size_t fetched =
      S().nginx->AccessLines(fetched_before + static_cast<std::size_t>(state.iterations()) * scenario.issuers).size() -
      fetched_before;
  state.counters["did_fetches"] = static_cast<double>(fetched) / static_cast<double>(state.iterations());
  state.counters["issuers"] = scenario.issuers;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!Prepare(S())) {
    return 1;
  }
  for (const Scenario& scenario : S().scenarios) {
    benchmark::RegisterBenchmark(("BM_WalletImport/" + scenario.name).c_str(), BM_WalletImport, scenario)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  S().nginx.reset();
  std::error_code ec;
  fs::remove_all(S().dir, ec);
  return 0;
}
