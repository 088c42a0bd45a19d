// What the Gaia-X tool signs goes out as a compact JWS: its own credentials and declarations ("vc+jwt")
// and the presentations that carry credentials to a clearing house or a trust registry ("vp+jwt").
// A Compliance credential names the credentials it vouches for by a digest of their claims.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/openssl.h"
#include "platform/errors/errors.h"
#include "internal/gaiax/credential.h"
#include "platform/json/value.h"

namespace quorvane::gaiax {

// Signer is a key that signs JWS: its algorithm name and key id go into the header.
class Signer {
 public:
  virtual ~Signer() = default;
  virtual std::string Alg() const = 0;
  virtual std::string Kid() const = 0;
  virtual errors::Result<std::vector<std::uint8_t>> Sign(std::span<const std::uint8_t> data) const = 0;
};

// ES256Signer signs with ECDSA on P-256 over SHA-256; a signature is r and s, 32 bytes each, big-endian
// (the JWS form, not DER). Copies share the key.
class ES256Signer : public Signer {
 public:
  // The key must be an EC P-256 private key; it is shared, not copied.
  ES256Signer(const EVP_PKEY* key, std::string key_id);
  std::string Alg() const override { return "ES256"; }
  std::string Kid() const override { return key_id_; }
  errors::Result<std::vector<std::uint8_t>> Sign(std::span<const std::uint8_t> data) const override;
  const EVP_PKEY* Key() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::string key_id_;
};

// EdDSASigner signs with Ed25519, the input itself (no pre-hashing); 64-byte signatures. Copies share the key.
class EdDSASigner : public Signer {
 public:
  EdDSASigner(const crypto::Ed25519PrivateKey& key, std::string key_id);
  std::string Alg() const override { return "EdDSA"; }
  std::string Kid() const override { return key_id_; }
  errors::Result<std::vector<std::uint8_t>> Sign(std::span<const std::uint8_t> data) const override;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::string key_id_;
};

// SignJWT makes a compact token: a header of alg, cty ("vp" for the type "vp+jwt", else "vc"), iss, kid and
// typ, and the claims, both written compactly with every object's members sorted and "<", ">", "&" escaped.
// A failure of the signer gives "sign: %w".
errors::Result<std::string> SignJWT(const Signer& signer, std::string_view issuer, std::string_view type,
                                    const json::Value& claims);

// PublicJWK is the public key of a P-256 key as a JWK of kty, crv, x and y; none for any other key.
std::optional<json::Value> PublicJWK(const EVP_PKEY* key);

// DigestSRI is "sha256-" and the lower-case hex SHA-256 of the object written canonically: members sorted,
// no white space, numbers as their literal text, "<", ">" and "&" as themselves.
errors::Result<std::string> DigestSRI(const json::Value& object);

// Coverage is one line of a Compliance credential's check of the credentials it vouches for.
struct Coverage {
  Kind kind = Kind::kOther;
  std::string id;
  bool covered = false;
  std::string reason;  // why not; empty when covered
};

// Covers checks each LRN, LegalPerson and T&C credential of `list`, in order, against the digests that the
// Compliance credential `compliance` lists in its subject's "gx:compliantCredentials".
std::vector<Coverage> Covers(const Credential& compliance, std::span<const Credential> list);

}  // namespace quorvane::gaiax
