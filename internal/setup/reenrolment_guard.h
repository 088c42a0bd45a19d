// The re-enrolment guard: before keys are made for a business or professional account, stop (not as a
// failure) when this machine already holds the enrolment, and refuse to replace keys that are published
// unless the user asked to. An enrolment runs it before its questions and again under the set-up lock.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/config/lock.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/setup/api_client.h"

namespace quorvane::setup {

// AlreadyEnrolled marks the guard's outcome that this machine already holds the enrolment: not a failure.
struct AlreadyEnrolled {};
// UnpublishedEnrolment marks the business guard's outcome that this machine holds the enrolment but the
// enrolment service holds no document for it: an enrolment that ended before its push. FinishBusinessPush
// (internal/setup/enrolment.h) finishes it.
struct UnpublishedEnrolment {};

// Published is what an enrolment learnt of the document its account publishes: the document, none (the
// service, or the DID's own host, answered that there is none), or why it could not be checked.
using Published = errors::Result<std::optional<didcore::DIDDocument>>;

// GuardReenrolment gives an AlreadyEnrolled error (its text says so), a refusal, or success; on success
// with `replace_keys` it gives the warning to show before going on (else an empty text). A published
// document that could not be checked is refused like published keys: its keys may be there. It only reads.
errors::Result<std::string> GuardReenrolment(const config::Config* existing, std::string_view customer_id,
                                             std::string_view profile_name, std::string_view did,
                                             const Published& published, bool replace_keys);

// PublishedProfessional resolves a professional's DID (the network, then the cache). A document of another
// id, or an answer other than 404 or 410 (a time-out, a 503, a body that is no document), is one that could
// not be checked; none when the DID's host answered 404 or 410 or could not be reached at all (its name
// unknown, nothing listening) and no snapshot is kept.
Published PublishedProfessional(std::string_view did);
// PublishedBusiness is the organisation document `did` that the enrolment service holds for the customer:
// none when it answers 404; any other failure, and a document of another id, could not be checked.
Published PublishedBusiness(const setup::APIClient& client, std::string_view customer_id, std::string_view did);

// GuardedHome is what an enrolment installs into: the set-up lock, held, and config.json as found under it
// (none when there is no usable one).
struct GuardedHome {
  config::SetupLock lock;
  std::optional<config::Config> existing;

  const config::Config* Existing() const { return existing ? &*existing : nullptr; }
};

// GuardAgainUnderLock takes the set-up lock of the home, finishes or clears a pending rotation (saying so on
// `out`), and runs the guard again, with the inputs of the first run, on config.json as it is then: another
// set-up may have enrolled this machine since. The error is the lock's, the recovery's or the guard's (each
// which the front end shows); the first run's warning is not given again.
errors::Result<GuardedHome> GuardAgainUnderLock(std::string_view customer_id, std::string_view profile_name,
                                                std::string_view did, const Published& published,
                                                bool replace_keys, std::ostream& out);

}  // namespace quorvane::setup
