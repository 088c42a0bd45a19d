/*
 * Prepares one run of join and drives its steps. CmdJoin gathers everything into a JoinRun: the
 * configuration, the organisation's DID, its own signer if there is one, and the settings merged
 * from the saved file, the flags and the defaults. It asks for what is still missing, shows a
 * summary, and saves the settings only once the user agrees. The key, claim and application steps
 * then run in that order on the same JoinRun, and the first failure ends the run.
 */
#include "cmd/quorvane-gaiax/join.h"

#include <iostream>
#include <utility>

#include "build_settings.h"
#include "cmd/quorvane-gaiax/cli.h"
#include "cmd/quorvane-gaiax/corporate.h"
#include "cmd/quorvane-gaiax/prompts.h"
#include "internal/cliargs/reorder.h"
#include "internal/console/safe_text.h"
#include "internal/gaiax/wallet.h"
#include "internal/pemio/keyfile.h"
#include "internal/setup/settled_keys.h"
#include "platform/flag/flag.h"
#include "platform/text/format.h"

namespace quorvane::gaiaxcli {
namespace {

constexpr std::string_view kExampleNumber = "1234567-8";
constexpr std::string_view kDIDWebPrefix = "did:web:";

// An empty flag cannot be told from one that was not passed, so `--locality ""` is no override.
std::optional<std::string> Given(const std::string& value) {
  return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

// Line prints one line of the summary: the label padded to 16 characters and the value.
void Line(std::string_view label, std::string_view value) {
  std::cout << console::SprintfBlanked("%-16s%s\n", label, value);
}

}  // namespace

// A chain given with --cert is kept even with --renew or few days left, but an unusable one never
// is. For a stored chain the comparison is strict: 15 days left keeps it, exactly 14 days renews
// it.
bool KeepCertificate(bool usable, bool given, bool renew, const text::Time& not_after, const text::Time& now) {
  return usable && (given || (!renew && not_after.Sub(now) > kRenewBefore));
}

// A zero end date is refused explicitly, since it stands for a missing date and not for a claim
// without limit. A claim whose LegalPerson does not match the present #gx key is made again
// however long it still lasts.
bool KeepClaim(bool has_compliance, const text::Time& valid_until, bool renew, bool gx_key_matches,
               const text::Time& now) {
  return has_compliance && !renew && !valid_until.IsZero() && valid_until.Sub(now) > kRenewBefore && gx_key_matches;
}

// The first profile that fits decides. If its keys are unsettled or its file cannot be loaded,
// that failure is returned and later profiles are not tried.
errors::Result<std::shared_ptr<gaiax::Signer>> OrgSigner(const config::Config& config, std::string_view did) {
  for (const auto& [name, profile] : config.profiles) {  // a map: in name order, so the choice is always the same
    if (profile.did != did || profile.private_key_path.empty()) {
      continue;
    }
    if (auto settled = config::KeysSettled(profile); !settled) {
      return std::unexpected(std::move(settled.error()));
    }
    auto key = pemio::LoadEd25519PrivateKey(profile.private_key_path);
    if (!key) {
      return errors::FailWrap(std::move(key.error()), "profile " + name);
    }
    // Without a key id of its own the profile signs as "active", for example
    // did:web:org.example#active.
    const std::string key_id = std::string(did) + "#" + (profile.key_id.empty() ? "active" : profile.key_id);
    return std::shared_ptr<gaiax::Signer>(std::make_shared<gaiax::EdDSASigner>(*key, key_id));
  }
  return errors::Failf("no profile signs as %s itself", did);
}

// Up to the confirmation the settings live only in memory, so an error or a refusal before it
// leaves the settings file as it was.
errors::Status CmdJoin(const JoinFlags& flags) {
  JoinRun run;
  run.flags = flags;
  auto loaded = config::Load(config::ConfigPath());
  if (!loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  run.config = std::move(*loaded);
  auto entry = run.config.PublishIdentity(flags.identity);
  if (!entry) {
    return std::unexpected(std::move(entry.error()));
  }
  run.identity = entry->identity;
  if (!run.identity.IsOrg()) {
    return errors::Failf("identity %q is a member; joining a registry is done with the organisation's own identity",
                         entry->id);
  }
  run.did = run.identity.org_did.empty() ? run.identity.did : run.identity.org_did;
  // Accepts did:web:org.example, and refuses a bare "did:web:" and did:web:org.example:team, where
  // the further colon would start a path. The rest of the run can therefore take what follows the
  // prefix as a plain domain.
  if (!run.did.starts_with(kDIDWebPrefix) || run.did.size() == kDIDWebPrefix.size() ||
      run.did.find(':', kDIDWebPrefix.size()) != std::string::npos) {
    return errors::Failf("%s is not an organisation domain DID (did:web:<domain>)", run.did);
  }
  run.domain = run.did.substr(kDIDWebPrefix.size());
  // The organisation's keys, once what a killed writer left half replaced is finished; config.json is read
  // again after that, as the finished change wrote it.
  bool read_before = false;
  const auto org_signer = [&]() -> errors::Result<std::shared_ptr<gaiax::Signer>> {
    // The first call uses the configuration loaded above; a repeated call loads it afresh, since
    // the file may have changed in between. run.config is replaced too, so later steps see the
    // same state as the signer.
    if (std::exchange(read_before, true)) {
      auto reread = config::Load(config::ConfigPath());
      if (!reread) {
        return std::unexpected(std::move(reread.error()));
      }
      run.config = std::move(*reread);
    }
    return OrgSigner(run.config, run.did);
  };
  // A failure is kept in the run and not returned here: StepApply can sign with the #gx key when
  // this signer is absent.
  run.org_signer = setup::ReadSettledKeys(config::QuorvaneDir(), std::cout, org_signer);

  auto settings_path = gaiax::JoinSettingsPath(run.did);
  if (!settings_path) {
    return std::unexpected(std::move(settings_path.error()));
  }
  run.settings_path = std::move(*settings_path);
  // Only a dev token brings a default clearing house. For other environments it stays empty, and
  // the check further down stops the run unless the flags or saved settings name one.
  const std::string default_house =
      config::EnvironmentOfToken(run.identity.api_token).IsDev() ? std::string(build::kDevClearingHouse) : "";
  // The flags are passed by position and all have the same type, so a swapped pair would compile
  // and put values under the wrong settings.
  run.settings = MergeSettings(LoadSettings(run.settings_path),
                               {Given(flags.legal_name), Given(flags.registration), Given(flags.country),
                                Given(flags.locality), Given(flags.clearing_house), Given(flags.registry),
                                Given(flags.email)},
                               default_house);
  // A reference, not a copy: the answers and the chosen name below must reach run.settings, which
  // Save writes and the steps read.
  JoinSettings& s = run.settings;
  if (s.legal_name.empty()) {
    auto answer = Ask("Legal name of the organisation");
    if (!answer) {
      return std::unexpected(std::move(answer.error()));
    }
    s.legal_name = *answer;
  }
  if (s.registration.empty()) {
    auto answer = Ask(console::SprintfBlanked("Federal corporation number (e.g. %s)", kExampleNumber));
    if (!answer) {
      return std::unexpected(std::move(answer.error()));
    }
    s.registration = *answer;
  }
  if (s.clearing_house.empty()) {
    return errors::Fail("no Gaia-X clearing house for this environment yet; pass --clearing-house <domain>");
  }

  // The normalised id serves the look-up and the summary; the settings keep the number as it was
  // entered.
  const std::string registration_id = RegistrationID(s.country, s.registration);
  run.record = LookUpCorporation(s.clearing_house, s.country, registration_id);
  Line("Organisation", run.did);
  Line("Legal name", Safe(s.legal_name));
  Line("Registration", Safe(registration_id) + "  (checked by the Notary)");
  if (run.record) {
    // The chosen name is put into the settings before they are saved, so this run's steps and
    // later runs use the registered name.
    if (std::string chosen = PrecheckName(*run.record, registration_id, s.legal_name, flags.yes); !chosen.empty()) {
      s.legal_name = chosen;
      Line("Legal name", Safe(s.legal_name) + "  (now the registered name)");
    }
  }
  Line("Address", Safe(s.locality.empty() ? s.country : s.country + " · " + s.locality));
  Line("Clearing house", Safe(s.clearing_house));
  if (!s.registry.empty()) {
    Line("Registry", Safe(s.registry));
  }
  // Refusing gives a failure, so the command ends with status 1 and not as a success.
  if (!flags.yes && !Confirm("\nContinue?")) {
    return errors::Fail("stopped");
  }
  // Saved before the steps, so that a run which fails in one of them can be repeated without
  // giving the same details again.
  run.Save();
  // Taken after the questions, so that time spent at the prompts does not count towards the expiry
  // checks.
  run.now = Now();
  run.api = BusinessAPI(run.identity);

  // The order matters: StepApply presents the claim's credentials from the wallet and may sign
  // with run.gx_key.
  if (auto done = StepKey(run); !done) {
    return done;
  }
  if (auto done = StepClaim(run); !done) {
    return done;
  }
  // Stopping after the claim is a success; the hint names the command that goes on to a registry.
  if (s.registry.empty()) {
    std::cout << "\nNext: quorvane-gaiax join --registry <registry DID>\n";
    return {};
  }
  return StepApply(run);
}

// The flags are written straight into `f`, which must stay in place until parsing is over. CmdJoin
// gets the finished set.
int Join(int argc, char** argv) {
  JoinFlags f;
  flag::Set flags("join");
  flags.StringVar(&f.registry, "registry", "",
                  "trust registry DID to apply to (Act 4); without it, join stops after the Gaia-X claim");
  flags.StringVar(&f.legal_name, "legal-name", "", "the organisation's legal name");
  flags.StringVar(&f.registration, "registration", "",
                  console::SprintfBlanked("federal corporation number, e.g. %s", kExampleNumber));
  flags.StringVar(&f.country, "country", "", "ISO country code (default CA)");
  flags.StringVar(&f.locality, "locality", "", "city of the head office");
  flags.StringVar(
      &f.clearing_house, "clearing-house", "",
      console::SprintfBlanked("Gaia-X clearing house domain (default on dev: %s)", build::kDevClearingHouse));
  flags.StringVar(&f.identity, "identity", "", "business identity to act for (default: the active one)");
  flags.StringVar(&f.email, "email", "", "contact for the Let's Encrypt account (optional)");
  flags.StringVar(&f.cert, "cert", "", "use this PEM chain for #gx instead of asking Let's Encrypt");
  flags.BoolVar(&f.acme_staging, "acme-staging", false, "use Let's Encrypt staging (test only: Gaia-X won't trust it)");
  flags.BoolVar(&f.agree_tos, "agree-tos", false, "accept the Let's Encrypt subscriber agreement without asking");
  flags.BoolVar(&f.renew, "renew", false, "renew the certificate and the Gaia-X claim even if still valid");
  flags.BoolVar(&f.yes, "yes", false, "don't ask to confirm the details");
  flags.StringVar(&f.declare, "declare", "",
                  "rulebook criteria to declare without asking: ids (GCS-3,GCS-5) or \"all\"");
  flags.StringsVar(&f.evidence, "evidence",
                   "a credential to attach to the application (e.g. a certificate .jwt); repeatable");
  flags.BoolVar(&f.resubmit, "resubmit", false,
                "apply again: answer an evidence request, or be re-assessed under a new rulebook while already a "
                "member");
  // A value here is already the exit status, so the command ends without starting a join.
  if (auto status = cliargs::ParseCommandLine(flags, argc, argv)) {
    return *status;
  }
  return Finish(CmdJoin(f));
}

}  // namespace quorvane::gaiaxcli
