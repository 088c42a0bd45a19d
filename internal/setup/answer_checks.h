// The rules what the enrolment service sends must pass before it becomes part of the home: the same the
// command line applies to what a user types. The service is a peer, not a part of this machine: an id, a
// DID, a slug, a token or an address it sends that breaks them is refused, naming the field, and nothing of
// the answer is written.
#pragma once

#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "internal/setup/api_records.h"

namespace quorvane::setup {

inline constexpr std::size_t kMaxAccountID = 64;
// The longest text of the service's that is stored (a name, an address, a status, a token, a DID, an entity
// tag): a few KB, so that no answer can make config.json or a state file too large for the programs to read.
inline constexpr std::size_t kMaxServiceTextBytes = 4096;

// CheckAccountID refuses an id (a UUID, a customer id, a member id) that is not 1 to 64 ASCII letters,
// digits and "-": such an id names a profile, folders, a DID and request paths.
errors::Status CheckAccountID(std::string_view what, std::string_view id);

// IsProfileLabel tells whether `label` is a profile label: a lower-case ASCII letter, then lower-case ASCII
// letters and digits.
bool IsProfileLabel(std::string_view label);

// HasControl tells whether `text` holds a C0 control character, DEL, a C1 control (U+0080 to U+009F) or a
// bidirectional formatting character (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which
// reorders what is shown after it.
bool HasControl(std::string_view text);

// The refusals of a field the service sent: "the enrolment service sent an unusable <field> <value in
// quotes, escaped> (<why>); nothing was written".
errors::Error ServiceFieldError(std::string_view field, std::string_view value, std::string_view why);

// CheckServiceText refuses a name, address, status or token of the service's that holds a control
// character or is longer than kMaxServiceTextBytes ("... unusable <field> of <n> bytes (longer than 4096)
// ..."); `required` also refuses an empty one.
errors::Status CheckServiceText(std::string_view field, std::string_view value, bool required = false);
// CheckServiceID is CheckAccountID for an id the service sent.
errors::Status CheckServiceID(std::string_view field, std::string_view id);
// CheckServiceDID refuses a DID that is not a valid did:web: an https host, and path parts of letters,
// digits, ".", "-", "_" and %-escapes; or one longer than kMaxServiceTextBytes.
errors::Status CheckServiceDID(std::string_view field, std::string_view did);
// CheckMemberDID also wants the DID under the organisation's domain: the host of `org_did` and a path of
// its own below it, no part of which is (once its escapes are undone) ".", ".." or ".well-known" in any case:
// such a DID's document would be another's, the organisation's own among them.
errors::Status CheckMemberDID(std::string_view field, std::string_view did, std::string_view org_did);
// CheckEnrolledMemberDID is CheckMemberDID for the DID a member enrolment installs: it must also have a
// ":user:" or ":public:" part (setup::HasOwnDocumentFolder), so that its document goes into a folder of its
// own and never takes the place of the home's did.json, the organisation's.
errors::Status CheckEnrolledMemberDID(std::string_view field, std::string_view did, std::string_view org_did);

// CheckTrustRegistries holds the trust registries a business manages, as the service lists them, to these
// rules: each DID a did:web DID, each name, endpoint and query token a text of the service's.
errors::Status CheckTrustRegistries(const std::vector<SyncTrustRegistry>& registries);

// IsEntityTag tells whether `etag` is an entity tag as HTTP writes one: optionally "W/", then a quoted run
// of visible ASCII characters other than the quote, kMaxServiceTextBytes at most. Only such a tag is stored
// and sent back.
bool IsEntityTag(std::string_view etag);

}  // namespace quorvane::setup
