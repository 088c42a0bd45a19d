// A first configuration, and finding a profile in one.
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/key_folder.h"
#include "internal/config/strings.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::config {

// Options left empty are filled in or dropped here: without a profile name the profile is
// "personal", and without a key type it is "org". The environment is copied unparsed.
Config Build(const BuildOptions& options) {
  const std::string name = options.profile_name.empty() ? "personal" : options.profile_name;
  Profile profile{
      .did = options.did,
      .key_type = options.key_type.empty() ? "org" : options.key_type,
      .key_id = options.key_id,
      .private_key_path = options.private_key_path,
      .encrypt_key_id = options.encrypt_key_id,
      .encrypt_key_path = options.encrypt_key_path,
  };
  // The key id decides for the pair: a path given without an id is dropped.
  if (!options.pq_key_id.empty()) {
    profile.pq_key_id = options.pq_key_id;
    profile.pq_private_key_path = options.pq_private_key_path;
  }
  Config config;
  config.version = std::string(kConfigVersion);
  config.created = text::Time::Now().UTC().FormatRFC3339();
  config.display_name = options.display_name;
  config.active_profile = name;
  config.environment = options.environment;
  // Make turns the nil map into an empty one; without it, a configuration with no e-mail address
  // would be written with null for emailMap instead of {}.
  config.email_map.Make();
  if (!options.email.empty()) {
    config.email_map[options.email] = name;
  }
  // An identity is recorded only when both record and id are given. The profile's link to it must
  // be set before the profile is moved into the map below.
  if (options.identity && !options.identity_id.empty()) {
    config.identities = JsonMap<Identity>{{options.identity_id, *options.identity}};
    profile.identity = options.identity_id;
  }
  config.profiles = JsonMap<Profile>{{name, std::move(profile)}};
  return config;
}

errors::Result<Profile> LoadProfile(const Config& config, std::string_view name) {
  auto found = FindProfile(config, name);
  if (!found) {
    return std::unexpected(std::move(found.error()));
  }
  // A member of a local is not moved implicitly on return, so without std::move the profile would
  // be copied.
  return std::move(found->profile);
}

errors::Status KeysSettled(const Profile& profile) {
  // Keys may share a folder; the set checks each folder once, in path order, and the first one
  // with a journal is reported.
  std::set<std::filesystem::path> folders;
  for (const std::string* path : {&profile.private_key_path, &profile.encrypt_key_path, &profile.pq_private_key_path}) {
    // An empty path stands for a key the profile lacks. Its parent is empty too, so the journal
    // would be looked for below the working directory.
    if (!path->empty()) {
      folders.insert(std::filesystem::path(*path).parent_path());
    }
  }
  for (const std::filesystem::path& folder : folders) {
    const std::filesystem::path journal = folder / kStagingDirName / kStagingJournalName;
    std::error_code ec;
    // symlink_status does not follow links, so a journal that is a dangling link still counts as
    // present.
    if (std::filesystem::exists(std::filesystem::symlink_status(journal, ec))) {
      return errors::Fail(errors::Typed(
          KeysBeingReplaced{folder},
          text::Sprintf("the keys in %s are being replaced (a key rotation or a shared profile's installation "
                        "is under way, or ended midway), so they may be half old and half new and are not "
                        "used; try again once it is done, or let quorvane-setup --sync or quorvane-check "
                        "finish it",
                        folder)));
    }
  }
  return {};
}

std::string AddressHolder(const Config& config, std::string_view email_in) {
  const std::string email = internal::ToLowerASCII(internal::TrimSpace(email_in));
  for (const auto& [address, profile_name] : config.email_map) {
    // An entry that names a missing profile is passed over and the search goes on, so a name
    // returned here is a key of config.profiles; the at() in FindProfile relies on that.
    if (internal::ToLowerASCII(address) == email && config.profiles.contains(profile_name)) {
      return profile_name;
    }
  }
  return "";
}

errors::Result<NamedProfile> FindProfile(const Config& config, std::string_view name_in) {
  std::string name(name_in);
  if (name.empty()) {
    name = config.active_profile.empty() ? "personal" : config.active_profile;
  }
  // An exact name wins over an address, and an address over a key id. "org-key" is neither a name
  // nor an address in the tests, so it reaches the last loop.
  if (auto it = config.profiles.find(name); it != config.profiles.end()) {
    return NamedProfile{it->first, it->second};
  }
  if (name.contains('@')) {
    if (const std::string holder = AddressHolder(config, name); !holder.empty()) {
      return NamedProfile{holder, config.profiles.at(holder)};
    }
  }
  for (const auto& [profile_name, profile] : config.profiles) {
    if (profile.key_id == name) {
      return NamedProfile{profile_name, profile};
    }
  }
  std::vector<std::string> listed;
  for (const auto& [profile_name, profile] : config.profiles) {
    std::string entry = profile_name;
    // Only the first address in key order that maps to the profile is shown beside it.
    for (const auto& [address, mapped] : config.email_map) {
      if (mapped == profile_name) {
        entry += " (" + address + ")";
        break;
      }
    }
    listed.push_back(std::move(entry));
  }
  return errors::FailLinesf("profile '%s' not found in config.json.\nAvailable profiles: %s", errors::EscapedLine(name),
                            listed.empty() ? std::string("(none)") : errors::EscapedLine(internal::Join(listed, ", ")));
}

}  // namespace quorvane::config
