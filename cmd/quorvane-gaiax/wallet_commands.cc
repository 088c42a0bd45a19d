/*
 * Implements the wallet subcommands. Each Wallet function parses its flags, checks its arguments
 * and passes them to a Cmd function, whose error or success Finish turns into the exit status.
 * Both ways of importing, from files and from a registry's answer, run gaiax::Import under one
 * time limit, print a line for each outcome and end in Imported. Listing and showing read the
 * wallets under gaiax::Root() and warn about damaged files on standard error, so standard output
 * carries the results.
 */
#include "cmd/quorvane-gaiax/wallet_commands.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "cmd/quorvane-gaiax/cli.h"
#include "cmd/quorvane-gaiax/membership.h"
#include "cmd/quorvane-gaiax/prompts.h"
#include "internal/cliargs/reorder.h"
#include "internal/config/config.h"
#include "internal/console/safe_text.h"
#include "internal/gaiax/exchange.h"
#include "internal/gaiax/sign.h"
#include "platform/flag/flag.h"
#include "platform/http/http.h"
#include "platform/http/url.h"
#include "platform/json/binding.h"
#include "platform/json/writer.h"
#include "platform/text/duration.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::gaiaxcli {
namespace {

namespace fs = std::filesystem;

// 1 MiB, the most that is read of a status answer; the shift by 20 in the error message turns it
// back into 1.
constexpr std::size_t kMaxStatusBytes = std::size_t{1} << 20;
constexpr std::chrono::seconds kStatusTimeout{20};

// An outcome may carry no credential, and its kind then prints as "?".
std::string KindName(const gaiax::Outcome& outcome) {
  return outcome.cred ? std::string(gaiax::String(outcome.cred->kind)) : "?";
}

// StatusAnswer is what the registry's status address says.
struct StatusAnswer {
  std::string status;
  // Used only when the status is "approved"; it may be empty even then, and the application is
  // then reported as having nothing to collect yet.
  std::string membership_credential;
  // Shown only for a status of "rejected".
  std::string reason;
  static constexpr auto JsonFields() {
    return std::tuple{json::Field("status", &StatusAnswer::status),
                      json::Field("membership_credential", &StatusAnswer::membership_credential),
                      json::Field("reason", &StatusAnswer::reason)};
  }
};

// ParseFlags reads a wallet command's flags; a status when the run ends there.
std::optional<int> ParseFlags(flag::Set& flags, int argc, char** argv) {
  return cliargs::ParseCommandLine(flags, argc, argv);
}

// Imported ends an import whose outcome lines are printed: its error, or an error when not one token is
// in the wallet (every one refused), else the wallet's lines. What the import's time left unchecked is
// said first.
errors::Status Imported(gaiax::ImportResult& result) {
  // Said before the error checks below, so that it is heard even when the import fails. One such
  // token reads "1 credential was not checked and not kept: import it again", two read "2
  // credentials were ... import them again".
  if (const auto unchecked = std::ranges::count_if(result.outcomes, &gaiax::Outcome::unchecked); unchecked > 0) {
    std::cerr << text::Sprintf("Warning: the import stopped asking issuers after %s; %d credential%s not "
                               "checked and not kept: import %s again\n",
                               text::FormatDuration(kWalletImportTimeout), unchecked,
                               unchecked == 1 ? " was" : "s were", unchecked == 1 ? "it" : "them");
  }
  if (result.error) {
    return std::unexpected(std::move(*result.error));
  }
  // none_of is also true for an empty list, so an import without outcomes fails here too. Past
  // this point there is no error and at least one token is in the wallet, which the use of
  // result.wallet below relies on.
  if (std::ranges::none_of(result.outcomes, &gaiax::Outcome::InWallet)) {
    return errors::Fail("no credential was kept");
  }
  WarnDamaged(*result.wallet);
  std::cout << console::SprintfBlanked("\nWallet of %s\n  %s\n", Safe(result.wallet->holder), result.wallet->dir);
  return {};
}

}  // namespace

// Gathers three sources: problems of the wallet as a whole, files already found damaged when it
// was read, and held tokens whose file no longer passes CheckFile at this moment. Nothing is
// changed or removed; callers go on after it.
void WarnDamaged(const gaiax::Wallet& wallet) {
  for (const std::string& problem : wallet.problems) {
    std::cerr << "Warning: " << Safe(problem) << "\n";
  }
  for (const gaiax::DamagedFile& d : wallet.damaged) {
    std::cerr << "Warning: " << Safe(d.problem) << "\n";
  }
  for (const gaiax::HeldToken& t : wallet.Tokens()) {
    if (gaiax::TokenCheck check = wallet.CheckFile(t.file); check.state != gaiax::TokenCheck::State::kHolds) {
      std::cerr << "Warning: " << Safe(check.problem) << "\n";
    }
  }
}

