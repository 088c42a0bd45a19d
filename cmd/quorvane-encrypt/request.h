// What one run of quorvane-encrypt was asked to do, as its flags and arguments say.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::encrypt {

inline constexpr std::string_view kProgram = "quorvane-encrypt";
inline constexpr std::string_view kVersion = "1.2.0";

struct Request {
  std::string document;   // the first positional argument
  std::string recipient;  // the second; empty when missing
  std::string key;        // --key: the recipient key's fragment, chosen ahead of the menu
  std::string pub;        // --pub: a public key file, for the raw form
  std::string out;        // --out: the encrypted file's path
  std::string profile;    // --profile: the sender profile recorded in the description
  bool tui = false;
  bool no_tui = false;
  bool verbose = false;
};

}  // namespace quorvane::encrypt
