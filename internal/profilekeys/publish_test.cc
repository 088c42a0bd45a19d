/*
 * Checks which https address a did:web identifier's document is deployed at, and that identifiers
 * without such an address give an empty text.
 */
#include "internal/profilekeys/publish.h"

#include <gtest/gtest.h>

namespace quorvane::profilekeys {
namespace {

TEST(DIDWebURLTest, WhereADocumentIsDeployed) {
  // A bare host maps to /.well-known/did.json, while further parts become a path. An upper-case
  // %3A in the host turns into the port's colon; the lower-case form is expected to stay as
  // written.
  const struct {
    std::string_view did, want;
  } kCases[] = {
      {"did:web:example.com", "https://example.com/.well-known/did.json"},
      {"did:web:example.com%3A8443:dept:sales", "https://example.com:8443/dept/sales/did.json"},
      {"did:web:127.0.0.1%3A9000", "https://127.0.0.1:9000/.well-known/did.json"},
      {"did:web:a.example:user:alice", "https://a.example/user/alice/did.json"},
      {"did:web:a.example:u%2Fx", "https://a.example/u%2Fx/did.json"},  // path parts as they stand
      {"did:web:a.example%3a80", "https://a.example%3a80/.well-known/did.json"},
      {"did:web:a.example:", "https://a.example//did.json"},
      {"did:web:", ""},
      {"did:web::x", ""},
      {"did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK", ""},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.did);
    EXPECT_EQ(DIDWebURL(c.did), c.want);
  }
}

}  // namespace
}  // namespace quorvane::profilekeys
