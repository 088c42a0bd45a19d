// A business member's machine for the tests of the member sync: a temporary home enrolled as member "alice"
// of business "biz-1", the enrolment-service double that holds the member, its grants and acknowledgements,
// and a real nginx serving the organisation's DID document and the published documents of its shared
// profiles. Grants are made here as the administrator's side makes them (Load, Sign, EncryptFor).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "platform/errors/errors.h"
#include "internal/sharedprofile/test_grants.h"
#include "test/enrolment_double.h"
#include "test/nginx_harness.h"
#include "test/profile_home.h"
#include "test/temp_dir.h"

namespace quorvane::test {

inline constexpr std::string_view kBusiness = "biz-1";
inline constexpr std::string_view kMemberUUID = "m-alice";
inline constexpr std::string_view kMemberSlug = "alice";
inline constexpr std::string_view kMemberToken = "member-token-alice-0123456789";
inline constexpr std::string_view kMemberIdentity = "acme";

// GrantSpec says how the administrator's side makes one grant.
struct GrantSpec {
  std::string name;
  std::int64_t version = 1;
  std::string state = "pending";
  bool pq = false;
  // The profile's document on nginx; without it only a staged copy (staged_profile) can serve.
  bool publish = true;
  bool staged_profile = false;  // the service sends a copy of the profile's document
  bool staged_signer = false;   // the service sends a copy of the signer's document
  // The signer: the organisation itself unless set (a DID of another identity, with its document staged).
  const sharedprofile::testutil::SignerIdentity* signer = nullptr;
  std::string sha256;  // announced and served in place of the real one when set
  std::vector<std::string> emails;  // the bundle's addresses; none: <name>@acme.test
  // Keys to grant again (a new version of the same keys); fresh ones when none.
  std::optional<KeySet> keys;
};

class MemberMachine {
 public:
  // Start brings up nginx (with the organisation's document) and the enrolment double (with the business
  // and its member), and writes the member's keys; config.json is written by WriteConfig. The double keeps
  // connections open between answers only when `keep_connections` is set (see EnrolmentDoubleOptions).
  static errors::Result<std::unique_ptr<MemberMachine>> Start(bool keep_connections = false);

  const TempHome& Home() const { return home_; }
  EnrolmentDouble& Enrolment() const { return *enrolment_; }
  NginxServer& Nginx() const { return *nginx_; }
  const sharedprofile::testutil::SignerIdentity& Org() const { return *org_; }
  std::string OrgDid() const { return org_->did; }
  std::string MemberDid() const;
  // ProfileDid is the DID of the organisation's shared profile `name`.
  std::string ProfileDid(std::string_view name) const;

  // MemberConfig is config.json of this machine: the member identity "acme" and its own profile "alice"
  // (active), e-mail alice@acme.test.
  config::Config MemberConfig() const;
  errors::Status WriteConfig(config::Config cfg) const;
  errors::Status WriteConfig() const { return WriteConfig(MemberConfig()); }

  // Grant makes a grant and hands it to the double; it gives the keys it granted.
  errors::Result<KeySet> Grant(const GrantSpec& wanted);

  // CaBundle holds both test CAs; Env gives a child process this home, the double's URL and the CAs, and no
  // cache fallback (a document that no longer resolves must not come back from a snapshot).
  const std::filesystem::path& CaBundle() const { return ca_bundle_; }
  std::vector<std::string> Env() const;

  // Snapshot gives every file and folder of the home with the content of each file, leaving out what a pass
  // writes whatever it does (the identities' folders with their sync-state.json, the DID cache, the lock files).
  std::map<std::string, std::string> Snapshot() const;

 private:
  MemberMachine() = default;

  TempHome home_;
  TempDir admin_;  // the administrator's key folders
  std::unique_ptr<NginxServer> nginx_;
  std::unique_ptr<EnrolmentDouble> enrolment_;
  std::optional<sharedprofile::testutil::SignerIdentity> org_;
  std::filesystem::path ca_bundle_;
  std::string member_encrypt_multibase_;
  int grants_made_ = 0;
};

}  // namespace quorvane::test
