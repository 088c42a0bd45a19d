// RequestTimestamp: one request to one TSA and the checks of its answer, in the order the answer is trusted.
#include "internal/timestamp/exchange.h"
#include "internal/timestamp/transport.h"
#include "platform/http/http.h"
#include "platform/http/url.h"
#include "platform/json/writer.h"
#include "platform/text/strings.h"

namespace quorvane::timestamp {

errors::Result<TimestampProof> RequestTimestamp(const Context& ctx, std::string_view manifest_signature,
                                                std::string_view endpoint, std::chrono::nanoseconds timeout,
                                                std::string_view expected_did, const DIDResolver& resolver,
                                                const HttpClient* client) {
  if (endpoint.empty()) {
    return errors::Fail("tsa: endpoint is required");
  }
  if (manifest_signature.empty()) {
    return errors::Fail("tsa: nothing to timestamp");
  }

  auto nonce = NewNonce();
  if (!nonce) {
    return errors::Fail(std::move(nonce.error()));
  }
  const Request body{ImprintOf(manifest_signature), std::string(kHashAlgorithm), *nonce};

  if (auto url = http::ParseUrl(endpoint); !url) {
    return errors::Fail(errors::Wrapf(std::move(url.error()), "tsa: bad endpoint %q", endpoint));
  }
  http::Request request;
  request.method = "POST";
  request.url = std::string(endpoint);
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"User-Agent", std::string(kSignUserAgent)}};
  request.body = json::WriteCompact(json::Encode(body));
  request.max_body_bytes = kMaxTokenAnswerBytes;  // a longer answer is cut and then fails to parse
  internal::Bound(request, ctx, timeout, client);
  // The hash and nonce go to the authority asked, and the token comes from it: a redirect to another origin
  // fails, naming where it led.
  request.body_stays_at_origin = true;

  auto response = http::Do(request);
  if (!response) {
    return errors::Fail(errors::Wrapf(std::move(response.error()), "tsa: request to %s failed", endpoint));
  }
  if (response->status == 429) {
    return errors::Failf("tsa: %s: %s", endpoint, ErrorText(response->body));
  }
  if (response->status != 200) {
    return errors::Failf("tsa: %s returned %d: %s", endpoint, response->status, ErrorText(response->body));
  }

  auto token = ParseToken(response->body);
  if (!token) {
    return errors::Fail(errors::Wrap(std::move(token.error()), "tsa: response is not a timestamp token"));
  }
  if (token->type != kTokenType) {
    return errors::Failf("tsa: unexpected token type %q", token->type);
  }
  if (token->nonce != body.nonce) {
    return errors::Fail("tsa: token nonce does not match the request (replayed or foreign token)");
  }
  if (!text::EqualFoldASCII(token->message_imprint, body.message_imprint)) {
    return errors::Fail("tsa: token imprint does not match the signature being timestamped");
  }
  if (token->hash_algorithm != kHashAlgorithm) {
    return errors::Failf("tsa: unexpected hash algorithm %q", token->hash_algorithm);
  }
  if (token->time.empty() || token->proof_value.empty() || token->verification_method.empty()) {
    return errors::Fail("tsa: token is missing time, proofValue or verificationMethod");
  }
  if (!expected_did.empty()) {
    auto [did, fragment] = SplitVM(token->verification_method);
    if (did != expected_did) {
      return errors::Failf("tsa: token signed by %q, expected %q", did, expected_did);
    }
  }
  if (resolver) {
    // The DID resolution is bounded by the resolver's own limits, not by this request's time-out.
    if (auto checked = VerifyTimestamp(*token, manifest_signature, resolver); !checked) {
      return errors::Fail(errors::Wrap(std::move(checked.error()),
                                       "tsa: token failed verification against the TSA's published key"));
    }
  }
  return *token;
}

}  // namespace quorvane::timestamp
