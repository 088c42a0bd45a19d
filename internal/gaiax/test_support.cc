/*
 * Builds the fixtures: key pairs with a matching DID document, claims ready for signing, a
 * resolver over a map, and a pipe that shows when output is really flushed. The claims functions
 * share Envelope for the outer members, and those for a holder's own files take their ids from
 * CredentialBase, so that credentials of one holder can refer to each other. To have a signature
 * checked, a test signs with an Issuer and puts that Issuer's Document into a MemoryResolver under
 * its DID. WatchedOutput runs a reader thread, which shares the collected text with the test under
 * a mutex.
 */
#include "internal/gaiax/test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <streambuf>
#include <thread>
#include <vector>

#include "internal/didcore/web_host.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"

namespace quorvane::gaiax::testing {
namespace {

using json::Value;

Value Str(std::string_view s) { return Value::String(std::string(s)); }

constexpr std::string_view kCredentialsV2 = "https://www.w3.org/ns/credentials/v2";
constexpr std::string_view kGaiaXDevelopment = "https://w3id.org/gaia-x/development#";

// The id is written just as given, full or relative, since FindJWK has to cope with both forms.
Value Method(std::string id, std::string_view controller, Value jwk) {
  return Value::MakeObject({{"id", Value::String(std::move(id))},
                            {"type", Str("JsonWebKey2020")},
                            {"controller", Str(controller)},
                            {"publicKeyJwk", std::move(jwk)}});
}

// Envelope wraps a subject in the members that each kind of credential carries. The id and the
// issuer are separate arguments because a credential filed under the holder's address may be
// issued by someone else, as LRNClaims does.
Value Envelope(std::string_view id, std::initializer_list<std::string_view> types, std::string_view issuer,
               const Span& span, Value subject) {
  return Value::MakeObject({
      {"@context", Value::MakeArray({Str(kCredentialsV2), Str(kGaiaXDevelopment),
                                     Value::MakeObject({{"vcard", Str("http://www.w3.org/2006/vcard/ns#")},
                                                        {"schema", Str("https://schema.org/")}})})},
      {"id", Str(id)},
      {"type", Value::StringArray(types)},
      {"issuer", Str(issuer)},
      {"validFrom", Value::String(span.from.FormatRFC3339())},
      {"validUntil", Value::String(span.until.FormatRFC3339())},
      {"credentialSubject", std::move(subject)},
  });
}

}  // namespace

Issuer::Issuer(std::string did)
    : did_(std::move(did)), ec_(EVP_EC_gen("P-256")), ed_(crypto::Ed25519PrivateKey::Generate().value()) {}

Value Issuer::Document() const {
  const auto ed_public = ed_.PublicKey().bytes;
  Value ed_jwk = Value::MakeObject({{"kty", Str("OKP")},
                                    {"crv", Str("Ed25519")},
                                    {"x", Value::String(text::Base64Encode(ed_public, text::Base64::kRawUrl))}});
  // One method has a full id and the other only "#active", so lookups by key id exercise both
  // forms. The signers' key ids are full in both cases.
  return Value::MakeObject({
      {"@context", Value::StringArray({"https://www.w3.org/ns/did/v1"})},
      {"id", Str(did_)},
      {"verificationMethod", Value::MakeArray({Method(did_ + "#gx", did_, PublicJWK(ec_.get()).value()),
                                               Method("#active", did_, std::move(ed_jwk))})},
  });
}

std::string Issuer::Sign(const Value& claims) const { return SignJWT(Gx(), did_, "vc+jwt", claims).value(); }

// The clock is read once, so both ends are exact offsets from the same moment: ValidFor(30) spans
// 31 days, 1 behind and 30 ahead. A negative number gives a credential that has already expired.
Span ValidFor(int days_left) {
  const text::Time now = text::Time::Now();
  return {now.Add(-std::chrono::hours(24)), now.Add(std::chrono::hours(24) * days_left)};
}

std::string CredentialBase(std::string_view did) {
  std::string host = didcore::WebHost(did);
  if (auto port = host.find("%3A"); port != std::string::npos) {
    host.replace(port, 3, ":");
  }
  return "https://" + host + "/.well-known/gaia-x";
}

// The holder issues this one itself. The registration number is only a reference, to the subject
// id that LRNClaims gives for the same holder, so the two must change together. The legal name
// does not enter the id: two names give two digests under one id.
Value LegalPersonClaims(std::string_view holder, std::string_view legal_name, const Span& span) {
  const std::string base = CredentialBase(holder);
  auto address = [] {
    return Value::MakeObject({{"type", Str("gx:Address")}, {"gx:countryCode", Str("CA")},
                              {"vcard:locality", Str("Montr\u00e9al")}});
  };
  return Envelope(base + "/legal-person.json", {"VerifiableCredential", "gx:LegalPerson"}, holder, span,
                  Value::MakeObject({
                      {"id", Value::String(base + "/legal-person.json#cs")},
                      {"schema:name", Str(legal_name)},
                      {"gx:registrationNumber", Value::MakeObject({{"id", Value::String(base + "/lrn.json#cs")}})},
                      {"gx:headquartersAddress", address()},
                      {"gx:legalAddress", address()},
                  }));
}

Value TermsClaims(std::string_view holder, const Span& span) {
  const std::string base = CredentialBase(holder);
  return Envelope(base + "/terms-and-conditions.json", {"VerifiableCredential", "gx:Issuer"}, holder, span,
                  Value::MakeObject({
                      {"gaiaxTermsAndConditions", Str("067dcac5efd18c1927deb1ffed3feab6d0ad044c0a9a263e6d5d8bdc43224515")},
                      {"id", Value::String(base + "/terms-and-conditions.json#cs")},
                  }));
}

// The id lies under the holder's address, but the notary is the issuer, so the token must be
// signed with the notary's key to verify.
Value LRNClaims(std::string_view notary, std::string_view holder, const Span& span) {
  const std::string base = CredentialBase(holder);
  return Envelope(base + "/lrn.json", {"VerifiableCredential", "gx:CountryCompanyNumber"}, notary, span,
                  Value::MakeObject({
                      {"id", Value::String(base + "/lrn.json#cs")},
                      {"gx:countryCode", Str("CA")},
                      {"gx:countryCompanyNumber", Str("12345678")},
                  }));
}

// Each vouched credential is listed by its id and the digest of its parsed payload, in the order
// given. The credentials must therefore be final before this is called: a later change to one's
// claims no longer matches its digest. An empty span gives an empty list.
Value ComplianceClaims(std::string_view compliance, std::string_view holder, const Span& span,
                       std::span<const Credential> vouched) {
  Value::Array listed;
  for (const Credential& c : vouched) {
    listed.push_back(Value::MakeObject({{"type", Str("gx:CompliantCredential")},
                                        {"id", Str(c.id)},
                                        {"digestSRI", Value::String(DigestSRI(c.payload).value())}}));
  }
  const std::string base = CredentialBase(holder);
  return Envelope(base + "/compliance.json", {"VerifiableCredential", "gx:LabelCredential"}, compliance, span,
                  Value::MakeObject({
                      {"id", Value::String(base + "/compliance.json#cs")},
                      {"gx:labelLevel", Str("SC")},
                      {"gx:rulesVersion", Str("CD25.10")},
                      {"gx:compliantCredentials", Value::MakeArray(std::move(listed))},
                  }));
}

// The id is built on the registry's DID rather than on a web address, and the subject is the
// holder's DID itself.
Value MembershipClaims(std::string_view registry, std::string_view holder, const Span& span) {
  return Envelope(std::string(registry) + "/memberships/1", {"VerifiableCredential", "GCSupplierMembership"}, registry,
                  span, Value::MakeObject({{"id", Str(holder)}}));
}

Resolver MemoryResolver::AsResolver() const {
  // The returned function holds its own copy of the documents, so one added to the struct later is
  // not seen by it. The counter is shared through its pointer, so the struct sees the calls of
  // each resolver made from it.
  return [documents = documents, calls = calls](std::string_view did) -> errors::Result<Value> {
    // Counted before the lookup, so a call for an unknown DID counts too.
    ++*calls;
    auto it = documents.find(std::string(did));
    if (it == documents.end()) {
      return errors::Failf("no document for %s", did);
    }
    return it->second;
  };
}

// PipeBuffer holds what is written until a flush (or a full buffer), then writes it to the pipe.
class PipeBuffer : public std::streambuf {
 public:
  explicit PipeBuffer(int fd) : fd_(fd), buf_(4096) { setp(buf_.data(), buf_.data() + buf_.size()); }
  ~PipeBuffer() override { sync(); }

