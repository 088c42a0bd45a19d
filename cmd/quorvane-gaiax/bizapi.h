// The enrolment service's Gaia-X endpoints: the #gx key with its certificate chain goes into the
// organisation's did.json and /.well-known/gaia-x/, the public copies of its credentials beside it.
//
// The business's API token is a credential: it goes only over https, never to another origin after a
// redirect (platform/http), and no line or error shows it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/crypto/openssl.h"
#include "platform/errors/errors.h"
#include "internal/gaiax/wallet.h"

namespace quorvane::gaiaxcli {

inline constexpr std::string_view kAPIURLVariable = "QUORVANE_API_URL";

struct BizAPI {
  std::string base;   // without trailing "/"
  std::string uuid;   // the business's customer id
  std::string token;  // its API token
  std::chrono::seconds timeout{30};

  // PublishGX puts the #gx key and its chain. Failures: the URL parser's, "publish #gx: %w", "publish #gx
  // refused (HTTP %d): %v".
  errors::Status PublishGX(const EVP_PKEY* key, std::string_view chain_pem) const;
  // PublishCredentials uploads the public copies of the wallet's claim that are not online as held at
  // https://<domain>/.well-known/gaia-x/, each named by its kind ("lrn.json", "legal-person.json",
  // "terms-and-conditions.json", "compliance.json"), never by what a credential says; it gives the number
  // uploaded. Failures: the URL parser's, "publish credentials: %w", "publish credentials refused (HTTP %d):
  // %v".
  errors::Result<int> PublishCredentials(const gaiax::Wallet& wallet, std::string_view domain) const;
};

// BusinessAPI is the client of the identity's enrolment service: its apiUrl, else the service of the
// environment its token names; QUORVANE_API_URL replaces either.
BizAPI BusinessAPI(const config::Identity& identity);

// FetchText GETs `url` (15 s, at most 1 MiB); a status other than 200 fails with "HTTP %d".
errors::Result<std::string> FetchText(std::string_view url);

}  // namespace quorvane::gaiaxcli
