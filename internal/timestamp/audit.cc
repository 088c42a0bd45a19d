// AuditToken: inclusion of a token in its TSA's log, and that log's head against the one seen before.
#include "internal/timestamp/audit.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::timestamp {
namespace {

// LogTurn lets one audit at a time per log id (in this process) run from loading the remembered head to
// saving the new one. Without it, two audits could load the same head and the later save could replace a
// larger head with a smaller one, or compare against a head that another audit had already replaced.
// Other processes are kept apart only by the store's whole-file renames.
class LogTurn {
 public:
  explicit LogTurn(std::string log_id) : log_id_(std::move(log_id)) {
    std::unique_lock lock(Mu());
    Cv().wait(lock, [&] { return !Busy().contains(log_id_); });
    Busy().insert(log_id_);
  }
  ~LogTurn() {
    {
      std::lock_guard lock(Mu());
      Busy().erase(log_id_);
    }
    Cv().notify_all();
  }
  LogTurn(const LogTurn&) = delete;
  LogTurn& operator=(const LogTurn&) = delete;

 private:
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }
  static std::condition_variable& Cv() {
    static std::condition_variable cv;
    return cv;
  }
  static std::set<std::string>& Busy() {
    static std::set<std::string> busy;
    return busy;
  }

  std::string log_id_;
};

AuditResult& Unavailable(AuditResult& result, std::string error) {
  result.error = std::move(error);
  result.unavailable = true;
  return result;
}

std::string ForkEvidence(const HeadStore& store, std::string_view log_id) {
  return text::Sprintf("%s's log was proven to have rewritten its history, so no audit of it is believed until %s "
                       "is removed",
                       log_id, store.Where(log_id, HeadStore::Record::kFork));
}

std::string KeyChangeEvidence(const HeadStore& store, std::string_view log_id, const errors::Error& why) {
  return text::Sprintf("the key of %s's log changed since the tree head stored earlier, which it no longer "
                       "verifies (%v); no audit of this log is believed until the new key is confirmed and %s is "
                       "removed",
                       log_id, why, store.Where(log_id, HeadStore::Record::kHead));
}

// CompareWithRemembered is the part of an audit that runs in the log's turn: steps on the store.
void CompareWithRemembered(AuditResult& result, const Context& ctx, const LogClient& log, const TreeHead& head,
                           const DIDResolver& resolver, HeadStore& store) {
  const std::string& log_id = result.log_id;
  // A log proven to have rewritten its history stays disbelieved: a later answer that looks consistent
  // would only be consistent with the rewritten history.
  if (store.Forked(log_id)) {
    Unavailable(result, "audit: " + ForkEvidence(store, log_id));
    return;
  }
  auto loaded = store.Load(log_id);
  if (!loaded) {
    Unavailable(result, "audit: " + loaded.error().Text());
    return;
  }
  if (!loaded->has_value()) {
    result.first_contact = true;
    if (auto saved = store.Save(log_id, head); !saved) {
      Unavailable(result, "audit: could not record tree head: " + saved.error().Text());
    }
    return;
  }
  const TreeHead& remembered = **loaded;
  // A remembered head that the log's published key no longer verifies is the evidence that the key changed
  // (or was replaced by whoever took the log's DID document over): it is kept, and the new key's heads are
  // never stored over it as a first contact.
  if (auto ok = VerifyTreeHead(remembered, resolver); !ok) {
    Unavailable(result, "audit: " + KeyChangeEvidence(store, log_id, ok.error()));
    return;
  }

  result.previous_tree_size = remembered.tree_size;
  if (remembered.tree_size == head.tree_size) {
    result.consistent = text::EqualFoldASCII(remembered.root_hash, head.root_hash);
    if (!*result.consistent) {
      result.error = text::Sprintf(
          "audit: %s published two different roots for tree size %d — the log rewrote history", log_id,
          head.tree_size);
      (void)store.RecordFork(log_id, remembered, head);  // this audit is disproved with or without the record
    }
  } else {
    const bool grew = head.tree_size > remembered.tree_size;
    const TreeHead& older = grew ? remembered : head;
    const TreeHead& newer = grew ? head : remembered;
    ConsistencyProof proof;
    auto answer = log.Get(ctx, "/log/consistency",
                          {{"first", std::to_string(older.tree_size)}, {"second", std::to_string(newer.tree_size)}},
                          proof);
    if (!answer) {
      Unavailable(result, "audit: consistency proof unavailable: " + answer.error().Text());
      return;
    }
    if (answer->status != 200) {
      Unavailable(result, text::Sprintf("audit: consistency proof unavailable: status %d", answer->status));
      return;
    }
    if (auto ok = VerifyConsistencyProof(proof, older, newer, resolver); ok) {
      result.consistent = true;
    } else if (errors::Find<NotAProof>(ok.error()) != nullptr) {
      // An answer that is no proof for the pair asked proves nothing about the log, as a 503 does not.
      Unavailable(result, "audit: consistency proof unavailable: " + ok.error().Text());
      return;
    } else {
      result.consistent = false;
      result.error = text::Sprintf(
          "audit: %s's log is not consistent with the head seen earlier (size %d): %s — the log rewrote history",
          log_id, remembered.tree_size, ok.error().Text());
      (void)store.RecordFork(log_id, remembered, head);  // this audit is disproved with or without the record
    }
  }

  if (*result.consistent && head.tree_size >= remembered.tree_size) {
    if (auto saved = store.Save(log_id, head); !saved) {
      Unavailable(result, "audit: could not record tree head: " + saved.error().Text());
    }
    return;
  }
  (void)store.Conflict(log_id, remembered, head);  // the remembered head stays
}

}  // namespace

