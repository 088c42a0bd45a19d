// What a reader of a profile's private keys (a signing, a decryption, the Gaia-X join) does when it finds
// them being replaced: the staged changes that killed writers left are finished under the set-up lock, as
// every writer finishes them first, and the keys are read once more.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/config/config.h"
#include "platform/errors/errors.h"

namespace quorvane::setup {

// FinishForReader takes the set-up lock (waiting as a set-up does) and, holding it, finishes or clears every
// staged change whose writer ended (FinishRotationsHeld), said on `out` as every writer says it; the lock is
// released again before the reader reads. It gives what to say should the keys still be refused: none when
// the lock could not be had (a live writer is replacing them, and the reader's own refusal says so), else
// why finishing failed, if it did.
std::optional<errors::Error> FinishForReader(const std::filesystem::path& home, std::ostream& out);

// ReadSettledKeys runs `read`, a reader of a profile's private keys giving an errors::Result, and when it is
// refused because the keys are being replaced (config::KeysBeingReplaced) finishes what killed writers left
// (FinishForReader) and runs it once more. Only a journal in the profile's key folder costs more than the
// read itself, so a long-running service may run it at every request.
template <class Read>
std::invoke_result_t<Read&> ReadSettledKeys(const std::filesystem::path& home, std::ostream& out, Read read) {
  auto first = read();
  if (first.has_value() || errors::Find<config::KeysBeingReplaced>(first.error()) == nullptr) {
    return first;
  }
  std::optional<errors::Error> failure = FinishForReader(home, out);
  auto again = read();
  if (!again.has_value() && failure && errors::Find<config::KeysBeingReplaced>(again.error()) != nullptr) {
    return std::unexpected(std::move(*failure));
  }
  return again;
}

}  // namespace quorvane::setup
