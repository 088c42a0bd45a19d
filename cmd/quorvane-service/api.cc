/*
 * Binds the service's URL paths to their handlers and turns what a small endpoint finds into a
 * reply. A request passes from the router through the closure Route makes, which adds the shared
 * ServiceState, and for /verify-did and /cleanup first through a check of where it came from. The
 * handlers here take the state as const and look at the files under its home folder again on each
 * call. A reply's content sits in its body, a file or a stream, so the JSON helpers clear
 * whichever they don't use.
 */
#include "cmd/quorvane-service/api.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cmd/quorvane-service/email.h"
#include "cmd/quorvane-service/later_routes.h"
#include "cmd/quorvane-service/middleware.h"
#include "cmd/quorvane-service/startup.h"
#include "cmd/quorvane-service/sync.h"
#include "internal/config/key_folder.h"
#include "internal/servicefiles/signed_dir.h"
#include "platform/files/files.h"
#include "platform/json/binding.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;
using Object = std::map<std::string, json::Value>;

// A map iterates in key order, which gives the object the sorted keys JsonResp relies on.
json::Value Of(Object o) { return json::Encode(o); }

// Route binds a handler of the service to the state it reads.
https::Handler Route(const ServiceState& state,
                     void (*handler)(const ServiceState&, https::Request&, https::Response&)) {
  // The closure holds a reference, not a copy, so a handler sees the state as it is when the
  // request arrives.
  return [&state, handler](https::Request& req, https::Response& res) { handler(state, req, res); };
}

// OwnSitesOnly refuses the requests a page of another site makes a browser send (FromAnotherSite) before
// `route` acts on them: emptying the signed-files folder and fetching a URL the page chose need no token on
// GET.
https::Handler OwnSitesOnly(https::Handler route) {
  return [route = std::move(route)](https::Request& req, https::Response& res) {
    if (FromAnotherSite(req)) {
      JsonErr(res, "Refused: the request comes from a web page of another site", 403);
      return;
    }
    route(req, res);
  };
}

}  // namespace

void JsonResp(https::Response& res, const json::Value& v) {
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  // A response has one source of content: a file or stream set earlier must not stand beside the
  // new body.
  res.file.reset();
  res.stream.reset();
  res.body = json::WriteCompact(v, /*escape_html=*/true);
  res.body.push_back('\n');
}

void JsonRespTaking(https::Response& res, json::Value v) {
  // Below this a reply is made at once: it costs little held twice.
  constexpr std::size_t kStreamFrom = std::size_t{64} << 10;
  // These options have to match what JsonResp writes, or the size of a reply would change its
  // bytes.
  static constexpr json::WriteOptions kCompact{.indent = false, .escape_html = true};
  // The added 1 is the closing line feed. A value of 65534 bytes makes 65535 and goes through
  // JsonResp; one of 65535 makes 65536 and is streamed.
  const std::size_t size = json::WrittenSize(v, kCompact) + 1;
  if (size < kStreamFrom) {
    JsonResp(res, v);
    return;
  }
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  res.file.reset();
  res.body.clear();
  // The stream is written after this function has returned, so the closure must own the value;
  // sharing it lets a copy of the closure avoid copying the value.
  auto value = std::make_shared<const json::Value>(std::move(v));
  // The size is announced ahead of the bytes, so it must equal what the writer sends. The line
  // feed is sent only when the value was written to its end.
  res.stream = https::StreamBody{
      .size = size,
      .write = [value](const std::function<bool(std::string_view)>& piece) {
        return json::WriteInPieces(*value, kCompact, piece) && piece("\n");
      }};
}

void JsonErr(https::Response& res, std::string_view message, int status) {
  JsonResp(res, Of({{"error", json::Value::String(std::string(message))}}));
  // Set after JsonResp, which puts 200 there.
  res.status = status;
}

