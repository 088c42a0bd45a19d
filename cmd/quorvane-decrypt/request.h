// What one run of quorvane-decrypt was asked to do, as its flags and arguments say.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::decrypt {

inline constexpr std::string_view kProgram = "quorvane-decrypt";
inline constexpr std::string_view kVersion = "1.3.0";

struct Request {
  std::string enc_path;  // the encrypted file (also when the command line named its description)
  std::string meta;      // --meta, or the description named on the command line
  std::string profile;   // --profile
  std::string key;       // --key: a PEM private key file
  std::string out;       // --out: the output folder (standard form) or file (raw form)
  bool tui = false;
  bool no_tui = false;
  bool verbose = false;
};

}  // namespace quorvane::decrypt
