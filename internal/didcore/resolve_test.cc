/*
 * Tests DID-to-URL mapping as plain table checks, then runs fetching and resolution against a real
 * nginx over TLS. The network tests share one server, so each publishes under its own path, while
 * the cache directory, local directory and captured log belong to the single test. A test usually
 * puts a document on the server, in a local file or in the cache with a chosen age, resolves a
 * DID, and checks the source, the Resolution details and the log lines. Network failure is
 * produced by DIDs that name a closed port, by error statuses and by refused redirects. The
 * maximum cache age is set through the environment, so tests that depend on it must set it before
 * resolving.
 */
#include "internal/didcore/resolve.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cache/cache.h"
#include "platform/http/http.h"
#include "platform/text/format.h"
#include "test/nginx_harness.h"
#include "test/scoped_env.h"
#include "test/testing.h"

namespace quorvane::didcore {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::StartsWith;

TEST(DIDToURLTest, MapsTheMethodRule) {
  const struct {
    std::string_view did, want;
  } kCases[] = {
      {"did:web:host", "https://host/.well-known/did.json"},
      {"did:web:host%3A8443:user:staff1", "https://host:8443/user/staff1/did.json"},
      {"did:web:example.com:public:sales", "https://example.com/public/sales/did.json"},
      {"did:web:host:a%20b", "https://host/a%20b/did.json"},  // no percent-decoding of paths
      // The did:web method's own examples.
      {"did:web:w3c-ccg.github.io", "https://w3c-ccg.github.io/.well-known/did.json"},
      {"did:web:w3c-ccg.github.io:user:alice", "https://w3c-ccg.github.io/user/alice/did.json"},
      {"did:web:example.com%3A3000", "https://example.com:3000/.well-known/did.json"},
      {"did:web:example.com%3A65535:a_b:c-d.e", "https://example.com:65535/a_b/c-d.e/did.json"},
  };
  // ASSERT leaves the whole test at the first DID that is refused, which keeps the dereference of
  // `got` below valid. The trace names the table row in the failure output.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.did);
    auto got = DIDToURL(c.did);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// The checks run in the order method, host, port, path, so a row with several defects reports the
// first one. A lower-case "%3a" is not found as a port separator, so its "%" stays in the host
// name and gives a host error, not a port error.
TEST(DIDToURLTest, RefusesWhatWouldLeadElsewhere) {
  const struct {
    std::string_view name;
    // An owning string, because the NUL row needs an explicit length: 8 for "did:web:", 4 for
    // "host", 1 for the NUL and 5 for ".evil" make 18. A string_view built from the bare literal
    // would end at the NUL and test a valid host instead.
    std::string did;
    // Matched as a prefix. Rows with the full quoted text also pin how the DID is escaped in the
    // message; the shorter ones pin only which part was refused.
    std::string_view want;
  } kCases[] = {
      {"other method", "did:key:z6Mkabc", R"(not a did:web DID: "did:key:z6Mkabc")"},
      {"upper-case method", "DID:WEB:host", R"(not a did:web DID: "DID:WEB:host")"},
      {"empty host", "did:web:", R"(invalid did:web host in "did:web:")"},
      {"empty host with path", "did:web::x", R"(invalid did:web host in "did:web::x")"},
      {"user info", "did:web:evil.example@host", R"(invalid did:web host in "did:web:evil.example@host")"},
      {"blank", "did:web:ho st", R"(invalid did:web host in "did:web:ho st")"},
      {"slash", "did:web:host/x", R"(invalid did:web host in "did:web:host/x")"},
      {"query", "did:web:host?x", R"(invalid did:web host in "did:web:host?x")"},
      {"fragment", "did:web:host#x", R"(invalid did:web host in "did:web:host#x")"},
      {"backslash", "did:web:evil.example\\host", R"(invalid did:web host in "did:web:evil.example\\host")"},
      {"line feed", "did:web:host\nX-Evil: 1", R"(invalid did:web host in "did:web:host\nX-Evil: 1")"},
      {"NUL", std::string("did:web:host\0.evil", 18), R"(invalid did:web host in "did:web:host\x00.evil")"},
      {"tab", "did:web:ho\tst", R"(invalid did:web host in "did:web:ho\tst")"},
      {"DEL", "did:web:ho\x7fst", "invalid did:web host in"},
      {"lower-case port escape", "did:web:host%3a8443", R"(invalid did:web host in "did:web:host%3a8443")"},
      {"other escape in the host", "did:web:ho%2Fst", "invalid did:web host in"},
      {"tilde in the host", "did:web:ho~st", "invalid did:web host in"},
      {"port with a leading zero", "did:web:example.com%3A018443", "invalid did:web port in"},
      {"empty port", "did:web:example.com%3A", "invalid did:web port in"},
      {"two ports", "did:web:example.com%3A80%3A81", "invalid did:web port in"},
      {"port above 65535", "did:web:example.com%3A65536", "invalid did:web port in"},
      {"port with a sign", "did:web:example.com%3A+443", "invalid did:web port in"},
      {"query after a path", "did:web:example.com:uploads:f123?",
       R"(invalid did:web path in "did:web:example.com:uploads:f123?": a character outside the DID syntax)"},
      {"fragment in a path", "did:web:example.com:user:alice#x", "invalid did:web path in"},
      {"backslash in a path", "did:web:example.com:user\\alice", "invalid did:web path in"},
      {"blank in a path", "did:web:example.com:user:al ice", "invalid did:web path in"},
      {"slash in a path", "did:web:example.com:user/alice", "invalid did:web path in"},
      {"empty first segment", "did:web:example.com::alice",
       R"(invalid did:web path in "did:web:example.com::alice": an empty path segment)"},
      {"empty middle segment", "did:web:example.com:user::alice", "invalid did:web path in"},
      {"trailing colon", "did:web:example.com:user:", "invalid did:web path in"},
      {"dot segment", "did:web:example.com:user:.",
       R"(invalid did:web path in "did:web:example.com:user:.": a "." or ".." path segment)"},
      {"dot-dot segment", "did:web:example.com:user:..:uploads",
       R"(invalid did:web path in "did:web:example.com:user:..:uploads": a "." or ".." path segment)"},
      {"escaped dot-dot", "did:web:example.com:%2E%2e:uploads",
       R"(invalid did:web path in "did:web:example.com:%2E%2e:uploads": a "." or ".." path segment)"},
      {"escaped slash", "did:web:example.com:user%2F..%2Fuploads", "invalid did:web path in"},
      {"broken escape", "did:web:example.com:user%2", "invalid did:web path in"},
      {"escape of non-hex", "did:web:example.com:user%zz", "invalid did:web path in"},
  };
  // Some rows pass one check and fail a later one. "%3A80%3A81" splits at the first "%3A", leaving
  // "80%3A81" as the port, which is longer than five characters. "%2E%2e" is well-formed but
  // decodes to "..". "user%2" ends before its second hex digit.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = DIDToURL(c.did);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
  }
}

// A domain answer becomes the DID whose URL is the domain's own, or is refused as DIDToURL refuses it.
// Where a document is deployed, as the key tool's hints and the checks name it: nothing for what DIDToURL
// refuses.
TEST(DIDToURLTest, WhereADocumentIsDeployed) {
  const struct {
    std::string_view did, want;
  } kCases[] = {
      {"did:web:example.com", "https://example.com/.well-known/did.json"},
      {"did:web:example.com%3A8443:dept:sales", "https://example.com:8443/dept/sales/did.json"},
      {"did:web:127.0.0.1%3A9000", "https://127.0.0.1:9000/.well-known/did.json"},
      {"did:web:a.example:user:alice", "https://a.example/user/alice/did.json"},
      {"did:web:a.example:u%2Fx", ""},  // one part that would be two path segments
      {"did:web:a.example:u%41x", "https://a.example/u%41x/did.json"},  // other escapes as they stand
      {"did:web:a.example%3a80", ""},
      {"did:web:a.example:", ""},
      {"did:web:", ""},
      {"did:web::x", ""},
      {"did:key:z6MkhaXgBZDvotDkL5257faiztiGiC2QtKLGpbnnEGta2doK", ""},
      {"", ""},
      {"did:web:example.com", "https://example.com/.well-known/did.json"},
      {"did:web:example.com:user:alice", "https://example.com/user/alice/did.json"},
      {"did:web:127.0.0.1%3A8443", "https://127.0.0.1:8443/.well-known/did.json"},
      {"did:web:127.0.0.1%3A8443:public:sales", "https://127.0.0.1:8443/public/sales/did.json"},
      {"did:web:example.com:a%2Fb", ""},
      {"did:key:z6Mk", ""},
      {"did:web:user@evil.example", ""},
      {"did:web:", ""},
  };
  // The escape rows show that segments are decoded only to be judged: "u%2Fx" is refused because
  // it decodes to "u/x", while "u%41x" passes and is written to the URL undecoded.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.did);
    EXPECT_EQ(DIDToURL(c.did).value_or(""), c.want);
  }
}

// WebHost validates nothing and leaves "%3A" as written; DIDToURL relies on that to find the port.
// Text without the "did:web:" prefix is taken as a host as it stands, so a caller must check the
// method itself.
TEST(WebHostTest, TextAfterTheMethodUpToTheFirstColon) {
  EXPECT_EQ(WebHost("did:web:Acme.Example"), "Acme.Example");
  EXPECT_EQ(WebHost("did:web:acme.example:public:sales"), "acme.example");
  EXPECT_EQ(WebHost("did:web:127.0.0.1%3A8443"), "127.0.0.1%3A8443");
  EXPECT_EQ(WebHost("acme.example"), "acme.example");
}

TEST(DIDForDomainTest, APortsColonIsWrittenAndWhatLeadsElsewhereIsRefused) {
  const struct {
    std::string_view domain;
    // Doubles as the switch between the two branches of the loop: for a refused row `url` is not
    // looked at.
    std::string_view did;  // empty: refused
    std::string_view url;
  } kCases[] = {
      {"acme.example", "did:web:acme.example", "https://acme.example/.well-known/did.json"},
      {"127.0.0.1:18443", "did:web:127.0.0.1%3A18443", "https://127.0.0.1:18443/.well-known/did.json"},
      {"127.0.0.1%3A18443", "did:web:127.0.0.1%3A18443", "https://127.0.0.1:18443/.well-known/did.json"},
      {"acme.example/path", "", ""},
      {"a b.example", "", ""},
      {"acme.example#frag", "", ""},
      {"x/../../y", "", ""},
      {"", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.domain);
    auto did = DIDForDomain(c.domain);
    if (c.did.empty()) {
      ASSERT_FALSE(did.has_value()) << *did;
      // The prefix spans the wrapping message and the start of its cause, so it checks both that
      // DIDForDomain names the domain as typed and that DIDToURL's reason is kept behind it.
      EXPECT_THAT(did.error().Text(), StartsWith(text::Sprintf("invalid domain %q: invalid did:web host in ", c.domain)));
      continue;
    }
    ASSERT_TRUE(did.has_value()) << did.error().Text();
    EXPECT_EQ(*did, c.did);
    EXPECT_EQ(DIDToURL(*did).value_or(""), c.url);
  }
}

using LogLine = std::pair<std::string, std::string>;

// Builds the smallest document the tests need, with one verification method whose id is the DID
// plus "#active". Passing another DID than the one being resolved is how tests make a foreign
// document. It marshals with true where ResolveDID stores with false, so bytes from here are not
// what a refreshed snapshot is compared with.
std::string Document(std::string_view id) {
  DIDDocument doc;
  doc.id = std::string(id);
  doc.context = std::vector<std::string>{std::string(kContextDIDv1)};
  doc.verification_method = std::vector<VerificationMethod>{{.id = std::string(id) + "#active",
                                                             .type = std::string(kTypeEd25519),
                                                             .controller = std::string(id),
                                                             .public_key_multibase = "z6Mk"}};
  return MarshalDIDDocument(doc, true);
}

// One nginx for the suite; each test publishes its own paths.
class ResolveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // These answers cannot be made by publishing a file: a success status that is not 200, a
    // redirect that stays on https, and a redirect that drops to plain http on the same port.
    auto started = test::NginxServer::Start(
        {.locations = "location = /nocontent/did.json { return 204; }\n"
                      "location = /moved/did.json { return 301 /target/did.json; }\n"
                      "location = /plain/did.json { return 302 http://127.0.0.1:$server_port/target/did.json; }\n"});
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    // The static raw pointer takes over ownership from here, and TearDownTestSuite deletes it. If
    // the start failed, the assertion above has already returned and the pointer stays null.
    server_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so the tests can use `server_`
  // without checking it.
  void SetUp() override { ASSERT_NE(server_, nullptr); }

