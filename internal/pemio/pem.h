// PEM blocks in the textual encoding of RFC 7468: "-----BEGIN <type>-----", optional "Key: value" header
// lines and a blank line, base64 of the bytes in lines of 64 characters, "-----END <type>-----".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace quorvane::pemio {

struct Block {
  std::string type;
  std::map<std::string, std::string> headers;
  std::vector<std::uint8_t> bytes;
};

struct Decoded {
  Block block;
  // What follows the block's END line.
  std::string_view rest;
};

// DecodeBlock finds the first well-formed block of any type in `text`. Text before it is skipped; a
// likely-looking but broken block (wrong END type, bad base64, junk after END) is passed over and the search
// goes on after its BEGIN line. Nothing found gives nullopt.
std::optional<Decoded> DecodeBlock(std::string_view text);

// EncodeBlock writes one block with a closing line feed; headers come sorted, "Proc-Type" first. A header key
// holding ":" cannot be written.
errors::Result<std::string> EncodeBlock(const Block& block);

}  // namespace quorvane::pemio
