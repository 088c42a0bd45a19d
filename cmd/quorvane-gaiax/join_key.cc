// Step 1 of join: the Gaia-X key #gx, its certificate and their publication.
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "build_settings.h"
#include "cmd/quorvane-gaiax/cli.h"
#include "cmd/quorvane-gaiax/join.h"
#include "cmd/quorvane-gaiax/prompts.h"
#include "internal/gaiax/acme.h"
#include "internal/gaiax/credential.h"
#include "internal/gaiax/dns01.h"
#include "internal/gaiax/keys.h"
#include "internal/gaiax/sign.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::gaiaxcli {
namespace {

namespace fs = std::filesystem;

// Bounds the whole certificate order, since ObtainCert puts it on the one context it passes down;
// RequestTimeout bounds a single request inside that order.
constexpr std::chrono::minutes kACMEDeadline{45};
// WaitPublished sleeps kPublishPause after each try that fails, the last one too: 12 × 5 s is a
// minute of waiting, plus the time the resolutions take.
constexpr int kPublishTries = 12;
constexpr std::chrono::seconds kPublishPause{5};

// A variable that is set but empty counts as unset. The name is copied into a string because
// getenv needs a terminating NUL, which a string_view does not promise.
std::optional<std::string> Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr && *v != '\0' ? std::optional<std::string>(v) : std::nullopt;
}


// Resolvers are the DNS-01 step's resolvers: QUORVANE_ACME_DNS_RESOLVERS (comma-separated host:port), else
// the two public defaults.
std::vector<std::string> Resolvers() {
  std::vector<std::string> out;
  if (auto listed = Env(kACMEResolversVariable)) {
    std::string_view rest = *listed;
    // Takes one entry off the front on each pass and skips blank ones: "a:53, ,b:53" gives a:53
    // and b:53.
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view one = text::TrimSpace(rest.substr(0, comma));
      if (!one.empty()) {
        out.emplace_back(one);
      }
      // With no comma left the rest must be emptied by hand: npos + 1 wraps to 0, so substr would
      // return the same text again and the loop would not end.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return out;  // empty: the solver's defaults
}

// RequestTimeout is the time-out of each ACME request: QUORVANE_ACME_REQUEST_TIMEOUT (whole seconds, more
// than 0), else the client's own.
std::chrono::milliseconds RequestTimeout() {
  if (auto given = Env(kACMERequestTimeoutVariable)) {
    long long seconds = 0;
    const auto [end, ec] = std::from_chars(given->data(), given->data() + given->size(), seconds);
    // The whole text must be a number: "30s" stops at the s and is refused. The range is 1 to
    // 3600, so "0" and "3601" fall through to the default without a message.
    if (ec == std::errc() && end == given->data() + given->size() && seconds > 0 && seconds <= 3600) {
      return std::chrono::seconds(seconds);
    }
  }
  return gaiax::acme::kDefaultRequestTimeout;
}

// Returns the chain as the authority sent it and neither judges nor stores it; StepKey does both.
// The account key has its own file beside the #gx key, so later orders for this DID load the same
// one.
errors::Result<std::string> ObtainCert(const JoinRun& run, const fs::path& key_dir) {
  auto account = gaiax::LoadOrCreateKey(key_dir / gaiax::kACMEAccountKeyFile);
  if (!account) {
    return std::unexpected(std::move(account.error()));
  }
  const gaiax::Context ctx = gaiax::Context::WithTimeout(kACMEDeadline);
  std::string directory = std::string(run.flags.acme_staging ? build::kACMEStagingDirectory : build::kACMEDirectory);
  // The variable wins over both built-in directories, and so over the staging flag.
  if (auto override_directory = Env(kACMEDirectoryVariable)) {
    directory = *override_directory;
  }
  gaiax::ManualDNSSolver solver;
  solver.out = &std::cout;
  solver.in = &Input();
  solver.resolvers = Resolvers();
  // With the flag set, the callback answers yes without asking, because || stops before Confirm.
  // The flag is copied so that the callback holds a value and no reference to run.
  const bool agree_tos = run.flags.agree_tos;
  gaiax::TermsCallback agree = [agree_tos](std::string_view url) {
    // The address is the authority's text: it reaches the terminal through the console surface.
    return agree_tos ||
           Confirm("    Let's Encrypt issues the certificate under its subscriber agreement:\n    " + Safe(url) +
                   "\n    Accept it?");
  };
  gaiax::ObtainOptions options{.request_timeout = RequestTimeout(),
                               .waiting = [](std::string_view text) { Note(Safe(text)); }};
  return gaiax::ObtainCertificate(ctx, run.domain, run.gx_key.get(), account->key.get(), directory, run.settings.email,
                                  agree, solver, [](std::string_view text) { Ok(text); }, options);
}

// Shown tells whether a DID document lists `did`#gx with the JWK x value `x`.
bool Shown(const json::Value& document, std::string_view did, std::string_view x) {
  const json::Value* methods = document.Find("verificationMethod");
  // A document without a usable list is simply one that does not show the key, so WaitPublished
  // tries again.
  if (methods == nullptr || !methods->is_array()) {
    return false;
  }
  const std::string id = std::string(did) + "#gx";
  for (const json::Value& m : methods->items()) {
    const json::Value* jwk = m.Find("publicKeyJwk");
    if (m.StringAt("id") == id && jwk != nullptr && jwk->is_object()) {
      // A mismatch does not end the search: a later entry with the same id may still carry the new
      // key.
      if (const json::Value* mx = jwk->Find("x"); mx != nullptr && mx->is_string() && mx->text() == x) {
        return true;
      }
    }
  }
  return false;
}

// Polls until the DID document, resolved as others would resolve it, carries the key that StepKey
// has just published. A resolution that fails counts as "not yet" and uses up a try.
errors::Status WaitPublished(const JoinRun& run) {
  // Copied into a string because the JSON value it is read from is a temporary that ends with this
  // statement.
  const std::string x(gaiax::PublicJWK(run.gx_key.get()).value_or(json::Value()).StringAt("x"));
  gaiax::Resolver resolve = Resolver(kWalletResolverTimeout);
  for (int i = 0; i < kPublishTries; ++i) {
    if (auto document = resolve(run.did); document && Shown(*document, run.did, x)) {
      return {};
    }
    std::this_thread::sleep_for(kPublishPause);
  }
  return errors::Failf("the published DID document of %s does not show the new #gx key yet; run join again in a minute",
                       run.did);
}

}  // namespace