// Reads the whole bundle before the time limit starts and before Import is called, so a wrong path
// or an empty archive ends the command without touching a wallet.
errors::Status CmdImport(const std::vector<std::string>& paths, std::string_view holder) {
  if (paths.empty()) {
    return errors::Fail("give a .zip, a folder or .jwt files to import");
  }
  auto bundle = gaiax::ReadBundle(std::vector<fs::path>(paths.begin(), paths.end()));
  if (!bundle) {
    return std::unexpected(std::move(bundle.error()));
  }
  if (bundle->empty()) {
    return errors::Failf("no credentials found in %s", text::Join(paths, ", "));
  }
  // One limit covers the whole import. The resolver gets its own timeout and this same deadline,
  // so slow issuers share the time instead of adding up.
  const gaiax::Context ctx = gaiax::Context::WithTimeout(kWalletImportTimeout);
  gaiax::ImportResult result =
      gaiax::Import(gaiax::Root(), *bundle, holder, Resolver(kWalletResolverTimeout, ctx.deadline), Now(), ctx);
  for (const gaiax::Outcome& o : result.outcomes) {
    // Starts from the refusal and is overwritten by the better cases, so an outcome with neither
    // flag set shows as not kept. Ignored is tested before stored and wins if both are set.
    std::string mark = "✗";
    std::string status = "not kept: " + o.note;
    if (o.ignored) {
      mark = "·";
      status = "ignored: " + o.note;
    } else if (o.stored) {
      mark = "✓";
      status = o.note.empty() ? "kept" : "kept, " + o.note;
    }
    std::cout << console::SprintfBlanked("  %s %-14s %-38s %s\n", mark, KindName(o), Safe(o.source), Safe(status));
  }
  // The lines above are already printed by now, so a failing import still shows what became of
  // each token.
  return Imported(result);
}

// Prints every wallet, or the one of the given holder, with one status for each credential. A bare
// domain is accepted: "org.example.test" becomes "did:web:org.example.test", while a value that
// starts with "did:" is used as it is.
errors::Status CmdList(std::string holder, bool offline) {
  if (!holder.empty() && !holder.starts_with("did:")) {
    holder = "did:web:" + holder;
  }
  auto wallets = gaiax::List(gaiax::Root());
  if (!wallets) {
    return std::unexpected(std::move(wallets.error()));
  }
  // Taken once, so that all credentials and the compliance coverage are judged at the same moment.
  const text::Time now = Now();
  int printed = 0;
  for (const gaiax::Wallet& w : *wallets) {
    if (!holder.empty() && w.holder != holder) {
      continue;
    }
    // Counts the wallets shown: it puts a blank line between them and tells after the loop whether
    // the holder matched at all.
    if (printed++ > 0) {
      std::cout << "\n";
    }
    std::cout << console::SprintfBlanked("Wallet of %s\n  %s\n\n", w.holder.empty() ? "an unknown holder" : Safe(w.holder),
                                         w.dir);
    WarnDamaged(w);
    for (const gaiax::HeldToken& t : w.Tokens()) {
      const gaiax::Credential& c = *t.cred;
      // The status has three sources. It starts as the validity read from the credential, a file
      // that does not pass its check replaces that with the check's mark, and a membership whose
      // file is sound is asked about at its registry unless offline is set. A damaged membership
      // is therefore never asked about.
      std::string status = c.Validity(now).text;
      if (const gaiax::TokenCheck check = w.CheckFile(t.file); check.state != gaiax::TokenCheck::State::kHolds) {
        status = check.Mark();
      } else if (c.kind == gaiax::Kind::kMembership && !offline) {
        status = MembershipStatus(c, w.holder, now);
      }
      std::cout << console::SprintfBlanked("  %-14s %-26s %s\n", gaiax::String(c.kind), status, Safe(c.Summary()));
    }
    // Coverage is a statement of the compliance credential, so a wallet without one prints no such
    // block rather than a row of failures.
    if (w.creds.contains(gaiax::Kind::kCompliance)) {
      std::cout << "\n";
      for (const gaiax::Coverage& cov : w.Vouching(now)) {
        if (cov.covered) {
          std::cout << console::SprintfBlanked("  ✓ Compliance vouches for this %s\n", gaiax::String(cov.kind));
        } else {
          std::cout << console::SprintfBlanked("  ✗ %s %s\n", gaiax::String(cov.kind), Safe(cov.reason));
        }
      }
    }
  }
  if (printed > 0) {
    return {};
  }
  // A holder that was named and not found is an error; having no wallet at all is not, and ends in
  // a hint on how to get one.
  if (!holder.empty()) {
    return errors::Failf("no wallet for %s", holder);
  }
  std::cout << "No Gaia-X credentials in " << gaiax::Root().native() << "\n"
            << "Import them with `quorvane-gaiax wallet import <credentials.zip>`, or run `quorvane-gaiax join`.\n";
  // The hint is for a variable that is not set; one set to an empty value counts as set.
  if (const char* home = std::getenv(std::string(kGaiaXHomeVariable).c_str()); home == nullptr) {
    std::cout << "If `join` ran with another home, set GAIAX_HOME to it.\n";
  }
  return {};
}