  // The server's certificate is trusted only through this CA file. `allow_address` is left empty,
  // which permits the loopback address the server is reached at.
  FetchOptions Fetch() const { return {.timeout = std::chrono::seconds(20), .ca_file = server_->CaFile()}; }
  // The logger captures `this` and appends to `log_` without a lock, so these options must not
  // outlive the fixture or be used from several threads at once.
  ResolveOptions Options() {
    return {.log = [this](std::string_view m, std::string_view l) { log_.emplace_back(m, l); },
            .fetch = Fetch(),
            .cache_dir = cache_.Path()};
  }
  // A did:web DID of a port where nothing listens: the network is "down" for it.
  static std::string DeadDID(std::string_view path = "") {
    // "%%" is the format's own escape, so the text becomes "%3A" and then the port number. The
    // port is asked for on each call; a test must keep the returned DID and reuse it, not call
    // again and expect the same one.
    std::string did = text::Sprintf("did:web:127.0.0.1%%3A%d", test::ClosedPort());
    return path.empty() ? did : did + ":" + std::string(path);
  }
  // A missing "did" directory sets the error code and yields an empty list, so a test can ask for
  // "nothing was stored" without the directory having been created. The order of the files is
  // unspecified.
  std::vector<fs::path> Snapshots() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(cache_.Path() / "did", ec), end; !ec && it != end; it.increment(ec)) {
      out.push_back(it->path());
    }
    return out;
  }

  static test::NginxServer* server_;
  // GoogleTest makes a new fixture object for each test, so the cache, the local directory and the
  // log start empty even though the server is shared.
  test::TempDir cache_;
  test::TempDir local_;
  std::vector<std::pair<std::string, std::string>> log_;
};

