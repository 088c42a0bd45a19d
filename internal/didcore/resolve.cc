#include "internal/didcore/resolve.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "internal/cache/cache.h"
#include "internal/didcore/web_host.h"
#include "platform/files/files.h"
#include "platform/http/http.h"
#include "platform/http/url.h"
#include "platform/text/duration.h"
#include "platform/text/format.h"
#include "platform/text/hex.h"
#include "platform/text/strings.h"

namespace quorvane::didcore {
namespace {

// A character the DID syntax allows in a method-specific id besides ":" and the "%" of an escape.
bool IsIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

// Decoded is a segment with its escapes decoded; none when it holds a character outside the DID syntax or an
// escape that is not "%" and two hex digits.
std::optional<std::string> Decoded(std::string_view segment) {
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '%') {
      if (i + 2 >= segment.size() || text::HexDigitValue(segment[i + 1]) < 0 ||
          text::HexDigitValue(segment[i + 2]) < 0) {
        return std::nullopt;
      }
      i += 2;
    } else if (!IsIdChar(segment[i])) {
      return std::nullopt;
    }
  }
  return http::PercentDecode(segment);
}

// PathSegmentProblem says why one ":"-separated part after the host cannot be a path segment, or gives empty.
// Each part names exactly one path segment: never none, never the folder itself or its parent (which a server
// and the HTTP client would resolve to another path), and never a "/" or "\\" that would split it in two.
std::string_view PathSegmentProblem(std::string_view segment) {
  if (segment.empty()) {
    return "an empty path segment";
  }
  const std::optional<std::string> decoded = Decoded(segment);
  if (!decoded) {
    return "a character outside the DID syntax";
  }
  if (*decoded == "." || *decoded == "..") {
    return "a \".\" or \"..\" path segment";
  }
  if (std::ranges::any_of(*decoded, [](char c) {
        auto u = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
      })) {
    return "an escaped separator or control character in a path segment";
  }
  return {};
}

// A port as the did:web method writes it: digits, no leading zero, 1 to 65535.
bool IsCanonicalPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || port[0] == '0' ||
      !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(std::string(port)) <= 65535;
}

void Log(const LogFunc& log, std::string_view message, std::string_view level) {
  if (log) {
    log(message, level);
  }
}

}  // namespace

errors::Result<std::string> DIDToURL(std::string_view did) {
  if (!did.starts_with(kWebPrefix)) {
    return errors::Failf("not a did:web DID: %q", did);
  }
  // The host: a name of DID characters, and at most one port written "%3A" in canonical form.
  const std::string written_host = WebHost(did);
  const std::size_t port_at = written_host.find("%3A");
  const std::string_view name = std::string_view(written_host).substr(0, port_at);
  // Only DID characters: nothing that would steer the URL elsewhere (another host, user info, a query or
  // fragment, a Windows path separator) or break the request line.
  if (name.empty() || !std::ranges::all_of(name, IsIdChar)) {
    return errors::Failf("invalid did:web host in %q", did);
  }
  if (port_at != std::string::npos && !IsCanonicalPort(std::string_view(written_host).substr(port_at + 3))) {
    return errors::Failf("invalid did:web port in %q: a port is written %%3A and its digits, without a leading zero",
                         did);
  }
  const std::string host = text::ReplaceAll(written_host, "%3A", ":");
  // The path is every element after the host, each ":" a "/"; each element names one path segment.
  const std::string_view rest = did.substr(kWebPrefix.size());
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) {
    return text::Sprintf("https://%s/.well-known/did.json", host);
  }
  const std::string_view path = rest.substr(colon + 1);
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find(':', start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (std::string_view problem = PathSegmentProblem(segment); !problem.empty()) {
      return errors::Failf("invalid did:web path in %q: %s", did, problem);
    }
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  return text::Sprintf("https://%s/%s/did.json", host, text::ReplaceAll(path, ":", "/"));
}

errors::Result<std::string> DIDForDomain(std::string_view domain) {
  std::string did = std::string(kWebPrefix) + text::ReplaceAll(domain, ":", "%3A");
  if (auto url = DIDToURL(did); !url) {
    return errors::FailWrap(std::move(url.error()), text::Sprintf("invalid domain %q", domain));
  }
  return did;
}

