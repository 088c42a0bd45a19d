/*
 * Runs one certificate order from account to finished chain over a single acme::Client. The
 * sequence matters: Discover fills the URLs that Register and NewOrder post to, and Register
 * stores the account URL that identifies later requests. Authorizations are settled one after
 * another through the solver, and only then is the order awaited, finalized and downloaded. The
 * first failure ends the run.
 */
#include "internal/gaiax/acme.h"

#include "build_settings.h"
#include "internal/gaiax/acme_client.h"
#include "internal/gaiax/keys.h"
#include "platform/text/format.h"

namespace quorvane::gaiax {

errors::Result<std::string> ObtainCertificate(const Context& ctx, std::string_view domain, const EVP_PKEY* cert_key,
                                              const EVP_PKEY* account_key, std::string_view directory_url,
                                              std::string_view email, const TermsCallback& agree, DNSSolver& solver,
                                              const ProgressFunc& progress, const ObtainOptions& options) {
  // Calling an empty std::function throws, so a missing callback becomes one that does nothing.
  const ProgressFunc report = progress ? progress : [](std::string_view) {};
  acme::ClientOptions client_options{.ca_file = options.ca_file,
                                     .poll_interval = options.poll_interval,
                                     .request_timeout = options.request_timeout};
  if (options.waiting) {
    // Capturing `options` by reference is enough because the client lives no longer than this
    // call.
    client_options.waiting = [&options](std::string_view awaited) {
      options.waiting("waiting for Let's Encrypt: " + std::string(awaited));
    };
  }
  acme::Client client(ctx, account_key,
                      std::string(directory_url.empty() ? build::kACMEDirectory : directory_url),
                      std::move(client_options));

  auto registered = client.Discover();
  if (registered) {
    // The callback is asked only when the directory names terms; without a callback or terms, the
    // account request carries no agreement.
    const std::string& terms = client.directory().terms_of_service;
    registered = client.Register(email, agree && !terms.empty() && agree(terms));
  }
  if (!registered) {
    return errors::FailWrap(std::move(registered.error()), "ACME account");
  }
  auto order = client.NewOrder(domain);
  if (!order) {
    return errors::FailWrap(std::move(order.error()), "ACME order");
  }

  for (const std::string& url : order->authorizations) {
    auto authorization = client.GetAuthorization(url);
    if (!authorization) {
      return std::unexpected(std::move(authorization.error()));
    }
    if (authorization->status == "valid") {
      continue;  // the CA remembers an earlier validation
    }
    const acme::Challenge* challenge = nullptr;
    for (const acme::Challenge& c : authorization->challenges) {
      if (c.type == "dns-01") {
        challenge = &c;
      }
    }
    if (challenge == nullptr) {
      return errors::Failf("the CA offered no dns-01 challenge for %s", domain);
    }
    auto value = client.DNS01Value(*challenge);
    if (!value) {
      return std::unexpected(std::move(value.error()));
    }
    // Built from `domain`, so "example.org" gives "_acme-challenge.example.org". CleanUp needs
    // this same name and value to find what Present made.
    const std::string record = "_acme-challenge." + std::string(domain);
    if (auto presented = solver.Present(ctx, record, *value); !presented) {
      return std::unexpected(std::move(presented.error()));
    }
    report("DNS challenge answered; Let's Encrypt is checking it");
    if (auto accepted = client.Accept(*challenge); !accepted) {
      (void)solver.CleanUp(ctx, record, *value);
      return errors::FailWrap(std::move(accepted.error()), "ACME accept");
    }
    auto validated = client.WaitAuthorization(url);
    (void)solver.CleanUp(ctx, record, *value);
    if (!validated) {
      return errors::FailWrap(std::move(validated.error()), text::Sprintf("Let's Encrypt did not validate %s", record));
    }
  }

  // With false, "ready" is enough to go on: the authorizations are settled but nothing has been
  // issued yet.
  auto ready = client.WaitOrder(order->url, false);
  if (!ready) {
    return errors::FailWrap(std::move(ready.error()), "ACME order");
  }
  auto csr = acme::CertificateRequest(cert_key, domain);
  if (!csr) {
    return std::unexpected(std::move(csr.error()));
  }
  // The lambda gathers three steps that can fail, so that one place below adds the "ACME finalize"
  // prefix.
  auto pem = [&]() -> errors::Result<std::string> {
    auto finalized = client.Finalize(*ready, *csr);
    if (!finalized) {
      return std::unexpected(std::move(finalized.error()));
    }
    // The authority may still be issuing when it answers Finalize. The certificate URL is then
    // missing, and the order is polled until it is "valid".
    if (finalized->status != "valid" || finalized->certificate.empty()) {
      auto valid = client.WaitOrder(order->url, true);
      if (!valid) {
        return std::unexpected(std::move(valid.error()));
      }
      finalized = std::move(*valid);
    }
    return client.FetchCertificate(finalized->certificate);
  }();
  if (!pem) {
    return errors::FailWrap(std::move(pem.error()), "ACME finalize");
  }
  if (options.roots.empty()) {
    return ChainWithRoot(CertificatesOf(*pem));
  }
  return ChainWithRoot(CertificatesOf(*pem), options.roots);
}

}  // namespace quorvane::gaiax
