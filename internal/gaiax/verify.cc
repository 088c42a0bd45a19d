/*
 * Checks JWS signatures with keys from the issuer's DID document, and fetches such documents over
 * the web. For a credential, the key id from the header must belong to the issuer; the resolver
 * then gives the document, FindJWK picks the key, and VerifyJWS chooses the check by algorithm
 * name. Each step returns early with its own error, and a key is handed back only after the
 * signature has verified with it. Imported elliptic-curve keys are kept in one store for the whole
 * process, which threads share under a mutex.
 */
#include "internal/gaiax/verify.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/openssl.h"
#include "internal/didcore/resolve.h"
#include "platform/handle/handle.h"
#include "platform/http/http.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"

namespace quorvane::gaiax {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Bignum = std::unique_ptr<BIGNUM, handle::Deleter<BN_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, handle::Deleter<ECDSA_SIG_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, handle::Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, handle::Deleter<OSSL_PARAM_free>>;

// A failed check can leave entries in OpenSSL's error queue for this thread. They are cleared
// because a bad signature is an ordinary answer here, and a stale entry could turn up in the
// message of a later, unrelated error.
errors::Error DoesNotVerify() {
  ERR_clear_error();
  return errors::New("signature does not verify");
}

// Member reads a JWK member: a string, trailing "=" dropped, base64url without padding.
errors::Result<Bytes> Member(const json::Value& jwk, std::string_view name) {
  std::string_view text = jwk.StringAt(name);
  // The decoder is used in its unpadded form, so "AQAB==" is cut to "AQAB" first. A member that is
  // absent, empty or made only of "=" ends up as the same "has no" error.
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
  }
  if (text.empty()) {
    return errors::Failf("JWK has no %q", name);
  }
  auto bytes = text::Base64Decode(text, text::Base64::kRawUrl);
  if (!bytes) {
    return errors::Fail(bytes.error().Text());
  }
  return std::move(*bytes);
}

// A view and not a copy: the string must outlive the span.
std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The names are those OpenSSL knows. field_bytes is the size of one coordinate and also of r and
// of s: 32 for P-256 means a 65-byte uncompressed point and a 64-byte signature.
struct EcCurve {
  const char* group;
  const char* digest;
  std::size_t field_bytes;
};

using Digest = std::unique_ptr<EVP_MD, handle::Deleter<EVP_MD_free>>;

// CurveDigest is the curve's digest, fetched once for each: a lookup by name on every use costs a search of
// the provider's names.
const EVP_MD* CurveDigest(const EcCurve& curve) {
  // Function statics are initialised once even when several threads arrive together, so no lock is
  // needed. Any name other than "SHA384" gets SHA-256, so a curve with another digest needs its
  // own case here.
  static const Digest sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  static const Digest sha384(EVP_MD_fetch(nullptr, "SHA384", nullptr));
  return std::string_view(curve.digest) == "SHA384" ? sha384.get() : sha256.get();
}

// EcKeyStore keeps the keys imported for the last few points verified against: an import checks that the
// point lies on the curve, which costs about a third of a verification. A public key is its curve and point
// and nothing else, so a kept key is the one a new import would give; the oldest goes when a new one comes.
class EcKeyStore {
 public:
  // The caller gets a reference of its own, so the key stays valid even if another thread pushes
  // the entry out right afterwards. The group is compared along with the point, since a point
  // means nothing without its curve.
  crypto::PKey Find(std::string_view group, const Bytes& point) {
    std::lock_guard lock(mu_);
    for (const Entry& e : entries_) {
      if (e.group == group && e.point == point) {
        return Share(e.key.get());
      }
    }
    return nullptr;
  }

  // Find and Keep lock separately, so two threads that both miss may each add the same point. That
  // only uses up a second place, as both keys are equal. With 16 entries held, the 17th drops the
  // one added first; a hit in Find does not renew an entry.
  void Keep(std::string_view group, const Bytes& point, const EVP_PKEY* key) {
    std::lock_guard lock(mu_);
    if (entries_.size() == kKept) {
      entries_.pop_front();
    }
    entries_.push_back(Entry{std::string(group), point, Share(key)});
  }

 private:
  static constexpr std::size_t kKept = 16;
  struct Entry {
    std::string group;
    Bytes point;
    crypto::PKey key;
  };

  // Taking a reference changes the key's count, hence the const_cast; the key itself stays as it
  // is. The returned PKey drops that reference when it is destroyed. A null key gives a null PKey.
  static crypto::PKey Share(const EVP_PKEY* key) {
    EVP_PKEY* k = const_cast<EVP_PKEY*>(key);
    if (k != nullptr && EVP_PKEY_up_ref(k) != 1) {
      return nullptr;
    }
    return crypto::PKey(k);
  }

