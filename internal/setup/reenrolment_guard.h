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
#include "internal/errors/errors.h"
#include "internal/setup/api_client.h"

namespace quorvane::setup {

// AlreadyEnrolled marks the guard's outcome that this machine already holds the enrolment: not a failure.
struct AlreadyEnrolled {};

// GuardReenrolment gives an AlreadyEnrolled error (its text says so), a refusal, or success; on success
// with `replace_keys` it gives the warning to show before going on (else an empty text). It only reads.
errors::Result<std::string> GuardReenrolment(const config::Config* existing, std::string_view customer_id,
                                             std::string_view profile_name, std::string_view did,
                                             const didcore::DIDDocument* published, bool replace_keys);

// PublishedProfessional resolves a professional's DID (the network, then the cache); the document counts
// only when its id is the DID.
std::optional<didcore::DIDDocument> PublishedProfessional(std::string_view did);
// PublishedBusiness is the organisation document the enrolment service holds for the customer; none on any
// failure.
std::optional<didcore::DIDDocument> PublishedBusiness(const setup::APIClient& client, std::string_view customer_id);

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
                                                std::string_view did, const didcore::DIDDocument* published,
                                                bool replace_keys, std::ostream& out);

}  // namespace quorvane::setup
