// The signing and verification endpoints as a mail add-in meets them: the built quorvane-service in a home
// with two profiles, their DID documents on two real nginx servers, timestamps from the TSA double, the
// _did records of the first server's domain in knot and the signer listed by the trust registry double.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <thread>

#include "internal/config/config.h"
#include "internal/didcore/document.h"
#include "internal/dns/didcore_checks.h"
#include "platform/files/unique_fd.h"
#include "test/profile_home.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/base64.h"
#include "platform/text/format.h"
#include "test/service_process.h"
#include "test/knot_harness.h"
#include "test/nginx_harness.h"
#include "test/testing.h"
#include "test/trust_registry_double.h"
#include "test/tsa_double.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using test::Fetch;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using test::ServiceOptions;
using test::ServiceProcess;
using ::testing::StartsWith;

constexpr std::string_view kDocument = "Quarterly figures: revenue up, costs down.\n";
// The sign requests and the displayed headers share these texts, so a row that means "unchanged"
// really shows what was signed.
constexpr std::string_view kSubject = "Q3 figures";
constexpr std::string_view kTo = "bob@example.org, carol@example.org";
constexpr std::string_view kCc = "dave@example.org";

json::Value Str(std::string_view s) { return json::Value::String(std::string(s)); }
json::Value Obj(json::Value::Object members) { return json::Value::MakeObject(std::move(members)); }

std::string B64(std::string_view bytes) { return text::Base64Encode(bytes); }
// Text that is not base64 is reported as a failure and gives an empty string, so the caller's
// comparison goes on without touching a missing value.
std::string Unbase64(std::string_view text) {
  auto got = text::Base64Decode(text);
  EXPECT_TRUE(got.has_value());
  return got ? std::string(got->begin(), got->end()) : "";
}

// Names come in the order the reply has them, so a check with ElementsAre pins both the set of
// members and their order; a member added to such a reply fails it.
std::vector<std::string> Keys(const json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.members()) {
    out.push_back(k);
  }
  return out;
}

// A file that cannot be opened reads as empty text, not as an error. The search for an uploaded
// document further down relies on it while the file does not exist yet.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything the tests run against, started once: the servers take a while.
struct World {
  // Members are destroyed in reverse order: the service goes first, then the servers it talks to,
  // and the folders last. Keep the folders at the top, or a running process would lose its files.
  test::TempDir files;
  test::TempHome home;
  std::unique_ptr<test::NginxServer> a;  // acme's DID; exempt from the public-address rule
  std::unique_ptr<test::NginxServer> b;  // beta's DID; not exempt
  std::unique_ptr<test::TsaDouble> tsa;
  std::unique_ptr<test::TrustRegistryDouble> registry;
  std::unique_ptr<test::KnotServer> knot;
  test::ProfileKeys acme;
  test::ProfileKeys beta;
  fs::path ca_bundle;
  std::unique_ptr<ServiceProcess> service;
  std::string token;
};
// Stays null until the service is up and its token is read. A setup that stops early therefore
// shows as null, and SetUp turns that into a failure of each test instead of a crash.
World* world = nullptr;

class PluginTest : public ::testing::Test {
 protected:
  // The order follows what each part needs: server ports go into the DIDs, the DIDs into the
  // profiles and configuration, a profile's key into the DNS records. The service starts last,
  // when its configuration, CA bundle and resolver address exist. A failed ASSERT leaves this
  // function only, with `world` still null.
  static void SetUpTestSuite() {
    auto w = std::make_unique<World>();
    // The second server starts first because the redirect rule of the first one has to name its
    // port.
    auto b = test::NginxServer::Start();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    w->b = std::move(*b);
    const std::string b_port = std::to_string(w->b->Port());
    // Two redirects for the fetch tests, one to a good document on the same server and one to the
    // other server. Both targets exist, so following either would change the answer that is
    // expected.
    auto a = test::NginxServer::Start({.locations = "location = /moved/did.json { return 301 /.well-known/did.json; }\n"
                                                    "location = /away/did.json { return 302 https://127.0.0.1:" +
                                                    b_port + "/.well-known/did.json; }\n"});
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    w->a = std::move(*a);
    auto tsa = test::TsaDouble::Start();
    ASSERT_TRUE(tsa.has_value()) << tsa.error().Text();
    w->tsa = std::move(*tsa);
    auto registry = test::TrustRegistryDouble::Start();
    ASSERT_TRUE(registry.has_value()) << registry.error().Text();
    w->registry = std::move(*registry);

    // The DID contains the server's port, which is known only once the server runs.
    auto acme = test::WriteProfile(w->home.Path(), {.name = "acme", .did = w->a->Did()});
    auto beta = test::WriteProfile(w->home.Path(), {.name = "beta", .did = w->b->Did()});
    ASSERT_TRUE(acme.has_value() && beta.has_value());
    w->acme = *acme;
    w->beta = *beta;
    config::Config cfg =
        test::ConfigOf({w->acme, w->beta}, "acme", {.authorities = {{w->tsa->Endpoint(), w->tsa->Did(), false}}});
    cfg.trust_registries = {{.did = w->registry->Did(), .name = "Test Registry", .endpoint = w->registry->Url()}};
    ASSERT_TRUE(config::Save(cfg, w->home.Path() / "config.json").has_value());
    // Kept in a variable because the same text is published, parsed for the DNS record and signed
    // below; building it again could give other bytes than the signature covers.
    const std::string a_doc = test::DocumentText(w->a->Did(), {w->acme});
    w->a->PublishDid("", a_doc);
    w->b->PublishDid("", test::DocumentText(w->b->Did(), {w->beta}));
    w->registry->SetEntity(w->a->Did());

    // The records of the first server's domain, "127.0.0.1%3A<port>" (knot spells "%" escaped).
    auto parsed = didcore::ParseDIDDocument(a_doc);
    ASSERT_TRUE(parsed.has_value());
    // The key in the TLSA record is taken from the parsed document itself, so DNS and the document
    // agree. That agreement is what the CORROBORATED binding in the round trip rests on.
    auto key_hex = dns::ActiveKeyDERHex(*parsed);
    ASSERT_TRUE(key_hex.has_value());
    const std::string port = std::to_string(w->a->Port());
    auto knot = test::KnotServer::Start(
        {{"127.0.0.1\\%3a" + port,
          {"_did IN URI 1 0 \"did:web:127.0.0.1\\%3A" + port + "\"", "_did IN TLSA 3 1 0 " + *key_hex}}});
    ASSERT_TRUE(knot.has_value()) << knot.error();
    w->knot = std::move(*knot);

    // The service gets one certificate file, so the CAs of both web servers, the TSA double and
    // the registry double are joined. The line break keeps one certificate's end apart from the
    // next one's beginning.
    std::string bundle;
    for (const fs::path& ca : {w->a->CaFile(), w->b->CaFile(), fs::path(w->tsa->CaFile()), w->registry->CaFile()}) {
      bundle += ReadFile(ca) + "\n";
    }
    w->ca_bundle = w->files.Write("ca-bundle.pem", bundle);
    w->service = ServiceProcess::Start(w->home, {.env = ServiceEnv(*w, {"127.0.0.1:" + port})});
    ASSERT_TRUE(w->service->Running());
    // Read after Running has succeeded, since the token file is written by the service itself.
    w->token = w->home.Read("session-token");
    // Has to come before the signing below: SignOne goes through Call, which takes both the
    // service and the default token from `world`.
    world = w.release();

    // Published beside the documents as the setup program would: each did.json with its sidecar, signed
    // here through the service itself. "copy" is beta's document and sidecar served from acme's server;
    // "alt" names acme's server but is signed by beta.
    world->a->Publish("/.well-known/did.json.vrfy", SignOne("did.json", a_doc, {}).bytes);
    // Read back from the server's folder, so the bytes signed are exactly the bytes it serves.
    const std::string beta_doc = ReadFile(world->b->DocRoot() / ".well-known" / "did.json");
    // The sender's address selects beta's profile for the signature; the request above gives no
    // address and is signed by the active profile, acme.
    const std::string beta_sidecar =
        SignOne("did.json", beta_doc, {{"source_email", "Beta <BETA@Example.test>"}}).bytes;
    world->a->Publish("/copy/did.json", beta_doc);
    world->a->Publish("/copy/did.json.vrfy", beta_sidecar);
    // The id names a path on acme's server, so the document fits the place it is served from. Only
    // its signer is wrong, which keeps this case apart from "copy".
    const std::string alt_doc =
        R"({"@context":["https://www.w3.org/ns/did/v1"],"id":")" + world->a->Did("alt") + "\"}\n";
    world->a->PublishDid("alt", alt_doc);
    world->a->Publish("/alt/did.json.vrfy",
                      SignOne("did.json", alt_doc, {{"source_email", "beta@example.test"}}).bytes);
  }
  static void TearDownTestSuite() {
    // The service is stopped here and not left to its destructor, because its exit status and its
    // error output can be checked only this way. The null checks cover a setup that did not
    // finish.
    if (world != nullptr && world->service) {
      ExpectCleanStop(*world->service);
    }
    delete world;
    world = nullptr;
  }
  // A service stops with status 0 and has reported nothing on the way (a sanitizer build reports there).
  static void ExpectCleanStop(ServiceProcess& service) {
    EXPECT_EQ(service.Stop(SIGTERM), 0);
    EXPECT_THAT(service.Stderr(), Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(service.Stderr(), Not(HasSubstr("runtime error")));
  }
  void SetUp() override { ASSERT_NE(world, nullptr); }
  // No request leaves a file of its own in the temporary directory.
  void TearDown() override {
    // The search is for the lower-case prefix "quorvane-" of request folders. The staging folder
    // "Quorvane-<uid>" starts with a capital, so it does not match and may stay between tests.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(world->home.UserHome())) {
      if (e.path().filename().native().starts_with("quorvane-")) {
        left.push_back(e.path().filename().native());
      }
    }
    EXPECT_THAT(left, ElementsAre());
  }

