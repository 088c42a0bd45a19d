// The re-enrolment guard: already enrolled here, published keys refused or replaced on request.
#include "cmd/quorvane-setup/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/quorvane-setup/captured_output.h"
#include "cmd/quorvane-setup/prompt_fixture.h"
#include "internal/cache/cache.h"
#include "platform/text/time.h"

namespace quorvane::setupcli {
namespace {

using ::testing::HasSubstr;

// The expected texts below spell this DID out, so the two must change together.
constexpr std::string_view kOrg = "did:web:acme.example";

// Each fragment is appended to the DID to form a method's id, so "#active" gives
// did:web:acme.example#active. An empty list gives a document that exists but publishes no keys.
didcore::DIDDocument Published(std::string_view did, std::vector<std::string_view> fragments) {
  didcore::DIDDocument doc{.id = std::string(did)};
  std::vector<didcore::VerificationMethod> methods;
  for (std::string_view fragment : fragments) {
    methods.push_back({.id = std::string(did) + std::string(fragment), .type = "Ed25519VerificationKey2020"});
  }
  doc.verification_method = methods;
  return doc;
}

class GuardTest : public testing::SetupFixture {
 protected:
  // Machine gives a configuration holding profile "active" of `did` with its key file `key`, and an
  // identity for customer "cust-1" when `identity` is set.
  config::Config Machine(std::string_view did, bool identity) {
    // The profile names key_ whether or not that file exists, which lets a case describe a machine
    // whose configuration outlived its key.
    config::Config c;
    c.profiles["active"] = config::Profile{.did = std::string(did), .key_type = "org", .key_id = "active",
                                           .private_key_path = key_.native()};
    if (identity) {
      c.identities["acme.example"] =
          config::Identity{.kind = "business", .role = "org", .did = std::string(did), .customer_id = "cust-1"};
    }
    return c;
  }

