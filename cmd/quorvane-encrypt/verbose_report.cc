/*
 * Writes the labelled text blocks of a verbose run to a stream the caller supplies. Each block is
 * first formatted into a string, and paths are followed by facts read from disk at that moment.
 * PrintInputs and PrintRawInputs describe a request, PrintSender reads the configuration, and
 * PrintResult runs after the output files exist, because it reads the .meta file back. A
 * configuration or .meta that cannot be read becomes a line of the report, since no function here
 * returns an error.
 */
#include "cmd/quorvane-encrypt/verbose_report.h"

#include "cmd/quorvane-encrypt/decide.h"
#include "internal/config/config.h"
#include "internal/console/file_facts.h"
#include "internal/console/safe_text.h"
#include "internal/encryptor/meta_report.h"

namespace quorvane::encrypt {
namespace {

// Shared by both input blocks. An empty path prints a fixed placeholder, so the default name is
// described and not computed here.
std::string OutputLine(std::string_view out) {
  return out.empty() ? std::string("  Output      : (default — <file>.enc)\n")
                     : console::Sprintf("  Output      : %s\n", out);
}

}  // namespace

void PrintHeader(std::ostream& out) { out << "Quorvane Encrypt — Verbose\n" << std::string(60, '=') << "\n\n"; }

void PrintInputs(std::ostream& out, const Request& request) {
  std::string s = "[inputs]\n";
  // The second %s follows the path directly because FileStatInfo brings its own leading space, as
  // in "missing.pdf (not found)".
  s += console::Sprintf("  Document    : %s%s\n", request.document, console::FileStatInfo(request.document));
  if (!request.recipient.empty()) {
    s += console::Sprintf("  Recipient   : %s\n", request.recipient);
    s += console::Sprintf("  Form        : %s\n", ClassifyRecipient(request.recipient));
  } else {
    // The console was asked already (AskRecipient); only a run that nobody can answer gets here.
    s += "  Recipient   : (none given)\n";
  }
  // The key is held without its "#", which is added only for display; with no key the whole line
  // is left out.
  if (!request.key.empty()) {
    s += console::Sprintf("  Preselect   : #%s\n", request.key);
  }
  s += request.profile.empty() ? std::string("  Profile     : (active profile)\n")
                               : console::Sprintf("  Profile     : %s\n", request.profile);
  s += OutputLine(request.out);
  s += "  Mode        : DID-based (resolves recipient DID document)\n\n";
  out << s;
}

void PrintSender(std::ostream& out, std::string_view profile, const std::filesystem::path& config_path) {
  std::string s = "[sender]\n";
  auto cfg = config::Load(config_path);
  if (!cfg) {
    out << s << console::Sprintf("  (could not load config.json at %s)\n\n", config_path.native());
    return;
  }
  auto p = config::LoadProfile(*cfg, profile);
  if (!p) {
    out << s << console::Sprintf("  (could not load profile: %v)\n\n", p.error());
    return;
  }
  // An empty `profile` means the active one, so the name is taken from the configuration. The view
  // borrows from `cfg`, which outlives this call.
  s += console::Sprintf("  Profile     : %s\n", profile.empty() ? std::string_view(cfg->active_profile) : profile);
  s += console::Sprintf("  DID         : %s\n", p->did);
  if (!p->encrypt_key_id.empty()) {
    s += console::Sprintf("  Encrypt key : #%s\n", p->encrypt_key_id);
  }
  if (!p->encrypt_key_path.empty()) {
    s += console::Sprintf("  Key path    : %s\n", p->encrypt_key_path);
  }
  // The heading ends the block without an empty line, so whatever the caller writes next stands
  // directly under it.
  s += "\n[encryption]\n";
  out << s;
}

void PrintRawInputs(std::ostream& out, const Request& request) {
  std::string s = "[inputs]\n";
  s += console::Sprintf("  Document    : %s%s\n", request.document, console::FileStatInfo(request.document));
  s += console::Sprintf("  Public key  : %s%s\n", request.pub, console::FileStatInfo(request.pub));
  s += OutputLine(request.out);
  s += "  Mode        : direct PEM (no DID resolution, no .meta)\n\n";
  out << s;
}

void PrintResult(std::ostream& out, std::string_view document, const encryptor::EncryptedFiles& files) {
  std::string s = "\n[output]\n";
  s += console::Sprintf("  Encrypted   : %s%s\n", files.enc_path, console::FileStatInfo(files.enc_path));
  s += console::Sprintf("  Metadata    : %s%s\n\n", files.meta_path, console::FileStatInfo(files.meta_path));
  // This must be written before PrintMetaLines, which writes to `out` itself; otherwise the .meta
  // lines would come ahead of "[output]".
  out << s;
  if (auto meta = encryptor::ReadMeta(files.meta_path); meta) {
    out << "[.meta]\n";
    encryptor::PrintMetaLines(out, *meta);
  } else {
    // Only the detail is lost here: the "[result]" block below is still printed.
    out << console::Sprintf("[warn] could not re-parse .meta for detail: %v\n\n", meta.error());
  }
  s = "[result]\n";
  s += console::Sprintf("  Source      : %s\n", document);
  s += console::Sprintf("  Encrypted   : %s\n", files.enc_path);
  s += console::Sprintf("  Metadata    : %s\n\n", files.meta_path);
  s += console::Sprintf("OK — decrypt with: quorvane-decrypt %s\n", files.enc_path);
  out << s;
}

}  // namespace quorvane::encrypt
