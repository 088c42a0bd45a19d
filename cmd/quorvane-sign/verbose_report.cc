/*
 * Builds the sections of the verbose signing report and writes them to a stream the caller passes
 * in. Nothing is kept between calls, so the report's order is the order in which the caller
 * invokes the print functions. What they show of the signer comes from a SignerFacts filled by
 * FactsOf, while the result section also reads the written sidecar back from disk. Values are
 * formatted through console::Sprintf, which makes control characters visible so that a value
 * cannot break out of its line. Sections are gathered in a string before they are written, and
 * flushed at the points where the run may go on to fail.
 */
#include "cmd/quorvane-sign/verbose_report.h"


#include <chrono>

#include "cmd/quorvane-sign/present.h"
#include "internal/console/safe_text.h"
#include "internal/console/verify_hint.h"
#include "internal/signer/names.h"
#include "internal/timestamp/exchange.h"
#include "platform/text/duration.h"
#include "platform/text/format.h"

namespace quorvane::sign {

// Copies the facts into strings of their own. Of the private key only the path is taken, not the
// key itself.
SignerFacts FactsOf(const signer::Signer& signer) {
  SignerFacts facts{.active_profile = signer.config().active_profile,
                    .did = signer.did(),
                    .key_id = signer.key_id(),
                    .key_type = signer.profile().key_type,
                    .private_key_path = signer.profile().private_key_path};
  // Both the key and its ID must be present. A non-empty pq_key_id then serves as the flag for PQ
  // signing in PrintSignerInfo and Steps.
  if (!signer.pq_private_key().empty() && !signer.pq_key_id().empty()) {
    facts.pq_key_id = signer.pq_key_id();
  }
  return facts;
}

// Counts bytes, not characters, so it suits ASCII values such as hashes and encoded proofs. A
// 64-byte value keeps 12 + 8 = 20 bytes and loses the 44 in the middle.
std::string Shorten(std::string_view value) {
  if (value.size() <= 24) {
    return std::string(value);
  }
  return std::string(value.substr(0, 12)) + "…" + std::string(value.substr(value.size() - 8));
}

std::string DetectMIMEVerbose(std::string_view path) { return signer::DetectMIME(path); }

// Compares just the part after the last '#', and key_id comes without one. For key_id "active", an
// entry ending in "#active" matches and one ending in "#active-pq" does not. The DID before the
// '#' is not compared, and a missing or empty list gives false.
bool KeyInAssertionMethod(const didcore::DIDDocument& document, std::string_view key_id) {
  if (!document.assertion_method) {
    return false;
  }
  for (const std::string& entry : *document.assertion_method) {
    const auto hash = entry.rfind('#');
    if (hash != std::string::npos && std::string_view(entry).substr(hash + 1) == key_id) {
      return true;
    }
  }
  return false;
}

// Not flushed here; the inputs section, which the presenter prints right after, does that.
void PrintSignHeader(std::ostream& out) {
  out << "Quorvane Document Signing — Verbose\n" << std::string(60, '=') << "\n\n";
}

void PrintSignInputs(std::ostream& out, std::string_view document, std::string_view profile,
                     std::string_view reason, std::string_view location, const signer::Metadata& metadata,
                     bool local) {
  std::string s = "[inputs]\n";
  // Works for a file that does not exist too: the suffix then reads " (not found)" instead of the
  // size, and the error is left to the signing.
  s += console::Sprintf("  Document : %s%s\n", document, FileStatInfo(std::filesystem::path(document)));
  s += console::Sprintf("  MIME     : %s\n", DetectMIMEVerbose(document));
  s += profile.empty() ? std::string("  Profile  : (active profile from config)\n")
                       : console::Sprintf("  Profile  : %s\n", profile);
  s += console::Sprintf("  Mode     : %s\n", local ? "local (DID publication check skipped)"
                                                 : "remote (DID publication check enabled)");
  if (!reason.empty()) {
    s += console::Sprintf("  Reason   : %s\n", reason);
  }
  if (!location.empty()) {
    s += console::Sprintf("  Location : %s\n", location);
  }
  if (!metadata.empty()) {
    s += "  Metadata :\n";
    for (const auto& [key, value] : metadata) {  // a std::map: byte order of the keys
      // The colon counts toward the 15 columns: "subject:" takes 8 and gets 7 spaces, while a
      // longer key pushes its value to the right.
      s += console::Sprintf("    %-15s %s\n", key + ":", value);
    }
  }
  // Flushed so the section is already visible if a later stage fails and prints its error on
  // stderr.
  out << s << "\n" << std::flush;
}

void PrintSignerInfo(std::ostream& out, const SignerFacts& facts) {
  std::string s = "[signing identity]\n";
  if (!facts.active_profile.empty()) {
    s += console::Sprintf("  Active profile : %s\n", facts.active_profile);
  }
  s += console::Sprintf("  DID            : %s\n", facts.did);
  s += console::Sprintf("  Key ID         : #%s\n", facts.key_id);
  s += console::Sprintf("  Key type       : %s\n", facts.key_type);
  s += console::Sprintf("  Private key    : %s\n", facts.private_key_path);
  s += facts.pq_key_id.empty()
           ? std::string("  PQ key         : (none — Ed25519 only)\n")
           : console::Sprintf("  PQ key         : #%s (ML-DSA-44) — will add pqManifestProof\n", facts.pq_key_id);
  out << s << "\n" << std::flush;
}

// A non-null error decides the outcome, and document is then not looked at. With neither an error
// nor a document, the assertionMethod and Services rows are left out.
void PrintDIDCheck(std::ostream& out, const SignerFacts& facts, const didcore::DIDDocument* document,
                   const errors::Error* error) {
  std::string s = "[did publication check]\n";
  if (error != nullptr) {
    s += console::Sprintf("  [WARN] %v\n", *error);
    s += "         Signing will proceed, but verifiers cannot resolve the DID yet.\n";
    out << s << "\n" << std::flush;
    return;
  }
  // Nothing is looked up for these two lines: a null error is taken to mean that the caller's
  // check resolved the DID and found the key.
  s += console::Sprintf("  [PASS] DID document resolvable for %s\n", facts.did);
  s += console::Sprintf("  [PASS] key #%s present in verificationMethod\n", facts.key_id);
  if (document != nullptr) {
    s += KeyInAssertionMethod(*document, facts.key_id)
             ? console::Sprintf("  [PASS] key #%s listed in assertionMethod\n", facts.key_id)
             : console::Sprintf("  [WARN] key #%s NOT in assertionMethod — verifiers will reject\n", facts.key_id);
    if (!document->service.empty()) {
      std::string types;
      for (const auto& service : document->service) {
        types += (types.empty() ? "" : ", ") + service.type;
      }
      s += console::Sprintf("  Services       : %s\n", types);
    }
  }
  out << s << "\n" << std::flush;
}

// Uses the same heading as PrintDIDCheck, so the report has this section in either mode.
void PrintDIDCheckSkipped(std::ostream& out) {
  out << "[did publication check]\n  [----] skipped (--local)\n\n" << std::flush;
}

// Shared by the document, manifest and PQ proofs, with the title telling them apart. It does not
// flush; PrintSignResult does so at its end.
void PrintSignProof(std::ostream& out, std::string_view title, const vrfy::Proof& proof) {
  std::string s = console::Sprintf("[%s]\n", title);
  s += console::Sprintf("  Type           : %s\n", proof.type);
  s += console::Sprintf("  Created        : %s\n", proof.created);
  s += console::Sprintf("  VM             : %s\n", proof.verification_method);
  s += console::Sprintf("  Purpose        : %s\n", proof.proof_purpose);
  s += console::Sprintf("  ProofValue     : %s\n", Shorten(proof.proof_value));
  out << s << "\n";
}

namespace {

// Derives the step lines afterwards from a finished result rather than logging them as they
// happen, so it must be called only once signing has succeeded. That is why the first three lines
// need no condition.
std::string Steps(const std::filesystem::path& sidecar, const SignerFacts& facts,
                  const signer::SignResult& result) {
  std::string s = "[signing steps]\n";
  s += "  [PASS] SHA-256 hash of document computed\n";
  s += "  [PASS] canonical payload signed (Ed25519)\n";
  s += "  [PASS] canonical manifest signed (Ed25519)\n";
  if (!facts.pq_key_id.empty()) {
    s += "  [PASS] canonical manifest co-signed (ML-DSA-44)\n";
  }
  if (!result.timestamps.empty()) {
    // Indexed in step with result.timestamps below, so it must hold one authority per token, in
    // the same order.
    const std::vector<std::string> authorities = TSAAuthoritiesOf(result.timestamps);
    for (std::size_t i = 0; i < result.timestamps.size(); ++i) {
      s += console::Sprintf("  [PASS] trusted timestamp obtained from %s (%s)\n", authorities[i],
                         result.timestamps[i].time);
    }
    // Reached with at least one token in hand, so these are authorities that failed while another
    // one answered.
    for (const std::string& warning : result.timestamp_warnings) {
      s += console::Sprintf("  [WARN] timestamp authority unavailable: %s\n", warning);
    }
    // A spread needs two times to compare. If Spread gives no value, the line is left out and the
    // report claims no agreement.
    if (result.timestamps.size() >= 2) {
      auto spread = timestamp::Spread(result.timestamps);
      if (spread) {
        // Rounded to whole milliseconds for reading: times 850.4 ms apart are shown as 850ms.
        const auto rounded = std::chrono::round<std::chrono::milliseconds>(spread->spread);
        s += console::Sprintf("  [PASS] %d timestamp authorities agree (spread %s)\n", result.timestamps.size(),
                           text::FormatDuration(rounded));
      }
    }
  } else {
    // timestamp_skipped holds the reason as text, for example "--no-timestamp", and the note below
    // adds what an untimed signature means.
    s += console::Sprintf("  [----] trusted timestamp skipped (%s)\n", result.timestamp_skipped);
    s += console::Sprintf("  [NOTE] %s\n", signer::UntimedSignatureNote(facts.key_id));
  }
  s += console::Sprintf("  [PASS] manifest written to %s\n\n", sidecar.native());
  return s;
}

std::string Payload(const vrfy::Payload& p) {
  std::string s = "[payload]\n";
  s += console::Sprintf("  Signer DID     : %s\n", p.did);
  s += console::Sprintf("  Timestamp      : %s\n", p.timestamp);
  // An empty hash_algorithm is shown as sha256, so the row names an algorithm even when the
  // manifest does not.
  s += console::Sprintf("  Document hash  : %s (%s)\n", Shorten(p.document_hash),
                     p.hash_algorithm.empty() ? std::string("sha256") : p.hash_algorithm);
  s += console::Sprintf("  File name      : %s\n", p.file_name);
  s += console::Sprintf("  File size      : %d bytes\n", p.file_size);
  s += console::Sprintf("  MIME type      : %s\n", p.mime_type);
  // Pointers into p avoid copying the strings and stay valid because p outlives the loop. Labels
  // are padded to 15 columns to line up with the rows above, and empty values get no row.
  const std::pair<std::string_view, const std::string*> optional[] = {{"Reason         ", &p.reason},
                                                                      {"Location       ", &p.location},
                                                                      {"Source email   ", &p.source_email},
                                                                      {"Subject        ", &p.subject}};
  for (const auto& [label, value] : optional) {
    if (!value->empty()) {
      s += console::Sprintf("  %s: %s\n", label, *value);
    }
  }
  return s + "\n";
}

}  // namespace

// Writes the steps, then the details read from the sidecar, then the result. The signature exists
// by now, so trouble with the details must not hide the steps or the result.
void PrintSignResult(std::ostream& out, std::string_view document, const std::filesystem::path& sidecar,
                     const SignerFacts& facts, const signer::SignResult& result, bool local) {
  out << Steps(sidecar, facts, result);
  // Read back from disk so that the sections below show what the file really holds, not what was
  // meant to be written.
  auto parsed = vrfy::Parse(sidecar);
  if (!parsed) {
    // A failed read costs only the detail sections; the result and its OK line still follow.
    out << console::Sprintf("[warn] could not re-parse written manifest for detail: %v\n\n", parsed.error());
  } else {
    std::string s = "[manifest]\n";
    s += console::Sprintf("  Path           : %s%s\n", sidecar.native(), FileStatInfo(sidecar));
    s += console::Sprintf("  Version        : %s\n", parsed->version);
    s += console::Sprintf("  Type           : %s\n\n", parsed->type);
    out << s << Payload(parsed->payload);
    PrintSignProof(out, "proof (document)", parsed->proof);
    PrintSignProof(out, "proof (manifest)", parsed->manifest_proof);
    // Decided by the file itself, whereas the co-signed line in Steps is decided by the signer's
    // facts.
    if (parsed->pq_manifest_proof) {
      PrintSignProof(out, "proof (PQ manifest, ML-DSA-44)", *parsed->pq_manifest_proof);
    }
    // One section per token, in the order the manifest stores them.
    for (const auto& token : parsed->timestamp_proofs) {
      std::string t = "[timestamp (trusted, TSA)]\n";
      t += console::Sprintf("  Authority      : %s\n", token.verification_method);
      t += console::Sprintf("  Time           : %s  <- authoritative signing time\n", token.time);
      t += console::Sprintf("  Imprint        : %s (SHA-256 of the manifest proof)\n", Shorten(token.message_imprint));
      t += console::Sprintf("  Nonce          : %s\n", token.nonce);
      t += console::Sprintf("  ProofValue     : %s\n\n", Shorten(token.proof_value));
      out << t;
    }
    // The manifest has no token to explain its absence, so the reason and the endpoint come from
    // the signing result instead.
    if (parsed->timestamp_proofs.empty()) {
      std::string t = "[timestamp]\n";
      t += console::Sprintf("  none           : %s\n", result.timestamp_skipped);
      t += console::Sprintf("  TSA endpoint   : %s\n", result.tsa_endpoint);
      t += "  The payload timestamp above is this machine's clock; verifiers do not\n";
      t += "  trust it for key validity. Fix the TSA connection or accept the weaker proof.\n\n";
      out << t;
    }
  }
  // Uses the arguments alone, not parsed, so it can be printed after a failed read as well.
  std::string r = "[result]\n";
  r += console::Sprintf("  Signed         : %s\n", document);
  r += console::Sprintf("  Manifest       : %s\n", sidecar.native());
  r += console::Sprintf("  DID            : %s\n", facts.did);
  r += console::Sprintf("  Key ID         : #%s\n", facts.key_id);
  if (local) {
    r += "  Mode           : local (DID publication check skipped)\n";
  }
  r += "\nOK — document is now signed. To verify it: " + console::VerifyHint(document) + "\n";
  // Also pushes out everything written since the steps, none of which was flushed on the way.
  out << r << std::flush;
}

}  // namespace quorvane::sign
