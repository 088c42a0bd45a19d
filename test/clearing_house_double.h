// A Gaia-X clearing house on loopback for tests of its clients: the Notary (registration-number credentials
// and corporate records) and the Compliance service (compliance credentials), each with its own DID and
// key, its DID document served by itself.
//
// How it is reached. One https server on a free port answers both services by the host of the request:
// "notary.localhost:<port>" and "compliance.localhost:<port>" (libcurl resolves every *.localhost name to
// loopback), so a client given the clearing-house domain Domain() ("localhost:<port>") finds both by the
// URL rule https://notary.<domain>/v2 and https://compliance.<domain>/v2. Its certificate, of a test CA
// (CaFile()), names notary.localhost, compliance.localhost, localhost and 127.0.0.1.
//
// What it answers.
//   - GET /.well-known/did.json: the service's DID document (its ES256 key as "#key").
//   - Notary, GET /v2/registration-numbers/country-company-number/{number}?subjectId=..&vcId=..: for a
//     number the test registered, 200 with a registration-number credential ("gx:CountryCompanyNumber")
//     for that subject and id, signed with the Notary's key and sent as a JSON string; for any other
//     number 404 {"message": "..."}.
//   - Notary, GET .../{number}/record: the record the test set (200), or 404.
//   - Compliance, POST /v2/api/credential-offers/standard-compliance?vcid=..: the body must be a
//     "vp+jwt" presentation of the LegalPerson, T&C and LRN credentials in that order, signed by the key its
//     kid names in the issuer's DID document (fetched over https), with the LegalPerson and T&C signed by
//     the same issuer and the LRN by this Notary. Then 201 with a compliance credential whose
//     "gx:compliantCredentials" list each credential's id with the "digestSRI" the double computes itself
//     (SHA-256 in hex of the claims with sorted keys, written by another JSON library). A presentation that
//     breaks a rule gets 400 {"message": the rule}.
// Scripts replace a service's answer (status, body) for every request until cleared. Every request is
// recorded (host, method, raw target, body). For the hostile answers that must still be signed, a test can
// change the claims of what the Notary or Compliance signs (AlterNotary, AlterCompliance), or have
// Compliance answer with a credential of the presentation it was shown (EchoCredential).
#pragma once

#include <functional>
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

enum class HouseService { kNotary, kCompliance };

struct HouseRequest {
  HouseService service = HouseService::kNotary;
  std::string method;
  std::string target;  // raw path and query as sent
  std::string path;    // decoded path
  std::map<std::string, std::string> query;  // decoded
  std::string content_type;
  std::string body;
};

struct HouseAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;  // a Location header, when not empty (a redirect)
};

// The subject of the credentials the Notary issues for one registration number.
struct HouseRegistration {
  std::string country_code = "CA";
  std::string company_number;  // empty: the number as asked, without its country code
  bool quoted = true;          // send the token as a JSON string (else bare with surrounding white space)
};

class ClearingHouseDouble {
 public:
  static errors::Result<std::unique_ptr<ClearingHouseDouble>> Start();
  ~ClearingHouseDouble();
  ClearingHouseDouble(const ClearingHouseDouble&) = delete;
  ClearingHouseDouble& operator=(const ClearingHouseDouble&) = delete;

  int Port() const { return port_; }
  // Domain is "localhost:<port>", what --clearing-house takes.
  std::string Domain() const;
  std::string NotaryDid() const;      // did:web:notary.localhost%3A<port>
  std::string ComplianceDid() const;  // did:web:compliance.localhost%3A<port>
  const std::filesystem::path& CaFile() const { return tls_.ca_file; }

  // Register lets the Notary sign `number` (as it appears in the path).
  void Register(std::string number, HouseRegistration registration = {});
  // SetRecord makes GET .../{number}/record answer `record_json` with 200.
  void SetRecord(std::string number, std::string record_json);
  // SetCompliance changes what the compliance credential says: label level and rules version.
  void SetLabel(std::string level, std::string rules_version);
  // SetResolver replaces how the double finds an issuer's DID document (default: over https).
  void SetResolver(std::function<errors::Result<json::Value>(std::string_view did)> resolve);
  // Script answers every request of `service` with `answer` until Unscript.
  void Script(HouseService service, HouseAnswer answer);
  void Unscript(HouseService service);
  // AlterNotary and AlterCompliance change the claims of each credential the service signs from now on, just
  // before it signs them; none leaves them as they are.
  void AlterNotary(std::function<void(json::Value& claims)> alter);
  void AlterCompliance(std::function<void(json::Value& claims)> alter);
  // EchoCredential makes Compliance answer an acceptable presentation with its credential number `index`
  // (0 the LegalPerson, 1 the T&C, 2 the LRN) in place of a Compliance credential; -1 ends that.
  void EchoCredential(int index);

  std::vector<HouseRequest> Requests() const;
  std::vector<HouseRequest> Requests(HouseService service) const;
  // LastCompliance is the compliance credential the double issued last, or empty.
  std::string LastCompliance() const;
  // Digests are the digestSRI values of the last compliance credential, by credential id.
  std::map<std::string, std::string> Digests() const;

 private:
  ClearingHouseDouble() = default;
  void Handle(const httplib::Request& req, httplib::Response& res);
  HouseAnswer Notary(const HouseRequest& request);
  HouseAnswer Compliance(const HouseRequest& request);
  std::string Did(HouseService service) const;

  TempDir dir_;
  TlsFiles tls_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::optional<PeerKey> notary_key_;
  std::optional<PeerKey> compliance_key_;

  mutable std::mutex mu_;
  std::function<errors::Result<json::Value>(std::string_view did)> resolve_;
  std::map<std::string, HouseRegistration> registrations_;
  std::map<std::string, std::string> records_;
  std::map<HouseService, HouseAnswer> scripts_;
  std::function<void(json::Value&)> alter_notary_;
  std::function<void(json::Value&)> alter_compliance_;
  int echo_ = -1;
  std::string label_level_ = "SC";
  std::string rules_version_ = "CD24.06";
  std::string last_compliance_;
  std::map<std::string, std::string> digests_;
  std::vector<HouseRequest> requests_;
};

}  // namespace quorvane::test
