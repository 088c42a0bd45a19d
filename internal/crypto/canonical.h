// The one signed form of the system's JSON records, and signatures over it.
//
// CanonicalizeJSON writes the value with the ordinary JSON writer (record fields in their declared order and
// with their omission rules), reads that text back keeping every number as written, and writes it again
// without white space, object keys sorted byte-wise, "<", ">" and "&" unescaped, bytes that are not UTF-8 as
// U+FFFD, and no final line feed. So the signed bytes of a record are its declared fields only: keys that a
// parsed record did not know are gone, and two values that write the same object sign the same bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/crypto/ed25519.h"
#include "platform/errors/errors.h"
#include "platform/json/binding.h"
#include "platform/json/value.h"

namespace quorvane::crypto {

// CanonicalizeValue is CanonicalizeJSON of a value already in JSON form. A value the reader refuses once
// written (a number literal that is not JSON, nesting past the reader's limit) fails with "JSON re-parse
// failed" and the reader's error.
errors::Result<std::string> CanonicalizeValue(const json::Value& value);

// CanonicalizeJSON takes anything the JSON writer accepts: records, maps, lists, json::Value.
template <class T>
errors::Result<std::string> CanonicalizeJSON(const T& value) {
  return CanonicalizeValue(json::Encode(value));
}

// SignCanonical signs bytes with Ed25519 and gives the signature as standard base64 with padding.
errors::Result<std::string> SignCanonical(std::string_view canonical, const Ed25519PrivateKey& key);
// SignCanonicalPQ signs bytes with ML-DSA-44 (hedged, empty context) under a 2560-byte packed private key.
// Failures: "failed to unmarshal ML-DSA-44 secret key", "ML-DSA-44 signing failed".
errors::Result<std::string> SignCanonicalPQ(std::string_view canonical, std::span<const std::uint8_t> private_key);

// SignJSON is the base64 Ed25519 signature over CanonicalizeJSON of the value.
template <class T>
errors::Result<std::string> SignJSON(const T& value, const Ed25519PrivateKey& key) {
  auto canonical = CanonicalizeJSON(value);
  if (!canonical) {
    return canonical;
  }
  return SignCanonical(*canonical, key);
}

// SignJSONPQ is the base64 ML-DSA-44 signature over CanonicalizeJSON of the value.
template <class T>
errors::Result<std::string> SignJSONPQ(const T& value, std::span<const std::uint8_t> private_key) {
  auto canonical = CanonicalizeJSON(value);
  if (!canonical) {
    return canonical;
  }
  return SignCanonicalPQ(*canonical, private_key);
}

}  // namespace quorvane::crypto
