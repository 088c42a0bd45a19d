// Reading and writing config.json.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/convert.h"
#include "internal/config/lock.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/files/unique_fd.h"
#include "platform/json/binding.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace quorvane::config {
namespace {

// Works on the profiles in place, so a later Save encodes the resolved paths and not the text that
// was read.
void RebaseKeyPaths(Config& config, const std::string& config_dir) {
  for (auto& [name, profile] : config.profiles) {
    profile.private_key_path = ResolveKeyPath(profile.private_key_path, config_dir);
    profile.encrypt_key_path = ResolveKeyPath(profile.encrypt_key_path, config_dir);
    profile.pq_private_key_path = ResolveKeyPath(profile.pq_private_key_path, config_dir);
  }
}

// WithLock puts its lock file in this folder, so writers of the same config.json meet on the same
// lock.
std::filesystem::path LockDir(const std::filesystem::path& path) { return files::DirPath(path.string()); }

}  // namespace

// Takes no lock: a caller that means to write the result back has to call this inside WithLock, as
// UpdateIfChanged does.
errors::Result<Config> Load(const std::filesystem::path& path) {
  auto bytes = files::ReadFile(path);
  if (!bytes) {
    return errors::FailWrap(std::move(bytes.error()), "failed to read config.json");
  }
  return LoadBytes(*bytes, path);
}

// Reads nothing from the path: it gives the folder for the key paths and the name for error text.
errors::Result<Config> LoadBytes(std::string_view bytes, const std::filesystem::path& path) {
  auto config = ParseConfig(bytes, path);
  if (!config) {
    return config;
  }
  RebaseKeyPaths(*config, files::DirPath(path.string()));
  return config;
}

errors::Result<Config> ParseConfig(std::string_view bytes, const std::filesystem::path& path) {
  auto file = json::Parse(bytes);
  if (!file) {
    return errors::FailWrap(std::move(file.error()), "invalid config.json");
  }
  // A second kind of failure under the same prefix: "[]" is valid JSON and passes the parse, but
  // fails here.
  auto config = json::Decode<Config>(*file);
  if (!config) {
    return errors::FailWrap(std::move(config.error()), "invalid config.json");
  }
  // Read from the parsed JSON, and the URL is kept even when no conversion follows.
  internal::LegacyKeys legacy = internal::ReadLegacyKeys(*file);
  config->legacy_api_url = legacy.api_url;
  // An empty identities object means the enrolments were all removed: only a file without one predates them.
  if (config->identities.IsNil() && legacy.IsSet()) {
    // Converts in memory only. The file keeps its old form until a Save, such as the one in
    // PersistConversion.
    if (auto converted = internal::Convert(*config, legacy); !converted) {
      return errors::FailWrap(std::move(converted.error()),
                              "config.json (" + path.string() +
                                  ") predates identities and cannot be converted automatically; run quorvane-setup "
                                  "again to enrol");
    }
  }
  return config;
}

std::string MarshalConfig(const Config& config) { return json::WriteIndented(json::Encode(config)) + "\n"; }

errors::Status Save(Config& config, const std::filesystem::path& path) {
  // Encoded before the file is touched, so the size check can refuse with the old file intact. The
  // closing line feed counts too.
  const std::string bytes = MarshalConfig(config);
  // A file larger than Load reads would leave every program without its configuration.
  if (bytes.size() > files::kMaxHomeFileBytes) {
    // Shifting by 20 turns bytes into whole MiB: 16777216 prints as 16.
    return errors::Failf("failed to write config.json: it would be %d bytes, larger than the %d MiB the programs "
                         "read; it was left as it was",
                         bytes.size(), files::kMaxHomeFileBytes >> 20);
  }
  if (auto written = files::WriteFileAtomic(path, bytes, kConfigFileMode); !written) {
    return errors::FailWrap(std::move(written.error()), "failed to write config.json");
  }
  // Cleared only after the write succeeded. After a failure the mark stays, so the caller can
  // still tell that the conversion is not on disk.
  config.converted = false;
  return {};
}

// A change that succeeds counts as a change, so the file is rewritten even if the values are the
// same.
errors::Status Update(const std::filesystem::path& path, const std::function<errors::Status(Config&)>& change) {
  return UpdateIfChanged(path, [&](Config& config) -> errors::Result<bool> {
    if (auto changed = change(config); !changed) {
      return std::unexpected(std::move(changed.error()));
    }
    return true;
  });
}

// The change runs while the lock is held. If it called Update for the same folder, it would wait
// for its own caller's lock until the time-out and fail.
errors::Status UpdateIfChanged(const std::filesystem::path& path,
                               const std::function<errors::Result<bool>(Config&)>& change) {
  return WithLock(LockDir(path), kConfigLockTimeout, [&]() -> errors::Status {
    // Loaded under the lock, so the change starts from what the last writer left and cannot undo
    // it.
    auto config = Load(path);
    if (!config) {
      return std::unexpected(std::move(config.error()));
    }
    auto changed = change(*config);
    if (!changed) {
      return std::unexpected(std::move(changed.error()));
    }
    if (!*changed) {
      return {};
    }
    return Save(*config, path);
  });
}

errors::Result<std::vector<std::string>> PersistConversion(const std::filesystem::path& path) {
  // A first look without the lock, so a file that needs no conversion costs one read and gives an
  // empty list.
  auto first = Load(path);
  if (!first) {
    return std::unexpected(std::move(first.error()));
  }
  if (!first->Converted()) {
    return std::vector<std::string>{};
  }
  auto done = WithLock(LockDir(path), kConfigLockTimeout, [&]() -> errors::Status {
    auto fresh = Load(path);
    if (!fresh) {
      return std::unexpected(std::move(fresh.error()));
    }
    // Another process may have written the conversion (or more) since the first look.
    if (!fresh->Converted()) {
      return {};
    }
    return Save(*fresh, path);
  });
  if (!done) {
    return std::unexpected(std::move(done.error()));
  }
  // Taken from the first look, so the caller gets the ids even when another process wrote the
  // conversion in between.
  return first->IdentityIDs();
}

}  // namespace quorvane::config
