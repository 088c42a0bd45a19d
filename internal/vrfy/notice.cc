// The informational block at the top of every sidecar this system writes. It is never signed, so its wording
// may change without touching any signature.
#include "internal/vrfy/vrfy.h"

namespace quorvane::vrfy {

const std::vector<std::string>& DefaultNotice() {
  // Built once on the first call, which C++ makes safe between threads; later calls return a
  // reference to the same list. Marshal copies it into the document it encodes.
  static const std::vector<std::string> kNotice = [] {
    const std::string rule(73, '=');
    // Each entry becomes one string of the `_notice` array, and the empty ones separate the
    // paragraphs. WriteGivesTheLayout expects 21 entries and checks many of them by index, so
    // adding, removing or rewording lines usually means changing that test too.
    return std::vector<std::string>{
        rule,
        " Quorvane(TM) - Digital Document Verification Manifest",
        " Made by Quorvane, the did:web identity, signing and verification suite",
        " Copyright (c) Quorvane. All rights reserved.",
        rule,
        "",
        " This .vrfy file is a cryptographic proof of authenticity and integrity",
        " for the accompanying document.",
        "",
        " To verify this document, download the Quorvane verification toolkit:",
        "     https://quorvane.net/verify",
        "",
        " Quorvane answers two questions, and keeps them apart. Authenticity: was",
        " this exact document signed with a key that the signer's DID document",
        " publishes, and is it unchanged since? Trust: is the signer who they say",
        " they are, as DNS records and trust registries corroborate? A document",
        " can be authentic and still come from a signer you do not trust, so the",
        " verifier always reports both answers.",
        "",
        " This notice is informational and is not covered by the signature.",
        rule,
    };
  }();
  return kNotice;
}

}  // namespace quorvane::vrfy
