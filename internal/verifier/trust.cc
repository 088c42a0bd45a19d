/*
 * Decides whether the configured registries vouch for a signer and words the verdict.
 * EvaluateTrust reduces the configuration to registries that can be asked, then AskRegistries asks
 * them about the signer and, if needed, about its controlling domain. Refusals carries revocations
 * and a failed query from those phases to the final choice. An authorization ends the search;
 * without one, a revocation outranks a failed query, which outranks being unlisted. Registries
 * named in the signer's own document are reported but not consulted.
 */
#include "internal/verifier/trust.h"
#include "platform/text/utf8.h"

#include <optional>
#include <string>
#include <vector>

#include "internal/verifier/text.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::verifier {
namespace {

struct Usable {
  // Points into the span given to EvaluateTrust, as does Refusals::revoker, so neither may outlive
  // that call's registries.
  const config::TrustRegistryRef* ref;
  trustregistry::Client client;
};

// The result is raw configuration text; the verdict functions pass it through TerminalSafe before
// it enters an explanation.
std::string NameOf(const config::TrustRegistryRef& ref) { return ref.name.empty() ? ref.did : ref.name; }

// The signer controls these entries, so they are only copied into subject_asserted and do not
// influence the state. A null document gives an empty list.
std::vector<std::string> SubjectAsserted(const didcore::DIDDocument* doc) {
  std::vector<std::string> out;
  if (doc == nullptr) {
    return out;
  }
  for (const didcore::Service& s : doc->service) {
    if (s.type != didcore::kServiceTypeTrustRegistry) {
      continue;
    }
    // The service endpoint wins and the API URL is the fallback; a service with neither is left
    // out.
    const std::string& where = s.service_endpoint.empty() ? s.api_url : s.service_endpoint;
    if (!where.empty()) {
      out.push_back(where);
    }
  }
  return out;
}

trustregistry::Client ClientFor(const config::TrustRegistryRef& ref, std::string endpoint) {
  trustregistry::Client client = ref.query_token.empty()
                                     ? trustregistry::NewClient(endpoint)
                                     : trustregistry::NewClientWithToken(endpoint, ref.query_token);
  client.timeout = trustregistry::kDefaultTimeout;
  return client;
}

// Fills in what both phases share. The path, hops and explanation depend on whether the signer or
// its domain was listed, so the caller adds them.
Trust Trusted(const config::TrustRegistryRef& ref, const trustregistry::AuthResult& answer) {
  Trust t;
  t.state = kTrusted;
  t.anchor = ref.did;
  t.anchor_name = NameOf(ref);
  t.authorization = answer.action;
  t.headline = "Authentic and trusted";
  return t;
}

// AskRegistries is the evaluation once some registry can be asked (below, with its phases and verdicts).
Trust AskRegistries(const std::vector<Usable>& usable, std::string_view signer_did, const std::string& signer,
                    const std::string& hosted_note, const RegistryQuery& ask);

}  // namespace

Trust EvaluateTrust(std::string_view signer_did, const didcore::DIDDocument* signer_doc,
                    std::span<const config::TrustRegistryRef> registries, const RegistryQuery& query) {
  // An empty query falls back to the client's own request; otherwise the supplied function answers
  // the questions of both phases.
  const RegistryQuery ask = query ? query
                                  : RegistryQuery([](const trustregistry::Client& c, std::string_view authority,
                                                     std::string_view entity) {
                                      return c.QueryAuthorization(authority, entity);
                                    });
  const std::vector<std::string> asserted = SubjectAsserted(signer_doc);
  // From here the DID exists in two forms: signer_did, unaltered, goes into queries, and signer,
  // with controls dropped, goes into sentences.
  const std::string signer = text::TerminalSafe(signer_did, text::Controls::kDrop);
  const std::string hosted_note = HostedIdentityNote(signer_did);

  std::vector<Usable> usable;
  for (const config::TrustRegistryRef& ref : registries) {
    if (ref.disabled) {
      continue;
    }
    std::string endpoint = ref.ResolveEndpoint();
    // A registry that is disabled or has no endpoint does not count as asked. With three
    // configured, one disabled and one without an endpoint, the unlisted verdict speaks of "1
    // trust anchor".
    if (endpoint.empty()) {
      continue;
    }
    usable.push_back({&ref, ClientFor(ref, std::move(endpoint))});
  }

  if (usable.empty()) {
    Trust t;
    t.state = kNotAssessed;
    t.headline = "No trust anchors configured";
    if (!hosted_note.empty()) {
      // The note starts with a blank because it is normally appended to a sentence; here it stands
      // alone, so the blank is trimmed.
      t.explanation = std::string(text::TrimBlanks(hosted_note));
    } else {
      t.explanation =
          "No trust evaluation was performed — this verifier has no basis on which to form an opinion about any "
          "signer.";
      t.remediation = "Add one with: quorvane-setup --add-trusted-registry";
    }
    t.subject_asserted = asserted;
    return t;
  }

  Trust t = AskRegistries(usable, signer_did, signer, hosted_note, ask);
  t.subject_asserted = asserted;
  return t;
}

