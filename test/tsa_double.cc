/*
 * An in-process HTTP server that signs timestamp tokens with Ed25519, logs them as leaves of a
 * Merkle tree, and serves signed tree heads, inclusion and consistency proofs and its own DID
 * document. Each HTTP handler first passes through Prelude, which records the request and may
 * delay, redirect or fail it, and then builds its answer from the shared state in Impl. Issued
 * tokens enter the log through Append, and heads and proofs are computed afresh from the stored
 * leaf hashes each time. The public methods give a test the same tokens, heads and proofs without
 * HTTP, through the same Impl functions. Switches on the double bend single steps, such as the
 * nonce, the signature or the served leaves, so that a client can be shown a particular wrong
 * answer.
 */
#include "test/tsa_double.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/crypto/ed25519.h"
#include "internal/crypto/random.h"
#include "internal/crypto/sha256.h"
#include "internal/merkle/merkle.h"
#include "internal/multibase/multibase.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "platform/text/time.h"
#include "test/temp_dir.h"
#include "test/test_ca.h"

namespace quorvane::test {
namespace {

using merkle::Hash;

// The tree and its proofs, computed the way RFC 9162 section 2.1 defines them, over leaf hashes.
std::uint64_t SplitPoint(std::uint64_t n) {
  // Gives the largest power of two strictly below n, for n of at least 2: 5 gives 4, while 4 gives
  // 2 because 2 * 2 < 4 is false. The strict comparison keeps the right-hand part non-empty, so
  // the recursions below shrink on both sides.
  std::uint64_t k = 1;
  while (k * 2 < n) {
    k *= 2;
  }
  return k;
}

// The left subtree is always a full power of two and the right one takes the rest: five leaves
// hash as the root of leaves 0 to 3 joined with leaf 4. A single leaf is its own root, because the
// input already holds leaf hashes.
Hash Root(std::span<const Hash> leaves) {
  if (leaves.empty()) {
    return merkle::EmptyRoot();
  }
  if (leaves.size() == 1) {
    return leaves[0];
  }
  std::uint64_t k = SplitPoint(leaves.size());
  return merkle::HashChildren(Root(leaves.first(k)), Root(leaves.subspan(k)));
}

// Needs m < leaves.size(). The sibling is pushed after the recursion returns, so the path runs
// from the leaf up to the root. For m = 2 of 5 leaves it is leaf 3, then the root of leaves 0 and
// 1, then leaf 4.
void InclusionPath(std::uint64_t m, std::span<const Hash> leaves, std::vector<Hash>& out) {
  if (leaves.size() <= 1) {
    return;
  }
  std::uint64_t k = SplitPoint(leaves.size());
  if (m < k) {
    InclusionPath(m, leaves.first(k), out);
    out.push_back(Root(leaves.subspan(k)));
  } else {
    // In the right part the leaf is counted from that part's own start, so the k leaves on the
    // left are taken off.
    InclusionPath(m - k, leaves.subspan(k), out);
    out.push_back(Root(leaves.first(k)));
  }
}

// Needs 0 < m <= leaves.size(). `whole` stays true while the range still begins at leaf 0, which
// means that a subtree of size m is the old tree itself. For m = 3 of 5 leaves the proof is leaf
// 2, leaf 3, the root of leaves 0 and 1, then leaf 4.
void SubProof(std::uint64_t m, std::span<const Hash> leaves, bool whole, std::vector<Hash>& out) {
  if (m == leaves.size()) {
    // The verifier already has the root of the old tree, so it is left out; a smaller subtree must
    // be given. With m = 4 of 5 leaves, the proof is therefore leaf 4 alone.
    if (!whole) {
      out.push_back(Root(leaves));
    }
    return;
  }
  std::uint64_t k = SplitPoint(leaves.size());
  // Equality goes left, unlike in InclusionPath: m is a count of leaves here, not an index, and m
  // = k is exactly the left subtree.
  if (m <= k) {
    SubProof(m, leaves.first(k), whole, out);
    out.push_back(Root(leaves.subspan(k)));
  } else {
    // Once the range has moved right it no longer covers the old tree from leaf 0, so the flag
    // drops to false for good.
    SubProof(m - k, leaves.subspan(k), false, out);
    out.push_back(Root(leaves.first(k)));
  }
}

json::Value HexList(const std::vector<Hash>& hashes) {
  json::Value::Array items;
  for (const auto& h : hashes) {
    items.push_back(json::Value::String(h.Hex()));
  }
  return json::Value::MakeArray(std::move(items));
}

std::string Sha256Hex(std::string_view s) {
  auto digest = crypto::Sha256(s);
  return digest ? crypto::HexLower(*digest) : std::string();
}

// Both letter cases pass, and Issue copies the imprint into the token as it was sent, without
// folding the case.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) {
    return false;
  }
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// A scripted failure of one route. Outside the unnamed namespace: the double's state holds it.
struct TsaRouteFailure {
  int status = 0;
  std::string body;
  std::string content_type;
};

// State shared by the server's worker threads and the test's own calls. `mu` guards the log and
// the scripted behaviour, `keys_mu` guards only the key pair, and the offsets and counters are
// atomic. Heads are signed with `mu` held and take `keys_mu` inside it, so code holding `keys_mu`
// must never ask for `mu`. Neither mutex is recursive.
struct TsaDouble::Impl {
  // Back pointer to the owning double, whose public switches and DID are read while answering. It
  // is not owned.
  TsaDouble* self = nullptr;
  // Holds the certificate and key files written by Start, so it has to live as long as the server.
  TempDir dir;
  TlsFiles tls;
  bool use_tls = true;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  text::Time rotated_at;  // when the retired key gave way to the current one
  // The two keys, replaced whole by ReplaceKeys while requests may be running: each signing takes one pair.
  struct Keys {
    crypto::Ed25519PrivateKey current;
    crypto::Ed25519PrivateKey retired;
  };
  mutable std::mutex keys_mu;  // apart from `mu`, which heads are signed under
  // Signers copy this pointer and then work without the lock, so a pair that was just replaced
  // stays alive until they are done with it.
  std::shared_ptr<const Keys> keys;
  std::shared_ptr<const Keys> KeyPair() const {
    std::lock_guard lock(keys_mu);
    return keys;
  }

