/*
 * Builds DID documents, adds key sets, retires keys into the history and finds the key that was
 * valid at a time. To use an id again, MoveKeysToHistory has to run before AppendKeys, which
 * refuses ids that current methods still hold. The created and deactivated times written by these
 * steps are what FindKeyForTimestamp later compares. Methods and references are tied together by
 * text alone, so the functions that add or retire keys change both in the same call.
 */
#include "internal/didcore/keys.h"

#include <algorithm>
#include <vector>

#include "internal/multibase/multibase.h"
#include "platform/text/strings.h"
#include "platform/text/time.h"

namespace quorvane::didcore {
namespace {

std::string NowText() { return text::Time::Now().UTC().FormatRFC3339(); }

// A key whose creation time is unknown is taken to have existed since before the system did.
constexpr std::int64_t kUnknownCreatedUnix = 946'684'800;  // 2000-01-01T00:00:00Z

// Turns a failed parse into nullopt, so callers treat an unreadable time as unknown and need not
// handle an error.
std::optional<text::Time> ParseTimestamp(std::string_view s) {
  auto t = text::ParseRFC3339(s);  // takes the fraction of a second when there is one
  if (!t) {
    return std::nullopt;
  }
  return *t;
}

// Gives the list inside the optional and makes it first when it is unset. The reference points
// into the document, so it is good only as long as the optional is neither reset nor destroyed.
template <class T>
std::vector<T>& Made(std::optional<std::vector<T>>& list) {
  if (!list) {
    list.emplace();
  }
  return *list;
}

bool ContainsString(std::span<const std::string> list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

VerificationMethod Method(std::string id, std::string_view type, std::string_view controller,
                          std::string_view key, std::string_view created) {
  return VerificationMethod{.id = std::move(id),
                            .type = std::string(type),
                            .controller = std::string(controller),
                            .public_key_multibase = std::string(key),
                            .created = std::string(created)};
}

// FilterRefs drops every reference that ends with one of the texts; the result is a made list even when
// nothing is left, so it is written [].
std::vector<std::string> FilterRefs(std::span<const std::string> refs, const std::set<std::string>& drop) {
  std::vector<std::string> out;
  for (const auto& ref : refs) {
    // The leading "#" in each text is what makes this suffix test match whole fragments: "#active"
    // drops did:web:a#active and keeps did:web:a#inactive. The DID before the hash is not
    // compared.
    bool dropped = std::ranges::any_of(drop, [&](const std::string& d) { return ref.ends_with(d); });
    if (!dropped) {
      out.push_back(ref);
    }
  }
  return out;
}

// KeyOf decodes a method's public key by its type; Multikey may hold any of the three kinds.
std::optional<std::pair<multibase::Kind, std::vector<std::uint8_t>>> KeyOf(const VerificationMethod& vm) {
  std::vector<multibase::Kind> kinds;
  if (vm.type == kTypeEd25519) {
    kinds = {multibase::Kind::kEd25519};
  } else if (vm.type == kTypeX25519) {
    kinds = {multibase::Kind::kX25519};
  } else if (vm.type == kTypeMultikey) {
    // The type does not say which kind a Multikey holds. ML-DSA-44 is tried first; after that the
    // id has to decide, because bare X25519 and Ed25519 keys are both 32 bytes long and cannot be
    // told apart by length.
    kinds = {multibase::Kind::kMLDSA44,
             vm.id.ends_with("-encrypt") ? multibase::Kind::kX25519 : multibase::Kind::kEd25519};
  }
  for (auto kind : kinds) {
    if (auto key = multibase::DecodeKey(kind, vm.public_key_multibase)) {
      return std::pair{kind, std::move(*key)};
    }
  }
  // A type not listed above leaves kinds empty, so its key is not tried at all and ends here like
  // one that does not decode.
  return std::nullopt;
}

int NormalizeVMs(std::span<VerificationMethod> methods) {
  int changed = 0;
  for (auto& vm : methods) {
    if (vm.public_key_multibase.empty()) {
      continue;
    }
    auto key = KeyOf(vm);
    if (!key) {
      continue;
    }
    std::string standard = multibase::EncodeKey(key->first, key->second);
    // Only a text that really differs is replaced and counted, so a second run over the same
    // document gives 0.
    if (standard != vm.public_key_multibase) {
      vm.public_key_multibase = std::move(standard);
      ++changed;
    }
  }
  return changed;
}

}  // namespace

DIDDocument BuildDIDDocument(const DIDDocumentOptions& options) {
  const std::string& did = options.did;
  std::string key_id = options.key_id.empty() ? "active" : options.key_id;
  std::string encrypt_key_id = options.encrypt_key_id.empty() ? "active-encrypt" : options.encrypt_key_id;
  std::string controller = options.controller.empty() ? did : options.controller;
  // The clock is read at most once, so the methods of one set share the same created time.
  std::string created = options.created.empty() ? NowText() : options.created;
  // The key text alone decides whether there is a PQ key. Its id has no default, unlike the other
  // two, so a caller that gives the key must give pq_key_id as well.
  const bool with_pq = !options.pq_key_multibase.empty();

  DIDDocument doc;
  doc.id = did;
  doc.context = std::vector<std::string>{std::string(kContextDIDv1), std::string(kContextEd25519),
                                         std::string(kContextX25519)};
  if (with_pq) {
    doc.context->emplace_back(kContextMultikey);
  }

  // The same string serves as the method's id and as the reference to it; a reader can resolve the
  // reference only if the two are equal.
  std::string sign_ref = did + "#" + key_id;
  std::string pq_ref = did + "#" + options.pq_key_id;
  std::string encrypt_ref = did + "#" + encrypt_key_id;
  auto& methods = Made(doc.verification_method);
  methods.push_back(Method(sign_ref, kTypeEd25519, controller, options.public_key_multibase, created));
  if (with_pq) {
    methods.push_back(Method(pq_ref, kTypeMultikey, controller, options.pq_key_multibase, created));
  }
  methods.push_back(Method(encrypt_ref, kTypeX25519, controller, options.encrypt_key_multibase, created));

  doc.authentication = std::vector<std::string>{sign_ref};
  if (with_pq) {
    doc.authentication->push_back(pq_ref);
  }
  // Copied after the PQ reference was added, so both signing keys stand in both lists. The
  // encryption key goes into keyAgreement alone.
  doc.assertion_method = doc.authentication;
  doc.key_agreement = std::vector<std::string>{encrypt_ref};

  // The endpoint decides whether there is a service; an API URL without one has no effect.
  if (!options.trust_registry_endpoint.empty()) {
    doc.service.push_back(Service{.id = did + std::string(kServiceFragmentTrustRegistry),
                                  .type = std::string(kServiceTypeTrustRegistry),
                                  .service_endpoint = options.trust_registry_endpoint,
                                  .api_url = options.trust_registry_api_url});
  }
  doc.dns_sec_anchor = options.dns_sec_anchor;
  return doc;
}

errors::Result<DIDDocument> AppendKeys(const DIDDocument& doc, const KeySetOptions& keys) {
  // The ids are used as given here: the defaults of BuildDIDDocument do not apply, so the caller
  // must fill them in.
  const std::string_view key_id = keys.key_id;
  const std::string_view encrypt_key_id = keys.encrypt_key_id;
  const std::string_view pq_key_id = keys.pq_key_id;
  const bool with_pq = !keys.pq_key_multibase.empty();
  std::vector<std::string_view> existing;
  for (const auto& vm : Items(doc.verification_method)) {
    existing.push_back(FragmentFromID(vm.id));
  }
  // Each new id is checked, not only the signing one: a taken encryption or PQ id would leave two methods
  // under one id, and references to it could no longer tell them apart.
  std::vector<std::string_view> new_ids = {key_id, encrypt_key_id};
  if (with_pq) {
    // The PQ id goes in second, so the ids are checked in the order in which the methods are
    // added, and the first clash in that order is the one reported.
    new_ids.insert(new_ids.begin() + 1, pq_key_id);
  }
  for (std::size_t i = 0; i < new_ids.size(); ++i) {
    std::string_view id = new_ids[i];
    if (std::ranges::find(existing, id) != existing.end()) {
      return errors::FailLinesf(
          "key ID '%s' already exists in the DID document.\nExisting IDs: %s\nPlease choose a different key ID.",
          errors::EscapedLine(id), errors::EscapedLine(text::Join(existing, ", ")));
    }
    // Compares only with the ids before this one, so an id never clashes with itself. For "new"
    // given twice, the first passes at i = 0 and the second is caught at i = 1.
    if (std::find(new_ids.begin(), new_ids.begin() + i, id) != new_ids.begin() + i) {
      return errors::Failf("key ID '%s' is given twice in one key set", id);
    }
  }

  DIDDocument out = doc;  // a value copy shares nothing with the input
  std::string when = keys.created.empty() ? NowText() : keys.created;
  std::string owner = keys.controller.empty() ? out.id : keys.controller;
  std::string sign_ref = out.id + "#" + std::string(key_id);
  std::string pq_ref = out.id + "#" + std::string(pq_key_id);
  std::string encrypt_ref = out.id + "#" + std::string(encrypt_key_id);

  // Checked first so that a second PQ set does not repeat the entry. The Ed25519 and X25519
  // contexts are not added here, so a document with an unset context and no PQ key keeps it unset.
  if (with_pq && !ContainsString(Items(out.context), kContextMultikey)) {
    Made(out.context).emplace_back(kContextMultikey);
  }
  auto& methods = Made(out.verification_method);
  methods.push_back(Method(sign_ref, kTypeEd25519, owner, keys.public_key_multibase, when));
  if (with_pq) {
    methods.push_back(Method(pq_ref, kTypeMultikey, owner, keys.pq_key_multibase, when));
  }
  methods.push_back(Method(encrypt_ref, kTypeX25519, owner, keys.encrypt_key_multibase, when));

  for (auto* refs : {&out.authentication, &out.assertion_method}) {
    Made(*refs).push_back(sign_ref);
    if (with_pq) {
      // value() cannot throw here, because Made has just filled the list on the line above.
      refs->value().push_back(pq_ref);
    }
  }
  Made(out.key_agreement).push_back(encrypt_ref);
  return out;
}

errors::Result<DIDDocument> MoveKeysToHistory(const DIDDocument& doc, const std::set<std::string>& fragments,
                                              std::string_view deactivated) {
  DIDDocument out = doc;
  std::string when = deactivated.empty() ? NowText() : std::string(deactivated);

  // An unset method list stays unset, while the three reference lists below come back made, so a
  // null among them becomes [].
  if (out.verification_method) {
    std::vector<VerificationMethod> kept;
    for (auto& vm : *out.verification_method) {
      auto hash = vm.id.rfind('#');
      // This fragment keeps its "#", as the texts in `fragments` do; FragmentFromID would drop it
      // and nothing would match.
      std::string fragment = hash == std::string::npos ? std::string() : vm.id.substr(hash);
      if (fragments.contains(fragment)) {
        vm.deactivated = when;
        // Moving is fine because vm belongs to the copy, and growing the history does not disturb
        // the loop over the methods. Retired keys keep their relative order behind the older
        // entries.
        out.key_history.push_back(std::move(vm));
      } else {
        kept.push_back(std::move(vm));
      }
    }
    *out.verification_method = std::move(kept);
  }
  out.authentication = FilterRefs(Items(out.authentication), fragments);
  out.assertion_method = FilterRefs(Items(out.assertion_method), fragments);
  out.key_agreement = FilterRefs(Items(out.key_agreement), fragments);
  return out;
}

std::optional<VerificationMethod> FindKeyForTimestamp(const DIDDocument& doc, std::string_view key_id,
                                                      std::string_view time) {
  auto at = ParseTimestamp(time);
  for (const auto& vm : Items(doc.verification_method)) {
    if (FragmentFromID(vm.id) != key_id) {
      continue;
    }
    auto created = ParseTimestamp(vm.created);
    // The current key is passed over only when both times are readable. If either one is not, it
    // is returned as it is, and the history is not searched.
    if (at && created && *at < *created) {
      break;  // made after `time`: an older key of the same id may have been valid then
    }
    return vm;
  }
  // Without a readable time no window in the history can be tested.
  if (!at) {
    return std::nullopt;
  }
  for (const auto& vm : doc.key_history) {
    if (FragmentFromID(vm.id) != key_id) {
      continue;
    }
    auto deactivated = ParseTimestamp(vm.deactivated);
    // An entry with no readable end has no known window, so it cannot answer for a time.
    if (!deactivated) {
      continue;
    }
    auto created = ParseTimestamp(vm.created).value_or(text::Time::FromUnix(kUnknownCreatedUnix));
    // Windows that touch do not overlap: with one ending and the next starting at
    // 2024-01-01T00:00:00Z, that instant fails the first and fits the second. Where windows do
    // overlap, the entry stored first is returned.
    if (created <= *at && *at < *deactivated) {  // the end is exclusive: retired at T means not valid at T
      return vm;
    }
  }
  return std::nullopt;
}

int NormalizeKeyEncodings(DIDDocument* doc) {
  if (doc == nullptr) {
    return 0;
  }
  int changed = 0;
  if (doc->verification_method) {
    changed += NormalizeVMs(*doc->verification_method);
  }
  changed += NormalizeVMs(doc->key_history);
  return changed;
}

}  // namespace quorvane::didcore
