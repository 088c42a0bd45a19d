#include "internal/gaiax/rulebook.h"

#include "internal/gaiax/claim.h"
#include "internal/gaiax/exchange.h"

namespace quorvane::gaiax {

errors::Result<std::string> Declare(const Signer& signer, std::string_view did, const Rulebook& rulebook,
                                    const text::Time& now, const Criterion& criterion) {
  using json::Value;
  auto str = [](std::string_view s) { return Value::String(std::string(s)); };
  Value claims = Value::MakeObject({
      {"@context", Value::StringArray({kCredentialsContext})},
      {"type", Value::StringArray({"VerifiableCredential", "RulebookDeclaration"})},
      {"issuer", str(did)},
      {"validFrom", str(ISO(now))},
      {"validUntil", str(ISO(now.Add(kCredentialValidity)))},
      {"credentialSubject", Value::MakeObject({
                                {"id", str(did)},
                                {"rulebook", str(rulebook.registry + "#" + rulebook.id + "@" + rulebook.version)},
                                {"criterion", str(criterion.id)},
                                {"statement", str(criterion.text)},
                            })},
  });
  return SignJWT(signer, did, "vc+jwt", claims);
}

}  // namespace quorvane::gaiax
