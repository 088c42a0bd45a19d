// The hosted enrolment service on loopback, for every client of it: token look-ups, member invites, the
// member sync poll with its ETag, grants with their fetches and acknowledgements, shared-profile context and
// publication, the published DID documents of a business and the files of a professional.
//
// How it is reached. It serves https with a certificate of a test CA (CaFile()) for 127.0.0.1, ::1 and
// localhost, on a port the kernel picks (Port()), and on a second port (SecondPort()) that only a redirect
// leads to; the same state answers in plain http on a third port (PlainPort(), PlainUrl()) that only a
// downgrading redirect (RedirectToPlain) leads to. Clients find it through QUORVANE_API_URL=Url() and
// SSL_CERT_FILE=CaFile(): ClientEnv() gives both for a child process; a test in the same process sets them
// with test::ScopedEnv.
//
// What it answers. Routing works on the raw request path: it is split at "/" and each segment is
// percent-decoded on its own, so an id or name sent as one escaped segment ("a%2Fb") arrives as one
// parameter ("a/b") and never reaches another route. Each route of kEnrolRoutes answers from the state the
// test set up (AddBusiness, AddMember, ...), as the service would:
//   - a business-scoped route of an unknown business: 404 {"reason":"business_not_found"};
//   - a bearer token the route does not accept: 401 {"reason":"invalid_token"}; an organisation token on a
//     member route: 403 {"reason":"member_scope"}; a suspended member: 403 {"reason":"member_suspended"};
//     a member whose token was expired (ExpireMemberToken): 401 {"reason":"token_expired"};
//   - something the state lacks (invite, grant, document, shared profile): 404 {"reason":"not_found"};
//   - a body that does not parse where one is needed: 400 {"reason":"bad_request"};
//   - an unknown path or method: 404 {"reason":"not_found"}.
// The list of a business's profiles (kProfiles) names each document staged under public/ ({"profiles":
// [{"name","did"}]} in name order, the did being the document's "id").
// The organisation token opens its business's routes; a member token opens the member routes and the trust
// registries; an invite token is sent both in the path and as bearer; a professional token opens
// /api/token-info and the uploads to its own user id.
//
// Effects. PUT of a document stores the body as sent (Document()); PUT of a user file stores the bytes
// (UserFile()); redeeming an invite turns it into a member with a fresh token and keeps the document it was
// given; an acknowledgement is recorded (Acks()) and moves the grant: "installed" and "failed" set its state,
// "removed" deletes it; a shared-profile publication stores one pending grant per known member it names.
// The member sync answer carries an ETag over its content; If-None-Match with the current ETag gives 304,
// one holding control characters 400 {"reason":"bad_request"}.
//
// Scripts and switches. Script(route, answer) makes a route give `answer` (a status with a body, an empty or
// non-JSON 200, a 304, a held answer, a 307 to the second port) instead of its state's answer, until
// Unscript; ScriptOnce queues an answer for the next request only, ahead of a standing script. Scripts apply
// on the first port only: the second port always answers from the state, so a redirect ends there. Held
// answers wait until Release() or the double stops; HoldThenAnswer then answers from the state.
//
// Records. Every request that reaches either port is recorded (Requests()) before it is answered: route,
// method, raw target, raw path and query, the decoded parameters, headers and body, and the port.
//
// Gaia-X. With the organisation token, PUT .../gaia-x/key takes {"certificateChain": PEM, "publicKeyJwk":
// an EC P-256 JWK} (Content-Type application/json, a User-Agent "quorvane-gaiax/<version>"; else 400
// {"error": ...}) and publishes it as the organisation's site would: the method "<org DID>#gx" with that
// JWK replaces any earlier "#gx" in the business's did.json (its stored document, and the file
// .well-known/did.json under the site folder SetGaiaXSite names), and the chain goes to
// .well-known/gaia-x/chain.pem; PUT .../gaia-x/credentials takes {"credentials": {file name: token}} and
// writes each under .well-known/gaia-x/ (a name that is not a plain file name: 400). Both answer 200
// {"status": "published"}; GaiaXCredentials() gives what was put.
//
// Extending it. A new route is a row in kEnrolRoutes (method, path pattern with "{}" for a parameter, name)
// and a case in the state's answer (enrolment_double.cc, Answer()); the records, scripts and both ports then
// work for it unchanged. New state goes beside the existing maps, set and read under the one mutex.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/errors/errors.h"
#include "test/temp_dir.h"
#include "test/test_ca.h"

