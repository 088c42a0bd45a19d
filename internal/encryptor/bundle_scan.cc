/*
 * Ends a scan by parsing the skeleton and tracing the placeholder left in the content back to its
 * slot, which must be the last one the sink received.
 */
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
    const auto slot = json::SlotOf(content, skeleton->slots);
    if (!slot || slot != skeleton->last_slot) {
      overtaken_ = true;
      return std::nullopt;
    }
    out.has_content = true;
    out.decode_error = skeleton->slots[*slot].decode_error;
  }
  // The string still holds the skeleton's placeholder here, which must not pass for content.
  content.clear();
  return out;
}

}  // namespace quorvane::encryptor
