#include "cmd/quorvane-decrypt/verbose_report.h"

#include "cmd/quorvane-encrypt/meta_report.h"
#include "internal/console/file_facts.h"
#include "internal/encryptor/names.h"
#include "internal/encryptor/records.h"
#include "platform/text/format.h"

namespace quorvane::decrypt {

void PrintHeader(std::ostream& out) { out << "Quorvane Decrypt — Verbose\n" << std::string(60, '=') << "\n\n"; }

void PrintInputs(std::ostream& out, const Request& request) {
  std::string s = "[inputs]\n";
  s += text::Sprintf("  Encrypted   : %s%s\n", request.enc_path, console::FileStatInfo(request.enc_path));
  s += request.meta.empty() ? std::string("  Meta path   : (auto-detect: <file>.meta)\n")
                            : text::Sprintf("  Meta path   : %s\n", request.meta);
  s += request.profile.empty() ? std::string("  Profile     : (auto-detect from .meta, fallback to active)\n")
                               : text::Sprintf("  Profile     : %s\n", request.profile);
  if (!request.key.empty()) {
    s += text::Sprintf("  Key path    : %s (bypasses profile detection)\n", request.key);
  }
  s += request.out.empty() ? std::string("  Output dir  : (same directory as .enc)\n")
                           : text::Sprintf("  Output dir  : %s\n", request.out);
  out << s << "\n";
}

void PrintMetaPreview(std::ostream& out, const Request& request) {
  const std::string path = request.meta.empty() ? encryptor::MetaPathFor(request.enc_path) : request.meta;
  auto meta = enctool::ReadMeta(path);
  if (!meta) {
    out << text::Sprintf("[.meta]\n  (not found or unreadable at %s — will use legacy mode)\n\n", path);
  } else {
    out << text::Sprintf("[.meta]\n  Path           : %s%s\n", path, console::FileStatInfo(path));
    enctool::PrintMetaLines(out, *meta, kClaimedNote);
  }
  out << "[decryption]\n";
}

void PrintRawInputs(std::ostream& out, const Request& request) {
  std::string s = "[inputs]\n";
  s += text::Sprintf("  Encrypted   : %s%s\n", request.enc_path, console::FileStatInfo(request.enc_path));
  s += text::Sprintf("  Private key : %s%s\n", request.key, console::FileStatInfo(request.key));
  s += request.out.empty() ? std::string("  Output      : (strip .enc extension)\n")
                           : text::Sprintf("  Output      : %s\n", request.out);
  s += "  Mode        : direct PEM (no .meta, no profile detection)\n\n";
  out << s;
}

void PrintResult(std::ostream& out, const Request& request, const encryptor::DecryptResult& result,
                 const SenderCheck& sender) {
  const bool signed_doc = !result.vrfy_path.empty();
  std::string s = "\n[decryption steps]\n";
  s += "  [PASS] .enc read\n";
  s += "  [PASS] recipient key loaded\n";
  s += text::Sprintf("  [PASS] %s decryption\n", encryptor::kAlgorithm);
  s += "  [PASS] bundle unpacked\n";
  if (signed_doc) {
    s += "  [PASS] .vrfy signature extracted from bundle\n";
  }
  s += "\n[output]\n";
  s += text::Sprintf("  Document    : %s%s\n", result.output_path, console::FileStatInfo(result.output_path));
  if (signed_doc) {
    s += text::Sprintf("  Signature   : %s%s\n", result.vrfy_path, console::FileStatInfo(result.vrfy_path));
  }
  s += "\n[result]\n";
  s += text::Sprintf("  Source      : %s\n", request.enc_path);
  s += text::Sprintf("  Decrypted   : %s\n", result.output_path);
  if (sender.has_meta) {
    s += text::Sprintf("  Sender      : %s%s\n", ClaimedSender(sender), kClaimedNote);
  }
  if (signed_doc) {
    s += text::Sprintf("  Signature   : %s\n", result.vrfy_path);
    s += text::Sprintf("  Signer      : %s (%s)\n", sender.signer.empty() ? "(unknown)" : sender.signer,
                       MatchText(sender));
    s += text::Sprintf("\nOK — verify signature with: quorvane-verify %s\n", result.output_path);
  } else {
    s += "\nOK — decrypted (no bundled signature)\n";
  }
  out << s;
}

}  // namespace quorvane::decrypt