test::NginxServer* ResolveTest::server_ = nullptr;

// Covers both URL forms, the well-known one for the bare host and the path one. The harness
// reports where it published, and comparing that with DIDToURL makes sure the fetch below asks for
// the address the mapping would give.
TEST_F(ResolveTest, FetchesDomainAndPathDocuments) {
  for (std::string_view path : {"", "user:alice"}) {
    SCOPED_TRACE(path);
    std::string did = server_->Did(path);
    std::string url = server_->PublishDid(path, Document(did));
    auto want_url = DIDToURL(did);
    ASSERT_TRUE(want_url.has_value());
    EXPECT_EQ(*want_url, url);
    auto doc = FetchDIDDocument(url, Fetch());
    ASSERT_TRUE(doc.has_value()) << doc.error().Text();
    EXPECT_EQ(doc->id, did);
    ASSERT_EQ(Items(doc->verification_method).size(), 1u);
  }
}

TEST_F(ResolveTest, FetchRefusesBadAnswers) {
  server_->Publish("/garbage/did.json", "{ not json");
  // 2 << 20 is 2097152 bytes, twice the limit. The body is cut while it is read, and the
  // truncation check comes before any parsing.
  server_->Publish("/huge/did.json", std::string(2 << 20, '['));
  // A valid document followed by blanks past 1 MiB is cut, and refused rather than read from its start.
  server_->Publish("/padded/did.json", Document("did:web:x") + std::string(kMaxDocumentBytes, ' '));
  // The 204 row shows that only 200 counts, not the whole 2xx range. The size and parse failures
  // share one outer message, so the padded row spells out the cause to tell them apart.
  const struct {
    std::string_view name, path, want;
  } kCases[] = {
      {"404", "/absent/did.json", "HTTP 404 fetching "},
      {"204", "/nocontent/did.json", "HTTP 204 fetching "},
      {"not JSON", "/garbage/did.json", "failed to parse DID document: "},
      {"2 MiB body", "/huge/did.json", "failed to parse DID document: "},
      {"body over the limit", "/padded/did.json", "failed to parse DID document: document is larger than 1048576"},
      {"redirect to http", "/plain/did.json", "HTTP request failed: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = FetchDIDDocument(server_->Url(c.path), Fetch());
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Text(), StartsWith(c.want));
  }
  auto status = FetchDIDDocument(server_->Url("/absent/did.json"), Fetch());
  EXPECT_EQ(status.error().Text(), "HTTP 404 fetching " + server_->Url("/absent/did.json"));
  auto plain = FetchDIDDocument(server_->Url("/plain/did.json"), Fetch());
  // FailWrap adds text but keeps the typed error within reach of Find, so callers can tell a
  // refused redirect from other request failures without reading the message.
  EXPECT_NE(errors::Find<http::RedirectRefused>(plain.error()), nullptr) << plain.error().Text();
}

