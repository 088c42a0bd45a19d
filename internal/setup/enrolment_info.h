// The installer's inputs of the enrolments by token and of the department deployment (the answers of the
// set-up set the rest).
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/console/progress.h"
#include "internal/didcore/document.h"
#include "internal/setup/api_records.h"
#include "internal/setup/install.h"

namespace quorvane::setup {

// ProfessionalDID is a professional's DID at the users domain of the enrolment host: did:web:users.HOST:user:UUID.
std::string ProfessionalDID(std::string_view host, std::string_view uuid);

// ProfessionalUserInfo: the professional account's profile UUID, a new document at ProfessionalDID under
// the users domain's controller, pushed with the token.
UserInfo ProfessionalUserInfo(std::string_view host, std::string_view token, std::string_view uuid,
                                     const IndividualInfo& account, const config::IdentityEntry& identity);

// BusinessUserInfo: the organisation's profile "active", a new document of the organisation DID, pushed with
// the token; DNSSEC and the trust registry are the caller's.
UserInfo BusinessUserInfo(std::string_view host, std::string_view token, std::string_view customer_id,
                                 const BusinessInfo& business, const config::IdentityEntry& identity);

// DepartmentUserInfo: a department profile whose keys are added to the organisation's `document`.
UserInfo DepartmentUserInfo(std::string_view host, std::string_view token, std::string_view customer_id,
                                   const BusinessInfo& business, std::string_view profile,
                                   std::string_view email, didcore::DIDDocument document,
                                   const config::IdentityEntry& identity);

// InstallHome runs the installer for the home directory with `info` (and the DNSSEC anchor when given), its
// step lines on the progress sink: every enrolment, set-up and deployment ends in it.
errors::Result<Setup> InstallHome(UserInfo info, const console::Progress& progress,
                                  const AnchorOptions* anchor = nullptr);

}  // namespace quorvane::setup
