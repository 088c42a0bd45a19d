// A trust registry on loopback for tests of its clients: TRQP v2.0 at POST /authorization, registry
// documents at whatever paths a test serves them, a private mode with a query token, and switches for the
// ways a registry fails (status errors, bad JSON, answers that are not TRQP, no answer at all, redirects).
//
// It serves https with a certificate of a test CA for 127.0.0.1, ::1 and localhost, so the client is checked
// as in production: point SSL_CERT_FILE at CaFile(). Two doubles that share TlsFiles share the CA, which
// lets one redirect to the other as to another host (LocalhostUrl). A plain-http double serves as the
// target of a downgrade that must never be followed.
#pragma once

#include <condition_variable>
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

#include "internal/errors/errors.h"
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
  std::string path;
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
  // Release lets held answers go.
  void Release();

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
};

}  // namespace quorvane::test
