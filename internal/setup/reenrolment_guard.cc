/*
 * Decides whether an enrolment may make new keys, from what this machine's config says and what
 * was learnt of the published document. The two lookups reduce their answers to one three-way
 * value: an error when the document could not be checked, an empty optional when there is none, or
 * the document itself. The guard judges that value without fetching anything, so one lookup can be
 * judged again once the set-up lock is held, against the config read under that lock.
 */
#include "internal/setup/reenrolment_guard.h"

#include "internal/console/safe_text.h"
#include "internal/didcore/resolve.h"
#include "internal/setup/identities.h"
#include "internal/setup/rotation_recovery.h"
#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::setup {

namespace {

// Starts with its own line break, so it can be put straight after a message's last line.
constexpr std::string_view kProceedAnyway =
    "\n  To proceed anyway:  quorvane-setup --managed TOKEN UUID --replace-keys";

// Unreadable is what a look at the published document that could not be checked gives: why, as one line.
Published Unreadable(std::string why) { return std::unexpected(errors::New(std::move(why))); }

}  // namespace

errors::Result<std::string> GuardReenrolment(const config::Config* existing, std::string_view customer_id,
                                             std::string_view profile_name, std::string_view did,
                                             const Published& looked, bool replace_keys) {
  bool held_here = false;
  std::optional<config::IdentityEntry> identity;
  if (existing != nullptr) {
    if (auto it = existing->profiles.find(std::string(profile_name)); it != existing->profiles.end()) {
      // All three must hold: a profile for this DID whose key file is gone does not count as held,
      // and the published keys then decide.
      held_here = it->second.did == did && !it->second.private_key_path.empty() &&
                  files::Exists(it->second.private_key_path);
    }
    identity = existing->FindIdentityByCustomer(customer_id, "");
  }
  // Judged before `looked` and `replace_keys`, so neither an unreadable document nor the flag gets
  // past an enrolment that is complete here. A held key without an identity for the customer is
  // not complete and goes on below.
  if (held_here && identity) {
    return std::unexpected(errors::Typed(
        AlreadyEnrolled{}, console::Sprintf("This machine is already enrolled for %s (profile %q, identity %s).\n"
                                            "  Nothing was changed. To rotate its keys:  quorvane-keytool --rotate %s\n"
                                            "  To check the installation:                quorvane-check",
                                            did, profile_name, identity->identity.Label(), profile_name)));
  }
  if (!looked) {
    // Nothing says that no keys are published: they are treated as if they were.
    if (!replace_keys) {
      return errors::FailLinesf(
          "%s", console::Sprintf("the published document of %s could not be checked: %v\n"
                                 "  Keys published for it (enrolled on another machine, say) would be REPLACED. "
                                 "Nothing was written;\n  try again when the enrolment service answers.%s",
                                 did, looked.error(), console::Own{kProceedAnyway}));
    }
    return console::Sprintf("the published document of %s could not be checked: %v\n"
                            "  Continuing generates new keys here and REPLACES whatever is published for it.",
                            did, looked.error());
  }
  const didcore::DIDDocument* published = looked->has_value() ? &**looked : nullptr;
  const auto methods = published != nullptr ? didcore::Items(published->verification_method)
                                            : std::span<const didcore::VerificationMethod>();
  // A document that lists no keys has nothing to lose, so it passes like no document, with no
  // warning.
  if (methods.empty()) {
    return std::string();
  }
  std::string list;
  for (const didcore::VerificationMethod& method : methods) {
    std::string_view id = method.id;
    // did:web:example.test#active is listed as #active; an id without a hash sign is listed whole.
    if (auto hash = id.find('#'); hash != std::string_view::npos) {
      id = id.substr(hash);
    }
    list += list.empty() ? "" : ", ";
    list += id;
  }
  const std::string_view where =
      held_here ? "this machine, with different keys than the published ones" : "another machine";
  // The DID and the key ids are the published document's: made safe here, where the lines are built.
  const std::string warning = console::Sprintf(
      "%s already has published keys (%s) — it was enrolled on %s.\n"
      "  Continuing generates new keys here and REPLACES the published document.\n"
      "  Anything signed with the current keys will no longer verify, because the\n"
      "  replaced document keeps no keyHistory. If the other machine is still in\n"
      "  use, stop here and rotate from it instead: quorvane-keytool --rotate.",
      did, list, where);
  if (!replace_keys) {
    return errors::FailLinesf("%s%s", warning, kProceedAnyway);
  }
  return warning;
}

errors::Result<GuardedHome> GuardAgainUnderLock(std::string_view customer_id, std::string_view profile_name,
                                                std::string_view did, const Published& published,
                                                bool replace_keys, std::ostream& out) {
  // The lock comes before the config is read: read earlier, the config could miss what a finished
  // rotation or another set-up had just written.
  auto lock = LockAndFinishRotations(config::QuorvaneDir(), out);
  if (!lock) {
    return std::unexpected(std::move(lock.error()));
  }
  GuardedHome home{std::move(*lock), LoadConfigIfExists()};
  if (auto again = GuardReenrolment(home.Existing(), customer_id, profile_name, did, published, replace_keys);
      !again) {
    return std::unexpected(std::move(again.error()));
  }
  return home;
}

Published PublishedProfessional(std::string_view did) {
  auto resolved = didcore::ResolveDID(did, didcore::ResolveOptions{});
  if (resolved) {
    // A document naming another DID tells nothing of this one's keys, so it counts as unchecked,
    // not as none.
    if (resolved->document.id != did) {
      return Unreadable(text::Sprintf("the document served for it is %s", resolved->document.id));
    }
    return std::optional(std::move(resolved->document));
  }
  // An error with no Resolution in it carries no host status to judge, so it is not taken as none.
  const didcore::Resolution* how = errors::Find<didcore::Resolution>(resolved.error());
  if (how == nullptr) {
    return Unreadable(resolved.error().Text());
  }
  // A host that answered that there is no document, or one nobody can reach, publishes none.
  if (how->fetch_status == 404 || how->fetch_status == 410 || how->fetch_unreachable) {
    return std::optional<didcore::DIDDocument>();
  }
  return Unreadable(how->fetch_error);
}

Published PublishedBusiness(const setup::APIClient& client, std::string_view customer_id, std::string_view did) {
  auto pulled = client.PullDIDDocument(customer_id, "active");
  if (!pulled) {
    // Only 404 means none here: a 410, which PublishedProfessional takes as none, is reported as
    // unreadable.
    if (const APIError* api = errors::Find<APIError>(pulled.error()); api != nullptr && api->status_code == 404) {
      return std::optional<didcore::DIDDocument>();
    }
    return Unreadable(pulled.error().Text());
  }
  // An empty 200 parses to a document whose id is empty. Without this check it would reach the
  // guard as a document without keys and pass silently.
  if (pulled->id != did) {
    return Unreadable(text::Sprintf("the enrolment service's copy is of %q", pulled->id));
  }
  return std::optional(std::move(*pulled));
}

}  // namespace quorvane::setup