  std::atomic<std::int64_t> clock_offset_ns{0};
  // Added on top of clock_offset_ns, for tree heads only: +5 minutes on the clock and -1 minute
  // here give tokens 5 minutes ahead and heads 4 minutes ahead.
  std::atomic<std::int64_t> head_offset_ns{0};
  std::array<std::atomic<int>, kTsaRouteCount> requests{};

  mutable std::mutex mu;
  std::condition_variable stop_cv;
  // Set once by the destructor, under `mu`, to wake handlers that are waiting out a delay.
  bool stopping = false;
  std::chrono::milliseconds delay{0};
  std::array<std::optional<TsaRouteFailure>, kTsaRouteCount> failures;
  // Empty means no redirect; otherwise it applies to every route that goes through Prelude.
  std::string redirect_origin;
  int redirect_status = 302;
  // Leaf hashes in the order they were logged. The list only grows: a fork or a stale view is made
  // on a copy in ServedLeaves.
  std::vector<Hash> leaves;
  std::map<std::string, std::uint64_t> index_of;  // token hash → leaf index
  std::array<TsaReceived, kTsaRouteCount> last_requests;
  // Runs on each issued token after signing and before logging.
  std::function<void(vrfy::TimestampProof&)> token_edit;

  text::Time Now() const { return text::Time::Now().Add(std::chrono::nanoseconds(clock_offset_ns.load())); }

  crypto::Ed25519PrivateKey KeyAt(const text::Time& t, std::string* fragment) const {
    // The rotation instant itself belongs to the current key. Rotation is set one hour before the
    // start, so a clock offset of minus two hours makes a fresh double sign with the retired key.
    const bool old = t < rotated_at;
    *fragment = old ? self->RetiredKeyFragment() : self->KeyFragment();
    const auto pair = KeyPair();
    return old ? pair->retired : pair->current;
  }

