// ES256 signs through the EC_KEY interface, which OpenSSL 3 marks as deprecated: the EVP one costs a DER
// encoding of each signature, which is taken apart again at once, and a provider's dispatch, together a
// twentieth of the signature's time.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "internal/gaiax/sign.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/crypto/sha256.h"
#include "internal/gaiax/keys.h"
#include "platform/handle/handle.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"

namespace quorvane::gaiax {
namespace {

using crypto::OpenSslError;

constexpr std::size_t kP256FieldBytes = 32;

using Bignum = std::unique_ptr<BIGNUM, handle::Deleter<BN_free>>;
using EcKey = std::unique_ptr<EC_KEY, handle::Deleter<EC_KEY_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, handle::Deleter<ECDSA_SIG_free>>;

crypto::PKey Share(const EVP_PKEY* key) {
  EVP_PKEY* k = const_cast<EVP_PKEY*>(key);
  if (k != nullptr) {
    EVP_PKEY_up_ref(k);
  }
  return crypto::PKey(k);
}

std::span<const std::uint8_t> TextBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Sha256 is the digest, fetched once: an implicit fetch on every use costs a lookup under a lock.
const EVP_MD* Sha256() {
  static const std::unique_ptr<EVP_MD, handle::Deleter<EVP_MD_free>> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return md.get();
}

}  // namespace

// The signing key is taken out of its EVP_PKEY once per key: that costs about as much as a signature.
struct ES256Signer::State {
  crypto::PKey key;
  EcKey ec;
  std::mutex mu;
};

ES256Signer::ES256Signer(const EVP_PKEY* key, std::string key_id)
    : state_(std::make_shared<State>()), key_id_(std::move(key_id)) {
  state_->key = Share(key);
}

const EVP_PKEY* ES256Signer::Key() const { return state_->key.get(); }

errors::Result<std::vector<std::uint8_t>> ES256Signer::Sign(std::span<const std::uint8_t> data) const {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &digest_len, Sha256(), nullptr) != 1) {
    return errors::Fail(OpenSslError("EVP_Digest"));
  }
  EcdsaSig sig;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->ec) {
      if (!IsP256Key(state_->key.get())) {
        return errors::Fail("ES256 needs a P-256 key");
      }
      EcKey ec(EVP_PKEY_get1_EC_KEY(state_->key.get()));
      if (!ec) {
        return errors::Fail(OpenSslError("EVP_PKEY_get1_EC_KEY"));
      }
      state_->ec = std::move(ec);
    }
    sig.reset(ECDSA_do_sign(digest, static_cast<int>(digest_len), state_->ec.get()));
  }
  if (!sig) {
    return errors::Fail(OpenSslError("ECDSA_do_sign"));
  }
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  std::vector<std::uint8_t> out(2 * kP256FieldBytes);
  if (BN_bn2binpad(r, out.data(), kP256FieldBytes) != static_cast<int>(kP256FieldBytes) ||
      BN_bn2binpad(s, out.data() + kP256FieldBytes, kP256FieldBytes) != static_cast<int>(kP256FieldBytes)) {
    return errors::Fail("ECDSA_do_sign gave a signature wider than P-256's order");
  }
  return out;
}

struct EdDSASigner::State {
  crypto::PKey key;
  crypto::MdCtx ctx;
  std::mutex mu;
};

EdDSASigner::EdDSASigner(const crypto::Ed25519PrivateKey& key, std::string key_id)
    : state_(std::make_shared<State>()), key_id_(std::move(key_id)) {
  if (auto pkey = key.ToPKey()) {
    state_->key = std::move(*pkey);
  }
}

errors::Result<std::vector<std::uint8_t>> EdDSASigner::Sign(std::span<const std::uint8_t> data) const {
  std::vector<std::uint8_t> sig(crypto::kEd25519SignatureSize);
  std::size_t len = sig.size();
  std::lock_guard lock(state_->mu);
  if (!state_->key) {
    return errors::Fail("no Ed25519 key");
  }
  if (!state_->ctx) {
    crypto::MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, state_->key.get(), nullptr) != 1) {
      return errors::Fail(OpenSslError("EVP_DigestSignInit_ex"));
    }
    state_->ctx = std::move(ctx);
  }
  if (EVP_DigestSign(state_->ctx.get(), sig.data(), &len, data.data(), data.size()) != 1 || len != sig.size()) {
    state_->ctx.reset();
    return errors::Fail(OpenSslError("EVP_DigestSign"));
  }
  return sig;
}

