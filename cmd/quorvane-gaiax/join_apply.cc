// Step 4 of join: the application to a trust registry, its rulebook's evidence, and the application's
// course until the membership credential is in the wallet.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "cmd/quorvane-gaiax/cli.h"
#include "cmd/quorvane-gaiax/corporate.h"
#include "cmd/quorvane-gaiax/join.h"
#include "cmd/quorvane-gaiax/membership.h"
#include "cmd/quorvane-gaiax/prompts.h"
#include "internal/console/safe_text.h"
#include "internal/gaiax/apply.h"
#include "internal/gaiax/claim.h"
#include "internal/gaiax/rulebook.h"
#include "internal/gaiax/wallet.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::gaiaxcli {
namespace {

namespace fs = std::filesystem;

// Given to the one HTTP client through which StepApply reads the rulebook, sends the application
// and asks for its status.
constexpr std::chrono::seconds kRegistryTimeout{60};
// The most declarations one application carries. A rulebook asks for a few dozen at most; one that asks
// for thousands would make an application of megabytes (and as many questions), so it is refused.
constexpr std::size_t kMaxDeclarations = 200;

// The credentials every application presents, in this order.
constexpr std::array<gaiax::Kind, 4> kPresented = {gaiax::Kind::kLegalPerson, gaiax::Kind::kTerms, gaiax::Kind::kLRN,
                                                    gaiax::Kind::kCompliance};

std::string Need(bool required) { return required ? "required" : "optional"; }


// Prints nothing when the registry sent no criteria, so a pending application may show only its
// status line.
void PrintAssessment(const gaiax::Application& a) {
  if (a.criteria.empty()) {
    return;
  }
  // `met` is optional: comparing with true leaves out both unmet and unassessed criteria. One met,
  // one unmet and one open criterion give "1 of 3".
  const auto met = std::ranges::count_if(a.criteria, [](const gaiax::Assessment& c) { return c.met == true; });
  std::cout << console::SprintfBlanked("  · rulebook %s: %d of %d criteria met\n", Safe(a.rulebook_version), met,
                                       a.criteria.size());
  for (const gaiax::Assessment& c : a.criteria) {
    // "?" stays for a criterion not yet assessed. An unmet one is marked "✗" only if it is
    // required, so that an optional gap does not look like a failure.
    std::string mark = "?";
    if (c.met) {
      mark = *c.met ? "✓" : (c.required ? "✗" : "·");
    }
    std::cout << console::SprintfBlanked("      %s %-7s %s — %s\n", mark, Safe(c.id), Safe(c.title), Safe(c.evidence));
  }
}

// RulebookEvidence gives the --evidence credentials and the declarations the registry's rulebook asks for,
// and keeps the declared texts in the settings.
errors::Result<std::vector<std::string>> RulebookEvidence(JoinRun& run, const gaiax::Registry& registry,
                                                          const gaiax::Signer& signer) {
  std::vector<std::string> evidence;
  // There are three outcomes: a failed request, which is noted without stopping the application;
  // an answer without a rulebook; and a rulebook to go through.
  auto rulebook = registry.GetRulebook();
  if (!rulebook) {
    Note("could not read the registry's rulebook (" + Safe(rulebook.error().Text()) + "); applying without it");
    return evidence;
  }
  std::set<std::string> evidence_types;
  // The raw credential goes into the application, while its types are collected for the criteria
  // that ask for a certificate. A file that cannot be read or parsed ends the step before anything
  // is sent.
  for (const std::string& path : run.flags.evidence) {
    auto read = ReadFileText(path);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    auto cred = gaiax::Parse(*read);
    if (!cred) {
      return errors::FailWrap(std::move(cred.error()), path);
    }
    evidence_types.insert(cred->types.begin(), cred->types.end());
    evidence.push_back(cred->raw);
  }
  // A registry without a rulebook asks for no declarations, so the attached files are the whole
  // extra evidence.
  if (!*rulebook) {
    return evidence;
  }
  const gaiax::Rulebook& rb = **rulebook;
  Note(console::SprintfBlanked("rulebook %s %s: %d criteria", Safe(rb.title), Safe(rb.version), rb.criteria.size()));
  // Counted before the first question or signature, so a refusal leaves nothing half declared.
  // Exactly 200 declarations still pass.
  if (const auto declarations = std::ranges::count(rb.criteria, "declaration", &gaiax::Criterion::method);
      static_cast<std::size_t>(declarations) > kMaxDeclarations) {
    return errors::Failf("the registry's rulebook asks for %d declarations, more than the %d an application carries; "
                         "nothing was declared or sent",
                         declarations, kMaxDeclarations);
  }

  // The ids are trimmed, capitalised and stripped of empty parts: "gcs-3, GCS-5," gives GCS-3 and
  // GCS-5. The criteria's ids are capitalised too when they are compared.
  std::set<std::string> declare;
  std::string_view rest = run.flags.declare;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string part = text::ToUpperASCII(text::TrimSpace(rest.substr(0, comma)));
    if (!part.empty()) {
      declare.insert(part);
    }
    // The test for npos is needed: npos + 1 wraps to 0, which would give the whole rest again and
    // never end the loop.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  // "all" counts anywhere in the list, so "GCS-3,all" declares every declaration criterion.
  const bool all = declare.contains("ALL");
  const text::Time now = Now();
  const std::string fragment = gaiax::Fragment(signer.Kid());
  auto& declared = run.settings.declared;

  for (const gaiax::Criterion& c : rb.criteria) {
    const std::string id = Safe(c.id);
    const std::string title = Safe(c.title);
    if (c.method == "declaration") {
      auto saved = declared.find(c.id);
      // Earlier consent holds only for the exact text it was given to. If the registry rewords
      // GCS-3, the saved text differs and the question is asked again, unless --declare covers it.
      const bool same = (saved == declared.end() ? std::string() : saved->second) == c.text;
      // The question comes last in the condition, so the user is asked only when neither saved
      // consent nor --declare settles the matter.
      if (same || all || declare.contains(text::ToUpperASCII(c.id)) ||
          Confirm(console::SprintfBlanked("    %s %s (%s)\n    \"%s\"\n    Does your organisation declare this?", id,
                                          title, Need(c.required), Safe(c.text)))) {
        auto token = gaiax::Declare(signer, run.did, rb, now, c);
        if (!token) {
          return std::unexpected(std::move(token.error()));
        }
        evidence.push_back(std::move(*token));
        // The text is stored, not just the id, because the next run compares the wording.
        declared[c.id] = c.text;
        Ok(console::SprintfBlanked("%s declared and signed with %s", id, fragment));
      } else {
        Note(console::SprintfBlanked("%s not declared (%s)", id, Need(c.required)));
        // Withdraws consent saved for an earlier wording, so that it cannot count again in a later
        // run.
        declared.erase(c.id);
      }
    } else if (c.method == "certification" && c.source == "registration-number" && c.name_match) {
      // Without a record nothing can be foretold about the name, so this is a note and not a
      // warning that the criterion will fail.
      if (!run.record) {
        Note(console::SprintfBlanked(
            "%s %s: the registry compares your legal name with the corporate registry (not checked here)", id, title));
      } else if (run.record->active && !run.record->MatchingName(run.settings.legal_name).empty()) {
        Ok(console::SprintfBlanked("%s %s: registered as %s (%s), the legal name you declare", id, title,
                                   Safe(run.record->Name()), Safe(run.record->status)));
      } else {
        // The application goes ahead even so: the note is a forecast, and the registry decides.
        Note(console::SprintfBlanked("%s %s (%s): won't be met: %s", id, title, Need(c.required),
                                     Safe(NameProblem(*run.record, run.settings.legal_name))));
      }
    } else if (c.method == "certification" && c.source == "credential") {
      // One accepted type among all attached files is enough. Only types are compared here, not
      // who issued the certificate.
      const bool attached = std::ranges::any_of(c.accepted_types, [&](const std::string& t) {
        return evidence_types.contains(t);
      });
      if (attached) {
        Ok(console::SprintfBlanked("%s %s: certificate attached", id, title));
      } else {
        Note(
            console::SprintfBlanked("%s %s (%s) needs a %s from an accepted body: attach it with --evidence <file.jwt>",
                                    id, title, Need(c.required), Safe(text::Join(c.accepted_types, " or "))));
      }
    } else if (c.method == "certification") {
      // Takes the certification criteria the two branches above did not, so it has to stay after
      // them.
      Ok(console::SprintfBlanked("%s %s: from your Gaia-X credentials", id, title));
    } else if (c.method == "inherited") {
      Ok(console::SprintfBlanked("%s %s: from your Gaia-X Compliance credential", id, title));
    } else {
      Note(console::SprintfBlanked("%s %s: assessed by the officer", id, title));
    }
  }
  return evidence;
}

// Takes the application by value because the approved branch may replace it with a fresh answer.
// The saved application id is kept while the application is pending, and cleared once the
// membership is stored or the application rejected.
errors::Status ReportApplication(JoinRun& run, gaiax::Application application, const std::string& id,
                                 const gaiax::Registry& registry) {
  const std::string shown_id = Safe(id);
  if (application.status == "pending") {
    PrintAssessment(application);
    std::cout << console::SprintfBlanked("  … application %s is PENDING: an officer reviews it.\n", shown_id);
    if (application.evidence_request) {
      std::cout << console::SprintfBlanked("  ! the officer asks for evidence (%s): %s\n",
                                           Safe(application.evidence_request->officer),
                                           Safe(application.evidence_request->message))
                << "    Add it (--declare, --evidence <file.jwt>) and run `quorvane-gaiax join --resubmit`.\n";
    } else {
      std::cout << "    Run `quorvane-gaiax join` again later to collect the membership.\n";
    }
    return {};
  }
  if (application.status == "approved") {
    // An approval can arrive without the credential, so the status is asked for once more before
    // the import.
    if (application.membership.empty()) {
      auto again = registry.Status(id);
      if (!again) {
        return std::unexpected(std::move(again.error()));
      }
      application = std::move(*again);
    }
    // Only a membership of this organisation that this registry issued is kept, beside those of others.
    gaiax::ImportResult imported =
        gaiax::Import(gaiax::Root(), {{"membership.jwt", application.membership}}, run.did,
                      Resolver(kJoinResolverTimeout), Now(), {},
                      {.only = gaiax::Kind::kMembership, .issuer = run.settings.registry});
    if (imported.error) {
      return std::unexpected(std::move(*imported.error));
    }
    std::string replaced;
    for (const gaiax::Outcome& o : imported.outcomes) {
      // Returning here leaves the application id in the settings, so the next run asks about the
      // same application and tries to collect the membership again.
      if (!o.InWallet()) {
        return errors::Failf("the membership credential was not kept: %s", o.note);
      }
      if (o.stored && !o.note.empty()) {
        replaced = " (" + Safe(o.note) + ")";
      }
    }
    Ok("approved: membership credential kept in your wallet" + replaced);
    // Cleared only after the credential is kept. StepApply reports an existing membership only
    // when no application id is saved.
    run.settings.application_id.clear();
    run.Save();
    // Opened again because the wallet StepApply read was loaded before this import.
    auto wallet = gaiax::Open(gaiax::Root(), run.did);
    if (!wallet) {
      return std::unexpected(std::move(wallet.error()));
    }
    if (const gaiax::Credential* membership = wallet->Membership(run.settings.registry); membership != nullptr) {
      Ok(MembershipStatus(*membership, run.did, Now()));
    }
    return {};
  }
  if (application.status == "rejected") {
    // With the id forgotten, the next join makes a new application and does not report this
    // rejection again.
    run.settings.application_id.clear();
    run.Save();
    return errors::Failf("application %s was rejected: %s", id, application.reason);
  }
  // A status not known here is shown as it came; the id stays saved, so a later run asks again.
  std::cout << console::SprintfBlanked("  application %s: %s\n", shown_id, Safe(application.status));
  return {};
}

}  // namespace

