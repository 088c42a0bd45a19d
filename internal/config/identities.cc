// Lookups and changes of identities, the active profile and business-managed trust registries.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/config/config.h"
#include "internal/config/strings.h"
#include "platform/text/utf8.h"

namespace quorvane::config {

// The member details are tested for presence before their uuid is read, so a business identity
// without them is simply not a member.
bool Identity::IsMember() const { return kind == "business" && role == "member" && member && !member->uuid.empty(); }

// An empty role counts as org, which is also how Label prints it: "business (org)".
bool Identity::IsOrg() const { return kind == "business" && (role == "org" || role.empty()); }

bool Identity::IsProfessional() const { return kind == "professional"; }

std::string Identity::Label() const {
  if (kind == "business") {
    return "business (" + (role.empty() ? std::string("org") : role) + ")";
  }
  return kind;
}

// Null means no such id. The pointer leads into identities, so it must not be used after that
// entry is erased.
const config::Identity* Config::Identity(std::string_view id) const {
  auto it = identities.find(std::string(id));
  return it == identities.end() ? nullptr : &it->second;
}

config::Identity* Config::Identity(std::string_view id) {
  auto it = identities.find(std::string(id));
  return it == identities.end() ? nullptr : &it->second;
}

// Null covers both a profile without an identity and one whose id is not in identities.
const config::Identity* Config::IdentityFor(const Profile& profile) const {
  if (profile.identity.empty()) {
    return nullptr;
  }
  return Identity(profile.identity);
}

// Gives nothing when the active profile does not exist, names no identity, or names one that is
// not stored, so callers need no separate checks for a broken link.
std::optional<IdentityEntry> Config::ActiveIdentity() const {
  auto profile = profiles.find(active_profile);
  if (profile == profiles.end() || profile->second.identity.empty()) {
    return std::nullopt;
  }
  const config::Identity* identity = Identity(profile->second.identity);
  if (identity == nullptr) {
    return std::nullopt;
  }
  return IdentityEntry{profile->second.identity, *identity};
}

std::vector<std::string> Config::IdentityIDs() const { return internal::SortedKeys(identities); }

std::vector<std::string> Config::MemberIdentities() const {
  std::vector<std::string> ids;
  for (const auto& [id, identity] : identities) {
    if (identity.IsMember()) {
      ids.push_back(id);
    }
  }
  return ids;
}

// Looks at the kind alone, so members are included along with organisations.
std::vector<std::string> Config::BusinessIdentities() const {
  std::vector<std::string> ids;
  for (const auto& [id, identity] : identities) {
    if (identity.kind == "business") {
      ids.push_back(id);
    }
  }
  return ids;
}

std::vector<std::string> Config::ProfilesOf(std::string_view id) const {
  std::vector<std::string> names;
  for (const auto& [name, profile] : profiles) {
    if (profile.identity == id) {
      names.push_back(name);
    }
  }
  return names;
}

// The first match in iteration order wins. An empty role accepts any, and "org" also accepts a
// business identity whose role is empty. An identity of the right customer but the wrong role does
// not end the search.
std::optional<IdentityEntry> Config::FindIdentityByCustomer(std::string_view customer_id, std::string_view role) const {
  for (const auto& [id, identity] : identities) {
    if (identity.customer_id != customer_id) {
      continue;
    }
    if (role.empty() || identity.role == role || (role == "org" && identity.IsOrg())) {
      return IdentityEntry{id, identity};
    }
  }
  return std::nullopt;
}

// Empty both for a DID that is not listed and for one the user added, since such entries carry no
// identity.
std::string Config::ManagedTrustRegistry(std::string_view did) const {
  for (const auto& entry : trust_registries) {
    if (entry.did == did && !entry.identity.empty()) {
      return entry.identity;
    }
  }
  return "";
}

// Picks the identity to publish as: the one asked for, else the active one if it is a business,
// else the only business identity. An id that was given but does not fit is an error and does not
// fall back to the later choices.
errors::Result<IdentityEntry> Config::PublishIdentity(std::string_view id) const {
  if (!id.empty()) {
    const config::Identity* identity = Identity(id);
    if (identity == nullptr) {
      return errors::Failf("no identity %q in config.json (have: %s)", id, internal::Join(IdentityIDs(), ", "));
    }
    if (identity->kind != "business") {
      return errors::Failf("identity %q is %s, not a business identity", id, identity->kind);
    }
    return IdentityEntry{std::string(id), *identity};
  }
  // An active professional identity is passed over here, not refused, so a sole business identity
  // can still be chosen below.
  if (auto active = ActiveIdentity(); active && active->identity.kind == "business") {
    return *active;
  }
  std::vector<std::string> business = BusinessIdentities();
  if (business.size() == 1) {
    return IdentityEntry{business.front(), identities.at(business.front())};
  }
  if (business.size() > 1) {
    return errors::Failf(
        "several business identities here (%s); make one active with `quorvane-setup --active PROFILE` or pass "
        "--identity ID",
        internal::Join(business, ", "));
  }
  return errors::Fail(
      "this installation holds no business identity (no organisation token or member invite has been set up)");
}

// The name is checked first, so on failure the previous active profile stays in place.
errors::Status Config::SetActive(std::string_view name) {
  if (!profiles.contains(std::string(name))) {
    return errors::Failf("profile %q not found in config.json (have: %s)", name,
                         internal::Join(internal::SortedKeys(profiles), ", "));
  }
  active_profile = std::string(name);
  return {};
}

// An id that is already stored may be written again only for the same customer, kind and role, so
// new details can be saved but one identity cannot silently take another's place.
errors::Status Config::AddIdentity(std::string_view id, const config::Identity& identity) {
  if (id.empty()) {
    return errors::Fail("identity id and body are required");
  }
  if (const config::Identity* stored = Identity(id); stored != nullptr) {
    if (stored->customer_id != identity.customer_id || stored->kind != identity.kind ||
        stored->role != identity.role) {
      return errors::Failf("identity %q already holds %s for customer %s; refusing to overwrite it", id,
                           stored->Label(), stored->customer_id);
    }
  }
  identities.Make();
  // The stored body is replaced, not merged: a field left empty in the new one ends up empty.
  identities.insert_or_assign(std::string(id), identity);
  return {};
}

errors::Status Config::RemoveIdentity(std::string_view id) {
  if (id.empty() || Identity(id) == nullptr) {
    return errors::Failf("no identity %q in config.json", id);
  }
  // Refusing while profiles still use the identity keeps them from pointing at an id that is gone.
  if (std::vector<std::string> owners = ProfilesOf(id); !owners.empty()) {
    return errors::Failf("identity %q is still used by profile(s) %s; remove them first (quorvane-setup --remove NAME)",
                         id, internal::Join(owners, ", "));
  }
  identities.erase(std::string(id));
  return {};
}

// Turns free text into an id not yet in identities. "Müller & Co." is lowered, each character
// outside a-z, 0-9, "-" and "." becomes one "-", giving "m-ller---co.", and trimming the ends
// leaves "m-ller---co"; if that is taken, the result is "m-ller---co-2". The id is not reserved,
// so it must be added before asking for another.
std::string Config::NewIdentityID(std::string_view base) const {
  std::string lowered = internal::ToLowerASCII(internal::TrimSpace(base));
  std::string id;
  id.reserve(lowered.size());
  for (std::size_t i = 0; i < lowered.size();) {
    unsigned char c = static_cast<unsigned char>(lowered[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      id += static_cast<char>(c);
      ++i;
      continue;
    }
    id += '-';
    // A character outside ASCII is one character, however many bytes it takes; a stray byte is one too.
    std::size_t n = c < 0x80 ? 1 : text::Utf8SequenceLength(lowered, i);
    // A length of 0 still has to move on by one byte, or the loop would not end.
    i += n == 0 ? 1 : n;
  }
  // Trimming both ends also rids the id of "." and "..", which IsFolderName refuses. For "-ab."
  // begin is 1 and the last kept index 2, so 2 characters remain; when nothing remains, "identity"
  // stands in.
  std::size_t begin = id.find_first_not_of("-.");
  id = begin == std::string::npos ? std::string() : id.substr(begin, id.find_last_not_of("-.") - begin + 1);
  if (id.empty()) {
    id = "identity";
  }
  if (!identities.contains(id)) {
    return id;
  }
  // Counting starts at 2 because the plain id is the first: with "acme" and "acme-2" taken, the
  // result is "acme-3".
  for (int n = 2;; ++n) {
    std::string candidate = id + "-" + std::to_string(n);
    if (!identities.contains(candidate)) {
      return candidate;
    }
  }
}

// Makes the entries managed by this identity match the offer and counts the differences. Entries
// of the user and of other identities pass through unchanged and in place. If the identity manages
// A and B and the offer holds B with a new name and C, then A is removed, B updated and C added,
// one of each.
RegistryMergeCounts Config::SetManagedTrustRegistries(std::string_view id, const std::vector<TrustRegistryRef>& offer) {
  RegistryMergeCounts counts;
  // An empty identity marks the user's own entries, so going on with an empty id would treat those
  // as managed and drop them.
  if (id.empty()) {
    return counts;
  }
  // The user's own entry for a DID takes precedence: such DIDs are left out of the offer below.
  std::set<std::string> user_dids;
  for (const auto& entry : trust_registries) {
    if (entry.identity.empty()) {
      user_dids.insert(entry.did);
    }
  }
  // The pointers lead into offer, which stays unchanged for the whole call.
  std::map<std::string, const TrustRegistryRef*> offered;
  for (const auto& entry : offer) {
    if (!entry.did.empty() && !user_dids.contains(entry.did)) {
      offered[entry.did] = &entry;  // a later duplicate replaces an earlier one
    }
  }

  std::vector<TrustRegistryRef> merged;
  // Holds the DIDs already in merged, whoever they belong to, so an offered DID that another
  // identity manages is not added a second time.
  std::set<std::string> present;
  for (const auto& entry : trust_registries) {
    if (entry.identity != id) {
      merged.push_back(entry);
      present.insert(entry.did);
      continue;
    }
    auto hit = offered.find(entry.did);
    // This also drops a managed entry whose DID the user has since added, because that DID was
    // kept out of offered.
    if (hit == offered.end()) {
      ++counts.removed;
      continue;
    }
    TrustRegistryRef kept = entry;
    const TrustRegistryRef& want = *hit->second;
    // Only a real difference counts as an update, so repeating the same offer reports none. A
    // disabled entry that is offered again is switched back on.
    if (kept.name != want.name || kept.endpoint != want.endpoint || kept.query_token != want.query_token ||
        kept.disabled) {
      kept.name = want.name;
      kept.endpoint = want.endpoint;
      kept.query_token = want.query_token;
      kept.disabled = false;
      ++counts.updated;
    }
    merged.push_back(std::move(kept));
    present.insert(entry.did);
  }
  // Walking the offer instead of the sorted map adds new entries in the offer's order. With A, B
  // and a second A, the first A is added with the values of the second, then B, and present stops
  // the last one, so added is 2.
  for (const auto& entry : offer) {
    auto hit = offered.find(entry.did);
    if (hit == offered.end() || present.contains(entry.did)) {
      continue;
    }
    const TrustRegistryRef& want = *hit->second;
    merged.push_back(TrustRegistryRef{.did = want.did,
                                      .name = want.name,
                                      .endpoint = want.endpoint,
                                      .query_token = want.query_token,
                                      .disabled = false,
                                      .identity = std::string(id)});
    present.insert(entry.did);
    ++counts.added;
  }
  // Replaced only now, because the loops above read the old list.
  trust_registries = std::move(merged);
  return counts;
}

}  // namespace quorvane::config
