// The sections of quorvane-encrypt's verbose report, each written to a stream so tests can read them whole.
#pragma once

#include <filesystem>
#include <ostream>
#include <string_view>

#include "cmd/quorvane-encrypt/request.h"
#include "internal/encryptor/encrypt.h"

namespace quorvane::encrypt {

// PrintHeader is the title, a rule of 60 "=" and an empty line (both forms).
void PrintHeader(std::ostream& out);
// PrintInputs is the "[inputs]" block of the DID form.
void PrintInputs(std::ostream& out, const Request& request);
// PrintSender is the "[sender]" block: the sender profile of config.json at `config_path`, or a note that it
// cannot be loaded (and then no "[encryption]" line).
void PrintSender(std::ostream& out, std::string_view profile, const std::filesystem::path& config_path);
// PrintRawInputs is the "[inputs]" block of the raw form.
void PrintRawInputs(std::ostream& out, const Request& request);
// PrintResult is what follows a successful encryption: the files, the description read back, the result.
void PrintResult(std::ostream& out, std::string_view document, const encryptor::EncryptedFiles& files);

}  // namespace quorvane::encrypt