// Loads or creates the #gx key, settles on a certificate chain for it, stores the chain, publishes
// both and waits until the key is visible. The key must come first: run.gx_key is what the chain
// is checked against, what an order certifies and what WaitPublished looks for.
errors::Status StepKey(JoinRun& run) {
  std::cout << "\n1 · Gaia-X key\n";
  auto key_dir = gaiax::KeyDir(run.did);
  if (!key_dir) {
    return std::unexpected(std::move(key_dir.error()));
  }
  auto key = gaiax::LoadOrCreateKey(*key_dir / gaiax::kGXKeyFile);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  run.gx_key = std::move(key->key);
  Ok(key->created ? "P-256 key #gx created in your Quorvane key store (it never leaves this machine)"
                  : "key #gx found in your Quorvane key store");

  const fs::path chain_path = *key_dir / gaiax::kChainFile;
  const bool given = !run.flags.cert.empty();
  // A chain that cannot be read is treated as none, which leads to an order unless --cert is
  // given.
  std::string chain = ReadFileText(chain_path).value_or("");
  if (given) {
    auto read = ReadFileText(run.flags.cert);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    chain = std::move(*read);
  }
  gaiax::ChainCheck check = gaiax::ChainStatus(chain, run.gx_key.get(), run.domain, run.now);
  // The order of the branches matters: a given certificate that is not kept ends in an error and
  // never falls through to an order.
  if (!chain.empty() && KeepCertificate(check.usable, given, run.flags.renew, check.not_after, run.now)) {
    Ok("certificate for " + run.domain + " valid until " + gaiax::DateText(check.not_after));
  } else if (given) {
    return errors::Failf("%s: the certificate %s", run.flags.cert, check.problem.empty() ? "no certificate" : check.problem);
  } else {
    // Said only when the stored chain is unusable; one that is merely due for renewal is replaced
    // without this note.
    if (!chain.empty() && !check.usable) {
      Note("the stored certificate " + check.problem + "; asking Let's Encrypt for a new one");
    }
    auto obtained = ObtainCert(run, *key_dir);
    if (!obtained) {
      return std::unexpected(std::move(obtained.error()));
    }
    // What the authority sent is judged as a stored chain is: one that is not usable for #gx and this
    // domain now is neither kept nor published.
    check = gaiax::ChainStatus(*obtained, run.gx_key.get(), run.domain, Now());
    if (!check.usable) {
      return errors::Failf("the new certificate from Let's Encrypt %s; it was neither stored nor published",
                           check.problem);
    }
    chain = std::move(*obtained);
    Ok("certificate for " + run.domain + " from Let's Encrypt (DNS-01), valid until " + gaiax::DateText(check.not_after));
  }
  // Stored before it is published, so that a failed publication does not cost the certificate: the
  // next run finds the chain on disk. This also makes a chain given with --cert the stored one.
  if (auto written = gaiax::SaveChain(*key_dir, chain); !written) {
    return written;
  }
  // Done on every run that gets this far, also when key and certificate were both kept.
  if (auto published = run.api.PublishGX(run.gx_key.get(), chain); !published) {
    return published;
  }
  Ok("published #gx in https://" + run.domain + "/.well-known/did.json and the chain at /.well-known/gaia-x/");
  return WaitPublished(run);
}

}  // namespace quorvane::gaiaxcli
