/*
 * Builds the verbose report of a decryption run as labelled blocks of text on a stream. A standard
 * run is described by PrintInputs and PrintMetaPreview beforehand and by PrintResult once it has
 * succeeded; a raw run has PrintRawInputs instead. PrintMetaPreview ends with the "[decryption]"
 * heading, so progress written after it falls under that heading, and PrintResult starts with a
 * newline that sets its own blocks apart. Nothing is kept between calls: the text comes from the
 * request, the result, the sender check and file facts looked up while printing.
 */
#include "cmd/quorvane-decrypt/verbose_report.h"

#include "internal/console/file_facts.h"
#include "internal/console/safe_text.h"
#include "internal/console/verify_hint.h"
#include "internal/encryptor/meta_report.h"
#include "internal/encryptor/names.h"
#include "internal/encryptor/records.h"

namespace quorvane::decrypt {

void PrintHeader(std::ostream& out) { out << "Quorvane Decrypt — Verbose\n" << std::string(60, '=') << "\n\n"; }

void PrintInputs(std::ostream& out, const Request& request) {
  std::string s = "[inputs]\n";
  s += console::Sprintf("  Encrypted   : %s%s\n", request.enc_path, console::FileStatInfo(request.enc_path));
  s += request.meta.empty() ? std::string("  Meta path   : (auto-detect: <file>.meta)\n")
                            : console::Sprintf("  Meta path   : %s\n", request.meta);
  s += request.profile.empty() ? std::string("  Profile     : (auto-detect from .meta, fallback to active)\n")
                               : console::Sprintf("  Profile     : %s\n", request.profile);
  // Unlike the other settings, a key that was not given has no line with a default; the Profile
  // line already tells how the run finds one.
  if (!request.key.empty()) {
    s += console::Sprintf("  Key path    : %s (bypasses profile detection)\n", request.key);
  }
  s += request.out.empty() ? std::string("  Output dir  : (same directory as .enc)\n")
                           : console::Sprintf("  Output dir  : %s\n", request.out);
  out << s << "\n";
}

void PrintMetaPreview(std::ostream& out, const Request& request) {
  // A path given with --meta wins; otherwise the name is derived from the encrypted file, as
  // report.pdf.enc gives report.pdf.meta.
  const std::string path = request.meta.empty() ? encryptor::MetaPathFor(request.enc_path) : request.meta;
  auto meta = encryptor::ReadMeta(path);
  // A missing file and an unreadable one take the same branch, and neither ends the run here.
  if (!meta) {
    out << console::Sprintf("[.meta]\n  (not found or unreadable at %s — will use legacy mode)\n\n", path);
  } else {
    out << console::Sprintf("[.meta]\n  Path           : %s%s\n", path, console::FileStatInfo(path));
    encryptor::PrintMetaLines(out, *meta, kClaimedNote);
  }
  out << "[decryption]\n";
}

void PrintRawInputs(std::ostream& out, const Request& request) {
  std::string s = "[inputs]\n";
  s += console::Sprintf("  Encrypted   : %s%s\n", request.enc_path, console::FileStatInfo(request.enc_path));
  s += console::Sprintf("  Private key : %s%s\n", request.key, console::FileStatInfo(request.key));
  s += request.out.empty() ? std::string("  Output      : (strip .enc extension)\n")
                           : console::Sprintf("  Output      : %s\n", request.out);
  s += "  Mode        : direct PEM (no .meta, no profile detection)\n\n";
  out << s;
}

void PrintResult(std::ostream& out, const Request& request, const encryptor::DecryptResult& result,
                 const SenderCheck& sender) {
  // An empty vrfy_path stands for a bundle without a signature. This one flag drives the step
  // line, both path lines, the signer and the closing sentence, so they cannot disagree.
  const bool signed_doc = !result.vrfy_path.empty();
  std::string s = "\n[decryption steps]\n";
  // These step lines are fixed text, not measured outcomes, so they are true only when the caller
  // already holds a successful result.
  s += "  [PASS] .enc read\n";
  s += "  [PASS] recipient key loaded\n";
  s += console::Sprintf("  [PASS] %s decryption\n", encryptor::kAlgorithm);
  s += "  [PASS] bundle unpacked\n";
  if (signed_doc) {
    s += "  [PASS] .vrfy signature extracted from bundle\n";
  }
  s += "\n[output]\n";
  s += console::Sprintf("  Document    : %s%s\n", result.output_path, console::FileStatInfo(result.output_path));
  if (signed_doc) {
    s += console::Sprintf("  Signature   : %s%s\n", result.vrfy_path, console::FileStatInfo(result.vrfy_path));
  }
  s += "\n[result]\n";
  s += console::Sprintf("  Source      : %s\n", request.enc_path);
  s += console::Sprintf("  Decrypted   : %s\n", result.output_path);
  // This depends on the description and not on the signature: a legacy run has no claimed sender
  // to show, signed or not.
  if (sender.has_meta) {
    s += console::Sprintf("  Sender      : %s%s\n", ClaimedSender(sender), kClaimedNote);
  }
  if (signed_doc) {
    s += console::Sprintf("  Signature   : %s\n", result.vrfy_path);
    s += console::Sprintf("  Signer      : %s (%s)\n", sender.signer.empty() ? "(unknown)" : sender.signer,
                       MatchText(sender));
    s += "\nOK — to verify the signature: " + console::VerifyHint(result.output_path) + "\n";
  } else {
    s += "\nOK — decrypted (no bundled signature)\n";
  }
  out << s;
}

}  // namespace quorvane::decrypt
