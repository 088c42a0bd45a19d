// The certificate that ties the Gaia-X key to the organisation's domain, from an ACME authority with a
// DNS-01 challenge.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/openssl.h"
#include "platform/errors/errors.h"
#include "internal/gaiax/acme_client.h"
#include "internal/gaiax/context.h"
#include "internal/gaiax/dns01.h"

namespace quorvane::gaiax {

// TermsCallback is asked whether the account agrees to the authority's terms at `url`.
using TermsCallback = std::function<bool(std::string_view url)>;
// ProgressFunc is told each step that went well.
using ProgressFunc = std::function<void(std::string_view text)>;

struct ObtainOptions {
  std::string ca_file;                  // trusted CAs of the ACME server in place of the system's (tests)
  std::vector<std::string_view> roots;  // to complete the chain with; empty: BuiltInRoots
  std::chrono::milliseconds poll_interval{1000};
  std::chrono::milliseconds request_timeout = acme::kDefaultRequestTimeout;  // of each request
  // Told what a poll waits for, in the authority's words ("waiting for Let's Encrypt: the order is
  // processing"); may be none.
  ProgressFunc waiting;
};

// ObtainCertificate orders a certificate for `domain` and the key `cert_key` from the ACME directory
// (empty: the production default) with the account key `account_key` (P-256, not the certificate key),
// answering each pending authorization through `solver`, and gives the chain as PEM, completed with its
// root. Failures: "ACME account: %w", "ACME order: %w", "the CA offered no dns-01 challenge for %s",
// "ACME accept: %w", "Let's Encrypt did not validate %s: %w", "ACME finalize: %w", and those of the
// authorization fetch, the solver and the certificate request as they are. Once a record was presented,
// the solver's CleanUp follows whatever happens next. The texts passed to `agree` and `options.waiting`
// hold what the authority sent: show them through the console surface.
errors::Result<std::string> ObtainCertificate(const Context& ctx, std::string_view domain, const EVP_PKEY* cert_key,
                                              const EVP_PKEY* account_key, std::string_view directory_url,
                                              std::string_view email, const TermsCallback& agree, DNSSolver& solver,
                                              const ProgressFunc& progress, const ObtainOptions& options = {});

}  // namespace quorvane::gaiax
