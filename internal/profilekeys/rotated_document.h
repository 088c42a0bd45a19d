// The document a rotation writes, shared by the rotation and its checks: the profile's methods retired into
// the key history, new keys appended under the same ids. Private to the package.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/didcore/document.h"
#include "internal/didcore/keys.h"

namespace quorvane::profilekeys {

// ControllerOf is the controller of the profile's current signing key; empty when the document has none.
std::string ControllerOf(const didcore::DIDDocument& doc, std::string_view key_id);

// RetiredFragments are the profile's key ids, each with its leading "#", as MoveKeysToHistory takes them.
std::set<std::string> RetiredFragments(const config::Profile& profile);

// The new public keys of a rotation as text; `pq` empty when the profile has no ML-DSA-44 key.
struct NewKeyTexts {
  std::string signing;
  std::string encryption;
  std::string pq;
};
// NewKeySet is what AppendKeys gets for the new keys: the profile's ids, with `controller`.
didcore::KeySetOptions NewKeySet(const config::Profile& profile, const NewKeyTexts& keys, std::string controller);

}  // namespace quorvane::profilekeys
