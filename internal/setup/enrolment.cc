/*
 * Enrols this machine with the enrolment service as a business, a professional or a member of an
 * organisation. What the service sends is checked first, then the set-up lock is taken and the
 * home's configuration is looked at again, and then keys and a document are installed. A member
 * enrolment goes on to redeem its invite with the new document and stores the token in
 * config.json. The guards can be called beforehand for an early answer, and a business whose push
 * never happened is finished by a separate path that sends the document already on disk.
 */
#include "internal/setup/enrolment.h"

#include <tuple>
#include <utility>

#include "internal/config/environment.h"
#include "internal/config/lock.h"
#include "internal/console/safe_text.h"
#include "internal/didcore/resolve.h"
#include "internal/config/key_folder.h"
#include "internal/didcore/web_host.h"
#include "internal/setup/answer_checks.h"
#include "internal/setup/document_upload.h"
#include "internal/setup/enrolment_info.h"
#include "internal/setup/identities.h"
#include "internal/setup/reenrolment_guard.h"
#include "internal/setup/rotation_recovery.h"
#include "platform/files/files.h"
#include "platform/text/format.h"
#include "platform/text/utf8.h"

namespace quorvane::setup {
namespace {

// Safe is a text of the enrolment service's (a name, an address, a DID) as it may reach the terminal.
std::string Safe(std::string_view text) { return text::TerminalSafe(text, text::Controls::kBlank); }

// CheckInvite holds what an invite sends to the rules of the command line before any of it is shown or
// written: the business id, the organisation's DID, a member DID under its domain, names and addresses
// without control characters.
errors::Status CheckInvite(const MemberInvite& invite) {
  const MemberInfo& member = invite.member;
  if (auto checked = CheckServiceID("business id", invite.business_uuid); !checked) {
    return checked;
  }
  // The organisation's DID is checked before the member's, because the member's DID is then
  // measured against it.
  if (auto checked = CheckServiceDID("organisation DID", invite.org_did); !checked) {
    return checked;
  }
  if (auto checked = CheckEnrolledMemberDID("member DID", member.did, invite.org_did); !checked) {
    return checked;
  }
  // The message quotes just the first kMaxAccountID characters, so an overlong slug cannot flood
  // the error text.
  if (member.slug.size() > kMaxAccountID) {
    return std::unexpected(ServiceFieldError("member slug", member.slug.substr(0, kMaxAccountID) + "...",
                                             text::Sprintf("longer than %d characters", kMaxAccountID)));
  }
  for (auto [field, value] : {std::pair{"business name", &invite.business_name},
                              std::pair{"member name", &member.display_name},
                              std::pair{"member e-mail", &member.email},
                              std::pair{"member visibility", &member.visibility}}) {
    if (auto checked = CheckServiceText(field, *value); !checked) {
      return checked;
    }
  }
  return {};
}

// SlugNamesNoOtherProfile refuses a slug that names a profile of this machine other than this member's own
// (which an enrolment run again after a failed redemption finds in place).
errors::Status SlugNamesNoOtherProfile(const config::Config* existing, std::string_view slug,
                                       std::string_view identity_id) {
  // No configuration means no profiles, so there is nothing for the slug to collide with.
  if (existing == nullptr) {
    return {};
  }
  auto held = existing->profiles.find(std::string(slug));
  // Both the key type and the identity must match: a slug held by an organisation's profile, or by
  // a member profile of another identity, is refused, since installing under it would touch that
  // profile's files.
  if (held == existing->profiles.end() ||
      (held->second.key_type == kKeyTypeMember && held->second.identity == identity_id)) {
    return {};
  }
  return std::unexpected(ServiceFieldError("member slug", slug, "it names another profile on this machine"));
}

// CheckRedeemed holds the redemption's answer to the same rules, and to the invite it redeems: the business,
// the organisation and the member DID are the invite's (an answer naming others would move the member to
// another organisation), and its slug is the profile just installed.
errors::Status CheckRedeemed(const MemberRedeemResult& redeemed, const MemberInvite& invite) {
  // The token must be present as well as well formed, since it is what gets stored for this
  // identity's later use.
  if (auto checked = CheckServiceText("member token", redeemed.token, /*required=*/true); !checked) {
    return checked;
  }
  if (auto checked = CheckServiceID("business id", redeemed.business_uuid); !checked) {
    return checked;
  }
  if (auto checked = CheckServiceDID("organisation DID", redeemed.org_did); !checked) {
    return checked;
  }
  if (auto checked = CheckServiceID("member id", redeemed.member.uuid); !checked) {
    return checked;
  }
  const std::string& slug = invite.member.slug;
  // An exact match with the invite's slug is asked for, which also carries over the length and
  // label checks the invite's slug has already passed.
  if (redeemed.member.slug != slug) {
    return std::unexpected(
        ServiceFieldError("member slug", redeemed.member.slug, text::Sprintf("the profile installed is %s", slug)));
  }
  // Here the member's DID is measured against the answer's own organisation. The comparison below
  // then ties both to the invite, so an answer that is merely consistent with itself does not
  // pass.
  if (auto checked = CheckEnrolledMemberDID("member DID", redeemed.member.did, redeemed.org_did); !checked) {
    return checked;
  }
  for (auto [field, sent, invited] :
       {std::tuple{"business id", &redeemed.business_uuid, &invite.business_uuid},
        std::tuple{"organisation DID", &redeemed.org_did, &invite.org_did},
        std::tuple{"member DID", &redeemed.member.did, &invite.member.did}}) {
    if (*sent != *invited) {
      return std::unexpected(ServiceFieldError(field, *sent, text::Sprintf("the invite names %s", *invited)));
    }
  }
  // The e-mail is checked last. It has no counterpart check against the invite, so an address that
  // differs from the invited one is accepted and is the one stored.
  return CheckServiceText("member e-mail", redeemed.member.email);
}

// HeldButUnpublished turns the guard's AlreadyEnrolled for a business whose document the service does not
// hold into an UnpublishedEnrolment: the push of the enrolment never happened.
errors::Result<std::string> HeldButUnpublished(errors::Result<std::string> outcome, const Published& published,
                                               std::string_view did) {
  // Three cases are kept apart. A failed lookup says nothing about the service and does not count
  // as unpublished; a lookup that found no document does, and so does a document without
  // verification methods.
  const bool unpublished =
      published && (!published->has_value() || didcore::Items((*published)->verification_method).empty());
  // Just an AlreadyEnrolled error is rewritten, and just when the document is unpublished. A
  // success or another error passes through untouched.
  if (outcome || errors::Find<AlreadyEnrolled>(outcome.error()) == nullptr || !unpublished) {
    return outcome;
  }
  return std::unexpected(errors::Typed(
      UnpublishedEnrolment{},
      console::Sprintf("This machine is enrolled for %s, but the enrolment service holds no did.json for it:\n"
                       "  the enrolment stopped before its push. Publishing the did.json of this machine...",
                       did)));
}

}  // namespace

errors::Status CheckBusinessAccount(const BusinessInfo& business) {
  for (auto [field, value] : {std::pair{"business name", &business.business_name},
                              std::pair{"contact name", &business.contact_name},
                              std::pair{"contact e-mail", &business.contact_email}}) {
    if (auto checked = CheckServiceText(field, *value); !checked) {
      return checked;
    }
  }
  // Callers build the identity and its document on this DID, so an account with proper names but a
  // bad DID is refused too.
  return CheckServiceDID("organisation DID", business.org_did);
}

errors::Status CheckProfessionalAccount(const IndividualInfo& account) {
  // There is no DID to check here, because a professional's DID is built on this side from the
  // host and the uuid.
  for (auto [field, value] : {std::pair{"account name", &account.name}, std::pair{"account e-mail", &account.email}}) {
    if (auto checked = CheckServiceText(field, *value); !checked) {
      return checked;
    }
  }
  return {};
}

errors::Result<std::string> GuardBusiness(const BusinessEnrolment& request) {
  // Read without the set-up lock, so the answer is a first look that another process can overtake.
  // EnrolBusiness and FinishBusinessPush ask again under the lock.
  const std::optional<config::Config> existing = LoadConfigIfExists();
  const std::string& did = request.business.org_did;
  return HeldButUnpublished(GuardReenrolment(existing ? &*existing : nullptr, request.customer_id, "active", did,
                                             request.published, request.replace_keys),
                            request.published, did);
}

errors::Result<std::string> GuardProfessional(const ProfessionalEnrolment& request) {
  const std::optional<config::Config> existing = LoadConfigIfExists();
  // The uuid goes in twice, in the places where the business guard passes the customer id and
  // "active".
  return GuardReenrolment(existing ? &*existing : nullptr, request.uuid, request.uuid,
                          ProfessionalDID(request.host, request.uuid), request.published, request.replace_keys);
}

errors::Result<BusinessPushed> FinishBusinessPush(const BusinessEnrolment& request, const console::Progress& progress) {
  const std::string& did = request.business.org_did;
  // `held` stays in scope until the function returns, so the second look, the reading of did.json
  // and the push all happen under it.
  auto held = LockAndFinishRotations(config::QuorvaneDir(), progress.recovery);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  // Another set-up may have run since the first look: the guard must still find the enrolment held here.
  const std::optional<config::Config> existing = LoadConfigIfExists();
  // The test reads backwards: the wanted outcome is the UnpublishedEnrolment error, as it alone
  // shows that this home holds the enrolment and still has to push. Another error is returned as
  // it is, and a success means the enrolment is gone from here, so there is nothing to finish. The
  // published state is the one the caller fetched earlier; it is not asked for again.
  if (auto again = HeldButUnpublished(GuardReenrolment(existing ? &*existing : nullptr, request.customer_id,
                                                       "active", did, request.published, request.replace_keys),
                                      request.published, did);
      again || errors::Find<UnpublishedEnrolment>(again.error()) == nullptr) {
    if (!again) {
      return std::unexpected(std::move(again.error()));
    }
    return errors::Fail("this machine no longer holds the enrolment; run the enrolment again");
  }
  const std::filesystem::path path = config::QuorvaneDir() / config::kDocumentFileName;
  auto bytes = files::ReadFile(path);
  if (!bytes) {
    return errors::FailWrap(std::move(bytes.error()), "failed to read did.json for push");
  }
  auto document = didcore::ParseDIDDocument(*bytes);
  if (!document) {
    return errors::FailWrap(std::move(document.error()), "failed to read did.json for push");
  }
  // The file in the home may belong to another identity by now. Without this comparison its
  // document would be stored under this business's account.
  if (document->id != did) {
    return errors::Failf("%s is the document of %s, not of %s; nothing was pushed", path, document->id, did);
  }
  progress.out << "  Pushing DID to Quorvane managed service...\n" << std::flush;
  // `individual` is left false, so the parsed record goes up rather than the bytes read above, and
  // no sidecar or history follows.
  const DocumentPushed pushed =
      PushDocument(NewAPIClient(request.host, request.token),
                   DocumentUpload{.name = "active", .customer_id = request.customer_id, .document = *document});
  if (!pushed.document) {
    return errors::FailWrap(pushed.document.error(), "failed to push DID to API");
  }
  progress.out << "  DID pushed to API\n" << std::flush;
  return BusinessPushed{.did = did, .document = path};
}

errors::Result<Enrolled> EnrolBusiness(const BusinessEnrolment& request, const console::Progress& progress) {
  const BusinessInfo& business = request.business;
  // Checked before the lock is taken and before anything is installed, so a refused account leaves
  // the home as it was.
  if (auto checked = CheckBusinessAccount(business); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The caller may have run GuardBusiness already, but the home can change between that look and
  // the lock, so the question is put again here.
  auto home = GuardAgainUnderLock(request.customer_id, "active", business.org_did, request.published,
                                  request.replace_keys, progress.recovery);
  if (!home) {
    return std::unexpected(std::move(home.error()));
  }
  // The DID is passed twice because a business is its own organisation; EnrolMember passes the
  // organisation's DID and the member's in the same two places.
  auto identity = BusinessIdentity(home->Existing(), "org", business.org_did, business.org_did, request.customer_id,
                                   request.token, request.host);
  if (!identity) {
    return std::unexpected(std::move(identity.error()));
  }
  UserInfo info = BusinessUserInfo(request.host, request.token, request.customer_id, business, *identity);
  // These three come from the request and not from the service's account, so they are filled in
  // after the rest.
  info.has_dnssec = request.dnssec;
  info.trust_registry_did = request.trust_registry_did;
  info.trust_registry_api = request.trust_registry_api;
  auto installer = InstallHome(std::move(info), progress);
  if (!installer) {
    return std::unexpected(std::move(installer.error()));
  }
  // `before` is the configuration obtained ahead of InstallHome, which lets the caller compare the
  // home with what it was. It is moved out last, after the identity has been built from it.
  return Enrolled{.identity_id = identity->id, .installer = std::move(*installer), .before = std::move(home->existing)};
}

errors::Result<Enrolled> EnrolProfessional(const ProfessionalEnrolment& request, const console::Progress& progress) {
  if (auto checked = CheckProfessionalAccount(request.account); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Built by the same call as in GuardProfessional, so both looks ask about the same DID.
  const std::string did = ProfessionalDID(request.host, request.uuid);
  auto home = GuardAgainUnderLock(request.uuid, request.uuid, did, request.published, request.replace_keys,
                                  progress.recovery);
  if (!home) {
    return std::unexpected(std::move(home.error()));
  }
  // The identity is worked out from the configuration the guard returned, not from a fresh read,
  // so the decision and the installation rest on the same view of the home.
  auto identity = ProfessionalIdentity(home->Existing(), did, request.uuid, request.token, request.host);
  if (!identity) {
    return std::unexpected(std::move(identity.error()));
  }
  auto installer =
      InstallHome(ProfessionalUserInfo(request.host, request.token, request.uuid, request.account, *identity), progress);
  if (!installer) {
    return std::unexpected(std::move(installer.error()));
  }
  return Enrolled{.identity_id = identity->id, .installer = std::move(*installer), .before = std::move(home->existing)};
}

errors::Result<MemberEnrolled> EnrolMember(const MemberEnrolment& request, const console::Progress& progress) {
  const MemberInvite& invite = request.invite;
  const std::string& host = request.host;
  const std::string domain = didcore::WebHost(invite.org_did);
  const MemberInfo& member = invite.member;
  // The slug becomes the profile's name and part of what is installed on disk, so its form is
  // settled before the rest of the invite is looked at.
  if (!IsProfileLabel(member.slug)) {
    return errors::Failf("the service proposed an invalid profile label %q", member.slug);
  }
  if (auto checked = CheckInvite(invite); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // Asked before the set-up lock too, so that a refused slug leaves the home as it was; asked again below.
  if (const std::optional<config::Config> now = LoadConfigIfExists()) {
    // The token is left empty because just the planned id is needed for the comparison. If the
    // identity cannot be worked out, nothing is reported yet: the same call under the lock returns
    // that error.
    if (auto planned = BusinessIdentity(&*now, "member", invite.org_did, member.did, invite.business_uuid, "", host)) {
      if (auto free = SlugNamesNoOtherProfile(&*now, member.slug, planned->id); !free) {
        return std::unexpected(std::move(free.error()));
      }
    }
  }
  // The installation, the redemption and the stored token run under the set-up lock.
  auto held = LockAndFinishRotations(config::QuorvaneDir(), progress.recovery);
  if (!held) {
    return std::unexpected(std::move(held.error()));
  }
  std::ostream& out = progress.out;
  // The DID is printed as it stands because CheckInvite has already held it to the DID rules,
  // while the free texts go through Safe.
  out << console::Sprintf("  Business: %s\n", Safe(invite.business_name))
      << console::Sprintf("  Member:   %s <%s>\n", Safe(member.display_name), Safe(member.email))
      << console::Sprintf("  Identity: %s (%s)\n", member.did, Safe(member.visibility)) << std::flush;

  // Read after the lock, since another set-up or a rotation finished while taking it may have
  // changed config.json since the first look. This copy also supplies the earlier active profile
  // returned at the end.
  const std::optional<config::Config> existing = LoadConfigIfExists();
  const config::Config* before = existing ? &*existing : nullptr;
  auto identity = BusinessIdentity(before, "member", invite.org_did, member.did, invite.business_uuid, "", host);
  if (!identity) {
    return std::unexpected(std::move(identity.error()));
  }
  if (auto free = SlugNamesNoOtherProfile(before, member.slug, identity->id); !free) {
    return std::unexpected(std::move(free.error()));
  }

  Setup installer = NewSetup();
  installer.log = &out;
  // The DID is the member's while the controller is the organisation's. For an invite from
  // did:web:example.com the domain is example.com, whatever path the member's own DID adds.
  installer.info = UserInfo{
      .domain = domain,
      .display_name = member.display_name,
      .email = member.email,
      .did = member.did,
      .controller = invite.org_did,
      .key_type = std::string(kKeyTypeMember),
      .profile_id = member.slug,
      .is_new_did = true,
      .api_url = "https://" + host,
      .identity_id = identity->id,
      .identity = identity->identity,
      .keep_mapped_email = true,
  };
  if (auto installed = installer.Install(); !installed) {
    return std::unexpected(std::move(installed.error()));
  }
  // The redemption dereferences the document, so an installation that reports success without one
  // has to stop here.
  if (!installer.did_doc) {
    return errors::Fail("the installation wrote no DID document to redeem the invite with");
  }

  out << "  Publishing identity and redeeming the invite...\n" << std::flush;
  // The installation has to come first, because the invite is redeemed with the document it
  // produced. If this call fails, the new profile stays in place; a second run finds it under the
  // same slug and identity, and SlugNamesNoOtherProfile lets it through.
  auto redeemed = request.client.RedeemInvite(invite.business_uuid, *installer.did_doc, request.user_agent);
  if (!redeemed) {
    // The redemption's own text comes first; its APIError stays findable for callers that branch on it.
    const std::string message =
        console::Sprintf("%v\n  Your keys were generated in %s; the invite is still valid, run the same command again",
                         redeemed.error(), installer.ProfileKeysDir());
    if (const APIError* api = errors::Find<APIError>(redeemed.error())) {
      return std::unexpected(errors::KeepLines(errors::Typed(*api, message)));
    }
    // A failure without an APIError in it, such as one from the connection, keeps its text but
    // gives callers no service error to branch on.
    return errors::Fail(errors::NewLines(message));
  }

  // Checked before config.json is touched, so a refused answer stores neither token nor ids. The
  // message differs from the one above because the invite has been used by now, and it names the
  // key folder so the user can find what was generated.
  if (auto checked = CheckRedeemed(*redeemed, invite); !checked) {
    return errors::FailWrap(std::move(checked.error()),
                            console::Sprintf("the invite was redeemed, but its answer is refused; your keys are in %s",
                                             installer.ProfileKeysDir()));
  }
  const std::string& id = identity->id;
  // The changes are made to `fresh` and not to `existing`, which was read before the installation
  // and lacks the profile and identity it added.
  auto saved = config::Update(config::ConfigPath(), [&](config::Config& fresh) -> errors::Status {
    // Looked up by the id chosen before the installation; a missing entry is an error rather than
    // a reason to add one, since the profile just installed refers to that id.
    config::Identity* stored = fresh.Identity(id);
    if (stored == nullptr) {
      return errors::Failf("identity %q vanished from config.json during enrolment", id);
    }
    // The business id and both DIDs equal the invite's at this point, as CheckRedeemed has
    // compared them. The token and the member's uuid are new with this answer.
    stored->api_token = redeemed->token;
    stored->customer_id = redeemed->business_uuid;
    stored->did = redeemed->member.did;
    stored->org_did = redeemed->org_did;
    stored->member = config::MemberConfig{
        .uuid = redeemed->member.uuid,
        .slug = redeemed->member.slug,
        .did = redeemed->member.did,
        .org_did = redeemed->org_did,
        .email = redeemed->member.email,
    };
    fresh.version = std::string(config::kConfigVersion);
    // An environment already set is kept, so enrolling a member does not move an existing home to
    // another one.
    if (fresh.environment.empty()) {
      fresh.environment = std::string(config::EffectiveEnvironment().String());
    }
    // The new profile becomes active when none is, or when it is the sole profile, which also
    // replaces a name left over from a profile that is gone. In a home with profiles "active" and
    // "sales" where "active" is in use, enrolling "sales" changes nothing here.
    if (fresh.active_profile.empty() || fresh.profiles.size() == 1) {
      fresh.active_profile = member.slug;
    }
    return {};
  });
  if (!saved) {
    return std::unexpected(std::move(saved.error()));
  }
  out << console::Sprintf("  Member token saved to config.json (identity %s)\n", id) << std::flush;
  // `active_before` comes from the copy read before the installation and is empty when there was
  // no configuration, so the caller can tell whether the active profile changed.
  return MemberEnrolled{.invite = invite,
                        .did = redeemed->member.did,
                        .identity_id = id,
                        .active_before = existing ? existing->active_profile : std::string()};
}

}  // namespace quorvane::setup