  // Takes the world as a parameter because setup calls it while the global pointer is still null.
  static std::vector<std::string> ServiceEnv(const World& w, const std::vector<std::string>& exempt) {
    std::string peers;
    for (const std::string& p : exempt) {
      peers += (peers.empty() ? "" : ",") + p;
    }
    return {"SSL_CERT_FILE=" + w.ca_bundle.native(),
            "SSL_CERT_DIR",
            "QUORVANE_ENV",
            "QUORVANE_CACHE_MAX_AGE",
            "QUORVANE_DNS_RESOLVER=" + w.knot->Address(),
            peers.empty() ? "QUORVANE_FETCH_ALLOW_PEERS" : "QUORVANE_FETCH_ALLOW_PEERS=" + peers};
  }

  // The default token is looked up at each call and belongs to the shared service. Pass an empty
  // text to send no Authorization header, as the tests do for GET and for services of their own.
  static http::Response Call(const ServiceProcess& service, const std::string& method, const std::string& path,
                             const std::string& body = "", const std::string& token = world->token) {
    http::Headers h;
    if (!token.empty()) {
      h.push_back({"Authorization", "Bearer " + token});
    }
    if (!body.empty()) {
      h.push_back({"Content-Type", "application/json"});
    }
    auto res = Fetch(service, method, service.ApiUrl(path), h, body);
    // A request that got no reply is reported here and returns an empty response, so the caller's
    // own checks fail instead of reading a missing value.
    EXPECT_TRUE(res.has_value()) << res.error().Text();
    return res ? *res : http::Response{};
  }
  static http::Response Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(*world->service, method, path, body);
  }
  static json::Value Reply(const http::Response& res) {
    auto v = json::Parse(res.body);
    // A reply that is not JSON is shown in full; the caller then gets a default value instead of a
    // missing one.
    EXPECT_TRUE(v.has_value()) << res.body;
    return v ? *v : json::Value();
  }

  struct Signed {
    json::Value entry;
    std::string bytes;  // the sidecar as the reply carries it
  };
  // Signs one file and expects one entry back. On any other count it records a failure and returns
  // empty bytes, which callers can test. A name that already ends in ".vrfy" cannot be used here,
  // because the service skips such uploads.
  static Signed SignOne(std::string_view filename, std::string_view content,
                        std::vector<std::pair<std::string, std::string>> metadata) {
    json::Value::Object meta;
    for (auto& [k, v] : metadata) {
      meta.emplace_back(k, Str(v));
    }
    const json::Value body =
        Obj({{"files", json::Value::MakeArray({Obj({{"filename", Str(filename)}, {"content", Str(B64(content))}})})},
             {"metadata", Obj(std::move(meta))}});
    const http::Response res = Call("POST", "/sign", json::WriteCompact(body));
    EXPECT_EQ(res.status, 200) << res.body;
    const json::Value reply = Reply(res);
    const json::Value* files = reply.Find("signed_files");
    if (files == nullptr || !files->is_array() || files->items().size() != 1) {
      ADD_FAILURE() << res.body;
      return {};
    }
    return {files->items()[0], Unbase64(files->items()[0].StringAt("content"))};
  }
  static json::Value Metadata() {
    return Obj({{"source_email", Str("acme@example.test")},
                {"subject", Str(kSubject)},
                {"to_recipients", Str(kTo)},
                {"cc_recipients", Str(kCc)}});
  }

  // AttachmentRequest carries the sidecar's bytes as they are, the way an add-in embeds the file it read.
  static std::string AttachmentRequest(std::string_view filename, std::string_view document, std::string_view sidecar) {
    // The sidecar is spliced in as text and not parsed and written again, so it has to be a
    // complete JSON value. The filename goes through the writer, which escapes quotes and the
    // like.
    return R"({"filename":)" + json::WriteCompact(Str(filename)) + R"(,"file_content":")" + B64(document) +
           R"(","signature":)" + std::string(sidecar) + "}";
  }
  // A header that is left out of `shown` is not sent at all, and it is then not compared: the row
  // "recipient added" gives no subject and expects a mismatch in "to" alone.
  static std::string EmailRequest(std::string_view sidecar, std::vector<std::pair<std::string, json::Value>> shown) {
    std::string out = R"({"signature":)" + std::string(sidecar);
    for (auto& [k, v] : shown) {
      out += "," + json::WriteCompact(Str(k)) + ":" + json::WriteCompact(v);
    }
    return out + "}";
  }
};

