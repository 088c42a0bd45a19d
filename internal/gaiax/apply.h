// A Gaia-X trust registry's application interface: a challenge, the application (a presentation of the
// organisation's credentials signed for that challenge), and the application's status, which carries the
// membership credential once granted. Replies are read leniently: unknown members are ignored, missing
// ones stay empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/errors/errors.h"
#include "internal/gaiax/exchange.h"
#include "internal/gaiax/sign.h"
#include "platform/json/binding.h"
#include "platform/text/time.h"

namespace quorvane::gaiax {

inline constexpr std::chrono::minutes kApplicationValidity{10};

struct Check {
  std::string name;
  bool ok = false;
  std::string detail;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("name", &Check::name), json::Field("ok", &Check::ok),
                      json::Field("detail", &Check::detail)};
  }
};

// Assessment is the officer's verdict on one rulebook criterion.
struct Assessment {
  std::string id;
  std::string title;
  std::string method;
  bool required = false;
  std::optional<bool> met;  // none: not assessed (the member missing or null)
  std::string evidence;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("id", &Assessment::id),         json::Field("title", &Assessment::title),
                      json::Field("method", &Assessment::method), json::Field("required", &Assessment::required),
                      json::Field("met", &Assessment::met),       json::Field("evidence", &Assessment::evidence)};
  }
};

struct EvidenceRequest {
  std::string message;
  std::string officer;
  std::string at;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("message", &EvidenceRequest::message),
                      json::Field("officer", &EvidenceRequest::officer), json::Field("at", &EvidenceRequest::at)};
  }
};

struct Application {
  std::string id;
  std::string status;
  bool checks_passed = false;
  std::vector<Check> checks;
  std::string membership;  // the membership credential, a compact token
  std::string reason;
  std::string detail;
  std::string rulebook_version;
  std::vector<Assessment> criteria;
  std::optional<EvidenceRequest> evidence_request;

  static constexpr auto JsonFields() {
    return std::tuple{
        json::Field("id", &Application::id),
        json::Field("status", &Application::status),
        json::Field("checks_passed", &Application::checks_passed),
        json::Field("checks", &Application::checks),
        json::Field("membership_credential", &Application::membership),
        json::Field("reason", &Application::reason),
        json::Field("detail", &Application::detail),
        json::Field("rulebook_version", &Application::rulebook_version),
        json::Field("criteria", &Application::criteria),
        json::Field("evidence_request", &Application::evidence_request),
    };
  }
};

struct Rulebook;

struct Registry {
  std::string base_url;  // the registry's endpoint; the paths below are appended to it
  HttpClient http;       // zero time-out: DoHTTP's own 60 s

  // Apply fetches a challenge and submits the tokens in a presentation signed for it. An answer that names
  // an application or lists checks is returned whatever its status (a refusal with failed checks is an
  // answer too). Failures: "registry: %w", "the registry gave no challenge (HTTP %d): %s", "unexpected
  // challenge from the registry", the signer's failure, "the registry refused the application (HTTP %d): %s".
  errors::Result<Application> Apply(std::string_view did, const Signer& signer, const std::vector<std::string>& tokens,
                                    const text::Time& now) const;
  // Status reads an application's state. Failures: the transport's, the reading's, "HTTP %d: %s".
  errors::Result<Application> Status(std::string_view id) const;
  // GetRulebook gives the registry's rulebook, none when it publishes none (404). Failures: the transport's,
  // "rulebook: %w", "rulebook: HTTP %d %s".
  errors::Result<std::optional<Rulebook>> GetRulebook() const;

 private:
  const HttpClient* Client() const { return http.timeout.count() > 0 ? &http : nullptr; }
};

}  // namespace quorvane::gaiax
