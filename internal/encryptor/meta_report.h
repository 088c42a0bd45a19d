// What the encryption and decryption tools show of a description (`.meta`) in their verbose reports, its
// outside fields made terminal-safe.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/encryptor/records.h"
#include "platform/errors/errors.h"

namespace quorvane::encryptor {

// ReadMeta reads and parses a description for display; the read or parse failure is returned unchanged.
errors::Result<Meta> ReadMeta(const std::filesystem::path& path);

// PrintMetaLines writes the description's lines of the verbose reports, from "  Version        : " to
// "  Has signature  : ", and an empty line. `sender_note` follows a sender that is named (the decryption tool
// says there that nothing vouches for it).
void PrintMetaLines(std::ostream& out, const Meta& meta, std::string_view sender_note = "");

}  // namespace quorvane::encryptor