TEST_F(PluginTest, MailAddInRoundTrip) {
  // 1. Sign the attachment for the sender; its sidecar comes back inline and as a download.
  const std::string name = "Q3 report (final) #2.pdf";
  // The name has blanks, brackets and a "#", which would cut a URL short if it were not escaped;
  // the download below works only if the service escapes what it returns.
  const json::Value sign_body =
      Obj({{"files", json::Value::MakeArray({Obj({{"filename", Str(name)}, {"content", Str(B64(kDocument))}})})},
           {"metadata", Metadata()}});
  const http::Response signed_res = Call("POST", "/sign", json::WriteCompact(sign_body));
  ASSERT_EQ(signed_res.status, 200) << signed_res.body;
  const json::Value signed_reply = Reply(signed_res);
  // An exact list, so a new member in the reply fails here and has to be added on purpose.
  EXPECT_THAT(Keys(signed_reply), ElementsAre("signed_files", "success"));
  ASSERT_EQ(signed_reply.Find("signed_files")->items().size(), 1u);
  const json::Value& entry = signed_reply.Find("signed_files")->items()[0];
  EXPECT_THAT(Keys(entry), ElementsAre("content", "filename", "timestamp", "timestamp_authority", "url"));
  EXPECT_EQ(entry.StringAt("filename"), name + ".vrfy");
  EXPECT_EQ(entry.StringAt("timestamp_authority"), world->tsa->Did() + "#" + world->tsa->KeyFragment());
  // Each %% prints one percent sign: "%%20%%232" becomes "%20%232", that is a blank, "#" and "2".
  const std::string url = text::Sprintf("https://localhost:%d/signed/Q3%%20report%%20%%28final%%29%%20%%232.pdf.vrfy",
                                        world->service->StaticPort());
  EXPECT_EQ(entry.StringAt("url"), url);
  const std::string sidecar = Unbase64(entry.StringAt("content"));

  // 2. Download it as the add-in would; the bytes are those returned inline, and those staged.
  auto downloaded = Fetch(*world->service, "GET", url);
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().Text();
  EXPECT_EQ(downloaded->status, 200);
  EXPECT_EQ(downloaded->body, sidecar);
  EXPECT_EQ(
      ReadFile(world->home.UserHome() / ("Quorvane-" + std::to_string(::geteuid())) / "signed" / (name + ".vrfy")),
      sidecar);

  // 3. Verify it as an attachment: valid, corroborated in DNS, trusted by the registry.
  const http::Response valid = Call("POST", "/verify-attachment", AttachmentRequest(name, kDocument, downloaded->body));
  ASSERT_EQ(valid.status, 200);
  const json::Value ok = Reply(valid);
  EXPECT_TRUE(ok.Find("verified")->bool_value()) << valid.body;
  EXPECT_EQ(ok.StringAt("authenticity"), "AUTHENTIC");
  EXPECT_EQ(ok.StringAt("binding"), "CORROBORATED");
  EXPECT_EQ(ok.StringAt("trust"), "TRUSTED");
  EXPECT_EQ(ok.StringAt("badge"), "trusted");
  EXPECT_EQ(ok.StringAt("colour"), "green");
  EXPECT_EQ(ok.StringAt("trust_anchor"), "Test Registry");
  EXPECT_EQ(ok.StringAt("filename"), name);
  EXPECT_EQ(ok.Find("metadata")->StringAt("sourceEmail"), "acme@example.test");
  EXPECT_EQ(ok.Find("metadata")->StringAt("subject"), kSubject);
  // The signer's host is 127.0.0.1%3A<port>, not the mail domain example.test.
  EXPECT_TRUE(ok.Find("did_domain_mismatch")->bool_value());
  // Unlike the checks by exact list, this one allows further members: those named have to be
  // present, others may be.
  EXPECT_THAT(Keys(ok), IsSupersetOf({"authenticity", "badge", "binding", "colour", "did_domain_mismatch",
                                      "explanation", "filename", "headline", "metadata", "trust", "trust_anchor",
                                      "trust_path_type", "verified"}));
  EXPECT_EQ(ok.Find("error"), nullptr);

  // 4. The same sidecar with a changed attachment: a finished verification, invalid, without verdict keys.
  std::string tampered(kDocument);
  // Changes "Q" to "q", one byte with the length kept, so the difference shows in the content
  // alone.
  tampered[0] = 'q';
  const http::Response bad = Call("POST", "/verify-attachment", AttachmentRequest(name, tampered, sidecar));
  EXPECT_EQ(bad.status, 200);
  const json::Value invalid = Reply(bad);
  // The exact list proves that a failed verification carries no authenticity, trust, badge or
  // colour that a client could show by mistake.
  EXPECT_THAT(Keys(invalid), ElementsAre("did_domain_mismatch", "filename", "metadata", "reason", "verified"));
  EXPECT_FALSE(invalid.Find("verified")->bool_value());
  EXPECT_EQ(invalid.StringAt("reason"), "document_changed");

  // 5. Verify the e-mail that carried it, as displayed.
  const struct {
    std::string_view name;
    // The headers as a mail program displays them. "as signed" differs from the signed text in
    // letter case, blanks and the order of recipients, and must still count as the same.
    std::vector<std::pair<std::string, json::Value>> shown;
    bool verified;
    // Set for the row whose sender differs. That row loses `verified` altogether, while a changed
    // subject or recipient keeps it and lowers the verdict to INCONSISTENT.
    bool spoofed;
    std::string_view authenticity;  // empty: no verdict keys
    std::string_view explanation_has;
    std::vector<std::string> mismatched;
  } kCases[] = {
      {"as signed",
       {{"email_from", Str("Acme Corp <ACME@example.test>")},
        {"email_subject", Str(" Q3 figures ")},
        {"email_to", Str("Carol <carol@example.org>, BOB@example.org")},
        {"email_cc", Str("dave@example.org")},
        {"email_body", Str("see attached")}},
       true,
       false,
       "AUTHENTIC",
       "",
       {}},
      {"spoofed sender",
       {{"email_from", Str("Acme Corp <acme@example.test.evil>")}, {"email_subject", Str(kSubject)}},
       false,
       true,
       "",
       "",
       {}},
      {"subject changed",
       {{"email_from", Str("acme@example.test")}, {"email_subject", Str("Q3 figures (corrected)")}},
       true,
       false,
       "INCONSISTENT",
       "but the subject changed after this email was signed",
       {"subject"}},
      {"recipient added",
       {{"email_from", Str("acme@example.test")},
        {"email_to", Str("bob@example.org, carol@example.org, eve@example.org")}},
       true,
       false,
       "INCONSISTENT",
       "but the To recipients changed",
       {"to"}},
      {"subject and recipient changed",
       {{"email_subject", Str("Re: Q3")}, {"email_to", Str("eve@example.org")}, {"email_cc", json::Value()}},
       true,
       false,
       "INCONSISTENT",
       "but the To recipients and the subject changed",
       {"subject", "to"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // All rows send the same untouched sidecar, so a difference between the answers comes from the
    // displayed headers and not from the signature.
    const http::Response res = Call("POST", "/verify-email", EmailRequest(sidecar, c.shown));
    ASSERT_EQ(res.status, 200);
    const json::Value r = Reply(res);
    EXPECT_EQ(r.Find("verified")->bool_value(), c.verified) << res.body;
    EXPECT_EQ(r.Find("spoofing_detected")->bool_value(), c.spoofed);
    EXPECT_EQ(r.Find("error"), nullptr) << res.body;
    // An empty column marks the spoofed row: its reply has no verdict to compare, so the exact
    // list of members is checked and the rest of the loop is skipped.
    if (c.authenticity.empty()) {
      EXPECT_THAT(Keys(r), ElementsAre("compared_headers", "did_domain_mismatch", "header_mismatches", "metadata",
                                       "spoofing_detected", "verified"));
      continue;
    }
    EXPECT_EQ(r.StringAt("authenticity"), c.authenticity);
    EXPECT_THAT(r.StringAt("explanation"), HasSubstr(c.explanation_has));
    std::vector<std::string> fields;
    // The member is not required to be an array when nothing differs; `fields` then stays empty,
    // which is what such a row expects.
    if (const json::Value* ms = r.Find("header_mismatches"); ms->is_array()) {
      for (const json::Value& m : ms->items()) {
        fields.emplace_back(m.StringAt("field"));
      }
    }
    EXPECT_EQ(fields, c.mismatched);
    if (c.mismatched.empty()) {
      EXPECT_EQ(r.StringAt("badge"), "trusted");
      // The order is that of the comparison, from, subject, to, cc, and not the alphabetical one
      // of the reply's members.
      EXPECT_EQ(json::WriteCompact(*r.Find("compared_headers")), R"(["from","subject","to","cc"])");
    } else {
      EXPECT_EQ(r.StringAt("badge"), "inconsistent");
      EXPECT_EQ(r.StringAt("headline"), "Modified after signing");
      // A changed header lowers the authenticity and the badge, but not the trust in the signer:
      // the signature is still that of a listed DID.
      EXPECT_EQ(r.StringAt("trust"), "TRUSTED");
    }
  }
  // A sidecar edited after signing: the verification runs and says why it fails.
  std::string edited = sidecar;
  // "Q3 figures" and "Q4 figures" have the same length and both fit in a JSON string, so the
  // sidecar still parses and fails at the signature. The subject has to occur in it: replace
  // throws when find gives npos.
  edited.replace(edited.find(kSubject), kSubject.size(), "Q4 figures");
  // Sends no displayed headers, so a header mismatch cannot be the cause of the failure.
  const json::Value forged = Reply(Call("POST", "/verify-email", EmailRequest(edited, {})));
  EXPECT_FALSE(forged.Find("verified")->bool_value());
  EXPECT_THAT(std::string(forged.StringAt("error")), StartsWith("Signature invalid: "));
  EXPECT_EQ(forged.Find("badge"), nullptr);

  // 6. Verify the sender's published DID, by GET without a token and by POST.
  const std::string origin = world->a->Origin();
  // The two rounds also differ in the address: POST sends the origin with a slash at the end, GET
  // without one. Both have to lead to the same /.well-known/did.json.
  for (const bool post : {false, true}) {
    SCOPED_TRACE(post ? "POST" : "GET");
    const http::Response res = post ? Call("POST", "/verify-did", json::WriteCompact(Obj({{"url", Str(origin + "/")}})))
                                    : Call(*world->service, "GET", "/verify-did?url=" + origin, "", "");
    ASSERT_EQ(res.status, 200) << res.body;
    const json::Value r = Reply(res);
    EXPECT_TRUE(r.Find("verified")->bool_value()) << res.body;
    EXPECT_EQ(r.StringAt("reason"), "ok");
    EXPECT_EQ(r.StringAt("did"), world->a->Did());
    // The domain is shown with a plain colon, while the DID spells the same colon as %3A.
    EXPECT_EQ(r.StringAt("domain"), "127.0.0.1:" + std::to_string(world->a->Port()));
    EXPECT_EQ(r.StringAt("did_url"), origin + "/.well-known/did.json");
    EXPECT_EQ(r.StringAt("badge"), "trusted");
    // Here the DID is compared with the host the document came from, and they agree. In the mail
    // steps the same signer was compared with example.test and did not.
    EXPECT_FALSE(r.Find("did_domain_mismatch")->bool_value());
    EXPECT_EQ(
        json::WriteCompact(*r.Find("details")),
        R"({"did_resolved":true,"dns_tlsa_valid":true,"dns_uri_valid":true,"document_integrity":true,)"
        R"("manifest_integrity":true,"pq_verified":false,"signature_valid":true,"trust_registry_authorized":true})");
  }
  // A host on this machine that the test did not exempt is refused before anything is fetched.
  const http::Response refused = Call(*world->service, "GET", "/verify-did?url=" + world->b->Origin(), "", "");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"URL validation failed: URL resolves to non-public IP: 127.0.0.1\"}\n");
  // A document copied from another DID's site fails the domain check, though its signature is good.
  const json::Value copied =
      Reply(Call(*world->service, "GET", "/verify-did?url=" + world->a->Url("/copy/did.json"), "", ""));
  // The document and its sidecar are beta's and unchanged, so what fails is the place: beta's DID
  // does not name acme's server.
  EXPECT_FALSE(copied.Find("verified")->bool_value());
  EXPECT_EQ(copied.StringAt("reason"), "verification_failed");
  EXPECT_TRUE(copied.Find("did_domain_mismatch")->bool_value());
  EXPECT_EQ(copied.StringAt("did"), world->b->Did());
  EXPECT_EQ(copied.Find("badge"), nullptr);
}

// Status 400 means that the address was refused before a request went out; 200 means that the
// check ran to an end and gives its reason. The rows cover both, and a redirect counts as having
// found no document.
TEST_F(PluginTest, VerifyDIDFetchesOnlyWhereItWasToldAndMayGo) {
  const struct {
    std::string name;
    std::string url;
    int status;
    // Compared with the reply's "error" when the row expects 400, and with its "reason" otherwise.
    std::string reason_or_error;
  } kCases[] = {
      {"localhost on another port", text::Sprintf("https://localhost:%d", world->b->Port()), 400,
       "URL validation failed: URL resolves to non-public IP: 127.0.0.1"},
      {"private literal", "https://10.20.30.40/", 400,
       "URL validation failed: URL resolves to non-public IP: 10.20.30.40"},
      {"192.168", "https://192.168.1.1", 400, "URL validation failed: URL resolves to non-public IP: 192.168.1.1"},
      {"IPv4-mapped loopback", "https://[::ffff:127.0.0.1]:" + std::to_string(world->b->Port()), 400,
       "URL validation failed: URL resolves to non-public IP: ::ffff:127.0.0.1"},
      {"unspecified", "https://0.0.0.0:" + std::to_string(world->a->Port()), 400,
       "URL validation failed: URL resolves to non-public IP: 0.0.0.0"},
      {"ftp", "ftp://example.com/did.json", 400, "URL validation failed: unsupported scheme: ftp"},
      // Redirects are never followed: neither on the same server nor to another one.
      {"redirect on the server", world->a->Url("/moved/did.json"), 200, "no_did_doc"},
      {"redirect to another server", world->a->Url("/away/did.json"), 200, "no_did_doc"},
      {"no document", world->a->Url("/absent/did.json"), 200, "no_did_doc"},
      {"document without sidecar", world->a->Url("/lonely/did.json"), 200, "no_vrfy"},
      // The sidecar names a signer whose server is not exempt: the verifier's own fetch is refused too.
      {"signer on a refused host", world->a->Url("/alt/did.json"), 200, "verification_failed"},
  };
  // Published without a sidecar, for the row "document without sidecar". Doing it after the table
  // is in time, as the addresses are not fetched before the loop runs.
  world->a->PublishDid("lonely", R"({"id":")" + world->a->Did("lonely") + "\"}");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const http::Response res = Call("POST", "/verify-did", json::WriteCompact(Obj({{"url", Str(c.url)}})));
    EXPECT_EQ(res.status, c.status) << res.body;
    const json::Value r = Reply(res);
    if (c.status == 400) {
      EXPECT_EQ(r.StringAt("error"), c.reason_or_error);
    } else {
      EXPECT_EQ(r.StringAt("reason"), c.reason_or_error) << res.body;
      EXPECT_FALSE(r.Find("verified")->bool_value());
      EXPECT_EQ(r.Find("badge"), nullptr);
      // The document was read before its sidecar was missed, so the reply can still name the DID
      // it claims.
      if (c.reason_or_error == "no_vrfy") {
        EXPECT_EQ(r.StringAt("did"), world->a->Did("lonely"));
      }
    }
  }
  // The document of "alt" again, at another path and without a sidecar. The answer is
  // verification_failed and not no_vrfy, so the id is compared with the address before a missing
  // sidecar counts.
  world->a->Publish("/bare/did.json", ReadFile(world->a->DocRoot() / "alt" / "did.json"));
  const json::Value bare =
      Reply(Call("POST", "/verify-did", json::WriteCompact(Obj({{"url", Str(world->a->Url("/bare/did.json"))}}))));
  EXPECT_EQ(bare.StringAt("reason"), "verification_failed");  // its id names /alt, not /bare
  EXPECT_TRUE(bare.Find("did_domain_mismatch")->bool_value());

  // By default nothing on this machine is reachable, not even the peer exempted above.
  test::TempHome plain;
  // Certificates and resolver are those of the shared service; the empty list of exempt peers is
  // the one difference, so the refusal below comes from the default rule.
  auto strict = ServiceProcess::Start(plain, {.env = ServiceEnv(*world, {})});
  ASSERT_TRUE(strict->Running());
  // Sent without a token: the default one belongs to the shared service, and a GET does not need
  // any.
  const http::Response own = Call(*strict, "GET", "/verify-did?url=" + world->a->Origin(), "", "");
  EXPECT_EQ(own.status, 400);
  EXPECT_EQ(Reply(own).StringAt("error"), "URL validation failed: URL resolves to non-public IP: 127.0.0.1");

  // With both servers exempt, the signer of "alt" is reached and its signature verifies; being another
  // identity's, it does not verify the document.
  test::TempHome both;
  // The shared service stops at the signer's refused host for this document. With both ports
  // exempt the fetch succeeds, and the check gets as far as comparing the signer with the
  // document's DID.
  auto relaxed =
      ServiceProcess::Start(both, {.env = ServiceEnv(*world, {"127.0.0.1:" + std::to_string(world->a->Port()),
                                                              "127.0.0.1:" + std::to_string(world->b->Port())})});
  ASSERT_TRUE(relaxed->Running());
  const json::Value alt = Reply(Call(*relaxed, "GET", "/verify-did?url=" + world->a->Url("/alt/did.json"), "", ""));
  EXPECT_FALSE(alt.Find("verified")->bool_value()) << json::WriteCompact(alt);
  EXPECT_EQ(alt.StringAt("reason"), "verification_failed");
  // The whole sentence is compared, which tells this failure from the refused fetch: both have the
  // reason verification_failed.
  EXPECT_EQ(alt.StringAt("error"), "Verification failed: the sidecar is signed by " + world->b->Did() + ", not by " +
                                       world->a->Did("alt") + ", the DID of the document");
  // Both extra services are held to the same clean stop as the shared one, before their homes go
  // out of scope.
  ExpectCleanStop(*strict);
  ExpectCleanStop(*relaxed);
}

