// The installation of one profile end to end: key folders, the three key pairs, a fresh DID document or the
// keys added to an existing one, its signature sidecar, the profile in config.json, dns_records.txt for a
// new self-hosted DID, the key backup and, for an enrolled account, the push of the document to the
// enrolment service. Every set-up path fills a UserInfo, calls Install and, on the command line,
// PrintNextSteps.
//
// Files of profile P in data folder TD (K = TD/keys/P): K/signing.pem 0600 and .pub 0644 (Ed25519),
// K/encryption.pem and .pub (X25519), K/signing_pq.pem and .pub (ML-DSA-44, raw bytes); the DID document
// (TD/did.json, TD/user/<UUID>/did.json for a professional, TD/public/P/did.json for an internal, personal,
// member or shared profile whose DID has ":public:" or ":user:") 0644 with its ".vrfy"; TD/config.json 0600;
// TD/dns_records.txt 0644; TD/keys/backup/quorvane_profile_backup_<time>.tar.gz 0600.
//
// Install stops at the first failing step and leaves what earlier steps wrote (nothing is rolled back), with
// two exceptions that touch nothing: a profile id or UUID that is not one plain folder name, and keys that
// the existing document already holds (checked before any key is made, with AppendKeys' message). Keys added
// to an existing document (a profile addition, a deployment) are staged instead, with the document, its
// sidecar and config.json, and put in place in one step (StagedRotation): a failure or a kill before that
// leaves the home as it was, one after it is finished by the next set-up or check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/console/safe_text.h"
#include "internal/crypto/ed25519.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/setup/backup.h"
#include "internal/setup/dns_records.h"
#include "internal/setup/staged_rotation.h"
#include "platform/text/format.h"

namespace quorvane::setup {

// The key types a UserInfo names.
inline constexpr std::string_view kKeyTypeOrg = "org";
inline constexpr std::string_view kKeyTypeIndividual = "individual";
inline constexpr std::string_view kKeyTypeDepartment = "department";
inline constexpr std::string_view kKeyTypePersonal = "personal";
inline constexpr std::string_view kKeyTypeInternal = "internal";
inline constexpr std::string_view kKeyTypeMember = "member";
inline constexpr std::string_view kKeyTypeShared = "shared";

inline constexpr std::string_view kDNSRecordsFileName = "dns_records.txt";
inline constexpr std::string_view kConfigBackupFileName = "config.json.backup";

// HasOwnDocumentFolder tells whether an internal, personal, member or shared profile of `did` keeps its
// document in a folder of its own (TD/public/P): its DID has a ":public:" or ":user:" part. Any other such
// document would be TD/did.json, the organisation's.
bool HasOwnDocumentFolder(std::string_view did);

// UserInfo is what the caller decided for one installation.
struct UserInfo {
  std::string domain;        // DNSSEC anchor, dns_records.txt, summary and next steps
  std::string display_name;  // of a new config.json
  std::string email;         // emailMap entry of the profile
  std::string org_name;      // not read by the installation
  std::string did;
  std::string controller;  // of the keys of a new document; empty: the DID
  bool has_dnssec = false;  // fetch an anchor into a new document; write dns_records.txt
  std::string trust_registry_did;  // published as the document's service; empty: none
  std::string trust_registry_api;
  std::string key_type;    // "org", "individual", "department", "personal", "internal", "member", "shared"
  std::string profile_id;  // key folder and config.json profile name
  bool is_new_did = false;  // false: the keys are added to existing_did_doc
  std::optional<didcore::DIDDocument> existing_did_doc;
  std::string api_token;    // with customer_id, turns the push on
  std::string customer_id;  // account id at the enrolment service
  std::string api_url;      // base of the push; empty: the environment's enrolment host
  std::string identity_id;  // identity the profile belongs to
  std::optional<config::Identity> identity;  // identity to add to config.json
  std::string uuid;  // a professional's user id: document folder and push target
  // The e-mail is the enrolment service's (a member invite's): when it already stands for another profile
  // (config::AddressHolder) that profile keeps it, and the step lines say so.
  bool keep_mapped_email = false;
};

// Setup is one installation in progress; the steps fill the fields after `info` in order.
struct Setup {
  std::filesystem::path td;        // data folder
  std::filesystem::path keys_dir;  // td/keys
  UserInfo info;
  std::ostream* log = nullptr;  // progress lines; NewSetup points it at standard output
  std::string signing_key_multibase;
  std::string encrypt_key_multibase;
  std::optional<crypto::Ed25519PrivateKey> signing_priv_key;
  std::string pq_key_multibase;
  std::vector<std::uint8_t> pq_public_key;  // 1312 bytes
  std::vector<std::uint8_t> pq_secret_key;  // 2560 bytes
  std::optional<didcore::DIDDocument> did_doc;  // the document written
  std::filesystem::path did_path;               // where it was written
  std::string active_profile;                   // config.json's active profile once the profile is in it

  // How the DNSSEC anchor is looked up and how backups are named: the system's defaults unless a caller
  // (a test with its own DNS server, say) sets them.
  AnchorOptions anchor;
  BackupOptions backup;

  // Install runs the whole pipeline.
  errors::Status Install();

  // The steps, in the order Install runs them.
  errors::Status SetupDirectories();
  errors::Status GenerateKeys();
  errors::Status CreateDIDDocument();  // ends with AutoSignDID
  errors::Status AutoSignDID();
  errors::Status CreateConfig();
  errors::Status GenerateDNSRecords();
  errors::Result<std::filesystem::path> CreateBackupArchive();

  // PrintNextSteps writes the summary, how to sign with the profile (naming it unless it is the active one)
  // and, for a self-hosted organisation (no enrolment token), which files to deploy where: all of them for a
  // new DID, did.json again when keys were added to it.
  void PrintNextSteps(std::ostream& out) const;

  // BaseKeyID is "active" for "org" and "individual", else the profile id.
  std::string BaseKeyID() const;
  std::filesystem::path ProfileKeysDir() const { return keys_dir / info.profile_id; }

 private:
  std::string TakenProfileHint() const;
  errors::Status CheckBeforeAnything() const;
  errors::Error TooLargeToAdd(const errors::Error& refusal, const didcore::DIDDocument& existing) const;
  errors::Status InstallSteps();
  // Staged writes of a profile addition: where a file that replaces `target` is written (the target itself
  // when nothing is staged), and the note that it was, once written.
  errors::Result<std::filesystem::path> WritePath(const std::filesystem::path& target);
  errors::Status Wrote(const std::filesystem::path& written, const std::filesystem::path& target);
  StagedRotation* staged_ = nullptr;  // while Install stages a profile addition
  errors::Status Push();
  std::filesystem::path DocumentPath() const;
  template <class... Args>
  void Log(std::string_view format, const Args&... args) const;
};

template <class... Args>
void Setup::Log(std::string_view format, const Args&... args) const {
  if (log != nullptr) {
    *log << console::Sprintf(format, args...) << '\n';
  }
}

// NewSetup gives a Setup for data folder `dir` (empty: the home directory), keys under dir/keys, progress on
// standard output.
Setup NewSetup(const std::filesystem::path& dir = {});

// EnvBanner gives "Environment: <environment> (<source>)"; empty for a production installation by default
// and when the environment cannot be resolved.
std::string EnvBanner();

}  // namespace quorvane::setup
