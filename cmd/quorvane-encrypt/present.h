// How quorvane-encrypt shows an encryption on the plain and verbose paths. The run (run.h) calls a Presenter
// before and after the encryption; main picks the presentation.
#pragma once

#include <memory>

#include "cmd/quorvane-encrypt/request.h"
#include "internal/encryptor/encrypt.h"

namespace quorvane::encrypt {

class Presenter {
 public:
  virtual ~Presenter() = default;
  // Inputs comes before the encryption, whose progress lines follow it.
  virtual void Inputs(const Request& request) = 0;
  // Encrypted shows the outcome of an encryption that succeeded.
  virtual void Encrypted(const Request& request, const encryptor::EncryptedFiles& files) = 0;
};

// NewPlainPresenter gives the one title line and the two result lines.
std::unique_ptr<Presenter> NewPlainPresenter();
// NewVerbosePresenter gives the verbose report.
std::unique_ptr<Presenter> NewVerbosePresenter();

}  // namespace quorvane::encrypt
