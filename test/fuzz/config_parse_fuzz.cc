// Feeds the config.json reader anything, conversion of files written before identities included. Whatever
// reads must write text that reads back to the same text, and every lookup the programs make on a loaded
// configuration must answer without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "test/fuzz/require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto cfg = config::ParseConfig(in, "/fuzz/config.json");
  if (!cfg) {
    return 0;
  }

  const std::string text = config::MarshalConfig(*cfg);
  auto again = config::ParseConfig(text, "/fuzz/config.json");
  FUZZ_REQUIRE(again.has_value() && !again->Converted());
  FUZZ_REQUIRE(config::MarshalConfig(*again) == text);

  (void)cfg->RecordedEnvironment();
  (void)cfg->ActiveIdentity();
  (void)cfg->MemberIdentities();
  (void)cfg->BusinessIdentities();
  (void)cfg->PublishIdentity("");
  (void)cfg->ActiveTrustRegistries();
  (void)cfg->FindIdentityByCustomer("c", "org");
  FUZZ_REQUIRE(!cfg->TSAAuthorities().empty());
  const std::string mode = cfg->TSAMode();
  FUZZ_REQUIRE(mode == "off" || mode == "required" || mode == "best-effort");
  FUZZ_REQUIRE(cfg->TSATimeout().count() > 0);
  (void)cfg->TSAMaxDrift();
  (void)cfg->TrustedTSAs();
  (void)config::LoadProfile(*cfg, "");
  (void)config::LoadProfile(*cfg, " Someone@Example.COM ");
  for (const auto& [name, profile] : cfg->profiles) {
    FUZZ_REQUIRE(name.empty() || config::LoadProfile(*cfg, name).has_value());
    (void)cfg->IdentityFor(profile);
    (void)config::IdentityIDForDID(profile.did);
    (void)config::LoadProfile(*cfg, profile.key_id);
  }
  for (const std::string& id : cfg->IdentityIDs()) {
    FUZZ_REQUIRE(cfg->Identity(id) != nullptr);
    (void)cfg->ProfilesOf(id);
    (void)cfg->PublishIdentity(id);
  }
  for (const auto& ref : cfg->trust_registries) {
    (void)cfg->ManagedTrustRegistry(ref.did);
  }

  // The edits of the setup program and the member sync pass keep the file readable.
  config::Config edited = *cfg;
  if (!edited.profiles.empty()) {
    (void)edited.SetActive(edited.profiles.begin()->first);
  }
  for (const std::string& id : edited.IdentityIDs()) {
    (void)edited.SetManagedTrustRegistries(id, cfg->trust_registries);
    (void)edited.RemoveIdentity(id);
  }
  const std::string edited_text = config::MarshalConfig(edited);
  auto edited_again = config::ParseConfig(edited_text, "/fuzz/config.json");
  FUZZ_REQUIRE(edited_again.has_value() && config::MarshalConfig(*edited_again) == edited_text);
  return 0;
}
