/*
 * Makes and checks compact JWS tokens with OpenSSL, and builds, fetches and searches the DID
 * documents that carry their keys. A PeerKey signs with ES256 and gives its public half as a JWK,
 * which DidDocument wraps under a fragment. In the other direction FetchDidDocument gets a
 * document, JwkFor picks the key for a kid, and VerifyJws checks a token that SplitJws has taken
 * apart. JWS carries an ECDSA signature as raw r and s while OpenSSL works on DER, so signing and
 * verifying both convert.
 */
#include "test/jws_peer.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include "internal/didcore/resolve.h"
#include "internal/multibase/multibase.h"
#include "platform/handle/handle.h"
#include "platform/http/http.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"

namespace quorvane::test {
namespace {

using BnPtr = std::unique_ptr<BIGNUM, handle::Deleter<BN_free>>;
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, handle::Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, handle::Deleter<EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, handle::Deleter<ECDSA_SIG_free>>;
using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, handle::Deleter<OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, handle::Deleter<OSSL_PARAM_free>>;

// OPENSSL_free is a macro, and the deleter template needs a real function to name.
void OPENSSL_free_fn(void* p) { OPENSSL_free(p); }

// Pads with zeros on the left, since a BIGNUM keeps no leading zeros: the value 5 becomes 31 zero
// bytes and 0x05. Coordinates and signature halves need this fixed width.
std::string Pad32(const BIGNUM* n) {
  std::string out(32, '\0');
  BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), 32);
  return out;
}

// An empty decoding is an error too, so a caller that gets a value has at least one byte.
errors::Result<std::string> JwkMember(const json::Value& jwk, std::string_view name) {
  auto decoded = Base64UrlDecode(jwk.StringAt(name));
  if (!decoded || decoded->empty()) {
    return errors::Failf("JWK member %s missing or not base64url", name);
  }
  return decoded;
}

errors::Result<PKeyPtr> EcPublicKey(const json::Value& jwk) {
  auto x = JwkMember(jwk, "x");
  auto y = JwkMember(jwk, "y");
  if (!x || !y || x->size() != 32 || y->size() != 32) {
    return errors::Fail("EC JWK without a P-256 point");
  }
  // An uncompressed point: the marker 0x04, then x and y, 1 + 32 + 32 = 65 bytes. The length check
  // above keeps the border between x and y where OpenSSL expects it.
  std::string point = "\x04" + *x + *y;
  BldPtr bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // The import decodes the point and fails when it does not satisfy the curve equation, so 64
  // arbitrary bytes do not pass as a key.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return errors::Fail("EC JWK point is not on P-256");
  }
  return PKeyPtr(key);
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) { return text::Base64Encode(bytes, text::Base64::kRawUrl); }

errors::Result<std::string> Base64UrlDecode(std::string_view t) {
  // Padding is optional on input: "QQ==" and "QQ" both decode to "A". The raw form has none, so it
  // is stripped first.
  while (t.ends_with('=')) {
    t.remove_suffix(1);
  }
  auto decoded = text::Base64Decode(t, text::Base64::kRawUrl);
  if (!decoded) {
    return errors::Fail(decoded.error().Text());
  }
  return std::string(decoded->begin(), decoded->end());
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    // High half first: 0xA7 gives 'a', then '7'.
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

errors::Result<PeerKey> PeerKey::Generate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) {
    return errors::Fail("EVP_EC_gen failed");
  }
  return PeerKey(PKeyPtr(key));
}

json::Value PeerKey::Jwk() const {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  // Given a null pointer, the getter allocates the BIGNUM and the caller must free it, hence the
  // two owners below.
  EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x);
  EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
  BnPtr bx(x);
  BnPtr by(y);
  return json::Value::MakeObject({
      {"kty", json::Value::String("EC")},
      {"crv", json::Value::String("P-256")},
      {"x", json::Value::String(Base64UrlEncode(Pad32(bx.get())))},
      {"y", json::Value::String(Base64UrlEncode(Pad32(by.get())))},
  });
}