  std::mutex mu_;
  std::deque<Entry> entries_;
};

EcKeyStore& KeptEcKeys() {
  static EcKeyStore store;
  return store;
}

// EcPublicKey imports the point (x, y): each coordinate is an unsigned number that must fit the field.
errors::Result<crypto::PKey> EcPublicKey(const EcCurve& curve, const Bytes& x, const Bytes& y) {
  Bytes point(1 + 2 * curve.field_bytes, 0);
  point[0] = 0x04;  // uncompressed
  for (int i = 0; i < 2; ++i) {
    const Bytes& coord = i == 0 ? x : y;
    std::size_t skip = 0;
    // Leading zeros are dropped and the rest is set flush right in its field, so each spelling of
    // a number gives the same point and the same entry in the store. For P-256, a y of 31 bytes
    // starts at 1 + 32 + 1 = 34, leaving a zero at 33. A 33-byte coordinate passes only if its
    // first byte is zero.
    while (skip < coord.size() && coord[skip] == 0) {
      ++skip;
    }
    const std::size_t len = coord.size() - skip;
    if (len > curve.field_bytes) {
      return errors::Fail("JWK point is not on the curve");
    }
    std::copy(coord.begin() + static_cast<std::ptrdiff_t>(skip), coord.end(),
              point.begin() + 1 + static_cast<std::ptrdiff_t>(i * curve.field_bytes + curve.field_bytes - len));
  }
  // Only points that were imported successfully are kept, so a hit can skip the check that the
  // point lies on the curve.
  if (crypto::PKey kept = KeptEcKeys().Find(curve.group, point)) {
    return kept;
  }
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve.group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  crypto::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  // The import refuses a point that is not on the curve. The error queue is cleared because the
  // cause is bad input, which the returned message already tells.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ERR_clear_error();
    return errors::Fail("JWK point is not on the curve");
  }
  KeptEcKeys().Keep(curve.group, point, key);
  return crypto::PKey(key);
}

errors::Status VerifyEcdsa(std::string_view alg, const EcCurve& curve, const json::Value& jwk,
                           std::string_view input, std::span<const std::uint8_t> sig) {
  auto x = Member(jwk, "x");
  if (!x) {
    return std::unexpected(std::move(x.error()));
  }
  auto y = Member(jwk, "y");
  if (!y) {
    return std::unexpected(std::move(y.error()));
  }
  const std::size_t want = 2 * curve.field_bytes;
  // Checked before any work on the key. The exact length also makes it right to read r and s below
  // as two halves of field_bytes each.
  if (sig.size() != want) {
    return errors::Failf("%s signature has %d bytes, want %d", alg, sig.size(), want);
  }
  auto key = EcPublicKey(curve, *x, *y);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &digest_len, CurveDigest(curve), nullptr) !=
      1) {
    return errors::Fail(crypto::OpenSslError("EVP_Digest"));
  }
  EcdsaSig ecdsa(ECDSA_SIG_new());
  Bignum r(BN_bin2bn(sig.data(), static_cast<int>(curve.field_bytes), nullptr));
  Bignum s(BN_bin2bn(sig.data() + curve.field_bytes, static_cast<int>(curve.field_bytes), nullptr));
  if (!ecdsa || !r || !s || ECDSA_SIG_set0(ecdsa.get(), r.get(), s.get()) != 1) {
    return errors::Fail(crypto::OpenSslError("ECDSA_SIG_set0"));
  }
  // ECDSA_SIG_set0 has taken ownership of both numbers. Without the release they would be freed
  // twice; before a successful set0 they must stay owned here.
  r.release();
  s.release();
  unsigned char* der = nullptr;
  // EVP_PKEY_verify expects the signature in DER, while a JWS carries r and s side by side. With
  // der null on entry, OpenSSL allocates the output, which der_owner then frees on each way out.
  const int der_len = i2d_ECDSA_SIG(ecdsa.get(), &der);
  if (der_len <= 0) {
    return errors::Fail(crypto::OpenSslError("i2d_ECDSA_SIG"));
  }
  std::unique_ptr<unsigned char, decltype([](unsigned char* p) { OPENSSL_free(p); })> der_owner(der);
  crypto::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) {
    return errors::Fail(crypto::OpenSslError("EVP_PKEY_verify_init"));
  }
  if (EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(der_len), digest, digest_len) != 1) {
    return std::unexpected(DoesNotVerify());
  }
  return {};
}