// The DID maps to /moved/did.json, which redirects to /target/did.json. The document carries the
// id of the DID that was asked for, because the id is compared with the DID and not with the
// address that finally answered.
TEST_F(ResolveTest, FollowsHttpsRedirects) {
  server_->Publish("/target/did.json", Document(server_->Did("moved")));
  auto got = ResolveDID(server_->Did("moved"), Options());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->document.id, server_->Did("moved"));
}

// The refused resolution must come before the allowed one. A success stores a snapshot, and with
// that in the cache the refused attempt could be answered from it instead of failing.
TEST_F(ResolveTest, AddressCheckIsAskedBeforeEveryConnection) {
  const std::string did = server_->Did("checked");
  server_->PublishDid("checked", Document(did));
  int asked = 0;
  FetchOptions refuse = Fetch();
  refuse.allow_address = [&asked](const sockaddr*, socklen_t) {
    ++asked;
    return false;
  };
  auto refused = FetchDIDDocument(server_->Url("/checked/did.json"), refuse);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(errors::Find<http::AddressNotAllowed>(refused.error()), nullptr) << refused.error().Text();
  // A lower bound only: how many addresses are tried is up to the HTTP client. The counter is
  // captured by reference and the callback is copied into `o.fetch` below, so it has to live until
  // the last use of both.
  EXPECT_GE(asked, 1);

  // Resolution then falls back as for any network failure, and finds nothing here.
  ResolveOptions o = Options();
  o.fetch = refuse;
  EXPECT_FALSE(ResolveDID(did, o).has_value());
  o.fetch.allow_address = [](const sockaddr*, socklen_t) { return true; };
  auto allowed = ResolveDID(did, o);
  ASSERT_TRUE(allowed.has_value()) << allowed.error().Text();
  EXPECT_EQ(allowed->document.id, did);
}

