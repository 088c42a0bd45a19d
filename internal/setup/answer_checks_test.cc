// The rules an enrolment service's answer is held to.
#include "internal/setup/answer_checks.h"

#include <gtest/gtest.h>

namespace quorvane::setup {
namespace {

// The rows vary one thing at a time against the organisation did:web:acme.example.
// "acme.example.evil" would pass if hosts were compared by prefix, and the upper-case host shows
// that case does not count.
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
      // Parts that lead the document to another's place, escaped or not.
      {"did:web:acme.example:user:..", false},
      {"did:web:acme.example:user:%2e%2E", false},
      {"did:web:acme.example:.:ann", false},
      {"did:web:acme.example:.well-known", false},
      {"did:web:acme.example:user:.WELL-KNOWN", false},
      {"did:web:acme.example:%2ewell-known", false},
      {"did:web:acme.example:user:...", true},
      {"did:web:acme.example:user:.ann", true},
  };
  for (const auto& c : kCases) {
    // Names the DID in a failure, where EXPECT_EQ would show only two booleans.
    SCOPED_TRACE(c.did);
    EXPECT_EQ(CheckMemberDID("member DID", c.did, "did:web:acme.example").has_value(), c.valid);
  }
  // A port, written %3A, belongs to the host: the same port passes, and port 9 against 8443 on the
  // same address is refused.
  EXPECT_TRUE(CheckMemberDID("member DID", "did:web:127.0.0.1%3A8443:members:a", "did:web:127.0.0.1%3A8443"));
  EXPECT_FALSE(CheckMemberDID("member DID", "did:web:127.0.0.1%3A9:members:a", "did:web:127.0.0.1%3A8443"));
  // This DID is well formed and has a path, so the message can only come from the host comparison.
  EXPECT_EQ(CheckMemberDID("member DID", "did:web:evil.example:u", "did:web:acme.example").error().Text(),
            "the enrolment service sent an unusable member DID \"did:web:evil.example:u\" (not under the "
            "organisation's domain, did:web:acme.example); nothing was written");
}

// A member enrolment installs the DID's document in the member's own folder: a DID without a ":user:" or
// ":public:" part would put it in the place of the organisation's did.json.
TEST(AnswerChecksTest, AnEnrolledMemberDIDHasAFolderOfItsOwn) {
  constexpr std::string_view kOrg = "did:web:acme.example";
  for (std::string_view good : {"did:web:acme.example:user:ann", "did:web:acme.example:public:sales"}) {
    EXPECT_TRUE(CheckEnrolledMemberDID("member DID", good, kOrg)) << good;
  }
  // Each row fails for another reason: no marker part, "users" where "user" must match as a whole
  // part, a ".." despite the marker, and a foreign host.
  for (std::string_view bad : {"did:web:acme.example:staff:bob", "did:web:acme.example:users:ann",
                               "did:web:acme.example:user:..", "did:web:evil.example:user:ann"}) {
    EXPECT_FALSE(CheckEnrolledMemberDID("member DID", bad, kOrg)) << bad;
  }
  // "staff:bob" passes every rule of CheckMemberDID, so this pins the wording of the last step.
  EXPECT_EQ(CheckEnrolledMemberDID("member DID", "did:web:acme.example:staff:bob", kOrg).error().Text(),
            "the enrolment service sent an unusable member DID \"did:web:acme.example:staff:bob\" (no \":user:\" or "
            "\":public:\" part: its document would replace the organisation's did.json); nothing was written");
}

// Every text the service sends is bounded before it is stored, and the refusal does not repeat it.
TEST(AnswerChecksTest, TextsAreBoundedAndTheRefusalDoesNotRepeatThem) {
  // One text exactly at the limit and one a byte over, to show that the limit itself is allowed.
  const std::string at_limit(kMaxServiceTextBytes, '<');
  const std::string over(kMaxServiceTextBytes + 1, '<');
  EXPECT_TRUE(CheckServiceText("member name", at_limit));
  EXPECT_EQ(CheckServiceText("member name", over).error().Text(),
            "the enrolment service sent an unusable member name of 4097 bytes (longer than 4096); nothing was "
            "written");
  // 8 bytes of prefix and 5000 of host make 5008. The size is reported because length is checked
  // before the form of the DID.
  EXPECT_EQ(CheckServiceDID("trust registry DID", "did:web:" + std::string(5000, 'a')).error().Text(),
            "the enrolment service sent an unusable trust registry DID of 5008 bytes (longer than 4096); nothing was "
            "written");
  // 4096 letters and two quotes are 4098 bytes, so a tag is measured with its quotes.
  EXPECT_FALSE(IsEntityTag("\"" + std::string(kMaxServiceTextBytes, 'a') + "\""));
}

TEST(AnswerChecksTest, TextsIdsAndEntityTags) {
  // Bytes above 0x7f are not refused as such; "ü" is C3 BC and no control.
  EXPECT_TRUE(CheckServiceText("member name", "Ann Müller"));
  // Neighbours of the bidirectional controls are ordinary text: U+2010 (hyphen), U+2070, U+061B.
  for (std::string_view good : {"a\xE2\x80\x90" "b", "a\xE2\x81\xB0", "a\xD8\x9B"}) {
    EXPECT_TRUE(CheckServiceText("member name", good)) << good;
  }
  // The literals are split before "b" because a hex escape takes in every hex digit after it. The
  // NUL case needs its length given, as a plain conversion would stop at the NUL and leave a
  // harmless "a".
  const std::string_view kBadTexts[] = {"a\rb", "a\nb", "a\x1b", "a\x7f", "a\xC2\x9B" "b", std::string_view("a\0b", 3),
                                        // Bidirectional controls: U+202E, U+2066, U+2069, U+200F, U+061C.
                                        "a\xE2\x80\xAE" "b", "a\xE2\x81\xA6" "b", "a\xE2\x81\xA9", "\xE2\x80\x8F" "a",
                                        "a\xD8\x9C"};
  for (std::string_view bad : kBadTexts) {
    EXPECT_FALSE(CheckServiceText("member name", bad)) << bad;
  }
  // Emptiness alone is the fault here; without `required` the same value passes.
  EXPECT_FALSE(CheckServiceText("member token", "", /*required=*/true));
  // A UUID has 36 characters, all hex digits or "-", well within the 64.
  EXPECT_TRUE(CheckServiceID("business id", "b7d1c0de-0000-4000-8000-000000000001"));
  // One character over kMaxAccountID. It has a name of its own so that the view in the list below
  // outlives the loop.
  const std::string too_long(65, 'a');
  for (std::string_view bad : {std::string_view(), std::string_view("other-biz/../x"), std::string_view("a b"),
                               std::string_view("a_b"), std::string_view(too_long)}) {
    EXPECT_FALSE(CheckServiceID("business id", bad)) << bad;
  }
  // The weak form and the empty tag are both accepted.
  for (std::string_view good : {"\"abc\"", "W/\"abc\"", "\"\"", "\"a-b:c/d\""}) {
    EXPECT_TRUE(IsEntityTag(good)) << good;
  }
  // Covers a missing or unclosed quote, a quote inside, a control character, a space, "W/" with no
  // quotes after it, and bytes outside ASCII.
  for (std::string_view bad : {"", "abc", "\"abc", "\"a\"b\"", "\"a\x01\"", "\"a b\"", "W/abc", "\"\xC3\xA9\""}) {
    EXPECT_FALSE(IsEntityTag(bad)) << bad;
  }
}

}  // namespace
}  // namespace quorvane::setup
