/*
 * Sets up a business member's machine with the two servers it talks to, and makes grants for that
 * member. Start brings up nginx first because its port is part of the organisation's DID, from
 * which the member's and the profiles' DIDs are built. Grant then prepares a key bundle, signs and
 * encrypts it to the key made in Start, and hands it to the enrolment double. MemberConfig and Env
 * describe the same member and servers to a program under test, and Snapshot records the home so
 * that two states can be compared.
 */
#include "test/member_machine.h"

#include <fstream>
#include <iterator>

#include "internal/config/lock.h"
#include "internal/crypto/sha256.h"
#include "internal/didcore/document.h"
#include "internal/config/key_folder.h"
#include "platform/text/base64.h"

namespace quorvane::test {

namespace fs = std::filesystem;
namespace testutil = sharedprofile::testutil;

namespace {

// A file that cannot be opened reads as an empty string, not as an error.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The order matters: OrgDid, and MemberDid through it, read org_, so the signer must be in place
// before the business and the member are registered. On an error the half-built machine is
// destroyed with its servers.
errors::Result<std::unique_ptr<MemberMachine>> MemberMachine::Start(bool keep_connections) {
  std::unique_ptr<MemberMachine> m(new MemberMachine);
  auto nginx = NginxServer::Start();
  if (!nginx) {
    return std::unexpected(nginx.error());
  }
  m->nginx_ = std::move(*nginx);
  auto enrolment = EnrolmentDouble::Start({.keep_connections = keep_connections});
  if (!enrolment) {
    return std::unexpected(enrolment.error());
  }
  m->enrolment_ = std::move(*enrolment);

  auto org = testutil::MakeSigner(m->nginx_->Did(), "active");
  if (!org) {
    return std::unexpected(org.error());
  }
  m->org_.emplace(std::move(*org));
  // The empty path publishes the document under /.well-known/, where a did:web DID without a path
  // resolves.
  m->nginx_->PublishDid("", didcore::MarshalDIDDocument(m->org_->document, true));

  m->enrolment_->AddBusiness({.uuid = std::string(kBusiness),
                              .token = "org-token-0123456789",
                              .name = "Acme",
                              .org_did = m->OrgDid(),
                              .domain = "127.0.0.1"});
  // The UUID, token, slug, e-mail and DID here must stay the same as those in MemberConfig, or the
  // double and the client would speak of different members.
  m->enrolment_->AddMember(std::string(kBusiness), {.uuid = std::string(kMemberUUID),
                                                    .token = std::string(kMemberToken),
                                                    .email = "alice@acme.test",
                                                    .display_name = "Alice",
                                                    .slug = std::string(kMemberSlug),
                                                    .did = m->MemberDid()});

  // The member's own keys.
  auto own = WriteKeySet(config::KeyFolder(m->home_.Path(), kMemberSlug), false);
  if (!own) {
    return std::unexpected(std::move(own.error()));
  }
  // Grant encrypts to this public key, whose private half lies in the home's key folder.
  m->member_encrypt_multibase_ = own->encryption_multibase;

  // SSL_CERT_FILE names a single file, while a child process talks to two servers with separate
  // CAs. The added line ends keep the last line of one PEM block apart from the first line of the
  // next.
  m->ca_bundle_ = m->admin_.Write("ca-bundle.pem", ReadAll(m->nginx_->CaFile()) + "\n" +
                                                       ReadAll(m->enrolment_->CaFile()) + "\n");
  return m;
}

std::string MemberMachine::MemberDid() const { return OrgDid() + ":members:alice"; }

// The part after the organisation's DID must match the path under which Grant publishes:
// "public:team" for a profile named team.
std::string MemberMachine::ProfileDid(std::string_view name) const {
  return OrgDid() + ":public:" + std::string(name);
}

// The entries refer to each other by key: active_profile and the e-mail map name the profile
// "alice", and that profile names the identity "acme". A test that renames one must change the
// others too.
config::Config MemberMachine::MemberConfig() const {
  config::Config c = EmptyConfig({.display_name = "Alice"});
  c.active_profile = std::string(kMemberSlug);
  c.identities.Make();
  c.email_map["alice@acme.test"] = std::string(kMemberSlug);
  // Only the folder of the key set is filled in; the keys themselves were written there by Start.
  c.profiles[std::string(kMemberSlug)] = ProfileRecord(KeySet{.dir = config::KeyFolder(home_.Path(), kMemberSlug)},
                                                       {.did = MemberDid(),
                                                        .key_type = "member",
                                                        .key_id = std::string(kMemberSlug),
                                                        .identity = std::string(kMemberIdentity)});
  c.identities[std::string(kMemberIdentity)] =
      config::Identity{.kind = "business",
                       .role = "member",
                       .did = MemberDid(),
                       .org_did = OrgDid(),
                       .customer_id = std::string(kBusiness),
                       .api_token = std::string(kMemberToken),
                       .member = config::MemberConfig{.uuid = std::string(kMemberUUID),
                                                      .slug = std::string(kMemberSlug),
                                                      .did = MemberDid(),
                                                      .org_did = OrgDid(),
                                                      .email = "alice@acme.test"}};
  return c;
}

errors::Status MemberMachine::WriteConfig(config::Config cfg) const {
  return config::Save(cfg, home_.Path() / config::kConfigFileName);
}

// A name that ValidProfileName refuses still reaches the double, as a grant without ciphertext,
// hash or signer, and the returned key set is then empty. An error on the way returns before the
// grant is handed over, though the profile's document may already be on nginx.
errors::Result<KeySet> MemberMachine::Grant(const GrantSpec& wanted) {
  EnrolGrant grant{.profile = wanted.name,
                   .version = wanted.version,
                   .state = wanted.state,
                   .granted_by = "admin@acme.test",
                   .display_name = "Shared " + wanted.name,
                   .did = ProfileDid(wanted.name),
                   .emails = wanted.emails.empty() ? std::vector{wanted.name + "@acme.test"} : wanted.emails};
  KeySet keys;
  if (sharedprofile::ValidProfileName(wanted.name)) {
    if (wanted.keys) {
      keys = *wanted.keys;
    } else {
      // The counter gives each fresh key set its own folder: the first two grants of "team" use
      // 1/team and 2/team, so the second leaves the keys of the first alone. The last folder must
      // carry the profile's name, since Load below takes the parent folder and the name.
      auto made = WriteKeySet(admin_.Path() / std::to_string(++grants_made_) / wanted.name, wanted.pq);
      if (!made) {
        return std::unexpected(made.error());
      }
      keys = std::move(*made);
    }
    // The document is built even when it is not put on nginx, because the staged copy further down
    // uses it too.
    const didcore::DIDDocument published = testutil::ProfileDocument(ProfileDid(wanted.name), keys);
    if (wanted.publish) {
      nginx_->PublishDid("public:" + wanted.name, didcore::MarshalDIDDocument(published, true));
    }
    auto bundle = sharedprofile::Load(keys.dir.parent_path(), wanted.name, OrgDid(), wanted.version, grant.display_name,
                                      grant.emails);
    if (!bundle) {
      return std::unexpected(bundle.error());
    }
    const testutil::SignerIdentity& signer = wanted.signer != nullptr ? *wanted.signer : *org_;
    auto sealed = sharedprofile::Sign(*bundle, {.did = signer.did,
                                                .key_id = signer.key_id,
                                                .private_key = signer.private_key,
                                                .pq_key_id = signer.pq_key_id,
                                                .pq_private_key = signer.pq_private_key});
    if (!sealed) {
      return std::unexpected(sealed.error());
    }
    auto encrypted = sealed->EncryptFor(MemberDid(), std::string(kMemberSlug) + "-encrypt", member_encrypt_multibase_);
    if (!encrypted) {
      return std::unexpected(encrypted.error());
    }
    auto digest = crypto::Sha256(encrypted->ciphertext);
    grant.enc = text::Base64Encode(encrypted->ciphertext);
    // Hash and size are taken over the raw ciphertext, not its Base64 text: 300 bytes are
    // announced as 300 though enc is 400 characters long. A hash given in the spec replaces only
    // the hash; ciphertext and size stay real.
    grant.sha256 = wanted.sha256.empty() ? crypto::HexLower(*digest) : wanted.sha256;
    grant.size = static_cast<std::int64_t>(encrypted->ciphertext.size());
    grant.signer_did = signer.did;
    if (wanted.staged_signer) {
      grant.signer_document = didcore::MarshalDIDDocument(signer.document, false);
    }
    if (wanted.staged_profile) {
      grant.profile_document = didcore::MarshalDIDDocument(published, false);
    }
  }
  enrolment_->AddGrant(std::string(kBusiness), std::string(kMemberUUID), std::move(grant));
  return keys;
}

std::vector<std::string> MemberMachine::Env() const {
  std::vector<std::string> env = home_.Env();
  env.push_back("QUORVANE_API_URL=" + enrolment_->Url());
  env.push_back("SSL_CERT_FILE=" + ca_bundle_.native());
  env.push_back("SSL_CERT_DIR");
  env.push_back("QUORVANE_CACHE_MAX_AGE=0");
  env.push_back("QUORVANE_ENV");
  return env;
}

// A folder is recorded as "<folder>" and a file with its whole content, so an added, removed or
// changed file shows when two maps are compared.
std::map<std::string, std::string> MemberMachine::Snapshot() const {
  std::map<std::string, std::string> out;
  const fs::path& root = home_.Path();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    // The set-up lock's file is no change to the home either: a grant written or removed leaves its holder
    // line there.
    if (rel == "cache" || rel == config::kLockFileName || rel == config::kSetupLockFileName || rel == "identities") {
      // Without this the walk would go on into the folder, where paths such as "cache/x" no longer
      // equal the names left out. Those names match at the top of the home only.
      if (it->is_directory()) {
        it.disable_recursion_pending();
      }
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).native();
    } else if (it->is_directory()) {
      out[rel] = "<folder>";
    } else {
      out[rel] = ReadAll(it->path());
    }
  }
  return out;
}

}  // namespace quorvane::test