// The header is signed as given and not checked: it must itself say alg "ES256" for VerifyJws to
// take the matching branch.
errors::Result<std::string> PeerKey::SignCompact(const json::Value& header, const json::Value& claims) const {
  const std::string input = Base64UrlEncode(json::WriteCompact(header)) + "." +
                            Base64UrlEncode(json::WriteCompact(claims));
  MdCtxPtr md(EVP_MD_CTX_new());
  std::size_t len = 0;
  // With a null output the second call only reports the largest size the signature can have;
  // nothing is signed yet.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return errors::Fail("ES256 sign failed");
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return errors::Fail("ES256 sign failed");
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // DER integers vary in length, so the signing call has set `len` to the real size, which may be
  // below der.size(). Only that many bytes are decoded.
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) {
    return errors::Fail("ES256 signature does not decode");
  }
  // `sig` still owns r and s, so they are not freed here. Padded to 32 bytes each, they make the
  // 64 that VerifyJws demands.
  return input + "." + Base64UrlEncode(Pad32(ECDSA_SIG_get0_r(sig.get())) + Pad32(ECDSA_SIG_get0_s(sig.get())));
}

// Takes exactly two dots: "a.b.c" gives a = 1 and b = 3, while "a.b" and "a.b.c.d" are refused.
errors::Result<Jws> SplitJws(std::string_view token) {
  const std::size_t a = token.find('.');
  // A missing first dot carries npos into `b`, so the one test below covers both dots.
  const std::size_t b = a == std::string_view::npos ? a : token.find('.', a + 1);
  if (b == std::string_view::npos || token.find('.', b + 1) != std::string_view::npos) {
    return errors::Fail("not a compact JWS");
  }
  auto header = Base64UrlDecode(token.substr(0, a));
  auto payload = Base64UrlDecode(token.substr(a + 1, b - a - 1));
  auto signature = Base64UrlDecode(token.substr(b + 1));
  if (!header || !payload || !signature) {
    return errors::Fail("a JWS segment is not base64url");
  }
  auto h = json::Parse(*header);
  auto c = json::Parse(*payload);
  if (!h || !c || !h->is_object() || !c->is_object()) {
    return errors::Fail("a JWS segment is not a JSON object");
  }
  // The signing input is the token's own text up to the second dot. Writing the parsed JSON again
  // could change spacing or escapes, and the signature would no longer match.
  return Jws{std::move(*h), std::move(*c), std::move(*payload), std::string(token.substr(0, b)), std::move(*signature)};
}

// The header's alg chooses the check, and anything but the two names below fails, "none" included.
// Only the signature is checked; what the claims say is left to the caller.
errors::Status VerifyJws(const Jws& jws, const json::Value& jwk) {
  const std::string_view alg = jws.header.StringAt("alg");
  const auto* input = reinterpret_cast<const unsigned char*>(jws.signing_input.data());
  if (alg == "ES256") {
    auto key = EcPublicKey(jwk);
    if (!key) {
      return std::unexpected(std::move(key.error()));
    }
    // Must come before the reads at raw and raw + 32, which take 32 bytes each without looking at
    // the length.
    if (jws.signature.size() != 64) {
      return errors::Fail("ES256 signature is not 64 bytes");
    }
    SigPtr sig(ECDSA_SIG_new());
    const auto* raw = reinterpret_cast<const unsigned char*>(jws.signature.data());
    // set0 hands both numbers to `sig`, which frees them, so they get no owners of their own.
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(raw, 32, nullptr), BN_bin2bn(raw + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // With `der` null, i2d allocates the buffer itself; `owned` then frees it on either return.
    const int der_len = i2d_ECDSA_SIG(sig.get(), &der);
    std::unique_ptr<unsigned char, handle::Deleter<OPENSSL_free_fn>> owned(der);
    MdCtxPtr md(EVP_MD_CTX_new());
    if (der_len <= 0 || EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key->get()) != 1 ||
        EVP_DigestVerify(md.get(), der, static_cast<std::size_t>(der_len), input, jws.signing_input.size()) != 1) {
      return errors::Fail("ES256 signature does not verify");
    }
    return {};
  }
  if (alg == "EdDSA") {
    auto x = JwkMember(jwk, "x");
    if (!x || x->size() != 32 || jwk.StringAt("crv") != "Ed25519") {
      return errors::Fail("EdDSA needs an Ed25519 JWK");
    }
    PKeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(x->data()), x->size()));
    MdCtxPtr md(EVP_MD_CTX_new());
    // Ed25519 does its own hashing, so the digest stays null and the whole message goes in one
    // call.
    if (!key || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(jws.signature.data()), jws.signature.size(),
                         input, jws.signing_input.size()) != 1) {
      return errors::Fail("EdDSA signature does not verify");
    }
    return {};
  }
  return errors::Failf("algorithm %q not accepted", alg);
}