errors::Status VerifyEd25519(const json::Value& jwk, std::string_view input, std::span<const std::uint8_t> sig) {
  auto x = Member(jwk, "x");
  if (!x) {
    return std::unexpected(std::move(x.error()));
  }
  const json::Value* crv = jwk.Find("crv");
  // The algorithm name "EdDSA" does not say which curve is meant, so the key must name Ed25519
  // itself and have the matching length.
  if (crv == nullptr || !crv->is_string() || crv->text() != "Ed25519" || x->size() != crypto::kEd25519PublicKeySize) {
    return errors::Fail("EdDSA needs an Ed25519 key");
  }
  if (!crypto::VerifyEd25519Signature(*x, AsBytes(input), sig)) {
    return std::unexpected(DoesNotVerify());
  }
  return {};
}

// The parameter builder keeps pointers to the numbers until OSSL_PARAM_BLD_to_param copies them,
// so bn_n and bn_e must live at least that long.
errors::Result<crypto::PKey> RsaKey(const Bytes& n, const Bytes& e) {
  Bignum bn_n(BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr));
  Bignum bn_e(BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr));
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bn_n || !bn_e || !bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return errors::Fail(crypto::OpenSslError("OSSL_PARAM_BLD_push_BN"));
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  crypto::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return errors::Fail(crypto::OpenSslError("EVP_PKEY_fromdata"));
  }
  return crypto::PKey(key);
}

errors::Status VerifyRsa(const char* digest, bool pss, const json::Value& jwk, std::string_view input,
                         std::span<const std::uint8_t> sig) {
  auto n = Member(jwk, "n");
  if (!n) {
    return std::unexpected(std::move(n.error()));
  }
  auto e = Member(jwk, "e");
  if (!e) {
    return std::unexpected(std::move(e.error()));
  }
  auto key = RsaKey(*n, *e);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  crypto::MdCtx md(EVP_MD_CTX_new());
  // The key context belongs to md and must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit_ex(md.get(), &pctx, digest, nullptr, nullptr, key->get(), nullptr) != 1) {
    return errors::Fail(crypto::OpenSslError("EVP_DigestVerifyInit_ex"));
  }
  // Without this step the padding is PKCS#1 v1.5, as the RS algorithms want. For the PS ones it
  // must be set after the init, which creates the context, and before the verification. MGF1 uses
  // the same digest as the message.
  if (pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) != 1 ||
              EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, digest, nullptr) != 1)) {
    return errors::Fail(crypto::OpenSslError("EVP_PKEY_CTX_set_rsa_padding"));
  }
  if (EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(input.data()),
                       input.size()) != 1) {
    return std::unexpected(DoesNotVerify());
  }
  return {};
}

}  // namespace

errors::Status VerifyJWS(std::string_view alg, const json::Value& jwk, std::string_view signing_input,
                         std::span<const std::uint8_t> signature) {
  static constexpr EcCurve kP256{"prime256v1", "SHA256", 32};
  static constexpr EcCurve kP384{"secp384r1", "SHA384", 48};
  if (alg == "ES256") {
    return VerifyEcdsa(alg, kP256, jwk, signing_input, signature);
  }
  if (alg == "ES384") {
    return VerifyEcdsa(alg, kP384, jwk, signing_input, signature);
  }
  if (alg == "EdDSA") {
    return VerifyEd25519(jwk, signing_input, signature);
  }
  static constexpr struct {
    std::string_view digits;
    const char* digest;
  } kRsaDigests[] = {{"256", "SHA256"}, {"384", "SHA384"}, {"512", "SHA512"}};
  // The length test leaves exactly three characters after the prefix: "PS384" gives "384", hence
  // SHA384 with PSS. A name such as "RS999" matches no row and falls through to the unsupported
  // error.
  if (alg.size() == 5 && (alg.starts_with("RS") || alg.starts_with("PS"))) {
    for (const auto& d : kRsaDigests) {
      if (alg.substr(2) == d.digits) {
        return VerifyRsa(d.digest, alg.starts_with("PS"), jwk, signing_input, signature);
      }
    }
  }
  return errors::Failf("unsupported algorithm %q", alg);
}

