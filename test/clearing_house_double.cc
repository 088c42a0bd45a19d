/*
 * Runs an https server on its own thread that plays two credential services, told apart by the
 * Host header. Start writes the TLS files, makes the keys, binds the port and only then listens;
 * the destructor stops the server before it joins the thread. Handle records a request, then picks
 * the DID document, a scripted answer, or the work of Notary or Compliance. The setters and the
 * server's threads share the settings and records under mu_, while keys and port are fixed before
 * the first request. Compliance copies what it needs from under mu_, because resolving a DID may
 * come back to this same server.
 */
#include "test/clearing_house_double.h"

#include <nlohmann/json.hpp>

#include <fstream>

#include "platform/http/url.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/time.h"

namespace quorvane::test {
namespace {

using json::Value;

// The three values are compared or stripped literally: the first against the raw path, the second
// against the decoded path, the third against an envelope's id.
constexpr std::string_view kRegistrationPrefix = "/v2/registration-numbers/country-company-number/";
constexpr std::string_view kCompliancePath = "/v2/api/credential-offers/standard-compliance";
constexpr std::string_view kEnvelopePrefix = "data:application/vc+jwt,";

Value Str(std::string_view s) { return Value::String(std::string(s)); }

// The trip through Unix seconds drops the fraction, so the dates in the claims have whole seconds
// in UTC.
std::string Iso(const text::Time& t) { return text::Time::FromUnix(t.Unix()).UTC().FormatRFC3339(); }

// The answer keeps HouseAnswer's default content type, application/json.
HouseAnswer Message(int status, std::string_view message) {
  return {status, json::WriteCompact(Value::MakeObject({{"message", Str(message)}}))};
}

// A credential may give its type as one string or as an array of them; both forms are accepted,
// array items that are not strings are skipped, and a missing type matches nothing.
bool HasType(const Value& payload, std::string_view type) {
  const Value* types = payload.Find("type");
  if (types == nullptr) {
    return false;
  }
  if (types->is_string()) {
    return types->text() == type;
  }
  if (types->is_array()) {
    for (const Value& t : types->items()) {
      if (t.is_string() && t.text() == type) {
        return true;
      }
    }
  }
  return false;
}

// The issuer may be a plain string or an object with an "id". A missing one, or one of another
// kind, gives "", which Compliance refuses for the presentation's holder.
std::string IssuerOf(const Value& payload) {
  const Value* issuer = payload.Find("issuer");
  if (issuer == nullptr) {
    return "";
  }
  if (issuer->is_object()) {
    return std::string(issuer->StringAt("id"));
  }
  return issuer->is_string() ? issuer->text() : "";
}

// DigestOf is the digest a compliance service computes over a credential's claims: sorted keys, compact.
std::string DigestOf(const std::string& payload_bytes) {
  // nlohmann's default object keeps its keys sorted and dump() without an indent adds no white
  // space, so {"b": 1, "a": 2} is hashed as {"a":2,"b":1}. The digest thus does not depend on the
  // key order or spacing the signer used.
  return "sha256-" + Sha256Hex(nlohmann::json::parse(payload_bytes).dump());
}

}  // namespace

// Builds the double step by step and returns it only once it serves. An early return destroys a
// half-built object, which is why the destructor checks both the server and the thread.
errors::Result<std::unique_ptr<ClearingHouseDouble>> ClearingHouseDouble::Start() {
  std::unique_ptr<ClearingHouseDouble> d(new ClearingHouseDouble());
  auto ca = TestCa::Create("Quorvane Test Clearing House CA");
  if (!ca) {
    return std::unexpected(std::move(ca.error()));
  }
  // Clients reach the one server under each of these names, so its certificate must list them all
  // or host name verification would fail.
  const std::vector<std::string> names = {"notary.localhost", "compliance.localhost", "localhost", "127.0.0.1"};
  auto issued = ca->IssueServer(names);
  if (!issued) {
    return std::unexpected(std::move(issued.error()));
  }
  d->tls_ = {d->dir_.Write("ca.pem", ca->CertPem()), d->dir_.Write("server.pem", issued->cert_pem),
             d->dir_.Write("server.key", issued->key_pem)};
  auto notary = PeerKey::Generate();
  auto compliance = PeerKey::Generate();
  if (!notary || !compliance) {
    return errors::Fail("clearing house double: no keys");
  }
  // Handle dereferences both optionals without a check or a lock, so they must be filled before
  // the server listens and not change afterwards.
  d->notary_key_ = std::move(*notary);
  d->compliance_key_ = std::move(*compliance);
  d->resolve_ = [](std::string_view did) { return FetchDidDocument(did); };

  d->server_ = std::make_unique<httplib::SSLServer>(d->tls_.cert_file.c_str(), d->tls_.key_file.c_str());
  if (!d->server_->is_valid()) {
    return errors::Fail("clearing house double: server not valid");
  }
  // One answer per connection: a connection kept by an in-process client would hold the double's stop.
  d->server_->set_keep_alive_max_count(1);
  // The raw pointer stays valid: the object lives on the heap, cannot be copied or moved, and its
  // destructor joins the server thread before the members go.
  auto handle = [raw = d.get()](const httplib::Request& req, httplib::Response& res) { raw->Handle(req, res); };
  d->server_->Get(".*", handle);
  d->server_->Post(".*", handle);
  d->server_->Put(".*", handle);
  // Binding apart from listening makes the port known before the thread starts; Handle reads port_
  // without the lock to check the host.
  d->port_ = d->server_->bind_to_any_port("127.0.0.1");
  if (d->port_ <= 0) {
    return errors::Fail("clearing house double: cannot bind a port on 127.0.0.1");
  }
  d->thread_ = std::thread([server = d->server_.get()] { server->listen_after_bind(); });
  // Waits for the listen loop, so a caller can connect at once and the destructor's stop finds a
  // running server.
  while (!d->server_->is_running()) {
    std::this_thread::yield();
  }
  return d;
}

// The stop must come before the join, since the thread returns only when listen_after_bind does.
ClearingHouseDouble::~ClearingHouseDouble() {
  if (server_) {
    server_->stop();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string ClearingHouseDouble::Domain() const { return text::Sprintf("localhost:%d", port_); }
// The doubled %% prints one percent sign: port 8443 gives did:web:notary.localhost%3A8443. did:web
// needs the colon before a port escaped, as a bare colon separates path parts.
std::string ClearingHouseDouble::NotaryDid() const { return text::Sprintf("did:web:notary.localhost%%3A%d", port_); }
std::string ClearingHouseDouble::ComplianceDid() const {
  return text::Sprintf("did:web:compliance.localhost%%3A%d", port_);
}
std::string ClearingHouseDouble::Did(HouseService service) const {
  return service == HouseService::kNotary ? NotaryDid() : ComplianceDid();
}

// A second call for the same number replaces the first registration.
void ClearingHouseDouble::Register(std::string number, HouseRegistration registration) {
  std::lock_guard lock(mu_);
  registrations_[std::move(number)] = std::move(registration);
}

// Records are kept apart from registrations, so a number can have either one without the other.
// The text is sent as given, without a check that it is JSON.
void ClearingHouseDouble::SetRecord(std::string number, std::string record_json) {
  std::lock_guard lock(mu_);
  records_[std::move(number)] = std::move(record_json);
}

void ClearingHouseDouble::SetLabel(std::string level, std::string rules_version) {
  std::lock_guard lock(mu_);
  label_level_ = std::move(level);
  rules_version_ = std::move(rules_version);
}

// Compliance calls the function without mu_ held, so it may send requests to this double. It must
// not be empty, as calling an empty std::function throws.
void ClearingHouseDouble::SetResolver(std::function<errors::Result<json::Value>(std::string_view did)> resolve) {
  std::lock_guard lock(mu_);
  resolve_ = std::move(resolve);
}

// The service's DID document is still served while a script is set, so tokens it signed earlier
// can still be verified.
void ClearingHouseDouble::Script(HouseService service, HouseAnswer answer) {
  std::lock_guard lock(mu_);
  scripts_[service] = std::move(answer);
}

void ClearingHouseDouble::Unscript(HouseService service) {
  std::lock_guard lock(mu_);
  scripts_.erase(service);
}

// The function runs with mu_ held, so it must not call a method of the double that locks, such as
// Requests or Register: the mutex is not recursive and the call would deadlock.
void ClearingHouseDouble::AlterNotary(std::function<void(json::Value& claims)> alter) {
  std::lock_guard lock(mu_);
  alter_notary_ = std::move(alter);
}

// Unlike the Notary's, this function is copied and runs after mu_ is released, so it may call the
// double's methods.
void ClearingHouseDouble::AlterCompliance(std::function<void(json::Value& claims)> alter) {
  std::lock_guard lock(mu_);
  alter_compliance_ = std::move(alter);
}

// Only 0 to 2 select a credential; a negative or larger index leaves the normal answer in place.
void ClearingHouseDouble::EchoCredential(int index) {
  std::lock_guard lock(mu_);
  echo_ = index;
}

std::vector<HouseRequest> ClearingHouseDouble::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<HouseRequest> ClearingHouseDouble::Requests(HouseService service) const {
  std::vector<HouseRequest> out;
  // Requests() takes the lock itself and returns a copy, so this method must not hold mu_, and
  // moving the items out leaves the record untouched.
  for (HouseRequest& r : Requests()) {
    if (r.service == service) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Changes only when a credential was signed; refused, scripted and echoed answers leave the
// previous token and its digests as they were.
std::string ClearingHouseDouble::LastCompliance() const {
  std::lock_guard lock(mu_);
  return last_compliance_;
}

std::map<std::string, std::string> ClearingHouseDouble::Digests() const {
  std::lock_guard lock(mu_);
  return digests_;
}

// Runs on the server's threads, possibly several at once. The Host header must match a service's
// name and port exactly; for any other host the answer is 421 and the request is not recorded.
void ClearingHouseDouble::Handle(const httplib::Request& req, httplib::Response& res) {
  const std::string host = req.get_header_value("Host");
  const std::string port = text::Sprintf(":%d", port_);
  HouseRequest request;
  if (host == "notary.localhost" + port) {
    request.service = HouseService::kNotary;
  } else if (host == "compliance.localhost" + port) {
    request.service = HouseService::kCompliance;
  } else {
    res.status = 421;
    res.set_content(R"({"message":"unknown host"})", "application/json");
    return;
  }
  request.method = req.method;
  request.target = req.target;
  const std::size_t q = req.target.find('?');
  // Without a '?' q is npos and substr takes the whole target.
  request.path = http::PercentDecode(std::string_view(req.target).substr(0, q));
  for (const auto& [k, v] : req.params) {
    // When a parameter is repeated, the last one seen wins.
    request.query[k] = v;
  }
  request.content_type = req.get_header_value("Content-Type");
  request.body = req.body;

  HouseAnswer answer;
  std::optional<HouseAnswer> scripted;
  {
    // The request is recorded before it is answered, so refused ones appear too. The lock ends
    // with this block because Notary and Compliance take mu_ themselves.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (auto it = scripts_.find(request.service); it != scripts_.end()) {
      scripted = it->second;
    }
  }
  // Comes before the script check, so a scripted service can still be resolved. The key name "key"
  // matches the "#key" in the kid of the tokens signed below.
  if (req.method == "GET" && request.path == "/.well-known/did.json") {
    const PeerKey& key = request.service == HouseService::kNotary ? *notary_key_ : *compliance_key_;
    answer = {200, json::WriteCompact(DidDocument(Did(request.service), {{"key", key.Jwk()}}))};
  } else if (scripted) {
    answer = *scripted;
  } else if (request.service == HouseService::kNotary) {
    answer = Notary(request);
  } else {
    answer = Compliance(request);
  }
  res.status = answer.status;
  if (!answer.location.empty()) {
    res.set_header("Location", answer.location);
  }
  res.set_content(answer.body, answer.content_type);
}

// Routes on the raw path, looks the number up, and signs a credential for the subject and id in
// the query. An unregistered number gets 404 even if the query is incomplete, since the parameters
// are checked later.
HouseAnswer ClearingHouseDouble::Notary(const HouseRequest& request) {
  // The number is one escaped segment of the raw path.
  const std::string raw_path = request.target.substr(0, request.target.find('?'));
  if (request.method != "GET" || !raw_path.starts_with(kRegistrationPrefix)) {
    return Message(404, "no such route");
  }
  std::string_view rest = std::string_view(raw_path).substr(kRegistrationPrefix.size());
  const bool record = rest.ends_with("/record");
  if (record) {
    // Seven is the length of "/record": "123/record" leaves "123", and "/record" alone leaves
    // nothing, which is refused next.
    rest.remove_suffix(7);
  }
  if (rest.empty() || rest.contains('/')) {
    return Message(404, "no such route");
  }
  // Decoding after the split lets a number contain an escaped slash: "12%2F3" passes the check as
  // one segment and is looked up as "12/3".
  const std::string number = http::PercentDecode(rest);
  // Held to the end of the method, as reg refers into registrations_ and alter_notary_ is called
  // in place.
  std::lock_guard lock(mu_);
  if (record) {
    auto it = records_.find(number);
    if (it == records_.end()) {
      return Message(404, "no record of " + number);
    }
    return {200, it->second};
  }
  auto it = registrations_.find(number);
  if (it == registrations_.end()) {
    return Message(404, "registration number " + number + " not found in the corporate registry");
  }
  const HouseRegistration& reg = it->second;
  auto subject_id = request.query.find("subjectId");
  auto vc_id = request.query.find("vcId");
  if (subject_id == request.query.end() || vc_id == request.query.end()) {
    return Message(400, "subjectId and vcId are required");
  }
  std::string company = reg.company_number;
  if (company.empty()) {
    // With country code "CA", the number "CA123" gives "123", while "BC123" does not start with it
    // and stays whole.
    company = number.starts_with(reg.country_code) ? number.substr(reg.country_code.size()) : number;
  }
  const text::Time now = text::Time::Now();
  const std::string did = NotaryDid();
  Value claims = Value::MakeObject({
      {"@context", Value::MakeArray({Str("https://www.w3.org/ns/credentials/v2"),
                                     Str("https://w3id.org/gaia-x/development#")})},
      {"type", Value::MakeArray({Str("VerifiableCredential"), Str("gx:CountryCompanyNumber")})},
      {"id", Str(vc_id->second)},
      {"issuer", Str(did)},
      {"validFrom", Str(Iso(now))},
      {"validUntil", Str(Iso(now.Add(std::chrono::hours(24 * 365))))},
      {"credentialSubject", Value::MakeObject({{"id", Str(subject_id->second)},
                                               {"type", Str("gx:CountryCompanyNumber")},
                                               {"gx:countryCode", Str(reg.country_code)},
                                               {"gx:countryCompanyNumber", Str(company)}})},
  });
  if (alter_notary_) {
    alter_notary_(claims);  // mu_ is held
  }
  Value header = Value::MakeObject(
      {{"alg", Str("ES256")}, {"typ", Str("vc+jwt")}, {"cty", Str("vc")}, {"iss", Str(did)}, {"kid", Str(did + "#key")}});
  auto token = notary_key_->SignCompact(header, claims);
  if (!token) {
    return Message(500, token.error().Text());
  }
  // A compact JWS holds only base64url characters and dots, so it can go between quotes with no
  // JSON escaping. The bare form below has white space around it, which the client has to strip.
  if (reg.quoted) {
    return {200, "\"" + *token + "\"\n"};
  }
  return {200, "\n  " + *token + "  \n", "application/vc+jwt"};
}

// Checks the request, then the presentation, then its three credentials in order, and stops at the
// first broken rule with that rule as the message. Only a presentation that passes everything is
// answered with 201.
HouseAnswer ClearingHouseDouble::Compliance(const HouseRequest& request) {
  if (request.method != "POST" || request.path != kCompliancePath) {
    return Message(404, "no such route");
  }
  auto vcid = request.query.find("vcid");
  if (vcid == request.query.end() || vcid->second.empty()) {
    return Message(400, "vcid is required");
  }
  // The comparison is exact, so a content type with a parameter after it is refused as well.
  if (request.content_type != "application/vp+jwt") {
    return Message(415, "the presentation must be sent as application/vp+jwt");
  }
  // A copy, so that mu_ is free while resolve runs: it may fetch from this server, whose handler
  // needs the lock to record that request.
  std::function<errors::Result<json::Value>(std::string_view)> resolve;
  {
    std::lock_guard lock(mu_);
    resolve = resolve_;
  }
  // verify checks one token against the key its kid names in its issuer's DID document.
  auto verify = [&](const Jws& jws, std::string_view issuer) -> std::optional<std::string> {
    // The result is the reason for a refusal, or nullopt when the signature holds. A kid may be
    // relative: "#key" under issuer did:web:a becomes did:web:a#key.
    const std::string kid(jws.header.StringAt("kid"));
    const std::string full = kid.starts_with('#') ? std::string(issuer) + kid : kid;
    // The part before '#' must be the issuer itself, so a valid signature by did:web:b cannot
    // vouch for a credential that claims did:web:a.
    if (full.substr(0, full.find('#')) != issuer) {
      return "signed with a key of another DID: " + full;
    }
    json::Value document;
    // The Notary's document is built from the key in memory, so its tokens need no fetch and no
    // resolver that knows the Notary.
    if (issuer == NotaryDid()) {
      document = DidDocument(NotaryDid(), {{"key", notary_key_->Jwk()}});
    } else {
      auto fetched = resolve(issuer);
      if (!fetched) {
        return "cannot resolve " + std::string(issuer) + ": " + fetched.error().Text();
      }
      document = std::move(*fetched);
    }
    const std::optional<json::Value> jwk = JwkFor(document, full);
    if (!jwk) {
      return full + " is not in the issuer's DID document";
    }
    if (auto ok = VerifyJws(jws, *jwk); !ok) {
      return ok.error().Text();
    }
    return std::nullopt;
  };

  auto vp = SplitJws(request.body);
  if (!vp) {
    return Message(400, "the presentation is not a compact JWS");
  }
  if (vp->header.StringAt("typ") != "vp+jwt" || vp->header.StringAt("cty") != "vp") {
    return Message(400, "the presentation's header must say typ vp+jwt and cty vp");
  }
  const std::string holder = IssuerOf(vp->payload);
  // The issuer is named in both the signed payload and the header; both must agree before the key
  // is looked up.
  if (holder.empty() || vp->header.StringAt("iss") != holder) {
    return Message(400, "the presentation's issuer is missing or differs from its header");
  }
  if (auto bad = verify(*vp, holder)) {
    return Message(400, "presentation signature: " + *bad);
  }
  const Value* list = vp->payload.Find("verifiableCredential");
  if (list == nullptr || !list->is_array() || list->items().size() != 3) {
    return Message(400, "the presentation must carry exactly three credentials");
  }
  // The position decides the type: each credential is checked against the entry at its own index.
  const std::string_view kOrder[] = {"gx:LegalPerson", "gx:Issuer", "gx:CountryCompanyNumber"};
  Value::Array compliant;
  std::map<std::string, std::string> digests;
  std::vector<std::string> shown;  // the tokens of the presentation, in order
  for (std::size_t i = 0; i < 3; ++i) {
    const Value& envelope = list->items()[i];
    const std::string_view id = envelope.StringAt("id");
    if (envelope.StringAt("type") != "EnvelopedVerifiableCredential" || !id.starts_with(kEnvelopePrefix)) {
      return Message(400, text::Sprintf("credential %d is not an enveloped vc+jwt", i + 1));
    }
    // Keeps the bare token, without the data: prefix, for EchoCredential to send back.
    shown.emplace_back(id.substr(kEnvelopePrefix.size()));
    auto vc = SplitJws(id.substr(kEnvelopePrefix.size()));
    if (!vc) {
      return Message(400, text::Sprintf("credential %d is not a compact JWS", i + 1));
    }
    if (!HasType(vc->payload, kOrder[i])) {
      return Message(400, text::Sprintf("credential %d must be a %s credential", i + 1, kOrder[i]));
    }
    const std::string issuer = IssuerOf(vc->payload);
    // The first two credentials must come from the presentation's own issuer, the third from this
    // double's Notary.
    const std::string want_issuer = i < 2 ? holder : NotaryDid();
    if (issuer != want_issuer) {
      return Message(400, text::Sprintf("credential %d is issued by %s, not by %s", i + 1, issuer, want_issuer));
    }
    if (auto bad = verify(*vc, issuer)) {
      return Message(400, text::Sprintf("credential %d signature: %s", i + 1, *bad));
    }
    const std::string cred_id(vc->payload.StringAt("id"));
    // Computed from the payload bytes as they arrived, not from the parsed value, so the digest
    // owes nothing to the JSON code under platform/.
    const std::string digest = DigestOf(vc->payload_bytes);
    // If two credentials share an id, the map keeps the later digest, while the compliant list
    // still has an entry for each.
    digests[cred_id] = digest;
    compliant.push_back(Value::MakeObject({{"id", Str(cred_id)}, {"type", Str(kOrder[i])}, {"digestSRI", Str(digest)}}));
  }

  const text::Time now = text::Time::Now();
  const std::string did = ComplianceDid();
  std::string level;
  std::string rules;
  std::function<void(json::Value&)> alter;
  {
    std::lock_guard lock(mu_);
    level = label_level_;
    rules = rules_version_;
    alter = alter_compliance_;
    // Checked only here, so an echo is given only for a presentation that passed every check. The
    // return skips the alteration, the signing and the update of the last credential.
    if (echo_ >= 0 && static_cast<std::size_t>(echo_) < shown.size()) {
      return {201, shown[static_cast<std::size_t>(echo_)], "application/vc+jwt"};
    }
  }
  Value claims = Value::MakeObject({
      {"@context", Value::MakeArray({Str("https://www.w3.org/ns/credentials/v2"),
                                     Str("https://w3id.org/gaia-x/development#")})},
      {"type", Value::MakeArray({Str("VerifiableCredential"), Str("gx:LabelCredential")})},
      {"id", Str(vcid->second)},
      {"issuer", Str(did)},
      {"validFrom", Str(Iso(now))},
      {"validUntil", Str(Iso(now.Add(std::chrono::hours(24 * 90))))},
      {"credentialSubject", Value::MakeObject({{"id", Str(vcid->second + "#cs")},
                                               {"gx:labelLevel", Str(level)},
                                               {"gx:rulesVersion", Str(rules)},
                                               {"gx:compliantCredentials", Value::MakeArray(std::move(compliant))}})},
  });
  // Runs after the digests were taken: a change to the claims shows in the signed token, but not
  // in what Digests() returns.
  if (alter) {
    alter(claims);
  }
  Value header = Value::MakeObject(
      {{"alg", Str("ES256")}, {"typ", Str("vc+jwt")}, {"cty", Str("vc")}, {"iss", Str(did)}, {"kid", Str(did + "#key")}});
  auto token = compliance_key_->SignCompact(header, claims);
  if (!token) {
    return Message(500, token.error().Text());
  }
  {
    // Reached only after signing succeeded, and both are set under one lock, so the stored token
    // and digests belong to the same request.
    std::lock_guard lock(mu_);
    last_compliance_ = *token;
    digests_ = std::move(digests);
  }
  return {201, *token, "application/vc+jwt"};
}

}  // namespace quorvane::test
