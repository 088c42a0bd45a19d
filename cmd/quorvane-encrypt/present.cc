// The plain lines and the verbose report, each on standard output where the routine's progress lines go too.
#include "cmd/quorvane-encrypt/present.h"

#include <iostream>

#include "cmd/quorvane-encrypt/verbose_report.h"
#include "internal/config/config.h"
#include "internal/console/safe_text.h"

namespace quorvane::encrypt {
namespace {

class PlainPresenter : public Presenter {
 public:
  // The flush puts the title out before the encryption starts, so it cannot appear after progress
  // lines that reach standard output by another route.
  void Inputs(const Request&) override { std::cout << "Quorvane Encrypt\n" << std::flush; }
  void Encrypted(const Request&, const encryptor::EncryptedFiles& files) override {
    std::cout << console::Sprintf("\nEncrypted: %s\nMetadata:  %s\n", files.enc_path, files.meta_path) << std::flush;
  }
};

// Splits the report around the encryption: header, inputs and sender come first, so they are
// already printed when the encryption then fails, and the result follows a success. Both calls
// receive the request, so nothing is stored between them.
class VerbosePresenter : public Presenter {
 public:
  void Inputs(const Request& request) override {
    PrintHeader(std::cout);
    PrintInputs(std::cout, request);
    PrintSender(std::cout, request.profile, config::ConfigPath());
    std::cout << std::flush;
  }
  void Encrypted(const Request& request, const encryptor::EncryptedFiles& files) override {
    PrintResult(std::cout, request.document, files);
    std::cout << std::flush;
  }
};

}  // namespace

std::unique_ptr<Presenter> NewPlainPresenter() { return std::make_unique<PlainPresenter>(); }
std::unique_ptr<Presenter> NewVerbosePresenter() { return std::make_unique<VerbosePresenter>(); }

}  // namespace quorvane::encrypt
