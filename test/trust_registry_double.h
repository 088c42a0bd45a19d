// A trust registry on loopback for tests of its clients: TRQP v2.0 at POST /authorization, registry
// documents at whatever paths a test serves them, a private mode with a query token, and switches for the
// ways a registry fails (status errors, bad JSON, answers that are not TRQP, no answer at all, redirects).
//
// It is also a Gaia-X registry that organisations apply to:
//   - GET /.well-known/did.json: its DID document (its ES256 key "#key"), unless a test serves another;
//     GET /.well-known/rulebook.json: whatever the test serves there (ServeDocument), else 404.
//   - POST /api/v1/applications/challenge: 200 with a fresh "nonce", "audience" Did() and a
//     "governance_framework".
//   - POST /api/v1/applications: a "vp+jwt" presentation (content type application/vp+jwt) whose "aud" and
//     "nonce" are those of a challenge it gave, signed by the key its kid names in the issuer's DID
//     document (fetched over https, or through SetApplicantResolver). It is recorded (Applications()) and
//     answered with the checks: all passed, 201 with a new id and status "pending"; any failed (a switch
//     can fail some on purpose), 422 with the checks and no id.
//   - GET /api/v1/applications/{id}/status (the id one escaped segment): the state the test set for the
//     application (SetApplicationState), "pending" by default; an approval carries a membership
//     credential of the applicant that the registry signs with its key, whose credentialStatus names its
//     TRQP endpoint, and lists the applicant as a current member; an unknown id gets 404.
// ScriptApplications replaces one of these answers (status and body) until cleared.
//
// It serves https with a certificate of a test CA for 127.0.0.1, ::1 and localhost, so the client is checked
// as in production: point SSL_CERT_FILE at CaFile(). Two doubles that share TlsFiles share the CA, which
// lets one redirect to the other as to another host (LocalhostUrl). A plain-http double serves as the
// target of a downgrade that must never be followed.
#pragma once

#include <condition_variable>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <httplib.h>

#include "platform/errors/errors.h"
#include "platform/json/value.h"
#include "test/jws_peer.h"
#include "test/temp_dir.h"
#include "test/test_ca.h"

namespace quorvane::test {

inline constexpr std::string_view kOwnDocumentPath = "/.well-known/did.json";

// Member statuses of the double's TRQP answers.
inline constexpr std::string_view kRegistryStatusCurrent = "current";
inline constexpr std::string_view kRegistryStatusRevoked = "entity_not_active";
// The status of an entity the registry does not know (authorized false).
inline constexpr std::string_view kRegistryStatusUnknown = "not_found";

// What POST /authorization does in place of answering from the entities.
enum class TrqpFault {
  kNone,
  kStatus,     // answer `status` (default 500) with a small problem body
  kBadJson,    // 200 with a body that is not JSON
  kNotTrqp,    // 200 with a JSON object that has no "authorized"
  kWrongType,  // 200 with "authorized" as a string
  kHold,       // no answer until Release() or the double stops: the client's time-out
  kRedirect,   // `status` (default 307) with Location `location`
  kBody,       // `status` (default 200) with `body` as given, for answers the other switches do not make
};

struct Fault {
  TrqpFault kind = TrqpFault::kNone;
  int status = 0;
  std::string location;
  std::string body;
  // The TRQP path the fault applies to; other paths ending in "/authorization" keep answering, so a
  // redirect can lead to "/v2/authorization" on the same double.
  std::string path = "/authorization";
};

// The application routes of the double.
enum class ApplicationRoute { kChallenge, kSubmit, kStatus };

struct RegistryAnswer {
  int status = 200;
  std::string body;
};

// One check of an application, as the double reports it.
struct RegistryCheck {
  std::string name;
  bool ok = true;
  std::string detail;
};

// What the status of an application says.
struct ApplicationState {
  std::string status = "pending";  // "pending", "approved", "rejected", or anything else
  std::string reason;              // of a rejection
  std::string rulebook_version;
  std::string criteria_json;       // the "criteria" list as JSON text; empty for none
  std::optional<std::string> evidence_message;  // an evidence request with this message
  std::string officer = "officer@registry.test";
  // Of an approval: how many answers come without the membership credential before it comes with it
  // (-1: it never comes), and how many days the credential is valid.
  int without_credential = 0;
  int valid_days = 365;
  // Whose membership an approval grants when no application of that id was received (the subject of the
  // credential); empty: the applicant's.
  std::string holder;
};

// An application as the double received it.
struct ReceivedApplication {
  std::string id;
  std::string token;  // the presentation as sent
  json::Value header;
  json::Value payload;
  std::string holder;                  // the presentation's issuer
  std::vector<std::string> credentials;  // the enveloped tokens, in order
};

struct TrustRegistryDoubleOptions {
  bool tls = true;
  // Reuse these certificate files (another double's Tls()) instead of making a new CA.
  std::optional<TlsFiles> tls_files;
  // The "authority_id" of the answers; empty: Did().
  std::string authority_did;
};

// One request as it reached the double.
struct RegistryRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // the raw path and query, escapes as sent
  httplib::Headers headers;  // names compared without regard to case
  std::string body;

  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  std::string Header(const std::string& name) const;
};

