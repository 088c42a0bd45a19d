#include "test/profile_home.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/didcore/keys.h"
#include "internal/keyset/key_set.h"
#include "internal/pemio/keyfile.h"

namespace quorvane::test {

namespace fs = std::filesystem;

errors::Result<KeySet> WriteKeySet(const fs::path& dir, bool pq, bool public_files) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec || ::chmod(dir.c_str(), 0700) != 0) {
      return errors::Fail("cannot make the key folder " + dir.native());
    }
  }
  // The keys are made as every writer of a key set makes them; a home that asks for no public files gets
  // them taken away again.
  const keyset::KeyFileSink sink = keyset::InFolder(dir);
  auto sign = keyset::WriteSigningPair(sink);
  if (!sign) {
    return std::unexpected(std::move(sign.error().error));
  }
  auto enc = keyset::WriteEncryptionPair(sink);
  if (!enc) {
    return std::unexpected(std::move(enc.error().error));
  }
  KeySet out{.dir = dir, .signing_multibase = sign->public_multibase, .encryption_multibase = enc->public_multibase};
  if (pq) {
    auto pair = keyset::WritePQPair(sink);
    if (!pair) {
      return std::unexpected(std::move(pair.error().error));
    }
    out.pq_multibase = pair->public_multibase;
    out.pq_public_key = pair->public_key;
  }
  if (!public_files) {
    for (const config::KeyFile& file : {config::kSigningPublic, config::kEncryptionPublic, config::kPQPublic}) {
      fs::remove(dir / file.name, ec);
    }
  }
  return out;
}

KeySet NewKeySet(const fs::path& keys_dir, std::string_view name, bool pq) {
  auto keys = WriteKeySet(keys_dir / name, pq);
  EXPECT_TRUE(keys.has_value()) << keys.error().Text();
  return keys ? *std::move(keys) : KeySet{.dir = keys_dir / name};
}

config::Profile ProfileRecord(const KeySet& keys, const WantedProfile& wanted) {
  config::Profile p{
      .did = wanted.did,
      .key_type = wanted.key_type,
      .key_id = wanted.key_id,
      .private_key_path = keys.SigningKey().native(),
      .encrypt_key_id = wanted.encrypt_key_id.empty() ? wanted.key_id + "-encrypt" : wanted.encrypt_key_id,
      .encrypt_key_path = keys.EncryptionKey().native(),
      .identity = wanted.identity};
  if (!keys.pq_multibase.empty()) {
    p.pq_key_id = wanted.key_id + "-pq";
    p.pq_private_key_path = keys.PQKey().native();
  }
  return p;
}

errors::Result<ProfileKeys> WriteProfile(const fs::path& home, const WantedProfile& wanted) {
  auto keys = WriteKeySet(config::KeyFolder(home, wanted.name), wanted.pq, wanted.public_files);
  if (!keys) {
    return std::unexpected(std::move(keys.error()));
  }
  ProfileKeys out{*std::move(keys)};
  out.wanted = wanted;
  out.profile = ProfileRecord(out, wanted);
  return out;
}

config::Config EmptyConfig(const HomeSettings& settings) {
  config::Config c;
  c.version = std::string(config::kConfigVersion);
  c.created = "2026-01-01T00:00:00Z";
  c.display_name = settings.display_name;
  c.email_map.Make();
  c.profiles.Make();
  if (!settings.authorities.empty() || !settings.tsa_mode.empty() || settings.max_drift_seconds != 0) {
    c.tsa = config::TSAConfig{.authorities = settings.authorities,
                              .mode = settings.tsa_mode,
                              .timeout_ms = 5000,
                              .max_drift_seconds = settings.max_drift_seconds};
  }
  return c;
}

config::Config ConfigOf(const std::vector<const ProfileKeys*>& profiles, std::string_view active,
                        const HomeSettings& settings) {
  config::Config c = EmptyConfig(settings);
  c.active_profile = std::string(active);
  for (const ProfileKeys* p : profiles) {
    c.profiles[p->wanted.name] = p->profile;
    c.email_map[p->wanted.name + "@" + settings.email_domain] = p->wanted.name;
  }
  return c;
}

config::Config ConfigOf(const std::vector<ProfileKeys>& profiles, std::string_view active,
                        const HomeSettings& settings) {
  std::vector<const ProfileKeys*> all;
  for (const ProfileKeys& p : profiles) {
    all.push_back(&p);
  }
  return ConfigOf(all, active, settings);
}

didcore::DIDDocument DocumentOf(std::string_view did, const std::vector<const ProfileKeys*>& profiles,
                                std::string_view created) {
  didcore::DIDDocument doc;
  bool first = true;
  for (const ProfileKeys* p : profiles) {
    if (first) {
      doc = didcore::BuildDIDDocument({.did = std::string(did),
                                       .public_key_multibase = p->signing_multibase,
                                       .encrypt_key_multibase = p->encryption_multibase,
                                       .key_id = p->profile.key_id,
                                       .encrypt_key_id = p->profile.encrypt_key_id,
                                       .pq_key_multibase = p->pq_multibase,
                                       .pq_key_id = p->profile.pq_key_id,
                                       .created = std::string(created)});
      first = false;
      continue;
    }
    auto more = didcore::AppendKeys(doc, {.public_key_multibase = p->signing_multibase,
                                          .encrypt_key_multibase = p->encryption_multibase,
                                          .key_id = p->profile.key_id,
                                          .encrypt_key_id = p->profile.encrypt_key_id,
                                          .pq_key_multibase = p->pq_multibase,
                                          .pq_key_id = p->profile.pq_key_id,
                                          .created = std::string(created)});
    EXPECT_TRUE(more.has_value()) << more.error().Text();
    if (more) {
      doc = std::move(*more);
    }
  }
  return doc;
}

std::string DocumentText(std::string_view did, const std::vector<ProfileKeys>& profiles) {
  std::vector<const ProfileKeys*> of_did;
  for (const ProfileKeys& p : profiles) {
    if (p.wanted.did == did) {
      of_did.push_back(&p);
    }
  }
  return didcore::MarshalDIDDocument(DocumentOf(did, of_did), true);
}

void SaveConfig(config::Config config, const fs::path& home) {
  auto saved = config::Save(config, home / config::kConfigFileName);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
}

const ProfileKeys& ProfileHome::Add(const WantedProfile& wanted) {
  auto made = WriteProfile(home_, wanted);
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  const ProfileKeys& added = profiles_.emplace_back(made ? *std::move(made) : ProfileKeys{{}, wanted, {}});
  config_.profiles[wanted.name] = added.profile;
  config_.email_map[wanted.name + "@" + email_domain_] = wanted.name;
  if (config_.active_profile.empty()) {
    config_.active_profile = wanted.name;
  }
  return added;
}

std::string ProfileHome::Document(std::string_view did) const {
  return DocumentText(did, std::vector<ProfileKeys>(profiles_.begin(), profiles_.end()));
}

}  // namespace quorvane::test
