// The rules what the enrolment service sends must pass before it becomes part of the home: the same the
// command line applies to what a user types. The service is a peer, not a part of this machine: an id, a
// DID, a slug, a token or an address it sends that breaks them is refused, naming the field, and nothing of
// the answer is written.
#pragma once

#include <string_view>

#include "internal/errors/errors.h"

namespace quorvane::setup {

inline constexpr std::size_t kMaxAccountID = 64;

// CheckAccountID refuses an id (a UUID, a customer id, a member id) that is not 1 to 64 ASCII letters,
// digits and "-": such an id names a profile, folders, a DID and request paths.
errors::Status CheckAccountID(std::string_view what, std::string_view id);

// IsProfileLabel tells whether `label` is a profile label: a lower-case ASCII letter, then lower-case ASCII
// letters and digits.
bool IsProfileLabel(std::string_view label);

// HasControl tells whether `text` holds a C0 control character, DEL or a C1 control (U+0080 to U+009F).
bool HasControl(std::string_view text);

// The refusals of a field the service sent: "the enrolment service sent an unusable <field> <value in
// quotes, escaped> (<why>); nothing was written".
errors::Error ServiceFieldError(std::string_view field, std::string_view value, std::string_view why);

// CheckServiceText refuses a name, address, status or token of the service's that holds a control
// character; `required` also refuses an empty one.
errors::Status CheckServiceText(std::string_view field, std::string_view value, bool required = false);
// CheckServiceID is CheckAccountID for an id the service sent.
errors::Status CheckServiceID(std::string_view field, std::string_view id);
// CheckServiceDID refuses a DID that is not a valid did:web: an https host, and path parts of letters,
// digits, ".", "-", "_" and %-escapes.
errors::Status CheckServiceDID(std::string_view field, std::string_view did);
// CheckMemberDID also wants the DID under the organisation's domain: the host of `org_did` and a path of
// its own below it.
errors::Status CheckMemberDID(std::string_view field, std::string_view did, std::string_view org_did);

// IsEntityTag tells whether `etag` is an entity tag as HTTP writes one: optionally "W/", then a quoted run
// of visible ASCII characters other than the quote. Only such a tag is stored and sent back.
bool IsEntityTag(std::string_view etag);

}  // namespace quorvane::setup
