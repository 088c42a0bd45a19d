#include "internal/verifier/key_vouching.h"

#include <algorithm>

#include "internal/crypto/canonical.h"
#include "internal/crypto/did_keys.h"
#include "internal/crypto/sha256.h"
#include "internal/crypto/verify.h"
#include "internal/didcore/document_file.h"
#include "internal/didcore/keys.h"
#include "internal/didcore/resolve.h"
#include "internal/dns/key_text.h"
#include "internal/multibase/multibase.h"
#include "internal/verifier/signing_time.h"
#include "internal/vrfy/vrfy.h"
#include "platform/files/files.h"
#include "platform/http/http.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "platform/text/utf8.h"

namespace quorvane::verifier {
namespace {

// The keys a verdict names; a zone with more says the rest in a count.
constexpr std::size_t kNamedKeys = 3;

// GivesKey: the document gives the key that signed as the verifier chose it from the document in hand, so
// that a document served to the verifier alone cannot make a key current, asserted or longer-lived than the
// vouched one has it.
bool GivesKey(const didcore::DIDDocument& doc, const SignedBy& signed_by) {
  if (signed_by.from_history) {
    auto vm = didcore::FindKeyForTimestamp(doc, signed_by.key_id, signed_by.time);
    if (!vm || vm->deactivated.empty()) {
      return false;
    }
    auto key = crypto::ExtractEd25519PublicKeyFromVM(*vm);
    return key && *key == signed_by.key;
  }
  auto key = crypto::ExtractEd25519PublicKey(doc, signed_by.key_id);
  return key && *key == signed_by.key && KeyInAssertionMethod(doc, signed_by.key_id);
}

const didcore::VerificationMethod* FindByKey(std::span<const didcore::VerificationMethod> methods,
                                             const crypto::Ed25519PublicKey& key) {
  for (const didcore::VerificationMethod& vm : methods) {
    if (auto held = crypto::ExtractEd25519PublicKeyFromVM(vm); held && *held == key) {
      return &vm;
    }
  }
  return nullptr;
}

std::string Fragment(std::string_view id) {
  return "#" + text::TerminalSafe(didcore::FragmentFromID(id), text::Controls::kDrop);
}

// Names says how the verdict calls the keys DNS names: by their fragment in the document, else by their key
// text; it notes a key the document retired.
void Names(std::span<const std::string> tlsa_keys, const didcore::DIDDocument& doc, KeyCorroboration& out) {
  std::size_t named = 0;
  for (const std::string& hex : tlsa_keys) {
    if (named == kNamedKeys) {
      out.named_keys.push_back(text::Sprintf("%d more", tlsa_keys.size() - kNamedKeys));
      break;
    }
    ++named;
    const auto key = dns::KeyOfDERHex(hex);
    if (!key) {
      out.named_keys.emplace_back("a record that holds no Ed25519 key");
      continue;
    }
    if (const auto* vm = FindByKey(didcore::Items(doc.verification_method), *key)) {
      out.named_keys.push_back(Fragment(vm->id));
    } else if (const auto* retired = FindByKey(doc.key_history, *key)) {
      const std::string on = text::TerminalSafe(retired->deactivated, text::Controls::kDrop);
      out.named_keys.push_back(on.empty() ? "a key this DID document retired" : "the key retired on " + on);
      if (!out.names_retired_key) {
        out.names_retired_key = true;
        out.retired_on = on;
      }
    } else {
      out.named_keys.push_back("the key " + multibase::EncodeKey(multibase::Kind::kEd25519, key->bytes) +
                               ", which the DID document does not hold");
    }
  }
}

bool VerifiesUnder(const vrfy::VrfyDocument& sidecar, const std::string& manifest, const std::string& payload,
                   const crypto::Ed25519PublicKey& key) {
  return crypto::VerifyEd25519(manifest, sidecar.manifest_proof.proof_value, key.bytes) &&
         crypto::VerifyEd25519(payload, sidecar.proof.proof_value, key.bytes);
}

std::string HexSha256(std::string_view bytes) {
  auto digest = crypto::Sha256(bytes);
  return digest ? crypto::HexLower(*digest) : "";
}

}  // namespace

std::string VouchingProblem(const PublishedDocument& published, std::span<const std::string> tlsa_keys,
                            std::string_view did, const SignedBy& signed_by) {
  auto sidecar = vrfy::ParseBytes(published.sidecar);
  if (!sidecar) {
    return "the one published is no sidecar: " + text::TerminalSafe(sidecar.error().Text(), text::Controls::kDrop);
  }
  const std::string hash = HexSha256(published.document);
  if (hash.empty() || hash != sidecar->payload.document_hash) {
    return "the one published was made over other bytes than the DID document served";
  }
  auto manifest = crypto::CanonicalizeJSON(vrfy::ManifestOf(*sidecar));
  auto payload = crypto::CanonicalizeJSON(sidecar->payload);
  const bool under_dns_key =
      manifest && payload && std::ranges::any_of(tlsa_keys, [&](const std::string& hex) {
        const auto key = dns::KeyOfDERHex(hex);
        return key && VerifiesUnder(*sidecar, *manifest, *payload, *key);
      });
  if (!under_dns_key) {
    return "the one published is not signed under a key DNS names";
  }
  auto doc = didcore::ParseDIDDocument(published.document);
  if (!doc || doc->id != did) {
    return "the document it covers is not this DID's";
  }
  if (!GivesKey(*doc, signed_by)) {
    return "the document it covers does not give the key that signed for that signing time";
  }
  return "";
}

KeyCorroboration CorroborateSigningKey(std::string_view domain, const didcore::DIDDocument& doc,
                                       const SignedBy& signed_by, const FetchPublished& fetch,
                                       const dns::Options& options) {
  using dns::DNSCheckResult;
  KeyCorroboration out;
  auto keys = dns::TLSAKeys(domain, options);
  if (!keys) {
    out.error = std::move(keys.error());
    return out;
  }
  if (keys->empty()) {
    out.state = DNSCheckResult::kAbsent;
    return out;
  }
  if (auto hex = dns::PubKeyDERHex(signed_by.key.bytes);
      hex && dns::TLSAState(*keys, *hex) == DNSCheckResult::kPass) {
    out.state = DNSCheckResult::kPass;
    return out;
  }

  // The records name other keys: only the document's own sidecar under one of them can vouch for this key.
  // Whatever keeps it from doing so leaves the records disagreeing with the signature: a host that will not
  // serve it is read as serving none, since the host is whoever the records are there to check.
  auto published = fetch ? fetch() : errors::Result<PublishedDocument>(errors::Fail("could not be fetched"));
  std::string problem = published ? VouchingProblem(*published, *keys, doc.id, signed_by)
                                  : text::TerminalSafe(published.error().Text(), text::Controls::kDrop);
  if (problem.empty()) {
    out.state = DNSCheckResult::kPass;
    out.through_sidecar = true;
    return out;
  }
  out.state = DNSCheckResult::kFail;
  out.sidecar_problem = std::move(problem);
  Names(*keys, doc, out);
  return out;
}

namespace {

// FetchBytes GETs one published file as a DID document is fetched.
errors::Result<std::string> FetchBytes(const internal::Budget& budget, const std::string& url,
                                       const std::function<bool(const sockaddr*, socklen_t)>& allow_address) {
  http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(didcore::kUserAgent)}, {"Accept", "application/json"}};
  request.timeout = budget.Limit(didcore::kResolveTimeout);
  request.deadline = budget.ctx().deadline;
  request.cancel = budget.ctx().cancel;
  request.max_body_bytes = didcore::kMaxDocumentBytes;
  request.allow_address = allow_address;
  auto response = http::Do(request);
  if (!response) {
    return errors::FailWrap(std::move(response.error()), text::Sprintf("%s could not be fetched", url));
  }
  if (response->status != 200) {
    return errors::Failf("the host answered HTTP %d for %s", response->status, url);
  }
  if (response->truncated) {
    return errors::Failf("%s is larger than %d bytes", url, didcore::kMaxDocumentBytes);
  }
  return std::move(response->body);
}

