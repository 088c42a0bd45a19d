// The enrolment-service operations: each builds its path from escaped segments and runs one exchange.
#include <string>

#include "internal/setup/api_client.h"
#include "platform/json/binding.h"

namespace quorvane::setup {
namespace {

// Path joins "/"-separated segments, each escaped; the first failure names the part that was refused.
struct PathPart {
  // Label that PathSegment receives along with the value. An empty label marks a fixed piece, so a
  // value that comes from a caller needs a label, or Path would append it unescaped.
  std::string_view what;
  // Both members are views, so the text they point at must outlive the call to Path.
  std::string_view value;
};

// Joins the parts in order and adds no separator of its own; the slashes come from the fixed
// pieces. The first refused part ends the loop and its error is returned unchanged, so no partial
// path gets out.
errors::Result<std::string> Path(std::initializer_list<PathPart> parts) {
  std::string out;
  for (const PathPart& part : parts) {
    if (part.what.empty()) {
      out += part.value;  // a fixed piece of the template
      continue;
    }
    auto segment = PathSegment(part.what, part.value);
    if (!segment) {
      return std::unexpected(std::move(segment.error()));
    }
    out += *segment;
  }
  return out;
}

PathPart Fixed(std::string_view text) { return {"", text}; }

// BusinessPath is /api/business/{business} followed by `rest`.
errors::Result<std::string> BusinessPath(std::string_view business, std::initializer_list<PathPart> rest) {
  // The head is built apart from the tail because rest is already a list and cannot be spliced
  // into another. Business b1 with the parts /invite/ and t9 gives /api/business/b1 and
  // /invite/t9, joined below. The business id goes first, so its error wins when both halves would
  // fail.
  auto head = Path({Fixed("/api/business/"), {"business id", business}});
  if (!head) {
    return head;
  }
  auto tail = Path(rest);
  if (!tail) {
    return tail;
  }
  return *head + *tail;
}

// Wrapped puts an operation's own message over a failed step.
template <class T>
std::unexpected<errors::Error> Wrapped(std::expected<T, errors::Error> failed, std::string_view message) {
  // Uses the error alone, whatever T is, so failed paths and failed requests can share this
  // helper. The argument must hold a failure, and its error is moved out.
  return errors::FailWrap(std::move(failed.error()), std::string(message));
}

}  // namespace

// PushDIDDocument and PullDIDDocument both come through here, so one profile id names the same
// resource for writing and reading. For business b1, public/alice gives
// /api/business/b1/public/alice/did.json; an id without the prefix, the empty one included, gives
// /api/business/b1/.well-known/did.json.
errors::Result<std::string> DocumentPath(std::string_view business, std::string_view profile_id) {
  constexpr std::string_view kPublic = "public/";
  if (profile_id.starts_with(kPublic)) {
    // The prefix is cut off because its slash belongs to the template; whatever follows it reaches
    // PathSegment as one segment.
    return BusinessPath(business, {Fixed("/public/"), {"profile name", profile_id.substr(kPublic.size())},
                                   Fixed("/did.json")});
  }
  return BusinessPath(business, {Fixed("/.well-known/did.json")});
}

errors::Result<MemberInvite> APIClient::LookupInvite(std::string_view business) const {
  constexpr std::string_view kMessage = "failed to look up invite";
  auto path = BusinessPath(business, {Fixed("/invite/"), {"invite token", token}});
  if (!path) {
    return Wrapped(std::move(path), kMessage);
  }
  MemberInvite invite;
  // The path starts with a slash, so a base_url that ended in one would double it.
  if (auto done = RequestJSON("GET", base_url + *path, nullptr, &invite); !done) {
    return Wrapped(std::move(done), kMessage);
  }
  return invite;
}

errors::Result<MemberRedeemResult> APIClient::RedeemInvite(std::string_view business,
                                                           const didcore::DIDDocument& document,
                                                           std::string_view agent) const {
  constexpr std::string_view kMessage = "failed to redeem invite";
  auto path = BusinessPath(business, {Fixed("/invite/"), {"invite token", token}, Fixed("/redeem")});
  if (!path) {
    return Wrapped(std::move(path), kMessage);
  }
  json::Value body = json::Value::MakeObject({
      {"agent", json::Value::String(std::string(agent))},
      {"did_document", json::Encode(document)},
  });
  // This const method leaves the client's own token as it is; changing over to the one in the
  // result is up to the caller.
  MemberRedeemResult result;
  if (auto done = RequestJSON("POST", base_url + *path, &body, &result); !done) {
    return Wrapped(std::move(done), kMessage);
  }
  return result;
}

errors::Result<std::vector<SyncTrustRegistry>> APIClient::TrustRegistries(std::string_view business) const {
  auto path = BusinessPath(business, {Fixed("/trust-registries")});
  if (!path) {
    return std::unexpected(std::move(path.error()));
  }
  // The list arrives inside an object, so a local record binds that one key. If the key is absent
  // the list stays empty and the call still succeeds.
  struct Answer {
    std::vector<SyncTrustRegistry> trust_registries;
    static constexpr auto JsonFields() {
      return std::tuple{json::Field("trust_registries", &Answer::trust_registries)};
    }
  } answer;
  if (auto done = RequestJSON("GET", base_url + *path, nullptr, &answer); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return answer.trust_registries;
}

// Goes through Exchange instead of RequestJSON because it needs the status and the ETag header as
// well as the body, so it has to sort out status, truncation and decoding itself.
errors::Result<MemberSyncResult> APIClient::MemberSync(std::string_view business, std::string_view etag) const {
  auto path = BusinessPath(business, {Fixed("/member/sync")});
  if (!path) {
    return std::unexpected(std::move(path.error()));
  }
  http::Headers extra;
  // With no ETag from an earlier poll the request is unconditional and asks for the full record.
  if (!etag.empty()) {
    extra.push_back({"If-None-Match", std::string(etag)});
  }
  auto answer = Exchange("GET", base_url + *path, std::nullopt, user_agent, extra);
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  MemberSyncResult out;
  // Taken before the status is looked at, so that a 304 hands back its ETag too.
  out.etag = std::string(answer->Header("ETag"));
  // Must come before the range check below: 304 lies outside 200 to 299 and would otherwise be
  // reported as an API error.
  if (answer->status == 304) {
    out.not_modified = true;
    return out;
  }
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(NewAPIError(answer->status, "GET", answer->body));
  }
  // Checked before decoding, so a body that was cut short is reported as too large and not as
  // malformed JSON. It follows the status check, so a refused request keeps its API error even
  // when its body was cut.
  if (answer->truncated) {
    return errors::FailWrap(TooLarge(), "invalid sync response");
  }
  auto record = json::DecodeText<SyncResponse>(answer->body);
  if (!record) {
    return errors::FailWrap(std::move(record.error()), "invalid sync response");
  }
  out.response = std::move(*record);
  return out;
}

errors::Result<GrantResponse> APIClient::MemberGrant(std::string_view business, std::string_view profile,
                                                     std::int64_t version) const {
  // Owns the digits that the path part's view points at. Profile ops at version 3 ends the path
  // with /member/grants/ops/3.
  const std::string number = std::to_string(version);
  auto path = BusinessPath(business, {Fixed("/member/grants/"), {"profile name", profile}, Fixed("/"),
                                      {"grant version", number}});
  if (!path) {
    return std::unexpected(std::move(path.error()));
  }
  GrantResponse grant;
  if (auto done = RequestJSON("GET", base_url + *path, nullptr, &grant); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return grant;
}

errors::Status APIClient::AckGrant(std::string_view business, std::string_view profile, std::int64_t version,
                                   std::string_view state, std::string_view error_text,
                                   std::string_view agent) const {
  const std::string number = std::to_string(version);
  auto path = BusinessPath(business, {Fixed("/member/grants/"), {"profile name", profile}, Fixed("/"),
                                      {"grant version", number}, Fixed("/ack")});
  if (!path) {
    return std::unexpected(std::move(path.error()));
  }
  // Built member by member because error is present only when there is a text to report; the keys
  // stay in alphabetical order either way.
  json::Value::Object members;
  members.emplace_back("agent", json::Value::String(std::string(agent)));
  if (!error_text.empty()) {
    members.emplace_back("error", json::Value::String(std::string(error_text)));
  }
  members.emplace_back("state", json::Value::String(std::string(state)));
  json::Value body = json::Value::MakeObject(std::move(members));
  return RequestJSON("POST", base_url + *path, &body);
}

errors::Result<setup::SharedContext> APIClient::SharedContext(std::string_view business, std::string_view name,
                                                              bool rotate) const {
  constexpr std::string_view kMessage = "failed to fetch shared profile context";
  auto path = BusinessPath(business, {Fixed("/shared/"), {"profile name", name}, Fixed("/context")});
  if (!path) {
    return Wrapped(std::move(path), kMessage);
  }
  // Added after the path is complete, since a question mark is query syntax and not part of a
  // segment. Without rotate the parameter is left out altogether, not sent as 0.
  if (rotate) {
    *path += "?rotate=1";
  }
  // The qualifier is needed: inside this method the plain name finds the method, not the record.
  setup::SharedContext context;
  if (auto done = RequestJSON("GET", base_url + *path, nullptr, &context); !done) {
    return Wrapped(std::move(done), kMessage);
  }
  return context;
}

errors::Result<SharedPublishResult> APIClient::SharedPublish(std::string_view business, std::string_view name,
                                                             bool new_keys,
                                                             const std::optional<didcore::DIDDocument>& document,
                                                             std::string_view signer_did,
                                                             const std::vector<GrantUpload>& grants) const {
  constexpr std::string_view kMessage = "failed to publish shared profile";
  auto path = BusinessPath(business, {Fixed("/shared/"), {"profile name", name}, Fixed("/publish")});
  if (!path) {
    return Wrapped(std::move(path), kMessage);
  }
  // Filled by position, so the arguments must follow the field order of SharedPublishRequest. The
  // grants are copied into the request, and an empty document drops its key from the body.
  json::Value body = json::Encode(SharedPublishRequest{new_keys, document, std::string(signer_did), grants});
  SharedPublishResult result;
  if (auto done = RequestJSON("PUT", base_url + *path, &body, &result); !done) {
    return Wrapped(std::move(done), kMessage);
  }
  return result;
}

errors::Status APIClient::PushDIDDocument(std::string_view business, const didcore::DIDDocument& document,
                                          std::string_view profile_id) const {
  auto path = DocumentPath(business, profile_id);
  if (!path) {
    return std::unexpected(std::move(path.error()));
  }
  json::Value body = json::Encode(document);
  return RequestJSON("PUT", base_url + *path, &body);
}

errors::Result<didcore::DIDDocument> APIClient::PullDIDDocument(std::string_view business,
                                                                std::string_view profile_id) const {
  auto path = DocumentPath(business, profile_id);
  if (!path) {
    return std::unexpected(std::move(path.error()));
  }
  didcore::DIDDocument document;
  if (auto done = RequestJSON("GET", base_url + *path, nullptr, &document); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return document;
}

errors::Status APIClient::PushUserFile(std::string_view user, std::string_view file_name,
                                       std::string_view bytes) const {
  // User files live outside /api/business, so this calls Path directly instead of BusinessPath.
  auto path = Path({Fixed("/api/user/"), {"user id", user}, Fixed("/"), {"file name", file_name}});
  if (!path) {
    return std::unexpected(std::move(path.error()));
  }
  // The bytes are sent as they are, without JSON encoding. A successful answer is dropped; the
  // caller learns only that the upload succeeded.
  auto done = RequestRaw("PUT", base_url + *path, std::string(bytes));
  if (!done) {
    return std::unexpected(std::move(done.error()));
  }
  return {};
}

}  // namespace quorvane::setup
