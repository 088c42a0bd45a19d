// The member's check of an opened grant, before anything of it is installed.
#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "internal/crypto/sha256.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "internal/sharedprofile/sharedprofile.h"
#include "internal/verifier/verifier.h"
#include "platform/files/atomic_file.h"
#include "platform/files/temp_folder.h"
#include "platform/text/format.h"

namespace quorvane::sharedprofile {
namespace {

namespace fs = std::filesystem;

// GrantDir is the private folder the key files are checked in; it goes with everything in it.
class GrantDir {
 public:
  static errors::Result<GrantDir> Create() {
    std::string pattern = (files::SystemTempDir() / "quorvane-grant-XXXXXX").native();
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // and holds the real folder name afterwards. The folder is created for its owner alone.
    if (::mkdtemp(pattern.data()) == nullptr) {
      return errors::Fail(errors::PathError("mkdtemp", pattern, errno));
    }
    return GrantDir(fs::path(pattern));
  }
  // A moved-from path has an unspecified value, so it is cleared explicitly. Otherwise the
  // temporary that Create returns could delete the folder in its destructor while the new owner
  // still needs it.
  GrantDir(GrantDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  // Assignment would have to remove the folder already held, so it is ruled out; one object owns
  // one folder for life.
  GrantDir& operator=(GrantDir&&) = delete;
  ~GrantDir() {
    if (!path_.empty()) {
      std::error_code ec;
      // The error_code overload reports file system errors through ec instead of throwing, since
      // an exception leaving a destructor ends the process. An empty path marks an object whose
      // folder has passed to another.
      fs::remove_all(path_, ec);
    }
  }
  const fs::path& Path() const { return path_; }

 private:
  explicit GrantDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// WritePrivate puts one key file into the grant folder, owner-only. It is not flushed to disk: the folder
// goes when Verify returns.
errors::Status WritePrivate(const fs::path& path, std::span<const std::uint8_t> bytes) {
  auto file = files::AtomicFileWriter::Create(path, 0600, files::AtomicFileWriter::Durability::kVolatile);
  if (!file) {
    return std::unexpected(std::move(file.error()));
  }
  if (auto written = file->Write(bytes); !written) {
    return written;
  }
  return file->Commit();
}

// FindMethod gives the first verification method, in document order, whose id ends with "#" + key id.
const didcore::VerificationMethod* FindMethod(const didcore::DIDDocument& doc, std::string_view key_id) {
  // The "#" belongs to the suffix so that the whole fragment has to match: key id "sales" finds
  // "did:web:example.org#sales" but not "did:web:example.org#presales".
  const std::string suffix = "#" + std::string(key_id);
  for (const auto& vm : didcore::Items(doc.verification_method)) {
    if (vm.id.ends_with(suffix)) {
      return &vm;
    }
  }
  return nullptr;
}

// KeyMatches compares raw key bytes, not multibase text. A published value that does not decode as
// `kind` is reported in the same way as a different key, so either one stops the installation.
errors::Status KeyMatches(const didcore::DIDDocument& doc, std::string_view key_id, multibase::Kind kind,
                          std::span<const std::uint8_t> bytes) {
  const didcore::VerificationMethod* vm = FindMethod(doc, key_id);
  if (vm == nullptr) {
    return errors::Failf("published document has no key #%s", key_id);
  }
  auto published = multibase::DecodeKey(kind, vm->public_key_multibase);
  if (!published || !std::ranges::equal(*published, bytes)) {
    return errors::Failf("bundle private key does not match published #%s \xE2\x80\x94 refusing to install", key_id);
  }
  return {};
}

// An entry with empty text counts as missing, just like a name that is not in the map.
bool Present(const Profile& p, std::string_view file) {
  auto it = p.keys.find(std::string(file));
  return it != p.keys.end() && !it->second.empty();
}

// Allowed is the closed list of names a bundle may carry. CheckKeys uses these names as file
// names, so a name added here must be a plain one without separators.
bool Allowed(std::string_view name) {
  for (std::string_view file : kRequiredFiles) {
    if (name == file) {
      return true;
    }
  }
  return name == kSigningPQPem || name == kSigningPQPub;
}

// NoDNS answers no question: none of the grant checks reads a DNS state, so no resolver is asked.
errors::Result<dnsclient::Response> NoDNS(const dnsclient::Question&) {
  return errors::Fail("DNS is not consulted for grants");
}

// The checks up to the signature: the bundle's own fields and who signed it.
errors::Status CheckSignature(const Opened& opened, const didcore::DIDDocument* signer_document,
                              std::string_view org_did, std::string_view expected_name,
                              std::int64_t expected_version) {
  const Profile& p = opened.profile;
  // These comparisons run before the signature is verified, so the fields are only compared with
  // what the caller expects and nothing is done on their word.
  if (p.format != kFormat) {
    return errors::Failf("unsupported bundle format %q", p.format);
  }
  if (!ValidProfileName(p.profile) || p.profile != expected_name) {
    return errors::Failf("bundle is for profile %q, expected %q", p.profile, expected_name);
  }
  if (p.org != org_did) {
    return errors::Failf("bundle belongs to %s, this installation belongs to %s", p.org, org_did);
  }
  // For the organisation did:web:example.org and the name sales, the bundle's DID has to be
  // did:web:example.org:public:sales, character for character.
  const std::string want_did = std::string(org_did) + ":public:" + std::string(expected_name);
  if (p.did != want_did) {
    return errors::Failf("bundle DID %q does not match %s:public:%s", p.did, org_did, expected_name);
  }
  // An expected version of zero or less switches this comparison off.
  if (expected_version > 0 && p.key_version != expected_version) {
    return errors::Failf("bundle is key version %d, server says %d", p.key_version, expected_version);
  }
  // Both key ids follow from the profile name: sales must use sales and sales-encrypt. CheckKeys
  // later looks up these same ids in the published document.
  if (p.config.key_type != kKeyType || p.config.key_id != p.profile ||
      p.config.encrypt_key_id != p.profile + "-encrypt") {
    return errors::Fail("bundle config does not match its profile name");
  }
  if (signer_document == nullptr) {
    return errors::Fail("no document to verify the grant signature against");
  }
  const std::string& signer_id = signer_document->id;
  // The signer is either the organisation itself or one of its public profiles. The closing colon
  // in the prefix matters: did:web:example.org:publicity does not pass.
  if (signer_id != org_did && !signer_id.starts_with(std::string(org_did) + ":public:")) {
    return errors::Failf("grant signed by %s, which is not an identity of %s", signer_id, org_did);
  }
  // The digest is taken over the document bytes as they were opened, because writing the profile
  // out again could give other bytes. The field checks above thus rely on opened.profile being
  // what these bytes say.
  auto digest = crypto::Sha256(opened.doc_bytes);
  if (!digest) {
    return std::unexpected(std::move(digest.error()));
  }
  verifier::VerifyOptions options;
  options.dns.query = NoDNS;
  verifier::Verification v =
      verifier::VerifyManifestBytes(opened.vrfy_bytes, *signer_document, crypto::HexLower(*digest), options);
  // The verifier can report trouble in three places: an error of the call, an error text in the
  // result, and the two flags. A grant passes only when all of them are in order.
  if (v.error) {
    return errors::FailWrap(std::move(*v.error), "grant signature");
  }
  if (!v.result.error.empty()) {
    return errors::Failf("grant signature: %s", v.result.error);
  }
  if (!v.result.document_integrity || !v.result.signature_valid) {
    return errors::Fail("grant signature does not verify");
  }
  // The DID named in the result must be the id of the document whose keys were used. Together with
  // the prefix check above, this ties the signer to the organisation.
  if (v.result.signer_did != signer_id) {
    return errors::Failf("grant signed by %s but verified against %s", v.result.signer_did, signer_id);
  }
  return {};
}

// The shape of `keys`: the required files, the post-quantum pair whole or absent, nothing else.
errors::Status CheckKeyNames(const Profile& p, bool* with_pq) {
  for (std::string_view file : kRequiredFiles) {
    if (!Present(p, file)) {
      return errors::Failf("bundle is missing %s", file);
    }
  }
  const bool pq_pem = Present(p, kSigningPQPem);
  const bool pq_pub = Present(p, kSigningPQPub);
  if (pq_pem != pq_pub) {
    return errors::Fail("bundle has an incomplete post-quantum key pair");
  }
  *with_pq = pq_pem;
  // A pq_key_id without key files fails here, and so do key files without a pq_key_id. CheckKeys
  // relies on this: when with_pq is true the id is not empty, so FindMethod never searches for a
  // bare "#".
  if (*with_pq != !p.config.pq_key_id.empty()) {
    return errors::Fail("bundle post-quantum keys and config disagree");
  }
  for (const auto& [name, text] : p.keys) {
    if (!Allowed(name)) {
      return errors::Failf("bundle carries an unexpected file %q", name);
    }
  }
  return {};
}

// CheckKeys writes the bundle's keys to files because the pemio loaders read from paths; the
// signer loads its own Ed25519 key through the same loader. The folder is removed on every return,
// by the destructor of `dir`.
errors::Status CheckKeys(const Profile& p, bool with_pq, const didcore::DIDDocument* published) {
  auto dir = GrantDir::Create();
  if (!dir) {
    return std::unexpected(std::move(dir.error()));
  }
  for (const auto& [name, text] : p.keys) {
    auto bytes = KeyBytes(name, text);
    if (!bytes) {
      return std::unexpected(std::move(bytes.error()));
    }
    // Joining an absolute name to a path replaces the path, and ".." would climb out of it.
    // CheckKeyNames must therefore have accepted the names before this loop runs.
    if (auto written = WritePrivate(dir->Path() / name, *bytes); !written) {
      return written;
    }
  }
  const fs::path& d = dir->Path();
  auto signing = pemio::LoadEd25519PrivateKey(d / kSigningPem);
  if (!signing) {
    return errors::FailWrap(std::move(signing.error()), "bundle signing.pem");
  }
  if (auto pub = pemio::LoadEd25519PublicKey(d / kSigningPub); !pub) {
    return errors::FailWrap(std::move(pub.error()), "bundle signing.pub");
  }
  auto encryption = pemio::LoadX25519PrivateKey(d / kEncryptionPem);
  if (!encryption) {
    return errors::FailWrap(std::move(encryption.error()), "bundle encryption.pem");
  }
  if (auto pub = pemio::LoadX25519PublicKey(d / kEncryptionPub); !pub) {
    return errors::FailWrap(std::move(pub.error()), "bundle encryption.pub");
  }
  std::vector<std::uint8_t> pq_public;
  if (with_pq) {
    if (auto pem = pemio::LoadPQPrivateKey(d / kSigningPQPem); !pem) {
      return errors::FailWrap(std::move(pem.error()), "bundle signing_pq.pem");
    }
    auto pub = pemio::LoadPQPublicKey(d / kSigningPQPub);
    if (!pub) {
      return errors::FailWrap(std::move(pub.error()), "bundle signing_pq.pub");
    }
    pq_public = std::move(*pub);
  }
  // A null document is a failure, not a reason to skip the comparison.
  if (published == nullptr) {
    return errors::Fail("no published document to check the profile keys against");
  }
  // CheckSignature has already tied p.did to the organisation and the profile name, so this
  // equality ties the published document to them as well.
  if (published->id != p.did) {
    return errors::Failf("published document is %s, bundle is %s", published->id, p.did);
  }
  // The public key is derived from the loaded private key, so a match shows that the private key
  // in the bundle belongs to the published method.
  if (auto ok = KeyMatches(*published, p.config.key_id, multibase::Kind::kEd25519, signing->PublicKey().bytes); !ok) {
    return ok;
  }
  if (auto ok = KeyMatches(*published, p.config.encrypt_key_id, multibase::Kind::kX25519,
                           encryption->PublicKey().bytes);
      !ok) {
    return ok;
  }
  if (with_pq) {
    const didcore::VerificationMethod* vm = FindMethod(*published, p.config.pq_key_id);
    if (vm == nullptr) {
      return errors::Failf("published document has no key #%s", p.config.pq_key_id);
    }
    auto key = multibase::DecodeKey(multibase::Kind::kMLDSA44, vm->public_key_multibase);
    if (!key || *key != pq_public) {
      return errors::Failf("bundle post-quantum key does not match published #%s", p.config.pq_key_id);
    }
  }
  return {};
}

}  // namespace

// The order of the three steps matters: no key is written to disk before the signature has been
// verified, and no file is created before its name has been checked. The first failure is returned
// as it is. Either document may be null, which gives an error when its step reaches it.
errors::Status Verify(const Opened& opened, const didcore::DIDDocument* signer_document,
                      const didcore::DIDDocument* published_document, std::string_view org_did,
                      std::string_view expected_name, std::int64_t expected_version) {
  if (auto ok = CheckSignature(opened, signer_document, org_did, expected_name, expected_version); !ok) {
    return ok;
  }
  // Read only after CheckKeyNames succeeds, which by then has set it to whether the post-quantum
  // pair is present.
  bool with_pq = false;
  if (auto ok = CheckKeyNames(opened.profile, &with_pq); !ok) {
    return ok;
  }
  return CheckKeys(opened.profile, with_pq, published_document);
}

}  // namespace quorvane::sharedprofile