void RegisterAPIRoutes(https::Router& router, const ServiceState& state) {
  router.Handle("GET", "/auth-token", Route(state, HandleAuthToken));
  router.Handle("GET", "/health", Route(state, HandleHealth));
  router.Handle("GET", "/plugins", Route(state, HandlePlugins));
  router.Handle("GET", "/did", Route(state, HandleGetDID));
  router.Handle("GET", "/resolve-did", Route(state, HandleResolveDID));
  router.Handle("POST", "/sign", Route(state, HandleSign), kSignBodyLimit);
  router.Handle("POST", "/verify-email", Route(state, HandleVerifyEmail), kVerifyEmailBodyLimit);
  router.Handle("POST", "/verify-attachment", Route(state, HandleVerifyAttachment), kVerifyAttachmentBodyLimit);
  // Both methods of /verify-did and of /cleanup are wrapped; a new method for either path needs
  // the wrapper too.
  router.Handle("GET", "/verify-did", OwnSitesOnly(Route(state, HandleVerifyDID)), kVerifyDIDBodyLimit);
  router.Handle("POST", "/verify-did", OwnSitesOnly(Route(state, HandleVerifyDID)), kVerifyDIDBodyLimit);
  router.Handle("GET", "/cleanup", OwnSitesOnly(Route(state, HandleCleanup)));
  router.Handle("POST", "/cleanup", OwnSitesOnly(Route(state, HandleCleanup)));
  router.Handle("POST", "/sync", Route(state, HandleSync));
}

void HandleAuthToken(const ServiceState& state, https::Request&, https::Response& res) {
  JsonResp(res, Of({{"token", json::Value::String(state.session_token)}}));
}

void HandleHealth(const ServiceState& state, https::Request&, https::Response& res) {
  // An entry of the name is enough, even a dangling link, so this can be true while /did answers
  // 404.
  const bool did_configured = files::EntryExists(state.home / config::kDocumentFileName);
  Object plugins;
  for (const auto& [key, plugin] : state.plugins) {
    plugins[key] = Of({{"enabled", json::Value::Bool(plugin.enabled)}, {"type", json::Value::String(plugin.type)}});
  }
  Object reply{
      {"did_configured", json::Value::Bool(did_configured)},
      {"environment", json::Value::String(state.environment)},
      {"plugins", Of(std::move(plugins))},
      {"status", json::Value::String("running")},
      {"version", json::Value::String(std::string(kVersion))},
  };
  // With nothing to report the key is left out instead of sent as an empty array. Added last, it
  // still comes out between "environment" and "plugins", since the map sorts.
  if (std::vector<json::Value> members = SyncHealth(state.home); !members.empty()) {
    reply["members"] = json::Value::MakeArray(std::move(members));
  }
  JsonResp(res, Of(std::move(reply)));
}

void HandlePlugins(const ServiceState& state, https::Request&, https::Response& res) {
  JsonResp(res, json::Encode(state.plugins));
}

void HandleGetDID(const ServiceState& state, https::Request&, https::Response& res) {
  const fs::path path = state.home / config::kDocumentFileName;
  auto fd = files::OpenRegularFile(path);
  struct stat st {};
  // The size is taken from the open descriptor, not the path, so it belongs to the very file being
  // sent even if the path is replaced meanwhile.
  if (!fd || ::fstat(fd->get(), &st) != 0) {
    JsonErr(res, "DID not configured", 404);
    return;
  }
  res.status = 200;
  res.headers.Set("Content-Type", "application/json");
  // Release hands the descriptor over to the response; without it the descriptor would be closed
  // on return, before the file is sent.
  res.file.emplace(fd->Release(), static_cast<std::uint64_t>(st.st_size));
}

void HandleResolveDID(const ServiceState& state, https::Request& req, https::Response& res) {
  const std::string email(req.Query("email"));
  // A missing parameter and an empty one are answered alike.
  if (email.empty()) {
    JsonErr(res, "Missing ?email= parameter", 400);
    return;
  }
  const auto cfg = ServiceConfig(state.home);
  if (!cfg) {
    JsonErr(res, "config.json not found", 404);
    return;
  }
  // An address without a mapping falls back to the active profile, so the name is empty only when
  // there is neither.
  const std::string name = ResolveProfileFromEmail(*cfg, email);
  if (name.empty()) {
    JsonErr(res, text::Sprintf("No profile mapped for %s", email), 404);
    return;
  }
  // The mapping may name a profile the configuration doesn't hold, so the name is looked up and
  // not taken for granted.
  auto profile = cfg->profiles.find(name);
  if (profile == cfg->profiles.end()) {
    JsonErr(res, text::Sprintf("Profile '%s' not found", name), 404);
    return;
  }
  JsonResp(res, Of({{"did", json::Value::String(profile->second.did)}, {"profile", json::Value::String(name)}}));
}

void HandleCleanup(const ServiceState& state, https::Request&, https::Response& res) {
  const std::int64_t deleted = servicefiles::ClearSignedDir(state.signed_dir);
  JsonResp(res, Of({{"deleted", json::Value::Int(deleted)}, {"success", json::Value::Bool(true)}}));
}

}  // namespace quorvane::service