// Finds the wallet to work on without guessing: a named holder is opened directly, a single wallet
// is taken, and none or several give an error. With several, the message lists the holders to
// choose from.
errors::Result<gaiax::Wallet> PickWallet(std::string_view holder) {
  if (!holder.empty()) {
    return gaiax::Open(gaiax::Root(), holder);
  }
  auto wallets = gaiax::List(gaiax::Root());
  if (!wallets) {
    return std::unexpected(std::move(wallets.error()));
  }
  if (wallets->empty()) {
    return errors::Failf("no Gaia-X credentials in %s (set GAIAX_HOME to the home `join` used)", gaiax::Root());
  }
  if (wallets->size() == 1) {
    return std::move(wallets->front());
  }
  std::vector<std::string> holders;
  for (const gaiax::Wallet& w : *wallets) {
    holders.push_back(w.holder);
  }
  return errors::Failf("you hold several wallets; pass --holder (%s)", text::Join(holders, ", "));
}

// Prints the decoded claims and header of one credential as JSON. The registry matters for
// memberships alone; with any other kind it has no effect.
errors::Status CmdShow(std::string_view name, std::string_view holder, std::string_view registry) {
  // Names are compared in lower case, so "LRN" and "lrn" are the same, and the legal person may be
  // written with or without its hyphen.
  const std::string lower = text::ToLowerASCII(name);
  gaiax::Kind kind = gaiax::Kind::kOther;
  if (lower == "lrn") {
    kind = gaiax::Kind::kLRN;
  } else if (lower == "legal-person" || lower == "legalperson") {
    kind = gaiax::Kind::kLegalPerson;
  } else if (lower == "terms") {
    kind = gaiax::Kind::kTerms;
  } else if (lower == "compliance") {
    kind = gaiax::Kind::kCompliance;
  } else if (lower == "membership") {
    kind = gaiax::Kind::kMembership;
  } else {
    return errors::Failf("unknown credential %q", name);
  }
  auto wallet = PickWallet(holder);
  if (!wallet) {
    return std::unexpected(std::move(wallet.error()));
  }
  // Damage to the kind asked for ends the command with that problem, where a plain "holds no
  // credential" would mislead. Damage to other kinds is only warned about below.
  for (const gaiax::DamagedFile& d : wallet->damaged) {
    if (d.kind == kind) {
      return errors::Fail(d.problem);
    }
  }
  WarnDamaged(*wallet);
  const gaiax::Credential* shown_cred = nullptr;
  // creds has one place for each kind, which is enough for a membership while wallet->memberships
  // is empty. Once that is filled, or a registry is named, the choice goes by registry, and
  // without a name the command lists the issuers instead of picking one.
  if (kind == gaiax::Kind::kMembership && (!registry.empty() || !wallet->memberships.empty())) {
    if (registry.empty()) {
      std::vector<std::string> registries;
      for (const gaiax::Credential& c : wallet->Held()) {
        if (c.kind == gaiax::Kind::kMembership) {
          registries.push_back(c.issuer);
        }
      }
      return errors::Failf("%s holds memberships of several registries (%s); pass --registry <did>",
                           wallet->holder, text::Join(registries, ", "));
    }
    shown_cred = wallet->Membership(registry);
    if (shown_cred == nullptr) {
      return errors::Failf("%s holds no membership of %s", wallet->holder, registry);
    }
  } else if (auto it = wallet->creds.find(kind); it != wallet->creds.end()) {
    shown_cred = &it->second;
  }
  if (shown_cred == nullptr) {
    return errors::Failf("%s holds no %s credential", wallet->holder, gaiax::String(kind));
  }
  // The parsed parts are shown, not the signed token. Sorted keys keep the output the same from
  // run to run.
  json::Value shown = json::Value::MakeObject({{"claims", shown_cred->payload}, {"header", shown_cred->header}});
  std::cout << json::Write(shown, {.indent = true, .escape_html = true, .sort_keys = true}) << "\n";
  return {};
}

