// Feeds the Gaia-X tool's readers of service answers anything as a reply: the first byte picks the status,
// the rest is the body, read as each ACME answer (directory, order, authorization, problem, Retry-After from
// its first line, the certificate chain completed with a root and checked as a stored one is) and as each
// clearing-house answer (the Notary's token and record, the Compliance credential). What a reader accepts
// holds what it promises; a refusal always says something.
#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/gaiax/acme_client.h"
#include "internal/gaiax/claim.h"
#include "internal/gaiax/credential.h"
#include "internal/gaiax/exchange.h"
#include "internal/gaiax/keys.h"
#include "platform/json/reader.h"
#include "platform/text/strings.h"
#include "test/fuzz/require.h"

namespace {

using namespace quorvane;

constexpr int kStatuses[] = {200, 201, 400, 403, 404, 429, 500, 503, 302, 204, 0};

// Key is the certificate key a chain is checked against: made once, the same for every input.
const EVP_PKEY* Key() {
  static const crypto::PKey key(EVP_EC_gen("P-256"));
  return key.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const int status = kStatuses[data[0] % std::size(kStatuses)];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  // ACME.
  http::Response response;
  response.status = status;
  response.body = body;
  response.headers.push_back({"Retry-After", body.substr(0, body.find('\n'))});
  auto parsed = json::Parse(body);
  const json::Value answer = parsed ? *parsed : json::Value();
  if (auto directory = gaiax::acme::ReadDirectory(answer, "https://acme.example/directory")) {
    FUZZ_REQUIRE(!directory->new_nonce.empty() && !directory->new_account.empty() && !directory->new_order.empty());
  }
  const gaiax::acme::Order order = gaiax::acme::ReadOrder("https://acme.example/order/1", answer);
  FUZZ_REQUIRE(order.url == "https://acme.example/order/1");
  (void)gaiax::acme::ReadAuthorization(answer);
  const errors::Error problem = gaiax::acme::ProblemError(response, answer);
  const auto* found = errors::Find<gaiax::acme::Problem>(problem);
  FUZZ_REQUIRE(found != nullptr && found->status == status);
  FUZZ_REQUIRE(problem.Text().starts_with("HTTP "));
  if (auto pause = gaiax::acme::RetryAfter(response)) {
    FUZZ_REQUIRE(pause->count() >= 0 && pause->count() <= 60);
  }
  const std::vector<std::vector<std::uint8_t>> certificates = gaiax::CertificatesOf(body);
  if (auto chain = gaiax::ChainWithRoot(certificates)) {
    FUZZ_REQUIRE(gaiax::CertificatesOf(*chain).size() >= certificates.size());
    const gaiax::ChainCheck check = gaiax::ChainStatus(*chain, Key(), "example.org", text::Time::FromUnix(1767225600));
    FUZZ_REQUIRE(check.usable == check.problem.empty());
  } else {
    FUZZ_REQUIRE(!chain.error().Text().empty());
  }

  // The clearing house.
  const gaiax::HttpReply reply{status, body};
  if (auto lrn = gaiax::ReadNotaryReply(reply, "CA-123")) {
    FUZZ_REQUIRE(status == 200);
    (void)gaiax::Parse(*lrn);
  } else {
    FUZZ_REQUIRE(!lrn.error().Text().empty());
  }
  if (auto compliance = gaiax::ReadComplianceReply(reply)) {
    FUZZ_REQUIRE(std::ranges::count(*compliance, '.') == 2);
    if (auto cred = gaiax::Parse(*compliance)) {
      (void)cred->Summary();
    }
  }
  if (auto record = gaiax::ReadRecordReply(reply, "CA-123")) {
    FUZZ_REQUIRE(status == 200);
    (void)record->Name();
    (void)record->Place();
    (void)record->MatchingName("Widgets Ltd.");
    (void)record->MatchingFormerName("Widgets Ltd.");
  }
  FUZZ_REQUIRE(!gaiax::ErrorMessage(body).empty() || text::TrimSpace(body).empty());
  return 0;
}