  static std::string Sign(const crypto::Ed25519PrivateKey& key, std::string_view message, bool flip) {
    auto sig = crypto::SignEd25519(key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()),
                                                  message.size()));
    if (!sig) {
      return {};
    }
    // Flipping one bit keeps the length and the encoding valid, so the signature fails in
    // verification and not in decoding.
    if (flip) {
      (*sig)[0] ^= 0x01;
    }
    return text::Base64Encode(*sig);
  }

  // The leaves as the log serves them now: with the first one rewritten when forked and, for heads and
  // inclusion proofs (`cut`), only the first serve_size of them, as a stale replica would answer.
  std::vector<Hash> ServedLeaves(bool cut = true) const {
    std::vector<Hash> view = leaves;
    // Zero means no limit. With 5 leaves and a serve_size of 3, heads and inclusion proofs
    // describe a tree of 3.
    const std::uint64_t limit = self->serve_size.load();
    if (cut && limit != 0 && limit < view.size()) {
      view.resize(limit);
    }
    // Changing leaf 0 changes the root of every non-empty tree while the size stays the same, so
    // heads served before and after the fork contradict each other.
    if (self->fork.load() && !view.empty()) {
      view[0] = merkle::HashLeaf(std::string_view("a history the log rewrote"));
    }
    return view;
  }

  // Builds and signs a head over the given leaves, stamped with the present time even when the
  // view is an older or shorter tree. Its callers pass a view taken under `mu`.
  timestamp::TreeHead HeadOf(std::span<const Hash> view) const {
    timestamp::TreeHead head;
    head.type = std::string(timestamp::kTreeHeadType);
    head.log_id = self->Did();
    head.tree_size = view.size();
    head.root_hash = Root(view).Hex();
    head.timestamp = Now().Add(std::chrono::nanoseconds(head_offset_ns.load())).UTC().FormatRFC3339Nano();
    head.proof_purpose = "assertionMethod";
    return SignHeadRecord(std::move(head));
  }

  // The wire forms are written member by member here, apart from the client's records.
  static json::Value HeadValue(const timestamp::TreeHead& head) {
    json::Value v = json::Value::MakeObject();
    v.Set("type", json::Value::String(head.type));
    v.Set("logId", json::Value::String(head.log_id));
    v.Set("treeSize", json::Value::Uint(head.tree_size));
    v.Set("rootHash", json::Value::String(head.root_hash));
    v.Set("timestamp", json::Value::String(head.timestamp));
    v.Set("verificationMethod", json::Value::String(head.verification_method));
    v.Set("proofPurpose", json::Value::String(head.proof_purpose));
    v.Set("proofValue", json::Value::String(head.proof_value));
    return v;
  }

  static json::Value TokenValue(const vrfy::TimestampProof& token) {
    json::Value v = json::Value::MakeObject();
    v.Set("type", json::Value::String(token.type));
    v.Set("time", json::Value::String(token.time));
    v.Set("nonce", json::Value::String(token.nonce));
    v.Set("messageImprint", json::Value::String(token.message_imprint));
    v.Set("hashAlgorithm", json::Value::String(token.hash_algorithm));
    v.Set("verificationMethod", json::Value::String(token.verification_method));
    v.Set("proofPurpose", json::Value::String(token.proof_purpose));
    v.Set("proofValue", json::Value::String(token.proof_value));
    return v;
  }

  // The signature is part of this hash, so a token that was edited or signed again after logging
  // is not found under its new hash. The type and the proof purpose are not covered.
  static std::string TokenHashOf(const vrfy::TimestampProof& token) {
    json::Value record = json::Value::MakeObject();
    record.Set("messageImprint", json::Value::String(token.message_imprint));
    record.Set("hashAlgorithm", json::Value::String(token.hash_algorithm));
    record.Set("time", json::Value::String(token.time));
    record.Set("nonce", json::Value::String(token.nonce));
    record.Set("verificationMethod", json::Value::String(token.verification_method));
    record.Set("proofValue", json::Value::String(token.proof_value));
    return Sha256Hex(json::WriteCanonical(record));
  }

  // ProofValue is the inclusion proof of a logged token in the served tree; none when the log does not
  // hold it there. Callers hold `mu`.
  std::optional<json::Value> ProofValue(const std::string& token_hash) const {
    auto view = ServedLeaves();
    auto it = index_of.find(token_hash);
    // A logged token can lie beyond a shortened view: index 3 is not there when only 3 leaves are
    // served, and the client gets the same answer as for an unknown token.
    if (it == index_of.end() || it->second >= view.size()) {
      return std::nullopt;
    }
    std::vector<Hash> path;
    InclusionPath(it->second, view, path);
    json::Value body = json::Value::MakeObject();
    body.Set("leafIndex", json::Value::Uint(it->second));
    body.Set("treeSize", json::Value::Uint(view.size()));
    body.Set("leafHash", json::Value::String(view[it->second].Hex()));
    body.Set("auditPath", HexList(path));
    // The head is made from the same view as the path, so its size and root match the proof even
    // while other requests append leaves.
    body.Set("sth", HeadValue(HeadOf(view)));
    return body;
  }

  // ConsistencyValue proves the served tree of `first` leaves a prefix of that of `second`; none for sizes
  // the log cannot prove. Callers hold `mu`.
  std::optional<json::Value> ConsistencyValue(std::uint64_t first, std::uint64_t second) const {
    // Uses the uncut leaves, so growth can still be proved between sizes larger than serve_size. A
    // fork does show here.
    auto view = ServedLeaves(false);
    if (first == 0 || first > second || second > view.size()) {
      return std::nullopt;
    }
    std::vector<Hash> path;
    // Equal sizes need no hashes, and the path stays empty.
    if (first < second) {
      SubProof(first, std::span<const Hash>(view).first(second), true, path);
    }
    if (self->bad_consistency.load()) {
      // An empty path has no bit to flip, so a hash is added first; that way the proof for equal
      // sizes is spoiled too.
      if (path.empty()) {
        path.push_back(merkle::EmptyRoot());
      }
      path[0].bytes[0] ^= 0x01;
    }
    json::Value body = json::Value::MakeObject();
    body.Set("first", json::Value::Uint(first));
    body.Set("second", json::Value::Uint(second));
    body.Set("consistencyPath", HexList(path));
    return body;
  }

  // Replaces the verification method and signature of the given head, with the key chosen by the
  // head's own timestamp; a timestamp that does not parse counts as the present. The signature
  // covers log id, size, root and timestamp, but not the type or the proof purpose.
  timestamp::TreeHead SignHeadRecord(timestamp::TreeHead head) const {
    auto t = text::ParseRFC3339(head.timestamp);
    std::string fragment;
    const crypto::Ed25519PrivateKey key = KeyAt(t ? *t : text::Time::Now(), &fragment);
    head.verification_method = head.log_id + "#" + fragment;
    json::Value body = json::Value::MakeObject();
    body.Set("logId", json::Value::String(head.log_id));
    body.Set("treeSize", json::Value::Uint(head.tree_size));
    body.Set("rootHash", json::Value::String(head.root_hash));
    body.Set("timestamp", json::Value::String(head.timestamp));
    head.proof_value = Sign(key, json::WriteCanonical(body), false);
    return head;
  }

  // Picks the key by the token's own time unless `force_retired` is set, which lets a token dated
  // after the rotation carry the retired key. Imprint, algorithm, time and nonce are signed; type,
  // proof purpose and verification method are not, so changing those leaves the signature valid.
  vrfy::TimestampProof SignTokenWith(vrfy::TimestampProof token, bool force_retired, bool flip) const {
    auto t = text::ParseRFC3339(token.time);
    std::string fragment;
    crypto::Ed25519PrivateKey key = KeyAt(t ? *t : text::Time::Now(), &fragment);
    if (force_retired) {
      key = KeyPair()->retired;
      fragment = self->RetiredKeyFragment();
    }
    token.verification_method = self->Did() + "#" + fragment;
    json::Value body = json::Value::MakeObject();
    body.Set("messageImprint", json::Value::String(token.message_imprint));
    body.Set("hashAlgorithm", json::Value::String(token.hash_algorithm));
    body.Set("time", json::Value::String(token.time));
    body.Set("nonce", json::Value::String(token.nonce));
    token.proof_value = Sign(key, json::WriteCanonical(body), flip);
    return token;
  }

  // Append logs a token: its leaf is HashLeaf of the canonical {"time","tokenHash"}.
  void Append(const vrfy::TimestampProof& token) {
    // Hashed before the lock is taken. The function locks `mu` itself, so it must not be called
    // with `mu` held.
    const std::string token_hash = TokenHashOf(token);
    json::Value leaf = json::Value::MakeObject();
    leaf.Set("time", json::Value::String(token.time));
    leaf.Set("tokenHash", json::Value::String(token_hash));
    std::lock_guard lock(mu);
    // The size before the push is the new leaf's index. Logging the same token twice adds a second
    // leaf but keeps the first index: logged at 2 and again at 5, it is proved at 2.
    index_of.emplace(token_hash, leaves.size());
    leaves.push_back(merkle::HashLeaf(json::WriteCanonical(leaf)));
  }

  // The wrong type, nonce and algorithm go in before signing, so the signature still verifies over
  // them and only a check of the field itself can catch them. Locks `mu` twice on its way, so
  // callers must not hold it.
  vrfy::TimestampProof Issue(std::string_view imprint, std::string_view nonce) {
    vrfy::TimestampProof token;
    token.type = self->wrong_type.load() ? "RFC3161TimeStampToken" : std::string(timestamp::kTokenType);
    token.time = Now().UTC().FormatRFC3339Nano();
    token.nonce = std::string(nonce);
    if (self->foreign_nonce.load()) {
      std::array<std::uint8_t, 16> other{};
      (void)crypto::RandomBytes(other);
      token.nonce = text::Base64Encode(other);
    }
    token.message_imprint = std::string(imprint);
    token.hash_algorithm = self->wrong_algorithm.load() ? "sha-256" : std::string(timestamp::kHashAlgorithm);
    token.proof_purpose = "timestamping";
    token = SignTokenWith(std::move(token), self->retired_key.load(), self->bad_signature.load());
    std::function<void(vrfy::TimestampProof&)> edit;
    {
      std::lock_guard lock(mu);
      // The function is copied out and run without the lock, so an edit may call methods of the
      // double that take `mu`.
      edit = token_edit;
    }
    if (edit) {
      // An edit to a signed field breaks the signature unless the edit signs again with SignToken.
      // The log gets the edited token, so its proof matches what the client receives.
      edit(token);
    }
    if (self->log_tokens.load()) {
      Append(token);
    }
    return token;
  }

  // Answer writes a JSON answer, padded when asked so that it runs past a client's cap.
  void Answer(httplib::Response& res, json::Value body) const {
    // The padding is a member beside the signed ones and comes after signing, so signatures are
    // not affected.
    if (std::size_t pad = self->pad_bytes.load(); pad != 0) {
      body.Set("padding", json::Value::String(std::string(pad, 'x')));
    }
    res.status = 200;
    res.set_content(json::WriteCompact(body), "application/json");
  }

  static void Error(httplib::Response& res, int status, std::string_view message) {
    json::Value body = json::Value::MakeObject();
    body.Set("error", json::Value::String(std::string(message)));
    res.status = status;
    res.set_content(json::WriteCompact(body), "application/json");
  }

  // Prelude counts the request, waits out a delay and applies a redirect or a canned failure; false means
  // the answer is already made.
  bool Prelude(TsaRoute route, const httplib::Request& req, httplib::Response& res) {
    // Counted before any delay, redirect or failure, so an attempt that the client gave up on
    // still shows in Requests.
    ++requests[static_cast<std::size_t>(route)];
    std::unique_lock lock(mu);
    TsaReceived& last = last_requests[static_cast<std::size_t>(route)];
    last.target = req.target;
    last.body = req.body;
    // Without this, headers of an earlier request to the route would seem to belong to this one.
    last.headers.clear();
    for (const auto& [name, value] : req.headers) {
      last.headers[name] = value;
    }
    if (delay.count() > 0) {
      // Waiting releases `mu`, so other requests and the test's setters go on meanwhile. When the
      // double stops, the wait ends early and the request is answered at once.
      stop_cv.wait_for(lock, delay, [&] { return stopping; });
    }
    // A redirect wins over a scripted failure. Path and query are kept: a request for /log/sth
    // goes to the new origin followed by /log/sth.
    if (!redirect_origin.empty()) {
      res.set_redirect(redirect_origin + req.target, redirect_status);
      return false;
    }
    if (const auto& failure = failures[static_cast<std::size_t>(route)]) {
      res.status = failure->status;
      res.set_content(failure->body, failure->content_type);
      return false;
    }
    return true;
  }

  // Everything is checked before Issue is called, so a refused request leaves no leaf in the log.
  // No lock is held here because Issue takes `mu` itself.
  void HandleTimestamp(const httplib::Request& req, httplib::Response& res) {
    if (!Prelude(TsaRoute::kTimestamp, req, res)) {
      return;
    }
    auto parsed = json::Parse(req.body);
    if (!parsed || !parsed->is_object()) {
      return Error(res, 400, "request is not a JSON object");
    }
    if (parsed->StringAt("hashAlgorithm") != timestamp::kHashAlgorithm) {
      return Error(res, 400, "unsupported hash algorithm");
    }
    // Both are views into `parsed`, which has to outlive the call to Issue.
    std::string_view imprint = parsed->StringAt("messageImprint");
    std::string_view nonce = parsed->StringAt("nonce");
    if (!IsHex64(imprint) || nonce.empty()) {
      return Error(res, 400, "messageImprint must be 64 hex digits and nonce must be set");
    }
    Answer(res, TokenValue(Issue(imprint, nonce)));
  }

  void HandleProof(const httplib::Request& req, httplib::Response& res) {
    if (!Prelude(TsaRoute::kProof, req, res)) {
      return;
    }
    // Taken only after Prelude has let go of `mu`. It covers both the lookup and the signed head,
    // so they describe one state of the log.
    std::lock_guard lock(mu);
    auto body = ProofValue(req.get_param_value("tokenHash"));
    if (!body) {
      return Error(res, 404, "Not Found");
    }
    Answer(res, std::move(*body));
  }

  void HandleConsistency(const httplib::Request& req, httplib::Response& res) {
    if (!Prelude(TsaRoute::kConsistency, req, res)) {
      return;
    }
    auto first = json::Value::Number(req.get_param_value("first")).AsUint64();
    auto second = json::Value::Number(req.get_param_value("second")).AsUint64();
    std::lock_guard lock(mu);
    // A parameter that is not an unsigned number and a pair of sizes that cannot be proved end in
    // the same 400. With 5 leaves, 3 and 5 are accepted, while 0 and 5 or 3 and 6 are not.
    auto body = first && second ? ConsistencyValue(*first, *second) : std::nullopt;
    if (!body) {
      return Error(res, 400, "first and second must satisfy 0 < first <= second <= tree size");
    }
    Answer(res, std::move(*body));
  }

  void HandleHead(const httplib::Request& req, httplib::Response& res) {
    if (!Prelude(TsaRoute::kHead, req, res)) {
      return;
    }
    std::lock_guard lock(mu);
    // Signed anew for each request, so two heads of an unchanged log share the root but differ in
    // timestamp.
    Answer(res, HeadValue(HeadOf(ServedLeaves())));
  }

  void HandleDidDocument(const httplib::Request& req, httplib::Response& res) {
    if (!Prelude(TsaRoute::kDidDocument, req, res)) {
      return;
    }
    res.status = 200;
    // Built per request, so replaced keys and the omitted service entry show from the next fetch.
    res.set_content(self->DidDocument(), "application/json");
  }
};