TEST_F(PluginTest, BadInputGetsTheRoutesOwnAnswer) {
  // A genuine sidecar, so that the row with "%%%" as content can fail at the base64 and at nothing
  // before it.
  const std::string sidecar = SignOne("a.txt", "abc", {}).bytes;
  // Valid JSON of 10 MiB plus the 10 bytes around the padding. It is refused for its size, yet the
  // answer is the same "Invalid JSON"; the e-mail row does this with 1 MiB.
  const std::string ten_mib_over = "{\"pad\":\"" + std::string((std::size_t{10} << 20), 'p') + "\"}";
  const struct {
    std::string name;
    std::string path;
    std::string body;
    int status;
    std::string error;  // the reply's "error"; "*" for a prefix check of `prefix`
    // Stands last and has a default, so a row that compares the whole error can leave it out.
    std::string prefix = "";
  } kCases[] = {
      {"sign: not JSON", "/sign", "files=a.txt", 400, "Invalid JSON"},
      {"sign: not an object", "/sign", "[1,2]", 400, "Invalid JSON"},
      {"sign: files of the wrong type", "/sign", R"({"files":"a.txt"})", 400, "Invalid JSON"},
      {"sign: content of the wrong type", "/sign", R"({"files":[{"filename":"a","content":5}]})", 400, "Invalid JSON"},
      {"sign: metadata values must be texts", "/sign",
       R"({"files":[{"filename":"a","content":""}],"metadata":{"subject":1}})", 400, "Invalid JSON"},
      {"sign: no files", "/sign", R"({"metadata":{}})", 400, "No files provided"},
      {"sign: empty files", "/sign", R"({"files":[]})", 400, "No files provided"},
      {"sign: not base64", "/sign",
       R"({"files":[{"filename":"a.txt","content":"YWJj"},{"filename":"b.txt","content":"no*base64"}]})", 400,
       "Invalid base64 for b.txt"},
      {"sign: base64 without padding", "/sign", R"({"files":[{"filename":"c.txt","content":"YWI"}]})", 400,
       "Invalid base64 for c.txt"},
      {"sign: over 10 MiB", "/sign", ten_mib_over, 400, "Invalid JSON"},
      {"attachment: not JSON", "/verify-attachment", "{\"filename\":", 400, "Invalid JSON"},
      {"attachment: signature of the wrong type", "/verify-attachment", R"({"signature":"{}"})", 400, "Invalid JSON"},
      {"attachment: audit of the wrong type", "/verify-attachment", R"({"audit":"yes"})", 400, "Invalid JSON"},
      {"attachment: over 10 MiB", "/verify-attachment", ten_mib_over, 400, "Invalid JSON"},
      {"attachment: not base64", "/verify-attachment",
       R"({"filename":"a.txt","file_content":"%%%","signature":)" + sidecar + "}", 200, "Invalid base64 file content"},
      {"attachment: no signature", "/verify-attachment", R"({"filename":"a.txt","file_content":"YWJj"})", 200, "*",
       "Verification failed: failed to parse .vrfy file"},
      {"attachment: a sidecar that is not one", "/verify-attachment",
       R"({"filename":"a.txt","file_content":"YWJj","signature":{"payload":{"did":7},"notice":[]}})", 200, "*",
       "Verification failed: failed to parse .vrfy file"},
      {"email: not JSON", "/verify-email", "nope", 400, "Invalid JSON"},
      {"email: subject of the wrong type", "/verify-email", R"({"email_subject":7})", 400, "Invalid JSON"},
      {"email: over 1 MiB", "/verify-email", "{\"pad\":\"" + std::string(std::size_t{1} << 20, 'p') + "\"}", 400,
       "Invalid JSON"},
      {"email: a sidecar that is not one", "/verify-email",
       R"({"signature":{"payload":{"did":")" + world->a->Did() + R"("},"proof":5}})", 200, "*",
       "Verification failed: failed to parse .vrfy bytes"},
      {"did: no url", "/verify-did", "{}", 400, "Missing url parameter"},
      {"did: body not JSON", "/verify-did", "url=https://example.com", 400, "Missing url parameter"},
      {"did: url of the wrong type", "/verify-did", R"({"url":["https://example.com"]})", 400, "Missing url parameter"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const http::Response res = Call("POST", c.path, c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    const json::Value r = Reply(res);
    if (c.error == "*") {
      EXPECT_THAT(std::string(r.StringAt("error")), StartsWith(c.prefix)) << res.body;
    } else {
      EXPECT_EQ(r.StringAt("error"), c.error) << res.body;
    }
    // A 400 has "error" as its one member. A 200 is the route's normal reply, so it has to say
    // `verified` false and must not carry a badge.
    if (c.status == 400) {
      EXPECT_THAT(Keys(r), ElementsAre("error"));
    } else {
      EXPECT_FALSE(r.Find("verified")->bool_value());
      EXPECT_EQ(r.Find("badge"), nullptr);
    }
  }
  // The base64 failure still answers the reply's own keys; a missing signature gives null metadata.
  const json::Value no_sig = Reply(Call("POST", "/verify-attachment", R"({"filename":"a.txt","file_content":"YWJj"})"));
  EXPECT_TRUE(no_sig.Find("metadata")->is_null());
  EXPECT_EQ(no_sig.StringAt("filename"), "a.txt");
}

TEST_F(PluginTest, AnAttachmentIsVerifiedAsTheDocumentTheBodyBinds) {
  // The member again under keys that differ in case: the binding reads the last key as the reader keeps
  // them (a repeated key at its first place with its last value), and that document is the one verified,
  // whichever string came last.
  const std::vector<std::uint8_t> pattern = test::Pattern(40 * 1024);
  const std::string big(pattern.begin(), pattern.end());
  // The sidecar of an empty file is the telling case: if the content were lost on the way, it
  // would verify against any document.
  const std::string empty_sidecar = SignOne("empty.txt", "", {}).bytes;
  const std::string big_sidecar = SignOne("big.bin", big, {}).bytes;
  ASSERT_FALSE(empty_sidecar.empty());
  ASSERT_FALSE(big_sidecar.empty());
  // Writes FILE_CONTENT, file_content, FILE_CONTENT. The repeated key keeps its first place, so
  // the reader ends with FILE_CONTENT, then file_content, and the last key holds `middle`. The
  // string that comes last in the text, `first`, must not be the one verified.
  auto body = [](std::string_view first, std::string_view middle, std::string_view sidecar) {
    return R"({"FILE_CONTENT":")" + std::string(first) + R"(","file_content":")" + std::string(middle) +
           R"(","FILE_CONTENT":")" + std::string(first) + R"(","signature":)" + std::string(sidecar) + "}";
  };
  const struct {
    std::string_view name;
    std::string body;
    bool verified;
    std::string_view error;
  } kCases[] = {
      {"another document under the sidecar of an empty one", body("", B64(big), empty_sidecar), false, ""},
      {"no base64 under the sidecar of an empty one", body("", "!!!!", empty_sidecar), false,
       "Invalid base64 file content"},
      {"the genuine document between empty ones", body("", B64(big), big_sidecar), true, ""},
      {"the genuine document between strings that are no base64", body("!!!!", B64(big), big_sidecar), true, ""},
      {"an empty document after the one signed", body(B64(big), "", big_sidecar), false, ""},
      {"a byte-order mark before the body", "\xEF\xBB\xBF" + AttachmentRequest("big.bin", big, big_sidecar), true,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const http::Response res = Call("POST", "/verify-attachment", c.body);
    ASSERT_EQ(res.status, 200) << res.body;
    const json::Value r = Reply(res);
    EXPECT_EQ(r.Find("verified")->bool_value(), c.verified) << res.body;
    // A row that does not verify must have no authenticity at all, which StringAt gives as an
    // empty text.
    EXPECT_EQ(r.StringAt("authenticity"), c.verified ? "AUTHENTIC" : "") << res.body;
    EXPECT_EQ(r.StringAt("error"), c.error) << res.body;
  }
}

