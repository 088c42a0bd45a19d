// The sections of the verbose report, each written to a stream so tests can read them whole.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/console/file_facts.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/signer/signer.h"
#include "internal/vrfy/vrfy.h"

namespace quorvane::sign {

// SignerFacts are what the report shows of a signer; FactsOf takes them from a loaded one.
struct SignerFacts {
  std::string active_profile;  // of the configuration; may be empty
  std::string did;
  std::string key_id;
  std::string key_type;
  std::string private_key_path;
  std::string pq_key_id;  // empty unless an ML-DSA-44 key was loaded
};
SignerFacts FactsOf(const signer::Signer& signer);

// Shorten keeps a value of at most 24 bytes whole, else its first 12 bytes, "…" and its last 8.
std::string Shorten(std::string_view value);
using console::FileStatInfo;
// DetectMIMEVerbose is the MIME type the signer records for this path.
std::string DetectMIMEVerbose(std::string_view path);
// KeyInAssertionMethod: some assertionMethod entry ends in "#" + key_id.
bool KeyInAssertionMethod(const didcore::DIDDocument& document, std::string_view key_id);

void PrintSignHeader(std::ostream& out);
void PrintSignInputs(std::ostream& out, std::string_view document, std::string_view profile,
                     std::string_view reason, std::string_view location, const signer::Metadata& metadata,
                     bool local);
void PrintSignerInfo(std::ostream& out, const SignerFacts& facts);
void PrintDIDCheck(std::ostream& out, const SignerFacts& facts, const didcore::DIDDocument* document,
                   const errors::Error* error);
void PrintDIDCheckSkipped(std::ostream& out);
void PrintSignResult(std::ostream& out, std::string_view document, const std::filesystem::path& sidecar,
                     const SignerFacts& facts, const signer::SignResult& result, bool local);
void PrintSignProof(std::ostream& out, std::string_view title, const vrfy::Proof& proof);

}  // namespace quorvane::sign