TEST_F(ResolveTest, NetworkAnswerRefreshesTheCache) {
  std::string did = server_->Did("net:ok");
  std::string url = server_->PublishDid("net:ok", Document(did));
  auto got = ResolveDID(did, Options());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->source, url);
  EXPECT_FALSE(got->resolution.from_cache);
  EXPECT_EQ(got->resolution.fetch_error, "");
  EXPECT_EQ(got->resolution.cache_age_text, "");
  // The exact list also proves that no fall-back line was logged on the successful path.
  EXPECT_THAT(log_, ElementsAre(Pair("Resolving DID: " + url, "info"), Pair("DID document fetched: " + url, "ok")));

  auto snaps = Snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_THAT(snaps[0].filename().native(), StartsWith(cache::SafeKey(did) + "."));
  auto cached = cache::GetAt(cache_.Path(), cache::kKindDID, did, hours(1), text::Time::Now());
  ASSERT_TRUE(cached.has_value());
  // What is stored is the parsed document marshalled again, not the bytes the server sent.
  EXPECT_EQ(cached->bytes, MarshalDIDDocument(got->document, false));
}

// ResolveDID does not fail on a differing id, so a caller that needs the document to belong to the
// DID has to compare the two itself.
TEST_F(ResolveTest, NetworkDocumentUnderAnotherIdIsReturnedButNotCached) {
  std::string did = server_->Did("net:other");
  server_->PublishDid("net:other", Document("did:web:someone.else"));
  auto got = ResolveDID(did, Options());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->document.id, "did:web:someone.else");
  EXPECT_TRUE(Snapshots().empty());
}