// A change of the signing profile's keys that a killed writer left midway (its journal still there) is
// finished at the signing request that meets it: the request is signed, and the log says what was finished.
TEST_F(PluginTest, ASigningFinishesAChangeOfItsKeysAKilledWriterLeft) {
  const fs::path staging = world->home.Path() / "keys" / "acme" / ".rotation";
  // Ties the path written out below to the folder the profile really uses. If that folder moved,
  // the journal would lie where the service does not look, and this stops the test with a clear
  // cause.
  ASSERT_EQ(world->acme.dir, staging.parent_path());
  // A journal with an empty list of moves: no key has to change place, so finishing it comes down
  // to removing the folder, and the profile can still sign for the later tests.
  world->home.Write("keys/acme/.rotation/journal.json", R"({"profile":"acme","moves":[]})");
  // No sender is given, so the active profile signs, which is acme, the one with the journal.
  const Signed done = SignOne("letter.txt", "a letter\n", {});
  EXPECT_FALSE(done.bytes.empty());
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_THAT(world->service->Stderr(), HasSubstr("sign: Finished an interrupted key rotation of profile 'acme'"));
}

TEST_F(PluginTest, SignedNamesStayInTheStagingFolder) {
  // The folder name carries the effective user id, so services of different users on one temporary
  // directory do not share it.
  const fs::path staging = world->home.UserHome() / ("Quorvane-" + std::to_string(::geteuid())) / "signed";
  const struct {
    // The name as uploaded, as stored and as it stands in the URL. Backslash and slash both end a
    // folder part, so only the last part remains. On disk "50% off?.txt" keeps its characters; in
    // the URL they become %25, %20 and %3F.
    std::string uploaded;
    std::string staged;
    std::string url_name;
  } kCases[] = {
      {"..\\..\\x.txt", "x.txt.vrfy", "x.txt.vrfy"},
      {"a/b/../report.pdf", "report.pdf.vrfy", "report.pdf.vrfy"},
      {"50% off?.txt", "50% off?.txt.vrfy", "50%25%20off%3F.txt.vrfy"},
      {"\xC3\xA9t\xC3\xA9.txt", "\xC3\xA9t\xC3\xA9.txt.vrfy", "%C3%A9t%C3%A9.txt.vrfy"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.uploaded);
    const Signed s = SignOne(c.uploaded, "x", {});
    EXPECT_EQ(s.entry.StringAt("filename"), c.staged);
    const std::string url = text::Sprintf("https://localhost:%d/signed/%s", world->service->StaticPort(), c.url_name);
    EXPECT_EQ(s.entry.StringAt("url"), url);
    // The same bytes are expected in three places: in the reply, in the staging folder and from
    // the static port.
    EXPECT_EQ(ReadFile(staging / c.staged), s.bytes);
    auto got = Fetch(*world->service, "GET", url);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->body, s.bytes);
  }
  // Two levels above the staging folder: this is where "..\..\x.txt" would have landed if its
  // parts had been followed.
  EXPECT_FALSE(fs::exists(world->home.UserHome() / "x.txt.vrfy"));

  // A sidecar uploaded for signing is skipped, and so is a whole request of them.
  const http::Response skipped = Call(
      "POST", "/sign", R"({"files":[{"filename":"a.pdf.vrfy","content":"e30="},{"filename":"b.vrfy","content":"!"}]})");
  // The second file's content "!" is not base64, and still the request succeeds: the name is
  // judged before the content is decoded.
  EXPECT_EQ(skipped.status, 200);
  EXPECT_EQ(skipped.body, "{\"signed_files\":[],\"success\":true}\n");
}

