// What Encrypt and Decrypt take from their surroundings. Callers leave it default: the console, the
// network with its 10 s limit, the clock and fresh randomness. Tests replace the pieces they pin down.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "internal/crypto/x25519.h"
#include "internal/didcore/resolve.h"
#include "internal/encryptor/session.h"
#include "platform/errors/errors.h"
#include "platform/text/time.h"

namespace quorvane::encryptor {

struct Options {
  std::ostream* out = nullptr;      // progress lines and the key menu; null: standard output
  std::ostream* err = nullptr;      // the one warning of a decryption; null: standard error
  std::istream* in = nullptr;       // the answer to the key menu; null: standard input
  didcore::FetchOptions fetch;      // the DID document fetch (10 s)
  std::function<text::Time()> now;  // null: the current time
  // Asked when a decryption's outputs would replace files there (their paths): true replaces them. Null:
  // nothing is ever replaced (a script has no one to ask).
  std::function<bool(std::span<const std::string> existing)> may_replace;
  // Asked when the profile's keys are refused as being replaced (config::KeysSettled): a front end that may
  // finish the staged changes killed writers left does so (setup::FinishForReader) and gives what to say
  // should they still be refused; config.json and the profile are then read once more. Null: the refusal
  // stands.
  std::function<std::optional<errors::Error>()> finish_staged_keys;

  // For tests only: the session key of an encryption in place of a fresh one, so that files come out
  // byte for byte as expected. Null in every real use.
  std::function<errors::Result<SessionKey>(const crypto::X25519PublicKey& recipient)> session_key;

  std::ostream& Out() const;
  std::ostream& Err() const;
  std::istream& In() const;
  text::Time Now() const;
};

}  // namespace quorvane::encryptor