std::optional<std::string> RegistryDIDOf(std::string_view base) {
  auto url = http::ParseUrl(base);
  const std::size_t authority = base.find("://");
  // A host in brackets is an IPv6 literal; its colons would read as separators in a DID.
  if (!url || url->scheme != "https" || url->host.empty() || url->host.starts_with('[') ||
      authority == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rest = base.substr(authority + 3);
  const std::size_t slash = rest.find('/');
  const std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
  // A path segment of a DID holds no ":" (it would part the segment) and nothing a URL gives another
  // meaning to.
  if (std::ranges::any_of(path, [](char c) {
        return std::string_view("?#:@ ").contains(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
      })) {
    return std::nullopt;
  }
  std::string did = "did:web:" + url->host;
  std::string address = "https://" + url->host;
  if (url->port != 443) {
    did += text::Sprintf("%%3A%d", url->port);
    address += text::Sprintf(":%d", url->port);
  }
  if (!path.empty()) {
    did += ":" + text::ReplaceAll(path, "/", ":");
    address += "/" + std::string(path);
  }
  // The DID leads back to the address asked, or it is none of its.
  config::TrustRegistryRef ref;
  ref.did = did;
  // The comparison is with the address rebuilt from the parsed parts, in step with the DID; a
  // change to how one is built needs the same change in the other.
  if (ref.ResolveEndpoint() != address) {
    return std::nullopt;
  }
  return did;
}

// Runs the same import as CmdImport on tokens already in memory, but asks Import to take
// memberships issued by this registry alone. What a registry hands out is thus not a way to add
// other kinds of credential, or those of another issuer.
errors::Status CmdImportTokens(const std::map<std::string, std::string>& tokens, std::string_view holder,
                               std::string_view registry) {
  const gaiax::Context ctx = gaiax::Context::WithTimeout(kWalletImportTimeout);
  gaiax::ImportResult result =
      gaiax::Import(gaiax::Root(), tokens, holder, Resolver(kWalletResolverTimeout, ctx.deadline), Now(), ctx,
                    {.only = gaiax::Kind::kMembership, .issuer = std::string(registry)});
  for (const gaiax::Outcome& o : result.outcomes) {
    if (o.stored) {
      // What a stored membership took the place of is said: the one of the same registry, from its date.
      const std::string kept = o.note.empty() ? "kept" : "kept, " + o.note;
      std::cout << console::SprintfBlanked("  ✓ %s %s\n", Safe(o.source), Safe(kept));
    } else {
      std::cout << console::SprintfBlanked("  ✗ %s not kept: %s\n", Safe(o.source), Safe(o.note));
    }
  }
  return Imported(result);
}

// FetchHolder is the organisation whose membership a fetch collects: `holder` when given, else the one
// whose wallet is here. A registry never decides whose wallet is written.
errors::Result<std::string> FetchHolder(std::string_view holder) {
  if (!holder.empty()) {
    return std::string(holder);
  }
  auto wallets = gaiax::List(gaiax::Root());
  if (!wallets) {
    return std::unexpected(std::move(wallets.error()));
  }
  std::vector<std::string> holders;
  for (const gaiax::Wallet& w : *wallets) {
    // A wallet whose holder is unknown cannot be the target and is not counted: one known and one
    // unknown holder still give the known one.
    if (!w.holder.empty()) {
      holders.push_back(w.holder);
    }
  }
  if (holders.empty()) {
    return errors::Failf("no Gaia-X wallet in %s to keep the membership in; pass --holder <organisation DID>",
                         gaiax::Root());
  }
  if (holders.size() > 1) {
    return errors::Failf("you hold several wallets; pass --holder (%s)", text::Join(holders, ", "));
  }
  return std::move(holders.front());
}

// Asks the registry how an application stands and, once it is approved, imports the membership
// that comes with the answer. An application that is still open is a success with a message, while
// a rejected one is an error.
errors::Status CmdFetchMembership(std::string_view registry_url, std::string_view application_id,
                                  std::string_view holder) {
  const std::string_view base = text::TrimTrailingSlashes(registry_url);
  auto url = http::ParseUrl(base);
  if (!url || url->scheme != "https" || url->host.empty()) {
    return errors::Fail("registry URL must be https://…");
  }
  // An id of blanks alone is refused here; any other id goes into the path percent-encoded, as it
  // was typed.
  if (text::TrimSpace(application_id).empty()) {
    return errors::Fail("the application id is empty");
  }
  const std::string status_url =
      std::string(base) + "/api/v1/applications/" + http::PercentEncode(application_id) + "/status";
  http::Request request;
  request.timeout = kStatusTimeout;
  request.max_body_bytes = kMaxStatusBytes;
  auto response = http::Get(status_url, request);
  if (!response) {
    return std::unexpected(std::move(response.error()));
  }
  // Comes before the size check, so a large error page is still reported by its HTTP status.
  if (response->status != 200) {
    // A page of HTML or whatever else came is shown by a short excerpt (main makes it terminal-safe).
    return errors::Failf("%s: HTTP %d %s", status_url, response->status, gaiax::ErrorMessage(response->body));
  }
  // A body cut at the limit would fail to decode with a confusing message, so the size is named
  // instead.
  if (response->truncated) {
    return errors::Failf("unexpected answer from the registry: larger than %d MiB", kMaxStatusBytes >> 20);
  }
  auto answer = json::DecodeText<StatusAnswer>(response->body);
  if (!answer) {
    return errors::FailWrap(std::move(answer.error()), "unexpected answer from the registry");
  }
  if (answer->status == "rejected") {
    return errors::Failf("the application was rejected: %s", answer->reason);
  }
  // An approval without a credential falls through to the last message and can be asked about
  // again later.
  if (answer->status == "approved" && !answer->membership_credential.empty()) {
    auto whose = FetchHolder(holder);
    if (!whose) {
      return std::unexpected(std::move(whose.error()));
    }
    // The issuer to expect comes from the address that was asked, not from the token received, so
    // the answer cannot name its own issuer. Without a DID for that address nothing is imported.
    const std::optional<std::string> registry = RegistryDIDOf(base);
    if (!registry) {
      return errors::Failf("%s is the address of no did:web registry; its membership cannot be told from another's",
                           base);
    }
    return CmdImportTokens({{"membership (" + std::string(application_id) + ")", answer->membership_credential}},
                           *whose, *registry);
  }
  std::cout << console::SprintfBlanked("Application is %s; nothing to collect yet.\n", Safe(answer->status));
  return {};
}

int WalletImport(int argc, char** argv) {
  flag::Set flags("import");
  // The flag calls return references to values that parsing fills in, so holder must not be read
  // before ParseFlags has returned.
  std::string& holder = flags.String("holder", "", "organisation DID (default: taken from the LegalPerson or membership)");
  if (auto status = ParseFlags(flags, argc, argv)) {
    return *status;
  }
  return Finish(CmdImport(flags.Args(), holder));
}

int WalletList(int argc, char** argv) {
  flag::Set flags("list");
  std::string& holder = flags.String("holder", "", "only this organisation");
  bool& offline = flags.Bool("offline", false, "don't ask the registry for the membership status");
  if (auto status = ParseFlags(flags, argc, argv)) {
    return *status;
  }
  std::string who = holder;
  // A single argument serves as the holder, as in "wallet list org.example.test"; --holder wins
  // when both are given.
  if (who.empty() && flags.NArg() == 1) {
    who = flags.Arg(0);
  }
  return Finish(CmdList(who, offline));
}

int WalletShow(int argc, char** argv) {
  flag::Set flags("show");
  std::string& holder = flags.String("holder", "", "organisation DID (needed when you hold more than one wallet)");
  std::string& registry =
      flags.String("registry", "", "of a membership: the registry DID that issued it (needed when you hold several)");
  if (auto status = ParseFlags(flags, argc, argv)) {
    return *status;
  }
  // Exactly one name is taken. Whether it is a known one is decided in CmdShow, before any wallet
  // is opened.
  if (flags.NArg() != 1) {
    return Finish(errors::Fail("say which credential: lrn, legal-person, terms, compliance or membership"));
  }
  return Finish(CmdShow(flags.Arg(0), holder, registry));
}

int WalletFetchMembership(int argc, char** argv) {
  flag::Set flags("fetch-membership");
  std::string& holder =
      flags.String("holder", "", "organisation DID whose membership this is (default: the one whose wallet is here)");
  if (auto status = ParseFlags(flags, argc, argv)) {
    return *status;
  }
  // Both arguments are required and their order matters: the registry address first, then the
  // application id.
  if (flags.NArg() != 2) {
    return Finish(errors::Fail("usage: quorvane-gaiax wallet fetch-membership <registry-url> <application-id>"));
  }
  return Finish(CmdFetchMembership(flags.Arg(0), flags.Arg(1), holder));
}

}  // namespace quorvane::gaiaxcli
