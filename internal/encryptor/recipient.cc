/*
 * Turns the recipient's text into a did:web DID, fetches that DID's document and lists the
 * encryption keys it publishes. LookUpRecipient runs these steps in order and stops at the first
 * failure. SelectKey then picks one entry from the list, and DecodeRecipientKey turns its text
 * into a checked X25519 key. Keys are matched by fragment throughout, so Fragment links a
 * document's key references to its methods. Nothing is kept between calls.
 */
#include "internal/encryptor/recipient.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/console/safe_text.h"
#include "internal/multibase/multibase.h"
#include "platform/text/format.h"

namespace quorvane::encryptor {
namespace {

constexpr std::string_view kDidWebPrefix = "did:web:";

// Eight lower-case hex digits, so "1a2b3c4d" passes and "1A2B3C4D" does not.
bool IsPersonalId(std::string_view s) {
  return s.size() == 8 &&
         std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// The result is a view into the caller's text and lives no longer than it.
// "did:web:example.com#sales" gives "sales", and a text ending in "#" gives an empty view.
std::string_view Fragment(std::string_view id) {
  if (auto hash = id.rfind('#'); hash != std::string_view::npos) {
    return id.substr(hash + 1);
  }
  return id;
}

errors::Result<Recipient> ResolveRecipient(std::string_view text) {
  if (text.starts_with(kDidWebPrefix)) {
    // Without a "#", find gives npos and substr keeps the whole text.
    return Recipient{.did = std::string(text.substr(0, text.find('#')))};
  }
  const auto at = text.find('@');
  if (at == std::string_view::npos) {
    return errors::FailLinesf(
        "invalid recipient format: %q\n  Expected: email (alice@example.com) or DID (did:web:example.com)", text);
  }
  const std::string_view domain = text.substr(at + 1);
  if (domain.empty()) {
    return errors::Failf("invalid email address: %q", text);
  }
  return Recipient{.did = std::string(kDidWebPrefix) + std::string(domain), .email = std::string(text)};
}

errors::Status CheckRecipientDocument(const didcore::DIDDocument& doc, std::string_view did) {
  // The comparison is exact, so an id that differs only in letter case is a mismatch.
  if (doc.id != did) {
    return errors::Failf("DID mismatch: DID document id %q does not belong to DID %q", doc.id, did);
  }
  return {};
}

std::expected<RecipientKeys, LookupFailure> LookUpRecipient(std::string_view text, const didcore::FetchOptions& fetch,
                                                            std::ostream* progress) {
  auto recipient = ResolveRecipient(text);
  if (!recipient) {
    return std::unexpected(LookupFailure{.error = std::move(recipient.error())});
  }
  auto url = didcore::DIDToURL(recipient->did);
  if (!url) {
    return std::unexpected(LookupFailure{.error = std::move(url.error())});
  }
  if (progress != nullptr) {
    *progress << console::Sprintf("  Resolving DID: %s\n", recipient->did);
  }
  auto doc = didcore::FetchDIDDocument(*url, fetch);
  if (!doc) {
    // This is the only failure that sets fetching and the DID; the others leave both at their
    // defaults, which is how a caller tells them apart.
    return std::unexpected(LookupFailure{.error = std::move(doc.error()), .fetching = true, .did = recipient->did});
  }
  if (progress != nullptr) {
    *progress << console::Sprintf("  DID document fetched: %s\n", *url);
  }
  if (auto belongs = CheckRecipientDocument(*doc, recipient->did); !belongs) {
    return std::unexpected(LookupFailure{.error = std::move(belongs.error())});
  }
  // The keys are listed while the document is still alive; the recipient and the address are moved
  // out only after their last use.
  std::vector<RecipientKey> keys = ListEncryptionKeys(*doc);
  return RecipientKeys{.recipient = std::move(*recipient), .url = std::move(*url), .keys = std::move(keys)};
}

// Groups the methods by fragment first, then walks keyAgreement to set the order. If a fragment
// has methods with the values A, A and B and is referenced twice, the result is two entries, A and
// B.
std::vector<RecipientKey> ListEncryptionKeys(const didcore::DIDDocument& doc) {
  // The methods with a key by fragment, each key once: the work and the list stay within the document's
  // size however often a fragment is named or a method repeated.
  std::unordered_map<std::string_view, std::vector<const didcore::VerificationMethod*>> by_fragment;
  std::set<std::pair<std::string_view, std::string_view>> known;
  for (const didcore::VerificationMethod& method : didcore::Items(doc.verification_method)) {
    const std::string_view fragment = Fragment(method.id);
    // The pair is the identity of a key: the same fragment with another value is kept as a second
    // key. Methods without key text never enter the set.
    if (!method.public_key_multibase.empty() && known.emplace(fragment, method.public_key_multibase).second) {
      by_fragment[fragment].push_back(&method);
    }
  }
  std::vector<RecipientKey> keys;
  std::unordered_set<std::string_view> listed;
  for (const std::string& ref : didcore::Items(doc.key_agreement)) {
    const std::string_view fragment = Fragment(ref);
    const auto methods = by_fragment.find(fragment);
    // The lookup comes first, so a fragment without a usable method is skipped without being
    // recorded; the insert fails for one already listed.
    if (methods == by_fragment.end() || !listed.insert(fragment).second) {
      continue;
    }
    for (const didcore::VerificationMethod* method : methods->second) {
      keys.push_back(RecipientKey{.key_id = std::string(fragment),
                                  .key_format = std::string(kKeyFormat),
                                  .key_value = method->public_key_multibase,
                                  .label = InferKeyLabel(fragment)});
    }
  }
  return keys;
}

// The suffix is dropped before the tests, so "active-encrypt" and "active" get the same label.
// "1a2b3c4d-encrypt" is labelled personal, and "sales-encrypt" falls to the last label.
std::string InferKeyLabel(std::string_view fragment) {
  if (fragment.ends_with(kEncryptSuffix)) {
    fragment.remove_suffix(kEncryptSuffix.size());
  }
  if (fragment == "active") {
    return "(org key)";
  }
  if (IsPersonalId(fragment)) {
    return "(personal — UUID)";
  }
  return "(dept or personal)";
}

// The ways of choosing are tried in a fixed order, and an explicit key id outranks a fragment in
// the recipient's text. A name that is given but not found is an error; it never falls back to the
// single key or the menu.
errors::Result<RecipientKey> SelectKey(const std::vector<RecipientKey>& keys, std::string_view key_id,
                                       std::string_view recipient_text, const Options& options) {
  if (!key_id.empty()) {
    // Both spellings are accepted, so "sales" finds a key named "sales" or "sales-encrypt",
    // whichever comes first in the list.
    const std::string with_suffix = std::string(key_id) + std::string(kEncryptSuffix);
    for (const RecipientKey& key : keys) {
      if (key.key_id == key_id || key.key_id == with_suffix) {
        return key;
      }
    }
    return errors::Failf("key '%s' not found in DID document", key_id);
  }
  if (auto hash = recipient_text.rfind('#'); hash != std::string_view::npos) {
    std::string wanted(recipient_text.substr(hash + 1));
    // The suffix is added only when absent: "#sales" and "#sales-encrypt" look for the same key,
    // and a key named plain "sales" is not matched here.
    if (!wanted.ends_with(kEncryptSuffix)) {
      wanted += kEncryptSuffix;
    }
    for (const RecipientKey& key : keys) {
      if (key.key_id == wanted) {
        return key;
      }
    }
    return errors::Failf("key '%s' not found in DID document", wanted);
  }
  // A single key needs no question. An empty list would go on to the menu, where no number can
  // pass the range check.
  if (keys.size() == 1) {
    return keys.front();
  }
  std::ostream& out = options.Out();
  out << "  Available encryption keys:\n";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out << console::Sprintf("    [%d] #%-24s %s\n", i + 1, keys[i].key_id, keys[i].label);
  }
  out << text::Sprintf("  Select recipient key (1-%d): ", keys.size());
  // The prompt ends without a newline, so it is flushed to be visible before the read waits.
  out.flush();
  long long choice = 0;
  // Reading a signed number lets "-1" arrive as negative and be refused, and testing for less than
  // 1 first keeps the cast from wrapping. End of input and text that is no number fail here too.
  if (!(options.In() >> choice) || choice < 1 || static_cast<unsigned long long>(choice) > keys.size()) {
    return errors::Fail("invalid key selection");
  }
  // The menu counts from 1 and the list from 0.
  return keys[static_cast<std::size_t>(choice - 1)];
}

// Checks in order of cost and meaning: the text decodes, the length fits, the bytes load as a key,
// and a trial exchange succeeds. Only a key that passes them all is returned.
errors::Result<crypto::X25519PublicKey> DecodeRecipientKey(const RecipientKey& key) {
  auto raw = multibase::DecodeKey(multibase::Kind::kX25519, key.key_value);
  if (!raw) {
    return errors::FailWrap(std::move(raw.error()), "failed to decode recipient public key");
  }
  crypto::X25519PublicKey out;
  // The copy below does not check bounds, so the length must match the fixed array first.
  if (raw->size() != out.bytes.size()) {
    return errors::FailWrap(errors::Newf("key is %d bytes, want %d", raw->size(), out.bytes.size()),
                            "invalid X25519 public key");
  }
  std::ranges::copy(*raw, out.bytes.begin());
  if (auto pkey = out.ToPKey(); !pkey) {
    return errors::FailWrap(std::move(pkey.error()), "invalid X25519 public key");
  }
  // A key of small order (the zero key among them) gives every sender the same shared secret, so nothing
  // sealed for it is secret; the key exchange refuses it, and so does this check, in words.
  auto probe = crypto::X25519PrivateKey::Generate();
  if (!probe) {
    return std::unexpected(std::move(probe.error()));
  }
  // Only the success of the exchange matters; the shared secret and the throwaway private key are
  // both dropped.
  if (!crypto::X25519(*probe, out)) {
    return errors::FailWrap(errors::New("the recipient's key is of small order (all zeros or another weak point): "
                                        "what is sealed for it could be read by anyone"),
                            "invalid X25519 public key");
  }
  return out;
}

}  // namespace quorvane::encryptor
