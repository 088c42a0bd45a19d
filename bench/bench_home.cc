/*
 * Builds the home in order: folder, environment variable, profile, then a config made from the
 * profile that was written. The first failed write ends it with false, and QUORVANE_HOME stays set
 * even then.
 */
#include "bench/bench_home.h"

#include <cstdio>
#include <cstdlib>

#include "internal/config/config.h"
#include "test/profile_home.h"

namespace quorvane::bench {

bool MakeBenchHome(const std::filesystem::path& home) {
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  ::setenv("QUORVANE_HOME", home.c_str(), 1);
  auto profile = test::WriteProfile(home, {.name = "bench", .did = "did:web:bench.example"});
  if (!profile) {
    std::fprintf(stderr, "profile: %s\n", profile.error().Text().c_str());
    return false;
  }
  config::Config config = test::ConfigOf({*profile}, "bench");
  if (auto saved = config::Save(config, home / "config.json"); !saved) {
    std::fprintf(stderr, "config: %s\n", saved.error().Text().c_str());
    return false;
  }
  return true;
}

}  // namespace quorvane::bench
