// The installer's inputs of the enrolments by token and of the department deployment, as the command line
// and the full-screen menu both fill them (the questions of the command line set the rest).
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/didcore/document.h"
#include "internal/setup/api_records.h"
#include "internal/setup/install.h"

namespace quorvane::setupcli {

// ProfessionalDID is a professional's DID at the users domain of the enrolment host: did:web:users.HOST:user:UUID.
std::string ProfessionalDID(std::string_view host, std::string_view uuid);

// ProfessionalUserInfo: the professional account's profile UUID, a new document at ProfessionalDID under
// the users domain's controller, pushed with the token.
setup::UserInfo ProfessionalUserInfo(std::string_view host, std::string_view token, std::string_view uuid,
                                     const setup::IndividualInfo& account, const config::IdentityEntry& identity);

// BusinessUserInfo: the organisation's profile "active", a new document of the organisation DID, pushed with
// the token; DNSSEC and the trust registry are the caller's.
setup::UserInfo BusinessUserInfo(std::string_view host, std::string_view token, std::string_view customer_id,
                                 const setup::BusinessInfo& business, const config::IdentityEntry& identity);

// DepartmentUserInfo: a department profile whose keys are added to the organisation's `document`.
setup::UserInfo DepartmentUserInfo(std::string_view host, std::string_view token, std::string_view customer_id,
                                   const setup::BusinessInfo& business, std::string_view profile,
                                   std::string_view email, didcore::DIDDocument document,
                                   const config::IdentityEntry& identity);

}  // namespace quorvane::setupcli