// With the cache empty, the local file is the only thing that can answer. A successful fall-back
// still carries `fetch_error`, so the caller can see that the network was tried and why it failed.
TEST_F(ResolveTest, FallsBackToTheLocalFile) {
  std::string did = DeadDID("user:bob");
  auto path = local_.Write("did.json", Document(did));
  ResolveOptions options = Options();
  options.local_path = path.native();
  auto got = ResolveDID(did, options);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->source, "local");
  // `from_cache` refers to snapshots only; a local file leaves it false although the log line
  // calls the file a local cache.
  EXPECT_FALSE(got->resolution.from_cache);
  EXPECT_THAT(got->resolution.fetch_error, StartsWith("HTTP request failed: "));
  ASSERT_EQ(log_.size(), 4u);
  EXPECT_EQ(log_[1], LogLine(
                         "Remote DID fetch failed (" + got->resolution.fetch_error + ")", "warn"));
  EXPECT_EQ(log_[2], LogLine("   Trying local cache...", "warn"));
  EXPECT_EQ(log_[3], LogLine("Using local DID cache: " + path.native(), "ok"));
}

TEST_F(ResolveTest, FallsBackToAFreshSnapshot) {
  test::ScopedEnv env(std::string(cache::kMaxAgeEnv), "3h");
  std::string did = DeadDID();
  // The local file names another DID, so it is passed over.
  ResolveOptions options = Options();
  options.local_path = local_.Write("did.json", Document("did:web:other")).native();
  // Backdating the snapshot by 140 minutes keeps it inside the 3h limit and shows that the text
  // drops the remainder: 2 hours 20 minutes reads "2 hours old". The age check below leaves one
  // minute for the test itself to run.
  ASSERT_TRUE(cache::PutAt(cache_.Path(), cache::kKindDID, did, Document(did),
                           text::Time::Now().Add(-minutes(140))));
  auto got = ResolveDID(did, options);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->source, "cache");
  EXPECT_EQ(got->document.id, did);
  EXPECT_TRUE(got->resolution.from_cache);
  EXPECT_GE(got->resolution.cache_age, minutes(140));
  EXPECT_LT(got->resolution.cache_age, minutes(141));
  EXPECT_EQ(got->resolution.cache_age_text, "2 hours old");
  EXPECT_FALSE(got->resolution.fetch_error.empty());
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), LogLine(
                             "Using cached DID document (2 hours old) \u2014 revocations since then are unknown",
                             "warn"));
}

