/*
 * Answers DID lookups from a map guarded by one mutex, asks the wrapped resolver on a miss, and
 * offers the same lookup as a callable.
 */
#include "internal/verifier/memo_resolver.h"
#include "platform/text/utf8.h"

#include "internal/verifier/text.h"

namespace quorvane::verifier::internal {

errors::Result<didcore::DIDDocument> MemoResolver::Resolve(std::string_view did) {
  const std::string key(did);
  {
    std::lock_guard lock(mu_);
    if (auto it = memo_.find(key); it != memo_.end()) {
      return it->second;
    }
  }
  errors::Result<didcore::DIDDocument> got =
      inner_ ? inner_(did) : errors::Result<didcore::DIDDocument>(errors::Fail("no DID resolver"));
  // Checked before the store, so a mismatch is remembered as a failure and a repeated lookup
  // returns it without asking again.
  if (got && got->id != did) {
    got = errors::Failf("DID mismatch: DID document id '%s' does not belong to DID '%s'",
                        text::TerminalSafe(got->id, text::Controls::kDrop), text::TerminalSafe(did, text::Controls::kDrop));
  }
  std::lock_guard lock(mu_);
  memo_.insert_or_assign(key, got);
  return got;
}

timestamp::DIDResolver MemoResolver::Function() {
  return [this](std::string_view did) { return Resolve(did); };
}

}  // namespace quorvane::verifier::internal
