/*
 * Runs one table of texts through WebHost under both rules, the default argument and kNoHost.
 */
#include "internal/didcore/web_host.h"

#include <gtest/gtest.h>

namespace quorvane::didcore {
namespace {

TEST(WebHostRulesTest, TheHostAsWrittenAndWhatOtherTextGives) {
  // The two results can differ only where the full prefix is missing: "did:webx:example.test" has
  // "x" where the prefix needs ":", so kDomain cuts it to "did".
  const struct {
    std::string_view did, domain_rule, no_host_rule;
  } kCases[] = {
      {"did:web:Acme.Example", "Acme.Example", "Acme.Example"},
      {"did:web:acme.example:public:sales", "acme.example", "acme.example"},
      {"did:web:127.0.0.1%3A8443:user:bob", "127.0.0.1%3A8443", "127.0.0.1%3A8443"},
      {"did:web:", "", ""},
      {"acme.example", "acme.example", ""},  // a domain as a user names it
      {"did:key:z6Mk", "did", ""},
      {"did:webx:example.test", "did", ""},
      {"did:web", "did", ""},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.did);
    EXPECT_EQ(WebHost(c.did), c.domain_rule);
    EXPECT_EQ(WebHost(c.did, OtherText::kNoHost), c.no_host_rule);
  }
}

}  // namespace
}  // namespace quorvane::didcore