TEST_F(ResolveTest, SnapshotUnderAnotherIdIsNotUsed) {
  std::string did = DeadDID();
  // Same file name (":" and "/" both become "-"), other document.
  std::string twin = did;
  // The twin is stored under its own key, but the shared file name means the lookup for `did` can
  // reach it. Only the id inside the document then shows that it belongs to another DID.
  std::ranges::replace(twin, ':', '/');
  ASSERT_EQ(cache::SafeKey(twin), cache::SafeKey(did));
  ASSERT_TRUE(cache::PutAt(cache_.Path(), cache::kKindDID, twin, Document(twin), text::Time::Now()));
  auto got = ResolveDID(did, Options());
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), StartsWith("could not resolve DID: "));
}

// In each row a matching snapshot exists and is refused for its age alone: 2h against 90m, a new
// one against 0, and 73h against the 72h that replaces an unreadable setting. The message reports
// the limit in force, so 90m appears as "1h30m0s".
TEST_F(ResolveTest, FailsWhenNothingUsableIsLeft) {
  const struct {
    std::string_view name;
    const char* max_age;
    std::chrono::nanoseconds snapshot_age;
    std::string_view age_text;
  } kCases[] = {
      {"snapshot older than 90m", "90m", hours(2), "1h30m0s"},
      {"fall-back turned off", "0", minutes(0), "0s"},
      {"unparsable age means 72h", "soon", hours(73), "72h0m0s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each row's setting ends with its iteration.
    test::ScopedEnv env(std::string(cache::kMaxAgeEnv), c.max_age);
    std::string did = DeadDID();
    ASSERT_TRUE(
        cache::PutAt(cache_.Path(), cache::kKindDID, did, Document(did), text::Time::Now().Add(-c.snapshot_age)));
    auto url = DIDToURL(did);
    auto got = ResolveDID(did, Options());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              text::Sprintf("could not resolve DID: %s\n  Remote URL tried: %s\n  No usable cached copy (none "
                            "stored, or older than %s)\n  Check your network connection and ensure the DID "
                            "document is published.",
                            did, *url, c.age_text));
    // The lines are the program's own: a terminal shows them as lines, not as "\n".
    EXPECT_EQ(errors::TerminalText(got.error()), got.error().Text());
    // The fetch failure is not chained as a cause; it travels in the Resolution found below, which
    // is where a caller has to look for it.
    EXPECT_EQ(got.error().Cause(), nullptr);
    const auto* how = errors::Find<Resolution>(got.error());
    ASSERT_NE(how, nullptr);
    EXPECT_THAT(how->fetch_error, StartsWith("HTTP request failed: "));
    EXPECT_FALSE(how->from_cache);
  }
}

TEST_F(ResolveTest, NetworkFailuresOfEveryKindFallBack) {
  // A null value stands for an unset variable, so this test runs with the default age limit.
  test::ScopedEnv env(std::string(cache::kMaxAgeEnv), nullptr);
  const struct {
    std::string_view name, did_path, want_error;
  } kCases[] = {
      {"404", "absent", "HTTP 404 fetching "},
      {"redirect to http", "plain", "HTTP request failed: "},
      {"not a document", "garbage", "failed to parse DID document: "},
  };
  // "[]" is valid JSON but not a DID document, so the failure comes from the document parser
  // rather than from broken syntax. The path is the one that the DID for "garbage" maps to.
  server_->Publish("/garbage/did.json", "[]");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string did = server_->Did(c.did_path);
    // The snapshot is stored before resolving, since the failing fetch writes nothing. Each row
    // has its own DID, so no row can be answered by another row's snapshot.
    ASSERT_TRUE(cache::PutAt(cache_.Path(), cache::kKindDID, did, Document(did), text::Time::Now()));
    auto got = ResolveDID(did, Options());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->source, "cache");
    EXPECT_EQ(got->resolution.cache_age_text, "less than a minute old");
    EXPECT_THAT(got->resolution.fetch_error, StartsWith(c.want_error));
  }
}