// Impl keeps the address of this object, so the double must stay where it was built; Start hands
// it out behind a unique_ptr.
TsaDouble::TsaDouble() : impl_(std::make_unique<Impl>()) { impl_->self = this; }

// The order matters: delayed handlers are woken first, then the server stops accepting, then the
// thread is joined. Without the wake-up, the join would last as long as the longest delay. After a
// failed Start there may be no server or no thread, hence the two checks.
TsaDouble::~TsaDouble() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  if (impl_->server) {
    impl_->server->stop();
  }
  if (impl_->thread.joinable()) {
    impl_->thread.join();
  }
}

errors::Result<std::unique_ptr<TsaDouble>> TsaDouble::Start(const TsaDoubleOptions& options) {
  std::unique_ptr<TsaDouble> tsa(new TsaDouble());
  Impl& impl = *tsa->impl_;
  impl.use_tls = options.tls;

  auto current = crypto::Ed25519PrivateKey::Generate();
  auto retired = crypto::Ed25519PrivateKey::Generate();
  if (!current || !retired) {
    // Reports the error of the key that failed, the current one first when both did.
    return errors::Fail(current ? std::move(retired.error()) : std::move(current.error()));
  }
  impl.keys = std::make_shared<const Impl::Keys>(Impl::Keys{std::move(*current), std::move(*retired)});
  // Whole seconds, as a DID document records them.
  impl.rotated_at = text::Time::FromUnix(text::Time::Now().Unix() - 3600);

  if (options.tls) {
    auto files = WriteTestTls(impl.dir.Path());
    if (!files) {
      return errors::Fail(std::move(files.error()));
    }
    impl.tls = *files;
    impl.server = std::make_unique<httplib::SSLServer>(impl.tls.cert_file.c_str(), impl.tls.key_file.c_str());
  } else {
    impl.server = std::make_unique<httplib::Server>();
  }
  if (!impl.server->is_valid()) {
    return errors::Fail("tsa double: the server could not be set up");
  }
  // One answer per connection: an idle connection kept by an in-process client would otherwise hold the
  // double's stop for the server's keep-alive time-out.
  impl.server->set_keep_alive_max_count(1);
  // Enough workers that slow answers and many concurrent clients do not queue behind each other.
  impl.server->new_task_queue = [] { return new httplib::ThreadPool(32); };

  // The handlers hold this raw pointer. It stays valid because Impl is on the heap and the
  // destructor joins the server thread before Impl goes away.
  Impl* p = &impl;
  impl.server->Post("/timestamp", [p](const auto& req, auto& res) { p->HandleTimestamp(req, res); });
  impl.server->Get("/log/proof", [p](const auto& req, auto& res) { p->HandleProof(req, res); });
  impl.server->Get("/log/consistency", [p](const auto& req, auto& res) { p->HandleConsistency(req, res); });
  impl.server->Get("/log/sth", [p](const auto& req, auto& res) { p->HandleHead(req, res); });
  impl.server->Get("/.well-known/did.json", [p](const auto& req, auto& res) { p->HandleDidDocument(req, res); });

  // Binding before the thread starts means that the port, and with it the URL and the DID, is
  // settled before the first request can arrive.
  impl.port = impl.server->bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) {
    return errors::Fail("tsa double: cannot bind a port on 127.0.0.1");
  }
  impl.thread = std::thread([p] { p->server->listen_after_bind(); });
  // httplib ignores a stop on a server that is not yet running, so returning earlier could leave a
  // double destroyed at once waiting for a thread that never ends.
  while (!impl.server->is_running()) {
    std::this_thread::yield();
  }
  return tsa;
}