TEST_F(PluginTest, ConcurrentVerificationsEachGetTheirOwnAnswer) {
  const Signed one = SignOne("one.txt", "first document", {});
  const Signed two = SignOne("two.txt", "second document", {});
  std::vector<std::future<bool>> results;
  // Bit 0 of `i` picks the document and bit 1 the sidecar: 0 and 3 are matching pairs, 1 and 2 are
  // not. Sixteen rounds give four of each, so an answer handed to the wrong request is likely to
  // show.
  for (int i = 0; i < 16; ++i) {
    // The async policy starts a thread for each call; with the default one the calls could wait
    // for get() and run one after another. `i` is captured by value because the loop goes on
    // changing it.
    results.push_back(std::async(std::launch::async, [&, i] {
      const bool first_document = i % 2 == 0;
      const bool first_sidecar = (i / 2) % 2 == 0;
      const http::Response res =
          Call("POST", "/verify-attachment",
               AttachmentRequest("doc.txt", first_document ? "first document" : "second document",
                                 first_sidecar ? one.bytes : two.bytes));
      auto r = json::Parse(res.body);
      return res.status == 200 && r && r->Find("verified") != nullptr &&
             r->Find("verified")->bool_value() == (first_document == first_sidecar);
    }));
  }
  for (auto& f : results) {
    EXPECT_TRUE(f.get());
  }
}

