// The plain result lines.
#include <iostream>

#include "cmd/quorvane-sign/present.h"
#include "internal/console/safe_text.h"
#include "internal/signer/names.h"
#include "platform/text/strings.h"

namespace quorvane::sign {
namespace {

// Shows a signing as a short block of labelled lines. RunSign calls the steps in order and no
// state passes from one call to the next; a step with an empty body has nothing to say in this
// presentation. A failed publication check goes to standard error as a warning, while Signed
// builds the whole result as one string and writes it to standard output in one go, with
// TSAAuthoritiesOf naming who vouched for the time.
class PlainPresenter : public Presenter {
 public:
  void Inputs(const Request&, std::string_view) override {}
  void SignerReady(const signer::Signer&) override {}
  void PublicationChecked(const signer::Signer&, const didcore::DIDDocument*, const errors::Error* error) override {
    // The error is only reported, because RunSign goes on to sign either way.
    if (error != nullptr) {
      std::cerr << console::Sprintf("Warning: %v\n", *error);
    }
  }
  void PublicationSkipped() override {}

  void Signed(const Request& request, const signer::Signer& signer, const signer::SignResult& result) override {
    std::string out = console::Sprintf("Signed: %s\n", result.vrfy_path);
    out += console::Sprintf("  DID:     %s\n", signer.did());
    out += console::Sprintf("  Key ID:  %s\n", signer.key_id());
    // One entry per token, so a single timestamp guarantees that front() below exists.
    const std::vector<std::string> authorities = TSAAuthoritiesOf(result.timestamps);
    if (result.timestamps.size() >= 2) {
      // Three tokens print the first one's time, then "3 trusted timestamps agree" and the
      // authorities in token order.
      out += console::Sprintf("  Time:    %s (%d trusted timestamps agree: %s)\n", result.timestamps.front().time,
                           result.timestamps.size(), text::JoinSkippingLeadingEmpty(authorities, ", "));
    } else if (result.timestamps.size() == 1) {
      out += console::Sprintf("  Time:    %s (trusted timestamp, %s)\n", result.timestamps.front().time,
                           authorities.front());
    } else {
      out += console::Sprintf("  Time:    signer's clock only — no trusted timestamp (%s)\n", result.timestamp_skipped);
      out += console::Sprintf("  Note:    %s\n", signer::UntimedSignatureNote(signer.key_id()));
    }
    for (const std::string& warning : result.timestamp_warnings) {
      out += console::Sprintf("  Warning: timestamp authority unavailable: %s\n", warning);
    }
    if (request.local) {
      out += "  Mode:    local (DID verification skipped)\n";
    }
    std::cout << out << std::flush;
  }
};

}  // namespace

std::unique_ptr<Presenter> NewPlainPresenter() { return std::make_unique<PlainPresenter>(); }

std::vector<std::string> TSAAuthoritiesOf(std::span<const vrfy::TimestampProof> tokens) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const auto& token : tokens) {
    out.emplace_back(signer::TSADID(token.verification_method));
  }
  return out;
}

}  // namespace quorvane::sign