class TrustRegistryDouble {
 public:
  static errors::Result<std::unique_ptr<TrustRegistryDouble>> Start(TrustRegistryDoubleOptions options = {});
  ~TrustRegistryDouble();
  TrustRegistryDouble(const TrustRegistryDouble&) = delete;
  TrustRegistryDouble& operator=(const TrustRegistryDouble&) = delete;

  int Port() const { return port_; }
  // Url is "https://127.0.0.1:<port>" (http for a plain double) followed by `path`.
  std::string Url(std::string_view path = "") const;
  // LocalhostUrl is the same server named "localhost": another origin for the client.
  std::string LocalhostUrl(std::string_view path = "") const;
  // Did is "did:web:127.0.0.1%3A<port>", the registry's own DID.
  std::string Did() const;
  std::string AuthorityDid() const;
  const TlsFiles& Tls() const { return tls_; }
  const std::filesystem::path& CaFile() const { return tls_.ca_file; }

  // SetEntity lists `did` with `status`; it is authorized when the status is "current" (any case) and the
  // asked authorization is among `actions`, or `actions` is empty.
  void SetEntity(std::string did, std::string status = std::string(kRegistryStatusCurrent),
                 std::vector<std::string> actions = {});
  void RemoveEntity(const std::string& did);
  // RequireToken makes the registry private: a request without "Authorization: Bearer <token>" gets 401, one
  // with another token 403. Empty makes it public again.
  void RequireToken(std::string token);
  void SetFault(Fault fault);
  // ServeDocument answers GET `path` with `body` and `status`; paths not served answer 404.
  void ServeDocument(std::string path, std::string body, int status = 200);
  // ServeOwnDocument answers GET /.well-known/did.json (the registry's own DID document) with `body`, to
  // anyone: a private registry keeps its document where verifiers can find it.
  void ServeOwnDocument(std::string body);
  // ServeSigningDocument serves as its own document one that names this DID with its signing key as "#key",
  // so membership credentials it issues verify.
  void ServeSigningDocument();
  // Release lets held answers go.
  void Release();

  // --- Applications ---
  // SetApplicantResolver replaces how the double finds an applicant's DID document (default: over https).
  void SetApplicantResolver(std::function<errors::Result<json::Value>(std::string_view did)> resolve);
  // FailChecks makes the named checks of the next applications fail with `detail`. The checks are
  // "presentation", "audience", "nonce", "signature" and "credentials".
  void FailChecks(std::vector<std::string> names, std::string detail = "not accepted");
  void SetApplicationState(const std::string& id, ApplicationState state);
  void ScriptApplications(ApplicationRoute route, RegistryAnswer answer);
  void UnscriptApplications(ApplicationRoute route);
  std::vector<ReceivedApplication> Applications() const;
  // StatusRequests counts the status requests of an application id.
  int StatusRequests(const std::string& id) const;
  // IssueMembership signs a membership credential of `holder` (subject id) valid for `valid_days` from a day
  // ago, with credentialStatus naming this registry's TRQP endpoint.
  std::string IssueMembership(std::string_view holder, int valid_days = 365) const;
  // Key is the registry's signing key; its JWK is in the DID document as "#key".
  const PeerKey& Key() const { return *key_; }

  // Requests lists what reached the double, in order of arrival.
  std::vector<RegistryRequest> Requests() const;
  void ClearRequests();

 private:
  struct Entity {
    std::string status;
    std::vector<std::string> actions;
  };

  TrustRegistryDouble() = default;
  void Route();
  bool Admit(const httplib::Request& req, httplib::Response& res);
  void Authorization(const httplib::Request& req, httplib::Response& res);
  void Answer(const httplib::Request& req, httplib::Response& res);
  void Document(const httplib::Request& req, httplib::Response& res);
  RegistryAnswer Challenge();
  RegistryAnswer Submit(const httplib::Request& req);
  RegistryAnswer Status(const std::string& id);
  bool ApplicationsRoute(const httplib::Request& req, httplib::Response& res);

  TempDir dir_;
  TlsFiles tls_;
  bool tls_on_ = true;
  std::string authority_did_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, Entity> entities_;
  std::string token_;
  Fault fault_;
  std::map<std::string, std::pair<std::string, int>> documents_;
  std::optional<std::string> own_document_;
  std::vector<RegistryRequest> requests_;

  std::optional<PeerKey> key_;
  std::function<errors::Result<json::Value>(std::string_view did)> resolve_applicant_;
  std::map<std::string, std::string> failed_checks_;  // name -> detail
  std::vector<std::string> nonces_;
  std::vector<ReceivedApplication> applications_;
  std::map<std::string, ApplicationState> states_;
  std::map<std::string, int> status_requests_;
  std::map<ApplicationRoute, RegistryAnswer> app_scripts_;
};

}  // namespace quorvane::test
