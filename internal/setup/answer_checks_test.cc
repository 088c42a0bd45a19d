// The rules an enrolment service's answer is held to.
#include "internal/setup/answer_checks.h"

#include <gtest/gtest.h>

namespace quorvane::setup {
namespace {

TEST(AnswerChecksTest, MemberDIDsUnderTheOrganisationsDomainOnly) {
  const struct {
    std::string did;
    bool valid;
  } kCases[] = {
      {"did:web:acme.example:user:ann", true},
      {"did:web:ACME.example:members:a.b_c-d", true},
      {"did:web:acme.example:user:a%20b", true},
      {"did:web:acme.example", false},              // the organisation itself
      {"did:web:evil.example:user:ann", false},     // another domain
      {"did:web:acme.example.evil:user:ann", false},
      {"did:web:acme.example:user:x\x1b[31m", false},
      {"did:web:acme.example:user:", false},
      {"did:web:acme.example::x", false},
      {"did:web:acme.example:user:a%2", false},
      {"did:web:acme.example:user:a/b", false},
      {"did:key:z6Mk", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.did);
    EXPECT_EQ(CheckMemberDID("member DID", c.did, "did:web:acme.example").has_value(), c.valid);
  }
  EXPECT_TRUE(CheckMemberDID("member DID", "did:web:127.0.0.1%3A8443:members:a", "did:web:127.0.0.1%3A8443"));
  EXPECT_FALSE(CheckMemberDID("member DID", "did:web:127.0.0.1%3A9:members:a", "did:web:127.0.0.1%3A8443"));
  EXPECT_EQ(CheckMemberDID("member DID", "did:web:evil.example:u", "did:web:acme.example").error().Text(),
            "the enrolment service sent an unusable member DID \"did:web:evil.example:u\" (not under the "
            "organisation's domain, did:web:acme.example); nothing was written");
}

TEST(AnswerChecksTest, TextsIdsAndEntityTags) {
  EXPECT_TRUE(CheckServiceText("member name", "Ann Müller"));
  const std::string_view kBadTexts[] = {"a\rb", "a\nb", "a\x1b", "a\x7f", "a\xC2\x9B" "b", std::string_view("a\0b", 3)};
  for (std::string_view bad : kBadTexts) {
    EXPECT_FALSE(CheckServiceText("member name", bad)) << bad;
  }
  EXPECT_FALSE(CheckServiceText("member token", "", /*required=*/true));
  EXPECT_TRUE(CheckServiceID("business id", "b7d1c0de-0000-4000-8000-000000000001"));
  const std::string too_long(65, 'a');
  for (std::string_view bad : {std::string_view(), std::string_view("other-biz/../x"), std::string_view("a b"),
                               std::string_view("a_b"), std::string_view(too_long)}) {
    EXPECT_FALSE(CheckServiceID("business id", bad)) << bad;
  }
  for (std::string_view good : {"\"abc\"", "W/\"abc\"", "\"\"", "\"a-b:c/d\""}) {
    EXPECT_TRUE(IsEntityTag(good)) << good;
  }
  for (std::string_view bad : {"", "abc", "\"abc", "\"a\"b\"", "\"a\x01\"", "\"a b\"", "W/abc", "\"\xC3\xA9\""}) {
    EXPECT_FALSE(IsEntityTag(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvane::setup
