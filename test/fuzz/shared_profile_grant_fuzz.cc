// Feeds a member's opening of a shared-profile grant anything, in three ways chosen by the first byte:
//   0  the rest is a grant's ciphertext, opened with a fixed member key;
//   1  the rest is a decrypted grant (the bundle container), read and checked against a fixed signer;
//   2  the rest is a profile document, signed by the fixed signer as an administrator would and then read
//      and checked whole, down to its key files (written to a private folder and loaded as keys) against a
//      published document made of the bundle's own public key files.
// Every failure must be a value; a grant that passes every check must hold what the checks promise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/didcore/keys.h"
#include "internal/encryptor/records.h"
#include "internal/multibase/multibase.h"
#include "internal/pemio/keyfile.h"
#include "internal/sharedprofile/sharedprofile.h"
#include "internal/sharedprofile/test_grants.h"
#include "platform/files/atomic_file.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "test/fuzz/require.h"
#include "test/fuzz/scratch_dir.h"

namespace {

namespace sp = quorvane::sharedprofile;
namespace fs = std::filesystem;

constexpr std::string_view kOrg = "did:web:example.org";
constexpr std::string_view kName = "team";

struct Fixed {
  sp::testutil::SignerIdentity signer;
  sp::testutil::MemberKey member;
};

const Fixed& Keys() {
  static const Fixed fixed = [] {
    auto signer = sp::testutil::MakeSigner(kOrg);
    auto member = sp::testutil::MakeMemberKey();
    FUZZ_REQUIRE(signer && member);
    return Fixed{std::move(*signer), std::move(*member)};
  }();
  return fixed;
}

// PublicKeyOf loads one of the bundle's public key files as the member's check would.
template <class Load>
std::string PublicKeyOf(const sp::Profile& p, std::string_view file, quorvane::multibase::Kind kind, Load load) {
  static const quorvane::fuzz::ScratchDir dir("grant-fuzz");
  auto it = p.keys.find(std::string(file));
  if (it == p.keys.end()) {
    return {};
  }
  const fs::path path = dir.Path() / "key.pub";
  FUZZ_REQUIRE(quorvane::files::WriteFileAtomic(path, it->second, 0600));
  auto key = load(path);
  return key ? quorvane::multibase::EncodeKey(kind, key->bytes) : std::string();
}

void Check(const sp::Opened& opened) {
  const Fixed& k = Keys();
  const sp::Profile& p = opened.profile;
  const quorvane::didcore::DIDDocument published = quorvane::didcore::BuildDIDDocument(
      {.did = p.did,
       .public_key_multibase =
           PublicKeyOf(p, sp::kSigningPub, quorvane::multibase::Kind::kEd25519, quorvane::pemio::LoadEd25519PublicKey),
       .encrypt_key_multibase =
           PublicKeyOf(p, sp::kEncryptionPub, quorvane::multibase::Kind::kX25519, quorvane::pemio::LoadX25519PublicKey),
       .key_id = std::string(kName),
       .encrypt_key_id = std::string(kName) + "-encrypt"});
  if (sp::Verify(opened, &k.signer.document, &published, kOrg, kName, 0)) {
    FUZZ_REQUIRE(p.org == kOrg && p.profile == kName && p.format == sp::kFormat);
    FUZZ_REQUIRE(p.config.pq_key_id.empty());  // the published document carries no post-quantum key
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const Fixed& k = Keys();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 0: {
      auto opened = sp::Open({data + 1, size - 1}, k.member.private_key);
      if (opened) {
        Check(*opened);
      }
      return 0;
    }
    case 1: {
      if (auto opened = sp::ReadGrant(rest)) {
        Check(*opened);
      }
      return 0;
    }
    case 2: {
      auto profile = quorvane::json::DecodeText<sp::Profile>(rest);
      if (!profile) {
        return 0;
      }
      auto sealed =
          sp::Sign(*profile, {.did = k.signer.did, .key_id = k.signer.key_id, .private_key = k.signer.private_key});
      FUZZ_REQUIRE(sealed);
      auto signature = quorvane::encryptor::SignatureObject(quorvane::json::Encode(sealed->vrfy));
      FUZZ_REQUIRE(signature);
      const quorvane::encryptor::Bundle bundle{
          .document = {.filename = sp::DocumentName(profile->profile), .content = quorvane::text::Base64Encode(sealed->doc_bytes)},
          .signature = std::move(*signature)};
      auto opened = sp::ReadGrant(quorvane::encryptor::MarshalBundle(bundle));
      FUZZ_REQUIRE(opened);
      FUZZ_REQUIRE(opened->doc_bytes == sealed->doc_bytes);
      Check(*opened);
      return 0;
    }
    default:
      return 0;
  }
}