namespace {

// Refusals is what the registries said when none vouched: the registry that revoked (the signer's, or failing
// that its domain's, named in `revoker_domain`) and the first that could not be queried.
struct Refusals {
  // Null means that no revocation was seen, and revoker_domain is meaningful only when this is
  // set. An empty revoker_domain then means the signer itself was revoked, which is how Revoked
  // picks its wording.
  const config::TrustRegistryRef* revoker = nullptr;
  std::string revoker_domain;
  std::optional<std::string> query_error;
};

// AskAboutSigner is the direct phase: the first authorization wins; the last revocation in list order is named.
std::optional<Trust> AskAboutSigner(const std::vector<Usable>& usable, std::string_view signer_did,
                                    const std::string& signer, const RegistryQuery& ask, Refusals& refusals) {
  // A revocation does not stop the loop, so a later registry can still authorize. If A revokes and
  // B authorizes, the verdict is trusted through B; if both revoke, B is the one named.
  for (const Usable& u : usable) {
    const trustregistry::AuthResult answer = ask(u.client, u.ref->did, signer_did);
    if (answer.authorized) {
      Trust t = Trusted(*u.ref, answer);
      t.trust_path = {u.ref->did};
      t.path_type = kPathDirect;
      t.hops = 0;
      t.from_cache = answer.from_cache;
      t.cache_age = answer.cache_age_text;
      t.explanation = text::Sprintf("%s is listed as an authorized %s in %s, which you trust directly.", signer,
                                    text::TerminalSafe(answer.action, text::Controls::kDrop),
                                    text::TerminalSafe(t.anchor_name, text::Controls::kDrop));
      // A cached answer keeps the trusted state; only the headline and explanation tell the reader
      // that it is stored and how old it is.
      if (answer.from_cache) {
        t.headline = "Authentic and trusted (from a cached registry answer)";
        t.explanation += text::Sprintf(
            " That registry could not be reached just now, so this is a stored answer %s; if the entry has been "
            "withdrawn since, this check would not show it.",
            text::TerminalSafe(answer.cache_age_text, text::Controls::kDrop));
      }
      return t;
    }
    // Tested before is_error, so an answer carrying both counts as a revocation and not as a
    // failed query.
    if (answer.member_status == trustregistry::kStatusNotActive) {
      refusals.revoker = u.ref;
    } else if (answer.is_error && !refusals.query_error) {
      // The name and message are stored raw here, and Undetermined cleans the whole text when it
      // words the verdict.
      refusals.query_error = text::Sprintf("%s could not be queried (%s)", NameOf(*u.ref), answer.message);
    }
  }
  return std::nullopt;
}

// AskAboutDomain is the domain phase: what the organisation that controls the signer's domain is listed as.
// The first revocation of the domain in list order is named.
std::optional<Trust> AskAboutDomain(const std::vector<Usable>& usable, std::string_view signer_did,
                                    const std::string& signer, const RegistryQuery& ask, Refusals& refusals) {
  // For "did:web:example.com:public:sales" this is "did:web:example.com", and the same registries
  // are asked about that DID instead. An empty result means there is no domain to ask about, so no
  // query is made.
  const std::string domain_did = ControllingDomainDID(signer_did);
  if (domain_did.empty()) {
    return std::nullopt;
  }
  for (const Usable& u : usable) {
    const trustregistry::AuthResult answer = ask(u.client, u.ref->did, domain_did);
    if (answer.authorized) {
      Trust t = Trusted(*u.ref, answer);
      // The path lists the registry and then the domain it vouches for, matching the one hop; the
      // direct phase has the registry alone and zero hops.
      t.trust_path = {u.ref->did, domain_did};
      t.path_type = kPathDomain;
      t.hops = 1;
      t.explanation = text::Sprintf(
          "%s is not listed individually, but %s is listed as an authorized %s in %s. That organisation "
          "controls everything published under its domain, so this identity is covered by it.",
          signer, text::TerminalSafe(domain_did, text::Controls::kDrop),
          text::TerminalSafe(answer.action, text::Controls::kDrop),
          text::TerminalSafe(t.anchor_name, text::Controls::kDrop));
      return t;
    }
    // AskRegistries enters this phase only while revoker is null, so the check keeps the first
    // domain revocation. Both fields are set together because Revoked reads them as a pair.
    if (answer.member_status == trustregistry::kStatusNotActive && refusals.revoker == nullptr) {
      refusals.revoker = u.ref;
      refusals.revoker_domain = domain_did;
    }
  }
  return std::nullopt;
}

// Revoked is the verdict when a registry you trust revoked the signer, or its domain.
Trust Revoked(const Refusals& refusals, const std::string& signer) {
  const config::TrustRegistryRef& revoker = *refusals.revoker;
  Trust t;
  t.state = kRevoked;
  t.anchor = revoker.did;
  t.anchor_name = NameOf(revoker);
  const std::string anchor_name = text::TerminalSafe(t.anchor_name, text::Controls::kDrop);
  t.headline = "Revoked by a registry you trust";
  if (refusals.revoker_domain.empty()) {
    t.explanation = text::Sprintf(
        "%s is listed as revoked or suspended by %s. The signature itself is valid — but the authority that "
        "vouched for this signer has withdrawn that authorization.",
        signer, anchor_name);
  } else {
    t.trust_path = {revoker.did, refusals.revoker_domain};
    t.path_type = kPathDomain;
    t.explanation = text::Sprintf(
        "%s is not listed individually, and its organisation %s is listed as revoked or suspended by %s. The "
        "signature itself is valid — but the authority that vouched for this organisation has withdrawn that "
        "authorization, which covers everything published under its domain.",
        signer, text::TerminalSafe(refusals.revoker_domain, text::Controls::kDrop), anchor_name);
  }
  t.remediation = text::Sprintf("Do not rely on this document without confirming directly with %s.", anchor_name);
  return t;
}

// Undetermined is the verdict when a registry could not be queried and none decided.
Trust Undetermined(const std::string& query_error, const std::string& signer) {
  Trust t;
  t.state = kUndetermined;
  t.headline = "Trust could not be checked";
  t.explanation = text::Sprintf("Whether %s is vouched for could not be determined: %s.", signer,
                                text::TerminalSafe(query_error, text::Controls::kDrop));
  t.remediation =
      "This is a problem with your configuration or connectivity, not with the document. The answer is unknown "
      "rather than negative — retry once resolved, or run quorvane-check to diagnose.";
  return t;
}

// Unlisted is the verdict when every registry answered and none lists the signer or its domain.
Trust Unlisted(const std::string& signer, std::size_t asked, const std::string& hosted_note) {
  Trust t;
  t.state = kUnlisted;
  t.headline = "Signer not in your registries";
  // The count is of usable registries, not configured ones. The hosted note brings its own leading
  // blank and is empty for other identities, so it can be appended unconditionally.
  t.explanation = text::Sprintf("%s was checked against %s and is not listed by any of them.", signer,
                                Plural(static_cast<long long>(asked), "trust anchor", "trust anchors")) +
                  hosted_note;
  t.remediation =
      "This is not a problem with the document — it means you have no basis to trust this signer. If you "
      "expected them to be trusted, ask which registry lists them and add it with quorvane-setup "
      "--add-trusted-registry.";
  return t;
}

// AskRegistries is the evaluation once some registry can be asked: the signer first, its controlling domain
// only when no registry revoked the signer, and the verdict of what they said.
Trust AskRegistries(const std::vector<Usable>& usable, std::string_view signer_did, const std::string& signer,
                    const std::string& hosted_note, const RegistryQuery& ask) {
  Refusals refusals;
  if (std::optional<Trust> trusted = AskAboutSigner(usable, signer_did, signer, ask, refusals)) {
    return std::move(*trusted);
  }
  // Skipping the domain phase after a revocation keeps an authorized organisation from covering a
  // signer that a registry has withdrawn individually.
  if (refusals.revoker == nullptr) {
    if (std::optional<Trust> trusted = AskAboutDomain(usable, signer_did, signer, ask, refusals)) {
      return std::move(*trusted);
    }
  }
  // Checked before the query error: a definite withdrawal from one registry stands even if another
  // could not be reached.
  if (refusals.revoker != nullptr) {
    return Revoked(refusals, signer);
  }
  // One failed query about the signer is enough to withhold the unlisted verdict, since that
  // registry might have listed it.
  if (refusals.query_error) {
    return Undetermined(*refusals.query_error, signer);
  }
  return Unlisted(signer, usable.size(), hosted_note);
}

}  // namespace

}  // namespace quorvane::verifier