namespace quorvane::test {

enum class EnrolRoute {
  kBusinessTokenInfo,    // GET  /api/business/{business}/token-info
  kIndividualTokenInfo,  // GET  /api/token-info
  kInviteLookup,         // GET  /api/business/{business}/invite/{invite}
  kInviteRedeem,         // POST /api/business/{business}/invite/{invite}/redeem
  kTrustRegistries,      // GET  /api/business/{business}/trust-registries
  kMemberSync,           // GET  /api/business/{business}/member/sync
  kMemberGrant,          // GET  /api/business/{business}/member/grants/{profile}/{version}
  kAckGrant,             // POST /api/business/{business}/member/grants/{profile}/{version}/ack
  kSharedContext,        // GET  /api/business/{business}/shared/{name}/context  (query rotate=1)
  kSharedPublish,        // PUT  /api/business/{business}/shared/{name}/publish
  kPushDocument,         // PUT  /api/business/{business}/.well-known/did.json, .../public/{name}/did.json
  kPullDocument,         // GET  the same two paths
  kProfiles,             // GET  /api/business/{business}/profiles  (the profiles staged under public/)
  kPushUserFile,         // PUT  /api/user/{user}/{file}
  kGaiaXKey,             // PUT  /api/business/{business}/gaia-x/key
  kGaiaXCredentials,     // PUT  /api/business/{business}/gaia-x/credentials
  kUnknown,              // anything else
};

// One row of the route table: the method and the path's segments, "{}" standing for a parameter.
struct EnrolRouteRow {
  EnrolRoute route;
  std::string_view method;
  std::vector<std::string_view> segments;
};
extern const std::vector<EnrolRouteRow> kEnrolRoutes;

// One request as it reached the double.
struct EnrolRequest {
  EnrolRoute route = EnrolRoute::kUnknown;
  std::string method;
  std::string target;  // the raw request target: path and query, escapes as sent
  std::string path;    // the raw path, without the query
  std::string query;   // the raw query without "?"; empty when none
  std::vector<std::string> params;  // the route's parameters, decoded, in path order
  httplib::Headers headers;         // names compared without regard to case
  std::string body;
  int port = 0;

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Header(const std::string& name) const;
};

// An answer a test scripts for a route.
struct EnrolAnswer {
  enum class Kind { kReply, kHold, kHoldThenAnswer, kRedirect, kRedirectToPlain };
  Kind kind = Kind::kReply;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  httplib::Headers headers;  // added to the answer (an ETag, say)