// When the signer's DID document cannot be fetched, the verdict still comes (from the home's own did.json,
// else from the cache's snapshot), and its explanation says which copy it rests on: a verdict from this
// machine's copy must not read like one from the web.
TEST(DocumentOriginTest, TheExplanationNamesTheCopyTheVerdictRestsOn) {
  // Has servers and a home of its own, because it takes the web server down and deletes the home's
  // did.json, which would spoil the shared ones for other tests.
  test::TempHome home;
  auto nginx = test::NginxServer::Start();
  ASSERT_TRUE(nginx.has_value()) << nginx.error().Text();
  auto acme = test::WriteProfile(home.Path(), {.name = "acme", .did = (*nginx)->Did()});
  ASSERT_TRUE(acme.has_value());
  // With timestamps off, signing needs no TSA, so the web server is the one outside party whose
  // absence is tested.
  config::Config cfg = test::ConfigOf({*acme}, "acme", {.tsa_mode = "off"});
  ASSERT_TRUE(config::Save(cfg, home.Path() / "config.json"));
  const std::string doc = test::DocumentText((*nginx)->Did(), {*acme});
  (*nginx)->PublishDid("", doc);
  // The same text as the published one, so the verdict can be AUTHENTIC from either copy and the
  // explanation alone tells them apart.
  home.Write("did.json", doc);
  // The resolver address points to a port where nobody listens, so DNS cannot add anything to the
  // verdicts.
  auto service = ServiceProcess::Start(
      home, {.env = {"SSL_CERT_FILE=" + (*nginx)->CaFile().native(), "SSL_CERT_DIR", "QUORVANE_CACHE_MAX_AGE",
                     "QUORVANE_DNS_RESOLVER=127.0.0.1:" + std::to_string(test::ClosedPort())}});
  ASSERT_TRUE(service->Running());
  const std::string token = home.Read("session-token");
  // Gives a default value when the request or the parsing fails, so the lookups that follow find
  // empty texts and fail in their own checks.
  auto call = [&](const std::string& path, const std::string& body) {
    auto res = Fetch(*service, "POST", service->ApiUrl(path), {{"Authorization", "Bearer " + token}}, body);
    EXPECT_TRUE(res.has_value()) << res.error().Text();
    auto v = res ? json::Parse(res->body) : errors::Result<json::Value>(json::Value());
    EXPECT_TRUE(v.has_value());
    return v ? *v : json::Value();
  };
  const json::Value signed_reply = call(
      "/sign", R"({"files":[{"filename":"a.txt","content":")" + B64(kDocument) +
                   R"("}],"metadata":{"source_email":"acme@example.test"}})");
  const json::Value* files = signed_reply.Find("signed_files");
  ASSERT_TRUE(files != nullptr && files->is_array() && files->items().size() == 1);
  const std::string sidecar = Unbase64(files->items()[0].StringAt("content"));
  const std::string attachment = R"({"filename":"a.txt","file_content":")" + B64(kDocument) +
                                 R"(","signature":)" + sidecar + "}";
  const std::string email = R"({"signature":)" + sidecar + "}";

  const std::string offline = "The signer's DID document could not be fetched online; ";
  const std::string local = offline +
                            "it was taken from the local copy (did.json in this Quorvane home), which may "
                            "differ from the published one.";
  // Holds only while less than a minute passes between the online call and the last loop; a longer
  // run would word the age differently.
  const std::string cached = offline + "it was taken from a cached copy (less than a minute old).";
  const json::Value online = call("/verify-attachment", attachment);  // stores the cache's snapshot
  // This call has to succeed before the server goes down: without its snapshot the last loop would
  // have no copy to rest on.
  EXPECT_EQ(online.StringAt("authenticity"), "AUTHENTIC");
  EXPECT_THAT(std::string(online.StringAt("explanation")), Not(HasSubstr(offline)));

  (*nginx)->GoDown();
  // Both copies exist at this point, and the explanation has to name the local one: did.json in
  // the home goes before the cache.
  for (const auto& [path, body] : {std::pair{"/verify-attachment", attachment}, std::pair{"/verify-email", email}}) {
    SCOPED_TRACE(path);
    const json::Value from_local = call(path, body);
    EXPECT_EQ(from_local.StringAt("authenticity"), "AUTHENTIC");  // the fallback stays
    EXPECT_THAT(std::string(from_local.StringAt("explanation")), EndsWith(local));
  }
  // Takes away the preferred copy, which leaves the snapshot as the one source.
  fs::remove(home.Path() / "did.json");
  for (const auto& [path, body] : {std::pair{"/verify-attachment", attachment}, std::pair{"/verify-email", email}}) {
    SCOPED_TRACE(path);
    const json::Value from_cache = call(path, body);
    EXPECT_EQ(from_cache.StringAt("authenticity"), "AUTHENTIC");
    EXPECT_THAT(std::string(from_cache.StringAt("explanation")), EndsWith(cached));
  }
  EXPECT_EQ(service->Stop(SIGTERM), 0);
}