  // Written while the fixture is being constructed; home_ is ready by then because a base class is
  // built before the members of the class derived from it.
  std::filesystem::path key_ = home_.Write("keys/active/signing.pem", "key");
};

// The same text serves as the refusal, with the --replace-keys hint added, and as the warning when
// replacing was asked for. Its fragments must match those given to `published` in Outcomes.
std::string Warning(std::string_view where) {
  return text::Sprintf(
      "did:web:acme.example already has published keys (#active, #active-encrypt) — it was enrolled on %s.\n"
      "  Continuing generates new keys here and REPLACES the published document.\n"
      "  Anything signed with the current keys will no longer verify, because the\n"
      "  replaced document keeps no keyHistory. If the other machine is still in\n"
      "  use, stop here and rotate from it instead: quorvane-keytool --rotate.",
      where);
}

TEST_F(GuardTest, Outcomes) {
  const didcore::DIDDocument published = Published(kOrg, {"#active", "#active-encrypt"});
  // Published but without keys: there is nothing to replace, so the guard goes on without a
  // warning.
  const didcore::DIDDocument bare = Published(kOrg, {});
  const std::string refusal_tail = "\n  To proceed anyway:  quorvane-setup --managed TOKEN UUID --replace-keys";
  // A case ends in one of three ways: already enrolled, refused with `error`, or going on with
  // `warning`, which may be empty. The profile's DID is compared with its case kept:
  // did:web:ACME.example does not count as did:web:acme.example, so that machine is treated as
  // another one although it has a key file and an identity.
  const struct {
    std::string name;
    bool config, identity, key_file;
    std::string_view profile_did;
    const didcore::DIDDocument* published;
    bool replace_keys;
    bool already;
    std::string error;  // empty: goes on
    std::string warning;
    std::string unreadable = "";  // set: the published document could not be checked, for this reason
  } kCases[] = {
      {"held here with its identity", true, true, true, kOrg, &published, false, true, "", ""},
      {"key gone, published", true, true, false, kOrg, &published, false, false,
       Warning("another machine") + refusal_tail, ""},
      {"key gone, published, replace", true, true, false, kOrg, &published, true, false, "",
       Warning("another machine")},
      {"held, no identity, published", true, false, true, kOrg, &published, false, false,
       Warning("this machine, with different keys than the published ones") + refusal_tail, ""},
      {"another DID held, published", true, true, true, "did:web:ACME.example", &published, false, false,
       Warning("another machine") + refusal_tail, ""},
      {"published without keys", true, false, false, kOrg, &bare, false, false, "", ""},
      {"nothing published, fresh machine", false, false, false, kOrg, nullptr, false, false, "", ""},
      {"nothing published, replace", false, false, false, kOrg, nullptr, true, false, "", ""},
      // A document that could not be checked may hold published keys: refused, or replaced on request.
      {"unreadable, fresh machine", false, false, false, kOrg, nullptr, false, false,
       "the published document of did:web:acme.example could not be checked: API error 503 GET: busy\n"
       "  Keys published for it (enrolled on another machine, say) would be REPLACED. Nothing was written;\n"
       "  try again when the enrolment service answers." + refusal_tail,
       "", "API error 503 GET: busy"},
      {"unreadable, replace", false, false, false, kOrg, nullptr, true, false, "",
       "the published document of did:web:acme.example could not be checked: request timed out\n"
       "  Continuing generates new keys here and REPLACES whatever is published for it.",
       "request timed out"},
      {"unreadable, held here with its identity", true, true, true, kOrg, nullptr, false, true, "", "",
       "request timed out"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fixture or an earlier case has left a key file, so it is removed first and written again
    // only for the cases that hold one.
    std::filesystem::remove(key_);
    if (c.key_file) {
      home_.Write("keys/active/signing.pem", "key");
    }
    // Built for every case, but passed below only when `config` is set; a null pointer stands for
    // a machine without a configuration.
    const config::Config machine = Machine(c.profile_did, c.identity);
    using setup::Published;
    // The using-declaration makes Published mean the setup type here, hiding the helper function
    // of the same name. The look-up has three results: an error when the document could not be
    // checked, a document, or nullopt when nothing is published.
    const Published looked = !c.unreadable.empty() ? Published(std::unexpected(errors::New(c.unreadable)))
                             : c.published != nullptr ? Published(*c.published)
                                                      : Published(std::nullopt);
    auto outcome = GuardReenrolment(c.config ? &machine : nullptr, "cust-1", "active", kOrg, looked, c.replace_keys);
    // What the machine holds settles this outcome before the look-up does: the last case is
    // already enrolled although its published document could not be read.
    if (c.already) {
      ASSERT_FALSE(outcome.has_value());
      // The type matters as much as the text, because ExitOnGuard chooses status 0 by it.
      EXPECT_NE(errors::Find<AlreadyEnrolled>(outcome.error()), nullptr);
      EXPECT_EQ(outcome.error().Text(),
                "This machine is already enrolled for did:web:acme.example (profile \"active\", identity "
                "business (org)).\n  Nothing was changed. To rotate its keys:  quorvane-keytool --rotate active\n"
                "  To check the installation:                quorvane-check");
    } else if (!c.error.empty()) {
      ASSERT_FALSE(outcome.has_value());
      // A refusal carrying AlreadyEnrolled would end the command with status 0, as if nothing were
      // wrong.
      EXPECT_EQ(errors::Find<AlreadyEnrolled>(outcome.error()), nullptr);
      EXPECT_EQ(outcome.error().Text(), c.error);
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().Text();
      // Asking for replacement does not itself cause a warning: with nothing published,
      // replace_keys still gives an empty text.
      EXPECT_EQ(*outcome, c.warning);
    }
  }
}

TEST_F(GuardTest, ExitOnGuardPrintsForTheCommandLine) {
  {
    // Each block has a capture of its own, so that the text of one outcome cannot be counted in
    // the next.
    testing::Captured captured;
    auto done = ExitOnGuard(std::unexpected(errors::Typed(AlreadyEnrolled{}, "enrolled")));
    ASSERT_FALSE(done.has_value());
    // An error in an OrExit means that the run stops here, not that it failed; the status tells
    // the two apart.
    EXPECT_EQ(done.error().status, 0);
    EXPECT_EQ(captured.Out(), "  enrolled\n");
    EXPECT_EQ(captured.Err(), "");
  }
  {
    testing::Captured captured;
    // An error without the AlreadyEnrolled type takes the other branch, to standard error and
    // status 1.
    auto done = ExitOnGuard(std::unexpected(errors::New("refused")));
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().status, 1);
    EXPECT_EQ(captured.Err(), "Error: refused\n");
  }
  {
    testing::Captured captured;
    // A non-empty success still lets the run go on; its warning goes to standard error and leaves
    // standard output empty.
    EXPECT_TRUE(ExitOnGuard(std::string("careful")).has_value());
    EXPECT_EQ(captured.Err(), "  WARNING: careful\n  --replace-keys given: proceeding.\n\n");
    EXPECT_EQ(captured.Out(), "");
  }
}

// A professional's document comes from the cache here (its users domain does not resolve); it counts only
// under its own DID.
TEST_F(GuardTest, PublishedProfessionalNeedsItsOwnId) {
  // The .invalid top-level domain is reserved and never resolves, so no real server can answer for
  // this DID.
  const std::string did = "did:web:users.enrol.invalid:user:u-1";
  const std::string other = "did:web:users.enrol.invalid:user:u-2";
  ASSERT_TRUE(cache::PutAt(home_.Path() / "cache", cache::kKindDID, did,
                           didcore::MarshalDIDDocument(Published(did, {"#active"}), false), text::Time::Now())
                  .has_value());
  auto found = PublishedProfessional(did);
  // Two layers: the outer one says the look-up worked, the inner one that it found a document.
  // Both must hold before the id is read through them.
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->id, did);

  // The entry under the same key now holds a document whose id is u-2. Accepting it would let one
  // user's keys stand for another's.
  ASSERT_TRUE(cache::PutAt(home_.Path() / "cache", cache::kKindDID, did,
                           didcore::MarshalDIDDocument(Published(other, {"#active"}), false), text::Time::Now())
                  .has_value());
  found = PublishedProfessional(did);  // its host does not resolve here: it publishes nothing
  // Success with nothing inside, not an error: the guard takes the first as nothing published and
  // goes on, but would refuse the second as a document that could not be checked.
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());
}

}  // namespace
}  // namespace quorvane::setupcli
