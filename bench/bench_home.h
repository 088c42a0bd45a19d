// A home with one signing profile, "bench" (did:web:bench.example), for benchmarks of the signing programs.
#pragma once

#include <filesystem>

namespace quorvane::bench {

// MakeBenchHome makes `home` with the profile and points QUORVANE_HOME at it for this process and its
// children; false with a message on standard error when it cannot.
bool MakeBenchHome(const std::filesystem::path& home);

}  // namespace quorvane::bench
