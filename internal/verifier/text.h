// Small text rules of the verdicts: what kind of DID a signer has, the notes and counts the verdict texts
// use. Every piece of outside data in them passes through text::TerminalSafe (controls dropped) first.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::verifier {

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