errors::Result<json::Value> FindJWK(const json::Value& document, std::string_view issuer, std::string_view kid) {
  if (const json::Value* methods = document.Find("verificationMethod"); methods != nullptr && methods->is_array()) {
    for (const json::Value& method : methods->items()) {
      if (!method.is_object()) {
        continue;
      }
      std::string id(method.StringAt("id"));
      // A document may write its key ids relative to itself, so "#active" under
      // did:web:example.org is compared as "did:web:example.org#active". The kid looked for must
      // be in the full form.
      if (id.starts_with("#")) {
        id = std::string(issuer) + id;
      }
      if (id != kid) {
        continue;
      }
      const json::Value* jwk = method.Find("publicKeyJwk");
      // The first method with the right id decides: if it has no JWK the search ends with an error
      // and does not go on to a later method of the same id.
      if (jwk == nullptr || !jwk->is_object()) {
        return errors::Failf("%s has no publicKeyJwk", kid);
      }
      return *jwk;
    }
  }
  return errors::Failf("%s is not in the issuer's DID document", kid);
}

errors::Result<json::Value> VerifiedKey(const Credential& c, const Resolver& resolve) {
  const std::string kid = c.Kid();
  if (kid.empty()) {
    return errors::Fail("no kid in the header");
  }
  // The part before "#" must be the issuer's DID, or anyone could sign in the issuer's name with a
  // key from a document of their own. This comes before the resolver is called, so a mismatch
  // costs no fetch. A kid without "#" is compared whole.
  if (std::string_view(kid).substr(0, kid.find('#')) != c.issuer) {
    return errors::Failf("signed with %s, which is not the issuer's key (%s)", kid, c.issuer);
  }
  auto document = resolve(c.issuer);
  if (!document) {
    return errors::FailWrap(std::move(document.error()), "resolve issuer");
  }
  auto jwk = FindJWK(*document, c.issuer, kid);
  if (!jwk) {
    return std::unexpected(std::move(jwk.error()));
  }
  // The key is returned only past this point, so a caller that keeps it for VerifyWithKey has one
  // that has verified a signature of this issuer.
  if (auto verified = VerifyWithKey(c, *jwk); !verified) {
    return std::unexpected(std::move(verified.error()));
  }
  return std::move(*jwk);
}

errors::Status VerifySignature(const Credential& c, const Resolver& resolve) {
  auto key = VerifiedKey(c, resolve);
  if (!key) {
    return std::unexpected(std::move(key.error()));
  }
  return {};
}

// Here the caller answers for the key: neither the key id nor the issuer is compared, which is
// VerifiedKey's part.
errors::Status VerifyWithKey(const Credential& c, const json::Value& jwk) {
  const std::size_t last_dot = c.raw.rfind('.');
  if (last_dot == std::string::npos) {
    return errors::Fail("signature encoding: not a compact JWT");
  }
  auto signature = DecodeSegment(std::string_view(c.raw).substr(last_dot + 1));
  if (!signature) {
    return errors::FailWrap(std::move(signature.error()), "signature encoding");
  }
  // The signature covers the header and claims exactly as received, so the input is cut from the
  // raw token and not written anew from parsed values: for "h.c.s" it is "h.c".
  return VerifyJWS(c.Alg(), jwk, std::string_view(c.raw).substr(0, last_dot), AsBytes(*signature));
}

Resolver WebResolver(std::chrono::milliseconds timeout) { return WebResolver(WebResolverOptions{.timeout = timeout}); }

Resolver WebResolver(const WebResolverOptions& options) {
  // The options are copied into the function, so the resolver may outlive the caller's object. The
  // timeout applies to each fetch, while the deadline is one point in time shared by all fetches
  // of this resolver.
  return [options](std::string_view did) -> errors::Result<json::Value> {
    auto url = didcore::DIDToURL(did);
    if (!url) {
      return std::unexpected(std::move(url.error()));
    }
    // Tested before the request, so that running out of time on earlier fetches is reported as
    // such and not as a failure of this host.
    if (options.deadline && std::chrono::steady_clock::now() >= *options.deadline) {
      return errors::Failf("fetch %s: the time for fetches ran out before this one", *url);
    }
    http::Request request;
    request.timeout = options.timeout;
    request.deadline = options.deadline;
    request.max_body_bytes = kMaxDIDDocumentBytes;
    request.ca_file = options.ca_file;
    auto response = http::Get(*url, std::move(request));
    if (!response) {
      return errors::FailWrap(std::move(response.error()), text::Sprintf("fetch %s", *url));
    }
    // Any other status is an error, including other 2xx ones, so an error page is not parsed as a
    // DID document.
    if (response->status != 200) {
      return errors::Failf("fetch %s: HTTP %d", *url, response->status);
    }
    auto document = ParseObject(response->body);
    if (!document) {
      return errors::FailWrap(std::move(document.error()), *url);
    }
    return std::move(*document);
  };
}

}  // namespace quorvane::gaiax