// The short overload has no place for a CA file or cache directory, so both are supplied through
// the environment. The default logger is empty, and each log call has to pass over it.
TEST_F(ResolveTest, ResolvesWithoutLoggerOrOptions) {
  test::TempHome home;
  test::ScopedEnv env("QUORVANE_HOME", home.Path().c_str());
  test::ScopedEnv trust("SSL_CERT_FILE", server_->CaFile().c_str());
  std::string did = server_->Did("quiet");
  server_->PublishDid("quiet", Document(did));
  auto got = ResolveDID(did);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->document.id, did);
  // The snapshot went to the home directory's cache.
  EXPECT_TRUE(cache::Get(cache::kKindDID, did, hours(1)).has_value());

  std::string dead = DeadDID();
  auto path = home.Write("did.json", Document(dead));
  auto local = ResolveDID(dead, path.native());
  ASSERT_TRUE(local.has_value()) << local.error().Text();
  EXPECT_EQ(local->source, "local");
  // Fails while the DID is mapped to a URL, before the network, the local file or the cache is
  // consulted.
  EXPECT_FALSE(ResolveDID("did:web:").has_value());
}

// Resolutions running at once each get their own outcome back: nothing is kept between them.
TEST_F(ResolveTest, ConcurrentResolutionsDoNotSeeEachOther) {
  // Set before the threads start and kept until after they are joined, because changing the
  // environment while other threads read it is a data race.
  test::ScopedEnv env(std::string(cache::kMaxAgeEnv), "72h");
  const std::string good = server_->Did("many:good");
  server_->PublishDid("many:good", Document(good));
  const std::string cached = DeadDID("many");
  ASSERT_TRUE(cache::PutAt(cache_.Path(), cache::kKindDID, cached, Document(cached),
                           text::Time::Now().Add(-minutes(5))));
  // The three DIDs have three different outcomes: network, snapshot and failure. The distinct
  // paths keep the last two apart even if both were given the same port.
  const std::string lost = DeadDID("lost");

  constexpr int kRounds = 8;
  struct Outcome {
    std::string did;
    errors::Result<Resolved> got;
  };
  // Sized up front so that the outer vector never reallocates. Each thread appends only to its own
  // inner vector, which is why no lock is needed.
  std::vector<std::vector<Outcome>> outcomes(3);
  {
    // The jthread destructors join at the end of this block, so the results are read only after
    // the last write.
    std::vector<std::jthread> threads;
    const std::string* dids[] = {&good, &cached, &lost};
    for (int t = 0; t < 3; ++t) {
      // `t` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        // Built without the fixture's Options(), whose logger would append to `log_` from three
        // threads. The cache directory is shared on purpose, so one thread stores snapshots while
        // the others look theirs up.
        ResolveOptions o{.fetch = Fetch(), .cache_dir = cache_.Path()};
        for (int i = 0; i < kRounds; ++i) {
          outcomes[t].push_back({*dids[t], ResolveDID(*dids[t], o)});
        }
      });
    }
  }
  for (const auto& o : outcomes[0]) {
    ASSERT_TRUE(o.got.has_value()) << o.got.error().Text();
    EXPECT_FALSE(o.got->resolution.from_cache);
    EXPECT_EQ(o.got->resolution.fetch_error, "");
  }
  // The text stays "5 minutes old" only while the rounds finish within a minute of storing the
  // snapshot.
  for (const auto& o : outcomes[1]) {
    ASSERT_TRUE(o.got.has_value()) << o.got.error().Text();
    EXPECT_TRUE(o.got->resolution.from_cache);
    EXPECT_EQ(o.got->resolution.cache_age_text, "5 minutes old");
  }
  for (const auto& o : outcomes[2]) {
    ASSERT_FALSE(o.got.has_value());
    const auto* how = errors::Find<Resolution>(o.got.error());
    ASSERT_NE(how, nullptr);
    EXPECT_FALSE(how->from_cache);
    // An empty age here shows that the failed resolution took nothing over from the thread that
    // was being answered from the cache.
    EXPECT_EQ(how->cache_age_text, "");
  }
}

}  // namespace
}  // namespace quorvane::didcore