  // Json: `status` with a JSON body as given. Reason: `status` with {"reason": reason}.
  static EnrolAnswer Json(int status, std::string body);
  static EnrolAnswer Reason(int status, std::string_view reason);
  // Long: `status` with `bytes` bytes of plain text (longer than a client keeps of an error).
  static EnrolAnswer Long(int status, std::size_t bytes);
  // Empty: `status` with no body. NotJson: 200 with a body that is not JSON.
  static EnrolAnswer Empty(int status = 200);
  static EnrolAnswer NotJson();
  // Hold: no answer until Release() or the double stops (a client's time-out).
  static EnrolAnswer Hold();
  // HoldThenAnswer: no answer until Release(), then the state's answer as it is then (a slow service, so
  // that a test can act while a request is under way).
  static EnrolAnswer HoldThenAnswer();
  // Redirect: `status` with Location the same target on the second port.
  static EnrolAnswer Redirect(int status = 307);
  // RedirectToPlain: `status` with Location the same target in plain http on the third port (a downgrade).
  static EnrolAnswer RedirectToPlain(int status = 307);
};

// Accounts and what they hold; the double writes them in the service's snake-case records.
struct EnrolMember {
  std::string uuid;
  std::string token;  // the member's bearer token (set by the double for a redeemed invite)
  std::string email;
  std::string display_name;
  std::string slug;
  std::string did;
  std::string visibility = "private";
  std::string status = "active";  // "suspended" refuses the member routes
  bool is_admin = false;
};

struct EnrolBusiness {
  std::string uuid;
  std::string token;  // the organisation's bearer token
  std::string name;
  std::string org_did;
  std::string contact_email;
  std::string contact_name;
  std::string domain;
  std::string environment = "dev";
};

struct EnrolProfessional {
  std::string uuid;
  std::string token;
  std::string name;
  std::string email;
  std::string assurance_level = "basic";
};

struct EnrolInvite {
  std::string token;   // the invite token, also the path's last part
  EnrolMember member;  // who redeems it; its token is issued at redemption
  std::string expires_at = "2099-01-01T00:00:00Z";
};

struct EnrolRegistry {
  std::string did;
  std::string name;
  std::string endpoint;
  std::string query_token;
};

// A grant of a shared profile to one member.
struct EnrolGrant {
  std::string profile;
  std::int64_t version = 1;
  std::string state = "pending";
  std::string enc;  // standard base64 of the encrypted grant
  std::string sha256;
  std::int64_t size = 0;
  std::string granted_by;
  std::string display_name;
  std::string did;
  std::vector<std::string> emails;
  std::string signer_did;
  std::string signer_document;   // JSON text, empty for none
  std::string profile_document;  // JSON text, empty for none
};

// An acknowledgement as the double read it.
struct EnrolAck {
  std::string business;
  std::string member_uuid;
  std::string profile;
  std::int64_t version = 0;
  std::string state;
  std::string error;
  bool has_error = false;  // the body carried an "error" key
  std::string agent;
};

struct EnrolmentDoubleOptions {
  // Reuse these certificate files (another double's Tls()) instead of making a new CA.
  std::optional<TlsFiles> tls_files;
  // Keep a client's connection open between answers, as the hosted service does. Off by default: an idle
  // connection that an in-process client keeps would hold the double's stop for the server's keep-alive
  // time-out (5 s); benchmarks that measure connection reuse turn it on.
  bool keep_connections = false;
};

class EnrolmentDouble {
 public:
  static errors::Result<std::unique_ptr<EnrolmentDouble>> Start(EnrolmentDoubleOptions options = {});
  ~EnrolmentDouble();
  EnrolmentDouble(const EnrolmentDouble&) = delete;
  EnrolmentDouble& operator=(const EnrolmentDouble&) = delete;

  int Port() const { return port_; }
  int SecondPort() const { return second_port_; }
  int PlainPort() const { return plain_port_; }
  // Url is "https://127.0.0.1:<port>" followed by `path`; SecondUrl the same on the second port.
  std::string Url(std::string_view path = "") const;
  std::string SecondUrl(std::string_view path = "") const;
  // PlainUrl is "http://127.0.0.1:<third port>" followed by `path`: the same service in plain http, which
  // only a downgrading redirect leads to.
  std::string PlainUrl(std::string_view path = "") const;
  const TlsFiles& Tls() const { return tls_; }
  const std::filesystem::path& CaFile() const { return tls_.ca_file; }
  // ClientEnv gives "QUORVANE_API_URL=<Url()>" and "SSL_CERT_FILE=<CaFile()>" for a child process.
  std::vector<std::string> ClientEnv() const;

