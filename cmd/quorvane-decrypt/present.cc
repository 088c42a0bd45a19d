// The plain lines and the verbose report, each on standard output where the routine's progress lines go too.
#include "cmd/quorvane-decrypt/present.h"

#include <iostream>

#include "cmd/quorvane-decrypt/verbose_report.h"
#include "internal/console/safe_text.h"
#include "internal/console/verify_hint.h"

namespace quorvane::decrypt {
namespace {

// Gathers the result lines in one string and writes them together; the sender and signature lines
// appear only when there is something to show.
class PlainPresenter : public Presenter {
 public:
  // Flushed at once so the title is out before the decryption starts.
  void Inputs(const Request&) override { std::cout << "Quorvane Decrypt\n" << std::flush; }
  void Decrypted(const Request&, const encryptor::DecryptResult& result, const SenderCheck& sender) override {
    std::string s = console::Sprintf("\nDecrypted: %s\n", result.output_path);
    if (sender.has_meta) {
      // The name is what the sender claims, so kClaimedNote always goes with it.
      s += console::Sprintf("Sender:    %s%s\n", ClaimedSender(sender), kClaimedNote);
    }
    // An empty vrfy_path leaves out all three signature lines. A signature without a signer name
    // shows "(unknown)" followed by the match text in parentheses.
    if (!result.vrfy_path.empty()) {
      s += console::Sprintf("Signature: %s\n", result.vrfy_path);
      s += console::Sprintf("  Signer:  %s (%s)\n", sender.signer.empty() ? "(unknown)" : sender.signer,
                         MatchText(sender));
      s += "  Verify:  " + console::VerifyHint(result.output_path) + "\n";
    }
    std::cout << s << std::flush;
  }
};

// Keeps no state of its own: the text comes from the verbose_report functions, and each stage ends
// with a flush.
class VerbosePresenter : public Presenter {
 public:
  void Inputs(const Request& request) override {
    PrintHeader(std::cout);
    PrintInputs(std::cout, request);
    PrintMetaPreview(std::cout, request);
    std::cout << std::flush;
  }
  void Decrypted(const Request& request, const encryptor::DecryptResult& result, const SenderCheck& sender) override {
    PrintResult(std::cout, request, result, sender);
    std::cout << std::flush;
  }
};

}  // namespace

// The classes are local to this file, so other code obtains them through these two functions and
// owns the result.
std::unique_ptr<Presenter> NewPlainPresenter() { return std::make_unique<PlainPresenter>(); }
std::unique_ptr<Presenter> NewVerbosePresenter() { return std::make_unique<VerbosePresenter>(); }

}  // namespace quorvane::decrypt
