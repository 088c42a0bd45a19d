// Step 2 of join: a current Gaia-X claim in the wallet, bound to #gx, and its public copies published.
#include <algorithm>
#include <array>
#include <iostream>

#include "cmd/quorvane-gaiax/cli.h"
#include "cmd/quorvane-gaiax/corporate.h"
#include "cmd/quorvane-gaiax/join.h"
#include "cmd/quorvane-gaiax/prompts.h"
#include "cmd/quorvane-gaiax/wallet_commands.h"
#include "internal/console/safe_text.h"
#include "internal/gaiax/claim.h"
#include "internal/gaiax/wallet.h"
#include "platform/text/format.h"

namespace quorvane::gaiaxcli {
namespace {

// Renew asks the clearing house for a new claim and keeps it in the wallet.
errors::Status Renew(JoinRun& run) {
  const JoinSettings& s = run.settings;
  gaiax::ES256Signer signer(run.gx_key.get(), run.did + "#gx");
  gaiax::Participant participant{run.did,         run.domain, s.legal_name, RegistrationID(s.country, s.registration),
                                 s.country,       s.locality};
  auto claim = gaiax::ClearingHouseAt(s.clearing_house).Onboard(signer, Now(), [](std::string_view t) { Ok(t); },
                                                                 participant);
  if (!claim) {
    return std::unexpected(std::move(claim.error()));
  }
  gaiax::ImportResult imported =
      gaiax::Import(gaiax::Root(), claim->Tokens(), run.did, Resolver(kJoinResolverTimeout), Now());
  if (imported.error) {
    return std::unexpected(std::move(*imported.error));
  }
  for (const gaiax::Outcome& o : imported.outcomes) {
    if (!o.InWallet()) {
      return errors::Failf("the %s credential was not kept: %s", o.cred ? gaiax::String(o.cred->kind) : "?", o.note);
    }
  }
  if (auto it = imported.wallet->creds.find(gaiax::Kind::kCompliance); it != imported.wallet->creds.end()) {
    Ok("Compliance: " + Safe(it->second.Summary()) + ", valid until " + gaiax::DateText(it->second.valid_until));
  }
  Ok("kept in your wallet: quorvane-gaiax wallet list");
  run.settings.application_id.clear();  // an application made with the old claim is not followed any more
  run.Save();
  return {};
}

}  // namespace

errors::Status StepClaim(JoinRun& run) {
  std::cout << "\n2 · Gaia-X claim\n";
  auto wallet = gaiax::Open(gaiax::Root(), run.did);
  if (!wallet) {
    return std::unexpected(std::move(wallet.error()));
  }
  WarnDamaged(*wallet);  // a damaged part of the claim is missing from it: the claim is renewed
  auto compliance = wallet->creds.find(gaiax::Kind::kCompliance);
  // A part of the claim changed since its import is no claim to keep or publish: the claim is renewed.
  const bool changed = std::ranges::any_of(
      std::array{gaiax::Kind::kLRN, gaiax::Kind::kLegalPerson, gaiax::Kind::kTerms, gaiax::Kind::kCompliance},
      [&](gaiax::Kind kind) { return wallet->Check(kind).state == gaiax::TokenCheck::State::kBroken; });
  const bool has_compliance = compliance != wallet->creds.end() && !changed;
  bool keep = KeepClaim(has_compliance, has_compliance ? compliance->second.valid_until : text::Time(),
                        run.flags.renew, GxKeyMatches(*wallet, run.gx_key.get()), run.now);
  if (keep) {
    const std::string held = HeldLegalName(wallet->creds.at(gaiax::Kind::kLegalPerson));
    if (held != run.settings.legal_name) {
      Note(console::SprintfBlanked("the legal name changed (%q → %q): renewing the Gaia-X claim", held,
                                   run.settings.legal_name));
      keep = false;
    }
  }
  if (keep) {
    Ok("Compliance credential held, valid until " + gaiax::DateText(compliance->second.valid_until) + " (" +
       Safe(compliance->second.Summary()) + ")");
  } else if (auto renewed = Renew(run); !renewed) {
    return renewed;
  }

  auto current = gaiax::Open(gaiax::Root(), run.did);
  if (!current) {
    return std::unexpected(std::move(current.error()));
  }
  auto uploaded = run.api.PublishCredentials(*current);
  if (!uploaded) {
    return std::unexpected(std::move(uploaded.error()));
  }
  if (*uploaded == 0) {
    Ok("public copies up to date at https://" + run.domain + "/.well-known/gaia-x/");
  } else {
    Ok(console::SprintfBlanked("published %d public copies at https://%s/.well-known/gaia-x/", *uploaded, run.domain));
  }
  return {};
}

}  // namespace quorvane::gaiaxcli
