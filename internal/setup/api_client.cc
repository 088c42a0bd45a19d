// The transport every enrolment-service operation shares, its error record and the token look-ups.
#include "internal/setup/api_client.h"

#include <cstdlib>

#include "platform/http/url.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "platform/text/utf8.h"

namespace quorvane::setup {
namespace {

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// An ID of exactly this many characters is most likely a professional's account id.
constexpr std::size_t kProfessionalIDLength = 8;

}  // namespace

// The detail is the service's own text (an error page, say): its text is made terminal-safe and one line,
// since it reaches terminals and log lines; `detail` keeps the bytes for APIErrorReason.
std::string APIError::Text() const {
  return text::Sprintf("API error %d %s: %s", status_code, method, text::TerminalSafe(detail, text::Controls::kBlank));
}

// Every answer that counts as a failure is turned into an error here, so that the look-ups below
// can tell by its status what it means.
errors::Error NewAPIError(int status, std::string_view method, std::string_view body) {
  // substr takes what there is when the body is shorter than the limit.
  APIError api{status, std::string(method), std::string(body.substr(0, kAPIErrorDetailBytes))};
  // The text has to be made before the next line moves `api` away.
  std::string message = api.Text();
  // The record travels inside the error, which is how APIErrorReason and IsAuthMiss find it again
  // under an operation's own message.
  return errors::Typed(std::move(api), std::move(message));
}

std::string APIErrorReason(const errors::Error& err) {
  const APIError* api = errors::Find<APIError>(err);
  if (api == nullptr) {
    return "";
  }
  // The detail may have been cut, and a JSON object cut short does not parse; such a reason is
  // given up as empty.
  auto body = json::Parse(api->detail);
  if (!body || !body->is_object()) {
    return "";
  }
  return std::string(body->StringAt("reason"));
}

// A time-out or a refused request carries no APIError, so it is not a miss, and
// ResolveManagedToken stops on it.
bool IsAuthMiss(const errors::Error& err) {
  const APIError* api = errors::Find<APIError>(err);
  return api != nullptr && (api->status_code == 401 || api->status_code == 403 || api->status_code == 404);
}

APIClient NewAPIClient(std::string_view host, std::string_view token) {
  APIClient client;
  // The string is made because getenv needs a terminating NUL, which a string_view does not
  // promise.
  const char* override_url = std::getenv(std::string(kAPIURLVariable).c_str());
  // A variable set to nothing counts as not set.
  if (override_url != nullptr && *override_url != '\0') {
    // Paths are appended with a leading "/", so a slash kept here would give "//api/...".
    client.base_url = std::string(text::TrimTrailingSlashes(override_url));
  } else {
    client.base_url = "https://" + std::string(host);
  }
  client.token = std::string(token);
  return client;
}

errors::Result<std::string> PathSegment(std::string_view what, std::string_view part) {
  // Dots stay as they are in percent-encoding, so "." and ".." must be refused by hand; an empty
  // part would leave "//" in the path.
  if (part.empty() || part == "." || part == "..") {
    return errors::Failf("%s %q cannot stand in a request path", what, part);
  }
  // A slash inside the value is encoded: "a/b" becomes "a%2Fb" and remains one segment.
  return http::PercentEncode(part);
}

// Does not judge the status, so that a caller can treat one such as 304 as an answer; RequestRaw
// adds the judgement.
errors::Result<http::Response> APIClient::Exchange(std::string_view method, const std::string& url,
                                                   const std::optional<std::string>& body,
                                                   std::string_view user_agent, const http::Headers& extra) const {
  http::Request request;
  request.method = std::string(method);
  request.url = url;
  request.headers = {
      {"Authorization", "Bearer " + token},
      {"Content-Type", "application/json"},
      {"Accept", "application/json"},
      {"User-Agent", std::string(user_agent.empty() ? kDefaultUserAgent : user_agent)},
  };
  // Extra headers are appended and do not replace one of the same name above.
  request.headers.insert(request.headers.end(), extra.begin(), extra.end());
  if (body) {
    request.body = *body;
  }
  request.timeout = timeout;
  request.deadline = deadline;
  // A service on this machine (a developer's or a test's) may speak plain http; once the exchange is on
  // https, no redirect takes it down to plain http, where its answer could be anybody's.
  request.allow_loopback_http = base_url.starts_with("http://");
  // Checked apart from sending, so that a request that can't be made is told from an exchange that
  // failed.
  if (auto valid = http::ValidateRequest(request); !valid) {
    return errors::FailWrap(std::move(valid.error()), "failed to create request");
  }
  auto answer = http::Do(request);
  if (!answer) {
    return errors::FailWrap(std::move(answer.error()), "HTTP request failed");
  }
  return answer;
}

errors::Result<std::string> APIClient::RequestRaw(std::string_view method, const std::string& url,
                                                  const std::optional<std::string>& body) const {
  auto answer = Exchange(method, url, body, kDefaultUserAgent, {});
  if (!answer) {
    return std::unexpected(std::move(answer.error()));
  }
  // The status goes before the truncation test: an error keeps only the start of its body, so a
  // cut one still gives its APIError.
  if (!IsSuccess(answer->status)) {
    return std::unexpected(NewAPIError(answer->status, method, answer->body));
  }
  if (answer->truncated) {
    return errors::Fail(TooLarge());
  }
  // Moved out, since the body is a member of `answer` and would otherwise be copied.
  return std::move(answer->body);
}

errors::Error TooLarge() {
  // The shift by 20 turns bytes into MiB: 1048576 >> 20 is 1.
  return errors::Newf("the enrolment service's answer is larger than %d MiB", http::kDefaultMaxBodyBytes >> 20);
}

errors::Status APIClient::RequestJSON(std::string_view method, const std::string& url,
                                      const json::Value* body) const {
  // The type is named because none can be deduced from nullptr. With no result to fill, a 2xx body
  // is not parsed, so any content passes.
  return RequestJSON<json::Value>(method, url, body, nullptr);
}

// --- Token look-ups ---

errors::Result<BusinessInfo> APIClient::ResolveBusinessToken(std::string_view business) const {
  BusinessInfo info;
  // An id refused here gives an error without an APIError. ResolveManagedToken therefore returns
  // it at once and does not try the next kind.
  auto id = PathSegment("business id", business);
  if (!id) {
    return errors::FailWrap(std::move(id.error()), "failed to validate business token");
  }
  if (auto done = RequestJSON("GET", base_url + "/api/business/" + *id + "/token-info", nullptr, &info); !done) {
    return errors::FailWrap(std::move(done.error()), "failed to validate business token");
  }
  return info;
}

errors::Result<IndividualInfo> APIClient::ResolveIndividualToken() const {
  IndividualInfo info;
  // No id goes into the path: the bearer token alone says whose account is meant.
  if (auto done = RequestJSON("GET", base_url + "/api/token-info", nullptr, &info); !done) {
    return errors::FailWrap(std::move(done.error()), "failed to validate individual token");
  }
  return info;
}

// Finds the kind of a token by asking for each in turn with the same token; the first look-up that
// succeeds decides.
errors::Result<ManagedAccount> APIClient::ResolveManagedToken(std::string_view account_id) const {
  enum class Kind { kProfessional, kBusiness, kMember };
  // The length only sets the order, and all three kinds are still tried: an 8-character business
  // id costs one professional look-up first.
  const std::vector<Kind> order = account_id.size() == kProfessionalIDLength
                                      ? std::vector{Kind::kProfessional, Kind::kBusiness, Kind::kMember}
                                      : std::vector{Kind::kBusiness, Kind::kMember, Kind::kProfessional};
  for (Kind kind : order) {
    ManagedAccount account;
    // Starts as success. Each failing case overwrites it, so it still holds after the switch only
    // when `account` was filled.
    errors::Status got;
    switch (kind) {
      case Kind::kProfessional:
        if (auto info = ResolveIndividualToken()) {
          // The values are given by position: type, business, professional, member. A field added
          // to ManagedAccount in between would shift them.
          account = {std::string(kAccountProfessional), std::nullopt, std::move(*info), std::nullopt};
        } else {
          got = std::unexpected(std::move(info.error()));
        }
        break;
      case Kind::kBusiness:
        if (auto info = ResolveBusinessToken(account_id)) {
          account = {std::string(kAccountBusiness), std::move(*info), std::nullopt, std::nullopt};
        } else {
          got = std::unexpected(std::move(info.error()));
        }
        break;
      case Kind::kMember:
        // The id is taken as the business that sent the invite; the invite itself is named by the
        // client's token.
        if (auto invite = LookupInvite(account_id)) {
          account = {std::string(kAccountMember), std::nullopt, std::nullopt, std::move(*invite)};
        } else {
          got = std::unexpected(std::move(invite.error()));
        }
        break;
    }
    if (got) {
      return account;
    }
    // A 500 or a time-out says nothing about the kind of token. Going on could end in "not
    // recognised" for a good token.
    if (!IsAuthMiss(got.error())) {
      return std::unexpected(std::move(got.error()));
    }
  }
  // Reached only when all three look-ups were answered with 401, 403 or 404.
  return errors::FailLinesf(
      "token was not recognised as a business, a member invite, or a professional account.\n"
      "  Check that the token was copied whole and that the ID '%s' matches the\n"
      "  one shown on your Quorvane enrollment page or invite email.",
      errors::EscapedLine(account_id));
}

}  // namespace quorvane::setup
