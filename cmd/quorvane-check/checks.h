// The checks of quorvane-check, section by section. Each reads the loaded configuration (and, where it
// says so, the home directory and the network) and reports every problem as a line; none stops the run.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quorvane-check/report.h"
#include "cmd/quorvane-check/run_cache.h"
#include "internal/config/config.h"
#include "internal/setup/rotation_recovery.h"
#include "platform/errors/errors.h"
#include "internal/multibase/multibase.h"
#include "platform/json/value.h"

namespace quorvane::check {

// Documents maps a profile DID to the DID document fetched for it (or the enrolment service's staged copy),
// as a generic JSON object.
using Documents = std::map<std::string, json::Value>;

// SortedProfileNames gives the profile names in ascending byte order.
std::vector<std::string> SortedProfileNames(const config::Config& config);

// --- configuration and identities ---

// ShowSigningIdentity prints which profile signs for which address and which one is active; it records
// nothing.
void ShowSigningIdentity(const config::Config& config, Report& report);
void CheckConfigStructure(const config::Config& config, Report& report);
void CheckIdentities(const config::Config& config, config::Environment environment, Report& report);
// TokenPrefix is what may be shown of an enrolment token: its stack prefix up to its "_" and "…", or
// "(no stack prefix)".
std::string TokenPrefix(std::string_view token);
// IsKnownVersion: "3.0" to "3.5", written with exactly three characters.
bool IsKnownVersion(std::string_view version);

// --- trust registries ---

void CheckTrustRegistries(const config::Config& config, Report& report);

// --- published DID documents and the profiles ---

// The headers and limits of the check's own requests.
inline constexpr std::string_view kUserAgent = "Quorvane-ConfigCheck/1.0 (c++)";
inline constexpr std::chrono::seconds kFetchTimeout{15};
inline constexpr std::chrono::seconds kRegistryTimeout{10};
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;

// FetchRemoteDoc fetches a published DID document: one GET, a JSON object with a text "id" beginning
// "did:", else an error saying what came instead.
errors::Result<json::Value> FetchRemoteDoc(std::string_view url);
// FetchRemoteDIDs fetches each distinct profile DID's document once, the staged copy standing in for a
// business profile whose domain does not serve it.
Documents FetchRemoteDIDs(const config::Config& config, Report& report);

// StagedCopy is the enrolment service's copy of a profile's document and the address shown for it.
struct StagedCopy {
  json::Value document;
  std::string address;
};
std::optional<StagedCopy> StagedRemoteDoc(const config::Config& config, const config::Profile& profile,
                                          std::string_view name);

// CheckProfile reads the profile's own did.json through `cache`, which also indexes the fetched documents.
void CheckProfile(std::string_view name, const config::Profile& profile, const std::filesystem::path& home,
                  const Documents& documents, RunCache& cache, Report& report);
// CheckPublishedKeysHeld fails for each method and key-history entry of the published document whose key is
// neither in the home's own document (current or retired) nor one of `own_keys` (multibase texts of the
// profile's key files): someone else changed the published document.
void CheckPublishedKeysHeld(const json::Value& published, const json::Value& local_document,
                            const std::vector<std::string>& own_keys, Report& report);
// LocalDocumentPath is where the profile's own did.json lies in the home directory.
std::filesystem::path LocalDocumentPath(std::string_view name, const config::Profile& profile,
                                        const std::filesystem::path& home);
// ProfileTypeLabel names a key type for people.
std::string ProfileTypeLabel(std::string_view key_type);

// The public key of a private key file as standard multibase text; empty on any failure.
std::string LoadEd25519Multibase(const std::filesystem::path& path);
std::string LoadX25519Multibase(const std::filesystem::path& path);
std::string LoadMLDSA44Multibase(const std::filesystem::path& path);

// FindMethod gives the first object of the document's "verificationMethod" whose text "id" ends with
// "#" + key id, or null.
const json::Value* FindMethod(const json::Value& document, std::string_view key_id);

// --- key rotations that ended midway ---

// Interrupted is what the check found and mended of writers that ended midway, before it read anything
// else: the staged rotations, additions, pulls and reconciliations it finished or cleared, and the leftovers
// of killed writers it removed.
struct Interrupted {
  std::vector<setup::Recovery> recovered;
  std::vector<std::filesystem::path> leftovers;
};
// FinishInterrupted finishes or clears them (setup::RecoverRotations) and removes the leftovers, so that the
// checks after it, config.json's first of all, see the home as the recovery left it.
Interrupted FinishInterrupted(const std::filesystem::path& home);
// ReportInterrupted reports each one found: the section "Interrupted Key Rotations" appears only then.
void ReportInterrupted(const Interrupted& found, Report& report);

// --- freshness, key history, orphans, member sync ---

void CheckDIDFreshness(const config::Config& config, const Documents& documents, Report& report);
// ActiveDocumentDir is the folder of the active profile's own did.json; an individual's or a public profile's
// folder is named after it, and a name that is not one folder (setup::CheckProfileName) is refused.
errors::Result<std::filesystem::path> ActiveDocumentDir(const config::Config& config,
                                                        const std::filesystem::path& home);
void CheckKeyHistory(const std::filesystem::path& dir, RunCache& cache, Report& report);
// CheckDocumentSidecar fails when dir/did.json.vrfy does not sign dir/did.json as it is: its document hash
// differs (what a writer ended between the two, or a hand edit, leaves), or its proofs do not verify with
// the document's own keys as the verifier checks them. Given the home and its configuration, a document of a
// DID whose keys the home holds must be signed with those keys (setup::SignedByHome): a key added to it and
// a sidecar made with that key do not pass.
void CheckDocumentSidecar(const std::filesystem::path& dir, RunCache& cache, Report& report,
                          const std::filesystem::path& home = {}, const config::Config* config = nullptr);
// FormatTimestamp gives the date (YYYY-MM-DD, in the time's own zone) of an RFC 3339 time, "—" for an empty
// text, and the first 10 bytes of anything else.
std::string FormatTimestamp(std::string_view text);
void CheckOrphans(const config::Config& config, const std::filesystem::path& keys_dir,
                  const std::filesystem::path& home, const Documents& documents, RunCache& cache, Report& report);
void CheckMemberSync(const config::Config& config, std::string_view id, const std::filesystem::path& home,
                     Report& report);
void CheckRemoteOrphans(const config::Config& config, const config::Identity& identity, Report& report);

// EnrolmentHost is the host an identity's enrolment service answers on: its apiUrl without "https://" or
// "http://", else the enrolment host of this run's environment.
std::string EnrolmentHost(const config::Identity& identity);

}  // namespace quorvane::check
