/*
 * Maps one identity's State to its JSON file and back, with both directions driven by
 * State::JsonFields, so a member missing from that list is neither saved nor restored. Loading and
 * saving each check the identity id first and build the path afterwards; failures come back as
 * values.
 */
#include "internal/sync/state.h"

#include "internal/config/config.h"
#include "platform/files/atomic_file.h"
#include "platform/files/files.h"
#include "platform/json/writer.h"
#include "platform/text/time.h"

namespace quorvane::sync {

namespace fs = std::filesystem;

// Does not check the id itself, so callers run CheckIdentityID first, as LoadState and SaveState
// do.
fs::path StateFileFor(const fs::path& home, std::string_view identity_id) {
  return config::IdentityDir(home, identity_id) / kStateFileName;
}

errors::Result<State> LoadState(const fs::path& home, std::string_view identity_id) {
  if (auto safe = config::CheckIdentityID(identity_id); !safe) {
    return std::unexpected(std::move(safe.error()));
  }
  auto text = files::ReadFile(StateFileFor(home, identity_id));
  if (!text) {
    if (errors::IsNotExist(text.error())) {
      return State{};
    }
    return errors::FailWrap(std::move(text.error()), "failed to read sync state");
  }
  auto parsed = json::Parse(*text);
  State state;
  // Decoding may stop after some fields are already set, so a failure returns a new State rather
  // than the half-filled one.
  if (!parsed || !parsed->is_object() || !json::DecodeInto(*parsed, state)) {
    return State{};  // a bad file stays until the next save replaces it
  }
  return state;
}

errors::Status SaveState(const fs::path& home, std::string_view identity_id, const State& state) {
  if (auto safe = config::CheckIdentityID(identity_id); !safe) {
    return safe;
  }
  const std::string bytes = json::WriteIndented(json::Encode(state)) + "\n";
  const fs::path dir = config::IdentityDir(home, identity_id);
  // The folder has to exist before the write, since an identity's first save may come before
  // anything else has made it.
  if (auto made = files::MkdirAll(dir, 0700); !made) {
    return made;
  }
  return files::WriteFileAtomic(dir / kStateFileName, bytes, 0600);
}

std::string Now() { return text::Time::Now().FormatRFC3339(); }

}  // namespace quorvane::sync