  // --- State ---
  void AddBusiness(EnrolBusiness business);
  void AddProfessional(EnrolProfessional professional);
  void AddInvite(const std::string& business, EnrolInvite invite);
  void AddMember(const std::string& business, EnrolMember member);
  // SetMemberStatus changes a member's status ("active", "suspended"); ExpireMemberToken makes its token
  // answer 401 token_expired.
  void SetMemberStatus(const std::string& business, const std::string& uuid, std::string status);
  void ExpireMemberToken(const std::string& business, const std::string& uuid);
  // Member gives a member as the double holds it now (a redeemed invite's token, say).
  std::optional<EnrolMember> Member(const std::string& business, const std::string& uuid) const;
  void SetTrustRegistries(const std::string& business, std::vector<EnrolRegistry> registries);
  // AddGrant grants a profile to a member; a grant of the same profile and version is replaced.
  void AddGrant(const std::string& business, const std::string& member_uuid, EnrolGrant grant);
  std::vector<EnrolGrant> Grants(const std::string& business, const std::string& member_uuid) const;
  // ClearGrants takes every grant of a member away.
  void ClearGrants(const std::string& business, const std::string& member_uuid);
  // SetSharedContext makes GET .../shared/{name}/context answer this JSON text.
  void SetSharedContext(const std::string& business, const std::string& name, std::string context_json);
  // SetDocument and Document: the published document of a profile path ("" for .well-known, "public/<name>"
  // for a document under public), as the last PUT sent it.
  void SetDocument(const std::string& business, const std::string& profile_path, std::string body);
  std::optional<std::string> Document(const std::string& business, const std::string& profile_path) const;
  // RemoveDocument takes a profile path's document away: its pull answers 404, as for nothing published.
  void RemoveDocument(const std::string& business, const std::string& profile_path);
  // SetGaiaXSite makes the Gaia-X PUTs of a business publish into the document root `doc_root` (an nginx
  // serving the organisation's domain).
  void SetGaiaXSite(const std::string& business, std::filesystem::path doc_root);
  // GaiaXCredentials gives the credential files put so far, by name.
  std::map<std::string, std::string> GaiaXCredentials(const std::string& business) const;
  // UserFile gives the bytes last put for a professional's file.
  std::optional<std::string> UserFile(const std::string& user, const std::string& file) const;
  // MemberDocument gives the DID document a redeemed invite carried (compact JSON as received).
  std::optional<std::string> MemberDocument(const std::string& business, const std::string& uuid) const;
  std::vector<EnrolAck> Acks() const;
  // SyncETag is the ETag the member sync answer of that member carries now.
  std::string SyncETag(const std::string& business, const std::string& member_uuid) const;

  // --- Scripts ---
  void Script(EnrolRoute route, EnrolAnswer answer);
  void ScriptOnce(EnrolRoute route, EnrolAnswer answer);
  void Unscript(EnrolRoute route);
  // Release lets held answers go (and later ones too, until a Hold is scripted again).
  void Release();

  // --- Records ---
  std::vector<EnrolRequest> Requests() const;
  std::vector<EnrolRequest> Requests(EnrolRoute route) const;
  void ClearRequests();

 private:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    httplib::Headers headers;
  };
  struct BusinessState {
    EnrolBusiness info;
    std::map<std::string, EnrolInvite> invites;   // by invite token
    std::map<std::string, EnrolMember> members;   // by uuid
    std::map<std::string, bool> expired;          // member uuid -> token expired
    std::map<std::string, std::vector<EnrolGrant>> grants;  // member uuid -> grants
    std::map<std::string, std::string> member_documents;     // member uuid -> document
    std::vector<EnrolRegistry> registries;
    std::map<std::string, std::string> shared_contexts;  // profile name -> JSON text
    std::map<std::string, std::int64_t> shared_versions; // profile name -> last published key version
    std::map<std::string, std::string> documents;        // "" or "public/<name>" -> body
    std::filesystem::path gaiax_site;                     // document root the Gaia-X PUTs publish into
    std::map<std::string, std::string> gaiax_credentials;  // file name -> token
  };

  EnrolmentDouble() = default;
  void Handle(const httplib::Request& req, httplib::Response& res, int port);
  // Answer gives the state's answer to a recorded request; called with mu_ held.
  Reply Answer(const EnrolRequest& request);
  Reply BusinessRoute(const EnrolRequest& request, BusinessState& business);
  Reply GaiaXRoute(const EnrolRequest& request, BusinessState& business);
  Reply MemberRoute(const EnrolRequest& request, BusinessState& business, const EnrolMember& member);
  std::string SyncBody(const BusinessState& business, const EnrolMember& member) const;
  std::string NewToken();

  TempDir dir_;
  TlsFiles tls_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<httplib::Server> second_;
  std::unique_ptr<httplib::Server> plain_;
  std::thread thread_;
  std::thread second_thread_;
  std::thread plain_thread_;
  int port_ = 0;
  int second_port_ = 0;
  int plain_port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  bool stopping_ = false;
  int issued_tokens_ = 0;
  std::map<std::string, BusinessState> businesses_;
  std::map<std::string, EnrolProfessional> professionals_;  // by token
  std::map<std::string, std::map<std::string, std::string>> user_files_;  // user -> file -> bytes
  std::vector<EnrolAck> acks_;
  std::map<EnrolRoute, EnrolAnswer> scripts_;
  std::map<EnrolRoute, std::deque<EnrolAnswer>> once_;
  std::vector<EnrolRequest> requests_;
};

}  // namespace quorvane::test