// A service killed while it signs leaves the uploaded document in its request folder; the next start
// removes that folder, and nothing a running request holds or that is named otherwise.
TEST(LeftFoldersTest, TheNextStartRemovesWhatAKilledServiceLeft) {
  test::TempHome home;
  auto tsa = test::TsaDouble::Start();
  ASSERT_TRUE(tsa.has_value()) << tsa.error().Text();
  auto acme = test::WriteProfile(home.Path(), {.name = "acme", .did = "did:web:example.test"});
  ASSERT_TRUE(acme.has_value()) << acme.error().Text();
  test::SaveConfig(test::ConfigOf({*acme}, "acme", {.authorities = {{(*tsa)->Endpoint(), (*tsa)->Did(), false}}}),
                   home.Path());
  // The timestamp never comes while the service lives: the signing waits with the document in its folder.
  (*tsa)->SetDelay(std::chrono::minutes(10));
  // Used for both starts, so the second service looks in the same temporary directory as the one
  // that was killed.
  const ServiceOptions options{.env = {"SSL_CERT_FILE=" + (*tsa)->CaFile(), "SSL_CERT_DIR"}};
  auto first = ServiceProcess::Start(home, options);
  ASSERT_TRUE(first->Running());
  const std::string token = home.Read("session-token");
  const std::string body = json::WriteCompact(
      Obj({{"files", json::Value::MakeArray({Obj({{"filename", Str("report.pdf")}, {"content", Str(B64(kDocument))}})})}}));
  // In a thread of its own, since the request blocks until the service answers or dies, and this
  // test has to kill it in between.
  std::thread upload([&] {
    // The service is killed under it: the request fails, which is the point.
    (void)Fetch(*first, "POST", first->ApiUrl("/sign"), {{"Authorization", "Bearer " + token}}, body);
  });
  // Finds the request folder by its prefix and by the complete document in it. Comparing the
  // content, not just the name, keeps the test from killing the service while the file is half
  // written.
  auto uploaded = [&]() -> std::optional<fs::path> {
    for (const auto& e : fs::directory_iterator(home.UserHome())) {
      const fs::path doc = e.path() / "document-0.pdf";
      if (e.path().filename().native().starts_with("quorvane-sign-") && ReadFile(doc) == kDocument) {
        return e.path();
      }
    }
    return std::nullopt;
  };
  std::optional<fs::path> left;
  // Looks every 10 ms for at most 3000 rounds, about 30 seconds; the timestamp is held back for 10
  // minutes, so the signing is still waiting when the folder is found.
  for (int i = 0; i < 3000 && !(left = uploaded()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(left) << "the signing never wrote its document";
  // SIGKILL cannot be caught, so the service gets no chance to tidy up; the expected status is 128
  // + 9 = 137.
  EXPECT_EQ(first->Stop(SIGKILL), 128 + SIGKILL);
  // Joined after the kill, which breaks the connection and lets the request return. Joining
  // earlier would wait for the delayed timestamp.
  upload.join();
  // Proves that the folder outlived the service; otherwise its absence later would say nothing
  // about the next start.
  ASSERT_EQ(ReadFile(*left / "document-0.pdf"), kDocument);

  // A request of another service on the same temporary directory holds its folder; another entry is named
  // like one without being one.
  const fs::path held = home.UserHome() / "quorvane-sign-Held01";
  const fs::path other = home.UserHome() / "quorvane-sign-notes";
  fs::create_directories(held);
  fs::create_directories(other);
  files::UniqueFd hold(::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(hold);
  // A shared lock is enough to deny others an exclusive one. It belongs to the open descriptor,
  // and `hold` keeps that open until the test ends, so the lock covers the whole second start.
  ASSERT_EQ(::flock(hold.get(), LOCK_SH), 0);

  auto second = ServiceProcess::Start(home, options);
  ASSERT_TRUE(second->Running());
  // Checked as soon as the service runs, so the removal has to be part of the start and not of a
  // later request or of the stop.
  EXPECT_FALSE(fs::exists(*left));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(second->Stop(SIGTERM), 0);
  // The count is 1, so neither the held folder nor the one with the other name was reported as
  // removed.
  EXPECT_THAT(second->Stderr(),
              HasSubstr(text::Sprintf("  Removed: 1 request folder(s) an earlier run left in %s\n", home.UserHome())));
}

}  // namespace
}  // namespace quorvane::service
