// The application interface of the trust registry double (see trust_registry_double.h).
#include <algorithm>

#include "platform/http/url.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/time.h"
#include "test/trust_registry_double.h"

namespace quorvane::test {
namespace {

using json::Value;

constexpr std::string_view kApplications = "/api/v1/applications";
// Submit keeps what follows this prefix, so a stored credential is the bare token without the data
// URL wrapping.
constexpr std::string_view kEnvelopePrefix = "data:application/vc+jwt,";
// The order in which Submit reports its checks. A name outside this list, given through
// FailChecks, still gets the application refused, but no entry in the answer shows it.
const std::vector<std::string> kCheckNames = {"presentation", "audience", "nonce", "signature", "credentials"};

Value Str(std::string_view s) { return Value::String(std::string(s)); }

// Going through whole Unix seconds drops the fraction: 12:00:00.75 is written as 12:00:00 in UTC.
std::string Iso(const text::Time& t) { return text::Time::FromUnix(t.Unix()).UTC().FormatRFC3339(); }

RegistryAnswer Error(int status, std::string_view message) {
  return {status, json::WriteCompact(Value::MakeObject({{"error", Str(message)}}))};
}

}  // namespace

void TrustRegistryDouble::SetApplicantResolver(std::function<errors::Result<json::Value>(std::string_view)> resolve) {
  std::lock_guard lock(mu_);
  resolve_applicant_ = std::move(resolve);
}

// Replaces the earlier set instead of adding to it, so an empty list ends the forced failures. The
// names share one detail, which is why it is copied in the loop and not moved.
void TrustRegistryDouble::FailChecks(std::vector<std::string> names, std::string detail) {
  std::lock_guard lock(mu_);
  failed_checks_.clear();
  for (std::string& n : names) {
    failed_checks_[std::move(n)] = detail;
  }
}

// The id need not have been submitted yet. Submit adds its default state with try_emplace, so a
// state set beforehand for "app-1" survives the submission, and Status answers for the id even
// without one.
void TrustRegistryDouble::SetApplicationState(const std::string& id, ApplicationState state) {
  std::lock_guard lock(mu_);
  states_[id] = std::move(state);
}

// A scripted answer replaces the route's whole handling until it is unscripted: a scripted
// challenge records no nonce, and a scripted submission stores no application.
void TrustRegistryDouble::ScriptApplications(ApplicationRoute route, RegistryAnswer answer) {
  std::lock_guard lock(mu_);
  app_scripts_[route] = std::move(answer);
}

void TrustRegistryDouble::UnscriptApplications(ApplicationRoute route) {
  std::lock_guard lock(mu_);
  app_scripts_.erase(route);
}

// Gives a copy taken under the lock, so a test can walk it while further requests arrive. Refused
// applications are in it too; Submit sets no id on those.
std::vector<ReceivedApplication> TrustRegistryDouble::Applications() const {
  std::lock_guard lock(mu_);
  return applications_;
}

// The count includes polls that got a scripted answer and polls for ids that ended in a 404,
// because ApplicationsRoute counts before it looks at either.
int TrustRegistryDouble::StatusRequests(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = status_requests_.find(id);
  return it == status_requests_.end() ? 0 : it->second;
}

// The validity window starts a day in the past and is `valid_days` long: 30 gives now - 1 day to
// now + 29 days. With 1 it ends at the moment of issue, and with 0 or less it has already ended,
// which gives an expired credential.
std::string TrustRegistryDouble::IssueMembership(std::string_view holder, int valid_days) const {
  const text::Time now = text::Time::Now();
  const std::string did = Did();
  Value claims = Value::MakeObject({
      {"@context", Value::MakeArray({Str("https://www.w3.org/ns/credentials/v2")})},
      {"type", Value::MakeArray({Str("VerifiableCredential"), Str("GCSupplierMembership")})},
      {"id", Str(Url("/credentials/membership/") + std::string(holder))},
      {"issuer", Str(did)},
      {"validFrom", Str(Iso(now.Add(-std::chrono::hours(24))))},
      {"validUntil", Str(Iso(now.Add(std::chrono::hours(24) * (valid_days - 1))))},
      {"credentialSubject", Value::MakeObject({{"id", Str(holder)}, {"memberSince", Str(Iso(now))}})},
      {"credentialStatus", Value::MakeObject({{"type", Str("TRQPAuthorization")}, {"id", Str(Url("/authorization"))}})},
  });
  Value header = Value::MakeObject(
      {{"alg", Str("ES256")}, {"typ", Str("vc+jwt")}, {"cty", Str("vc")}, {"iss", Str(did)}, {"kid", Str(did + "#key")}});
  auto token = key_->SignCompact(header, claims);
  // A signing failure shows up as an empty string, not as an error.
  return token ? *token : std::string();
}

// ApplicationsRoute answers the application routes; false for any other path.
bool TrustRegistryDouble::ApplicationsRoute(const httplib::Request& req, httplib::Response& res) {
  // Works on the raw target, still percent-encoded, so that an encoded slash inside an id is not
  // taken for a path separator. Without a query, find gives npos and substr keeps the whole
  // target.
  const std::string raw_path = req.target.substr(0, req.target.find('?'));
  if (!raw_path.starts_with(kApplications)) {
    return false;
  }
  std::optional<ApplicationRoute> route;
  std::string id;
  if (req.method == "POST" && raw_path == std::string(kApplications) + "/challenge") {
    route = ApplicationRoute::kChallenge;
  } else if (req.method == "POST" && raw_path == kApplications) {
    route = ApplicationRoute::kSubmit;
  } else if (req.method == "GET" && raw_path.ends_with("/status")) {
    std::string_view rest = std::string_view(raw_path).substr(kApplications.size());
    rest.remove_suffix(std::string_view("/status").size());
    // For "/api/v1/applications/app-1/status" the rest is "/app-1" and the id "app-1". An empty id
    // or a further path segment leaves `route` unset and ends in the 404.
    if (rest.size() > 1 && rest.front() == '/' && !rest.substr(1).contains('/')) {
      route = ApplicationRoute::kStatus;
      id = http::PercentDecode(rest.substr(1));
    }
  }
  RegistryAnswer answer = Error(404, "no such route");
  if (route) {
    std::optional<RegistryAnswer> scripted;
    {
      // The lock covers just the counting and the copy of the script. It has to be released before
      // the calls below, since Challenge, Submit and Status lock mu_ themselves.
      std::lock_guard lock(mu_);
      if (*route == ApplicationRoute::kStatus) {
        ++status_requests_[id];
      }
      if (auto it = app_scripts_.find(*route); it != app_scripts_.end()) {
        scripted = it->second;
      }
    }
    if (scripted) {
      answer = *scripted;
    } else if (*route == ApplicationRoute::kChallenge) {
      answer = Challenge();
    } else if (*route == ApplicationRoute::kSubmit) {
      answer = Submit(req);
    } else {
      answer = Status(id);
    }
  }
  res.status = answer.status;
  res.set_content(answer.body, "application/json");
  return true;
}

// Numbers the nonces from 1 and puts the port in front: on port 8443 the first is "nonce-8443-1",
// the next "nonce-8443-2". Each is remembered in nonces_, where Submit looks it up.
RegistryAnswer TrustRegistryDouble::Challenge() {
  std::lock_guard lock(mu_);
  const std::string nonce = text::Sprintf("nonce-%d-%d", port_, static_cast<int>(nonces_.size()) + 1);
  nonces_.push_back(nonce);
  return {200, json::WriteCompact(Value::MakeObject({{"nonce", Str(nonce)},
                                                     {"audience", Str(Did())},
                                                     {"governance_framework", Str("gaia-x-clearing-house")}}))};
}

// Collects failures by check name instead of stopping at the first, then turns them into one list
// of checks. Both outcomes record the application, so a test can inspect what was sent even after
// a 422.
RegistryAnswer TrustRegistryDouble::Submit(const httplib::Request& req) {
  std::map<std::string, std::string> failed;
  // try_emplace keeps the first detail for a name; later failures of the same check don't
  // overwrite it.
  auto fail = [&](std::string_view name, std::string detail) { failed.try_emplace(std::string(name), std::move(detail)); };
  ReceivedApplication received;
  received.token = req.body;
  auto vp = SplitJws(req.body);
  if (req.get_header_value("Content-Type") != "application/vp+jwt" || !vp ||
      vp->header.StringAt("typ") != "vp+jwt" || vp->payload.StringAt("type") != "VerifiablePresentation") {
    fail("presentation", "not a vp+jwt presentation");
  }
  std::function<errors::Result<json::Value>(std::string_view)> resolve;
  {
    std::lock_guard lock(mu_);
    // Copied so that the resolver runs below without mu_ held; it is the test's own function, may
    // be slow and may call back into this object.
    resolve = resolve_applicant_;
    if (vp && std::ranges::find(nonces_, std::string(vp->payload.StringAt("nonce"))) == nonces_.end()) {
      fail("nonce", "the nonce is not one this registry gave");
    }
    // Forced failures come after the presentation and nonce checks but before the others. A forced
    // "audience" detail therefore wins over the computed one, while a computed "nonce" detail wins
    // over the forced one.
    for (const auto& [name, detail] : failed_checks_) {
      fail(name, detail);
    }
  }
  if (vp) {
    received.header = vp->header;
    received.payload = vp->payload;
    received.holder = std::string(vp->payload.StringAt("issuer"));
    if (vp->payload.StringAt("aud") != Did()) {
      fail("audience", "the presentation is meant for another audience");
    }
    const std::string kid(vp->header.StringAt("kid"));
    // The key id up to '#' must be the issuer itself: "did:web:a#key" fits the issuer "did:web:a".
    // The branches after this one each rely on the one before: a holder to resolve, a document to
    // search, a key to verify with.
    if (received.holder.empty() || kid.substr(0, kid.find('#')) != received.holder) {
      fail("signature", "not signed with a key of the issuer");
    } else if (auto doc = resolve(received.holder); !doc) {
      fail("signature", "cannot resolve the issuer: " + doc.error().Text());
    } else if (const std::optional<json::Value> jwk = JwkFor(*doc, kid); !jwk) {
      fail("signature", kid + " is not in the issuer's DID document");
    } else if (auto ok = VerifyJws(*vp, *jwk); !ok) {
      fail("signature", ok.error().Text());
    }
    if (const Value* list = vp->payload.Find("verifiableCredential"); list != nullptr && list->is_array()) {
      for (const Value& envelope : list->items()) {
        const std::string_view id = envelope.StringAt("id");
        if (id.starts_with(kEnvelopePrefix)) {
          received.credentials.emplace_back(id.substr(kEnvelopePrefix.size()));
        }
      }
    }
    // Counts the entries that carried the envelope prefix, not the list's length: four entries of
    // which one has another prefix give 3 and fail.
    if (received.credentials.size() < 4) {
      fail("credentials", "the four Gaia-X credentials are required");
    }
  }
  Value::Array checks;
  for (const std::string& name : kCheckNames) {
    auto it = failed.find(name);
    checks.push_back(Value::MakeObject({{"name", Str(name)},
                                        {"ok", Value::Bool(it == failed.end())},
                                        {"detail", Str(it == failed.end() ? "ok" : it->second)}}));
  }
  std::lock_guard lock(mu_);
  if (!failed.empty()) {
    applications_.push_back(std::move(received));
    return {422, json::WriteCompact(Value::MakeObject(
                     {{"checks_passed", Value::Bool(false)}, {"checks", Value::MakeArray(std::move(checks))}}))};
  }
  // The number comes from all recorded applications, refused ones included: after one refusal the
  // first accepted application is "app-2".
  received.id = text::Sprintf("app-%d", static_cast<int>(applications_.size()) + 1);
  const std::string id = received.id;
  applications_.push_back(std::move(received));
  // Keeps a state the test has already set for this id.
  states_.try_emplace(id, ApplicationState{});
  return {201, json::WriteCompact(Value::MakeObject({{"id", Str(id)},
                                                     {"status", Str("pending")},
                                                     {"checks_passed", Value::Bool(true)},
                                                     {"checks", Value::MakeArray(std::move(checks))}}))};
}

// Takes its snapshot under the lock and builds the answer after releasing it, so signing and
// SetEntity run without mu_ held.
RegistryAnswer TrustRegistryDouble::Status(const std::string& id) {
  std::string holder;
  ApplicationState state;
  {
    std::lock_guard lock(mu_);
    auto it = states_.find(id);
    if (it == states_.end()) {
      return Error(404, "no application " + id);
    }
    state = it->second;
    holder = state.holder;
    for (const ReceivedApplication& a : applications_) {
      // A holder set in the state takes precedence; otherwise the one from the submitted
      // presentation is used. If neither exists, an approved answer carries no credential.
      if (a.id == id && holder.empty()) {
        holder = a.holder;
      }
    }
    // Lowers the stored count while the local copy keeps the old one, which decides this answer.
    // With 2, two approved polls go without the credential and the third has it.
    if (state.status == "approved" && state.without_credential > 0) {
      --it->second.without_credential;  // this answer goes without; a later one may come with it
    }
  }
  Value body = Value::MakeObject({{"id", Str(id)}, {"status", Str(state.status)}});
  if (!state.rulebook_version.empty()) {
    body.Set("rulebook_version", Str(state.rulebook_version));
  }
  if (!state.criteria_json.empty()) {
    // Criteria that don't parse are left out of the answer without an error.
    if (auto criteria = json::Parse(state.criteria_json)) {
      body.Set("criteria", std::move(*criteria));
    }
  }
  if (state.evidence_message) {
    body.Set("evidence_request", Value::MakeObject({{"message", Str(*state.evidence_message)},
                                                    {"officer", Str(state.officer)},
                                                    {"at", Str(Iso(text::Time::Now()))}}));
  }
  if (state.status == "rejected") {
    body.Set("reason", Str(state.reason));
  }
  // Each poll that gets here signs a new credential, with dates counted from that poll.
  if (state.status == "approved" && state.without_credential == 0 && !holder.empty()) {
    body.Set("membership_credential", Str(IssueMembership(holder, state.valid_days)));
    SetEntity(holder);
  }
  return {200, json::WriteCompact(body)};
}

}  // namespace quorvane::test
