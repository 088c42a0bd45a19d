// The verbose report: each hook of the run prints its section on standard output as soon as it is known, so
// an error on the way leaves the sections already printed in place.
#include "cmd/quorvane-sign/verbose.h"

#include <iostream>

#include "cmd/quorvane-sign/verbose_report.h"

namespace quorvane::sign {
namespace {

class VerbosePresenter : public Presenter {
 public:
  void Inputs(const Request& request, std::string_view profile) override {
    PrintSignHeader(std::cout);
    PrintSignInputs(std::cout, request.document, profile, request.reason, request.location, request.metadata,
                    request.local);
  }
  void SignerReady(const signer::Signer& signer) override { PrintSignerInfo(std::cout, FactsOf(signer)); }
  void PublicationChecked(const signer::Signer& signer, const didcore::DIDDocument* document,
                          const errors::Error* error) override {
    PrintDIDCheck(std::cout, FactsOf(signer), document, error);
  }
  void PublicationSkipped() override { PrintDIDCheckSkipped(std::cout); }
  void Signed(const Request& request, const signer::Signer& signer, const signer::SignResult& result) override {
    PrintSignResult(std::cout, request.document, result.vrfy_path, FactsOf(signer), result, request.local);
  }
};

}  // namespace

std::unique_ptr<Presenter> NewVerbosePresenter() { return std::make_unique<VerbosePresenter>(); }

}  // namespace quorvane::sign