// FromLocal gives the DID document at `path` and its sidecar when that document is the DID's.
std::optional<PublishedDocument> FromLocal(std::string_view did, const std::string& path) {
  if (path.empty()) {
    return std::nullopt;
  }
  auto document = files::ReadFile(path, didcore::kMaxDocumentBytes);
  auto sidecar = files::ReadFile(path + ".vrfy", didcore::kMaxDocumentBytes);
  if (!document || !sidecar) {
    return std::nullopt;
  }
  auto doc = didcore::ParseDIDDocument(*document);
  if (!doc || doc->id != did) {
    return std::nullopt;
  }
  return PublishedDocument{.document = std::move(*document), .sidecar = std::move(*sidecar)};
}

}  // namespace

errors::Result<PublishedDocument> FetchPublishedWithin(
    const internal::Budget& budget, std::string_view did, const std::string& local_path,
    const std::function<bool(const sockaddr*, socklen_t)>& allow_address) {
  auto url = didcore::DIDToURL(did);
  if (!url) {
    return std::unexpected(std::move(url.error()));
  }
  auto document = FetchBytes(budget, *url, allow_address);
  errors::Result<std::string> sidecar = errors::Fail("not asked");
  if (document) {
    sidecar = FetchBytes(budget, *url + ".vrfy", allow_address);
    if (sidecar) {
      return PublishedDocument{.document = std::move(*document), .sidecar = std::move(*sidecar)};
    }
  }
  if (auto local = FromLocal(did, local_path)) {
    return *std::move(local);
  }
  return std::unexpected(std::move(document ? sidecar.error() : document.error()));
}

}  // namespace quorvane::verifier
