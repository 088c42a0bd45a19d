// The resolver of timestamp-authority DIDs for one verification: each DID is resolved at most once per call
// (failures included), and a document is accepted only for the DID it names as its own `id`.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/didcore/document.h"
#include "platform/errors/errors.h"
#include "internal/timestamp/exchange.h"

namespace quorvane::verifier::internal {

class MemoResolver {
 public:
  explicit MemoResolver(timestamp::DIDResolver inner) : inner_(std::move(inner)) {}
  MemoResolver(const MemoResolver&) = delete;
  MemoResolver& operator=(const MemoResolver&) = delete;

  // Resolve answers from the memo, or asks the inner resolver outside the lock and keeps its answer. Two
  // concurrent misses on one DID may both resolve; the later store wins. A document whose `id` is not the
  // DID asked for is refused: its keys belong to another identifier.
  errors::Result<didcore::DIDDocument> Resolve(std::string_view did);

  // Function gives a DIDResolver bound to this memo; it must not outlive it.
  timestamp::DIDResolver Function();

 private:
  timestamp::DIDResolver inner_;
  std::mutex mu_;
  std::unordered_map<std::string, errors::Result<didcore::DIDDocument>> memo_;
};

}  // namespace quorvane::verifier::internal
