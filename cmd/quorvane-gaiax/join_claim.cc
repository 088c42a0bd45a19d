// Step 2 of join: a current Gaia-X claim in the wallet, bound to #gx, and its public copies published.
#include <algorithm>
#include <iostream>
#include <optional>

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

// LabelKind is the name of the kind whose wallet file a claim token came under ("?" for none).
std::string_view LabelKind(std::string_view label) {
  for (gaiax::Kind kind : gaiax::kClaimKinds) {
    if (label == gaiax::FileName(kind)) {
      return gaiax::String(kind);
    }
  }
  return "?";
}

// Renew asks the clearing house for a new claim and keeps it in the wallet, whole or not at all: a claim
// whose parts do not check together leaves the held one as it was.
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
  gaiax::ImportResult imported = gaiax::Import(gaiax::Root(), claim->Tokens(), run.did, Resolver(kJoinResolverTimeout),
                                               Now(), {}, {.whole_claim = true});
  if (imported.error) {
    return std::unexpected(std::move(*imported.error));
  }
  for (const gaiax::Outcome& o : imported.outcomes) {
    if (!o.InWallet() && o.note != gaiax::kNotKeptWithClaim) {
      return errors::Failf("the %s credential was not kept: %s", LabelKind(o.source), o.note);
    }
  }
  if (!imported.claim_problem.empty()) {
    return errors::Failf("the new Gaia-X claim was not kept, its parts do not check together: %s",
                         imported.claim_problem);
  }
  if (auto it = imported.wallet->creds.find(gaiax::Kind::kCompliance); it != imported.wallet->creds.end()) {
    Ok("Compliance: " + Safe(it->second.Summary()) + ", valid until " + gaiax::DateText(it->second.valid_until));
  }
  Ok("kept in your wallet: quorvane-gaiax wallet list");
  run.settings.application_id.clear();  // an application made with the old claim is not followed any more
  run.Save();
  return {};
}

// HoldsPartOfAClaim tells whether the wallet holds, or held until it was damaged, any part of a claim.
bool HoldsPartOfAClaim(const gaiax::Wallet& wallet) {
  return std::ranges::any_of(gaiax::kClaimKinds, [&](gaiax::Kind kind) { return wallet.creds.contains(kind); }) ||
         std::ranges::any_of(wallet.damaged, [](const gaiax::DamagedFile& d) {
           return d.kind != gaiax::Kind::kMembership;
         });
}

// AbsentPart is the first kind of the claim whose file is not in the wallet at all (neither held nor
// damaged).
std::optional<gaiax::Kind> AbsentPart(const gaiax::Wallet& wallet) {
  for (gaiax::Kind kind : gaiax::kClaimKinds) {
    const bool damaged =
        std::ranges::any_of(wallet.damaged, [&](const gaiax::DamagedFile& d) { return d.kind == kind; });
    if (!wallet.creds.contains(kind) && !damaged) {
      return kind;
    }
  }
  return std::nullopt;
}

}  // namespace

errors::Status StepClaim(JoinRun& run) {
  std::cout << "\n2 · Gaia-X claim\n";
  auto wallet = gaiax::Open(gaiax::Root(), run.did);
  if (!wallet) {
    return std::unexpected(std::move(wallet.error()));
  }
  WarnDamaged(*wallet);  // a damaged part of the claim is missing from it: the claim is renewed
  // A Compliance credential held without a part of the claim it vouches for (a file taken out of the
  // wallet): the claim is reported incomplete, and --renew asks for a whole one.
  auto compliance = wallet->creds.find(gaiax::Kind::kCompliance);
  if (!run.flags.renew && compliance != wallet->creds.end()) {
    if (auto absent = AbsentPart(*wallet)) {
      return errors::Failf("the wallet of %s holds no %s credential, a part of its Gaia-X claim; run "
                           "`quorvane-gaiax join --renew` to get the whole claim",
                           run.did, gaiax::String(*absent));
    }
  }
  // Only a claim whose four parts are held and check together is kept: a part changed since its import,
  // damaged, expired, or not the one Compliance vouched for, and the claim is renewed.
  const std::string problem = wallet->ClaimProblem(run.now);
  if (!problem.empty() && HoldsPartOfAClaim(*wallet)) {
    Note("the Gaia-X claim in your wallet is not whole (" + Safe(problem) + "): renewing it");
  }
  bool keep = problem.empty() && KeepClaim(true, compliance->second.valid_until, run.flags.renew,
                                           GxKeyMatches(*wallet, run.gx_key.get()), run.now);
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
  // What is published is a claim that checks together, never a part of one.
  if (std::string broken = current->ClaimProblem(Now()); !broken.empty()) {
    return errors::Failf("the Gaia-X claim in your wallet does not check together (%s); nothing was published",
                         broken);
  }
  auto uploaded = run.api.PublishCredentials(*current, run.domain);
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
