// did:web resolution: the DID's HTTPS URL, the fetch of its document, and resolution with two fall-backs for
// when the network fails (a local did.json the caller names, then the newest snapshot in the cache that is
// not older than the permitted age). Every successful fetch refreshes the cache.
//
// A resolution keeps nothing in shared state: how it was answered comes back with its result, so the
// concurrent verifications of the local service never see each other's outcome.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/didcore/document.h"
#include "internal/didcore/document_file.h"
#include "internal/didcore/web_host.h"
#include "platform/errors/errors.h"

namespace quorvane::didcore {

inline constexpr std::chrono::seconds kResolveTimeout{10};
inline constexpr std::string_view kUserAgent = "Quorvane-Verifier/1.2";
inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourceCache = "cache";

// LogFunc receives progress lines with the level "info", "warn" or "ok".
using LogFunc = std::function<void(std::string_view message, std::string_view level)>;

// Resolution is how one ResolveDID call was answered. A failed resolution carries it in its error, found
// with errors::Find<Resolution>.
struct Resolution {
  bool from_cache = false;
  std::chrono::nanoseconds cache_age{0};
  std::string cache_age_text;  // the snapshot's AgeString, e.g. "5 minutes old"
  std::string fetch_error;     // the network failure; empty when the fetch succeeded
  int fetch_status = 0;        // the HTTP status the fetch was answered with, when it was not 200; else 0
  bool fetch_unreachable = false;  // no connection could be made (the name unknown, nothing listening)
};

// FetchStatus is carried by the error of a fetch answered with another status than 200.
struct FetchStatus {
  int status = 0;
};

struct Resolved {
  DIDDocument document;
  std::string source;  // the document URL, "local" or "cache"
  Resolution resolution;
};

struct FetchOptions {
  std::chrono::milliseconds timeout = kResolveTimeout;  // the whole exchange, redirects included
  // PEM file of trusted CAs in place of the system's (tests trust their own CA this way).
  std::string ca_file;
  // Asked for every address a connection is about to be made to, redirects included (see
  // http::Request::allow_address); empty allows every address.
  std::function<bool(const sockaddr*, socklen_t)> allow_address;
};

struct ResolveOptions {
  std::string local_path;  // a did.json to fall back on; empty for none
  LogFunc log;             // none: nothing is reported
  FetchOptions fetch;
  std::filesystem::path cache_dir;  // empty: the home directory's cache
};

// DIDToURL applies the did:web rule: did:web:host gives https://host/.well-known/did.json and
// did:web:host:a:b gives https://host/a/b/did.json; "%3A" in the host is a port. A DID that would name
// another resource than its own document is refused before anything is fetched. Failures:
// "not a did:web DID: %q"; "invalid did:web host in %q" for an empty host or one holding a character outside
// the DID syntax ("/", "?", "#", "@", "\", a blank, "%" but in "%3A", a control character);
// "invalid did:web port in %q: ..." for a port not in canonical form (digits, no leading zero, at most 65535:
// "%3A018443" is refused); "invalid did:web path in %q: <why>" for a path part that is empty ("::", a final
// ":"), holds a character outside the DID syntax or a broken escape, is "." or ".." (escaped too), or holds
// an escaped "/", "\" or control character.
errors::Result<std::string> DIDToURL(std::string_view did);

// DIDForDomain gives the did:web DID of a domain as a user names it: "did:web:" and the domain with each ":"
// (a port's) written "%3A", so "host:8443" and "host%3A8443" both give did:web:host%3A8443. A domain whose
// DID DIDToURL refuses fails with "invalid domain %q" and that refusal as the cause.
errors::Result<std::string> DIDForDomain(std::string_view domain);

// FetchDIDDocument GETs and parses a document. Only 200 is accepted ("HTTP %d fetching %s", carrying its
// FetchStatus); redirects are
// followed to https only, so a document never arrives in the clear; a body over 1 MiB is refused. Other
// failures: "HTTP request failed", "failed to parse DID document" (with the cause). The `id` is not checked.
errors::Result<DIDDocument> FetchDIDDocument(std::string_view url, const FetchOptions& options = {});

// ResolveDID fetches the DID's document (returned even when its `id` differs, source the URL); when that
// fails, the local file if its `id` is exactly the DID (source "local"), then a cache snapshot with that `id`
// (source "cache", from_cache and its age set). Else "could not resolve DID: ..." naming the URL and the
// permitted age, carrying the Resolution.
errors::Result<Resolved> ResolveDID(std::string_view did, const ResolveOptions& options);
errors::Result<Resolved> ResolveDID(std::string_view did, std::string_view local_path = {},
                                    const LogFunc& log = nullptr);

}  // namespace quorvane::didcore
