// What killed writers of the home leave behind that nobody would remove: the temporary files of a write
// that never reached its rename (a copy of config.json, of a DID document, of a private key) and of a key
// backup that never took its name. Every writer holds an flock on such a file while it works, so one that
// nobody holds is a leftover; the next writer removes it and says so, as the encryption tools do for theirs.
#pragma once

#include <filesystem>
#include <ostream>
#include <vector>

namespace quorvane::setup {

// RemoveLeftovers removes them from the home directory, its public/<name> and user/<name> folders, the key
// folders keys/<name> and keys/backup, and gives their paths. Files of writers still at work stay.
std::vector<std::filesystem::path> RemoveLeftovers(const std::filesystem::path& home);

// SweepLeftovers is RemoveLeftovers with a line on `out` for each: "  Removed <path>, left by an interrupted
// run".
void SweepLeftovers(const std::filesystem::path& home, std::ostream& out);

}  // namespace quorvane::setup
