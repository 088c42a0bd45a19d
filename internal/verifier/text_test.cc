/*
 * Pins down how outside text is cleaned for the terminal, how DIDs are classified and how notes
 * and counts are worded. The first two tests run tables of cases, with a trace naming the failing
 * row.
 */
#include <gtest/gtest.h>

#include "internal/verifier/text.h"
#include "platform/text/utf8.h"

namespace quorvane::verifier {
namespace {

// Only the control characters go, while the printable rest of an escape sequence stays: ESC
// followed by "[31m" leaves "[31m". Bytes that are not valid UTF-8 are replaced instead of
// dropped, so the cut-off sequence e2 80 yields two U+FFFD.
TEST(VerdictTextTest, OutsideTextLosesTerminalControls) {
  const struct {
    std::string_view name;
    // An owning string built with an explicit length lets the NUL case carry its embedded zero
    // byte; a plain literal would end there.
    std::string in;
    std::string want;
  } kCases[] = {
      {"plain", "did:web:example.com", "did:web:example.com"},
      {"colour escape", "did:web:\x1b[31mevil\x1b[0m.com", "did:web:[31mevil[0m.com"},
      {"title escape", "x\x1b]0;owned\x07y", "x]0;ownedy"},
      {"line breaks and tabs", "a\nb\r\tc", "abc"},
      {"nul and del", std::string("a\0b\x7f", 4), "ab"},
      {"C1 CSI", "a\xc2\x9b" "31mb", "a31mb"},
      {"raw C1 byte", "a\x9b" "b", "a\xef\xbf\xbd" "b"},
      {"UTF-8 kept", "caf\xc3\xa9 — ok", "caf\xc3\xa9 — ok"},
      {"NBSP kept", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"truncated sequence", "a\xe2\x80", "a\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text::TerminalSafe(c.in, text::Controls::kDrop), c.want);
  }
}

// The two results differ on purpose in several rows: a DID may have a path and still no
// controlling domain. The port row shows that "%3A8443" survives in the result, and that ":user:"
// alone does not make an identity hosted.
TEST(DidTextTest, PathAndControllingDomain) {
  const struct {
    std::string_view did;
    bool path;
    std::string_view domain_did;
  } kCases[] = {
      {"did:web:example.com", false, ""},
      {"did:web:example.com:public:sales", true, "did:web:example.com"},
      {"did:web:example.com%3A8443:user:bob", true, "did:web:example.com%3A8443"},
      {"did:web:users.quorvane.net:user:alice", true, ""},  // hosted: no controlling domain
      {"did:web:users.example.com:public:x", true, ""},     // a users domain never controls
      {"did:web::public:x", true, ""},                      // empty domain
      {"did:key:z6Mk", true, ""},                           // another method
      {"example.com", false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.did);
    EXPECT_EQ(IsPathDID(c.did), c.path);
    EXPECT_EQ(ControllingDomainDID(c.did), c.domain_did);
  }
}

// The first case meets both conditions, and the other two each lack one: the ":user:" segment,
// then the "users." domain. The full text is compared, so rewording the note means changing it
// here too.
TEST(DidTextTest, HostedIdentityNote) {
  EXPECT_EQ(HostedIdentityNote("did:web:users.quorvane.net:user:alice"),
            " This identity is hosted on users.quorvane.net, a multi-tenant service that issues decentralized "
            "identities to individuals and professionals. Hosting is not endorsement: the operator attests that the "
            "identity controls its keys and that they are bound to it in DNS — not to who the holder is, nor "
            "whether they are worth relying on. Trust in a hosted identity is decided per identity, by you, and is "
            "never inherited from the domain hosting it.");
  EXPECT_EQ(HostedIdentityNote("did:web:users.quorvane.net:public:alice"), "");
  EXPECT_EQ(HostedIdentityNote("did:web:example.com:user:alice"), "");
}

TEST(DidTextTest, Plural) {
  EXPECT_EQ(Plural(1, "trust anchor", "trust anchors"), "1 trust anchor");
  EXPECT_EQ(Plural(0, "trust anchor", "trust anchors"), "0 trust anchors");
  EXPECT_EQ(Plural(3, "trust anchor", "trust anchors"), "3 trust anchors");
}

}  // namespace
}  // namespace quorvane::verifier