errors::Result<std::string> SignJWT(const Signer& signer, std::string_view issuer, std::string_view type,
                                    const json::Value& claims) {
  const json::WriteOptions sorted{.indent = false, .escape_html = true, .sort_keys = true};
  // The header is written as json::Write writes its object with these options: members in key order, each
  // value quoted as the writer quotes it.
  const std::string alg = signer.Alg();
  const std::string kid = signer.Kid();
  const std::string_view header_members[][2] = {
      {"alg", alg},
      {"cty", type == "vp+jwt" ? "vp" : "vc"},
      {"iss", issuer},
      {"kid", kid},
      {"typ", type},
  };
  std::string header = "{";
  for (const auto& [name, value] : header_members) {
    if (header.size() > 1) {
      header += ',';
    }
    json::AppendQuoted(header, name, sorted.escape_html, false);
    header += ':';
    json::AppendQuoted(header, value, sorted.escape_html, false);
  }
  header += '}';
  const std::string claims_text = json::Write(claims, sorted);
  std::string token;
  token.reserve((header.size() + 2) / 3 * 4 + 1 + (claims_text.size() + 2) / 3 * 4 + 1 + 88);
  text::Base64Append(token, header, text::Base64::kRawUrl);
  token += '.';
  text::Base64Append(token, claims_text, text::Base64::kRawUrl);
  auto sig = signer.Sign(TextBytes(token));
  if (!sig) {
    return errors::FailWrap(std::move(sig.error()), "sign");
  }
  token += '.';
  text::Base64Append(token, *sig, text::Base64::kRawUrl);
  return token;
}

std::optional<json::Value> PublicJWK(const EVP_PKEY* key) {
  if (!IsP256Key(key)) {
    return std::nullopt;
  }
  BIGNUM* x_raw = nullptr;
  BIGNUM* y_raw = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x_raw);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y_raw);
  Bignum x(x_raw);
  Bignum y(y_raw);
  std::uint8_t xb[kP256FieldBytes];
  std::uint8_t yb[kP256FieldBytes];
  if (!x || !y || BN_bn2binpad(x.get(), xb, sizeof xb) < 0 || BN_bn2binpad(y.get(), yb, sizeof yb) < 0) {
    return std::nullopt;
  }
  return json::Value::MakeObject({
      {"kty", json::Value::String("EC")},
      {"crv", json::Value::String("P-256")},
      {"x", json::Value::String(text::Base64Encode(std::span<const std::uint8_t>(xb), text::Base64::kRawUrl))},
      {"y", json::Value::String(text::Base64Encode(std::span<const std::uint8_t>(yb), text::Base64::kRawUrl))},
  });
}

errors::Result<std::string> DigestSRI(const json::Value& object) {
  auto digest = crypto::Sha256(json::WriteCanonical(object));
  if (!digest) {
    return std::unexpected(std::move(digest.error()));
  }
  return "sha256-" + crypto::HexLower(*digest);
}

std::vector<Coverage> Covers(const Credential& compliance, std::span<const Credential> list) {
  std::map<std::string, std::string> listed;  // id to digest; a later entry replaces an earlier one
  if (const json::Value* compliant = compliance.Subject().Find("gx:compliantCredentials");
      compliant != nullptr && compliant->is_array()) {
    for (const json::Value& entry : compliant->items()) {
      if (entry.is_object()) {
        listed[std::string(entry.StringAt("id"))] = std::string(entry.StringAt("digestSRI"));
      }
    }
  }
  std::vector<Coverage> out;
  for (const Credential& c : list) {
    if (c.kind != Kind::kLRN && c.kind != Kind::kLegalPerson && c.kind != Kind::kTerms) {
      continue;
    }
    Coverage line{.kind = c.kind, .id = c.id};
    auto it = listed.find(c.id);
    if (it == listed.end()) {
      line.reason = "not listed in the Compliance credential";
    } else if (auto digest = DigestSRI(c.payload); !digest) {
      line.reason = digest.error().Text();
    } else if (*digest == it->second) {
      line.covered = true;
    } else {
      line.reason = "differs from the one Compliance checked";
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace quorvane::gaiax