std::string TsaDouble::Url() const {
  return text::Sprintf("%s://127.0.0.1:%d", impl_->use_tls ? "https" : "http", impl_->port);
}

std::string TsaDouble::Endpoint() const { return Url() + "/timestamp"; }

std::string TsaDouble::Did() const { return text::Sprintf("did:web:127.0.0.1%%3A%d", impl_->port); }

didcore::DIDDocument TsaDouble::Document() const {
  const std::string did = Did();
  const std::string rotated = impl_->rotated_at.UTC().FormatRFC3339();
  // Read once, so both keys in the document come from the same pair even if ReplaceKeys runs
  // meanwhile.
  const auto keys = impl_->KeyPair();
  didcore::DIDDocument doc;
  doc.context = std::vector<std::string>{std::string(didcore::kContextDIDv1), std::string(didcore::kContextEd25519)};
  doc.id = did;
  didcore::VerificationMethod current{did + "#" + KeyFragment(), std::string(didcore::kTypeEd25519), did,
                                      multibase::EncodeKey(multibase::Kind::kEd25519,
                                                           keys->current.PublicKey().bytes),
                                      rotated, ""};
  doc.verification_method = std::vector{current};
  doc.authentication = std::vector<std::string>{};
  doc.assertion_method = std::vector<std::string>{current.id};
  doc.key_agreement = std::vector<std::string>{};
  // The retired key appears only in the history, with a span that ends at the rotation time. That
  // is the boundary KeyAt uses, so a token dated earlier must be checked against this entry.
  doc.key_history.push_back({did + "#" + RetiredKeyFragment(), std::string(didcore::kTypeEd25519), did,
                             multibase::EncodeKey(multibase::Kind::kEd25519, keys->retired.PublicKey().bytes),
                             "2020-01-01T00:00:00Z", rotated});
  // Lets a test serve a DID document that does not name the timestamp endpoint.
  if (!omit_log_service.load()) {
    doc.service.push_back({did + "#tsa", "TimestampAuthority", Endpoint(), ""});
  }
  return doc;
}