std::string EvidenceAgainst(HeadStore& store, std::string_view log_id, const DIDResolver& resolver) {
  if (store.Forked(log_id)) {
    return ForkEvidence(store, log_id);
  }
  auto loaded = store.Load(log_id);
  if (!loaded || !loaded->has_value() || !resolver) {
    return "";
  }
  // Only a head the log's own document denies is evidence; a document that could not be had says nothing.
  if (!resolver(log_id)) {
    return "";
  }
  auto verified = VerifyTreeHead(**loaded, resolver);
  if (verified) {
    return "";
  }
  return KeyChangeEvidence(store, log_id, verified.error());
}

AuditResult AuditToken(const Context& ctx, const TimestampProof& token, const DIDResolver& resolver,
                       std::string_view log_base, std::chrono::nanoseconds timeout, HeadStore* store,
                       const HttpClient* client) {
  AuditResult result;
  result.authority = token.verification_method;
  result.log_id = std::string(SplitVM(token.verification_method).first);
  if (!resolver) {
    return Unavailable(result, "audit: no DID resolver");
  }
  auto token_hash = TokenHash(token);
  if (!token_hash) {
    result.error = "audit: " + token_hash.error().Text();
    return result;
  }
  result.token_hash = *token_hash;

  std::string base(log_base);
  if (base.empty()) {
    auto doc = resolver(result.log_id);
    if (!doc) {
      return Unavailable(result, "audit: failed to resolve TSA DID: " + doc.error().Text());
    }
    auto found = LogBaseURL(*doc);
    if (!found) {
      return Unavailable(result, "audit: " + found.error().Text());
    }
    base = std::move(*found);
  }
  const LogClient log(std::string(text::TrimTrailingSlashes(base)), timeout, client);

  InclusionProof proof;
  auto answer = log.Get(ctx, "/log/proof", {{"tokenHash", result.token_hash}}, proof);
  if (!answer) {
    return Unavailable(result, "audit: transparency log unavailable: " + answer.error().Text());
  }
  if (answer->status == 404 && LogSaysNotFound(answer->body)) {
    result.error = text::Sprintf(
        "audit: %s has no record of this token in its transparency log — the TSA signed a time it never "
        "committed to",
        result.log_id);
    return result;
  }
  if (answer->status != 200) {
    return Unavailable(result,
                       text::Sprintf("audit: transparency log returned %d for the inclusion proof", answer->status));
  }
  auto head = VerifyInclusionProof(token, proof, nullptr, resolver);
  if (!head) {
    result.error = "audit: " + head.error().Text();
    return result;
  }
  result.included = true;
  result.leaf_index = proof.leaf_index;
  result.tree_size = head->tree_size;
  result.root_hash = head->root_hash;
  result.head_timestamp = head->timestamp;
  if (store == nullptr) {
    return result;
  }

  const LogTurn turn(result.log_id);
  CompareWithRemembered(result, ctx, log, *head, resolver, *store);
  return result;
}

}  // namespace quorvane::timestamp
