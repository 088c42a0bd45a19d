// Making a signer: the configuration, the profile and its keys, loaded once.
#include <openssl/crypto.h>

#include "internal/pemio/keyfile.h"
#include "internal/signer/signer.h"
#include "platform/text/format.h"

namespace quorvane::signer {
namespace {

// WipedBytes holds key bytes that are overwritten when the last signer holding them goes.
std::shared_ptr<const std::vector<std::uint8_t>> WipedBytes(std::vector<std::uint8_t> bytes) {
  return std::shared_ptr<const std::vector<std::uint8_t>>(
      new std::vector<std::uint8_t>(std::move(bytes)), [](const std::vector<std::uint8_t>* p) {
        OPENSSL_cleanse(const_cast<std::uint8_t*>(p->data()), p->size());
        delete p;
      });
}

}  // namespace

std::span<const std::uint8_t> Signer::pq_private_key() const {
  if (pq_private_key_ == nullptr) {
    return {};
  }
  return *pq_private_key_;
}

errors::Result<Signer> New(std::string_view selector) {
  auto config = config::Load(config::ConfigPath());
  if (!config) {
    return std::unexpected(std::move(config.error()));
  }
  auto profile = config::LoadProfile(*config, selector);
  if (!profile) {
    return std::unexpected(std::move(profile.error()));
  }
  if (auto settled = config::KeysSettled(*profile); !settled) {
    return std::unexpected(std::move(settled.error()));
  }
  auto key = pemio::LoadEd25519PrivateKey(profile->private_key_path);
  if (!key) {
    return errors::FailWrap(std::move(key.error()), "failed to load signing key");
  }
  Signer signer(std::move(*config), std::move(*profile), std::move(*key));

  const config::Profile& p = signer.profile_;
  if (!p.pq_key_id.empty() && !p.pq_private_key_path.empty()) {
    auto pq = pemio::LoadPQPrivateKey(p.pq_private_key_path);
    if (pq) {
      signer.pq_private_key_ = WipedBytes(std::move(*pq));
      signer.pq_key_id_ = p.pq_key_id;
    } else {
      // Signing goes on with Ed25519 alone, but never silently: every result carries this.
      signer.pq_key_problem_ = text::Sprintf(
          "post-quantum proof left out: the ML-DSA-44 key %q of this profile could not be loaded: %v", p.pq_key_id,
          pq.error());
    }
  }
  return signer;
}

}  // namespace quorvane::signer