std::string TsaDouble::DidDocument() const { return didcore::MarshalDIDDocument(Document(), true); }

// Both keys are made before the lock, so a failure leaves the old pair in use. The rotation time
// does not move, and tokens and heads signed earlier no longer verify against the DID document.
errors::Status TsaDouble::ReplaceKeys() {
  auto current = crypto::Ed25519PrivateKey::Generate();
  auto retired = crypto::Ed25519PrivateKey::Generate();
  if (!current || !retired) {
    return errors::Fail(current ? std::move(retired.error()) : std::move(current.error()));
  }
  auto keys = std::make_shared<const Impl::Keys>(Impl::Keys{std::move(*current), std::move(*retired)});
  std::lock_guard lock(impl_->keys_mu);
  impl_->keys = std::move(keys);
  return {};
}

std::string TsaDouble::CaFile() const { return impl_->use_tls ? impl_->tls.ca_file.native() : std::string(); }

timestamp::HttpClient TsaDouble::Client() const {
  timestamp::HttpClient client;
  client.ca_file = CaFile();
  return client;
}

// Resolves without HTTP: it counts as a DID document request but skips Prelude, so delays,
// redirects and failures do not apply and LastRequest is unchanged. The function holds a pointer
// to the double and must not outlive it.
timestamp::DIDResolver TsaDouble::Resolver() const {
  return [this](std::string_view did) -> errors::Result<didcore::DIDDocument> {
    ++impl_->requests[static_cast<std::size_t>(TsaRoute::kDidDocument)];
    if (did != Did()) {
      return errors::Failf("tsa double: unknown DID %q", did);
    }
    return Document();
  };
}

