// A loose key set: the six key files in a folder of their own, touching neither config.json nor any document.
#pragma once

#include <string>

#include "platform/errors/errors.h"

namespace quorvane::profilekeys {

// Where a loose key set goes: the folder `dir`/`label`, made with its parents (0700).
struct GenerateRequest {
  std::string dir;
  std::string label;
};

// What was made: the folder as joined and each pair's public key in multibase.
struct GeneratedKeys {
  std::string folder;
  std::string signing_multibase;
  std::string encryption_multibase;
  std::string pq_multibase;
};

// GenerateKeySet makes the folder and writes the three pairs into it under the key folder's names. A folder
// that holds any of those files already is left as it is: "key files already exist in <folder> (<names>)...".
errors::Result<GeneratedKeys> GenerateKeySet(const GenerateRequest& request);

}  // namespace quorvane::profilekeys
