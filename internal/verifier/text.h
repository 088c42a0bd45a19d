// Small text rules of the verdicts: what kind of DID a signer has, the notes and counts the verdict texts
// use, and the sanitiser that every piece of outside data passes through before it is printed in them.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::verifier {

// SanitizeForDisplay keeps the text but drops what would steer a terminal: C0 control characters, DEL and
// the C1 controls U+0080 to U+009F (a lone ESC loses its power, the rest of a sequence stays readable).
// Bytes that are not UTF-8 become U+FFFD, so no byte a terminal could read as a C1 control survives.
std::string SanitizeForDisplay(std::string_view text);

// IsPathDID: what follows "did:web:" (or the whole text without that prefix) still holds a ":".
bool IsPathDID(std::string_view did);

// ControllingDomainDID is "did:web:<domain>" for a path DID below an ordinary domain, else empty: empty for
// hosted identities, for other methods, for a DID without a path and for domains beginning "users.".
std::string ControllingDomainDID(std::string_view did);

// HostedIdentityNote is the note (with a leading blank) on an identity of a multi-tenant users domain: the
// DID contains ":user:" and its domain begins "users."; otherwise empty. The domain is sanitised.
std::string HostedIdentityNote(std::string_view did);

// Plural is "<count> <singular>" for a count of 1, else "<count> <plural>".
std::string Plural(long long count, std::string_view singular, std::string_view plural);

}  // namespace quorvane::verifier
