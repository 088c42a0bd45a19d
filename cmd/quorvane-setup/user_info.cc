#include "cmd/quorvane-setup/user_info.h"

#include "cmd/quorvane-setup/identity.h"
#include "platform/text/format.h"

namespace quorvane::setupcli {

// Host "example.org" and UUID "42" give did:web:users.example.org:user:42.
std::string ProfessionalDID(std::string_view host, std::string_view uuid) {
  return text::Sprintf("did:web:users.%s:user:%s", host, uuid);
}

// One UUID serves as profile id, customer id and uuid. The controller is the DID of the users
// domain itself, not the longer DID of the person.
setup::UserInfo ProfessionalUserInfo(std::string_view host, std::string_view token, std::string_view uuid,
                                     const setup::IndividualInfo& account, const config::IdentityEntry& identity) {
  const std::string domain = "users." + std::string(host);
  return setup::UserInfo{
      .domain = domain,
      .display_name = account.name,
      .email = account.email,
      .did = ProfessionalDID(host, uuid),
      .controller = "did:web:" + domain,
      .key_type = std::string(setup::kKeyTypeIndividual),
      .profile_id = std::string(uuid),
      .is_new_did = true,
      .api_token = std::string(token),
      .customer_id = std::string(uuid),
      .api_url = "https://" + std::string(host),
      .identity_id = identity.id,
      .identity = identity.identity,
      .uuid = std::string(uuid),
  };
}

// The domain and DID come from the organisation's record, so they may differ from the enrolment
// host, which here sets just the API address.
setup::UserInfo BusinessUserInfo(std::string_view host, std::string_view token, std::string_view customer_id,
                                 const setup::BusinessInfo& business, const config::IdentityEntry& identity) {
  return setup::UserInfo{
      .domain = WebHost(business.org_did),
      .display_name = business.contact_name,
      .email = business.contact_email,
      .did = business.org_did,
      .key_type = std::string(setup::kKeyTypeOrg),
      .profile_id = "active",
      .is_new_did = true,
      .api_token = std::string(token),
      .customer_id = std::string(customer_id),
      .api_url = "https://" + std::string(host),
      .identity_id = identity.id,
      .identity = identity.identity,
  };
}

// The email is the caller's, while the display name remains the business contact's. is_new_did is
// false because a document already exists; it is taken by value and moved into the record, so a
// caller that moves it in avoids a copy.
setup::UserInfo DepartmentUserInfo(std::string_view host, std::string_view token, std::string_view customer_id,
                                   const setup::BusinessInfo& business, std::string_view profile,
                                   std::string_view email, didcore::DIDDocument document,
                                   const config::IdentityEntry& identity) {
  return setup::UserInfo{
      .domain = WebHost(business.org_did),
      .display_name = business.contact_name,
      .email = std::string(email),
      .did = business.org_did,
      .key_type = std::string(setup::kKeyTypeDepartment),
      .profile_id = std::string(profile),
      .is_new_did = false,
      .existing_did_doc = std::move(document),
      .api_token = std::string(token),
      .customer_id = std::string(customer_id),
      .api_url = "https://" + std::string(host),
      .identity_id = identity.id,
      .identity = identity.identity,
  };
}

}  // namespace quorvane::setupcli
