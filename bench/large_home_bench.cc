// quorvane-check and quorvane-setup --pull on a self-managed organisation of 100 and of 400 departments
// sharing one did.json (published on nginx with its sidecar and history), run in turn (100, 400, 100, 400,
// ...) over several rounds. Printed side by side: the median time of each at each size and their ratio, which
// is near 4 when the work grows with the home and near 16 when it grows with its square. The departments'
// keys are copies of one key set without ML-DSA-44, so that 400 of them stay within the 1 MiB a verifier
// reads of did.json. QUORVANE_LARGE_HOME_BENCH_ROUNDS sets another number of rounds (default 5);
// QUORVANE_LARGE_HOME_BENCH_BIN names a folder of other builds of the two programs to measure instead.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/document.h"
#include "internal/pemio/keyfile.h"
#include "internal/vrfy/vrfy.h"
#include "internal/vrfylog/vrfylog.h"
#include "platform/text/format.h"
#include "test/nginx_harness.h"
#include "test/profile_home.h"
#include "test/run.h"

namespace {

namespace fs = std::filesystem;
using quorvane::text::Sprintf;
namespace test = quorvane::test;

constexpr int kSizes[] = {100, 400};

// One organisation's home: the folder, the DID's path on nginx, and the programs' environment.
struct Home {
  int departments = 0;
  fs::path user_home;
  std::vector<std::string> env;
};

bool Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return false;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sign writes did.json's sidecar with the organisation's key, as the installer does.
bool Sign(const test::ProfileKeys& org, const fs::path& document) {
  auto key = quorvane::pemio::LoadEd25519PrivateKey(org.profile.private_key_path);
  auto hash = quorvane::crypto::HashFile(document);
  if (!key || !hash) {
    return Fail("cannot sign " + document.native());
  }
  auto sidecar = quorvane::vrfy::Create({.did = org.profile.did,
                                         .key_id = org.profile.key_id,
                                         .private_key = *key,
                                         .document_hash = *hash,
                                         .file_name = "did.json",
                                         .file_size = static_cast<std::int64_t>(fs::file_size(document)),
                                         .mime_type = "application/json",
                                         .timestamp = "2026-01-02T03:04:05.000006Z"});
  return sidecar && quorvane::vrfy::Write(*sidecar, quorvane::vrfy::SidecarPath(document)).has_value();
}

// MakeHome makes the home of an organisation "acme" with `n` departments, all of the DID `did`, and publishes
// its did.json, sidecar and history at `did`'s place on nginx.
bool MakeHome(Home& h, const test::NginxServer& nginx, const fs::path& dir, int n) {
  h.departments = n;
  h.user_home = dir;
  const fs::path home = dir / ".quorvane";
  const std::string path = Sprintf("org%d", n);
  const std::string did = nginx.Did(path);
  auto org = test::WriteProfile(home, {.name = "acme", .did = did, .pq = true});
  auto keys = test::WriteKeySet(dir / "department-keys", /*pq=*/false);
  if (!org || !keys) {
    return Fail("cannot make the keys");
  }
  std::vector<test::ProfileKeys> all = {*org};
  for (int i = 1; i <= n; ++i) {
    test::ProfileKeys d{*keys};
    const std::string name = Sprintf("dept%03d", i);
    d.dir = quorvane::config::KeyFolder(home, name);
    std::error_code ec;
    fs::create_directories(d.dir.parent_path(), ec);
    fs::copy(keys->dir, d.dir, ec);
    if (ec) {
      return Fail("cannot copy keys: " + ec.message());
    }
    d.wanted = {.name = name, .did = did, .key_type = "department", .key_id = name};
    d.profile = test::ProfileRecord(d, d.wanted);
    all.push_back(std::move(d));
  }
  quorvane::config::Config config = test::ConfigOf(all, "acme", {.tsa_mode = "off"});
  if (!quorvane::config::Save(config, home / quorvane::config::kConfigFileName)) {
    return Fail("cannot save config.json");
  }
  std::vector<const test::ProfileKeys*> published;
  for (const auto& p : all) {
    published.push_back(&p);
  }
  const fs::path document = home / quorvane::config::kDocumentFileName;
  std::ofstream(document) << quorvane::didcore::MarshalDIDDocument(test::DocumentOf(did, published,
                                                                                   "2026-01-01T00:00:00Z"),
                                                                  true)
                          << "\n";
  // A history of one rotation, then the sidecar of the document as it is.
  if (!Sign(*org, document) || !quorvane::vrfylog::Archive(quorvane::vrfy::SidecarPath(document), "initial-setup") ||
      !Sign(*org, document)) {
    return Fail("cannot sign did.json");
  }
  nginx.PublishDid(path, Read(document));
  nginx.Publish("/" + path + "/did.json.vrfy", Read(quorvane::vrfy::SidecarPath(document)));
  nginx.Publish("/" + path + "/did.json.vrfy.log", Read(quorvane::vrfylog::LogPath(quorvane::vrfy::SidecarPath(document))));
  h.env = test::ChildEnvironment(test::EnvVars{"HOME=" + dir.native(), "QUORVANE_HOME=" + home.native(),
                                               "SSL_CERT_FILE=" + nginx.CaFile().native(), "SSL_CERT_DIR",
                                               "QUORVANE_ENV", "QUORVANE_API_URL", "QUORVANE_CACHE_MAX_AGE"});
  return true;
}

struct Program {
  std::string label;
  std::vector<std::string> args;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  const fs::path dir = quorvane::bench::MakeTempDir("large-home-bench");
  if (dir.empty()) {
    return 1;
  }
  auto nginx = test::NginxServer::Start();
  if (!nginx) {
    std::fprintf(stderr, "nginx: %s\n", nginx.error().Text().c_str());
    return 1;
  }
  std::vector<Home> homes(std::size(kSizes));
  for (std::size_t i = 0; i < homes.size(); ++i) {
    if (!MakeHome(homes[i], **nginx, dir / Sprintf("home%d", kSizes[i]), kSizes[i])) {
      return 1;
    }
  }
  std::string check = QUORVANE_CHECK_PROGRAM;
  std::string setup = QUORVANE_SETUP_PROGRAM;
  if (const char* bin = std::getenv("QUORVANE_LARGE_HOME_BENCH_BIN"); bin != nullptr && *bin != '\0') {
    check = (fs::path(bin) / "quorvane-check").native();
    setup = (fs::path(bin) / "quorvane-setup").native();
  }
  const std::vector<Program> programs = {
      {"quorvane-check", {check, "-tui=false"}},
      {"quorvane-setup --pull", {setup, "--pull"}},
  };
  const int rounds = static_cast<int>(quorvane::bench::CountFromEnv("QUORVANE_LARGE_HOME_BENCH_ROUNDS", 5));
  std::printf("quorvane-check and quorvane-setup --pull, an organisation of 100 and of 400 departments sharing one "
              "did.json\nmedian of %d rounds, each running the 100 then the 400 home\n\n", rounds);
  std::printf("%-24s %16s %16s %10s\n", "program", "100 departments", "400 departments", "400 / 100");
  int status = 0;
  for (const Program& program : programs) {
    std::vector<std::vector<double>> seconds(homes.size());
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t i = 0; i < homes.size(); ++i) {
        const auto run = quorvane::bench::RunChild(program.args, quorvane::bench::ChildOutput::kDiscard, true,
                                                   homes[i].env);
        if (!run.ok) {
          std::fprintf(stderr, "%s failed (status %d) in the home of %d departments\n", program.label.c_str(),
                       run.exit_status, homes[i].departments);
          status = 1;
        }
        seconds[i].push_back(run.seconds);
      }
    }
    const double small = Median(seconds[0]);
    const double large = Median(seconds[1]);
    std::printf("%-24s %14.3f s %14.3f s %10.2f\n", program.label.c_str(), small, large, large / small);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
