// The installation's entry in config.json, made under the config lock so that a concurrent member sync pass
// loses nothing.
#include "internal/config/key_folder.h"
#include "internal/config/lock.h"
#include "internal/setup/install.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"

namespace quorvane::setup {

errors::Status Setup::CreateConfig() {
  const std::filesystem::path k = ProfileKeysDir();
  const std::string base = BaseKeyID();
  config::Profile profile{
      .did = info.did,
      .key_type = info.key_type,
      .key_id = base,
      .private_key_path = (k / config::kSigningKey.name).native(),
      .encrypt_key_id = base + "-encrypt",
      .encrypt_key_path = (k / config::kEncryptionKey.name).native(),
  };
  if (!pq_key_multibase.empty()) {
    profile.pq_key_id = base + "-pq";
    profile.pq_private_key_path = (k / config::kPQKey.name).native();
  }
  const std::filesystem::path path = td / std::string(config::kConfigFileName);
  // A profile addition writes its config.json into the staging folder; the file there is read as it is.
  auto staged_path = WritePath(path);
  if (!staged_path) {
    return std::unexpected(std::move(staged_path.error()));
  }
  const std::filesystem::path save_path = *staged_path;
  std::string kept_email;  // the profile that keeps the address, when it was left alone

  auto fresh = [&]() -> errors::Status {
    config::Config built = config::Build({
        .display_name = info.display_name,
        .email = info.email,
        .did = info.did,
        .key_id = profile.key_id,
        .private_key_path = profile.private_key_path,
        .encrypt_key_id = profile.encrypt_key_id,
        .encrypt_key_path = profile.encrypt_key_path,
        .profile_name = info.profile_id,
        .key_type = info.key_type,
        .pq_key_id = profile.pq_key_id,
        .pq_private_key_path = profile.pq_private_key_path,
        .identity_id = info.identity_id,
        .identity = info.identity,
        .environment = std::string(config::EffectiveEnvironment().String()),
    });
    active_profile = built.active_profile;
    return config::Save(built, save_path);
  };

  auto edit = [&](config::Config& c) -> errors::Status {
    if (c.environment.empty()) {
      c.environment = std::string(config::EffectiveEnvironment().String());
    }
    if (!info.email.empty()) {
      const std::string holder = config::AddressHolder(c, info.email);
      if (info.keep_mapped_email && !holder.empty() && holder != info.profile_id) {
        kept_email = holder;
      } else {
        c.email_map[info.email] = info.profile_id;
      }
    }
    if (info.identity) {
      if (auto added = c.AddIdentity(info.identity_id, *info.identity); !added) {
        return added;
      }
    }
    if (!info.identity_id.empty()) {
      if (c.Identity(info.identity_id) == nullptr) {
        return errors::Failf("config.json has no identity %q for the new profile", info.identity_id);
      }
      profile.identity = info.identity_id;
    }
    c.profiles[info.profile_id] = profile;
    if (c.active_profile.empty()) {
      c.active_profile = info.profile_id;
    }
    c.version = std::string(config::kConfigVersion);
    active_profile = c.active_profile;
    return config::Save(c, save_path);
  };

  auto done = config::WithLock(td, config::kConfigLockTimeout, [&]() -> errors::Status {
    auto bytes = files::ReadFile(path);
    if (!bytes) {
      if (errors::IsNotExist(bytes.error())) {
        return fresh();
      }
      // A file that is there but cannot be read may hold every other profile: leave it alone.
      return errors::FailWrap(std::move(bytes.error()), "failed to read config.json");
    }
    auto loaded = config::LoadBytes(*bytes, path);
    if (loaded) {
      return edit(*loaded);
    }
    // A file that does not parse or convert is kept aside before a new one takes its place.
    const std::filesystem::path kept = td / std::string(kConfigBackupFileName);
    if (auto saved = files::WriteFileAtomic(kept, *bytes, config::kConfigFileMode); !saved) {
      return errors::FailWrap(std::move(saved.error()), "failed to keep the unusable config.json");
    }
    Log("  Warning: config.json could not be used (%v); kept it as %s and wrote a new one", loaded.error(),
        kept.native());
    return fresh();
  });
  if (!done) {
    return done;
  }
  if (auto noted = Wrote(save_path, path); !noted) {
    return noted;
  }
  Log(staged_ == nullptr ? "  Configuration saved: %s" : "  Configuration staged for %s", path.native());
  if (!kept_email.empty()) {
    Log("  Note: %s already stands for profile %s; not mapped to %s", info.email, kept_email, info.profile_id);
  } else if (!info.email.empty()) {
    Log("  emailMap: %s -> %s", info.email, info.profile_id);
  }
  return {};
}

}  // namespace quorvane::setup
