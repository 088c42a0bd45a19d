// The sections of quorvane-decrypt's verbose report, each written to a stream so tests can read them whole.
#pragma once

#include <ostream>
#include <string_view>

#include "cmd/quorvane-decrypt/request.h"
#include "cmd/quorvane-decrypt/sender.h"
#include "internal/encryptor/records.h"

namespace quorvane::decrypt {

// PrintHeader is the title, a rule of 60 "=" and an empty line (both forms).
void PrintHeader(std::ostream& out);
// PrintInputs is the "[inputs]" block of the standard form.
void PrintInputs(std::ostream& out, const Request& request);
// PrintMetaPreview is the "[.meta]" block: the description that will be read (--meta, else beside the
// encrypted file), or a note that the run goes on in legacy mode; then "[decryption]".
void PrintMetaPreview(std::ostream& out, const Request& request);
// PrintRawInputs is the "[inputs]" block of the raw form.
void PrintRawInputs(std::ostream& out, const Request& request);
// PrintResult is what follows a successful standard-form decryption.
void PrintResult(std::ostream& out, const Request& request, const encryptor::DecryptResult& result,
                 const SenderCheck& sender);

}  // namespace quorvane::decrypt
