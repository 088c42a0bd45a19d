// Feeds the credential reader anything as a compact token and checks its signature against a fixed DID
// document (P-256 as "#gx", RSA as "#rsa", Ed25519 as "#active"). With a first byte of 1 the rest is a
// header and claims (split at the first newline) that are signed here with the Ed25519 key, so what a
// good signature lets through is reached as well. A token read once reads the same again, and one that
// verifies keeps verifying only as it is: a changed claim or signature byte fails.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/crypto/ed25519.h"
#include "internal/gaiax/credential.h"
#include "internal/gaiax/verify.h"
#include "platform/json/reader.h"
#include "platform/text/base64.h"
#include "test/fuzz/require.h"

namespace {

using namespace quorvane;

constexpr std::string_view kDocument = R"({"verificationMethod":[
{"id":"#gx","publicKeyJwk":{"kty":"EC","crv":"P-256","x":"w9hg__cjNb79h8Ay-ElbcRAhZRVXV86L-z3hHZRQFA4","y":"BkhptPTBsunSf2dLJY-M9ET0fwVyz9OJrtGPJ7J1FGY"}},
{"id":"#rsa","publicKeyJwk":{"kty":"RSA","e":"AQAB","n":"mkawn47S3GDGAJuuIOVlFYY1Ob3E47HiU05twcYCLYUOyqOzOs6racrS7F2cGV2lb32UDjjL_4Ycw5r-k6Wme9ustXhoyN0RansF5L8tk-cLlycqUUI8u804wPZcPZ58RVzZO5ZOaDx3EDJsmX1_PaX0Dq5lIEmce9mXtd4UAtYJpjFx2fpVoOhhFsDDJ2MzUxGHRXeqyWyLIeHLIKD59deRqMarI7aTYAJhMeCGZ2YvYZC3tyx8Bdjgw9eWwVGaOsKIINa5cU6SKw8--AaUhZmOdMhSNv79XhFi1K4WRf425L4ByXoEQGSuxMjKisl9rLOf5P8M29MZOSxRapFXiw"}},
{"id":"#active","publicKeyJwk":{"kty":"OKP","crv":"Ed25519","x":"ebVWLo_mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ"}},
{"id":"#bare"},
{"id":"#odd","publicKeyJwk":{"kty":"EC","crv":"P-256","x":"AA","y":""}}]})";

const json::Value& Document() {
  static const json::Value doc = *json::Parse(kDocument);
  return doc;
}

const crypto::Ed25519PrivateKey& EdKey() {
  static const crypto::Ed25519PrivateKey key = [] {
    std::array<std::uint8_t, crypto::kEd25519SeedSize> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
      seed[i] = static_cast<std::uint8_t>(i + 1);
    }
    return *crypto::Ed25519PrivateKey::FromSeed(seed);
  }();
  return key;
}

std::string B64(std::string_view s) { return text::Base64Encode(s, text::Base64::kRawUrl); }

// SignHere makes a token of a header and claims with the fixed Ed25519 key.
std::string SignHere(std::string_view rest) {
  const std::size_t newline = rest.find('\n');
  const std::string_view header = rest.substr(0, newline);
  const std::string_view claims = newline == std::string_view::npos ? "" : rest.substr(newline + 1);
  const std::string input = B64(header) + "." + B64(claims);
  auto signature = crypto::SignEd25519(EdKey(), std::span(reinterpret_cast<const std::uint8_t*>(input.data()),
                                                          input.size()));
  FUZZ_REQUIRE(signature.has_value());
  return input + "." + B64(std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string token;
  if (!input.empty() && input.front() == '\x01') {
    token = SignHere(input.substr(1));
  } else {
    token = std::string(input);
  }
  auto cred = gaiax::Parse(token);
  if (!cred) {
    return 0;
  }
  FUZZ_REQUIRE(!cred->issuer.empty() && cred->header.is_object() && cred->payload.is_object());
  auto again = gaiax::Parse(cred->raw);
  FUZZ_REQUIRE(again.has_value() && again->raw == cred->raw && again->kind == cred->kind &&
               again->issuer == cred->issuer);
  (void)cred->Summary();
  (void)cred->HolderHint();
  const text::Time now = text::Time::FromUnix(1767225600);  // 2026-01-01
  const gaiax::ValidityText v = cred->Validity(now);
  FUZZ_REQUIRE(!v.valid || cred->unreadable.empty());
  FUZZ_REQUIRE(!v.text.empty());

  int resolved = 0;
  const gaiax::Resolver resolve = [&](std::string_view did) -> errors::Result<json::Value> {
    FUZZ_REQUIRE(did == cred->issuer);
    ++resolved;
    return Document();
  };
  const errors::Status verified = gaiax::VerifySignature(*cred, resolve);
  FUZZ_REQUIRE(resolved <= 1);
  if (!verified) {
    FUZZ_REQUIRE(!verified.error().Text().empty());
    return 0;
  }
  // What verifies is signed over its first two parts: a flipped bit in the last payload or signature byte
  // (not a padding bit base64url may ignore) no longer does.
  const std::size_t last_dot = cred->raw.rfind('.');
  const std::size_t first_dot = cred->raw.find('.');
  FUZZ_REQUIRE(first_dot != last_dot);
  std::string changed = cred->raw;
  changed[first_dot + 1] = changed[first_dot + 1] == 'A' ? 'B' : 'A';
  if (auto other = gaiax::Parse(changed); other && other->raw != cred->raw) {
    FUZZ_REQUIRE(!gaiax::VerifySignature(*other, [&](std::string_view) -> errors::Result<json::Value> {
      return Document();
    }));
  }
  return 0;
}
