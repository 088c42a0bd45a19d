// How quorvane-decrypt shows a decryption on the plain and verbose paths. The run (run.h) calls a Presenter
// before and after the decryption; main picks the presentation.
#pragma once

#include <memory>

#include "cmd/quorvane-decrypt/request.h"
#include "cmd/quorvane-decrypt/sender.h"
#include "internal/encryptor/records.h"

namespace quorvane::decrypt {

class Presenter {
 public:
  virtual ~Presenter() = default;
  // Inputs comes before the decryption, whose progress lines follow it.
  virtual void Inputs(const Request& request) = 0;
  // Decrypted shows the outcome of a decryption that succeeded.
  virtual void Decrypted(const Request& request, const encryptor::DecryptResult& result,
                         const SenderCheck& sender) = 0;
};

// NewPlainPresenter gives the one title line and the result lines.
std::unique_ptr<Presenter> NewPlainPresenter();
// NewVerbosePresenter gives the verbose report.
std::unique_ptr<Presenter> NewVerbosePresenter();

}  // namespace quorvane::decrypt
