// How quorvane-sign shows a signing on the plain and verbose paths. The run (run.h) calls a Presenter at each
// step; main picks the presentation, so a new one plugs in without touching the run.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/quorvane-sign/request.h"
#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/signer/signer.h"

namespace quorvane::sign {

class Presenter {
 public:
  virtual ~Presenter() = default;
  // Inputs comes before the signer is made, with the profile that will be asked for (empty: the active one).
  virtual void Inputs(const Request& request, std::string_view profile) = 0;
  // SignerReady comes once the signer's keys are loaded.
  virtual void SignerReady(const signer::Signer& signer) = 0;
  // PublicationChecked gives the outcome of VerifyDIDPublished: the document, or the error.
  virtual void PublicationChecked(const signer::Signer& signer, const didcore::DIDDocument* document,
                                  const errors::Error* error) = 0;
  // PublicationSkipped stands in its place with --local.
  virtual void PublicationSkipped() = 0;
  // Signed shows the outcome of a signing that succeeded.
  virtual void Signed(const Request& request, const signer::Signer& signer, const signer::SignResult& result) = 0;
};

// NewPlainPresenter gives the plain result lines.
std::unique_ptr<Presenter> NewPlainPresenter();
// NewVerbosePresenter gives the verbose report.
std::unique_ptr<Presenter> NewVerbosePresenter();

// TSAAuthoritiesOf gives the authority (the DID of its verification method) of each token, in order.
std::vector<std::string> TSAAuthoritiesOf(std::span<const vrfy::TimestampProof> tokens);

}  // namespace quorvane::sign
