#include "internal/encryptor/bundle_scan.h"

namespace quorvane::encryptor {

BundleScanner::BundleScanner(ContentSink& sink) : scanner_({"document", "content"}, sink, kMaxSkeletonSize) {}

std::optional<ScannedBundle> BundleScanner::Finish() {
  auto skeleton = scanner_.Finish();
  if (!skeleton) {
    return std::nullopt;
  }
  auto bundle = ParseBundle(skeleton->text);
  if (!bundle) {
    return std::nullopt;
  }
  ScannedBundle out{.bundle = std::move(*bundle)};
  std::string& content = out.bundle.document.content;
  if (!content.empty()) {
    if (content != skeleton->placeholder) {
      return std::nullopt;  // cannot happen: the last content string is the one that counts
    }
    out.has_content = true;
    out.decode_error = skeleton->decode_error;
  }
  content.clear();
  return out;
}

}  // namespace quorvane::encryptor