errors::Result<DIDDocument> FetchDIDDocument(std::string_view url, const FetchOptions& options) {
  http::Request request;
  request.method = "GET";
  request.url = std::string(url);
  request.headers = {{"User-Agent", std::string(kUserAgent)}, {"Accept", "application/json"}};
  request.timeout = options.timeout;
  request.max_body_bytes = kMaxDocumentBytes;
  request.ca_file = options.ca_file;
  request.allow_address = options.allow_address;
  // Redirects go to https only (allow_loopback_http stays off): a document that arrived in the clear could
  // have been swapped on the way, and every key in it would be believed.
  auto response = http::Do(request);
  if (!response) {
    return errors::FailWrap(std::move(response.error()), "HTTP request failed");
  }
  if (response->status != 200) {
    return std::unexpected(
        errors::Typed(FetchStatus{response->status}, text::Sprintf("HTTP %d fetching %s", response->status, url)));
  }
  if (response->truncated) {
    return errors::FailWrap(errors::Newf("document is larger than %d bytes", kMaxDocumentBytes),
                            "failed to parse DID document");
  }
  auto doc = ParseDIDDocument(response->body);
  if (!doc) {
    return errors::FailWrap(std::move(doc.error()), "failed to parse DID document");
  }
  return doc;
}

errors::Result<Resolved> ResolveDID(std::string_view did, const ResolveOptions& options) {
  auto url = DIDToURL(did);
  if (!url) {
    return std::unexpected(std::move(url.error()));
  }
  const LogFunc& log = options.log;
  const std::filesystem::path cache_dir = options.cache_dir.empty() ? cache::Dir() : options.cache_dir;
  Log(log, text::Sprintf("Resolving DID: %s", *url), "info");

  Resolution how;
  auto fetched = FetchDIDDocument(*url, options.fetch);
  if (fetched) {
    Log(log, text::Sprintf("DID document fetched: %s", *url), "ok");
    // A failed refresh of the cache never fails the resolution. A document under another id is returned but
    // not stored: the fall-back would refuse it, and storing it would prune the last usable snapshot.
    if (fetched->id == did) {
      (void)cache::PutAt(cache_dir, cache::kKindDID, did, MarshalDIDDocument(*fetched, false),
                         text::Time::Now());
    }
    return Resolved{.document = std::move(*fetched), .source = *url, .resolution = how};
  }

  how.fetch_error = fetched.error().Text();
  if (const FetchStatus* status = errors::Find<FetchStatus>(fetched.error())) {
    how.fetch_status = status->status;
  }
  how.fetch_unreachable = errors::Find<http::ConnectFailed>(fetched.error()) != nullptr &&
                          errors::Find<http::AddressNotAllowed>(fetched.error()) == nullptr;
  Log(log, text::Sprintf("Remote DID fetch failed (%v)", how.fetch_error), "warn");
  Log(log, "   Trying local cache...", "warn");

  if (!options.local_path.empty()) {
    // Held to the limit of a fetched document; a file that cannot be read is passed over like a foreign one.
    if (auto bytes = files::ReadFile(options.local_path, kMaxDocumentBytes)) {
      auto local = ParseDIDDocument(*bytes);
      if (local && local->id == did) {
        Log(log, text::Sprintf("Using local DID cache: %s", options.local_path), "ok");
        return Resolved{.document = std::move(*local), .source = std::string(kSourceLocal), .resolution = how};
      }
    }
  }

  const std::chrono::nanoseconds max_age = cache::MaxAge();
  if (auto snap = cache::GetAt(cache_dir, cache::kKindDID, did, max_age, text::Time::Now())) {
    auto cached = ParseDIDDocument(snap->bytes);
    // Keys that share a file name are told apart by the document's own id.
    if (cached && cached->id == did) {
      how.from_cache = true;
      how.cache_age = snap->entry.age;
      how.cache_age_text = snap->entry.AgeString();
      Log(log,
          text::Sprintf("Using cached DID document (%s) \u2014 revocations since then are unknown",
                        how.cache_age_text),
          "warn");
      return Resolved{.document = std::move(*cached), .source = std::string(kSourceCache), .resolution = how};
    }
  }

  // The lines are the program's own; the DID and its URL are outside text inside them.
  return std::unexpected(errors::KeepLines(errors::Typed(
      how, text::Sprintf("could not resolve DID: %s\n  Remote URL tried: %s\n  No usable cached copy (none stored, "
                         "or older than %s)\n  Check your network connection and ensure the DID document is "
                         "published.",
                         errors::EscapedLine(did), errors::EscapedLine(*url), text::FormatDuration(max_age)))));
}

errors::Result<Resolved> ResolveDID(std::string_view did, std::string_view local_path, const LogFunc& log) {
  return ResolveDID(did, ResolveOptions{.local_path = std::string(local_path), .log = log});
}

}  // namespace quorvane::didcore