vrfy::TimestampProof TsaDouble::Issue(std::string_view imprint, std::string_view nonce) {
  return impl_->Issue(imprint, nonce);
}

// Counts every logged leaf, so it can exceed the size in Head when serve_size cuts the view.
std::uint64_t TsaDouble::TreeSize() const {
  std::lock_guard lock(impl_->mu);
  return impl_->leaves.size();
}

timestamp::TreeHead TsaDouble::Head() const {
  std::lock_guard lock(impl_->mu);
  return impl_->HeadOf(impl_->ServedLeaves());
}

// A size beyond the served leaves is clipped: 10 of 5 gives the head of 5. Size 0 gives a signed
// head of the empty tree.
timestamp::TreeHead TsaDouble::HeadAt(std::uint64_t size) const {
  std::lock_guard lock(impl_->mu);
  auto view = impl_->ServedLeaves();
  view.resize(std::min<std::size_t>(size, view.size()));
  return impl_->HeadOf(view);
}

// For tokens that Issue did not log, or a second leaf for one that it did.
void TsaDouble::LogToken(const vrfy::TimestampProof& token) { impl_->Append(token); }

std::optional<timestamp::InclusionProof> TsaDouble::ProofFor(const vrfy::TimestampProof& token) const {
  const std::string token_hash = Impl::TokenHashOf(token);
  std::lock_guard lock(impl_->mu);
  auto body = impl_->ProofValue(token_hash);
  if (!body) {
    return std::nullopt;
  }
  // Goes through the JSON text and the client's parser, so a test holds the record that a client
  // would read from the route. A parse failure also comes back as no proof.
  auto proof = timestamp::ParseInclusionProof(json::WriteCompact(*body));
  return proof ? std::optional(std::move(*proof)) : std::nullopt;
}

