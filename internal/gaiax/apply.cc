/*
 * Runs the exchanges with a registry. Apply makes two POSTs: the first brings a nonce and an
 * audience, which go into the presentation before it is signed, and the second carries the signed
 * token. Status and GetRulebook are single GETs that need no earlier Apply. The methods are const
 * and keep nothing between calls, so the caller has to hold on to an application's id. A transport
 * failure, where there is no reply at all, is handled apart from a reply with an unwanted status.
 */
#include "internal/gaiax/apply.h"

#include "internal/gaiax/claim.h"
#include "internal/gaiax/rulebook.h"
#include "platform/http/url.h"
#include "platform/json/reader.h"

namespace quorvane::gaiax {
namespace {

struct Challenge {
  std::string nonce;
  std::string audience;
  std::string governance_framework;

  static constexpr auto JsonFields() {
    return std::tuple{json::Field("nonce", &Challenge::nonce), json::Field("audience", &Challenge::audience),
                      json::Field("governance_framework", &Challenge::governance_framework)};
  }
};

}  // namespace

errors::Result<Application> Registry::Apply(std::string_view did, const Signer& signer,
                                            const std::vector<std::string>& tokens, const text::Time& now) const {
  auto answer = DoHTTP(Client(), "POST", base_url + "/api/v1/applications/challenge", std::nullopt, "", "");
  if (!answer) {
    return errors::FailWrap(std::move(answer.error()), "registry");
  }
  if (answer->status != 200) {
    return errors::Failf("the registry gave no challenge (HTTP %d): %s", answer->status, ErrorMessage(answer->body));
  }
  auto challenge = json::DecodeText<Challenge>(answer->body);
  // Absent members decode to empty strings, so the empty tests also catch a challenge that lacks a
  // member.
  if (!challenge || challenge->nonce.empty() || challenge->audience.empty()) {
    return errors::Fail("unexpected challenge from the registry");
  }

  json::Value vp = Presentation(did, tokens, now, kApplicationValidity);
  // Both claims must be in the payload before SignJWT, because the signature covers them and ties
  // the token to this challenge.
  vp.Set("aud", json::Value::String(challenge->audience));
  vp.Set("nonce", json::Value::String(challenge->nonce));
  auto token = SignJWT(signer, did, "vp+jwt", vp);
  if (!token) {
    return std::unexpected(std::move(token.error()));
  }
  auto submitted = DoHTTP(Client(), "POST", base_url + "/api/v1/applications", *token, "application/vp+jwt", "");
  if (!submitted) {
    return errors::FailWrap(std::move(submitted.error()), "registry");
  }
  // The HTTP status is not consulted here: a 422 that lists checks is returned, while a 201
  // holding only a status falls through to the refusal below.
  if (auto application = json::DecodeText<Application>(submitted->body);
      application && (!application->id.empty() || !application->checks.empty())) {
    return application;
  }
  return errors::Failf("the registry refused the application (HTTP %d): %s", submitted->status,
                       ErrorMessage(submitted->body));
}

errors::Result<Application> Registry::Status(std::string_view id) const {
  // Encoding keeps the id within one path segment: "a/b" is sent as "a%2Fb".
  auto answer = DoHTTP(Client(), "GET", base_url + "/api/v1/applications/" + http::PercentEncode(id) + "/status",
                       std::nullopt, "", "");
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  if (answer->status != 200) {
    return errors::Failf("HTTP %d: %s", answer->status, ErrorMessage(answer->body));
  }
  return json::DecodeText<Application>(answer->body);
}

errors::Result<std::optional<Rulebook>> Registry::GetRulebook() const {
  auto answer = DoHTTP(Client(), "GET", base_url + "/.well-known/rulebook.json", std::nullopt, "", "");
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  // This must precede the general status test, or a registry without a rulebook would count as a
  // failure. Callers check the result first, then the optional inside it.
  if (answer->status == 404) {
    return std::optional<Rulebook>();
  }
  if (answer->status != 200) {
    return errors::Failf("rulebook: HTTP %d %s", answer->status, ErrorMessage(answer->body));
  }
  auto rulebook = json::DecodeText<Rulebook>(answer->body);
  if (!rulebook) {
    return errors::FailWrap(std::move(rulebook.error()), "rulebook");
  }
  return std::optional<Rulebook>(std::move(*rulebook));
}

}  // namespace quorvane::gaiax