// Fragments come without the '#': "did:web:a" with "k1" gives the id "did:web:a#k1", the kid that
// JwkFor matches.
json::Value DidDocument(std::string_view did, const std::vector<std::pair<std::string, json::Value>>& jwks) {
  json::Value::Array methods;
  for (const auto& [fragment, jwk] : jwks) {
    methods.push_back(json::Value::MakeObject({
        {"id", json::Value::String(std::string(did) + "#" + fragment)},
        {"type", json::Value::String("JsonWebKey2020")},
        {"controller", json::Value::String(std::string(did))},
        {"publicKeyJwk", jwk},
    }));
  }
  return json::Value::MakeObject({
      {"@context", json::Value::MakeArray({json::Value::String("https://www.w3.org/ns/did/v1")})},
      {"id", json::Value::String(std::string(did))},
      {"verificationMethod", json::Value::MakeArray(std::move(methods))},
  });
}

std::optional<json::Value> JwkFor(const json::Value& document, std::string_view kid) {
  const json::Value* methods = document.Find("verificationMethod");
  if (methods == nullptr || !methods->is_array()) {
    return std::nullopt;
  }
  const std::string did(document.StringAt("id"));
  for (const json::Value& m : methods->items()) {
    std::string id(m.StringAt("id"));
    // A relative id such as "#k1" is completed with the document's own id, so `kid` must be the
    // full form.
    if (id.starts_with('#')) {
      id = did + id;
    }
    if (id != kid) {
      continue;
    }
    if (const json::Value* jwk = m.Find("publicKeyJwk"); jwk != nullptr && jwk->is_object()) {
      return *jwk;
    }
    // Without a JWK, an Ed25519 key in multibase is rebuilt as one, so VerifyJws has a single key
    // format to read.
    if (auto raw = multibase::DecodeKey(multibase::Kind::kEd25519, m.StringAt("publicKeyMultibase"))) {
      return json::Value::MakeObject({
          {"kty", json::Value::String("OKP")},
          {"crv", json::Value::String("Ed25519")},
          {"x", json::Value::String(Base64UrlEncode(std::string(raw->begin(), raw->end())))},
      });
    }
    // The first entry with this id decides: when its key cannot be read, later entries with the
    // same id are not tried.
    return std::nullopt;
  }
  return std::nullopt;
}

errors::Result<json::Value> FetchDidDocument(std::string_view did) {
  auto url = didcore::DIDToURL(did);
  if (!url) {
    return std::unexpected(std::move(url.error()));
  }
  http::Request request;
  request.timeout = std::chrono::seconds(20);
  auto response = http::Get(*url, request);
  if (!response) {
    return std::unexpected(std::move(response.error()));
  }
  // Tested before parsing, so an error page is reported by its HTTP status and not as bad JSON.
  if (response->status != 200) {
    return errors::Failf("fetch %s: HTTP %d", *url, response->status);
  }
  auto doc = json::Parse(response->body);
  if (!doc || !doc->is_object()) {
    return errors::Failf("%s: not a JSON object", *url);
  }
  return doc;
}

}  // namespace quorvane::test
