/*
 * Fills the installer's UserInfo for three kinds of profile and runs the installer with it. The
 * builders copy and format what they are given, apply no check of their own and report no error,
 * so checking the account record is left to their callers. InstallHome then moves the finished
 * UserInfo into a new Setup, runs Install and hands that Setup back.
 */
#include "internal/setup/enrolment_info.h"

#include <utility>

#include "internal/didcore/resolve.h"
#include "internal/didcore/web_host.h"
#include "internal/setup/identities.h"
#include "platform/text/format.h"

namespace quorvane::setup {

// Host example.com and uuid 1234 give did:web:users.example.com:user:1234.
std::string ProfessionalDID(std::string_view host, std::string_view uuid) {
  return text::Sprintf("did:web:users.%s:user:%s", host, uuid);
}

UserInfo ProfessionalUserInfo(std::string_view host, std::string_view token, std::string_view uuid,
                                     const IndividualInfo& account, const config::IdentityEntry& identity) {
  // ProfessionalDID spells the same "users." prefix, so change both together, or the domain and
  // controller no longer match the DID.
  const std::string domain = "users." + std::string(host);
  return UserInfo{
      .domain = domain,
      .display_name = account.name,
      .email = account.email,
      .did = ProfessionalDID(host, uuid),
      .controller = "did:web:" + domain,
      .key_type = std::string(kKeyTypeIndividual),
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

UserInfo BusinessUserInfo(std::string_view host, std::string_view token, std::string_view customer_id,
                                 const BusinessInfo& business, const config::IdentityEntry& identity) {
  // The domain comes from the organisation's DID, while host only forms the API address; the two
  // may differ.
  return UserInfo{
      .domain = didcore::WebHost(business.org_did),
      .display_name = business.contact_name,
      .email = business.contact_email,
      .did = business.org_did,
      .key_type = std::string(kKeyTypeOrg),
      .profile_id = "active",
      .is_new_did = true,
      .api_token = std::string(token),
      .customer_id = std::string(customer_id),
      .api_url = "https://" + std::string(host),
      .identity_id = identity.id,
      .identity = identity.identity,
  };
}

UserInfo DepartmentUserInfo(std::string_view host, std::string_view token, std::string_view customer_id,
                                   const BusinessInfo& business, std::string_view profile,
                                   std::string_view email, didcore::DIDDocument document,
                                   const config::IdentityEntry& identity) {
  // Unlike the two builders above, this one sets is_new_did to false and supplies the existing
  // document, which is moved in. The email is the caller's, but the display name remains the
  // business contact's.
  return UserInfo{
      .domain = didcore::WebHost(business.org_did),
      .display_name = business.contact_name,
      .email = std::string(email),
      .did = business.org_did,
      .key_type = std::string(kKeyTypeDepartment),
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

errors::Result<Setup> InstallHome(UserInfo info, const console::Progress& progress, const AnchorOptions* anchor) {
  Setup installer = NewSetup();
  installer.info = std::move(info);
  // The returned Setup still holds this pointer, so the stream must outlive any later use of its
  // log.
  installer.log = &progress.out;
  if (anchor != nullptr) {
    installer.anchor = *anchor;
  }
  progress.Installing();
  // On failure the Setup is dropped and only the error goes back; nothing is undone here.
  if (auto installed = installer.Install(); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  return installer;
}

}  // namespace quorvane::setup
