// The Gaia-X endpoints of the enrolment-service double (see enrolment_double.h).
#include <fstream>
#include <sstream>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "test/enrolment_double.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using json::Value;

// Goes through the JSON writer, so quotes or control characters in a client's file name are
// escaped in the reply.
std::string ErrorBody(std::string_view error) {
  return json::WriteCompact(Value::MakeObject({{"error", Value::String(std::string(error))}}));
}

// WriteFile replaces a file of the site whole, so a reader never sees half of it.
void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  const fs::path temp = path.native() + ".new";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename puts it in place.
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << bytes;
  fs::rename(temp, path);
}

// A file that cannot be opened reads as empty text, which the DID document step takes as nothing
// published yet.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A name that passes is a single path component, so joining it to the gaia-x folder names an entry
// directly inside it.
bool PlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Creates the business if it is not there yet. An empty `doc_root` turns off the writing of files,
// and replies and in-memory state carry on.
void EnrolmentDouble::SetGaiaXSite(const std::string& business, fs::path doc_root) {
  std::lock_guard lock(mu_);
  businesses_[business].gaiax_site = std::move(doc_root);
}

// Returns a copy made under the lock; an unknown business gives an empty map and is not added.
std::map<std::string, std::string> EnrolmentDouble::GaiaXCredentials(const std::string& business) const {
  std::lock_guard lock(mu_);
  auto b = businesses_.find(business);
  return b == businesses_.end() ? std::map<std::string, std::string>() : b->second.gaiax_credentials;
}

// Does not lock `mu_`, though it changes state that the two methods above guard with it, so the
// caller must hold it.
EnrolmentDouble::Reply EnrolmentDouble::GaiaXRoute(const EnrolRequest& request, BusinessState& b) {
  if (request.Header("Content-Type") != "application/json") {
    return {400, ErrorBody("Content-Type must be application/json")};
  }
  if (!std::string_view(request.Header("User-Agent")).starts_with("quorvane-gaiax/")) {
    return {400, ErrorBody("unknown client")};
  }
  auto body = json::Parse(request.body);
  if (!body || !body->is_object()) {
    return {400, ErrorBody("body is not a JSON object")};
  }
  // Without a site this is just the relative path ".well-known", so each use below is behind
  // `site`.
  const fs::path well_known = b.gaiax_site / ".well-known";
  const bool site = !b.gaiax_site.empty();
  const std::string published = json::WriteCompact(Value::MakeObject({{"status", Value::String("published")}}));

  if (request.route == EnrolRoute::kGaiaXCredentials) {
    const Value* creds = body->Find("credentials");
    if (creds == nullptr || !creds->is_object() || creds->members().empty()) {
      return {400, ErrorBody("credentials must be an object of file names to tokens")};
    }
    // Checks the whole set before storing anything, so one bad entry leaves memory and site
    // unchanged.
    for (const auto& [name, token] : creds->members()) {
      if (!PlainFileName(name) || !token.is_string()) {
        return {400, ErrorBody("not a credential file: " + name)};
      }
    }
    // Adds or replaces by name; credentials from earlier requests that are not named here stay.
    for (const auto& [name, token] : creds->members()) {
      b.gaiax_credentials[name] = token.text();
      if (site) {
        WriteFile(well_known / "gaia-x" / name, token.text());
      }
    }
    return {200, published};
  }

  const Value* chain = body->Find("certificateChain");
  const Value* jwk = body->Find("publicKeyJwk");
  if (chain == nullptr || !chain->is_string() || !chain->text().starts_with("-----BEGIN CERTIFICATE-----") ||
      jwk == nullptr || !jwk->is_object() || jwk->StringAt("kty") != "EC" || jwk->StringAt("crv") != "P-256" ||
      jwk->StringAt("x").empty() || jwk->StringAt("y").empty()) {
    return {400, ErrorBody("certificateChain (PEM) and publicKeyJwk (EC P-256) are required")};
  }
  // The document in memory wins over the site's did.json, which is read only while memory holds
  // none.
  std::string text = b.documents[""];
  if (text.empty() && site) {
    text = ReadFile(well_known / "did.json");
  }
  auto parsed = json::Parse(text);
  Value document = parsed && parsed->is_object() ? *parsed : Value::MakeObject({{"id", Value::String(b.info.org_did)}});
  const std::string id = b.info.org_did + "#gx";
  Value::Array methods;
  if (const Value* old = document.Find("verificationMethod"); old != nullptr && old->is_array()) {
    for (const Value& m : old->items()) {
      // Drops the earlier key in its absolute or relative form, so repeating the request replaces
      // it: for did:web:example.com, both "did:web:example.com#gx" and "#gx" go, while "#key-1"
      // stays.
      if (m.StringAt("id") != id && m.StringAt("id") != "#gx") {
        methods.push_back(m);
      }
    }
  }
  methods.push_back(Value::MakeObject({{"id", Value::String(id)},
                                       {"type", Value::String("JsonWebKey2020")},
                                       {"controller", Value::String(b.info.org_did)},
                                       {"publicKeyJwk", *jwk}}));
  document.Set("verificationMethod", Value::MakeArray(std::move(methods)));
  b.documents[""] = json::WriteIndented(document);
  if (site) {
    WriteFile(well_known / "did.json", b.documents[""]);
    // The chain is kept only here; without a site it is checked and then dropped.
    WriteFile(well_known / "gaia-x" / "chain.pem", chain->text());
  }
  return {200, published};
}

}  // namespace quorvane::test