// Settles on one of three courses: report a membership already held, follow up a saved
// application, or make a new one. --resubmit skips the first two.
errors::Status StepApply(JoinRun& run) {
  const std::string& registry_did = run.settings.registry;
  std::cout << "\n4 · Apply to " << Safe(registry_did) << "\n";
  config::TrustRegistryRef ref;
  ref.did = registry_did;
  const std::string base = ref.ResolveEndpoint();
  if (base.empty()) {
    return errors::Failf("cannot derive the registry's address from %s", registry_did);
  }
  gaiax::Registry registry{base, gaiax::HttpClient{kRegistryTimeout}};
  auto wallet = gaiax::Open(gaiax::Root(), run.did);
  if (!wallet) {
    return std::unexpected(std::move(wallet.error()));
  }
  // A saved application goes before a held membership, so a member who applied again hears about
  // that application first.
  if (const gaiax::Credential* membership = wallet->Membership(registry_did);
      membership != nullptr && run.settings.application_id.empty() && !run.flags.resubmit) {
    Ok("already a member: " + MembershipStatus(*membership, run.did, Now()));
    return {};
  }
  if (!run.settings.application_id.empty() && !run.flags.resubmit) {
    // A copy, because ReportApplication clears the saved id and still uses this one afterwards in
    // its rejection message.
    const std::string id = run.settings.application_id;
    auto status = registry.Status(id);
    if (status) {
      return ReportApplication(run, std::move(*status), id, registry);
    }
    Note("could not read application " + Safe(id) + " (" + Safe(status.error().Text()) + "); applying again");
  }
  // A wallet filled by import alone may lack part of the claim; nothing is signed for an application that
  // could not pass.
  std::vector<std::string> evidence;
  for (gaiax::Kind kind : kPresented) {
    auto it = wallet->creds.find(kind);
    if (it == wallet->creds.end()) {
      return errors::Failf("the wallet of %s holds no %s credential, which every application presents; run "
                           "`quorvane-gaiax join --renew` to get the whole Gaia-X claim",
                           run.did, gaiax::String(kind));
    }
    evidence.push_back(it->second.raw);
  }

  std::shared_ptr<gaiax::Signer> signer;
  // The presentation and the declarations are signed by the same signer, either the organisation's
  // own key or #gx.
  if (run.org_signer) {
    signer = *run.org_signer;
  } else {
    Note("no #active key on this machine; signing the application with #gx");
    signer = std::make_shared<gaiax::ES256Signer>(run.gx_key.get(), run.did + "#gx");
  }
  auto extra = RulebookEvidence(run, registry, *signer);
  if (!extra) {
    return std::unexpected(std::move(extra.error()));
  }
  evidence.insert(evidence.end(), extra->begin(), extra->end());
  // Saved before sending, so that the declarations just agreed to need not be confirmed again if
  // the request fails.
  run.Save();

  auto application = registry.Apply(run.did, *signer, evidence, Now());
  if (!application) {
    return std::unexpected(std::move(application.error()));
  }
  int failed = 0;
  for (const gaiax::Check& check : application->checks) {
    if (!check.ok) {
      ++failed;
      std::cout << console::SprintfBlanked("  ✗ %s: %s\n", Safe(check.name), Safe(check.detail));
    }
  }
  // The registry's own verdict decides; the count of failed checks only serves the message. An
  // application without an id is not accepted either, since it could not be followed up.
  if (application->checks_passed && !application->id.empty()) {
    Ok(console::SprintfBlanked("presentation signed with %s and submitted: all %d automatic checks passed",
                               gaiax::Fragment(signer->Kid()), application->checks.size()));
    // Saved before the report, so that an interrupted run still finds this application the next
    // time.
    run.settings.application_id = application->id;
    run.Save();
    // Copied before the application is moved into the call, since a reference to its id would
    // point into the moved-from object.
    const std::string id = application->id;
    return ReportApplication(run, std::move(*application), id, registry);
  }
  return errors::Failf("the registry's automatic checks failed (%d of %d)", failed, application->checks.size());
}

}  // namespace quorvane::gaiaxcli