std::optional<timestamp::ConsistencyProof> TsaDouble::ConsistencyFor(std::uint64_t first, std::uint64_t second) const {
  // The bad_consistency switch spoils this proof just as it does the served one.
  std::lock_guard lock(impl_->mu);
  auto body = impl_->ConsistencyValue(first, second);
  if (!body) {
    return std::nullopt;
  }
  auto proof = timestamp::ParseConsistencyProof(json::WriteCompact(*body));
  return proof ? std::optional(std::move(*proof)) : std::nullopt;
}

// Lets a test alter a head, its root for instance, and still have a valid signature over it.
timestamp::TreeHead TsaDouble::SignHead(timestamp::TreeHead head) const {
  return impl_->SignHeadRecord(std::move(head));
}

// Ignores the retired_key and bad_signature switches, but a token dated before the rotation still
// gets the retired key.
vrfy::TimestampProof TsaDouble::SignToken(vrfy::TimestampProof token) const {
  return impl_->SignTokenWith(std::move(token), false, false);
}

void TsaDouble::SetTokenEdit(std::function<void(vrfy::TimestampProof&)> edit) {
  std::lock_guard lock(impl_->mu);
  impl_->token_edit = std::move(edit);
}

// Affects tokens and heads made from now on; the rotation time stays fixed, so a large negative
// offset also changes the signing key.
void TsaDouble::SetClockOffset(std::chrono::nanoseconds offset) { impl_->clock_offset_ns = offset.count(); }

void TsaDouble::SetHeadClockOffset(std::chrono::nanoseconds offset) { impl_->head_offset_ns = offset.count(); }

void TsaDouble::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
}

// Stays in force for the route until ClearFailure, and a second call replaces the first.
void TsaDouble::FailWith(TsaRoute route, int status, std::string body, std::string content_type) {
  std::lock_guard lock(impl_->mu);
  impl_->failures[static_cast<std::size_t>(route)] = TsaRouteFailure{status, std::move(body), std::move(content_type)};
}

void TsaDouble::ClearFailure(TsaRoute route) {
  std::lock_guard lock(impl_->mu);
  impl_->failures[static_cast<std::size_t>(route)].reset();
}

void TsaDouble::RedirectTo(std::string origin, int status) {
  std::lock_guard lock(impl_->mu);
  impl_->redirect_origin = std::move(origin);
  impl_->redirect_status = status;
}

std::string TsaDouble::LongBody(std::size_t size) {
  std::string body;
  body.reserve(size);
  static constexpr std::string_view kLine = "internal error in the timestamp service; ";
  while (body.size() < size) {
    // The last piece is cut so that the body has exactly `size` bytes: the line has 41, so 100 is
    // made of 41, 41 and 18.
    body += kLine.substr(0, std::min(kLine.size(), size - body.size()));
  }
  return body;
}

int TsaDouble::Requests(TsaRoute route) const { return impl_->requests[static_cast<std::size_t>(route)].load(); }

// Gives a copy of the latest arrival, recorded before any delay, so it can be read while that
// request is still waiting.
TsaReceived TsaDouble::LastRequest(TsaRoute route) const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_requests[static_cast<std::size_t>(route)];
}

}  // namespace quorvane::test