 protected:
  // Called when the buffer is full: it empties the buffer into the pipe first, which makes room
  // for c. A c of eof means there is nothing to store, and 0 is returned then because returning
  // eof would signal failure.
  int overflow(int c) override {
    if (sync() != 0) {
      return traits_type::eof();
    }
    if (c != traits_type::eof()) {
      *pptr() = static_cast<char>(c);
      pbump(1);
    }
    return c == traits_type::eof() ? 0 : c;
  }
  int sync() override {
    // A write to a pipe may take only part of the bytes, so the loop goes on from where the last
    // one stopped.
    for (char* p = pbase(); p < pptr();) {
      const ssize_t n = ::write(fd_, p, static_cast<std::size_t>(pptr() - p));
      if (n <= 0) {
        return -1;
      }
      p += n;
    }
    setp(buf_.data(), buf_.data() + buf_.size());
    return 0;
  }

 private:
  int fd_;
  std::vector<char> buf_;
};

// fds[0] is the read end and fds[1] the write end. mu guards text, which the reader thread appends
// to and the test reads; cv tells of each addition.
struct WatchedOutput::State {
  int fds[2] = {-1, -1};
  std::unique_ptr<PipeBuffer> buffer;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string text;
  std::thread reader;
};

WatchedOutput::WatchedOutput() : state_(std::make_unique<State>()) {
  // O_CLOEXEC keeps the write end out of programs started meanwhile. A copy held open there would
  // keep the reader from seeing the end of the pipe, and the destructor would wait for it.
  if (::pipe2(state_->fds, O_CLOEXEC) != 0) {
    std::abort();
  }
  state_->buffer = std::make_unique<PipeBuffer>(state_->fds[1]);
  stream_ = std::make_unique<std::ostream>(state_->buffer.get());
  // Started last, when the pipe exists. The thread uses the state through a plain pointer, so the
  // state must stay alive until the thread is joined.
  state_->reader = std::thread([s = state_.get()] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(s->fds[0], buf, sizeof buf);
      if (n <= 0) {
        return;
      }
      // The lock is taken only after the read, so a reader blocked on an empty pipe does not hold
      // up Text or WaitFor.
      std::lock_guard lock(s->mu);
      s->text.append(buf, static_cast<std::size_t>(n));
      s->cv.notify_all();
    }
  });
}

// The order matters. The stream points at the buffer and goes first; the buffer's destructor
// writes out what is left, which needs the write end open; closing that end lets the reader's read
// return 0 and the thread finish; only after the join may the read end be closed.
WatchedOutput::~WatchedOutput() {
  stream_.reset();
  state_->buffer.reset();
  ::close(state_->fds[1]);
  state_->reader.join();
  ::close(state_->fds[0]);
}

std::string WatchedOutput::Text() const {
  std::lock_guard lock(state_->mu);
  return state_->text;
}

bool WatchedOutput::WaitFor(std::string_view part, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The condition is tested before any waiting, so text that has already come returns at once. The
  // whole text is searched each time, which also finds a part that arrived split over two reads.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->text.find(part) != std::string::npos; });
}

}  // namespace quorvane::gaiax::testing
